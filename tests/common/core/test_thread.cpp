/*
 * Tests ZulThread's life cycle through two subclasses. LoopThread's work() optionally posts the
 * start signal, sets a checkpoint, and loops until the state leaves running, or keeps going while
 * told to ignore the stop. GatedThread holds back the thread body, so a stop can land before it
 * begins. The tests follow the states created, running, stopping, finished and joined; the
 * start-signal wait in startThread; timed joins and the log lines they write; the list of live
 * threads that logThreads prints; raising the OS priority; and stops from several threads at once.
 * Log output is read through ScopedLogCapture.
 */
#include "common/core/ZulThread.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"

#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using zul::ZulThread;

namespace {

// Loops until asked to stop; optionally never posts its start signal.
class LoopThread : public ZulThread {
public:
    explicit LoopThread(const std::string& name = "", bool waitForStart = false, bool signal = true)
        : ZulThread(waitForStart), m_signal(signal) {
        setThreadName(name);
    }
    // The first argument true joins, as the tests that expect the joined state show; false keeps
    // unnamed threads from logging, per UnnamedThreadsLogOnlyWhenAsked.
    ~LoopThread() override { stopThread(true, false); }
    void work() override {
        if (m_signal) {
            signalStarted();
        }
        // Checkpoint 7 with value 42; logs print the second argument first, so TimedJoin expects
        // "42/7".
        setCheckpoint(7, 42);
        m_pastCheckpoint = true;
        // Setting m_ignoreStop skips the running-state check, so a stop request does not end this
        // loop.
        while (isRunningState() && !m_ignoreStop) {
            std::this_thread::sleep_for(1ms);
            ++m_loops;
        }
        // Keeps the body alive after a stop until the test clears the flag; a timed join needs
        // that in order to time out.
        while (m_ignoreStop) {
            std::this_thread::sleep_for(1ms);
        }
    }
    // The scheduling the running thread has, read from outside.
    bool scheduling(int& policy, int& priority) {
        sched_param param{};
        // The handle belongs to the running thread, so this read is meaningful only while the
        // thread runs.
        if (pthread_getschedparam(m_thread.tid(), &policy, &param) != 0) {
            return false;
        }
        priority = param.sched_priority;
        return true;
    }

    std::atomic<bool> m_ignoreStop{false};
    std::atomic<bool> m_pastCheckpoint{false};
    std::atomic<long> m_loops{0};

private:
    bool m_signal;
};

// Its run() waits for a gate, so a stop can be delivered between the start
// and the moment the thread body begins.
class GatedThread : public LoopThread {
public:
    GatedThread() : LoopThread("Gated") {}
    // Stops and joins while m_gate, which run() waits on, still exists.
    ~GatedThread() override { stopThread(true, false); }
    void run() override {
        m_gate.get_future().wait();
        // The base run() begins the thread body only after the gate opens.
        ZulThread::run();
    }
    std::promise<void> m_gate;
};

TEST(Thread, NeverStartedThreadCountsAsJoined) {
    LoopThread t("Never");
    EXPECT_EQ(t.getState(), zul::ZUL_THREAD_CREATED);
    // A thread that never started goes straight to joined without any join.
    t.stopThread(true, false);
    EXPECT_EQ(t.getState(), zul::ZUL_THREAD_JOINED);
}

TEST(Thread, StartRunStopJoin) {
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    LoopThread t("Worker_1");
    ASSERT_TRUE(t.startThread(0));
    // The argument 0 is the start-signal wait; a second start while the thread runs returns false.
    EXPECT_FALSE(t.startThread(0)) << "a running thread is not started twice";
    ASSERT_TRUE(zultest::waitUntil([&t] { return t.m_loops.load() > 0; }));
    EXPECT_EQ(t.getState(), zul::ZUL_THREAD_RUNNING);
    EXPECT_FALSE(t.getThreadIdText().empty());
    t.stopThread(true, false);
    EXPECT_EQ(t.getState(), zul::ZUL_THREAD_JOINED);
    std::string id = t.getThreadIdText();
    // Named threads prefix their log lines with the name and put the id text in parentheses.
    EXPECT_TRUE(capture.channel().contains("Worker_1: Stopping and joining thread (" + id + ")"));
    EXPECT_TRUE(capture.channel().contains("Worker_1: Thread (" + id + ") joined"));
    // A joined thread can be started again.
    ASSERT_TRUE(t.startThread(0));
    t.stopThread(true, false);
    EXPECT_EQ(t.getState(), zul::ZUL_THREAD_JOINED);
}

TEST(Thread, StopBeforeTheThreadBodyBeginsIsKept) {
    GatedThread t;
    ASSERT_TRUE(t.startThread(0));
    // A stop without a join leaves the state at stopping even though the body has not begun.
    t.stopThread(false, false);
    EXPECT_EQ(t.getState(), zul::ZUL_THREAD_STOPPING);
    t.m_gate.set_value();
    // Without the kept stop this join would never return.
    EXPECT_TRUE(t.joinThread(10000, false));
    // The kept stop fails the loop condition at once, so the loop runs zero times.
    EXPECT_EQ(t.m_loops.load(), 0);
}

TEST(Thread, TimedJoinOfAThreadThatDoesNotStop) {
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    LoopThread t("Stubborn");
    t.m_ignoreStop = true;
    ASSERT_TRUE(t.startThread(0));
    // The join below reports where the thread is: it must be there first.
    ASSERT_TRUE(zultest::waitUntil([&t] { return t.m_pastCheckpoint.load(); }));
    t.stopThread(false, false);
    auto start = std::chrono::steady_clock::now();
    // The body ignores the stop, so a 100 ms join times out; the duration check allows 10 ms of
    // slack.
    EXPECT_FALSE(t.joinThread(100, false));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
    EXPECT_TRUE(capture.channel().contains("Stubborn: Waiting to join thread ("));
    // The not-joined line reports the checkpoint that work() set.
    EXPECT_TRUE(capture.channel().contains(") not joined, currently at 42/7"));
    EXPECT_NE(t.getState(), zul::ZUL_THREAD_JOINED);
    t.m_ignoreStop = false;
    // -1 waits without limit, now that the body can end.
    EXPECT_TRUE(t.joinThread(-1, false));
    EXPECT_EQ(t.getState(), zul::ZUL_THREAD_JOINED);
}

TEST(Thread, QuickJoinWritesNoJoiningLine) {
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    LoopThread t("Quick");
    ASSERT_TRUE(t.startThread(0));
    // Asks the body to stop without joining; once the state reaches finished, the join below
    // writes no joining line.
    t.prepareStopThread();
    ASSERT_TRUE(zultest::waitUntil([&t] { return t.getState() == zul::ZUL_THREAD_FINISHED; }));
    EXPECT_TRUE(t.joinThread(-1, false));
    EXPECT_FALSE(capture.channel().contains("Joining thread"));
}

TEST(Thread, UnnamedThreadsLogOnlyWhenAsked) {
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    {
        LoopThread t;
        ASSERT_TRUE(t.startThread(0));
        t.stopThread(true, false);
    }
    EXPECT_FALSE(capture.channel().contains("Stopping and joining"));
    EXPECT_FALSE(capture.channel().contains("joined"));
    LoopThread t;
    ASSERT_TRUE(t.startThread(0));
    t.stopThread(true, true);
    // With the second argument true, an unnamed thread writes each of the two lines exactly once.
    EXPECT_EQ(capture.channel().count("Stopping and joining thread (", Poco::Message::PRIO_DEBUG), 1u);
    EXPECT_EQ(capture.channel().count(") joined", Poco::Message::PRIO_DEBUG), 1u);
}

TEST(Thread, LiveThreadsAreListedNewestFirst) {
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    auto t1 = std::make_unique<LoopThread>("T1");
    auto t2 = std::make_unique<LoopThread>("T2");
    auto t3 = std::make_unique<LoopThread>("T3");
    // Checkpoints set from the test thread on threads that never start still show in the listing.
    t1->setCheckpoint(1, 11);
    t2->setCheckpoint(2, 22);
    t3->setCheckpoint(3, 33);
    auto listed = [&] {
        capture.channel().clear();
        ZulThread::logThreads();
        std::string order;
        for (const auto& line : capture.channel().lines()) {
            order += line.text + ";";
        }
        return order;
    };
    // Newest first: T3, built last, appears first; the parentheses are empty for these unstarted
    // threads.
    EXPECT_EQ(listed(),
              "Thread () at 33/3, cp count 1;Thread () at 22/2, cp count 1;Thread () at 11/1, cp count 1;");
    // Destroying an object removes its thread from the list.
    t2.reset();
    EXPECT_EQ(listed(), "Thread () at 33/3, cp count 1;Thread () at 11/1, cp count 1;");
    t1.reset();
    EXPECT_EQ(listed(), "Thread () at 33/3, cp count 1;");
    LoopThread fresh;
    capture.channel().clear();
    ZulThread::logThreads();
    // A thread with no checkpoint shows -1 and a count of 0; front() is the newest, fresh.
    EXPECT_EQ(capture.channel().lines().front().text, "Thread () at -1, cp count 0");
}

TEST(Thread, StartSignalTimesOutWhileTheThreadRunsOn) {
    LoopThread t("Silent", /*waitForStart=*/true, /*signal=*/false);
    auto start = std::chrono::steady_clock::now();
    // The 500 ms wait for a signal that never comes makes startThread return false, yet the thread
    // keeps running.
    EXPECT_FALSE(t.startThread(500));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
    EXPECT_TRUE(t.isRunningState());
    t.stopThread(true, false);
}

TEST(Thread, StartSignalIsAwaited) {
    LoopThread t("Ready", /*waitForStart=*/true, /*signal=*/true);
    EXPECT_TRUE(t.startThread(-1));
    t.stopThread(true, false);
}

// Ends before it posts its start signal: by an exception or by returning.
class EarlyEnd : public ZulThread {
public:
    explicit EarlyEnd(bool throws) : ZulThread(/*waitForStart=*/true), m_throws(throws) {
        setThreadName("Early");
    }
    ~EarlyEnd() override { stopThread(true, false); }
    void work() override {
        if (m_throws) {
            throw std::runtime_error("init failed");
        }
    }
    void postStartSignal() { signalStarted(); }

private:
    bool m_throws;
};

class ThreadEndingBeforeItsStartSignal : public ::testing::TestWithParam<bool> {};

TEST_P(ThreadEndingBeforeItsStartSignal, DoesNotLeaveAnOwnerWaitingWithoutLimit) {
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    EarlyEnd t(GetParam());
    // Runs the start on its own thread so that a hang shows up as the 10 s timeout below.
    auto started = std::async(std::launch::async, [&t] { return t.startThread(-1); });
    bool woke = started.wait_for(10s) == std::future_status::ready;
    if (!woke) {
        t.postStartSignal(); // free the owner before failing
    }
    started.get();
    ASSERT_TRUE(woke);
    // Either way of ending leaves the state at finished, and it wakes the owner's unlimited wait.
    EXPECT_EQ(t.getState(), zul::ZUL_THREAD_FINISHED);
    EXPECT_EQ(capture.channel().contains("Early: Thread ended by an exception: init failed",
                                         Poco::Message::PRIO_CRITICAL),
              GetParam());
    t.stopThread(true, false);
    EXPECT_EQ(t.getState(), zul::ZUL_THREAD_JOINED);
}

INSTANTIATE_TEST_SUITE_P(ByExceptionOrReturn, ThreadEndingBeforeItsStartSignal, ::testing::Bool());

// The running thread ends up in the ordinary scheduling class at its
// highest priority, and says so.
TEST(Thread, MaxPriorityOfTheNormalClassIsAccepted) {
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    LoopThread t("Prio");
    ASSERT_TRUE(t.startThread(0));
    EXPECT_TRUE(t.setThreadMaxOSPriority());
    int policy = -1;
    int priority = -1;
    // Poco's maximum for the ordinary class, the value the running thread must end up with.
    const int max = Poco::Thread::getMaxOSPriority(SCHED_OTHER);
    ASSERT_TRUE(t.scheduling(policy, priority));
    EXPECT_EQ(policy, SCHED_OTHER);
    EXPECT_EQ(priority, max);
    EXPECT_TRUE(capture.channel().contains("Prio: Set thread priority to " + std::to_string(max),
                                           Poco::Message::PRIO_DEBUG));
    t.stopThread(true, false);
}

// Stops from another thread race with the thread's own state changes.
TEST(Thread, ConcurrentStopsFromManyThreads) {
    for (int round = 0; round < 20; ++round) {
        LoopThread t("Race");
        ASSERT_TRUE(t.startThread(0));
        std::vector<std::thread> stoppers;
        for (int i = 0; i < 3; ++i) {
            // Three threads request a stop without joining, all at once; the test joins
            // afterwards.
            stoppers.emplace_back([&] { t.stopThread(false, false); });
        }
        for (auto& s : stoppers) {
            s.join();
        }
        // Twenty rounds give the stop requests more chances to interleave with the thread's own
        // state changes.
        EXPECT_TRUE(t.joinThread(10000, false));
    }
}

} // namespace
