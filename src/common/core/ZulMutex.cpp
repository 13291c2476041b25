#include "common/core/ZulMutex.h"

#include <Poco/Exception.h>
#include <Poco/Thread.h>

#include <cerrno>
#include <ctime>

namespace zul {

ZulMutex::ZulMutex() {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) {
        throw Poco::SystemException("cannot create mutex");
    }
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
    return current != nullptr ? current->id() : 0;
}

bool ZulMutex::tryLock() {
    const int rc = pthread_mutex_trylock(&m_mutex);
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
    // An absolute time on the wall clock, as Poco's timed lock takes it.
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    const long ms = milliseconds < 0 ? 0 : milliseconds;
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    const int rc = pthread_mutex_timedlock(&m_mutex, &deadline);
    if (rc == ETIMEDOUT) {
        return false;
    }
    if (rc != 0) {
        fail("cannot lock mutex");
    }
    markObtained();
    return true;
}

ZulScopedLock::ZulScopedLock(ZulMutex* mutex, int milliseconds) : m_mutex(mutex), m_ownsLock(false) {
    m_ownsLock = m_mutex->tryLock(milliseconds);
}

} // namespace zul
