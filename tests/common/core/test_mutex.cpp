/*
 * Checks ZulMutex and ZulScopedLock through what they visibly do: recursive counting, the recorded
 * owner and locked flag, timed acquisition through the scoped lock, and mutual exclusion under
 * load. Each test owns its own mutex. Probes from a second thread go through onOtherThread, which
 * blocks until the probe returns, so a tryLock there shows whether the mutex is still held without
 * racing the test's own checks.
 */
#include "common/core/ZulMutex.h"

#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using zul::ZulMutex;
using zul::ZulScopedLock;

namespace {

// Runs fn on another thread and returns its result.
template <typename Fn> auto onOtherThread(Fn fn) {
    // The get() makes the call synchronous: the caller waits for fn, and any exception fn throws
    // is rethrown here. The probe must run on another thread, because the same thread would get a
    // recursive mutex again.
    return std::async(std::launch::async, fn).get();
}

TEST(Mutex, FreshMutexHasNoOwner) {
    ZulMutex m;
    // -1 means no owner has ever been recorded, which differs from 0, the number given to a thread
    // Poco did not start.
    EXPECT_EQ(m.ownerThreadId(), -1);
    EXPECT_FALSE(m.lockedFlag());
}

TEST(Mutex, IsRecursiveAndNeedsAsManyUnlocks) {
    ZulMutex m;
    m.lock();
    EXPECT_TRUE(m.tryLock());
    m.unlock();
    // Two acquisitions and one unlock leave a count of one, so another thread is still refused.
    EXPECT_FALSE(onOtherThread([&] { return m.tryLock(); })) << "still held once";
    m.unlock();
    // The probe unlocks what it got, so the mutex ends free once the finished thread is gone.
    EXPECT_TRUE(onOtherThread([&] {
        bool got = m.tryLock();
        if (got) {
            m.unlock();
        }
        return got;
    }));
}

TEST(Mutex, FailedTryLockLeavesOwnerUnchanged) {
    ZulMutex m;
    m.lock();
    int owner = m.ownerThreadId();
    EXPECT_FALSE(onOtherThread([&] { return m.tryLock(); }));
    EXPECT_EQ(m.ownerThreadId(), owner);
    EXPECT_TRUE(m.lockedFlag());
    m.unlock();
}

TEST(Mutex, OwnerIsThePocoThreadNumber) {
    ZulMutex m;
    struct Locker : Poco::Runnable {
        ZulMutex* m;
        int id = 0;
        void run() override {
            m->lock();
            m->unlock();
            id = Poco::Thread::current()->id();
        }
    } locker;
    locker.m = &m;
    Poco::Thread t;
    t.start(locker);
    t.join();
    // The owner stays recorded after the unlock while lockedFlag turns false, so ownerThreadId
    // names the last locker, not only a current one.
    EXPECT_EQ(m.ownerThreadId(), locker.id);
    EXPECT_FALSE(m.lockedFlag());
    // A thread Poco did not start counts as 0.
    m.lock();
    EXPECT_EQ(m.ownerThreadId(), 0);
    m.unlock();
}

TEST(ScopedLock, TimedLockReportsFailureAndDoesNotUnlock) {
    ZulMutex m;
    std::promise<void> locked;
    std::promise<void> release;
    std::thread holder([&] {
        ZulScopedLock lock(&m);
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    auto start = std::chrono::steady_clock::now();
    {
        // The second argument is a wait limit in ms: the elapsed-time check below expects at least
        // 40 ms for 50, leaving slack for timer granularity.
        ZulScopedLock timed(&m, 50);
        EXPECT_FALSE(timed.ownsLock());
    }
    // Proves the timed lock really waited rather than failing at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    // Leaving the block did not unlock the other thread's hold.
    EXPECT_FALSE(onOtherThread([&] { return m.tryLock(); }));
    release.set_value();
    holder.join();
    ZulScopedLock timed(&m, 50);
    EXPECT_TRUE(timed.ownsLock());
}

TEST(ScopedLock, ExcludesConcurrentWriters) {
    ZulMutex m;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                ZulScopedLock lock(&m);
                ++counter;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // 4 threads times 10000 increments each; a lost update would leave the count below 40000.
    EXPECT_EQ(counter, 40000);
}

} // namespace
