/*
 * Tests the system-information helpers: the application directory, the OS version and platform
 * read from ORVALE_OS_VERSION (or from the host's os-release when it is unset), the
 * build-environment text and its log lines, and cutting text at a line feed. Version and platform
 * answers are kept by the process after the first good read, as the tests show. So most cases run
 * their calls through zultest::runInChild, which gives each case a fresh process whose earlier
 * reads cannot decide the result. Expected values are built the same way the code under test
 * prints them and are compared as whole strings.
 */
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/system/ZulSystemInfo.h"
#include "platform/Platform.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"

#include <Poco/Message.h>

#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// realpath resolves /proc/self/exe to this test executable's real path; the substring keeps the
// directory with its trailing slash, and a failed realpath gives an empty string, because rfind's
// npos plus one wraps to 0.
std::string ownDirectory() {
    char resolved[PATH_MAX];
    std::string exe = realpath("/proc/self/exe", resolved) != nullptr ? resolved : "";
    return exe.substr(0, exe.rfind('/') + 1);
}

// The expected "|dir|dir" says a null argument yields an empty string, while any non-null argument
// yields the executable's directory whatever its text.
TEST(AppDir, ComesFromTheOperatingSystemNotTheProgramPath) {
    std::string result = zultest::runInChild([] {
        // Where the program was started from and what argv[0] says have no
        // say in where it lives.
        chdir("/tmp");
        std::string first = zul::zulAppDir(nullptr);
        std::string second = zul::zulAppDir("orvale-client");
        std::string third = zul::zulAppDir("/elsewhere/bin/tool");
        return first + "|" + second + "|" + third;
    });
    std::string dir = ownDirectory();
    EXPECT_EQ(result, "|" + dir + "|" + dir);
}

// One version answer with what it must produce: major, minor and patch, with missing parts read as
// 0 and all three -1 for an unreadable answer, plus the four release checks in the order they are
// printed.
struct VersionCase {
    const char* answer;
    int major;
    int minor;
    int patch;
    bool mojave;
    bool catalina;
    bool bigSur;
    bool monterey;
};

// Lets gtest print a failing case as its quoted answer text rather than as raw bytes of the
// struct.
void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << '"' << c.answer << '"';
}

class OSVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(OSVersion, ReadsTheProductVersionWithoutThrowing) {
    const VersionCase& c = GetParam();
    std::string result = zultest::runInChild([&] {
        setenv("ORVALE_OS_VERSION", c.answer, 1);
        // Starting at 7 shows that getOSVersion overwrites all three outputs, also with 0 or -1.
        int major = 7;
        int minor = 7;
        int patch = 7;
        zul::getOSVersion(&major, &minor, &patch);
        std::ostringstream out;
        out << major << " " << minor << " " << patch << " " << zul::getOSVersionString() << " "
            << zul::isMojaveOrAbove() << zul::isCatalinaOrAbove() << zul::isBigSur()
            << zul::isMontereyOrAbove();
        return out.str();
    });
    std::ostringstream expected;
    expected << c.major << " " << c.minor << " " << c.patch << " " << c.major << "." << c.minor << "."
             << c.patch << " " << c.mojave << c.catalina << c.bigSur << c.monterey;
    EXPECT_EQ(result, expected.str());
}

// Traced cases: "14.1" gives 14 1 0, surrounding blanks and a trailing line feed are dropped, and
// 11.7.10 passes the Big Sur check but not the Monterey one, while 10.14.6 passes only Mojave.
INSTANTIATE_TEST_SUITE_P(Answers, OSVersion,
                         ::testing::Values(VersionCase{"13.5.2\n", 13, 5, 2, true, true, false, true},
                                           VersionCase{"14.1", 14, 1, 0, true, true, false, true},
                                           VersionCase{" 11.7.10 \n", 11, 7, 10, true, true, true, false},
                                           VersionCase{"10.14.6", 10, 14, 6, true, false, false, false},
                                           VersionCase{"10.15", 10, 15, 0, true, true, false, false},
                                           VersionCase{"10.13.6", 10, 13, 6, false, false, false, false},
                                           // A minor number alone never passes a release test.
                                           VersionCase{"9.14", 9, 14, 0, false, false, false, false},
                                           VersionCase{"5.15.0", 5, 15, 0, false, false, false, false},
                                           // Linux distributions often give a major number only.
                                           VersionCase{"12", 12, 0, 0, true, true, false, true},
                                           VersionCase{"14\n", 14, 0, 0, true, true, false, true},
                                           VersionCase{"13.5.2\nextra", 13, 5, 2, true, true, false, true},
                                           VersionCase{"abc", -1, -1, -1, false, false, false, false},
                                           VersionCase{"14.x", -1, -1, -1, false, false, false, false},
                                           VersionCase{"14.1.beta", -1, -1, -1, false, false, false, false},
                                           VersionCase{"-3.1", -1, -1, -1, false, false, false, false},
                                           VersionCase{"", -1, -1, -1, false, false, false, false},
                                           VersionCase{"\n", -1, -1, -1, false, false, false, false}));

// "junk" reads as -1.-1.-1 and is not kept, so "13.1" is read next and gives 13.1.0; that result
// is kept, so the later "15.0.1" is ignored.
TEST(OSVersion, AnUnreadableVersionIsTriedAgainAReadOneIsKept) {
    std::string result = zultest::runInChild([] {
        setenv("ORVALE_OS_VERSION", "junk", 1);
        std::string first = zul::getOSVersionString();
        setenv("ORVALE_OS_VERSION", "13.1", 1);
        std::string second = zul::getOSVersionString();
        setenv("ORVALE_OS_VERSION", "15.0.1", 1);
        std::string third = zul::getOSVersionString();
        return first + " " + second + " " + third;
    });
    EXPECT_EQ(result, "-1.-1.-1 13.1.0 13.1.0");
}

// Needs a VERSION_ID in /etc/os-release; otherwise the case is skipped rather than failed.
TEST(OSVersion, DefaultsToTheHostsOsRelease) {
    std::string content = zultest::readFile("/etc/os-release");
    std::string versionId;
    if (!zul::platform::osReleaseVersionId(content, versionId)) {
        GTEST_SKIP() << "the host names no VERSION_ID";
    }
    std::string result = zultest::runInChild([] {
        unsetenv("ORVALE_OS_VERSION");
        return zul::getOSVersionString() + "|" + zul::getOSPlatform();
    });
    // Only the major part of the version string is compared, up to its first dot; for VERSION_ID
    // "22.04" the string must start with "22.", while the platform name carries "22.04" exactly as
    // written.
    std::string major = versionId.substr(0, versionId.find('.'));
    EXPECT_EQ(result.substr(0, major.size() + 1), major + ".");
    EXPECT_EQ(result.substr(result.find('|') + 1), "MacOS " + versionId);
}

// An answer text and the platform name getOSPlatform must give for it.
struct PlatformCase {
    const char* answer;
    const char* platform;
};

void PrintTo(const PlatformCase& c, std::ostream* os) {
    *os << '"' << c.answer << '"';
}

class OSPlatform : public ::testing::TestWithParam<PlatformCase> {};

// The second call, after the answer changes to 99.9, must still give the first name, so the first
// call fixes the platform for the process.
TEST_P(OSPlatform, NamesTheProductVersion) {
    std::string result = zultest::runInChild([&] {
        setenv("ORVALE_OS_VERSION", GetParam().answer, 1);
        std::string first = zul::getOSPlatform();
        setenv("ORVALE_OS_VERSION", "99.9", 1);
        return first + "|" + zul::getOSPlatform();
    });
    EXPECT_EQ(result, std::string(GetParam().platform) + "|" + GetParam().platform)
        << "decided by the first call";
}

// "7\n" and "" both give a bare "MacOS", while "12" gives "MacOS 12"; leading blanks and line
// feeds are skipped, so "  \n14.1\n" names 14.1.
INSTANTIATE_TEST_SUITE_P(Answers, OSPlatform,
                         ::testing::Values(PlatformCase{" 13.5.2 \n", "MacOS 13.5.2"},
                                           PlatformCase{"12", "MacOS 12"}, PlatformCase{"7\n", "MacOS"},
                                           PlatformCase{"", "MacOS"},
                                           PlatformCase{"  \n14.1\n", "MacOS 14.1"}));

// The first line names the compiler, C++ standard 201703, the Poco version and an OpenSSL version
// beginning 0x3; the second holds the build date and time.
TEST(BuildInfo, TwoLinesEndingWithDateAndTimeRunTogether) {
    std::string text = zul::logDevEnvString(false);
    size_t lineFeed = text.find('\n');
    ASSERT_NE(lineFeed, std::string::npos) << text;
    std::string first = text.substr(0, lineFeed);
    std::string second = text.substr(lineFeed + 1);
    EXPECT_TRUE(first.rfind("gcc ", 0) == 0 || first.rfind("clang ", 0) == 0) << first;
    EXPECT_NE(first.find(", c++ 201703, poco 1."), std::string::npos) << first;
    EXPECT_NE(first.find(", openssl 0x3"), std::string::npos) << first;
    // "Build: " + "Mmm dd yyyy" + "hh:mm:ss", with no blank between year and hours.
    ASSERT_EQ(second.size(), 26u) << second;
    EXPECT_EQ(second.substr(0, 7), "Build: ");
    // Index 7 is the month's capital letter, and 10 and 13 are the blanks of "Mmm dd yyyy", which
    // fills indexes 7 to 17.
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(second[7])) && second[10] == ' ' && second[13] == ' ')
        << second;
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(second[14]))) << second;
    // Index 18 is the first hour digit, directly after the year's last digit at 17, and the colons
    // of "hh:mm:ss" sit at 20 and 23, so 26 characters in all.
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(second[18]))) << second;
    EXPECT_EQ(second[20], ':');
    EXPECT_EQ(second[23], ':');
}

// The tool lines are appended after the text that logDevEnvString(false) returns, which must stay
// at its start.
TEST(BuildInfo, ToolLinesOnRequest) {
    std::string text = zul::logDevEnvString(true);
    EXPECT_EQ(text.find(zul::logDevEnvString(false)), 0u);
    EXPECT_NE(text.find("\nCMake: 3."), std::string::npos) << text;
    EXPECT_NE(text.find("\nGit: "), std::string::npos);
    EXPECT_NE(text.find("\nNASM: "), std::string::npos);
    EXPECT_NE(text.find("\nClosure Compiler "), std::string::npos);
    // The YASM line is checked only on a host with no yasm on its PATH.
    if (system("command -v yasm >/dev/null 2>&1") != 0) {
        EXPECT_EQ(text.find("YASM"), std::string::npos) << "an empty YASM version leaves the line out";
    }
}

TEST(BuildInfo, BuildPlatformNamesTheBuildingSystem) {
    std::string versionId;
    zul::platform::osReleaseVersionId(zultest::readFile("/etc/os-release"), versionId);
    // With no VERSION_ID the name is a bare "MacOS"; otherwise the ID follows it after one blank.
    EXPECT_EQ(zul::getBuildPlatform(), versionId.empty() ? "MacOS" : "MacOS " + versionId);
}

// With capture at trace level, logDevEnv writes the build text at trace and the start line at
// debug.
TEST(BuildInfo, LogsTheEnvironmentAndThePlatform) {
    setenv("ORVALE_OS_VERSION", "13.5.2", 1);
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_TRACE);
    zul::logDevEnv();
    EXPECT_TRUE(capture.channel().contains(zul::logDevEnvString(false), Poco::Message::PRIO_TRACE));
    EXPECT_TRUE(capture.channel().contains("Started on 'MacOS 13.5.2'", Poco::Message::PRIO_DEBUG));

    capture.channel().clear();
    // At information level only the CONF feature line passes; m_featureDebug is reset before the
    // expectations, so a failing one leaves no feature debugging set for later tests.
    capture.setLevel(Poco::Message::PRIO_INFORMATION);
    zul::ZulLogger::m_featureDebug = zul::ZUL_COMP_CONF;
    zul::logDevEnv();
    zul::ZulLogger::m_featureDebug = 0;
    EXPECT_TRUE(capture.channel().contains("CONF:Started on 'MacOS 13.5.2'", Poco::Message::PRIO_INFORMATION))
        << capture.channel().dump();
    // Exactly one captured line shows that the trace and debug lines were filtered out at this
    // level.
    EXPECT_EQ(capture.channel().lines().size(), 1u);
}

// Writable arrays are used because the text is given as a char pointer; with no line feed the text
// comes back whole, and null comes back as null.
TEST(CleanLineEnd, EndsTheTextAtTheFirstLineFeed) {
    char text[] = "13.5.2\nmore\n";
    EXPECT_STREQ(zul::cleanLineEnd(text), "13.5.2");
    char plain[] = "no line feed";
    EXPECT_STREQ(zul::cleanLineEnd(plain), "no line feed");
    EXPECT_EQ(zul::cleanLineEnd(nullptr), nullptr);
}

} // namespace
