// The real program in processes of its own: a throw-away HOME, a log file
// in a temporary directory, a time-out. Each case checks the exit status as
// a shell sees it, the output, the log and written files; and the password
// given on the command line appears in none of them.
#include "support/DesktopSession.h"
#include "support/PageServer.h"
#include "support/ProcessHelpers.h"

#include <Poco/File.h>
#include <Poco/Glob.h>

#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <set>

#ifndef ORVALE_CLIENT_PROGRAM
#error "ORVALE_CLIENT_PROGRAM must name the client program"
#endif

namespace {

const char* const kSecret = "s3cret";

struct ProgramCase {
    const char* name;
    std::vector<std::string> args; // "{dir}" is the case's directory, "{refused}" a port nobody listens on
    int exitCode;                  // as a shell sees it
    std::string out;               // standard output must contain it
    std::string err;               // standard error must contain it ("" for nothing at all)
    std::string logHas;            // the log file must contain it ("" for no check)
    std::string logLacks;          // the log must not contain it ("" for no check)
    std::string written;           // {dir}/written.xml must contain it ("" for no such file)
    // Gets past the native start-up into the desktop window: runs on an X
    // server of its own and ends with the quick OpenGL test.
    bool window = false;
};

std::ostream& operator<<(std::ostream& os, const ProgramCase& c) {
    return os << c.name;
}

std::string expand(std::string text, const std::string& dir, const std::string& refused) {
    for (const auto& placeholder :
         {std::make_pair(std::string("{dir}"), dir), std::make_pair(std::string("{refused}"), refused)}) {
        for (size_t pos = text.find(placeholder.first); pos != std::string::npos;
             pos = text.find(placeholder.first, pos)) {
            text.replace(pos, placeholder.first.size(), placeholder.second);
        }
    }
    return text;
}

class Program : public testing::TestWithParam<ProgramCase> {};

TEST_P(Program, Behaves) {
    const ProgramCase& c = GetParam();
    zultest::TempDir dir;
    const std::string home = dir.makeDir("home");
    const std::string refused = std::to_string(zultest::refusingPort());
    std::vector<std::string> args = {ORVALE_CLIENT_PROGRAM};
    for (const std::string& arg : c.args) {
        args.push_back(expand(arg, dir.path(), refused));
    }
    // The program refuses to run as root without this (tests run as root).
    std::map<std::string, std::string> env = {
        {"HOME", home}, {"ORVALE_OS_VERSION", "13.1"}, {"QTWEBENGINE_DISABLE_SANDBOX", "1"}};
    std::unique_ptr<zultest::TestXServer> x;
    if (c.window) {
        x = std::make_unique<zultest::TestXServer>();
        ASSERT_TRUE(x->running()) << x->error();
        env = x->environment(env);
        // In the sanitizer build: X's keyboard library copies counted,
        // unterminated names with strndup, which strict string checks
        // report, and the GL driver is unloaded before the leak report, so
        // its frames carry no module a suppression could name.
        env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=0:strict_string_checks=0";
        args.push_back("--runOpenGLTest");
    }
    zultest::ProgramRun run = zultest::runProgram(ORVALE_CLIENT_PROGRAM, args, env);
    ASSERT_TRUE(run.finished) << "out:\n" << run.out << "\nerr:\n" << run.err;
    EXPECT_EQ(run.exitCode, c.exitCode) << "out:\n" << run.out << "\nerr:\n" << run.err;
    EXPECT_NE(run.out.find(expand(c.out, dir.path(), refused)), std::string::npos) << run.out;
    if (c.err.empty()) {
        // Past the start-up the web engine and the GL driver have their say.
        if (!c.window) {
            EXPECT_EQ(run.err, "");
        }
    } else {
        EXPECT_NE(run.err.find(expand(c.err, dir.path(), refused)), std::string::npos) << run.err;
    }
    const std::string log = zultest::readFile(dir.file("client.log"));
    if (!c.logHas.empty()) {
        EXPECT_NE(log.find(expand(c.logHas, dir.path(), refused)), std::string::npos) << log;
    }
    if (!c.logLacks.empty()) {
        EXPECT_EQ(log.find(c.logLacks), std::string::npos) << log;
    }
    const std::string written = zultest::readFile(dir.file("written.xml"));
    if (c.written.empty()) {
        EXPECT_EQ(written, "");
    } else {
        EXPECT_NE(written.find(c.written), std::string::npos) << written;
    }

    EXPECT_EQ(run.out.find(kSecret), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(kSecret), std::string::npos) << run.err;
    std::set<std::string> files;
    Poco::Glob::glob(dir.path() + "/*", files);
    Poco::Glob::glob(home + "/*", files);
    for (const std::string& file : files) {
        EXPECT_EQ(zultest::readFile(file).find(kSecret), std::string::npos) << file;
    }
}

const std::string kLog = "--logFile={dir}/client.log";
const std::string kPassword = std::string("--password=") + kSecret;
const std::string kUsage = "usage: ";
const std::string kCaught = "Caught exception: '";
// The program got past its native start-up and ended with the quick
// OpenGL test.
const std::string kComplete = "";

INSTANTIATE_TEST_SUITE_P(
    Cases, Program,
    testing::Values(
        ProgramCase{"Help", {"--help", kPassword}, 0, kUsage, "", "", "", ""},
        // Help comes before the render mode is checked.
        ProgramCase{"HelpBeforeRenderMode",
                    {"--help", "--openGLRenderMode=fast", kPassword},
                    0,
                    kUsage,
                    "",
                    "",
                    "",
                    ""},
        // The version needs no log: the logger is not started.
        ProgramCase{"VersionWithUnwritableLog",
                    {"--version", "--logFile={dir}/missing/client.log", kPassword},
                    0,
                    "14.0.0.0\n",
                    "",
                    "",
                    "",
                    ""},
        ProgramCase{
            "ExtendedVersion", {"--version-ext"}, 0, "Version: 14.0.0.0, build on 'MacOS ", "", "", "", ""},
        ProgramCase{
            "UnknownOption", {kPassword, "--bogus=1"}, 253, kUsage, kCaught + "Unknown option", "", "", ""},
        ProgramCase{"UnknownShortOptionWithGluedValue", {"-xs3cret"}, 253, kUsage, kCaught, "", "", ""},
        ProgramCase{"OptionGivenTwice", {kPassword, kPassword}, 253, kUsage, kCaught, "", "", ""},
        ProgramCase{"MissingArgument", {"--logLevel"}, 253, kUsage, kCaught, "", "", ""},
        ProgramCase{"ServerThatIsNoAddress",
                    {"--server=https://bob:s3cret@host.example:99999/"},
                    253,
                    kUsage,
                    kCaught,
                    "",
                    "",
                    ""},
        ProgramCase{"InvalidRenderMode",
                    {kLog, "--openGLRenderMode=fast", kPassword},
                    255,
                    "",
                    "",
                    "Invalid value for OpenGL rendering: 'fast', please use 'normal','quads', 'off'",
                    "",
                    ""},
        ProgramCase{"LinkUserBesideOption",
                    {"--user=alice", kPassword, "qwk://host.example/?user=bob"},
                    254,
                    "",
                    "Aborting.  Only one username argument is allowed at a time",
                    "",
                    "",
                    ""},
        ProgramCase{"LinkWithUnusableSecure",
                    {"qwk://host.example/?secure=maybe"},
                    254,
                    "",
                    "Aborting.  URI's 'secure' argument must be 'true' or 'false'.",
                    "",
                    "",
                    ""},
        ProgramCase{"LinkCarryingAServer",
                    {"qwk://host.example/?server=https://other.example/"},
                    254,
                    "",
                    "Aborting.  Only one server URI argument is allowed at a time",
                    "",
                    "",
                    ""},
        ProgramCase{"TwoServers",
                    {"--server=https://a.example/", "https://b.example/"},
                    254,
                    "",
                    "Aborting.  Only one server URI argument is allowed at a time",
                    "",
                    "",
                    ""},
        // A link cannot switch certificate checks off; the rest goes on.
        ProgramCase{"LinkCannotIgnoreCertificateErrors",
                    {kLog, "--logLevel=debug", kPassword, "qwk://127.0.0.1:{refused}/?ignoreSSLError=true"},
                    0,
                    kComplete,
                    "Setting 'ignoreSSLError' with the URI is not currently supported.  Ignoring.",
                    "Can't access server, URL 'https://127.0.0.1:{refused}/'",
                    "ignoring SSL Certificate errors",
                    "",
                    true},
        ProgramCase{"LinkPasswordIsRefused",
                    {kLog, "qwk://127.0.0.1:{refused}/?password=s3cret&user=alice&secure=false"},
                    0,
                    kComplete,
                    "Setting 'password' with the URI is not currently supported.  Ignoring.",
                    "Can't access server, URL 'http://127.0.0.1:{refused}/'",
                    "",
                    "",
                    true},
        ProgramCase{"PositionalThatIsNoAddress",
                    {kLog, "--logLevel=trace", kPassword, "http://[bad"},
                    0,
                    kComplete,
                    kCaught,
                    "Orvale Client 14.0.0 started with PID ",
                    "Retrieving page",
                    "",
                    true},
        ProgramCase{"WritesTheConfigurationWithoutPassword",
                    {kLog, "--logLevel=trace", "--user=alice", kPassword, "--writeConfig={dir}/written.xml"},
                    0,
                    "",
                    "",
                    "Writing config file",
                    "",
                    "<Username>alice</Username>"},
        ProgramCase{"WriteIntoAMissingDirectoryFails",
                    {kLog, kPassword, "--writeConfig={dir}/missing/written.xml"},
                    1,
                    "",
                    "{dir}/missing/written.xml",
                    "",
                    "",
                    ""},
        ProgramCase{"RunsTheStartUpAndEnds",
                    {kLog, "--logLevel=trace", kPassword},
                    0,
                    kComplete,
                    "",
                    "NativeClient: Initialized",
                    "",
                    "",
                    true}),
    [](const testing::TestParamInfo<ProgramCase>& info) { return std::string(info.param.name); });

TEST(ProgramHelp, FirstLinesNameTheProgramAndItsBuild) {
    zultest::TempDir dir;
    zultest::ProgramRun run =
        zultest::runProgram(ORVALE_CLIENT_PROGRAM, {ORVALE_CLIENT_PROGRAM, "--help"},
                            {{"HOME", dir.path()}, {"QTWEBENGINE_DISABLE_SANDBOX", "1"}});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    std::vector<std::string> lines = zultest::splitLines(run.out);
    ASSERT_GE(lines.size(), 3u) << run.out;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\S+ \(x64\), version 14\.0\.0-[0-9a-f]{8})")))
        << lines[0];
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "usage: orvale-client [OPTIONS] [URI]");
    for (const char* option :
         {"--help", "--version-ext", "--logLevel=level", "--server=uri", "--password=password",
          "--ignoreSSLError[=true|false]", "--runDecoderTest[=iterations]",
          "--openGLRenderMode=normal|quads|off", "--writeFullConfig[=filename]"}) {
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
    }
}

// Root with no display to show the refusal on, as in a shell over ssh: the
// line on standard error and the refusal's exit code, never an abort in the
// GUI library. The command line's own answers come first: help and the
// version texts (they write nothing and start nothing), and the reason a
// command line is refused. Everything else is refused before a file is
// written.
TEST(RootWithoutADisplay, AnswersHelpAndVersionAndRefusesTheRest) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs to run as root";
    }
    const std::string unserved = zultest::unservedDisplay();
    ASSERT_FALSE(unserved.empty());
    const std::string refusal = "Can't run Orvale Client as root.  Running as root isn't supported.  Please "
                                "run as a different user.\n";
    struct Case {
        const char* name;
        std::string display;  // empty: unset
        const char* platform; // QT_QPA_PLATFORM, null: unset
        std::vector<std::string> args;
        int exitCode;    // as a shell sees it
        std::string out; // standard output must contain it ("" for nothing at all)
        std::string err; // standard error must contain it
    };
    const std::string usage = "usage: orvale-client [OPTIONS] [URI]";
    const Case cases[] = {
        {"NoDisplay", "", nullptr, {}, 254, "", refusal},
        {"NoDisplayXcb", "", "xcb", {"--server=https://127.0.0.1:9/"}, 254, "", refusal},
        {"DisplayNobodyServes", unserved, nullptr, {"--kiosk"}, 254, "", refusal},
        {"WriteConfigIsRefused", "", nullptr, {"--writeConfig={dir}/written.xml"}, 254, "", refusal},
        {"Help", "", nullptr, {"--help"}, 0, usage, ""},
        {"HelpShort", unserved, nullptr, {"-h", "--writeConfig={dir}/written.xml"}, 0, usage, ""},
        {"Version", "", nullptr, {"--version"}, 0, "14.0.0.0\n", ""},
        {"VersionShort", unserved, nullptr, {"-v"}, 0, "14.0.0.0\n", ""},
        {"VersionExt", "", "xcb", {"--version-ext"}, 0, "Version: 14.0.0.0, build on '", ""},
        {"VersionExtShort", "", nullptr, {"-V"}, 0, "OS: ", ""},
        {"RefusedCommandLine", "", nullptr, {"--no-such-option"}, 253, usage, "Caught exception: '"},
    };
    for (const Case& c : cases) {
        zultest::TempDir dir;
        const std::string home = dir.makeDir("home");
        const std::string log = dir.file("client.log");
        std::vector<std::string> args = {ORVALE_CLIENT_PROGRAM, "--logFile=" + log};
        for (const std::string& arg : c.args) {
            args.push_back(expand(arg, dir.path(), ""));
        }
        std::map<std::string, std::string> env = {
            {"HOME", home},
            {"DISPLAY", c.display.empty() ? zultest::kUnsetVariable : c.display},
            {"WAYLAND_DISPLAY", zultest::kUnsetVariable},
            {"QT_QPA_PLATFORM", c.platform != nullptr ? c.platform : zultest::kUnsetVariable},
            {"QTWEBENGINE_DISABLE_SANDBOX", zultest::kUnsetVariable}};
        zultest::BackgroundProgram client(ORVALE_CLIENT_PROGRAM, args, env);
        ASSERT_TRUE(client.started()) << c.name;
        int exitCode = -1;
        ASSERT_TRUE(client.waitExit(exitCode)) << c.name << "\n" << client.err();
        EXPECT_EQ(exitCode, c.exitCode) << c.name << "\n" << client.err();
        if (c.out.empty()) {
            EXPECT_EQ(client.out(), "") << c.name;
        } else {
            EXPECT_NE(client.out().find(c.out), std::string::npos) << c.name << "\n" << client.out();
        }
        if (c.err.empty()) {
            EXPECT_EQ(client.err(), "") << c.name;
        } else {
            EXPECT_NE(client.err().find(c.err), std::string::npos) << c.name << "\n" << client.err();
        }
        if (c.err != refusal) {
            EXPECT_EQ(client.err().find("Can't run"), std::string::npos) << c.name << "\n" << client.err();
        }
        EXPECT_FALSE(Poco::File(log).exists()) << c.name;
        EXPECT_FALSE(Poco::File(dir.file("written.xml")).exists()) << c.name;
        std::set<std::string> files;
        Poco::Glob::glob(home + "/*", files, Poco::Glob::GLOB_DOT_SPECIAL);
        EXPECT_TRUE(files.empty()) << c.name;
    }
}

} // namespace
