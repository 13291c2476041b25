// A named thread whose derived work() runs a body once per period:
//     while (waitForSave()) { ...one cycle... }
// The next period begins when the wait ends; a cycle that overran the period
// is followed by the next one at once.
#pragma once

#include "common/core/ZulThread.h"

#include <atomic>
#include <cstdint>

namespace zul {

class ZulTimerThread : public ZulThread {
public:
    explicit ZulTimerThread(bool waitForStart = false) : ZulThread(waitForStart) {}

    // Starts the period now, then the thread (waiting for its start signal,
    // without a limit, when built to wait).
    virtual bool startThread();
    bool startThread(int ms) override;
    // Asks the loop to stop and joins: first for at most a period plus 10
    // ms, then, when the body still runs, without a limit.
    virtual void stopThread();
    using ZulThread::stopThread;

    // Sleeps out the rest of the period in one piece, ignoring stop
    // requests; starts the next period; true.
    bool waitFor();
    // Sleeps out the rest of the period in slices of m_sliceMs; false, with
    // the period unchanged, when a stop was requested before the call or
    // after a slice;
    // otherwise starts the next period and returns true (at once when the
    // period is over already; a rest of 2 ms or less is not slept).
    bool waitForSave();

protected:
    // The period in milliseconds; the derived class sets its own. Read by
    // the owner when it stops the thread.
    std::atomic<int> m_periodMs{100000};
    // The longest single sleep of waitForSave.
    std::atomic<int> m_sliceMs{100};
    // getTickCount() when the current period began; compared by tickDiff
    // only, so the 32-bit wrap of the tick count does no harm.
    uint32_t m_lastTick = 0;
};

} // namespace zul
