#include "common/core/ZulTimerThread.h"
#include "common/core/ZulUtils.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;
using zul::getTickCount;
using zul::tickDiff;

namespace {

// A timer thread whose body records the tick of each cycle and can be held
// inside a cycle.
class Timer : public zul::ZulTimerThread {
public:
    explicit Timer(int periodMs) {
        setThreadName("Timer");
        m_periodMs = periodMs;
    }
    ~Timer() override {
        release();
        stopThread();
    }

    void work() override {
        while (waitForSave()) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cycles.push_back(getTickCount());
            m_cond.notify_all();
            if (m_holdCycle == static_cast<int>(m_cycles.size())) {
                m_cond.wait(lock, [this] { return m_released; });
            }
        }
    }

    bool waitForCycles(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, 10s, [&] { return m_cycles.size() >= count; });
    }
    void holdCycle(int cycle) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holdCycle = cycle;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_released = true;
        }
        m_cond.notify_all();
    }
    std::vector<uint32_t> cycles() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_cycles;
    }

    using zul::ZulTimerThread::m_lastTick;
    using zul::ZulTimerThread::m_sliceMs;

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<uint32_t> m_cycles;
    int m_holdCycle = 0;
    bool m_released = false;
};

// Runs the timer's stop with a deadline; on a hang the held body is let go.
bool stopWithin(Timer& timer, std::chrono::seconds limit) {
    auto stopped = std::async(std::launch::async, [&timer] { timer.stopThread(); });
    if (stopped.wait_for(limit) == std::future_status::ready) {
        return true;
    }
    timer.release();
    stopped.wait();
    return false;
}

} // namespace

TEST(ZulTimerThread, WaitForSaveSleepsTheRestOfThePeriod) {
    Timer timer(300);
    uint32_t start = getTickCount();
    timer.m_lastTick = start - 50;
    EXPECT_TRUE(timer.waitForSave());
    uint32_t slept = tickDiff(getTickCount(), start);
    EXPECT_GE(slept, 245u);
    // The next period starts when the wait ends.
    EXPECT_GE(tickDiff(timer.m_lastTick, start), 245u);
}

TEST(ZulTimerThread, WaitForSaveReturnsAtOnceWhenThePeriodIsOver) {
    // A wait for another whole period (100 s) would run into the guard.
    Timer timer(100000);
    uint32_t now = getTickCount();
    timer.m_lastTick = now - 100000;
    bool result = false;
    ASSERT_TRUE(zultest::finishesWithin([&] { result = timer.waitForSave(); }));
    EXPECT_TRUE(result);
    // The next period starts now, not a period after the last one.
    EXPECT_LT(tickDiff(timer.m_lastTick, now), 100000u);
}

// A slice of 0 ms is taken as 1 ms: the wait neither spins for ever nor
// ends early.
TEST(ZulTimerThread, WaitForSaveSurvivesABadSlice) {
    Timer timer(30);
    timer.m_sliceMs = 0;
    uint32_t start = getTickCount();
    timer.m_lastTick = start;
    bool result = false;
    ASSERT_TRUE(zultest::finishesWithin([&] { result = timer.waitForSave(); }));
    EXPECT_TRUE(result);
    EXPECT_GE(tickDiff(getTickCount(), start), 25u);
    EXPECT_GE(tickDiff(timer.m_lastTick, start), 25u);
}

TEST(ZulTimerThread, WaitForIgnoresAStopRequest) {
    Timer timer(200);
    uint32_t start = getTickCount();
    timer.m_lastTick = start;
    timer.prepareStopThread();
    EXPECT_TRUE(timer.waitFor());
    EXPECT_GE(tickDiff(getTickCount(), start), 195u);
}

TEST(ZulTimerThread, CyclesFollowThePeriod) {
    Timer timer(50);
    ASSERT_TRUE(timer.startThread());
    ASSERT_TRUE(timer.waitForCycles(3));
    ASSERT_TRUE(stopWithin(timer, 10s));
    std::vector<uint32_t> cycles = timer.cycles();
    for (size_t i = 1; i < cycles.size(); ++i) {
        EXPECT_GE(tickDiff(cycles[i], cycles[i - 1]), 45u) << i;
    }
}

TEST(ZulTimerThread, StopEndsAWaitWithinASlice) {
    zultest::ScopedLogCapture capture;
    Timer timer(100000);
    ASSERT_TRUE(timer.startThread());
    ASSERT_TRUE(stopWithin(timer, 10s));
    EXPECT_TRUE(timer.cycles().empty());
    EXPECT_EQ(timer.getState(), zul::ZUL_THREAD_JOINED);
}

TEST(ZulTimerThread, StopWaitsAPeriodThenWithoutLimitForABusyBody) {
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    Timer timer(200);
    timer.holdCycle(1);
    ASSERT_TRUE(timer.startThread());
    ASSERT_TRUE(timer.waitForCycles(1));
    auto stopped = std::async(std::launch::async, [&timer] { timer.stopThread(); });
    // After the limited join (period + 10 ms) ran out, the stop goes on.
    ASSERT_TRUE(capture.channel().waitFor("not joined", 10s)) << capture.channel().dump();
    EXPECT_TRUE(capture.channel().contains("Timer: Waiting to join thread (", Poco::Message::PRIO_DEBUG));
    EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
    timer.release();
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(timer.cycles().size(), 1u);
}
