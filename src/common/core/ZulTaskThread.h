// A worker of a task pool: it runs one task() each time startTask() is
// called and reports completion through a counter, a mutex and a condition
// that the pool's owner shares with every worker. The owner sets the counter
// to the number of tasks it hands out (under the shared mutex), gives each
// worker its parameters and starts it, then waits on the shared condition
// until the counter is 0; the worker that brings it to 0 signals once.
#pragma once

#include "common/core/ZulThread.h"

#include <Poco/Condition.h>
#include <Poco/Mutex.h>

namespace zul {

class ZulTaskThread : public ZulThread {
public:
    // The three shared objects belong to the pool's owner and must outlive
    // the worker.
    ZulTaskThread(Poco::Mutex* pendingMutex, int* pendingTasks, Poco::Condition* doneCondition,
                  bool waitForStart = true);

    void work() override;
    // Starts the thread; when built to wait, returns once the worker is
    // ready for tasks.
    virtual bool startThread();
    using ZulThread::startThread;
    // Ends the worker (after the task that runs, if any) and joins it.
    virtual void stopThread();
    using ZulThread::stopThread;
    // The work of one task; runs on the worker with m_taskMutex held.
    virtual void task() = 0;
    // Takes the parameters of the next task. Call it while the worker is
    // idle (before its startTask); an implementation that copies into
    // members read by task() may lock m_taskMutex to be safe.
    virtual void setTaskParameters(const void* parameters) = 0;

    // Runs task() once more. Starts are counted, so one that comes before
    // the worker first waits, or while it runs a task, is never lost.
    void startTask();

protected:
    // Held by the worker except while it waits; guards the two fields below.
    Poco::Mutex m_taskMutex;
    Poco::Condition m_taskCondition;
    int m_startsPending = 0;
    bool m_stopTask = false;

    int* m_pendingTasks;
    Poco::Mutex* m_pendingMutex;
    Poco::Condition* m_doneCondition;
};

} // namespace zul
