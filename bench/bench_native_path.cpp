// Latency through the whole native path against the stand-in workstation
// server, set up as the end-to-end test does (the page is a scripted
// WebSocket client of the real js-bridge; the native client, proxy, sessions
// and decoder threads are the real ones; the picture lands on a test
// canvas):
//   (a) a statistics request (122) sent by the page until its answer (16)
//       reaches the stand-in's control recorder;
//   (b) a 1080p access unit from the stand-in's send until the canvas is
//       handed the decoded picture (renderVideoFrame).
// Beside each, a raw library WebSocket echo on loopback in the same run
// (half the round trip of a frame of the same size), which is what the
// sockets alone cost. Prints median and 99th percentile per trial, then the
// median over trials with its spread.
//
//     bench_native_path [trials]
#include "bench/BenchStats.h"
#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/SimpleWebSocketServer.h"
#include "common/config/ZulGlobalConfig.h"
#include "common/video/StreamDecoder.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"
#include "support/ScriptedPage.h"
#include "support/standin/ColourCanvas.h"
#include "support/standin/StandInServer.h"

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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zultest::StandInServer;

namespace {

constexpr int kMessagesPerTrial = 500;
constexpr size_t kPicturesPerTrial = 240; // 8 s of a 30 fps stream
constexpr size_t kWarmUpPictures = 15;    // the first IDR and the decoder's start
constexpr int kEchoesPerTrial = 500;

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

struct Percentiles {
    double median = 0;
    double p99 = 0;
};

Percentiles percentiles(std::vector<double> values) {
    Percentiles p;
    if (values.empty()) {
        return p;
    }
    std::sort(values.begin(), values.end());
    p.median = values[values.size() / 2];
    p.p99 = values[std::min(values.size() - 1, static_cast<size_t>(values.size() * 0.99))];
    return p;
}

// ---- The reference: a library WebSocket echo, both ends raw ---------------

class EchoHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        Poco::Net::WebSocket socket(request, response);
        socket.setReceiveTimeout(Poco::Timespan(30, 0));
        Poco::Buffer<char> buffer(0);
        for (;;) {
            int flags = 0;
            buffer.resize(0);
            int n = 0;
            try {
                n = socket.receiveFrame(buffer, flags);
            } catch (const Poco::Exception&) {
                return;
            }
            const int opcode = flags & Poco::Net::WebSocket::FRAME_OP_BITMASK;
            if ((n == 0 && flags == 0) || opcode == Poco::Net::WebSocket::FRAME_OP_CLOSE) {
                return;
            }
            socket.sendFrame(buffer.begin(), n, flags);
        }
    }
};

class EchoFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new EchoHandler;
    }
};

class RawEcho {
public:
    RawEcho() : m_pool(1, 4), m_listen(Poco::Net::SocketAddress("127.0.0.1", 0)) {
        m_server.reset(
            new Poco::Net::HTTPServer(new EchoFactory, m_pool, m_listen, new Poco::Net::HTTPServerParams));
        m_server->start();
        Poco::Net::HTTPClientSession session("127.0.0.1", m_listen.address().port());
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/echo",
                                       Poco::Net::HTTPRequest::HTTP_1_1);
        Poco::Net::HTTPResponse response;
        m_socket.reset(new Poco::Net::WebSocket(session, request, response));
        m_socket->setReceiveTimeout(Poco::Timespan(30, 0));
        m_socket->setNoDelay(true);
    }
    ~RawEcho() {
        m_socket->shutdown();
        m_socket->close();
        m_server->stopAll(true);
        m_pool.joinAll();
    }

    // Half the round trip of one frame, in microseconds.
    double oneWay(const std::string& payload, int flags) {
        Poco::Buffer<char> buffer(0);
        const auto start = Clock::now();
        m_socket->sendFrame(payload.data(), static_cast<int>(payload.size()), flags);
        int received = 0;
        while (received < static_cast<int>(payload.size())) {
            int f = 0;
            buffer.resize(0);
            const int n = m_socket->receiveFrame(buffer, f);
            if (n <= 0) {
                std::fprintf(stderr, "echo: the connection ended\n");
                std::exit(1);
            }
            received += n;
        }
        return micros(Clock::now() - start) / 2;
    }

private:
    Poco::ThreadPool m_pool;
    Poco::Net::ServerSocket m_listen;
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
    std::unique_ptr<Poco::Net::WebSocket> m_socket;
};

// ---- The native path -------------------------------------------------------

struct TrialFigures {
    std::vector<double> median;
    std::vector<double> p99;
    void add(const Percentiles& p) {
        median.push_back(p.median);
        p99.push_back(p.p99);
    }
};

void printRow(const char* what, const TrialFigures& path, const TrialFigures& echo) {
    std::printf("%-34s %-26s %-26s %-22s %-22s\n", what, benchSpreadText(benchSpread(path.median), 1).c_str(),
                benchSpreadText(benchSpread(path.p99), 1).c_str(),
                benchSpreadText(benchSpread(echo.median), 1).c_str(),
                benchSpreadText(benchSpread(echo.p99), 1).c_str());
}

[[noreturn]] void fail(const std::string& why, zultest::ScopedLogCapture& capture) {
    std::fprintf(stderr, "%s\n%s\n", why.c_str(), capture.channel().dump().c_str());
    std::exit(1);
}

} // namespace

int main(int argc, char** argv) {
    const int trials = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    zultest::ScopedSigpipeBlock sigpipe;
    zultest::ScopedApplication application;
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_WARNING);
    zul::registerGlobalVariables();
    if (!zul::StreamDecoder::registerAllDecoders() || !zul::NativeClient::getInstance()->startThread(-1)) {
        fail("the native client did not start", capture);
    }
    zul::SimpleWebSocketServer bridge;
    if (!bridge.start()) {
        fail("the js-bridge did not start", capture);
    }
    ColourCanvas canvas{-1};
    zul::NativeClient::addCanvas(&canvas);

    StandInServer::Options options;
    options.width = 1920;
    options.height = 1080;
    auto server = std::make_unique<StandInServer>(options);
    server->handToClient();
    zul::NativeClient::setServer(server->publicHost());
    zul::NativeClient::updateCurrentNonce();
    auto page = std::make_unique<zultest::ScriptedPage>(
        zul::SimpleWebSocketServer::m_webBridgePort,
        server->prefix() + "/ws/desktop/" + server->clientId() + "/" + zul::NativeClient::getCurrentNonce());
    if (!page->send(server->clientIdMessage()) || !page->send(R"({"type":101,"SvrPNumScrs":1})") ||
        !page->send(R"({"type":12,"session":0})") || !page->send(server->videoParamsMessage(0)) ||
        !page->waitForType(960)) {
        fail("the session did not start", capture);
    }

    // (b) first, while the stream runs: windows of consecutive pictures.
    const size_t wanted = kWarmUpPictures + kPicturesPerTrial * static_cast<size_t>(trials);
    if (!canvas.waitForPictures(wanted, std::chrono::seconds(30 + wanted / 10))) {
        fail("too few pictures arrived", capture);
    }
    server->setVideoPaused(0, true);
    // Opened only now: its server end gives up after 30 s without a frame.
    RawEcho echo;
    const auto pictures = canvas.pictures();
    const auto sent = server->sentFrames(0);
    // Each picture to the frame it was decoded from: the colour carries the
    // frame number modulo kFrameCodes, and frames go out and come back in order.
    std::vector<double> renderLatency;
    std::vector<size_t> frameBytes;
    size_t next = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
        const ShownPicture& picture = pictures[i];
        while (next < sent.size() && (sent[next].frameNumber < 0 ||
                                      sent[next].frameNumber % zultest::kFrameCodes != picture.frame)) {
            ++next;
        }
        if (picture.frame < 0 || next == sent.size() || picture.width != options.width) {
            fail("picture " + std::to_string(i) + " matches no frame sent", capture);
        }
        if (i >= kWarmUpPictures) {
            renderLatency.push_back(micros(picture.shown - sent[next].sent));
            frameBytes.push_back(sent[next].bytes);
        }
        ++next;
    }
    TrialFigures render;
    TrialFigures renderEcho;
    for (int t = 0; t < trials; ++t) {
        const size_t from = static_cast<size_t>(t) * kPicturesPerTrial;
        render.add(percentiles(
            std::vector<double>(renderLatency.begin() + static_cast<long>(from),
                                renderLatency.begin() + static_cast<long>(from + kPicturesPerTrial))));
        // The echo sends frames of the sizes the stand-in sent in that window.
        std::vector<double> echoes;
        for (size_t i = from; i < from + kPicturesPerTrial; ++i) {
            echoes.push_back(
                echo.oneWay(std::string(frameBytes[i], 'v'), Poco::Net::WebSocket::FRAME_BINARY));
        }
        renderEcho.add(percentiles(echoes));
    }
    const auto bytes = percentiles(std::vector<double>(frameBytes.begin(), frameBytes.end()));

    // (a) with the stream paused, so that only the bridge path is measured.
    TrialFigures bridgeMessage;
    TrialFigures bridgeEcho;
    int frameNo = 1000;
    size_t recorded = server->controlMessages().size();
    std::string sample;
    for (int t = 0; t < trials; ++t) {
        std::vector<double> latency;
        for (int i = 0; i < kMessagesPerTrial; ++i) {
            const std::string request =
                R"({"type":122,"session":0,"StatSvrFrNo":)" + std::to_string(frameNo++) + "}";
            sample = request;
            const auto start = Clock::now();
            if (!page->send(request) || !server->waitForControlMessages(recorded + 1)) {
                fail("no answer to a 122", capture);
            }
            const auto messages = server->controlMessages();
            recorded = messages.size();
            if (messages.back().type != 16) {
                fail("the answer was not a 16: " + messages.back().text, capture);
            }
            latency.push_back(micros(messages.back().received - start));
        }
        bridgeMessage.add(percentiles(latency));
        std::vector<double> echoes;
        for (int i = 0; i < kEchoesPerTrial; ++i) {
            echoes.push_back(echo.oneWay(sample, Poco::Net::WebSocket::FRAME_TEXT));
        }
        bridgeEcho.add(percentiles(echoes));
    }

    std::printf("Native path latency, microseconds: median over %d trials [lowest..highest trial]\n", trials);
    std::printf("(a) %d messages per trial; (b) %zu pictures of 1920x1080 per trial at 30 fps,\n",
                kMessagesPerTrial, kPicturesPerTrial);
    std::printf("    access units of %.0f bytes median, %.0f bytes 99th percentile\n", bytes.median,
                bytes.p99);
    std::printf("%-34s %-26s %-26s %-22s %-22s\n", "", "path median", "path p99", "raw echo median",
                "raw echo p99");
    printRow("(a) 122 page -> 16 at recorder", bridgeMessage, bridgeEcho);
    printRow("(b) 1080p send -> renderVideoFrame", render, renderEcho);

    page.reset();
    zul::NativeClient::stopNativeClient();
    bridge.shutdown();
    server.reset();
    return 0;
}
