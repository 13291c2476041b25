// The real program as a user starts it: its own X server (Xvfb, no window
// manager unless a case needs one), a fresh HOME, a log file the test
// names, servers on loopback, every wait bounded, the program and the
// servers ended by their ids.
#include "support/DesktopSession.h"
#include "support/PageServer.h"
#include "support/ProcessHelpers.h"

#include <Poco/File.h>
#include <Poco/Glob.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <ostream>
#include <regex>
#include <set>

#ifndef ORVALE_CLIENT_PROGRAM
#error "ORVALE_CLIENT_PROGRAM must name the client program"
#endif

namespace {

using namespace std::chrono_literals;

const std::string kProgram = ORVALE_CLIENT_PROGRAM;
// The web engine's first start on two busy cores, with the sanitizers.
constexpr auto kStartGuard = 60s;

// The leak reports of the sanitizer build stop at what the web engine,
// fontconfig and the GL driver keep until the process ends; every leak of
// our own code still fails.
std::string leakSuppressions(const zultest::TempDir& dir) {
    const std::string file = dir.file("lsan.supp");
    zultest::writeFile(file,
                       "leak:libQt5WebEngineCore.so\nleak:libQt5WebEngineWidgets.so\nleak:libfontconfig.so\n"
                       "leak:libdbus-1.so\nleak:libudev.so\nleak:swrast_dri.so\nleak:libGLX_mesa.so\n"
                       "leak:libEGL_mesa.so\nleak:libQt5XcbQpa.so\nleak:libxcb\n");
    return file;
}

// What every case gives the program: the X server's variables, a HOME of
// its own, the OS version the User-Agent shows, the sanitizer's leak list.
std::map<std::string, std::string> programEnvironment(const zultest::TestXServer& x,
                                                      const zultest::TempDir& dir, const std::string& home,
                                                      std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {{"HOME", home},
                                              {"ORVALE_OS_VERSION", "13.1"},
                                              {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
                                              {"LSAN_OPTIONS", "suppressions=" + leakSuppressions(dir)}};
    for (auto& variable : extra) {
        env[variable.first] = variable.second;
    }
    return x.environment(env);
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

class RootRefusal : public testing::TestWithParam<RootCase> {};

TEST_P(RootRefusal, OnlyAnExplicitOneRuns) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs to run as root";
    }
    const RootCase& c = GetParam();
    zultest::TestXServer x;
    ASSERT_TRUE(x.running()) << x.error();
    zultest::TempDir dir;
    const std::string home = dir.makeDir("home");
    const std::string log = dir.file("client.log");
    std::map<std::string, std::string> full = programEnvironment(x, dir, home);
    full["QTWEBENGINE_DISABLE_SANDBOX"] = c.sandbox != nullptr ? c.sandbox : zultest::kUnsetVariable;
    // The quick OpenGL test ends a start that gets past the check by itself.
    zultest::BackgroundProgram client(kProgram, {kProgram, "--logFile=" + log, "--runOpenGLTest"}, full);
    ASSERT_TRUE(client.started());
    int exitCode = -1;
    if (c.runs) {
        ASSERT_TRUE(client.waitExit(exitCode, kStartGuard)) << client.err();
        EXPECT_EQ(exitCode, 0) << client.err();
        EXPECT_NE(zultest::readFile(log).find("No OpenGL problems detected"), std::string::npos);
        return;
    }
    EXPECT_TRUE(zultest::dismissBox(x, "Can't run Orvale Client as root",
                                    [&] { return client.waitExit(exitCode, 200ms); }));
    ASSERT_TRUE(client.waitExit(exitCode, kStartGuard)) << client.err();
    EXPECT_EQ(exitCode, 254);
    EXPECT_NE(
        client.err().find("Can't run Orvale Client as root.  Running as root isn't supported.  Please run "
                          "as a different user."),
        std::string::npos)
        << client.err();
    EXPECT_FALSE(Poco::File(log).exists());
    EXPECT_EQ(filesBelow(home), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Sandbox, RootRefusal,
                         testing::Values(RootCase{"One", "1", true}, RootCase{"True", "true", false},
                                         RootCase{"ZeroOne", "01", false}, RootCase{"Empty", "", false},
                                         RootCase{"Unset", nullptr, false}),
                         [](const testing::TestParamInfo<RootCase>& info) {
                             return std::string(info.param.name);
                         });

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
        zultest::ProgramRun shown = zultest::xdotool(
            x, {"search", "--sync", "--onlyvisible", "--name", "^Orvale Client$"}, kStartGuard);
        ASSERT_TRUE(shown.finished && shown.exitCode == 0)
            << client.err() << zultest::xdotool(x, {"search", "--name", ".", "getwindowname", "%@"}).out
            << zultest::xdotool(x, {"search", "--onlyvisible", "--name", "."}).out;
    }
    EXPECT_EQ(zultest::loopbackListenPorts(client.pid()), std::vector<uint16_t>());
    int exitCode = 0;
    EXPECT_FALSE(client.waitExit(exitCode, 10ms)) << "ended with " << exitCode << ": " << client.err();
}

INSTANTIATE_TEST_SUITE_P(
    Causes, WithoutNativeDecoding,
    testing::Values(
        WebGLCase{"RenderModeOff", {"--logFile={dir}/client.log", "--openGLRenderMode=off"}, true},
        // The native start-up fails when its log cannot be opened; the
        // address on the command line still loads.
        WebGLCase{"FailedNativeStart", {"--logFile={dir}/missing/client.log"}, true}),
    [](const testing::TestParamInfo<WebGLCase>& info) { return std::string(info.param.name); });

} // namespace
