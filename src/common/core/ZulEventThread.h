// Threads that talk by posting reference-counted events into each other's
// bounded queues.
#pragma once

#include "common/core/ZulMutex.h"
#include "common/core/ZulThread.h"

#include <Poco/RefCountedObject.h>

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zul {

// Base of every event. The count starts at 1; whoever posts an event hands
// that reference to the queue, and the consumer releases it when done.
class BaseEvent : public Poco::RefCountedObject {
public:
    BaseEvent() = default;

    // The event's type code for log lines (a queue that drops an event says
    // which); -1 for an event without one.
    virtual int32_t eventTypeCode() const { return -1; }

protected:
    ~BaseEvent() override = default;
};

// The pending events of one queue, oldest first: a ring of fixed capacity,
// so that posting an event allocates nothing. Guarded by its owner's queue
// mutex.
class ZulEventRing {
public:
    static constexpr size_t kCapacity = 728;

    class const_iterator {
    public:
        const_iterator(const ZulEventRing* ring, size_t index) : m_ring(ring), m_index(index) {}
        BaseEvent* operator*() const { return m_ring->at(m_index); }
        const_iterator& operator++() {
            ++m_index;
            return *this;
        }
        bool operator!=(const const_iterator& other) const { return m_index != other.m_index; }
        bool operator==(const const_iterator& other) const { return m_index == other.m_index; }

    private:
        const ZulEventRing* m_ring;
        size_t m_index;
    };

    size_t size() const { return m_size; }
    bool empty() const { return size() == 0; }
    bool full() const { return size() == kCapacity; }

    // The i-th event from the front (i < size()).
    BaseEvent* at(size_t i) const { return m_slots[wrap(m_head + i)]; }
    BaseEvent* front() const { return m_slots[m_head]; }
    // The callers check full() and empty() first.
    void push_back(BaseEvent* event) {
        m_slots[wrap(m_head + m_size)] = event;
        ++m_size;
    }
    void push_front(BaseEvent* event) {
        m_head = m_head == 0 ? kCapacity - 1 : m_head - 1;
        m_slots[m_head] = event;
        ++m_size;
    }
    void pop_front() {
        m_head = wrap(m_head + 1);
        --m_size;
    }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size()); }

private:
    static size_t wrap(size_t index) { return index >= kCapacity ? index - kCapacity : index; }

    std::array<BaseEvent*, kCapacity> m_slots{};
    size_t m_head = 0;
    size_t m_size = 0;
};

class ZulEventThread : public ZulThread {
public:
    static constexpr int kMaxQueueSize = static_cast<int>(ZulEventRing::kCapacity);
    // At most one line per this many milliseconds about events a full queue
    // refused; the next line counts the refusals in between.
    static constexpr int kDropLogIntervalMs = 5000;

    explicit ZulEventThread(bool waitForStart);
    // Stops and joins the thread first (the queue must outlive the loop),
    // then releases every event still queued.
    ~ZulEventThread() override;

    // Appends at the back; false when the queue is full: the queue's
    // reference is released and a warning names the event's type and this
    // thread (at most one line per drop-log interval). A null event asks
    // the loop to stop.
    [[nodiscard]] bool addEvent(BaseEvent* event);
    // As above; queueLength becomes the queue length after the append, or
    // the full length when refused.
    [[nodiscard]] bool addEvent(BaseEvent* event, unsigned long& queueLength);
    // Inserts at the front, so that it is taken out next.
    [[nodiscard]] bool addFrontEvent(BaseEvent* event);
    // Wakes the loop, then stops and joins the thread.
    void stopThread();
    using ZulThread::stopThread;

    // Events not yet handed to the loop: those still queued and those the
    // loop has taken in its current batch but not handled yet.
    size_t queueSize();

    // Events refused by the full queue since the thread was made.
    uint64_t droppedEvents() const { return m_droppedEvents.load(std::memory_order_relaxed); }
    // Tests shorten or lengthen the drop-log interval (milliseconds, 0: a
    // line for every refusal).
    void setDropLogInterval(int milliseconds) {
        m_dropLogIntervalMs.store(milliseconds, std::memory_order_relaxed);
    }

protected:
    // For the consuming loop of a derived work(): waits for the next event.
    // Returns false when the loop must end: a stop wake-up, a null event, or
    // a stop requested meanwhile; the state is then stopping. On true the
    // caller owns the queue's reference of event and releases it when done.
    // queuedBeforeWait: the queue already held events when the wait began;
    // behind: events still queued behind the one taken.
    bool waitForEvent(BaseEvent*& event, bool* queuedBeforeWait = nullptr, uint64_t* behind = nullptr);

    // The wait underneath: blocks until an event is queued or a stop
    // wake-up is pending. True: the front entry was taken (it may be null);
    // false: a stop wake-up was consumed, nothing was taken.
    bool takeNext(BaseEvent*& event, bool* queuedBeforeWait, uint64_t* behind);

    // Stop lines at debug instead of trace level.
    void setStopLinesAtDebug(bool debugLevel) { m_stopLinesAtDebug = debugLevel; }
    // The loop takes one event per lock instead of a batch: for a derived
    // class that reads or rearranges m_eventQueue itself and so needs every
    // pending event in it. Before the thread starts.
    void takeOneAtATime() { m_batchLimit = 1; }

    // Lock order: m_queueMutex is taken last; nothing else is locked while
    // it is held.
    ZulMutex m_queueMutex; // guards m_eventQueue, m_stopWakeups, m_frontInserted
    int m_maxQueueSize;    // at most kMaxQueueSize
    // The pending events the loop has not taken yet. Unless the loop takes
    // one at a time, it moves all of them into its batch with one lock, so
    // this may hold fewer than queueSize().
    ZulEventRing m_eventQueue;

private:
    bool add(BaseEvent* event, bool front, unsigned long* queueLength);
    void reportDrop(const BaseEvent* event);
    void wakeConsumer();
    void drainQueue();
    // With the queue mutex held: moves the queued events into the batch.
    void takeBatchLocked();
    // With the queue mutex held: events accepted and not yet handed to the
    // loop (queued or in its batch), what the bound of m_maxQueueSize
    // counts. Counted from the queue itself, so that a derived class that
    // takes events out of m_eventQueue directly keeps the count right.
    size_t pending() const { return m_eventQueue.size() + m_batchLeft.load(std::memory_order_relaxed); }
    // Hands out the next event of the batch: the loop alone writes
    // m_batchLeft, so a plain store will do.
    BaseEvent* nextOfBatch() {
        BaseEvent* event = m_batch[m_batchNext++];
        m_batchLeft.store(m_batchEnd - m_batchNext, std::memory_order_relaxed);
        return event;
    }

    // Stop requests not yet seen by the loop.
    unsigned m_stopWakeups = 0;
    // Events inserted at the front since the loop took its batch: the loop
    // hands them out before the rest of the batch.
    unsigned m_frontInserted = 0;
    // Events accepted so far, written by producers under the queue mutex
    // (one writer at a time, so no read-modify-write); with what the loop
    // took out, it tells the loop how many are queued without locking.
    std::atomic<uint64_t> m_accepted{0};
    // Signalled after each accepted event and stop request, once the queue
    // mutex is released (so the woken loop does not run into a lock its
    // waker still holds); the loop waits on it with the queue mutex.
    pthread_cond_t m_wakeup;

    std::atomic<uint64_t> m_droppedEvents{0};
    // Drops not yet counted in a log line, and when the last line went out.
    std::atomic<uint64_t> m_dropsUnreported{0};
    std::atomic<int64_t> m_lastDropLogMs{INT64_MIN / 2};
    std::atomic<int> m_dropLogIntervalMs{kDropLogIntervalMs};
    bool m_stopLinesAtDebug = false;

    // The loop's side, on cache lines of its own, so that producers writing
    // the members above do not pull them away from the loop event by event.
    // Events of the batch not handed out yet; written only by the loop.
    alignas(64) std::atomic<size_t> m_batchLeft{0};
    // m_accepted when the batch was taken (the queue was then empty), and
    // the front insertions the loop took from the queue since.
    uint64_t m_acceptedAtBatch = 0;
    uint64_t m_frontTaken = 0;
    // Set with m_frontInserted: lets the loop see front insertions without
    // locking for every event of its batch.
    std::atomic<bool> m_frontHint{false};
    size_t m_batchLimit = ZulEventRing::kCapacity;
    // The loop's batch: taken from the queue under one lock, handed out one
    // by one without it, oldest first. Only the loop's thread touches it
    // (and the destructor, once that thread is joined).
    size_t m_batchNext = 0;
    size_t m_batchEnd = 0;
    std::array<BaseEvent*, ZulEventRing::kCapacity> m_batch{};
};

// The same queue with its stop lines at debug level.
class ZulEventThreadWithTimeouts : public ZulEventThread {
public:
    explicit ZulEventThreadWithTimeouts(bool waitForStart) : ZulEventThread(waitForStart) {
        setStopLinesAtDebug(true);
    }
};

} // namespace zul
