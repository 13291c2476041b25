/*
 * Exercises ZulTaskThread, a worker that runs task() after each startTask() and reports completion
 * through a mutex, counter and condition handed to it by its owner. Pool plays that owner:
 * expect() sets the counter to the number of tasks given out, and waitDone() sleeps on the
 * condition until the workers have brought the counter to zero. Worker records each task's
 * parameter and can be held inside its first task, so tests can start or stop it at awkward
 * moments. The tests cover repeated rounds, starts and stops that race the worker's first wait,
 * and a start issued while a task runs.
 */
#include "common/core/ZulTaskThread.h"

#include <Poco/Condition.h>
#include <Poco/Mutex.h>
#include <Poco/Timestamp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;

namespace {

// What a pool's owner shares with its workers.
struct Pool {
    Poco::Mutex mutex;
    Poco::Condition done;
    int pending = 0;

    void expect(int tasks) {
        Poco::Mutex::ScopedLock lock(mutex);
        pending = tasks;
    }
    // Waits, as an owner does, until every task handed out has finished.
    bool waitDone(long limitMs = 10000) {
        Poco::Timestamp start;
        Poco::Mutex::ScopedLock lock(mutex);
        while (pending != 0) {
            // Remaining budget in ms; elapsed() is in microseconds, hence the /1000. Example: a
            // limit of 10000 with 2500000 µs elapsed leaves 7500.
            long left = limitMs - static_cast<long>(start.elapsed() / 1000);
            if (left <= 0) {
                return false;
            }
            // tryWait releases the mutex while it sleeps; the loop recheck covers spurious wakes
            // and notifications that leave tasks still pending.
            done.tryWait(mutex, left);
        }
        return true;
    }
    int value() {
        Poco::Mutex::ScopedLock lock(mutex);
        return pending;
    }
};

// Records the parameter of each task; can hold its first task.
class Worker : public zul::ZulTaskThread {
public:
    Worker(Pool& pool, bool waitForStart = true)
        : ZulTaskThread(&pool.mutex, &pool.pending, &pool.done, waitForStart) {}
    ~Worker() override {
        // Release comes first: a worker held in its first task would otherwise never leave task(),
        // and the stop would wait on it.
        release();
        stopThread();
    }

    void setTaskParameters(const void* parameters) override {
        Poco::Mutex::ScopedLock lock(m_taskMutex);
        // The value is copied at once, so the caller may pass the address of a loop local that
        // goes out of scope afterwards.
        m_parameter = *static_cast<const int*>(parameters);
    }
    void task() override {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_seen.push_back(m_parameter);
        m_cond.notify_all();
        // Only the first task of a held worker blocks; later ones, such as the second task started
        // mid-task below, run straight through.
        if (m_hold && m_seen.size() == 1) {
            // The notify above comes before this wait, so waitForTasks sees the task as begun
            // while it is still held.
            m_cond.wait(lock, [this] { return m_released; });
        }
    }

    void hold() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_released = true;
        }
        m_cond.notify_all();
    }
    bool waitForTasks(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The ten-second cap turns a lost task into a false return instead of a hung test.
        return m_cond.wait_for(lock, 10s, [&] { return m_seen.size() >= count; });
    }
    std::vector<int> seen() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

private:
    int m_parameter = -1; // guarded by m_taskMutex
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<int> m_seen;
    bool m_hold = false;
    bool m_released = false;
};

bool stopWithin(Worker& worker, std::chrono::seconds limit) {
    // The stop runs on its own thread so its completion can be bounded with wait_for.
    auto stopped = std::async(std::launch::async, [&worker] { worker.stopThread(); });
    return stopped.wait_for(limit) == std::future_status::ready;
}

} // namespace

TEST(ZulTaskThread, WorkersOfAPoolBringTheSharedCounterToZero) {
    Pool pool;
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < 4; ++i) {
        workers.push_back(std::make_unique<Worker>(pool));
        ASSERT_TRUE(workers.back()->startThread());
    }
    for (int round = 0; round < 3; ++round) {
        // Reset before each round, since waitDone needs the counter at the number of tasks about
        // to be handed out.
        pool.expect(4);
        for (int i = 0; i < 4; ++i) {
            // Distinct for each round and worker: round 2, worker 3 gives 23, so seen() proves
            // which task each round ran.
            int parameter = round * 10 + i;
            workers[i]->setTaskParameters(&parameter);
            workers[i]->startTask();
        }
        ASSERT_TRUE(pool.waitDone()) << "round " << round << ", pending " << pool.value();
    }
    for (int i = 0; i < 4; ++i) {
        // Each worker saw exactly its three parameters in round order, so no start was lost or
        // doubled.
        EXPECT_EQ(workers[i]->seen(), (std::vector<int>{i, 10 + i, 20 + i}));
    }
}

TEST(ZulTaskThread, StartBeforeTheWorkerFirstWaitsIsNotLost) {
    // Built not to wait for the start signal: the start of the task races
    // the worker's way to its first wait.
    Pool pool;
    std::vector<std::unique_ptr<Worker>> workers;
    // Set before any start: a task that finished before expect() would count against a value that
    // expect() then overwrites.
    pool.expect(32);
    for (int i = 0; i < 32; ++i) {
        workers.push_back(std::make_unique<Worker>(pool, false));
        ASSERT_TRUE(workers.back()->startThread());
        workers.back()->setTaskParameters(&i);
        workers.back()->startTask();
    }
    ASSERT_TRUE(pool.waitDone()) << "pending " << pool.value();
}

TEST(ZulTaskThread, StopBeforeTheWorkerFirstWaitsIsNotLost) {
    Pool pool;
    for (int i = 0; i < 32; ++i) {
        Worker worker(pool, false);
        ASSERT_TRUE(worker.startThread());
        ASSERT_TRUE(stopWithin(worker, 10s)) << i;
        // A stop with no task started must not run task().
        EXPECT_TRUE(worker.seen().empty());
    }
}

TEST(ZulTaskThread, StopOfAnIdleWorkerRunsNoTask) {
    Pool pool;
    Worker worker(pool);
    ASSERT_TRUE(worker.startThread());
    ASSERT_TRUE(stopWithin(worker, 10s));
    EXPECT_TRUE(worker.seen().empty());
    EXPECT_EQ(worker.getState(), zul::ZUL_THREAD_JOINED);
}

TEST(ZulTaskThread, StartDuringATaskRunsOneMoreTask) {
    Pool pool;
    Worker worker(pool);
    worker.hold();
    ASSERT_TRUE(worker.startThread());
    // Two tasks will finish here: the held first one and the one started while it runs.
    pool.expect(2);
    int parameter = 1;
    worker.setTaskParameters(&parameter);
    worker.startTask();
    ASSERT_TRUE(worker.waitForTasks(1));
    // The worker holds its mutex while the task runs: this start waits for it.
    auto second = std::async(std::launch::async, [&worker] { worker.startTask(); });
    // A start still pending after 50 ms shows that startTask blocks while the first task holds the
    // worker.
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    worker.release();
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(pool.waitDone());
    // Both runs see parameter 1, because no new parameter was set before the second start.
    EXPECT_EQ(worker.seen(), (std::vector<int>{1, 1}));
}
