// Video frames over a loopback WebSocket into the video receive thread and
// out of it as the decoder's events, beside a raw library WebSocket receive
// loop in the same run. For 16 KiB, 256 KiB and 2 MiB frames it prints the
// frames per second sent back to back, and the latency from the peer's send
// to the hand-over (median and 99th percentile) with frames paced apart.
// The peer writes its send time into each frame's first bytes. The receive
// thread runs twice: with a fresh 32 MiB block per frame (no block kept
// for reuse) and with released blocks recycled, as the client does.
#include "client/NativeClient/NativeClientEvents.h"
#include "client/NativeClient/NativeClientReceiveThreads.h"
#include "common/core/ZulEventThread.h"
#include "common/core/ZulMutex.h"
#include "common/net/ZulWebSocket.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/ThreadPool.h>
#include <Poco/URI.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The sending peer: GET /send?size=S&count=N&gap=MICROSECONDS sends N binary
// frames of S bytes, the send time in the first 8, then a CLOSE.
class Sender : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        size_t size = 0;
        int count = 0;
        int gap = 0;
        for (const auto& p : Poco::URI(request.getURI()).getQueryParameters()) {
            if (p.first == "size") {
                size = std::stoul(p.second);
            } else if (p.first == "count") {
                count = std::stoi(p.second);
            } else if (p.first == "gap") {
                gap = std::stoi(p.second);
            }
        }
        Poco::Net::WebSocket socket(request, response);
        std::vector<char> frame(size, 'v');
        auto due = Clock::now();
        for (int i = 0; i < count; ++i) {
            if (gap > 0) {
                std::this_thread::sleep_until(due);
                due += std::chrono::microseconds(gap);
            }
            const int64_t sent = nowNs();
            std::memcpy(frame.data(), &sent, sizeof sent);
            socket.sendFrame(frame.data(), static_cast<int>(frame.size()),
                             Poco::Net::WebSocket::FRAME_BINARY);
        }
        socket.shutdown();
        // Until the other side closes.
        char sink[256];
        int flags = 0;
        try {
            socket.setReceiveTimeout(Poco::Timespan(10, 0));
            while (socket.receiveFrame(sink, sizeof sink, flags) > 0) {
            }
        } catch (const Poco::Exception&) {
        }
    }
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new Sender;
    }
};

std::unique_ptr<Poco::Net::WebSocket> connect(uint16_t port, size_t size, int count, int gapUs) {
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET,
                                   "/send?size=" + std::to_string(size) + "&count=" + std::to_string(count) +
                                       "&gap=" + std::to_string(gapUs),
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTTPResponse response;
    auto socket = std::make_unique<Poco::Net::WebSocket>(session, request, response);
    socket->setReceiveTimeout(Poco::Timespan(30, 0));
    return socket;
}

// What one run measured: latencies in microseconds, and the time from the
// first frame's send to the last frame's hand-over.
struct Run {
    std::vector<double> latencyUs;
    double seconds = 0;
    int frames = 0;
    uint64_t dropped = 0; // refused by the decoder's full queue
};

// The decoder's side: takes each frame event, notes its latency and frees
// its block as the decoder does.
class Sink : public zul::ZulEventThread {
public:
    explicit Sink(int expected) : ZulEventThread(false), m_expected(expected) {
        m_run.latencyUs.reserve(expected);
    }
    void work() override {
        zul::BaseEvent* event = nullptr;
        while (waitForEvent(event)) {
            if (auto* frame = dynamic_cast<zul::NativeClientVideoFrameEvent*>(event)) {
                const int64_t now = nowNs();
                uint8_t* buffer = frame->takeBuffer();
                int64_t sent = 0;
                std::memcpy(&sent, buffer, sizeof sent);
                zul::releaseVideoFrameBuffer(buffer);
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_run.frames == 0) {
                    m_first = sent;
                }
                m_run.latencyUs.push_back(static_cast<double>(now - sent) / 1000.0);
                m_run.seconds = static_cast<double>(now - m_first) / 1e9;
                ++m_run.frames;
                m_done.notify_all();
            }
            event->release();
        }
    }
    Run wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_done.wait_for(lock, std::chrono::seconds(60), [&] { return m_run.frames >= m_expected; });
        return m_run;
    }

private:
    const int m_expected;
    std::mutex m_mutex;
    std::condition_variable m_done;
    Run m_run;
    int64_t m_first = 0;
};

class Session : public zul::NativeClientVideoReceiveOwner {
public:
    explicit Session(zul::ZulEventThread* decoder) : m_decoder(decoder) {}
    std::string receiveOwnerName() override { return "Bench"; }
    void receiveOwnerStopping() override {}
    bool receiveOwnerPost(zul::NativeClientBaseEvent* event) override {
        event->release();
        return true;
    }
    int receiveScreenId() override { return 0; }
    zul::ZulMutex* receiveDecoderMutex() override { return &m_mutex; }
    zul::ZulEventThread* receiveDecoder() override { return m_decoder; }
    zul::ZulEventThread* receiveResyncTarget() override { return nullptr; }

private:
    zul::ZulMutex m_mutex;
    zul::ZulEventThread* m_decoder;
};

Run viaReceiveThread(uint16_t port, size_t size, int count, int gapUs) {
    Sink sink(count);
    sink.startThread(-1);
    Session session(&sink);
    zul::ZulWebSocket socket(connect(port, size, count, gapUs).release(), true, false, "bench");
    Run run;
    {
        zul::NativeClientVideoReceiveThread thread(&session);
        thread.addSocket(&socket);
        thread.startThread(-1);
        run = sink.wait();
        run.dropped = thread.droppedFrames();
        thread.stopThread();
    }
    sink.stopThread();
    socket.close(true);
    return run;
}

Run viaRawLoop(uint16_t port, size_t size, int count, int gapUs) {
    // One block of the receive thread's size, not filled, and taken before
    // the peer starts sending.
    std::unique_ptr<char[]> buffer(new char[zul::kVideoFrameBufferSize]);
    auto socket = connect(port, size, count, gapUs);
    Run run;
    run.latencyUs.reserve(count);
    int64_t first = 0;
    while (run.frames < count) {
        int flags = 0;
        const int n =
            socket->receiveFrame(buffer.get(), zul::NativeClientBaseReceiveThread::kMaxFrameLength, flags);
        if (n <= 0) {
            break;
        }
        const int64_t now = nowNs();
        int64_t sent = 0;
        std::memcpy(&sent, buffer.get(), sizeof sent);
        if (run.frames == 0) {
            first = sent;
        }
        run.latencyUs.push_back(static_cast<double>(now - sent) / 1000.0);
        run.seconds = static_cast<double>(now - first) / 1e9;
        ++run.frames;
    }
    socket->close();
    return run;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t index =
        std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[index];
}

void report(const char* what, const Run& throughput, const Run& paced) {
    std::printf("  %-22s %9.0f frames/s   latency median %8.1f us   p99 %8.1f us", what,
                throughput.frames / std::max(throughput.seconds, 1e-9), percentile(paced.latencyUs, 0.5),
                percentile(paced.latencyUs, 0.99));
    if (throughput.dropped + paced.dropped > 0) {
        std::printf("   (%llu frames dropped at the full queue)",
                    static_cast<unsigned long long>(throughput.dropped + paced.dropped));
    }
    std::printf("\n");
}

} // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    const uint16_t port = listener.address().port();
    Poco::ThreadPool pool(1, 4);
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setKeepAlive(false);
    Poco::Net::HTTPServer server(new Factory, pool, listener, params);
    server.start();

    struct Size {
        size_t bytes;
        int frames; // back to back, for frames per second
        int paced;  // for the latency
        int gapUs;  // between paced frames
    };
    const Size sizes[] = {
        {16 * 1024, 10000, 500, 2000}, {256 * 1024, 3000, 500, 2000}, {2 * 1024 * 1024, 400, 300, 5000}};
    std::printf("Video frames over loopback into the video receive thread and out as decoder events,\n"
                "beside a raw Poco WebSocket receive loop (best of 3 throughput runs, one paced run)\n");
    for (const Size& s : sizes) {
        std::printf("%zu KiB frames\n", s.bytes / 1024);
        struct Variant {
            const char* name;
            int keptBlocks; // -1: the raw loop
            Run best;
        };
        Variant variants[] = {{"raw Poco receive loop", -1, {}},
                              {"thread, fresh blocks", 0, {}},
                              {"thread, recycled", zul::kVideoFrameBuffersKept, {}}};
        auto measure = [&](Variant& v, int count, int gapUs) {
            if (v.keptBlocks < 0) {
                return viaRawLoop(port, s.bytes, count, gapUs);
            }
            zul::setVideoFrameBufferReuse(v.keptBlocks);
            return viaReceiveThread(port, s.bytes, count, gapUs);
        };
        for (int i = 0; i < 3; ++i) {
            for (Variant& v : variants) {
                Run run = measure(v, s.frames, 0);
                if (v.best.frames == 0 || run.frames / run.seconds > v.best.frames / v.best.seconds) {
                    v.best = run;
                }
            }
        }
        for (Variant& v : variants) {
            report(v.name, v.best, measure(v, s.paced, s.gapUs));
        }
    }
    server.stopAll(true);
    pool.stopAll();
    return 0;
}
