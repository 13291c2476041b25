#include "common/core/ZulTimerThread.h"

#include "common/core/ZulUtils.h"

#include <algorithm>

namespace zul {

bool ZulTimerThread::startThread() {
    return startThread(-1);
}

bool ZulTimerThread::startThread(int ms) {
    // Written before the thread exists; afterwards only the thread writes it.
    m_lastTick = getTickCount();
    return ZulThread::startThread(ms);
}

void ZulTimerThread::stopThread() {
    stopAndJoinThread(m_periodMs.load() + 10, false);
    ZulThread::stopThread(true, false);
}

bool ZulTimerThread::waitFor() {
    int period = m_periodMs.load();
    uint32_t elapsed = tickDiff(getTickCount(), m_lastTick);
    if (elapsed < static_cast<uint32_t>(period)) {
        sleepMS(period - static_cast<int>(elapsed));
    }
    m_lastTick = getTickCount();
    return true;
}

bool ZulTimerThread::waitForSave() {
    // Seen first, so a loop whose period is not above a slice, or whose
    // cycles overrun the period, still ends.
    if (isStopRequested()) {
        return false;
    }
    uint32_t now = getTickCount();
    int period = m_periodMs.load();
    uint32_t elapsed = tickDiff(now, m_lastTick);
    if (period <= 0 || elapsed >= static_cast<uint32_t>(period)) {
        m_lastTick = now;
        return true;
    }
    int remaining = period - static_cast<int>(elapsed);
    // The slice is read again after each sleep; at least 1 ms.
    for (int slice = std::max(1, m_sliceMs.load()); remaining > slice;
         slice = std::max(1, m_sliceMs.load())) {
        sleepMS(slice);
        if (isStopRequested()) {
            return false;
        }
        remaining -= slice;
    }
    if (remaining > 2) {
        sleepMS(remaining);
    }
    m_lastTick = getTickCount();
    return true;
}

} // namespace zul
