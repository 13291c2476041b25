// Event hand-over between two event threads, beside a plain mutex and
// condition-variable queue measured in the same run. Prints events per
// second and the latency of one hand-over (ping-pong round trip / 2).
#include "common/core/ZulEventThread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

class Ev : public zul::BaseEvent {};

// Counts events; optionally answers each one to a peer (ping-pong).
class Sink : public zul::ZulEventThread {
public:
    Sink() : ZulEventThread(false) {}
    ~Sink() override { stopThread(); }
    void work() override {
        zul::BaseEvent* e = nullptr;
        while (waitForEvent(e)) {
            if (m_peer != nullptr) {
                m_peer->addEvent(e); // hands the same event back
            } else {
                e->release();
            }
            m_count.fetch_add(1, std::memory_order_release);
        }
    }
    Sink* m_peer = nullptr;
    std::atomic<long> m_count{0};
};

// A plain queue of heap objects, so that both sides pay one allocation per
// event.
struct PlainItem {
    long value;
};

struct PlainQueue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<PlainItem*> q;
    bool stop = false;
    void push(PlainItem* v) {
        {
            std::lock_guard<std::mutex> l(m);
            q.push_back(v);
        }
        cv.notify_one();
    }
    bool pop(PlainItem*& v) {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return stop || !q.empty(); });
        if (q.empty()) {
            return false;
        }
        v = q.front();
        q.pop_front();
        return true;
    }
    void close() {
        {
            std::lock_guard<std::mutex> l(m);
            stop = true;
        }
        cv.notify_all();
    }
};

double throughputEventThread(long n) {
    Sink sink;
    sink.startThread(0);
    auto start = Clock::now();
    for (long i = 0; i < n; ++i) {
        while (!sink.addEvent(new Ev)) {
            std::this_thread::yield(); // full queue: wait for the consumer
        }
    }
    while (sink.m_count.load(std::memory_order_acquire) < n) {
        std::this_thread::yield();
    }
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    sink.stopThread();
    return n / s;
}

double throughputPlain(long n) {
    PlainQueue q;
    std::atomic<long> count{0};
    std::thread consumer([&] {
        PlainItem* v;
        while (q.pop(v)) {
            delete v;
            count.fetch_add(1, std::memory_order_release);
        }
    });
    auto start = Clock::now();
    for (long i = 0; i < n; ++i) {
        q.push(new PlainItem{i});
    }
    while (count.load(std::memory_order_acquire) < n) {
        std::this_thread::yield();
    }
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    q.close();
    consumer.join();
    return n / s;
}

// Median one-way latency in microseconds over n round trips.
double latencyEventThreads(int n) {
    Sink a;
    Sink b;
    a.m_peer = &b;
    std::vector<double> samples;
    b.startThread(0);
    a.startThread(0);
    // b only counts; a bounces every event to b.
    for (int i = 0; i < n; ++i) {
        long before = b.m_count.load(std::memory_order_acquire);
        auto start = Clock::now();
        a.addEvent(new Ev);
        while (b.m_count.load(std::memory_order_acquire) == before) {
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / 2.0);
    }
    a.stopThread();
    b.stopThread();
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

double latencyPlain(int n) {
    PlainQueue q1;
    PlainQueue q2;
    std::atomic<long> count{0};
    std::thread first([&] {
        PlainItem* v;
        while (q1.pop(v)) {
            q2.push(v);
        }
    });
    std::thread second([&] {
        PlainItem* v;
        while (q2.pop(v)) {
            delete v;
            count.fetch_add(1, std::memory_order_release);
        }
    });
    std::vector<double> samples;
    for (int i = 0; i < n; ++i) {
        long before = count.load(std::memory_order_acquire);
        auto start = Clock::now();
        q1.push(new PlainItem{i});
        while (count.load(std::memory_order_acquire) == before) {
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / 2.0);
    }
    q1.close();
    q2.close();
    first.join();
    second.join();
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

} // namespace

int main() {
    const long events = 1000000;
    const int trips = 20000;
    std::printf("event hand-over, %ld events, one producer, one consumer\n", events);
    std::printf("  ZulEventThread           %12.0f events/s\n", throughputEventThread(events));
    std::printf("  std::mutex + condvar     %12.0f events/s\n", throughputPlain(events));
    std::printf("latency of one hand-over (median of %d, two hops / 2)\n", trips);
    std::printf("  ZulEventThread           %12.2f us\n", latencyEventThreads(trips));
    std::printf("  std::mutex + condvar     %12.2f us\n", latencyPlain(trips));
    return 0;
}
