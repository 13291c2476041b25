// The whole native path against the stand-in workstation server: the page
// (a scripted WebSocket client) connects to the real js-bridge, the native
// client builds a real proxy, the proxy opens the control socket with a
// ticket, the relayed messages create screen sessions whose decoders draw
// the streamed pictures on test canvases, and the statistics requests are
// answered on the control socket.
#include "ColourCanvas.h"
#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/SimpleWebSocketServer.h"
#include "common/config/ClientConfig.h"
#include "common/config/ZulGlobalConfig.h"
#include "common/config/ZulSSLSupport.h"
#include "common/video/StreamDecoder.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"
#include "support/ScriptedPage.h"
#include "support/TestCertificates.h"
#include "support/standin/StandInServer.h"

#include <gtest/gtest.h>

#include <Poco/JSON/Parser.h>

#include <memory>

using namespace std::chrono_literals;
using zultest::StandInServer;

namespace {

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
        server.reset(new StandInServer(options));
        server->handToClient();
        zul::NativeClient::setServer(server->publicHost());
    }
    // A page load: a fresh nonce, then the page's bridge socket.
    void openPage() {
        zul::NativeClient::updateCurrentNonce();
        page.reset(new zultest::ScriptedPage(zul::SimpleWebSocketServer::m_webBridgePort,
                                             server->prefix() + "/ws/desktop/" + server->clientId() + "/" +
                                                 zul::NativeClient::getCurrentNonce()));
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
    ASSERT_TRUE(capture->channel().waitFor(" terminated")) << capture->channel().dump();
    ASSERT_TRUE(zultest::waitUntil([&] { return canvas.clears() == 1; }));
    EXPECT_EQ(zul::NativeClient::getCanvas(-1, false), &canvas);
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
    ASSERT_TRUE(zul::NativeClient::addCanvas(&main));
    StandInServer::Options options;
    options.screens = 2;
    serve(options);
    openPage();
    ASSERT_TRUE(page->send(server->clientIdMessage()));
    ASSERT_TRUE(page->send(R"({"type":101,"SvrPNumScrs":2})"));
    ASSERT_TRUE(page->waitForType(960));
    // The main window's canvas steps aside for the screen windows.
    ASSERT_TRUE(zultest::waitUntil([&] { return main.screenIdx.load() == -42; }))
        << capture->channel().dump();
    ASSERT_TRUE(zul::NativeClient::addCanvas(&first));
    ASSERT_TRUE(zul::NativeClient::addCanvas(&second));
    for (int screen = 0; screen < 2; ++screen) {
        ASSERT_TRUE(page->send(R"({"type":12,"session":)" + std::to_string(screen) + "}"));
        ASSERT_TRUE(page->send(server->videoParamsMessage(screen)));
    }
    ASSERT_TRUE(first.waitForPictures(8)) << capture->channel().dump();
    ASSERT_TRUE(second.waitForPictures(8));
    expectInOrder(first.pictures(), 0);
    expectInOrder(second.pictures(), 1);
    EXPECT_TRUE(main.pictures().empty());

    // The page goes: with two screens too the proxy ends, and the screen
    // windows' canvases are handed to the GUI for deletion.
    page->close();
    ASSERT_TRUE(capture->channel().waitFor(" terminated")) << capture->channel().dump();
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

} // namespace
