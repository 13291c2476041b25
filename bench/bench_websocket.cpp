// Binary-frame throughput over a loopback WebSocket: the wrapper on both
// ends (sendBinaryFrame, receiveFrame) beside a raw library WebSocket pair
// in the same run, for 1 KiB, 64 KiB and 1 MiB frames. Prints MB/s.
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
#include <Poco/ThreadPool.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// The frame count is kBytesPerRun / frameSize: 262,144 frames of 1 KiB, 4096 of 64 KiB, 256 of 1
// MiB. All three sizes divide it exactly.
constexpr size_t kBytesPerRun = 256u * 1024 * 1024;

// What the receiving end reports: the payload bytes it got.
std::promise<size_t>* g_done = nullptr;

// The receiving end: reads frames until a CLOSE or the stream ends, with
// the wrapper ("/zul") or with the library socket alone ("/raw").
class Receiver : public Poco::Net::HTTPRequestHandler {
public:
    // The 2 MiB buffer is larger than the biggest 1 MiB frame, so each frame arrives in one
    // receiveFrame call.
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        std::vector<char> buffer(2 * 1024 * 1024);
        size_t total = 0;
        auto* socket = new Poco::Net::WebSocket(request, response);
        socket->setReceiveTimeout(Poco::Timespan(30, 0));
        if (request.getURI() == "/zul") {
            zul::ZulWebSocket ws(socket, false, false, "");
            for (;;) {
                int n = ws.receiveFrame(buffer.data(), static_cast<int>(buffer.size()));
                // The wrapper signals the end with a negative count. The raw loop stops on n <= 0
                // or on a CLOSE opcode.
                if (n < 0) {
                    break;
                }
                total += static_cast<size_t>(n);
            }
            ws.close(true);
        } else {
            std::unique_ptr<Poco::Net::WebSocket> owned(socket);
            for (;;) {
                int flags = 0;
                int n = owned->receiveFrame(buffer.data(), static_cast<int>(buffer.size()), flags);
                if (n <= 0 || (flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) ==
                                  Poco::Net::WebSocket::FRAME_OP_CLOSE) {
                    break;
                }
                total += static_cast<size_t>(n);
            }
            owned->close();
        }
        // Fulfils the promise that the current run() is waiting on. Only one connection is open at
        // a time, so a single global is enough.
        g_done->set_value(total);
    }
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new Receiver;
    }
};

std::unique_ptr<Poco::Net::WebSocket> connect(uint16_t port, const std::string& path) {
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTTPResponse response;
    return std::make_unique<Poco::Net::WebSocket>(session, request, response);
}

// MB/s (10^6 bytes) from the first send until the receiver has every byte.
double run(uint16_t port, bool wrapper, size_t frameSize) {
    std::promise<size_t> done;
    // Set before connecting, so the handler thread finds this run's promise.
    g_done = &done;
    std::future<size_t> received = done.get_future();
    std::string frame(frameSize, 'x');
    size_t frames = kBytesPerRun / frameSize;
    auto socket = connect(port, wrapper ? "/zul" : "/raw");
    // The clock starts after the WebSocket handshake, so connect time is excluded.
    auto start = Clock::now();
    if (wrapper) {
        zul::ZulWebSocket ws(socket.release(), true, false, "");
        for (size_t i = 0; i < frames; ++i) {
            ws.sendBinaryFrame(frame.data(), frame.size());
        }
        ws.shutdown();
        // Waits for the receiver's total, so the timing covers delivery and not just the sends.
        received.wait();
    } else {
        for (size_t i = 0; i < frames; ++i) {
            socket->sendFrame(frame.data(), static_cast<int>(frame.size()),
                              Poco::Net::WebSocket::FRAME_BINARY);
        }
        socket->shutdown();
        received.wait();
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    size_t bytes = received.get();
    // A shortfall is reported, but the rate is still computed from the bytes that arrived.
    if (bytes != frames * frameSize) {
        std::fprintf(stderr, "lost bytes: %zu of %zu\n", bytes, frames * frameSize);
    }
    // For example, 268,435,456 bytes in 0.5 s gives 536.9 MB/s.
    return static_cast<double>(bytes) / seconds / 1e6;
}

} // namespace

int main() {
    // Port 0 lets the system pick a free loopback port, which is then read back.
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    uint16_t port = listener.address().port();
    Poco::ThreadPool pool(1, 4);
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setKeepAlive(false);
    Poco::Net::HTTPServer server(new Factory, pool, listener, params);
    server.start();

    std::printf("Binary WebSocket frames over loopback, %zu MiB per run, best of 3 (MB/s)\n",
                kBytesPerRun / (1024 * 1024));
    for (size_t size : {size_t(1024), size_t(64 * 1024), size_t(1024 * 1024)}) {
        double ours = 0;
        double raw = 0;
        // Wrapper and raw runs alternate within each round, so both see the same machine load. The
        // best of three is kept for each.
        for (int i = 0; i < 3; ++i) {
            ours = std::max(ours, run(port, true, size));
            raw = std::max(raw, run(port, false, size));
        }
        // A ratio above 1 means the wrapper moved more bytes per second than the raw library
        // socket.
        std::printf("%8zu B frames   ZulWebSocket %8.1f MB/s   raw Poco %8.1f MB/s   ratio %.2f\n", size,
                    ours, raw, ours / raw);
    }
    server.stopAll(true);
    pool.stopAll();
    return 0;
}
