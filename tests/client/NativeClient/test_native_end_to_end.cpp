// The whole native path against the stand-in workstation server: the page
// (a scripted WebSocket client) connects to the real js-bridge, the native
// client builds a real proxy, the proxy opens the control socket with a
// ticket, the relayed messages create screen sessions whose decoders draw
// the streamed pictures on test canvases, and the statistics requests are
// answered on the control socket.
#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/NativeClientVHSupport.h"
#include "client/NativeClient/SimpleWebSocketServer.h"
#include "common/config/ClientConfig.h"
#include "common/config/ZulGlobalConfig.h"
#include "common/config/ZulSSLSupport.h"
#include "common/video/StreamDecoder.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/LoopbackTcpServices.h"
#include "support/ProcessHelpers.h"
#include "support/ScriptedPage.h"
#include "support/TestCertificates.h"
#include "support/standin/ColourCanvas.h"
#include "support/standin/StandInServer.h"

#include <gtest/gtest.h>

#include <Poco/JSON/Parser.h>

#include <future>
#include <map>
#include <memory>
#include <random>
#include <regex>

using namespace std::chrono_literals;
using zultest::StandInServer;

namespace {

// A connection's end joins its sessions' decoders; on two busy cores under
// the thread checker that alone has taken more than ten seconds. Only a
// hang guard: nothing here measures how long an end takes.
constexpr std::chrono::seconds kTeardownGuard{60};

class NativeEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        capture.reset(new zultest::ScopedLogCapture(7));
        zul::registerGlobalVariables();
        ASSERT_TRUE(zul::StreamDecoder::registerAllDecoders());
        ASSERT_TRUE(zul::NativeClient::getInstance()->startThread(-1));
        ASSERT_TRUE(bridge.start());
    }
    void TearDown() override {
        page.reset();
        zul::NativeClient::stopNativeClient();
        bridge.shutdown();
        server.reset();
        capture.reset();
    }
    void setUpTls() {
        certificates.reset(new zultest::TestCertificates);
        const std::string path = files.file("user.xml");
        zultest::writeFile(path, "<config><openSSL><client><caConfig>" + certificates->caFile() +
                                     "</caConfig></client></openSSL></config>\n");
        application.application().loadConfiguration(path);
        zul::ensureRegistered(zul::s_ignoreCertificateError, 2);
        ASSERT_TRUE(zul::initializeSSLSupport(nullptr)) << capture->channel().dump();
        serverKeys = certificates->signedFor("standin", {"localhost"}, {"127.0.0.1"});
    }
    void serve(StandInServer::Options options) {
        // Enough pictures to see each stream go on. At a real server's 30 a
        // second, decoders under ThreadSanitizer on loaded cores fell behind,
        // and freeing the backlog's 32 MiB receive blocks at the stop took
        // that build tens of seconds.
        options.frameRate = 10;
        server.reset(new StandInServer(options));
        server->handToClient();
        zul::NativeClient::setServer(server->publicHost());
    }
    // A page load: a fresh nonce, then the page's bridge socket.
    void openPage() {
        zul::NativeClient::updateCurrentNonce();
        pageNonce = zul::NativeClient::getCurrentNonce();
        page.reset(new zultest::ScriptedPage(zul::SimpleWebSocketServer::m_webBridgePort,
                                             server->prefix() + "/ws/desktop/" + server->clientId() + "/" +
                                                 pageNonce));
    }
    // The tunnel settings (the local service's port, client port 17571),
    // then a page whose session has had its features message: what the
    // server's tunnel requests need.
    void openSessionForTunnels(zultest::ScopedConfig& config, const std::string& servicePort) {
        config.loadXml("user.xml", "<Client><VirtualHere><ServerPort>" + servicePort +
                                       "</ServerPort><ClientPort>17571</ClientPort></VirtualHere></Client>");
        serve(StandInServer::Options{});
        openPage();
        ASSERT_TRUE(page->send(server->clientIdMessage()));
        ASSERT_TRUE(page->send(R"({"type":101,"SvrPNumScrs":1})"));
        ASSERT_TRUE(page->waitForType(960)) << capture->channel().dump();
    }
    // What the page relays when the server's session starts.
    void relaySessionStart(int screens) {
        ASSERT_TRUE(page->send(server->clientIdMessage()));
        ASSERT_TRUE(page->send(R"({"type":101,"SvrPNumScrs":)" + std::to_string(screens) + "}"));
        for (int screen = 0; screen < screens; ++screen) {
            ASSERT_TRUE(page->send(R"({"type":12,"session":)" + std::to_string(screen) + "}"));
            ASSERT_TRUE(page->send(server->videoParamsMessage(screen)));
        }
    }
    // The pictures came in stream order and all show the screen.
    static void expectInOrder(const std::vector<ShownPicture>& pictures, int screen) {
        ASSERT_FALSE(pictures.empty());
        for (size_t i = 0; i < pictures.size(); ++i) {
            EXPECT_EQ(pictures[i].screen, screen % zultest::kScreenCodes) << "picture " << i;
            if (i > 0) {
                EXPECT_EQ(pictures[i].frame, (pictures[i - 1].frame + 1) % zultest::kFrameCodes)
                    << "picture " << i;
            }
        }
    }
    void oneScreen(const StandInServer::Options& options);
    static zul::VHProxyLink* registeredUsbProxy() {
        zul::ZulScopedLock lock(&zul::g_NCVHSupportMutex);
        return zul::g_NativeClientProxy;
    }
    // A two-screen server: the main window's canvas steps aside to -42, the
    // screen windows register theirs under 0 and 1, and both streams start.
    void startTwoScreens() {
        ASSERT_TRUE(zul::NativeClient::addCanvas(&mainCanvas));
        StandInServer::Options options;
        options.screens = 2;
        serve(options);
        openPage();
        ASSERT_TRUE(page->send(server->clientIdMessage()));
        ASSERT_TRUE(page->send(R"({"type":101,"SvrPNumScrs":2})"));
        ASSERT_TRUE(page->waitForType(960));
        ASSERT_TRUE(zultest::waitUntil([&] { return mainCanvas.screenIdx.load() == -42; }))
            << capture->channel().dump();
        ASSERT_TRUE(zul::NativeClient::addCanvas(&firstCanvas));
        ASSERT_TRUE(zul::NativeClient::addCanvas(&secondCanvas));
        for (int screen = 0; screen < 2; ++screen) {
            ASSERT_TRUE(page->send(R"({"type":12,"session":)" + std::to_string(screen) + "}"));
            ASSERT_TRUE(page->send(server->videoParamsMessage(screen)));
        }
    }

    zultest::ScopedSigpipeBlock sigpipe;
    zultest::TempDir files;
    zultest::ScopedApplication application;
    std::unique_ptr<zultest::ScopedLogCapture> capture;
    std::unique_ptr<zultest::TestCertificates> certificates;
    zultest::KeyPair serverKeys;
    // Registered canvases outlive the native client's threads, which stop
    // in TearDown.
    ColourCanvas mainCanvas{-1};
    ColourCanvas firstCanvas{0};
    ColourCanvas secondCanvas{1};
    zul::SimpleWebSocketServer bridge;
    std::unique_ptr<StandInServer> server;
    std::unique_ptr<zultest::ScriptedPage> page;
    // The nonce the last page connected with.
    std::string pageNonce;
};

void NativeEndToEnd::oneScreen(const StandInServer::Options& options) {
    ColourCanvas& canvas = mainCanvas;
    ASSERT_TRUE(zul::NativeClient::addCanvas(&canvas));
    serve(options);
    openPage();
    relaySessionStart(1);

    auto features = page->waitForType(960);
    ASSERT_TRUE(features) << capture->channel().dump();
    EXPECT_EQ(features->getValue<int>("NativeClientFeatures"), 528);
    EXPECT_NE(registeredUsbProxy(), nullptr) << "the running proxy is USB's way to the server";
    ASSERT_TRUE(canvas.waitForPictures(12)) << capture->channel().dump();
    expectInOrder(canvas.pictures(), 0);
    EXPECT_EQ(canvas.pictures().front().width, options.width);

    ASSERT_TRUE(page->send(R"({"type":122,"session":0,"StatSvrFrNo":500})"));
    ASSERT_TRUE(server->waitForControlMessage(16, 0));
    ASSERT_TRUE(page->send(R"({"type":122,"session":0,"StatSvrFrNo":501,"StatOnlyAck":1})"));
    ASSERT_TRUE(server->waitForControlMessage(22, 0));
    ASSERT_TRUE(page->send(R"({"type":122,"session":0,"StatSvrFrNo":502})"));
    ASSERT_TRUE(server->waitForControlMessages(4));

    std::vector<int> types;
    for (const auto& message : server->controlMessages()) {
        types.push_back(message.type);
    }
    EXPECT_EQ(types, (std::vector<int>{14, 16, 22, 22}))
        << "the request without StatOnlyAck keeps acknowledging";
    auto stats =
        Poco::JSON::Parser().parse(server->controlMessages()[1].text).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(stats->getValue<int>("CSSvrFno"), 500);
    auto ack =
        Poco::JSON::Parser().parse(server->controlMessages()[2].text).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(ack->getValue<int>("CSSvrFno"), 501);

    // The page goes: the proxy ends, the canvas is cleared and registered
    // again under the main window's index for the next connection.
    page->close();
    ASSERT_TRUE(capture->channel().waitFor(" terminated", kTeardownGuard)) << capture->channel().dump();
    ASSERT_TRUE(zultest::waitUntil([&] { return canvas.clears() == 1; }));
    EXPECT_EQ(zul::NativeClient::getCanvas(-1, false), &canvas);
    // Each close line names the socket's peer: the server's address for the
    // control and video sockets, the page's loopback address for the bridge.
    const std::string serverPeer = "127.0.0.1:" + std::to_string(server->port());
    EXPECT_TRUE(capture->channel().waitFor(": Closed video socket to " + serverPeer))
        << capture->channel().dump();
    EXPECT_TRUE(capture->channel().waitFor(": Closed Server Ctrl-WebSocket to " + serverPeer))
        << capture->channel().dump();
    const std::vector<std::string> bridgeLines =
        capture->channel().matching(": Closed WebClient Bridge-WebSocket to ");
    ASSERT_EQ(bridgeLines.size(), 1u) << capture->channel().dump();
    EXPECT_TRUE(std::regex_search(
        bridgeLines[0], std::regex(": Closed WebClient Bridge-WebSocket to 127\\.0\\.0\\.1:[0-9]+$")))
        << bridgeLines[0];
    // USB forwarding is left with no way to a connection that is gone.
    EXPECT_EQ(registeredUsbProxy(), nullptr);
}

TEST_F(NativeEndToEnd, OneScreenOverHttp) {
    oneScreen(StandInServer::Options{});
}

TEST_F(NativeEndToEnd, OneScreenOverHttpsUnderAPrefix) {
    setUpTls();
    StandInServer::Options options;
    options.tls = &serverKeys;
    options.prefix = "/portal";
    oneScreen(options);
    EXPECT_EQ(zul::NativeClient::getServerPathPrefix(), "/portal");
}

TEST_F(NativeEndToEnd, TwoScreensEachOnItsOwnCanvas) {
    ColourCanvas& main = mainCanvas;
    ColourCanvas& first = firstCanvas;
    ColourCanvas& second = secondCanvas;
    startTwoScreens();
    ASSERT_TRUE(first.waitForPictures(8)) << capture->channel().dump();
    ASSERT_TRUE(second.waitForPictures(8));
    expectInOrder(first.pictures(), 0);
    expectInOrder(second.pictures(), 1);
    EXPECT_TRUE(main.pictures().empty());

    // The page goes: with two screens too the proxy ends, and the screen
    // windows' canvases are handed to the GUI for deletion.
    page->close();
    ASSERT_TRUE(capture->channel().waitFor(" terminated", kTeardownGuard)) << capture->channel().dump();
    EXPECT_TRUE(zultest::waitUntil([&] { return first.deletions() == 1 && second.deletions() == 1; }));
}

TEST_F(NativeEndToEnd, AnIncompatibleServerLocksOutOnlyItsOwnConnection) {
    ColourCanvas& canvas = mainCanvas;
    ASSERT_TRUE(zul::NativeClient::addCanvas(&canvas));
    serve(StandInServer::Options{});
    openPage();
    std::string incompatible = server->clientIdMessage();
    incompatible.replace(incompatible.find("\"4.3\""), 5, "\"5.0\"");
    ASSERT_TRUE(page->send(incompatible));
    // The page still learns the client's features.
    ASSERT_TRUE(page->waitForType(960));
    ASSERT_TRUE(capture->channel().waitFor("Connection to server not supported, please upgrade client"));
    ASSERT_TRUE(page->waitForClosed()) << capture->channel().dump();

    // The next page load, of a compatible server, works.
    openPage();
    relaySessionStart(1);
    ASSERT_TRUE(canvas.waitForPictures(4)) << capture->channel().dump();
    expectInOrder(canvas.pictures(), 0);
}

TEST_F(NativeEndToEnd, ReconnectingInTheSameProcess) {
    ASSERT_TRUE(zul::NativeClient::addCanvas(&mainCanvas));
    StandInServer::Options portal;
    portal.prefix = "/portal";
    serve(portal);
    openPage();
    relaySessionStart(1);
    ASSERT_TRUE(mainCanvas.waitForPictures(3)) << capture->channel().dump();
    EXPECT_EQ(page->count(108), 0u) << "no error bit yet";
    const std::string used = pageNonce;
    page->close();
    ASSERT_TRUE(capture->channel().waitFor(" terminated", kTeardownGuard)) << capture->channel().dump();
    // Set between the connections: the next page hears of it once.
    zul::NativeClient::setError(1);

    // The next server is deployed at the root. The first page's nonce opens
    // nothing; the fresh one opens one connection.
    serve(StandInServer::Options{});
    const std::string rootPath = "/ws/desktop/" + server->clientId() + "/";
    EXPECT_ANY_THROW(zultest::ScriptedPage(zul::SimpleWebSocketServer::m_webBridgePort, rootPath + used));
    openPage();
    relaySessionStart(1);
    ASSERT_TRUE(mainCanvas.waitForPictures(6)) << capture->channel().dump();
    EXPECT_EQ(zul::NativeClient::getServerPathPrefix(), "");
    ASSERT_TRUE(server->waitForAdmitted(2));
    EXPECT_EQ(server->admittedPaths()[0], "/ws/desktop/native-ctrl/" + server->clientId());
    auto warning = page->waitForType(108);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->getValue<int>("WarnCode"), 1);
    EXPECT_EQ(page->count(108), 1u);
    EXPECT_ANY_THROW(zultest::ScriptedPage(zul::SimpleWebSocketServer::m_webBridgePort, rootPath + pageNonce))
        << "a nonce opens one connection only";
}

// Bytes of every value, in a random order, for a tunnel to carry.
std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random() & 0xff);
    }
    return bytes;
}

TEST_F(NativeEndToEnd, TheServersTunnelControlOpensAPortTunnelThroughTheProxy) {
    using zultest::StandInTunnel;
    // The local service the server reaches through the tunnel.
    zultest::TcpEchoService echo;
    const std::string serverPort = std::to_string(echo.port());
    zultest::ScopedConfig config;
    openSessionForTunnels(config, serverPort);
    if (HasFatalFailure()) {
        return;
    }

    ASSERT_TRUE(page->send(R"({"type":300,"TunnelId":"t1","TunnelCmd":0})"));
    std::unique_ptr<StandInTunnel> tunnel = server->waitForTunnel();
    ASSERT_TRUE(tunnel) << capture->channel().dump();
    EXPECT_EQ(tunnel->path, "/ws/tunnel/" + server->clientId() + "/0/t1/" + serverPort + "/17571");

    // Two connections through the tunnel at once, each with its own bytes
    // in frames of several sizes, interleaved.
    const std::map<uint32_t, std::string> sent = {{1, randomBytes(90000, 1)}, {2, randomBytes(40001, 2)}};
    for (const auto& connection : sent) {
        ASSERT_TRUE(tunnel->sendTunnelFrame(StandInTunnel::kOpen, connection.first));
    }
    ASSERT_TRUE(echo.waitForOpen(2));
    std::map<uint32_t, size_t> offsets;
    const size_t sizes[] = {1, 65536, 4093, 30000};
    for (size_t round = 0; offsets[1] < sent.at(1).size() || offsets[2] < sent.at(2).size(); ++round) {
        for (const auto& connection : sent) {
            size_t& offset = offsets[connection.first];
            if (offset < connection.second.size()) {
                std::string part = connection.second.substr(offset, sizes[round % 4]);
                ASSERT_TRUE(tunnel->sendTunnelFrame(StandInTunnel::kData, connection.first, part));
                offset += part.size();
            }
        }
    }
    std::map<uint32_t, std::string> echoed;
    while (echoed[1].size() < sent.at(1).size() || echoed[2].size() < sent.at(2).size()) {
        StandInTunnel::Frame frame;
        ASSERT_TRUE(tunnel->receiveTunnelFrame(frame))
            << echoed[1].size() << "+" << echoed[2].size() << " bytes back\n"
            << capture->channel().dump();
        ASSERT_EQ(frame.type, StandInTunnel::kData);
        ASSERT_TRUE(frame.id == 1 || frame.id == 2) << frame.id;
        echoed[frame.id] += frame.payload;
    }
    EXPECT_TRUE(echoed[1] == sent.at(1)) << "connection 1 came back altered";
    EXPECT_TRUE(echoed[2] == sent.at(2)) << "connection 2 came back altered";

    // Another open while the tunnel stands opens no second one; the close
    // command ends the tunnel and its connections.
    ASSERT_TRUE(page->send(R"({"type":300,"TunnelId":"t2","TunnelCmd":0})"));
    ASSERT_TRUE(page->send(R"({"type":300,"TunnelId":"t1","TunnelCmd":1})"));
    EXPECT_TRUE(tunnel->waitForClientClose()) << capture->channel().dump();
    EXPECT_TRUE(capture->channel().waitFor("Disconnecting tunnel to server"));
    size_t tunnels = 0;
    for (const std::string& path : server->admittedPaths()) {
        tunnels += path.compare(0, 11, "/ws/tunnel/") == 0 ? 1 : 0;
    }
    EXPECT_EQ(tunnels, 1u);
    EXPECT_TRUE(echo.waitForOpen(0)) << "the tunnel's connections to the service end with it";
    EXPECT_FALSE(capture->channel().contains(" terminated")) << "the connection itself goes on";
}

TEST_F(NativeEndToEnd, AfterTheServerDropsATunnelItsNextRequestOpensANewOne) {
    using zultest::StandInTunnel;
    zultest::TcpEchoService echo;
    const std::string serverPort = std::to_string(echo.port());
    zultest::ScopedConfig config;
    openSessionForTunnels(config, serverPort);
    if (HasFatalFailure()) {
        return;
    }

    ASSERT_TRUE(page->send(R"({"type":300,"TunnelId":"t1","TunnelCmd":0})"));
    std::unique_ptr<StandInTunnel> first = server->waitForTunnel();
    ASSERT_TRUE(first) << capture->channel().dump();
    // The server's end goes away without a disconnect command; the
    // client's worker ends by itself, and no other event reaches the proxy
    // before the server asks again.
    first.reset();
    ASSERT_TRUE(capture->channel().waitFor("Peer shutdown, exiting")) << capture->channel().dump();
    // The worker has left its loop (its state says so) once it logs this.
    ASSERT_TRUE(capture->channel().waitFor("Shutdown done")) << capture->channel().dump();
    ASSERT_TRUE(page->send(R"({"type":300,"TunnelId":"t2","TunnelCmd":0})"));
    std::unique_ptr<StandInTunnel> second = server->waitForTunnel();
    ASSERT_TRUE(second) << capture->channel().dump();
    EXPECT_EQ(second->path, "/ws/tunnel/" + server->clientId() + "/0/t2/" + serverPort + "/17571");
    EXPECT_TRUE(capture->channel().contains("Tunnel to peer collapsed, cleaning up ..."));

    // The new tunnel carries a connection to the local service.
    const std::string bytes = randomBytes(20000, 3);
    ASSERT_TRUE(second->sendTunnelFrame(StandInTunnel::kOpen, 7));
    ASSERT_TRUE(echo.waitForOpen(1));
    ASSERT_TRUE(second->sendTunnelFrame(StandInTunnel::kData, 7, bytes));
    std::string echoed;
    while (echoed.size() < bytes.size()) {
        StandInTunnel::Frame frame;
        ASSERT_TRUE(second->receiveTunnelFrame(frame)) << echoed.size() << " bytes back\n"
                                                       << capture->channel().dump();
        ASSERT_EQ(frame.type, StandInTunnel::kData);
        ASSERT_EQ(frame.id, 7u);
        echoed += frame.payload;
    }
    EXPECT_TRUE(echoed == bytes) << "the connection came back altered";
}

// A one-screen session whose pictures are showing.
class NativeStreaming : public NativeEndToEnd {
protected:
    void start(StandInServer::Options options = StandInServer::Options{}) {
        ASSERT_TRUE(zul::NativeClient::addCanvas(&mainCanvas));
        serve(options);
        openPage();
        relaySessionStart(options.screens);
    }
};

TEST_F(NativeStreaming, GarbageBeforeTheFirstKeyFrameAsksForOneResync) {
    serve(StandInServer::Options{});
    server->injectGarbage(0, 17);
    ASSERT_TRUE(zul::NativeClient::addCanvas(&mainCanvas));
    openPage();
    relaySessionStart(1);
    ASSERT_TRUE(mainCanvas.waitForPictures(6)) << capture->channel().dump();
    size_t resyncs = 0;
    for (const auto& message : server->controlMessages()) {
        resyncs += message.type == 30 ? 1 : 0;
    }
    EXPECT_EQ(resyncs, 1u);
    for (const auto& picture : mainCanvas.pictures()) {
        EXPECT_EQ(picture.screen, 0) << "no damaged picture is shown";
    }
}

TEST_F(NativeStreaming, ANewSizeRestartsTheDecoder) {
    start();
    ASSERT_TRUE(mainCanvas.waitForPictures(4)) << capture->channel().dump();
    server->changeSize(0, 480, 272);
    ASSERT_TRUE(page->send(server->videoParamsMessage(0)));
    ASSERT_TRUE(zultest::waitUntil(
        [&] {
            auto pictures = mainCanvas.pictures();
            return pictures.size() > 4 && pictures.back().width == 480;
        },
        30s))
        << capture->channel().dump();
    EXPECT_TRUE(capture->channel().contains("Stream size changed 320x240 ->  480x272"));
    auto pictures = mainCanvas.pictures();
    EXPECT_EQ(pictures.back().height, 272);
    EXPECT_EQ(pictures.back().screen, 0);
}

TEST_F(NativeStreaming, ClosingTheVideoSocketEndsAOneScreenConnection) {
    start();
    ASSERT_TRUE(mainCanvas.waitForPictures(2)) << capture->channel().dump();
    server->closeVideo(0);
    ASSERT_TRUE(capture->channel().waitFor(" terminated", kTeardownGuard)) << capture->channel().dump();
    EXPECT_TRUE(page->waitForClosed());
}

TEST_F(NativeStreaming, ClosingTheControlSocketEndsTheConnectionThroughTheSender) {
    start();
    ASSERT_TRUE(mainCanvas.waitForPictures(2)) << capture->channel().dump();
    server->closeControl();
    // A message for the server finds the socket gone (the first write after
    // the close may still be taken by the kernel).
    for (int i = 0; i < 40 && !capture->channel().contains(" terminated"); ++i) {
        page->send(R"({"type":122,"session":0})");
        capture->channel().waitFor(" terminated", 500ms);
    }
    ASSERT_TRUE(capture->channel().waitFor(" terminated", kTeardownGuard)) << capture->channel().dump();
    EXPECT_TRUE(capture->channel().contains("Disconnecting from server. Message"));
    EXPECT_TRUE(page->waitForClosed());
}

TEST_F(NativeStreaming, KeysReachTheServerAndErrorBitsReachThePage) {
    zul::NativeClient::setError(2);
    start();
    auto warning = page->waitForType(108);
    ASSERT_TRUE(warning) << capture->channel().dump();
    EXPECT_EQ(warning->getValue<int>("WarnCode"), 2);
    EXPECT_EQ(warning->getValue<int>("WarnDispTime"), 6000);
    ASSERT_TRUE(server->waitForControlMessage(14, 0));
    ASSERT_TRUE(zul::NativeClient::sendKeyEvent("KeyA", "a", false, true, false, false, false));
    ASSERT_TRUE(server->waitForControlMessage(2, -1)) << capture->channel().dump();
    for (const auto& message : server->controlMessages()) {
        if (message.type == 2) {
            EXPECT_EQ(message.text,
                      R"({"C":"KeyA","Evt":"keydown","K":"a","KU16":0,"Mods":8,"OS":"MacOS","type":2})");
        }
    }
    EXPECT_EQ(page->count(108), 1u);
    // What was typed never reaches the log.
    EXPECT_FALSE(capture->channel().contains(R"("K":"a")"));
}

// A server that stops reading stalls the sender; once its queue is full, a
// key is refused: the caller hears false, and the log says which queue
// dropped what (the control message type, never the key).
TEST_F(NativeStreaming, AFullSenderQueueRefusesTheKeyAndSaysSo) {
    start();
    ASSERT_TRUE(server->waitForControlMessage(14, 0)) << capture->channel().dump();
    server->setControlReading(false);
    // The socket's buffers take many keys before the sender blocks; the
    // bound only keeps a broken test from running for ever.
    bool refused = false;
    for (int i = 0; i < 5000000 && !refused; ++i) {
        refused = !zul::NativeClient::sendKeyEvent("KeyA", "a", (i & 1) != 0, false, false, false, false);
    }
    ASSERT_TRUE(refused);
    EXPECT_TRUE(capture->channel().contains("(Send): Event queue full, dropped event of type 3",
                                            Poco::Message::PRIO_WARNING))
        << capture->channel().dump();
    EXPECT_FALSE(capture->channel().contains(R"("K":"a")"));
}

TEST_F(NativeStreaming, StopWithTwoScreensStreamingDoesNotWaitOutReceiveTimeouts) {
    zultest::ScopedConfig config;
    const std::string minute = "<InitialTimeout>60000</InitialTimeout><Timeout>60000</Timeout>";
    config.loadXml("user.xml",
                   "<Client><Video>" + minute + "</Video><Control>" + minute + "</Control></Client>");
    startTwoScreens();
    ASSERT_TRUE(firstCanvas.waitForPictures(2)) << capture->channel().dump();
    ASSERT_TRUE(secondCanvas.waitForPictures(2));
    // The streams pause: every receive now blocks for up to a minute.
    server->setVideoPaused(0, true);
    server->setVideoPaused(1, true);
    auto stop = std::async(std::launch::async, [] { zul::NativeClient::stopNativeClient(); });
    ASSERT_TRUE(capture->channel().contains("Setting receive timeout 60s")) << "the minute is in force";
    // A hang guard far below the minute a blocked receive would take.
    ASSERT_EQ(stop.wait_for(30s), std::future_status::ready) << "the stop waited for a receive time-out";
    EXPECT_TRUE(capture->channel().contains(" terminated") || capture->channel().contains("Exiting"));
}

TEST_F(NativeStreaming, APausedStreamOnlyTimesOutAndThenResumes) {
    start();
    ASSERT_TRUE(mainCanvas.waitForPictures(3)) << capture->channel().dump();
    server->setVideoPaused(0, true);
    ASSERT_TRUE(capture->channel().waitFor("(Video-Revr): Timeout", 30s)) << capture->channel().dump();
    size_t shown = mainCanvas.pictures().size();
    server->setVideoPaused(0, false);
    ASSERT_TRUE(mainCanvas.waitForPictures(shown + 3)) << capture->channel().dump();
    EXPECT_FALSE(capture->channel().contains(" terminated")) << "a pause does not end the connection";
    expectInOrder(mainCanvas.pictures(), 0);
}

TEST_F(NativeStreaming, AOneScreenServerAfterATwoScreenOneGetsTheMainCanvasBack) {
    ASSERT_TRUE(zul::NativeClient::addCanvas(&mainCanvas));
    StandInServer::Options two;
    two.screens = 2;
    serve(two);
    openPage();
    ASSERT_TRUE(page->send(server->clientIdMessage()));
    ASSERT_TRUE(page->send(R"({"type":101,"SvrPNumScrs":2})"));
    ASSERT_TRUE(zultest::waitUntil([&] { return mainCanvas.screenIdx.load() == -42; }))
        << capture->channel().dump();
    page->close();
    ASSERT_TRUE(capture->channel().waitFor(" terminated", kTeardownGuard)) << capture->channel().dump();

    serve(StandInServer::Options{});
    openPage();
    relaySessionStart(1);
    ASSERT_TRUE(mainCanvas.waitForPictures(3)) << capture->channel().dump();
    EXPECT_EQ(mainCanvas.screenIdx.load(), 0);
    expectInOrder(mainCanvas.pictures(), 0);
}

// A page that stops reading the bridge while USB forwarding's polling
// sends it one text after another, each holding the USB mutex as a polling
// pass does. Nothing may wait for such a page for longer than the bridge's
// send deadline, and ending the connection not at all.
class StalledPage : public NativeEndToEnd {
protected:
    void SetUp() override {
        bridge.setSendTimeout(m_bridgeSendTimeoutMs);
        NativeEndToEnd::SetUp();
    }
    void TearDown() override {
        stopFlood();
        NativeEndToEnd::TearDown();
    }
    // A session without screens whose page then stops reading, and the
    // polling's texts for it until the connection is gone.
    void stallPage() {
        serve(StandInServer::Options{});
        openPage();
        ASSERT_TRUE(page->send(server->clientIdMessage()));
        ASSERT_TRUE(page->send(R"({"type":101,"SvrPNumScrs":1})"));
        ASSERT_TRUE(page->waitForType(960)) << capture->channel().dump();
        ASSERT_NE(registeredUsbProxy(), nullptr);
        page->stopReading();
        m_flood = std::async(std::launch::async, [this] {
            const std::string text = R"({"type":999,"pad":")" + std::string(512 * 1024, 'u') + "\"}";
            // Far more than the connection holds while nobody reads.
            for (int i = 0; i < 400 && !m_stopFlood.load() && registeredUsbProxy() != nullptr; ++i) {
                zul::NativeClientVHSupport::updateWebClient(text, false);
            }
        });
    }
    // The polling has returned (a page that reads again frees a send that
    // did not, so that the test can end).
    bool floodEnded() {
        if (!m_flood.valid()) {
            return true;
        }
        bool ended = m_flood.wait_for(zultest::kHangGuard) == std::future_status::ready;
        if (!ended) {
            freePage();
            m_flood.wait();
        }
        m_flood.get();
        return ended;
    }
    void freePage() {
        m_stopFlood.store(true);
        page->resumeReading();
    }
    void stopFlood() {
        m_stopFlood.store(true);
        floodEnded();
    }

    int m_bridgeSendTimeoutMs = 300;
    std::atomic<bool> m_stopFlood{false};
    std::future<void> m_flood;
};

TEST_F(StalledPage, CostsTheBridgeDeadlineThenTheConnectionEnds) {
    stallPage();
    ASSERT_TRUE(capture->channel().waitFor(" bytes not sent within 300 ms, closing the connection",
                                           zultest::kHangGuard))
        << capture->channel().dump();
    // The page's connection is over, and with it the session.
    ASSERT_TRUE(capture->channel().waitFor(" terminated", kTeardownGuard)) << capture->channel().dump();
    EXPECT_TRUE(floodEnded()) << "the polling is still held by the page";
    EXPECT_EQ(registeredUsbProxy(), nullptr);
    EXPECT_TRUE(capture->channel().contains(": Can't update WebClient: "));
    page->resumeReading();
    EXPECT_TRUE(page->waitForClosed()) << "the page's connection is still open";
}

class StalledPageAtQuit : public StalledPage {
protected:
    // Only the end of the connection can free a send now.
    StalledPageAtQuit() { m_bridgeSendTimeoutMs = 600000; }
};

TEST_F(StalledPageAtQuit, QuittingDoesNotWaitForASendToIt) {
    stallPage();
    // What went out piles up unread: the polling is at or near a send that
    // cannot end by itself.
    ASSERT_TRUE(zultest::waitUntil([&] { return page->unreadBytes() >= 64 * 1024; })) << page->unreadBytes();
    auto stop = std::async(std::launch::async, [] { zul::NativeClient::stopNativeClient(); });
    bool stopped = stop.wait_for(zultest::kHangGuard) == std::future_status::ready;
    if (!stopped) {
        freePage();
        stop.wait();
    }
    ASSERT_TRUE(stopped) << "quitting waited for a page that stopped reading";
    EXPECT_TRUE(capture->channel().contains(" terminated")) << capture->channel().dump();
    EXPECT_TRUE(floodEnded()) << "the polling is still held by the page";
    EXPECT_EQ(registeredUsbProxy(), nullptr);
    page->resumeReading();
    EXPECT_TRUE(page->waitForClosed()) << "the page's connection is still open";
}

} // namespace
