#include "common/core/ZulEventThread.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using zul::BaseEvent;
using zul::ZulEventThread;

namespace {

std::atomic<int> g_destroyed{0};

class TestEvent : public BaseEvent {
public:
    explicit TestEvent(int id) : m_id(id) {}
    int32_t eventTypeCode() const override { return 42; }
    int m_id;

protected:
    ~TestEvent() override { ++g_destroyed; }
};

// Records the ids it handles and, for each, how many events were pending
// behind it; can be held before it handles anything, or inside the handler
// of one event (while the rest of what it took waits).
class Consumer : public ZulEventThread {
public:
    explicit Consumer(const std::string& name = "Consumer") : ZulEventThread(false) { setThreadName(name); }
    ~Consumer() override {
        // Stop first, then let a held loop go, so queued events stay queued.
        prepareStopThread();
        open();
        holdAt(-1);
        letGo();
        stopThread();
    }

    void work() override {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cond.wait(lock, [this] { return m_open; });
        }
        BaseEvent* event = nullptr;
        bool queuedBeforeWait = false;
        uint64_t behind = 0;
        while (waitForEvent(event, &queuedBeforeWait, &behind)) {
            const int id = static_cast<TestEvent*>(event)->m_id;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_handled.push_back(id);
                m_behind.push_back(behind);
                if (id == m_holdAt) {
                    m_holding = true;
                    m_cond.notify_all();
                    m_cond.wait(lock, [this] { return !m_holding; });
                }
            }
            m_cond.notify_all();
            event->release();
        }
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_cond.notify_all();
    }
    // Holds the loop inside the handler of the event with this id.
    void holdAt(int id) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holdAt = id;
    }
    bool waitHolding() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, zultest::kHangGuard, [this] { return m_holding; });
    }
    // Lets a held handler go on (a hold set meanwhile with holdAt stays).
    void letGo() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_holding = false;
        }
        m_cond.notify_all();
    }
    bool waitHandled(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, 10s, [&] { return m_handled.size() >= n; });
    }
    std::vector<int> handled() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_handled;
    }
    std::vector<uint64_t> behind() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_behind;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_open = false;
    int m_holdAt = -1;
    bool m_holding = false;
    std::vector<int> m_handled;
    std::vector<uint64_t> m_behind;
};

class EventThreadTest : public ::testing::Test {
protected:
    void SetUp() override { g_destroyed = 0; }
};

TEST_F(EventThreadTest, FullQueueRefusesAndReleasesOnlyItsOwnReference) {
    Consumer consumer;
    for (int i = 0; i < ZulEventThread::kMaxQueueSize; ++i) {
        ASSERT_TRUE(consumer.addEvent(new TestEvent(i))) << i;
    }
    auto* kept = new TestEvent(729);
    kept->duplicate(); // the producer keeps a reference
    unsigned long length = 0;
    EXPECT_FALSE(consumer.addEvent(kept, length));
    EXPECT_EQ(length, 728u);
    EXPECT_EQ(g_destroyed, 0) << "the producer's reference must stay valid";
    EXPECT_EQ(kept->referenceCount(), 1);
    kept->release();
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_FALSE(consumer.addFrontEvent(new TestEvent(730)));
    EXPECT_EQ(g_destroyed, 2);
}

// A refused event is no silent loss: the producer gets false and the log
// names the queue's thread and the event's type, once per interval (a
// stalled consumer would otherwise flood the log), the next line counting
// the refusals in between.
TEST_F(EventThreadTest, RefusalsAreLoggedOncePerIntervalWithTypeAndOwner) {
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_TRACE);
    Consumer stalled("Stalled");
    for (int i = 0; i < ZulEventThread::kMaxQueueSize; ++i) {
        ASSERT_TRUE(stalled.addEvent(new TestEvent(i))) << i;
    }
    EXPECT_TRUE(capture.channel().lines().empty()) << capture.channel().dump();

    stalled.setDropLogInterval(3600 * 1000); // far longer than this test
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(stalled.addEvent(new TestEvent(1000 + i)));
    }
    unsigned long length = 0;
    EXPECT_FALSE(stalled.addEvent(new TestEvent(2000), length));
    EXPECT_FALSE(stalled.addFrontEvent(new TestEvent(2001)));
    EXPECT_EQ(stalled.droppedEvents(), 7u);
    EXPECT_EQ(g_destroyed, 7);
    ASSERT_EQ(capture.channel().lines().size(), 1u) << capture.channel().dump();
    EXPECT_TRUE(capture.channel().contains("Stalled: Event queue full, dropped event of type 42",
                                           Poco::Message::PRIO_WARNING))
        << capture.channel().dump();

    // A new interval: the next refusal is logged with the ones held back.
    stalled.setDropLogInterval(0);
    EXPECT_FALSE(stalled.addEvent(new TestEvent(3000)));
    EXPECT_TRUE(capture.channel().contains(
        "Stalled: Event queue full, dropped event of type 42 (7 events dropped since the last report)",
        Poco::Message::PRIO_WARNING))
        << capture.channel().dump();
    EXPECT_EQ(capture.channel().lines().size(), 2u);
    // The queue still holds exactly what it accepted.
    EXPECT_EQ(stalled.queueSize(), static_cast<size_t>(ZulEventThread::kMaxQueueSize));
}

TEST_F(EventThreadTest, QueueLengthAndFrontInsertion) {
    Consumer consumer;
    unsigned long length = 0;
    for (int i = 1; i <= 5; ++i) {
        ASSERT_TRUE(consumer.addEvent(new TestEvent(i), length));
    }
    ASSERT_TRUE(consumer.addEvent(new TestEvent(6), length));
    EXPECT_EQ(length, 6u);
    ASSERT_TRUE(consumer.addFrontEvent(new TestEvent(0)));
    ASSERT_TRUE(consumer.startThread(0));
    consumer.open();
    ASSERT_TRUE(consumer.waitHandled(7));
    EXPECT_EQ(consumer.handled(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    consumer.stopThread();
    EXPECT_EQ(consumer.getState(), zul::ZUL_THREAD_JOINED);
    EXPECT_EQ(g_destroyed, 7);
}

TEST_F(EventThreadTest, NullEventStopsTheLoop) {
    {
        Consumer consumer;
        ASSERT_TRUE(consumer.startThread(0));
        consumer.open();
        ASSERT_TRUE(consumer.addEvent(new TestEvent(1)));
        ASSERT_TRUE(consumer.addEvent(nullptr));
        ASSERT_TRUE(consumer.waitHandled(1));
        EXPECT_TRUE(consumer.joinThread(10000, false));
        EXPECT_EQ(consumer.handled(), (std::vector<int>{1}));
        EXPECT_EQ(g_destroyed, 1);
        // Events after the stop stay queued, unhandled ...
        EXPECT_TRUE(consumer.addEvent(new TestEvent(2)));
        EXPECT_EQ(consumer.queueSize(), 1u);
        EXPECT_EQ(consumer.handled(), (std::vector<int>{1}));
        EXPECT_EQ(g_destroyed, 1);
    }
    // ... and are released by the destructor.
    EXPECT_EQ(g_destroyed, 2);
}

TEST_F(EventThreadTest, DestructorReleasesQueuedEvents) {
    {
        auto consumer = std::make_unique<Consumer>();
        ASSERT_TRUE(consumer->startThread(0)); // held before the first event
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(consumer->addEvent(new TestEvent(i)));
        }
        // Deleted without an explicit stop: the destructor stops the loop
        // before the queue goes away.
    }
    EXPECT_EQ(g_destroyed, 3);
}

TEST_F(EventThreadTest, StopLinesOfNeverStartedAndJoinedThreads) {
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_TRACE);
    Consumer never("Idle");
    never.stopThread();
    EXPECT_TRUE(capture.channel().contains("Idle: Thread never started", Poco::Message::PRIO_TRACE));

    Consumer running("Busy");
    ASSERT_TRUE(running.startThread(0));
    running.open();
    capture.channel().clear();
    running.stopThread();
    EXPECT_TRUE(capture.channel().contains("Busy: Triggering loop", Poco::Message::PRIO_TRACE));
    capture.channel().clear();
    running.stopThread();
    EXPECT_TRUE(capture.channel().lines().empty()) << capture.channel().dump();
}

TEST_F(EventThreadTest, StopLinesAtDebugForTheTimeoutsVariant) {
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    struct Quiet : zul::ZulEventThreadWithTimeouts {
        Quiet() : ZulEventThreadWithTimeouts(false) { setThreadName("Quiet"); }
        ~Quiet() override { stopThread(); }
        void work() override {
            BaseEvent* e = nullptr;
            while (waitForEvent(e)) {
                e->release();
            }
        }
    } quiet;
    quiet.stopThread();
    EXPECT_TRUE(capture.channel().contains("Quiet: Thread never started", Poco::Message::PRIO_DEBUG));

    ASSERT_TRUE(quiet.startThread(0));
    capture.channel().clear();
    quiet.stopThread();
    EXPECT_EQ(quiet.getState(), zul::ZUL_THREAD_JOINED);
    EXPECT_TRUE(capture.channel().contains("Quiet: Triggering loop", Poco::Message::PRIO_DEBUG))
        << capture.channel().dump();

    // Below debug level the lines are not written at all.
    capture.setLevel(Poco::Message::PRIO_INFORMATION);
    capture.channel().clear();
    ASSERT_TRUE(quiet.startThread(0));
    quiet.stopThread();
    EXPECT_EQ(quiet.getState(), zul::ZUL_THREAD_JOINED);
    EXPECT_TRUE(capture.channel().lines().empty()) << capture.channel().dump();
}

// A stop requested before the loop first waits ends the loop before it
// takes anything; no wake-up is posted here, so a loop that waited anyway
// would take the queued event or never end.
TEST_F(EventThreadTest, StopBeforeTheLoopWaitsEndsIt) {
    {
        Consumer consumer;
        ASSERT_TRUE(consumer.startThread(0)); // held before its first wait
        ASSERT_TRUE(consumer.addEvent(new TestEvent(1)));
        consumer.prepareStopThread();
        consumer.open();
        EXPECT_TRUE(consumer.joinThread(static_cast<int>(zultest::kHangGuard.count() * 1000), false));
        EXPECT_EQ(consumer.getState(), zul::ZUL_THREAD_JOINED);
        EXPECT_TRUE(consumer.handled().empty());
        EXPECT_EQ(consumer.queueSize(), 1u);
    }
    EXPECT_EQ(g_destroyed, 1);
}

// The loop takes what is queued in one go and hands it out one by one;
// what producers do meanwhile must keep its place: an event inserted at
// the front comes next (the latest insertion first), appended ones after
// everything taken before them, and the count behind each event includes
// the taken ones.
TEST_F(EventThreadTest, EventsPostedWhileTheLoopWorksThroughWhatItTookKeepTheirPlace) {
    Consumer consumer;
    for (int i = 1; i <= 4; ++i) {
        ASSERT_TRUE(consumer.addEvent(new TestEvent(i)));
    }
    consumer.holdAt(1);
    ASSERT_TRUE(consumer.startThread(0));
    consumer.open();
    ASSERT_TRUE(consumer.waitHolding());
    EXPECT_EQ(consumer.queueSize(), 3u);
    ASSERT_TRUE(consumer.addEvent(new TestEvent(5)));
    ASSERT_TRUE(consumer.addFrontEvent(new TestEvent(10)));
    ASSERT_TRUE(consumer.addFrontEvent(new TestEvent(11)));
    unsigned long length = 0;
    ASSERT_TRUE(consumer.addEvent(new TestEvent(6), length));
    EXPECT_EQ(length, 7u);
    consumer.letGo();
    ASSERT_TRUE(consumer.waitHandled(8));
    EXPECT_EQ(consumer.handled(), (std::vector<int>{1, 11, 10, 2, 3, 4, 5, 6}));
    EXPECT_EQ(consumer.behind(), (std::vector<uint64_t>{3, 6, 5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(consumer.queueSize(), 0u);
    consumer.stopThread();
    EXPECT_EQ(g_destroyed, 8);
}

// Events the loop has taken but not handled still count against the
// bound: with 728 of them pending, the queue refuses, and once the loop
// moves on it accepts again; nothing accepted is lost.
TEST_F(EventThreadTest, TakenButUnhandledEventsCountAgainstTheBound) {
    Consumer consumer;
    const int bound = ZulEventThread::kMaxQueueSize;
    for (int i = 0; i < bound; ++i) {
        ASSERT_TRUE(consumer.addEvent(new TestEvent(i))) << i;
    }
    consumer.holdAt(0);
    ASSERT_TRUE(consumer.startThread(0));
    consumer.open();
    ASSERT_TRUE(consumer.waitHolding());
    EXPECT_EQ(consumer.queueSize(), static_cast<size_t>(bound - 1));
    ASSERT_TRUE(consumer.addEvent(new TestEvent(bound)));
    EXPECT_EQ(consumer.queueSize(), static_cast<size_t>(bound));
    unsigned long length = 0;
    EXPECT_FALSE(consumer.addEvent(new TestEvent(-1), length));
    EXPECT_EQ(length, static_cast<unsigned long>(bound));
    EXPECT_FALSE(consumer.addFrontEvent(new TestEvent(-2)));
    EXPECT_EQ(consumer.droppedEvents(), 2u);
    consumer.holdAt(1);
    consumer.letGo();
    ASSERT_TRUE(consumer.waitHolding());
    ASSERT_TRUE(consumer.addEvent(new TestEvent(bound + 1)));
    consumer.letGo();
    ASSERT_TRUE(consumer.waitHandled(static_cast<size_t>(bound + 2)));
    std::vector<int> expected;
    for (int i = 0; i <= bound + 1; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(consumer.handled(), expected);
    consumer.stopThread();
    EXPECT_EQ(g_destroyed, bound + 4);
}

// A stop that comes while the loop works through what it took ends the
// loop after the current event; the rest stays pending, unhandled, and
// the destructor releases it.
TEST_F(EventThreadTest, StopInTheMiddleOfTakenEventsLeavesTheRestPending) {
    {
        Consumer consumer;
        for (int i = 1; i <= 3; ++i) {
            ASSERT_TRUE(consumer.addEvent(new TestEvent(i)));
        }
        consumer.holdAt(1);
        ASSERT_TRUE(consumer.startThread(0));
        consumer.open();
        ASSERT_TRUE(consumer.waitHolding());
        consumer.prepareStopThread();
        consumer.letGo();
        EXPECT_TRUE(consumer.joinThread(static_cast<int>(zultest::kHangGuard.count() * 1000), false));
        EXPECT_EQ(consumer.handled(), (std::vector<int>{1}));
        EXPECT_EQ(consumer.queueSize(), 2u);
        EXPECT_EQ(g_destroyed, 1);
    }
    EXPECT_EQ(g_destroyed, 3);
}

// A start after a stop serves events again: the stop's wake-up belongs to
// the loop it stops, and a loop that saw the stopping state first and ended
// without taking it must not hand it to the next start, whose loop would
// then end before its first event.
TEST_F(EventThreadTest, AStartAfterAStopServesEventsAgain) {
    Consumer consumer;
    consumer.open();
    consumer.holdAt(1);
    ASSERT_TRUE(consumer.startThread(0));
    ASSERT_TRUE(consumer.addEvent(new TestEvent(1)));
    ASSERT_TRUE(consumer.waitHolding());
    consumer.prepareStopThread();
    consumer.letGo();
    consumer.stopThread();
    EXPECT_EQ(consumer.getState(), zul::ZUL_THREAD_JOINED);

    consumer.holdAt(-1);
    ASSERT_TRUE(consumer.startThread(0));
    ASSERT_TRUE(consumer.addEvent(new TestEvent(2)));
    ASSERT_TRUE(consumer.waitHandled(2));
    // Still serving once the queue has run empty.
    ASSERT_TRUE(consumer.addEvent(new TestEvent(3)));
    EXPECT_TRUE(consumer.waitHandled(3));
    EXPECT_EQ(consumer.handled(), (std::vector<int>{1, 2, 3}));
}

TEST_F(EventThreadTest, ManyProducersLoseNothing) {
    Consumer consumer;
    ASSERT_TRUE(consumer.startThread(0));
    consumer.open();
    constexpr int kProducers = 4;
    constexpr int kEach = 2000;
    std::atomic<int> refused{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                if (!consumer.addEvent(new TestEvent(p * kEach + i))) {
                    ++refused;
                }
            }
        });
    }
    for (auto& t : producers) {
        t.join();
    }
    size_t accepted = static_cast<size_t>(kProducers * kEach - refused.load());
    ASSERT_TRUE(consumer.waitHandled(accepted));
    consumer.stopThread();
    EXPECT_EQ(consumer.handled().size(), accepted);
    EXPECT_EQ(g_destroyed, kProducers * kEach);
    // Each producer's events arrive in the order it posted them.
    std::vector<int> last(kProducers, -1);
    for (int id : consumer.handled()) {
        EXPECT_GT(id, last[id / kEach]);
        last[id / kEach] = id;
    }
}

} // namespace
