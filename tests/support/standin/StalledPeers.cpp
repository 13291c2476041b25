#include "support/standin/StalledPeers.h"

#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/NativeClientVHSupport.h"
#include "client/NativeClient/SimpleWebSocketServer.h"
#include "common/config/ClientConfig.h"
#include "common/config/ZulGlobalConfig.h"
#include "common/core/ZulThread.h"
#include "common/video/StreamDecoder.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/LoopbackTcpServices.h"
#include "support/ProcessHelpers.h"
#include "support/ScriptedPage.h"
#include "support/VHTestSupport.h"
#include "support/standin/StandInServer.h"

#include <Poco/Message.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

namespace zultest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// How long each step towards the stall may take, on two busy cores with the
// sanitizers: only a hang guard.
constexpr std::chrono::seconds kStepGuard{60};
// What a stalled peer has left unread once the client's sender, with the
// flood still to send, is about to wait on it. Small: a receive buffer that
// was never read grows little beyond its first size (about 128 KiB).
constexpr size_t kBackedUp = 32 * 1024;
// Floods that cannot all fit in any socket buffer.
constexpr size_t kFloodFrame = 1 << 20;
constexpr int kFloodFrames = 64;
// Relayed messages whose answers to the page (a few hundred bytes each)
// are far more than the page's buffers take.
constexpr int kPageFloodMessages = 100000;

} // namespace

std::string stalledPeerName(StalledPeer peer) {
    switch (peer) {
    case StalledPeer::TicketEndpointSlow:
        return "TicketEndpointSlow";
    case StalledPeer::VideoTicketEndpointSlow:
        return "VideoTicketEndpointSlow";
    case StalledPeer::UpgradeNeverAnswered:
        return "UpgradeNeverAnswered";
    case StalledPeer::ServerSaysNothing:
        return "ServerSaysNothing";
    case StalledPeer::PageStopsReading:
        return "PageStopsReading";
    case StalledPeer::ServerStopsReadingControl:
        return "ServerStopsReadingControl";
    case StalledPeer::TunnelPeerStopsReading:
        return "TunnelPeerStopsReading";
    case StalledPeer::LocalServiceStopsReading:
        return "LocalServiceStopsReading";
    case StalledPeer::UsbHelperSilent:
        return "UsbHelperSilent";
    }
    return "?";
}

std::string sessionEndName(SessionEnd end) {
    return end == SessionEnd::Quit ? "Quit" : "PageGoes";
}

struct StalledPeerRun::State {
    ScopedSigpipeBlock sigpipe;
    TempDir files;
    std::unique_ptr<ScopedApplication> application;
    std::unique_ptr<ScopedConfig> config;
    std::unique_ptr<ScopedLogCapture> capture;
    // The USB row: the helper's sandbox and what the native start-up reads.
    std::unique_ptr<VHHelperSandbox> sandbox;
    std::vector<std::string> args;
    std::vector<char*> argv;
    // The local service behind a tunnel (also the silent server).
    std::unique_ptr<TcpEchoService> service;
    std::unique_ptr<zul::SimpleWebSocketServer> bridge;
    std::unique_ptr<StandInServer> server;
    std::unique_ptr<ScriptedPage> page;
    std::unique_ptr<StandInTunnel> tunnel;
    // Sends that wait on the page (the GUI's warnings for the page).
    std::thread flood;
    std::atomic<bool> floodStop{false};
    bool nativeStopped = false;
    bool bridgeStopped = false;

    ~State() {
        if (!nativeStopped) {
            zul::NativeClient::stopNativeClient();
        }
        floodStop.store(true);
        if (flood.joinable()) {
            flood.join();
        }
        if (bridge && !bridgeStopped) {
            bridge->shutdown();
        }
        page.reset();
        tunnel.reset();
        server.reset();
        service.reset();
        bridge.reset();
        capture.reset();
        sandbox.reset();
    }
};

StalledPeerRun::StalledPeerRun(StalledPeer peer) : m_peer(peer), m_state(new State) {}

StalledPeerRun::~StalledPeerRun() = default;

std::string StalledPeerRun::log() const {
    return m_state->capture ? m_state->capture->channel().dump() : std::string();
}

std::vector<std::string> StalledPeerRun::threadsLeft() {
    return zul::ZulThread::startedThreads();
}

bool StalledPeerRun::reachStall() {
    State& s = *m_state;
    auto fail = [&](const std::string& why) {
        m_why = why + "\n" + log();
        return false;
    };
    const bool tunnelRow =
        m_peer == StalledPeer::TunnelPeerStopsReading || m_peer == StalledPeer::LocalServiceStopsReading;

    if (m_peer == StalledPeer::UsbHelperSilent) {
        // The native start-up brings USB forwarding up with the test module
        // and the stand-in helper, as in the program.
        s.sandbox.reset(new VHHelperSandbox);
        const std::string home = s.files.makeDir("home");
        setenv("HOME", home.c_str(), 1);
        const std::string installRoot = s.files.makeDir("Applications");
        copyProgram(standInProgram(),
                    s.files.makeDir("Applications/KestovaServerUniversal.app/Contents/MacOS"), "vhusbdosx");
        copyProgram(vhModuleDir("full") + "/libVirtualHereServer.so", s.sandbox->appDir(),
                    "libVirtualHereServer.so", 0755);
        s.service.reset(new TcpEchoService);
        writeFile(home + "/orvale-client.xml",
                  "<config><Client><VirtualHere><Enabled>true</Enabled><InstallRoot>" + installRoot +
                      "</InstallRoot><ServerPort>" + std::to_string(s.service->port()) +
                      "</ServerPort><ClientPort>17571</ClientPort></VirtualHere></Client></config>\n");
        s.sandbox->setScenario(vhHelperScenario({vhHelperListReply({vhHelperDevice("a.1", "Key A", 0)})}));
        zul::NativeClientVHSupport::setPollPeriodMs(150);
        s.args = {"orvale-client", "--logFile=" + s.files.file("client.log"), "--logLevel=debug"};
        for (std::string& arg : s.args) {
            s.argv.push_back(&arg[0]);
        }
        s.argv.push_back(nullptr);
        if (!zul::NativeClient::initializeInstance("Orvale Client test started", "orvale-client",
                                                   s.sandbox->appDir(), static_cast<int>(s.args.size()),
                                                   s.argv.data())) {
            return fail("the native start-up failed: " + readFile(s.files.file("client.log")));
        }
        s.capture.reset(new ScopedLogCapture(Poco::Message::PRIO_DEBUG));
    } else {
        s.application.reset(new ScopedApplication);
        s.capture.reset(new ScopedLogCapture(Poco::Message::PRIO_DEBUG));
        zul::registerGlobalVariables();
        if (!zul::StreamDecoder::registerAllDecoders()) {
            return fail("no decoder");
        }
        if (tunnelRow) {
            // The first connection to the local service is a sink when the
            // service is the peer that stops reading.
            s.service.reset(new TcpEchoService(m_peer == StalledPeer::LocalServiceStopsReading ? 1 : 0));
            s.config.reset(new ScopedConfig);
            s.config->loadXml("user.xml",
                              "<Client><VirtualHere><ServerPort>" + std::to_string(s.service->port()) +
                                  "</ServerPort><ClientPort>17571</ClientPort></VirtualHere></Client>");
        }
    }

    if (!zul::NativeClient::getInstance()->startThread(-1)) {
        return fail("the native client did not start");
    }
    s.bridge.reset(new zul::SimpleWebSocketServer);
    if (!s.bridge->start()) {
        return fail("the js-bridge did not start");
    }
    s.server.reset(new StandInServer);
    s.server->handToClient();
    zul::NativeClient::setServer(s.server->publicHost());

    if (m_peer == StalledPeer::TicketEndpointSlow) {
        s.server->setTicketMode(StandInServer::TicketMode::Held);
    } else if (m_peer == StalledPeer::UpgradeNeverAnswered) {
        s.server->setUpgradesHeld(true);
    } else if (m_peer == StalledPeer::ServerSaysNothing) {
        // The page came from the stand-in; the native side's connection goes
        // to a server at the same host that accepts and says nothing.
        s.service.reset(new TcpEchoService(64));
        zul::g_serverPort.store(s.service->port());
    }

    zul::NativeClient::updateCurrentNonce();
    try {
        s.page.reset(new ScriptedPage(zul::SimpleWebSocketServer::m_webBridgePort,
                                      s.server->prefix() + "/ws/desktop/" + s.server->clientId() + "/" +
                                          zul::NativeClient::getCurrentNonce()));
    } catch (const std::exception& e) {
        return fail(std::string("the bridge refused the page: ") + e.what());
    }

    switch (m_peer) {
    case StalledPeer::TicketEndpointSlow:
        return s.server->waitForHeldReply(kStepGuard) || fail("no ticket request came");
    case StalledPeer::UpgradeNeverAnswered:
        return s.server->waitForHeldUpgrade(kStepGuard) || fail("no upgrade came");
    case StalledPeer::ServerSaysNothing:
        return s.service->waitForAccepted(1, kStepGuard) || fail("no connection came");
    default:
        break;
    }

    // The connection stands: the control socket is admitted, the page has
    // the client's features.
    if (!s.server->waitForAdmitted(1, kStepGuard)) {
        return fail("no control socket");
    }
    if (!s.page->send(s.server->clientIdMessage()) ||
        !s.page->send(R"({"type":101,"SvrPNumScrs":1,"SrvAllowedUSBDevs":""})") ||
        !s.page->waitForType(960)) {
        return fail("no features message");
    }

    switch (m_peer) {
    case StalledPeer::VideoTicketEndpointSlow: {
        s.server->setTicketMode(StandInServer::TicketMode::Held);
        if (!s.page->send(R"({"type":12,"session":0})") || !s.page->send(s.server->videoParamsMessage(0))) {
            return fail("the page's relay failed");
        }
        return s.server->waitForHeldReply(kStepGuard) || fail("no video ticket request came");
    }
    case StalledPeer::PageStopsReading: {
        s.page->stopReading();
        // The page keeps relaying the server's client-id message, and the
        // proxy answers each with the client's features on the bridge
        // socket, until its send waits for the page.
        s.flood = std::thread([&s] {
            const std::string clientId = s.server->clientIdMessage();
            for (int i = 0; i < kPageFloodMessages && !s.floodStop.load(); ++i) {
                if (!s.page->send(clientId)) {
                    break;
                }
            }
        });
        return waitUntil([&] { return s.page->unreadBytes() >= static_cast<int>(kBackedUp); }, kStepGuard) ||
               fail("the page's buffer did not fill");
    }
    case StalledPeer::ServerStopsReadingControl: {
        s.server->setControlReading(false);
        // Key messages as the GUI forwards them, each far larger than a
        // frame of the buffers.
        const std::string key(kFloodFrame, 'k');
        for (int i = 0; i < kFloodFrames; ++i) {
            zul::NativeClient::sendKeyEvent("KeyA", key, false, false, false, false, false);
        }
        return waitUntil([&] { return s.server->controlUnreadBytes() >= kBackedUp; }, kStepGuard) ||
               fail("the control socket's buffer did not fill");
    }
    case StalledPeer::TunnelPeerStopsReading:
    case StalledPeer::LocalServiceStopsReading: {
        if (!s.page->send(R"({"type":300,"TunnelId":"t1","TunnelCmd":0})")) {
            return fail("the page's relay failed");
        }
        s.tunnel = s.server->waitForTunnel(kStepGuard);
        if (!s.tunnel) {
            return fail("no tunnel");
        }
        if (!s.tunnel->sendTunnelFrame(StandInTunnel::kOpen, 1) ||
            !s.service->waitForAccepted(1, kStepGuard)) {
            return fail("no connection through the tunnel");
        }
        // The server's end sends and never reads: the service echoes, the
        // client's worker waits to send the echo to the server and stops
        // reading the tunnel, until the server's sends wait too. Or the
        // service never reads: the worker waits to write to it. Either way
        // the test's own send runs into its time-out once the worker
        // waits.
        s.tunnel->socket->setSendTimeout(Poco::Timespan(2, 0));
        const std::string data(kFloodFrame, 'd');
        for (int i = 0; i < kFloodFrames; ++i) {
            if (!s.tunnel->sendTunnelFrame(StandInTunnel::kData, 1, data)) {
                return true;
            }
        }
        return fail("the tunnel took every frame");
    }
    case StalledPeer::UsbHelperSilent: {
        // The USB tunnel stands and the helper is polled; then it goes
        // silent, and the next poll waits for it.
        s.tunnel = s.server->waitForTunnel(kStepGuard);
        if (!s.tunnel) {
            return fail("no USB tunnel");
        }
        if (!waitUntil([&] { return s.page->count(325) >= 1; }, kStepGuard)) {
            return fail("no device list for the page");
        }
        s.sandbox->setScenario(R"({"status":)" + vhHelperStatus() +
                               R"(,"misbehave":{"*":{"mode":"noReply"}}})");
        const size_t before = s.sandbox->requests().size();
        return waitUntil([&] { return s.sandbox->requests().size() > before; }, kStepGuard) ||
               fail("the helper was not asked again");
    }
    default:
        break;
    }
    return fail("no such row");
}

bool StalledPeerRun::end(SessionEnd how, std::chrono::milliseconds guard,
                         std::chrono::microseconds* elapsed) {
    State& s = *m_state;
    const Clock::time_point start = Clock::now();
    bool ended = false;
    if (how == SessionEnd::Quit) {
        ended = finishesWithin(
            [&s] {
                zul::NativeClient::stopNativeClient();
                s.bridge->shutdown();
            },
            guard);
        s.nativeStopped = true;
        s.bridgeStopped = true;
    } else {
        s.page->close();
        ended = s.capture->channel().waitFor(": Connection to server ", guard);
    }
    if (elapsed != nullptr) {
        *elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    }
    if (!ended) {
        m_why = sessionEndName(how) + " did not end within the guard\n" + log();
    }
    return ended;
}

bool StalledPeerRun::peerConnectionClosed(std::chrono::milliseconds timeout) {
    State& s = *m_state;
    bool closed = false;
    switch (m_peer) {
    case StalledPeer::TicketEndpointSlow:
    case StalledPeer::VideoTicketEndpointSlow:
    case StalledPeer::UpgradeNeverAnswered:
        closed = s.server->waitForHeldClosed(1, timeout);
        break;
    case StalledPeer::ServerSaysNothing:
        closed = s.service->waitForSinksEnded(1, timeout);
        break;
    case StalledPeer::PageStopsReading:
        s.page->resumeReading();
        closed = s.page->waitForClosed(timeout);
        break;
    case StalledPeer::ServerStopsReadingControl:
        s.server->setControlReading(true);
        closed = s.server->waitForControlEnded(1, timeout);
        break;
    case StalledPeer::TunnelPeerStopsReading:
        closed = s.tunnel->waitForClientClose(timeout);
        break;
    case StalledPeer::LocalServiceStopsReading:
        if (!s.service->waitForSinksEnded(1, timeout)) {
            m_why = "the local service's connection stayed open\n" + log();
            return false;
        }
        closed = s.tunnel->waitForClientClose(timeout);
        break;
    case StalledPeer::UsbHelperSilent:
        closed = s.tunnel->waitForClientClose(timeout) && s.page->waitForClosed(timeout);
        break;
    }
    if (!closed) {
        m_why = "the client's connection to the stalled peer stayed open\n" + log();
    }
    return closed;
}

} // namespace zultest
