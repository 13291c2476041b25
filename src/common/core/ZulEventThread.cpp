#include "common/core/ZulEventThread.h"

#include "common/core/ZulLogger.h"

#include <Poco/Exception.h>

namespace zul {

ZulEventThread::ZulEventThread(bool waitForStart)
    : ZulThread(waitForStart), m_queueSemaphore(0, 2 * kMaxQueueSize), m_maxQueueSize(kMaxQueueSize) {}

ZulEventThread::~ZulEventThread() {
    stopThread();
    drainQueue();
}

void ZulEventThread::drainQueue() {
    std::list<BaseEvent*> left;
    {
        ZulScopedLock lock(&m_queueMutex);
        left.swap(m_eventQueue);
    }
    // Only the queue's reference is dropped: a producer may still hold its own.
    for (BaseEvent* e : left) {
        if (e != nullptr) {
            e->release();
        }
    }
}

bool ZulEventThread::add(BaseEvent* event, bool front, unsigned long* queueLength) {
    bool accepted = false;
    {
        ZulScopedLock lock(&m_queueMutex);
        size_t length = m_eventQueue.size();
        if (static_cast<int>(length) < m_maxQueueSize) {
            if (front) {
                m_eventQueue.push_front(event);
            } else {
                m_eventQueue.push_back(event);
            }
            accepted = true;
            ++length;
        }
        if (queueLength != nullptr) {
            *queueLength = length;
        }
    }
    if (!accepted) {
        // The queue's reference is dropped; a producer that kept its own
        // reference still holds a live event.
        if (event != nullptr) {
            event->release();
        }
        return false;
    }
    try {
        m_queueSemaphore.set();
    } catch (const Poco::Exception&) {
        // The count already covers every queued event.
    }
    return true;
}

bool ZulEventThread::addEvent(BaseEvent* event) {
    return add(event, false, nullptr);
}

bool ZulEventThread::addEvent(BaseEvent* event, unsigned long& queueLength) {
    return add(event, false, &queueLength);
}

bool ZulEventThread::addFrontEvent(BaseEvent* event) {
    return add(event, true, nullptr);
}

size_t ZulEventThread::queueSize() {
    ZulScopedLock lock(&m_queueMutex);
    return m_eventQueue.size();
}

void ZulEventThread::stopThread() {
    auto line = [this](const std::string& text) {
        if (m_stopLinesAtDebug) {
            ZUL_DEBUG(getThreadName() + text);
        } else if (ZulLogger::traceOn(ZulLogger::m_zulPocoLogger)) {
            ZulLogger::trace(getThreadName() + text);
        }
    };
    if (m_started.load()) {
        m_state.store(ZUL_THREAD_STOPPING);
        line(": Triggering loop");
        try {
            m_queueSemaphore.set();
        } catch (const Poco::Exception&) {
            // The semaphore is at its maximum: the loop wakes anyway.
        }
        ZulThread::stopThread(true, false);
    } else if (m_state.load() != ZUL_THREAD_JOINED) {
        line(": Thread never started");
    }
}

bool ZulEventThread::waitForEvent(BaseEvent*& event, bool* queuedBeforeWait, uint64_t* behind) {
    event = nullptr;
    if (!isRunningState()) {
        m_state.store(ZUL_THREAD_STOPPING);
        return false;
    }
    if (queuedBeforeWait != nullptr) {
        *queuedBeforeWait = queueSize() > 0;
    }
    m_queueSemaphore.wait();
    bool gotEvent = false;
    {
        ZulScopedLock lock(&m_queueMutex);
        if (!m_eventQueue.empty()) {
            event = m_eventQueue.front();
            m_eventQueue.pop_front();
            gotEvent = true;
            if (behind != nullptr) {
                *behind = m_eventQueue.size();
            }
        }
    }
    if (!gotEvent || event == nullptr) {
        // An empty wake-up or a null event: stop.
        m_state.store(ZUL_THREAD_STOPPING);
        return false;
    }
    return true;
}

} // namespace zul
