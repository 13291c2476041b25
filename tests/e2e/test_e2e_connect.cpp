// A direct connection as a user makes it: the program started with the
// server's address signs in through the server's sign-in page, loads the
// web client, whose page opens the js-bridge with the injected nonce; the
// native side fetches its tickets, opens the control and video sockets,
// decodes and draws the stream beneath the transparent page; keys typed on
// the X server reach the control recorder.
#include "support/E2ESession.h"
#include "support/ProcessHelpers.h"
#include "support/standin/SolidColourEncoder.h"
#include "support/standin/StandInServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#ifndef ORVALE_CLIENT_PROGRAM
#error "ORVALE_CLIENT_PROGRAM must name the client program"
#endif

namespace {

using namespace std::chrono_literals;
using Layout = zultest::TestPageLayout;

const char* const kUser = "e2e-user";
const char* const kPassword = "e2e-Pass-9f3k";

bool isOpenBridge(const Poco::JSON::Object::Ptr& report) {
    return report->getValue<std::string>("kind") == "bridge" &&
           report->getValue<std::string>("outcome") == "open";
}

// Points well inside the canvas's flat picture (clear of its edges and of
// the div over its top-left corner), and well inside the page body.
const int kCanvasPoints[][2] = {
    {Layout::kCanvasCentreX, Layout::kCanvasCentreY},
    {Layout::kCanvasLeft + 200, Layout::kCanvasTop + 40},
    {Layout::kCanvasLeft + 20, Layout::kCanvasTop + Layout::kCanvasHeight - 20},
    {Layout::kCanvasLeft + Layout::kCanvasWidth - 20, Layout::kCanvasTop + Layout::kCanvasHeight - 20}};
const int kBodyPoints[][2] = {{1000, 700}, {Layout::kCanvasLeft + Layout::kCanvasWidth + 40, 100}};

TEST(DirectConnection, SignsInDrawsTheStreamAndSendsKeys) {
    zultest::E2ESession session(ORVALE_CLIENT_PROGRAM);
    ASSERT_TRUE(session.ready()) << session.error();
    std::string error;
    ASSERT_TRUE(session.trustTestCa(error)) << error;
    zultest::StandInServer::Options options;
    options.tls = &session.serverKeyPair();
    zultest::StandInServer server(options);
    session.writeUserConfig(std::string("<Username>") + kUser + "</Username><Password>" + kPassword +
                            "</Password>");
    zultest::BackgroundProgram& client = session.start({server.pageUrl("/signin.html")});
    ASSERT_TRUE(client.started());

    // The sign-in page got the session credentials and went on to the web
    // client, whose page opened the bridge with a nonce of the client's.
    Poco::JSON::Object::Ptr signIn = server.pages().waitForReport("signin", zultest::kProgramStartGuard);
    ASSERT_TRUE(signIn) << client.err() << session.log();
    EXPECT_EQ(signIn->getValue<std::string>("username"), kUser);
    EXPECT_EQ(signIn->getValue<std::string>("password"), kPassword);
    Poco::JSON::Object::Ptr bridge = server.pages().waitForReport(isOpenBridge, zultest::kProgramStartGuard);
    ASSERT_TRUE(bridge) << session.log();
    const std::string nonce = bridge->getValue<std::string>("nonce");
    EXPECT_EQ(nonce.size(), 43u) << nonce;
    EXPECT_TRUE(std::all_of(nonce.begin(), nonce.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    })) << nonce;

    // Tickets with the page's token and the session cookie; both sockets let in.
    ASSERT_TRUE(server.waitForVideoConnection(0, 30s)) << session.log();
    ASSERT_TRUE(server.waitForControlMessage(14, 0, 30s)) << session.log();
    int tickets = 0;
    for (const zultest::RecordedRequest& request : server.http().requests()) {
        if (request.method == "POST" && request.path() == "/resource-ticket") {
            ++tickets;
            EXPECT_NE(request.header("Cookie").find("SID=" + server.cookieValue()), std::string::npos);
        }
    }
    EXPECT_GE(tickets, 2);
    EXPECT_EQ(server.ticketsIssued(), tickets);
    EXPECT_TRUE(server.refusals().empty()) << server.refusals().front();
    const std::vector<std::string> admitted = server.admittedPaths();
    EXPECT_NE(std::find(admitted.begin(), admitted.end(), "/ws/desktop/native-ctrl/c1"), admitted.end());
    EXPECT_NE(std::find(admitted.begin(), admitted.end(), "/ws/desktop/screen/c1/0"), admitted.end());

    // The stream shows in the canvas and follows the frame numbers.
    zultest::XwdImage screen;
    int frame = -1;
    ASSERT_TRUE(session.waitForStream(0, screen, frame))
        << zultest::savePicture(screen, "no-stream") << " "
        << screen.describe(Layout::kCanvasCentreX, Layout::kCanvasCentreY);
    std::vector<int> frames;
    EXPECT_TRUE(session.waitForFrameChange(0, frames)) << zultest::savePicture(screen, "still");

    // A still picture (the stream paused, what was on the way landed): the
    // stream's colour fills the canvas, the page's body stays around it and
    // its div stays over it.
    server.setVideoPaused(0, true);
    ASSERT_TRUE(session.waitForStillPicture(screen));
    const int* centre = kCanvasPoints[0];
    const int stream[3] = {screen.red(centre[0], centre[1]), screen.green(centre[0], centre[1]),
                           screen.blue(centre[0], centre[1])};
    for (const auto& p : kCanvasPoints) {
        int f = -1;
        int index = -1;
        EXPECT_TRUE(zultest::readRgbColour(screen.red(p[0], p[1]), screen.green(p[0], p[1]),
                                           screen.blue(p[0], p[1]), f, index) &&
                    index == 0)
            << screen.describe(p[0], p[1]) << " " << zultest::savePicture(screen, "canvas");
        EXPECT_TRUE(screen.near(p[0], p[1], stream[0], stream[1], stream[2], zultest::kScreenTolerance))
            << screen.describe(p[0], p[1]) << " " << zultest::savePicture(screen, "canvas-not-flat");
    }
    for (const auto& p : kBodyPoints) {
        EXPECT_TRUE(screen.near(p[0], p[1], zultest::kTestPageBody[0], zultest::kTestPageBody[1],
                                zultest::kTestPageBody[2], zultest::kScreenTolerance))
            << screen.describe(p[0], p[1]) << " " << zultest::savePicture(screen, "body");
    }
    EXPECT_TRUE(screen.near(Layout::kCanvasLeft + 10, Layout::kCanvasTop + 10, zultest::kTestPageOverlay[0],
                            zultest::kTestPageOverlay[1], zultest::kTestPageOverlay[2],
                            zultest::kScreenTolerance))
        << screen.describe(Layout::kCanvasLeft + 10, Layout::kCanvasTop + 10) << " "
        << zultest::savePicture(screen, "overlay");

    // Keys typed on the X server reach the server as key messages (type 2)
    // with the codes of the Linux key layer, both on the release.
    ASSERT_TRUE(session.focusPage(server)) << session.log();
    ASSERT_TRUE(session.mapEisuKey(error)) << error;
    EXPECT_TRUE(session.typeUntilKeyMessages(server, "Hiragana_Katakana", 2));
    EXPECT_TRUE(session.typeUntilKeyMessages(server, "Eisu_toggle", 2));
    const std::vector<zultest::ControlMessage> keys = zultest::E2ESession::keyMessages(server);
    ASSERT_EQ(keys.size(), 4u);
    const char* expected[4][2] = {
        {"Lang1", "keydown"}, {"Lang1", "keyup"}, {"Lang2", "keydown"}, {"Lang2", "keyup"}};
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(keys[i].type, 2) << keys[i].text;
        EXPECT_NE(keys[i].text.find(std::string("\"C\":\"") + expected[i][0] + "\""), std::string::npos)
            << keys[i].text;
        EXPECT_NE(keys[i].text.find(std::string("\"Evt\":\"") + expected[i][1] + "\""), std::string::npos)
            << keys[i].text;
    }

    EXPECT_TRUE(session.running()) << client.err();
    int exitCode = -1;
    EXPECT_TRUE(session.stop(exitCode)) << "did not end on SIGTERM";
}

} // namespace
