// Threads that talk by posting reference-counted events into each other's
// bounded queues.
#pragma once

#include "common/core/ZulMutex.h"
#include "common/core/ZulThread.h"

#include <Poco/RefCountedObject.h>
#include <Poco/Semaphore.h>

#include <cstdint>
#include <list>

namespace zul {

// Base of every event. The count starts at 1; whoever posts an event hands
// that reference to the queue, and the consumer releases it when done.
class BaseEvent : public Poco::RefCountedObject {
public:
    BaseEvent() = default;

protected:
    ~BaseEvent() override = default;
};

class ZulEventThread : public ZulThread {
public:
    static constexpr int kMaxQueueSize = 728;

    explicit ZulEventThread(bool waitForStart);
    // Stops and joins the thread first (the queue must outlive the loop),
    // then releases every event still queued.
    ~ZulEventThread() override;

    // Appends at the back; false (and the queue's reference released) when
    // the queue is full. A null event asks the loop to stop.
    bool addEvent(BaseEvent* event);
    // As above; queueLength becomes the queue length after the append, or
    // the full length when refused.
    bool addEvent(BaseEvent* event, unsigned long& queueLength);
    // Inserts at the front, so that it is taken out next.
    bool addFrontEvent(BaseEvent* event);
    // Wakes the loop, then stops and joins the thread.
    void stopThread();
    using ZulThread::stopThread;

    size_t queueSize();

protected:
    // For the consuming loop of a derived work(): waits for the next event.
    // Returns false when the loop must end: a stop wake-up, a null event, or
    // a stop requested meanwhile; the state is then stopping. On true the
    // caller owns the queue's reference of event and releases it when done.
    // queuedBeforeWait: the queue already held events when the wait began;
    // behind: events still queued behind the one taken.
    bool waitForEvent(BaseEvent*& event, bool* queuedBeforeWait = nullptr, uint64_t* behind = nullptr);

    // Stop lines at debug instead of trace level.
    void setStopLinesAtDebug(bool debugLevel) { m_stopLinesAtDebug = debugLevel; }

    ZulMutex m_queueMutex; // guards m_eventQueue
    Poco::Semaphore m_queueSemaphore;
    int m_maxQueueSize;
    std::list<BaseEvent*> m_eventQueue;

private:
    bool add(BaseEvent* event, bool front, unsigned long* queueLength);
    void drainQueue();
    bool m_stopLinesAtDebug = false;
};

// The same queue with its stop lines at debug level.
class ZulEventThreadWithTimeouts : public ZulEventThread {
public:
    explicit ZulEventThreadWithTimeouts(bool waitForStart) : ZulEventThread(waitForStart) {
        setStopLinesAtDebug(true);
    }
};

} // namespace zul
