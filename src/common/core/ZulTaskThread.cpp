/*
 * Runs the loop of a pool worker. The worker holds its task mutex and sleeps on the task condition
 * until a counted start or a stop arrives. It then runs task() and decrements the owner's shared
 * counter under the shared mutex.
 */
#include "common/core/ZulTaskThread.h"

namespace zul {

namespace {
// Every wait is bounded; the predicate loop makes the slice invisible.
constexpr long kWaitSliceMs = 1000;
} // namespace

ZulTaskThread::ZulTaskThread(Poco::Mutex* pendingMutex, int* pendingTasks, Poco::Condition* doneCondition,
                             bool waitForStart)
    : ZulThread(waitForStart), m_pendingTasks(pendingTasks), m_pendingMutex(pendingMutex),
      m_doneCondition(doneCondition) {}

void ZulTaskThread::work() {
    Poco::Mutex::ScopedLock lock(m_taskMutex);
    signalStarted();
    for (;;) {
        // The predicate loop absorbs spurious wakeups and the 1 s slice, and it also notices a
        // stop requested through ZulThread without any signal.
        while (m_startsPending == 0 && !m_stopTask && !isStopRequested()) {
            m_taskCondition.tryWait(m_taskMutex, kWaitSliceMs);
        }
        if (m_stopTask || isStopRequested()) {
            return;
        }
        --m_startsPending;
        task();
        // Taken while m_taskMutex is held, so an owner holding the shared mutex must not wait for
        // a worker's task mutex.
        Poco::Mutex::ScopedLock pendingLock(*m_pendingMutex);
        int before = *m_pendingTasks;
        *m_pendingTasks = before - 1;
        // Only the decrement from 1 to 0 signals, so the owner is woken once per batch.
        if (before == 1) {
            m_doneCondition->signal();
        }
    }
}

bool ZulTaskThread::startThread() {
    return ZulThread::startThread(-1);
}

void ZulTaskThread::stopThread() {
    {
        Poco::Mutex::ScopedLock lock(m_taskMutex);
        // Set under the task mutex, so the worker cannot test the flag and then miss the signal;
        // it returns at its next check even with starts still pending.
        m_stopTask = true;
        m_state.store(ZUL_THREAD_STOPPING);
        m_taskCondition.signal();
    }
    ZulThread::stopThread(true, false);
}

void ZulTaskThread::startTask() {
    Poco::Mutex::ScopedLock lock(m_taskMutex);
    ++m_startsPending;
    m_taskCondition.signal();
}

} // namespace zul
