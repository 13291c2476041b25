/*
 * Creates the POSIX recursive mutex behind ZulMutex and supplies the out-of-line lock helpers. A
 * failing system call becomes a Poco::SystemException, and every successful acquisition records
 * diagnostics through markObtained. The timed try polls the plain try once per millisecond, and
 * the timed scoped lock records whether it succeeded, so its destructor unlocks only what it
 * obtained.
 */
#include "common/core/ZulMutex.h"

#include <Poco/Exception.h>
#include <Poco/Thread.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace zul {

ZulMutex::ZulMutex() {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) {
        throw Poco::SystemException("cannot create mutex");
    }
    // The attribute is destroyed on both paths before the throw, so a failed init leaves it behind
    // on neither.
    const bool ok = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                    pthread_mutex_init(&m_mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    if (!ok) {
        throw Poco::SystemException("cannot create mutex");
    }
}

ZulMutex::~ZulMutex() {
    pthread_mutex_destroy(&m_mutex);
}

void ZulMutex::fail(const char* text) {
    throw Poco::SystemException(text);
}

int ZulMutex::lookUpCallerThreadId() {
    Poco::Thread* current = Poco::Thread::current();
    // 0 for a thread Poco did not start, where Thread::current() is null.
    return current != nullptr ? current->id() : 0;
}

bool ZulMutex::tryLock() {
    const int rc = pthread_mutex_trylock(&m_mutex);
    // EBUSY means another thread holds it; the holding thread itself succeeds again because the
    // mutex is recursive.
    if (rc == EBUSY) {
        return false;
    }
    if (rc != 0) {
        fail("cannot lock mutex");
    }
    markObtained();
    return true;
}

bool ZulMutex::tryLock(int milliseconds) {
    // Retries until the time has passed, as Poco's timed lock does where
    // it has no timed system call; a short pause between the tries.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds);
    // A negative time becomes a deadline of now, so only one try is made; with 5 ms there are up
    // to about six tries, with 1 ms pauses between them.
    for (;;) {
        if (tryLock()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

ZulScopedLock::ZulScopedLock(ZulMutex* mutex, int milliseconds) : m_mutex(mutex), m_ownsLock(false) {
    m_ownsLock = m_mutex->tryLock(milliseconds);
}

} // namespace zul
