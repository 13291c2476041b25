// Event hand-over between two event threads, beside a plain mutex and
// condition-variable queue measured in the same run. Prints events per
// second and the latency of one hand-over (ping-pong round trip / 2).
#include "bench/BenchStats.h"
#include "common/core/ZulEventThread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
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
                // Hands the same event on; the ping-pong never holds more
                // than one event, so it is never refused.
                (void)m_peer->addEvent(e);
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

// bound: the most items queued (0: no bound); a full queue refuses the
// item, deletes it and answers false, as ZulEventThread::addEvent does.
struct PlainQueue {
    explicit PlainQueue(size_t limit = 0) : bound(limit) {}
    const size_t bound;
    std::mutex m;
    std::condition_variable cv;
    std::deque<PlainItem*> q;
    bool stop = false;
    bool push(PlainItem* v) {
        {
            std::lock_guard<std::mutex> l(m);
            if (bound != 0 && q.size() >= bound) {
                delete v;
                return false;
            }
            q.push_back(v);
        }
        cv.notify_one();
        return true;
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

double throughputPlain(long n, size_t bound) {
    PlainQueue q(bound);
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
        while (!q.push(new PlainItem{i})) {
            std::this_thread::yield(); // full queue: wait for the consumer
        }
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
        (void)a.addEvent(new Ev); // one event in flight: never refused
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
            (void)q2.push(v); // unbounded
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
        (void)q1.push(new PlainItem{i}); // unbounded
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

int main(int argc, char** argv) {
    // "ours" or "plain" runs only that throughput arm (for a profiler).
    if (argc > 1 && std::string(argv[1]) == "ours") {
        std::printf("%.0f events/s\n", throughputEventThread(1000000));
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "plain") {
        std::printf("%.0f events/s\n",
                    throughputPlain(1000000, static_cast<size_t>(zul::ZulEventThread::kMaxQueueSize)));
        return 0;
    }
    const long events = 1000000;
    const int trips = 20000;
    const int rounds = 5;
    const size_t bound = static_cast<size_t>(zul::ZulEventThread::kMaxQueueSize);
    // The arms take turns, round after round, so that the load of a shared
    // machine falls on them alike; ratios are taken within each round.
    // The plain queue runs twice a round: its second run against its first
    // shows how far two runs of the same code differ here.
    std::vector<double> ours, plain, plainAgain, unbounded, oursLatency, plainLatency, plainLatencyAgain;
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(throughputEventThread(events));
        plain.push_back(throughputPlain(events, bound));
        unbounded.push_back(throughputPlain(events, 0));
        plainAgain.push_back(throughputPlain(events, bound));
        oursLatency.push_back(latencyEventThreads(trips));
        plainLatency.push_back(latencyPlain(trips));
        plainLatencyAgain.push_back(latencyPlain(trips));
    }
    std::printf(
        "event hand-over, %ld events, one producer, one consumer, %d rounds, median [min..max]; a full "
        "queue refuses the event and the producer yields and retries\n",
        events, rounds);
    std::printf("  ZulEventThread (bound %zu)               %30s events/s\n", bound,
                benchSpreadText(benchSpread(ours), 0).c_str());
    std::printf("  std::mutex + condvar + deque (bound %zu) %30s events/s\n", bound,
                benchSpreadText(benchSpread(plain), 0).c_str());
    std::printf("  the same without a bound (for scale)     %30s events/s\n",
                benchSpreadText(benchSpread(unbounded), 0).c_str());
    std::printf("  throughput ratio, ours / bounded plain   %30s (higher is better)\n",
                benchSpreadText(benchSpread(benchRatios(ours, plain)), 2).c_str());
    std::printf("  throughput ratio, ours / unbounded plain %30s\n",
                benchSpreadText(benchSpread(benchRatios(ours, unbounded)), 2).c_str());
    std::printf("  bounded plain again / bounded plain      %30s (the same code twice)\n",
                benchSpreadText(benchSpread(benchRatios(plainAgain, plain)), 2).c_str());
    std::printf("latency of one hand-over (median of %d, two hops / 2), microseconds\n", trips);
    std::printf("  ZulEventThread                           %30s us\n",
                benchSpreadText(benchSpread(oursLatency), 2).c_str());
    std::printf("  std::mutex + condvar + deque             %30s us\n",
                benchSpreadText(benchSpread(plainLatency), 2).c_str());
    std::printf("  latency ratio, plain / ours              %30s (higher is better)\n",
                benchSpreadText(benchSpread(benchRatios(plainLatency, oursLatency)), 2).c_str());
    std::printf("  latency ratio, plain / plain again       %30s (the same code twice)\n",
                benchSpreadText(benchSpread(benchRatios(plainLatency, plainLatencyAgain)), 2).c_str());
    return 0;
}
