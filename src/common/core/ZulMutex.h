// The recursive mutex of the program's own code and its scoped lock.
#pragma once

#include <Poco/Mutex.h>

#include <atomic>

namespace zul {

class ZulMutex {
public:
    ZulMutex() = default;
    ZulMutex(const ZulMutex&) = delete;
    ZulMutex& operator=(const ZulMutex&) = delete;

    // Poco::SystemException "cannot lock mutex" on a system error.
    void lock();
    bool tryLock();
    bool tryLock(int milliseconds);
    // Poco::SystemException "cannot unlock mutex" on a system error.
    void unlock();

    // Diagnostics only: the Poco thread number of the last thread that
    // obtained the lock (0 for a thread Poco did not start, -1 never), and
    // whether a lock operation obtained it since the last unlock. With
    // nested locks the flag is cleared by the first unlock, so it is not
    // the lock state.
    int ownerThreadId() const { return m_ownerThreadId.load(std::memory_order_relaxed); }
    bool lockedFlag() const { return m_locked.load(std::memory_order_relaxed); }

private:
    friend class ZulScopedLock;
    void markObtained();

    std::atomic<int> m_ownerThreadId{-1};
    Poco::Mutex m_mutex;
    std::atomic<bool> m_locked{false};
};

class ZulScopedLock {
public:
    explicit ZulScopedLock(ZulMutex* mutex);
    // Tries for at most milliseconds; check ownsLock() before touching the
    // guarded state.
    ZulScopedLock(ZulMutex* mutex, int milliseconds);
    ~ZulScopedLock();
    ZulScopedLock(const ZulScopedLock&) = delete;
    ZulScopedLock& operator=(const ZulScopedLock&) = delete;

    bool ownsLock() const { return m_ownsLock; }

private:
    ZulMutex* m_mutex;
    bool m_ownsLock;
};

} // namespace zul
