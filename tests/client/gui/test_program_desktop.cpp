// The real program as a user starts it: its own X server (Xvfb, no window
// manager unless a case needs one), a fresh HOME, a log file the test
// names, servers on loopback, every wait bounded, the program and the
// servers ended by their ids.
#include "support/BridgePage.h"
#include "support/DesktopSession.h"
#include "support/E2ESession.h"
#include "support/PageServer.h"
#include "support/ProcessHelpers.h"
#include "support/TestCertificates.h"
#include "support/standin/SolidColourEncoder.h"
#include "support/standin/StandInServer.h"

#include <Poco/File.h>
#include <Poco/Glob.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <thread>

#ifndef ORVALE_CLIENT_PROGRAM
#error "ORVALE_CLIENT_PROGRAM must name the client program"
#endif

namespace {

using namespace std::chrono_literals;

const std::string kProgram = ORVALE_CLIENT_PROGRAM;
constexpr auto kStartGuard = zultest::kProgramStartGuard;

std::map<std::string, std::string> programEnvironment(const zultest::TestXServer& x,
                                                      const zultest::TempDir& dir, const std::string& home,
                                                      std::map<std::string, std::string> extra = {}) {
    return zultest::clientProgramEnvironment(x, dir, home, std::move(extra));
}

std::vector<std::string> filesBelow(const std::string& dir) {
    std::set<std::string> files;
    Poco::Glob::glob(dir + "/*", files, Poco::Glob::GLOB_DOT_SPECIAL);
    Poco::Glob::glob(dir + "/.*", files, Poco::Glob::GLOB_DOT_SPECIAL);
    std::vector<std::string> result;
    for (const std::string& f : files) {
        if (f != dir + "/." && f != dir + "/..") {
            result.push_back(f);
        }
    }
    return result;
}

// ------------------------------------------------------------ running as root

struct RootCase {
    const char* name;
    const char* sandbox; // null: the variable is not set
    bool runs;
};

std::ostream& operator<<(std::ostream& os, const RootCase& c) {
    return os << c.name;
}

// A run as root on a desktop of its own, with a home and a log path of its
// own that the refused or answered start must leave untouched.
class AsRoot : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs to run as root";
        }
        x.reset(new zultest::TestXServer);
        ASSERT_TRUE(x->running()) << x->error();
    }
    // sandbox: the value of QTWEBENGINE_DISABLE_SANDBOX, null for unset.
    std::map<std::string, std::string> environment(const char* sandbox) {
        std::map<std::string, std::string> full = programEnvironment(*x, dir, home);
        full["QTWEBENGINE_DISABLE_SANDBOX"] = sandbox != nullptr ? sandbox : zultest::kUnsetVariable;
        return full;
    }
    void expectNothingWritten() {
        EXPECT_FALSE(Poco::File(log).exists());
        EXPECT_EQ(filesBelow(home), std::vector<std::string>());
    }

    std::unique_ptr<zultest::TestXServer> x;
    zultest::TempDir dir;
    const std::string home = dir.makeDir("home");
    const std::string log = dir.file("client.log");
};

class RootRefusal : public AsRoot, public testing::WithParamInterface<RootCase> {};

TEST_P(RootRefusal, OnlyAnExplicitOneRuns) {
    const RootCase& c = GetParam();
    // The quick OpenGL test ends a start that gets past the check by itself.
    zultest::BackgroundProgram client(kProgram, {kProgram, "--logFile=" + log, "--runOpenGLTest"},
                                      environment(c.sandbox));
    ASSERT_TRUE(client.started());
    int exitCode = -1;
    if (c.runs) {
        ASSERT_TRUE(client.waitExit(exitCode, kStartGuard)) << client.err();
        EXPECT_EQ(exitCode, 0) << client.err();
        EXPECT_NE(zultest::readFile(log).find("No OpenGL problems detected"), std::string::npos);
        return;
    }
    EXPECT_TRUE(zultest::dismissBox(*x, "Can't run Orvale Client as root",
                                    [&] { return client.waitExit(exitCode, 200ms); }));
    ASSERT_TRUE(client.waitExit(exitCode, kStartGuard)) << client.err();
    EXPECT_EQ(exitCode, 254);
    EXPECT_NE(
        client.err().find("Can't run Orvale Client as root.  Running as root isn't supported.  Please run "
                          "as a different user."),
        std::string::npos)
        << client.err();
    expectNothingWritten();
}

INSTANTIATE_TEST_SUITE_P(Sandbox, RootRefusal,
                         testing::Values(RootCase{"One", "1", true}, RootCase{"True", "true", false},
                                         RootCase{"ZeroOne", "01", false}, RootCase{"Empty", "", false},
                                         RootCase{"Unset", nullptr, false}),
                         [](const testing::TestParamInfo<RootCase>& info) {
                             return std::string(info.param.name);
                         });

// Help and the version texts answer as root on a desktop too, on standard
// output and without the refusal's box (a box would hold the program until
// the guard passes).
struct RootAnswerCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
};

std::ostream& operator<<(std::ostream& os, const RootAnswerCase& c) {
    return os << c.name;
}

class RootAnswers : public AsRoot, public testing::WithParamInterface<RootAnswerCase> {};

TEST_P(RootAnswers, WithoutTheBox) {
    const RootAnswerCase& c = GetParam();
    std::vector<std::string> args = {kProgram, "--logFile=" + log};
    args.insert(args.end(), c.args.begin(), c.args.end());
    zultest::BackgroundProgram client(kProgram, args, environment(nullptr));
    ASSERT_TRUE(client.started());
    int exitCode = -1;
    ASSERT_TRUE(client.waitExit(exitCode, kStartGuard)) << client.err();
    EXPECT_EQ(exitCode, 0) << client.err();
    EXPECT_NE(client.out().find(c.out), std::string::npos) << client.out();
    EXPECT_EQ(client.err(), "");
    expectNothingWritten();
}

INSTANTIATE_TEST_SUITE_P(
    Options, RootAnswers,
    testing::Values(RootAnswerCase{"Help", {"--help"}, "usage: orvale-client [OPTIONS] [URI]"},
                    RootAnswerCase{"Version", {"--version"}, "14.0.0.0\n"},
                    RootAnswerCase{"VersionExt", {"--version-ext"}, "Version: 14.0.0.0, build on '"}),
    [](const testing::TestParamInfo<RootAnswerCase>& info) { return std::string(info.param.name); });

// ----------------------------------------------------------- the OpenGL test

struct GlTestCase {
    const char* name;
    std::string userFile; // ~/orvale-client.xml, "" for none
    int exitCode;
    std::string logged;
};

std::ostream& operator<<(std::ostream& os, const GlTestCase& c) {
    return os << c.name;
}

class OpenGLTestOption : public testing::TestWithParam<GlTestCase> {};

TEST_P(OpenGLTestOption, EndsWithItsVerdict) {
    const GlTestCase& c = GetParam();
    zultest::TestXServer x;
    ASSERT_TRUE(x.running()) << x.error();
    zultest::TempDir dir;
    const std::string home = dir.makeDir("home");
    if (!c.userFile.empty()) {
        zultest::writeFile(home + "/orvale-client.xml", c.userFile);
    }
    const std::string log = dir.file("client.log");
    zultest::BackgroundProgram client(kProgram, {kProgram, "--logFile=" + log, "--runOpenGLTest"},
                                      programEnvironment(x, dir, home));
    int exitCode = -1;
    ASSERT_TRUE(client.waitExit(exitCode, kStartGuard)) << client.err();
    EXPECT_EQ(exitCode, c.exitCode) << client.err();
    EXPECT_NE(zultest::readFile(log).find(c.logged), std::string::npos) << zultest::readFile(log);
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, OpenGLTestOption,
    testing::Values(GlTestCase{"Passes", "", 0, "No OpenGL problems detected"},
                    GlTestCase{
                        "FailsWithoutColourConversion",
                        "<config><Client><hwColorConversion>false</hwColorConversion></Client></config>\n",
                        255, "OpenGL problems detected, check log"}),
    [](const testing::TestParamInfo<GlTestCase>& info) { return std::string(info.param.name); });

// ----------------------------------------------- no native decoding, no bridge

// The User-Agent of the program's first page request (not the start-up's
// own probe of the address, which is no browser).
std::string browserUserAgent(zultest::LoopbackHttpServer& http) {
    for (const zultest::RecordedRequest& request : http.requests()) {
        const std::string agent = request.header("User-Agent");
        if (agent.rfind("OrvaleClient/", 0) == 0) {
            return agent;
        }
    }
    return std::string();
}

struct WebGLCase {
    const char* name;
    std::vector<std::string> args; // "{dir}": the case's directory
    bool loads;                    // the address is loaded (a failed start skips its probe)
};

std::ostream& operator<<(std::ostream& os, const WebGLCase& c) {
    return os << c.name;
}

class WithoutNativeDecoding : public testing::TestWithParam<WebGLCase> {};

TEST_P(WithoutNativeDecoding, NoBridgeListensAndThePageDecodes) {
    const WebGLCase& c = GetParam();
    zultest::TestXServer x;
    ASSERT_TRUE(x.running()) << x.error();
    zultest::TempDir dir;
    const std::string home = dir.makeDir("home");
    zultest::PageServer server;
    server.serverPage("/orvale.html");
    std::vector<std::string> args = {kProgram};
    for (std::string arg : c.args) {
        const size_t at = arg.find("{dir}");
        if (at != std::string::npos) {
            arg.replace(at, 5, dir.path());
        }
        args.push_back(arg);
    }
    args.push_back(server.url("/orvale.html"));
    zultest::BackgroundProgram client(kProgram, args, programEnvironment(x, dir, home));
    if (c.loads) {
        ASSERT_TRUE(zultest::waitUntil([&] { return !browserUserAgent(server.http()).empty(); }, kStartGuard))
            << client.err();
        const std::string agent = browserUserAgent(server.http());
        EXPECT_NE(agent.find("; decoder:WebGL; ) ZulNet/4.3 "), std::string::npos) << agent;
        EXPECT_EQ(agent.find("bridgePort:"), std::string::npos) << agent;
    } else {
        // Without the probe nothing is loaded: the main window opens on an
        // empty page.
        zultest::ProgramRun shown = zultest::waitForWindow(x, "^Orvale Client$", kStartGuard);
        ASSERT_TRUE(shown.finished && shown.exitCode == 0)
            << client.err() << zultest::xdotool(x, {"search", "--name", ".", "getwindowname", "%@"}).out
            << zultest::xdotool(x, {"search", "--onlyvisible", "--name", "."}).out;
    }
    // None of the program's listeners is a js-bridge (which would refuse
    // this request with its JSON error body).
    for (uint16_t port : zultest::loopbackListenPorts(client.pid())) {
        const zultest::BridgeAnswer answer = zultest::bridgeRequest(port, "GET", "/ws/x/c1/none", true, 5s);
        EXPECT_EQ(answer.body.find("\"success\""), std::string::npos)
            << "port " << port << ": " << answer.body;
    }
    EXPECT_EQ(zultest::readFile(dir.file("client.log")).find("Started js-bridge server"), std::string::npos);
    int exitCode = 0;
    EXPECT_FALSE(client.waitExit(exitCode, 10ms)) << "ended with " << exitCode << ": " << client.err();
}

INSTANTIATE_TEST_SUITE_P(
    Causes, WithoutNativeDecoding,
    testing::Values(
        WebGLCase{"RenderModeOff", {"--logFile={dir}/client.log", "--openGLRenderMode=off"}, true},
        WebGLCase{
            "NativeDecodingOff", {"--logFile={dir}/client.log", "--nativeDecodingEnabled=false"}, true}),
    [](const testing::TestParamInfo<WebGLCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------- a whole server session

// The test page's layout (support/E2ESession.h).
constexpr int kCanvasLeft = zultest::TestPageLayout::kCanvasLeft;
constexpr int kCanvasTop = zultest::TestPageLayout::kCanvasTop;
constexpr int kCanvasWidth = zultest::TestPageLayout::kCanvasWidth;
constexpr int kCanvasHeight = zultest::TestPageLayout::kCanvasHeight;
const int* const kBody = zultest::kTestPageBody;
const int* const kOverlay = zultest::kTestPageOverlay;
constexpr int kTolerance = zultest::kScreenTolerance;

class ServerSession : public testing::Test {
protected:
    ServerSession() = default;
    explicit ServerSession(const zultest::TestXServer::Options& x) : m_session(kProgram, x) {}

    // Starts the program on the stand-in's main page and waits until the
    // page has its bridge open.
    void start(bool secure, int screens = 1) {
        ASSERT_TRUE(m_session.ready()) << m_session.error();
        zultest::StandInServer::Options options;
        options.screens = screens;
        // Enough pictures to see the stream go on; each costs the program
        // CPU time.
        options.frameRate = 10;
        if (secure) {
            options.tls = &m_session.serverKeyPair();
            std::string error;
            ASSERT_TRUE(m_session.trustTestCa(error)) << error;
        }
        m_server = std::make_unique<zultest::StandInServer>(options);
        m_log = m_session.logFile();
        m_client = &m_session.start({"--logLevel=debug", m_server->pageUrl("/orvale.html")});
        ASSERT_TRUE(m_client->started());
        m_userAgent = m_server->pages().waitForReport("useragent", kStartGuard);
        ASSERT_TRUE(m_userAgent) << m_client->err() << zultest::readFile(m_log);
        m_bridge = m_server->pages().waitForReport(
            [](const Poco::JSON::Object::Ptr& r) {
                return r->getValue<std::string>("kind") == "bridge" &&
                       r->getValue<std::string>("outcome") != "failed";
            },
            kStartGuard);
        ASSERT_TRUE(m_bridge) << zultest::readFile(m_log);
    }

    // The request of the main page, as the web view sent it.
    zultest::RecordedRequest mainPageRequest() {
        for (const zultest::RecordedRequest& request : m_server->http().requests()) {
            if (request.method == "GET" && request.path() == "/orvale.html" &&
                request.header("User-Agent").rfind("OrvaleClient/", 0) == 0) {
                return request;
            }
        }
        return zultest::RecordedRequest();
    }

    void TearDown() override {
        if (m_client != nullptr) {
            int exitCode = 0;
            EXPECT_FALSE(m_client->waitExit(exitCode, 10ms)) << "ended early with " << exitCode << "\n"
                                                             << m_client->err();
        }
        int exitCode = 0;
        m_session.stop(exitCode);
        m_server.reset();
    }

    zultest::E2ESession m_session{kProgram};
    zultest::TestXServer& m_x = m_session.x();
    std::string m_log;
    std::unique_ptr<zultest::StandInServer> m_server;
    zultest::BackgroundProgram* m_client = nullptr;
    Poco::JSON::Object::Ptr m_userAgent;
    Poco::JSON::Object::Ptr m_bridge;
};

const std::regex kUserAgent(
    R"(^OrvaleClient/14\.0 \(MacOS [^;]+; decoder:Native; bridgePort:\d+\) ZulNet/4\.3 Mozilla/5\.0 .* (USB|NoUSB)$)");
const std::regex kNonce("^[A-Za-z0-9_-]{43}$");

void expectBridgeOpened(const Poco::JSON::Object::Ptr& userAgent, const Poco::JSON::Object::Ptr& bridge,
                        const zultest::RecordedRequest& request) {
    const std::string agent = userAgent->getValue<std::string>("userAgent");
    EXPECT_TRUE(std::regex_match(agent, kUserAgent)) << agent;
    EXPECT_EQ(request.header("User-Agent"), agent);
    EXPECT_NE(agent.find("MacOS 13.1;"), std::string::npos) << agent;
    EXPECT_EQ(bridge->getValue<std::string>("outcome"), "open");
    const std::string nonce = bridge->getValue<std::string>("nonce");
    EXPECT_TRUE(std::regex_match(nonce, kNonce)) << nonce;
}

TEST_F(ServerSession, OverHttpTheBridgeOpens) {
    start(false);
    if (HasFatalFailure()) {
        return;
    }
    expectBridgeOpened(m_userAgent, m_bridge, mainPageRequest());
    // The nonce is a secret: never in the log.
    EXPECT_EQ(zultest::readFile(m_log).find(m_bridge->getValue<std::string>("nonce")), std::string::npos);
}

TEST_F(ServerSession, OverHttpsTheScreenShowsInTheCanvasAndKanaKeysReachTheServer) {
    start(true);
    if (HasFatalFailure()) {
        return;
    }
    expectBridgeOpened(m_userAgent, m_bridge, mainPageRequest());

    // The native side asked for its ticket with the page's token and the
    // session cookie, and its sockets were let in.
    ASSERT_TRUE(m_server->waitForVideoConnection(0, 30s)) << zultest::readFile(m_log);
    ASSERT_TRUE(m_server->waitForSentFrames(0, 5, 30s));
    bool ticketSeen = false;
    for (const zultest::RecordedRequest& request : m_server->http().requests()) {
        if (request.method == "POST" && request.path() == "/resource-ticket") {
            ticketSeen = true;
            EXPECT_NE(request.body.find("CSRFToken=" + m_server->csrfToken()), std::string::npos)
                << request.body;
            EXPECT_NE(request.header("Cookie").find("SID=" + m_server->cookieValue()), std::string::npos);
        }
    }
    EXPECT_TRUE(ticketSeen);
    EXPECT_TRUE(m_server->refusals().empty()) << m_server->refusals().front();

    // A still picture: the stream pauses once frames are on screen.
    zultest::XwdImage screen;
    std::string error;
    const int cx = kCanvasLeft + kCanvasWidth / 2;
    const int cy = kCanvasTop + kCanvasHeight / 2;
    auto showsStream = [&] {
        int frame = 0;
        int index = -1;
        return zultest::readXwd(m_x.screenFile(), screen, error) &&
               zultest::readRgbColour(screen.red(cx, cy), screen.green(cx, cy), screen.blue(cx, cy), frame,
                                      index) &&
               index == 0;
    };
    ASSERT_TRUE(zultest::waitUntil(showsStream, 30s)) << error << " " << screen.describe(cx, cy);
    m_server->setVideoPaused(0, true);
    // Let what is on the way land, then the picture is still.
    ASSERT_TRUE(m_session.waitForStillPicture(screen));
    ASSERT_TRUE(showsStream()) << screen.describe(cx, cy);
    const int stream[3] = {screen.red(cx, cy), screen.green(cx, cy), screen.blue(cx, cy)};
    auto expectColour = [&](int x, int y, const int* colour, const char* what) {
        EXPECT_TRUE(screen.near(x, y, colour[0], colour[1], colour[2], kTolerance))
            << what << " " << screen.describe(x, y);
    };
    const int left = kCanvasLeft;
    const int right = kCanvasLeft + kCanvasWidth - 1;
    const int top = kCanvasTop;
    const int bottom = kCanvasTop + kCanvasHeight - 1;
    // Each edge exact to the pixel: the last canvas pixel shows the stream,
    // the next one the body.
    for (int y : {top + 100, cy, bottom - 1}) {
        expectColour(left, y, stream, "left edge");
        expectColour(left - 1, y, kBody, "left of the canvas");
        expectColour(right, y, stream, "right edge");
        expectColour(right + 1, y, kBody, "right of the canvas");
    }
    for (int x : {left + 200, cx, right - 1}) {
        expectColour(x, top, stream, "top edge");
        expectColour(x, top - 1, kBody, "above the canvas");
        expectColour(x, bottom, stream, "bottom edge");
        expectColour(x, bottom + 1, kBody, "below the canvas");
    }
    expectColour(kCanvasLeft + 10, kCanvasTop + 10, kOverlay, "the div over the canvas");
    expectColour(kCanvasLeft + 119, kCanvasTop + 79, kOverlay, "the div's last pixel");
    expectColour(kCanvasLeft + 120, kCanvasTop + 79, stream, "beside the div");
    expectColour(1000, 700, kBody, "the body");

    // The Kana and Eisu keys: two key messages each, both on the release.
    ASSERT_TRUE(m_session.focusPage(*m_server));
    std::string mapError;
    ASSERT_TRUE(m_session.mapEisuKey(mapError)) << mapError;
    for (const char* key : {"Hiragana_Katakana", "Eisu_toggle"}) {
        EXPECT_TRUE(m_session.typeUntilKeyMessages(*m_server, key, 2)) << key;
    }
    std::vector<std::string> keyMessages;
    for (const zultest::ControlMessage& message : zultest::E2ESession::keyMessages(*m_server)) {
        keyMessages.push_back(message.text);
    }
    ASSERT_EQ(keyMessages.size(), 4u);
    const char* expected[4][3] = {{"Lang1", "KanjiMode", "keydown"},
                                  {"Lang1", "KanjiMode", "keyup"},
                                  {"Lang2", "Eisu", "keydown"},
                                  {"Lang2", "Eisu", "keyup"}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_NE(keyMessages[i].find(std::string("\"C\":\"") + expected[i][0] + "\""), std::string::npos)
            << keyMessages[i];
        EXPECT_NE(keyMessages[i].find(std::string("\"K\":\"") + expected[i][1] + "\""), std::string::npos)
            << keyMessages[i];
        EXPECT_NE(keyMessages[i].find(std::string("\"Evt\":\"") + expected[i][2] + "\""), std::string::npos)
            << keyMessages[i];
    }
}

// ------------------------------------------------------------ two screens

// A window manager closes windows as a user does (the window's close
// request), which a bare X server cannot.
zultest::TestXServer::Options withWindowManager() {
    zultest::TestXServer::Options options;
    options.windowManager = true;
    return options;
}

class TwoScreens : public ServerSession {
protected:
    TwoScreens() : ServerSession(withWindowManager()) {}

    // The screen shows that screen's stream somewhere: a flat place whose
    // colour reads as the screen's picture in two shots of the X screen,
    // with the frame number moving on between them (no still colour of a
    // page or a window frame does that, and the blend at another screen's
    // canvas edge is not flat).
    bool showsScreen(int wanted, std::string& error) {
        zultest::XwdImage first;
        if (!zultest::readXwd(m_x.screenFile(), first, error)) {
            return false;
        }
        std::this_thread::sleep_for(300ms);
        zultest::XwdImage second;
        if (!zultest::readXwd(m_x.screenFile(), second, error) || second.width != first.width ||
            second.height != first.height) {
            return false;
        }
        for (int y = 0; y < first.height; y += 8) {
            for (int x = 0; x < first.width; x += 8) {
                int frame = 0;
                int index = -1;
                int later = 0;
                int laterIndex = -1;
                if (zultest::streamAt(first, x, y, frame, index) && index == wanted &&
                    zultest::streamAt(second, x, y, later, laterIndex) && laterIndex == wanted &&
                    later != frame) {
                    return true;
                }
            }
        }
        error = "no moving picture of screen " + std::to_string(wanted);
        return false;
    }
};

// The server announces two screens: the web client's window.open gives a
// window per screen; the one that registers as screen 1 shows screen 1's
// picture beneath its page, and closing it ends screen 1's session at the
// server for good while the program runs on. (With more than one screen
// the main window shows none of them.)
TEST_F(TwoScreens, TheSecondScreensWindowShowsItAndClosingItEndsItsSession) {
    start(false, 2);
    if (HasFatalFailure()) {
        return;
    }
    auto opened = m_server->pages().waitForReport("screenwindows", kStartGuard);
    ASSERT_TRUE(opened) << zultest::readFile(m_log);
    EXPECT_EQ(opened->getValue<int>("count"), 2);
    ASSERT_TRUE(m_server->waitForVideoConnection(1, 60s)) << zultest::readFile(m_log);
    ASSERT_TRUE(m_server->waitForVideoConnection(0, 60s)) << zultest::readFile(m_log);
    std::string error;
    ASSERT_TRUE(zultest::waitUntil([&] { return showsScreen(1, error); }, 60s)) << error << "\n"
                                                                                << zultest::readFile(m_log);
    const std::string log = zultest::readFile(m_log);
    EXPECT_NE(log.find("Adding canvas 1"), std::string::npos) << log;

    // The user closes the screen's window.
    zultest::ProgramRun found = zultest::waitForWindow(m_x, "^Screen 1 - ", 30s);
    ASSERT_TRUE(found.finished && found.exitCode == 0)
        << found.err << zultest::xdotool(m_x, {"search", "--name", ".", "getwindowname", "%@"}).out;
    const std::string window = found.out.substr(0, found.out.find('\n'));
    ASSERT_TRUE(zultest::waitUntil(
        [&] {
            zultest::xdotool(m_x, {"windowactivate", "--sync", window, "key", "--clearmodifiers", "alt+F4"},
                             10s);
            return m_server->waitForVideoClosed(1, 2s);
        },
        60s))
        << zultest::readFile(m_log);
    ASSERT_TRUE(zultest::waitUntil(
        [&] {
            zultest::ProgramRun left =
                zultest::xdotool(m_x, {"search", "--onlyvisible", "--name", "^Screen 1 - "});
            return left.finished && left.exitCode != 0;
        },
        30s));
    const std::string after = zultest::readFile(m_log);
    EXPECT_NE(after.find("Received close-event, screen 1"), std::string::npos) << after;
    EXPECT_NE(after.find("Received screen-closed event for screen 1"), std::string::npos) << after;
    // The screen stays closed (no new video socket for it), and the program
    // runs on (the fixture's end checks it).
    EXPECT_FALSE(m_server->waitForVideoConnection(1, 3s));
}

} // namespace
