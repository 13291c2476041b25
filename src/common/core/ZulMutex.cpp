#include "common/core/ZulMutex.h"

#include <Poco/Exception.h>
#include <Poco/Thread.h>

namespace zul {

namespace {
int currentPocoThreadId() {
    Poco::Thread* current = Poco::Thread::current();
    return current != nullptr ? current->id() : 0;
}
} // namespace

void ZulMutex::markObtained() {
    m_locked.store(true, std::memory_order_relaxed);
    m_ownerThreadId.store(currentPocoThreadId(), std::memory_order_relaxed);
}

void ZulMutex::lock() {
    try {
        m_mutex.lock();
    } catch (const Poco::Exception&) {
        throw Poco::SystemException("cannot lock mutex");
    }
    markObtained();
}

bool ZulMutex::tryLock() {
    bool obtained = false;
    try {
        obtained = m_mutex.tryLock();
    } catch (const Poco::Exception&) {
        throw Poco::SystemException("cannot lock mutex");
    }
    if (obtained) {
        markObtained();
    }
    return obtained;
}

bool ZulMutex::tryLock(int milliseconds) {
    bool obtained = false;
    try {
        obtained = m_mutex.tryLock(milliseconds < 0 ? 0 : milliseconds);
    } catch (const Poco::Exception&) {
        throw Poco::SystemException("cannot lock mutex");
    }
    if (obtained) {
        markObtained();
    }
    return obtained;
}

void ZulMutex::unlock() {
    m_locked.store(false, std::memory_order_relaxed);
    try {
        m_mutex.unlock();
    } catch (const Poco::Exception&) {
        throw Poco::SystemException("cannot unlock mutex");
    }
}

ZulScopedLock::ZulScopedLock(ZulMutex* mutex) : m_mutex(mutex), m_ownsLock(false) {
    if (!m_mutex->tryLock()) {
        m_mutex->lock();
    }
    m_ownsLock = true;
}

ZulScopedLock::ZulScopedLock(ZulMutex* mutex, int milliseconds) : m_mutex(mutex), m_ownsLock(false) {
    m_ownsLock = m_mutex->tryLock(milliseconds);
}

ZulScopedLock::~ZulScopedLock() {
    if (m_ownsLock) {
        try {
            m_mutex->unlock();
        } catch (...) {
            // An unlock error cannot be reported from a destructor.
        }
    }
}

} // namespace zul
