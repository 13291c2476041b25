// The recursive mutex of the program's own code and its scoped lock.
#pragma once

#include <pthread.h>

#include <atomic>

namespace zul {

// Recursive: the holding thread may lock it again and must unlock it as
// often. A POSIX recursive mutex, as Poco::Mutex is on this platform, held
// directly so that an event queue can wait on a condition variable with it.
class ZulMutex {
public:
    ZulMutex();
    ~ZulMutex();
    ZulMutex(const ZulMutex&) = delete;
    ZulMutex& operator=(const ZulMutex&) = delete;

    // Poco::SystemException "cannot lock mutex" on a system error.
    void lock() {
        if (pthread_mutex_lock(&m_mutex) != 0) {
            fail("cannot lock mutex");
        }
        markObtained();
    }
    bool tryLock();
    bool tryLock(int milliseconds);
    // Poco::SystemException "cannot unlock mutex" on a system error.
    void unlock() {
        m_locked.store(false, std::memory_order_relaxed);
        if (pthread_mutex_unlock(&m_mutex) != 0) {
            fail("cannot unlock mutex");
        }
    }

    // For a condition variable's wait, by a caller that holds the lock
    // exactly once; markObtained() again after the wait.
    pthread_mutex_t* nativeHandle() { return &m_mutex; }
    void markObtained() {
        m_locked.store(true, std::memory_order_relaxed);
        m_ownerThreadId.store(callerThreadId(), std::memory_order_relaxed);
    }

    // Diagnostics only: the Poco thread number of the last thread that
    // obtained the lock (0 for a thread Poco did not start, -1 never), and
    // whether a lock operation obtained it since the last unlock. With
    // nested locks the flag is cleared by the first unlock, so it is not
    // the lock state.
    int ownerThreadId() const { return m_ownerThreadId.load(std::memory_order_relaxed); }
    bool lockedFlag() const { return m_locked.load(std::memory_order_relaxed); }

private:
    friend class ZulScopedLock;
    [[noreturn]] static void fail(const char* text);
    // The calling thread's Poco thread number, 0 for a thread Poco did not
    // start; looked up once per thread, as an OS thread never changes its
    // Poco thread.
    static int callerThreadId() {
        static thread_local int s_id = -1;
        if (s_id < 0) {
            s_id = lookUpCallerThreadId();
        }
        return s_id;
    }
    static int lookUpCallerThreadId();

    std::atomic<int> m_ownerThreadId{-1};
    pthread_mutex_t m_mutex;
    std::atomic<bool> m_locked{false};
};

class ZulScopedLock {
public:
    explicit ZulScopedLock(ZulMutex* mutex) : m_mutex(mutex), m_ownsLock(false) {
        m_mutex->lock();
        m_ownsLock = true;
    }
    // Tries for at most milliseconds; check ownsLock() before touching the
    // guarded state.
    ZulScopedLock(ZulMutex* mutex, int milliseconds);
    ~ZulScopedLock() {
        if (m_ownsLock) {
            try {
                m_mutex->unlock();
            } catch (...) {
                // An unlock error cannot be reported from a destructor.
            }
        }
    }
    ZulScopedLock(const ZulScopedLock&) = delete;
    ZulScopedLock& operator=(const ZulScopedLock&) = delete;

    bool ownsLock() const { return m_ownsLock; }

private:
    ZulMutex* m_mutex;
    bool m_ownsLock;
};

} // namespace zul
