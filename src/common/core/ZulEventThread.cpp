#include "common/core/ZulEventThread.h"

#include "common/core/ZulLogger.h"

#include <Poco/Exception.h>

#include <chrono>
#include <vector>

namespace zul {

namespace {

int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

ZulEventThread::ZulEventThread(bool waitForStart) : ZulThread(waitForStart), m_maxQueueSize(kMaxQueueSize) {
    if (pthread_cond_init(&m_wakeup, nullptr) != 0) {
        throw Poco::SystemException("cannot create condition");
    }
}

ZulEventThread::~ZulEventThread() {
    stopThread();
    drainQueue();
    pthread_cond_destroy(&m_wakeup);
}

void ZulEventThread::drainQueue() {
    std::vector<BaseEvent*> left;
    {
        ZulScopedLock lock(&m_queueMutex);
        left.reserve(m_batchEnd - m_batchNext + m_eventQueue.size());
        // The loop is joined: what is left of its batch is pending too.
        while (m_batchNext != m_batchEnd) {
            left.push_back(m_batch[m_batchNext++]);
        }
        m_batchNext = m_batchEnd = 0;
        m_batchLeft.store(0, std::memory_order_relaxed);
        while (!m_eventQueue.empty()) {
            left.push_back(m_eventQueue.front());
            m_eventQueue.pop_front();
        }
    }
    // Only the queue's reference is dropped: a producer may still hold its own.
    for (BaseEvent* e : left) {
        if (e != nullptr) {
            e->release();
        }
    }
}

void ZulEventThread::wakeConsumer() {
    // Called after the queue mutex is released, so the woken loop does not
    // run into a lock its waker still holds; next to nothing when the loop
    // is not waiting.
    pthread_cond_signal(&m_wakeup);
}

bool ZulEventThread::add(BaseEvent* event, bool front, unsigned long* queueLength) {
    bool accepted = false;
    {
        ZulScopedLock lock(&m_queueMutex);
        // The bound counts the events of the loop's batch too; the queue
        // itself holds no more than that.
        size_t length = pending();
        const int limit = m_maxQueueSize < kMaxQueueSize ? m_maxQueueSize : kMaxQueueSize;
        if (static_cast<int>(length) < limit) {
            if (front) {
                m_eventQueue.push_front(event);
                // Ahead of the batch the loop may be working through.
                ++m_frontInserted;
                m_frontHint.store(true, std::memory_order_relaxed);
            } else {
                m_eventQueue.push_back(event);
            }
            m_accepted.store(m_accepted.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            accepted = true;
            ++length;
        }
        if (queueLength != nullptr) {
            *queueLength = length;
        }
    }
    if (accepted) {
        wakeConsumer();
    } else {
        reportDrop(event);
        // The queue's reference is dropped; a producer that kept its own
        // reference still holds a live event.
        if (event != nullptr) {
            event->release();
        }
    }
    return accepted;
}

void ZulEventThread::reportDrop(const BaseEvent* event) {
    m_droppedEvents.fetch_add(1, std::memory_order_relaxed);
    m_dropsUnreported.fetch_add(1, std::memory_order_relaxed);
    const int64_t now = monotonicMs();
    int64_t last = m_lastDropLogMs.load(std::memory_order_relaxed);
    if (now - last < m_dropLogIntervalMs.load(std::memory_order_relaxed)) {
        return;
    }
    // One producer of those that see the interval passed writes the line.
    if (!m_lastDropLogMs.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        return;
    }
    const uint64_t count = m_dropsUnreported.exchange(0, std::memory_order_relaxed);
    std::string line = getThreadName() + ": Event queue full, dropped event of type " +
                       std::to_string(event != nullptr ? event->eventTypeCode() : -1);
    if (count > 1) {
        line += " (" + std::to_string(count) + " events dropped since the last report)";
    }
    ZulLogger::warning(line);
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
    return pending();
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
        {
            ZulScopedLock lock(&m_queueMutex);
            ++m_stopWakeups;
        }
        wakeConsumer();
        ZulThread::stopThread(true, false);
        // The wake-up was for the loop just joined. One it left (it saw the
        // stopping state first) would end a later start's loop as soon as
        // its queue ran empty.
        ZulScopedLock lock(&m_queueMutex);
        m_stopWakeups = 0;
    } else if (m_state.load() != ZUL_THREAD_JOINED) {
        line(": Thread never started");
    }
}

void ZulEventThread::takeBatchLocked() {
    // Events inserted at the front so far are at the front of the batch.
    if (m_frontInserted != 0) {
        m_frontInserted = 0;
        m_frontHint.store(false, std::memory_order_relaxed);
    }
    m_batchNext = 0;
    m_batchEnd = 0;
    while (!m_eventQueue.empty() && m_batchEnd < m_batchLimit) {
        m_batch[m_batchEnd++] = m_eventQueue.front();
        m_eventQueue.pop_front();
    }
    m_batchLeft.store(m_batchEnd, std::memory_order_relaxed);
    m_acceptedAtBatch = m_accepted.load(std::memory_order_relaxed);
    m_frontTaken = 0;
}

bool ZulEventThread::takeNext(BaseEvent*& event, bool* queuedBeforeWait, uint64_t* behind) {
    event = nullptr;
    if (m_batchNext != m_batchEnd) {
        // The rest of the batch needs no lock: one lock pair per batch
        // instead of one per event keeps the loop ahead of busy producers.
        if (queuedBeforeWait != nullptr) {
            *queuedBeforeWait = true;
        }
        // Relaxed: an insertion not seen yet counts as made after this
        // hand-out; the lock below orders the event itself.
        if (m_frontHint.load(std::memory_order_relaxed)) {
            ZulScopedLock lock(&m_queueMutex);
            if (m_frontInserted > 0 && !m_eventQueue.empty()) {
                --m_frontInserted;
                m_frontHint.store(m_frontInserted > 0, std::memory_order_relaxed);
                event = m_eventQueue.front();
                m_eventQueue.pop_front();
                ++m_frontTaken;
                if (behind != nullptr) {
                    *behind = pending();
                }
                return true;
            }
            m_frontInserted = 0;
            m_frontHint.store(false, std::memory_order_relaxed);
        }
        event = nextOfBatch();
        if (behind != nullptr) {
            // The batch took the whole queue; what is queued now came since.
            const uint64_t queued =
                m_accepted.load(std::memory_order_relaxed) - m_acceptedAtBatch - m_frontTaken;
            *behind = (m_batchEnd - m_batchNext) + queued;
        }
        return true;
    }
    m_queueMutex.lock();
    if (queuedBeforeWait != nullptr) {
        *queuedBeforeWait = !m_eventQueue.empty();
    }
    for (;;) {
        if (!m_eventQueue.empty()) {
            takeBatchLocked();
            event = nextOfBatch();
            if (behind != nullptr) {
                *behind = pending();
            }
            m_queueMutex.unlock();
            return true;
        }
        if (m_stopWakeups > 0) {
            --m_stopWakeups;
            m_queueMutex.unlock();
            return false;
        }
        // The loop holds the queue mutex once here, as the wait needs.
        pthread_cond_wait(&m_wakeup, m_queueMutex.nativeHandle());
        m_queueMutex.markObtained();
    }
}

bool ZulEventThread::waitForEvent(BaseEvent*& event, bool* queuedBeforeWait, uint64_t* behind) {
    event = nullptr;
    if (!isRunningState()) {
        m_state.store(ZUL_THREAD_STOPPING);
        return false;
    }
    if (!takeNext(event, queuedBeforeWait, behind) || event == nullptr) {
        // An empty wake-up or a null event: stop.
        m_state.store(ZUL_THREAD_STOPPING);
        return false;
    }
    return true;
}

} // namespace zul
