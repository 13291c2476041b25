// Run-time directories and the expansion of ${NAME} references.
#include "common/config/ZulBaseRunConfig.h"
#include "common/core/ZulCompToken.h"
#include "common/core/ZulUtils.h"
#include "common/system/ZulFileAccess.h"
#include "platform/Platform.h"
#include "platform/RuntimeDirs.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"

#include <Poco/Path.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>

using zul::ZulBaseRunConfig;

namespace {

// Priority numbers the capture channel is asked to match for information and warning lines.
constexpr int kInformation = 6;
constexpr int kWarning = 4;

// The cases of a suite share one process: a case that moves the working
// directory puts it back where it found it.
class ScopedWorkingDirectory {
public:
    // Saves the working directory on construction. The destructor moves back and reports a
    // non-fatal failure if it cannot.
    ScopedWorkingDirectory() : m_saved(Poco::Path::current()) {}
    ~ScopedWorkingDirectory() {
        if (!zul::ChangeCurrentDirectory(m_saved)) {
            ADD_FAILURE() << "can't return to " << m_saved;
        }
    }
    // Copying would restore the same directory twice.
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

private:
    std::string m_saved;
};

// The variables the expansion cases use; none of them is set otherwise.
void setTestEnvironment() {
    // The overwrite flag 1 replaces values left over from an earlier case in the same process.
    setenv("ORVT_A", "va", 1);
    setenv("ORVT_B", "vb", 1);
    // A value that holds a reference itself, for the nested case.
    setenv("ORVT_NESTED", "${ORVT_B}/n", 1);
    setenv("ORVT_BRACE", "{x", 1);
    // Self, mutual and growing references drive the loop cases.
    setenv("ORVT_SELF", "${ORVT_SELF}", 1);
    setenv("ORVT_PING", "${ORVT_PONG}", 1);
    setenv("ORVT_PONG", "${ORVT_PING}", 1);
    setenv("ORVT_GROW", "x${ORVT_GROW}", 1);
    // Unset, so the unknown name really is unknown and the configuration is the only source for
    // ORVT_FROMCONF.
    unsetenv("ORVT_UNKNOWN");
    unsetenv("ORVT_FROMCONF");
}

struct ExpandCase {
    const char* name;
    const char* text;
    const char* expected;
};

std::ostream& operator<<(std::ostream& os, const ExpandCase& c) {
    return os << c.name;
}

class RunConfigExpand : public testing::TestWithParam<ExpandCase> {};

TEST_P(RunConfigExpand, ResolvesReferences) {
    setTestEnvironment();
    zultest::ScopedConfig config;
    // Names under the env element of system.xml serve as variables when the environment lacks
    // them.
    config.loadXml("system.xml", "<system><env><ORVT_FROMCONF>fromconf</ORVT_FROMCONF></env></system>");
    EXPECT_EQ(ZulBaseRunConfig::expandEnvironmentString(GetParam().text), GetParam().expected);
}

// References resolve from the environment, then from configuration. One unknown name leaves the
// whole text untouched, including later known references. A value's own braces are not read as a
// new reference. Only "${" with a non-empty name and a closing brace starts one, and a stray "}"
// before it is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunConfigExpand,
    testing::Values(ExpandCase{"Plain", "${ORVT_A}/x", "va/x"},
                    ExpandCase{"TwoReferencesFirstFirst", "${ORVT_A}/${ORVT_B}", "va/vb"},
                    ExpandCase{"UnknownStopsEverything", "${ORVT_UNKNOWN}/${ORVT_B}",
                               "${ORVT_UNKNOWN}/${ORVT_B}"},
                    ExpandCase{"FromConfigurationKey", "${ORVT_FROMCONF}/y", "fromconf/y"},
                    ExpandCase{"NestedReference", "${ORVT_NESTED}", "vb/n"},
                    ExpandCase{"ValueWithLoneBrace", "${ORVT_A}${ORVT_BRACE}", "va{x"},
                    ExpandCase{"NoDollarNoReference", "x{ORVT_A}", "x{ORVT_A}"},
                    ExpandCase{"BraceFirst", "{ORVT_A}", "{ORVT_A}"}, ExpandCase{"EmptyName", "${}", "${}"},
                    ExpandCase{"ClosingBraceBeforeOpening", "a}b${ORVT_A}", "a}bva"},
                    ExpandCase{"Unclosed", "${ORVT_A", "${ORVT_A"},
                    ExpandCase{"NoReference", "/plain/path", "/plain/path"}),
    [](const testing::TestParamInfo<ExpandCase>& info) { return std::string(info.param.name); });

TEST(RunConfig, UnknownNameIsLoggedUnderConf) {
    setTestEnvironment();
    zultest::ScopedLogCapture capture;
    // Turns on the CONF feature trace so the failed lookup is logged at the information level.
    zul::ZulLogger::m_featureTrace = zul::ZUL_COMP_CONF;
    EXPECT_EQ(ZulBaseRunConfig::expandEnvironmentString("${ORVT_UNKNOWN}"), "${ORVT_UNKNOWN}");
    EXPECT_TRUE(
        capture.channel().contains("CONF:Variable ORVT_UNKNOWN not found in environment", kInformation))
        << capture.channel().dump();
}

struct LoopCase {
    const char* name;
    const char* text;
    const char* expected;
};

std::ostream& operator<<(std::ostream& os, const LoopCase& c) {
    return os << c.name;
}

class RunConfigLoop : public testing::TestWithParam<LoopCase> {};

// A name that refers to itself, directly or through another, must end the
// expansion after the bound instead of recursing.
TEST_P(RunConfigLoop, StopsAfterTheBoundWithTheTextReached) {
    setTestEnvironment();
    zultest::ScopedLogCapture capture;
    EXPECT_EQ(ZulBaseRunConfig::expandEnvironmentString(GetParam().text), GetParam().expected);
    // In every loop case the warning reports the passes and the self-reference.
    EXPECT_TRUE(capture.channel().contains("passes: a variable refers to itself", kWarning));
}

// Self and mutual loops end with the starting text. The growing case gains one x per pass, so the
// number of leading x characters shows where the bound stopped it.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunConfigLoop,
    testing::Values(LoopCase{"Self", "${ORVT_SELF}", "${ORVT_SELF}"},
                    LoopCase{"Mutual", "${ORVT_PING}", "${ORVT_PING}"},
                    LoopCase{"Growing", "${ORVT_GROW}", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx${ORVT_GROW}"}),
    [](const testing::TestParamInfo<LoopCase>& info) { return std::string(info.param.name); });

struct ContractCase {
    const char* name;
    const char* relative; // below the temporary directory; "" means "/opt/f"
    const char* expected;
};

std::ostream& operator<<(std::ostream& os, const ContractCase& c) {
    return os << c.name;
}

class RunConfigContract : public testing::TestWithParam<ContractCase> {};

// The working directory is tmp/a/w, so paths below tmp/a/w or tmp/a can be written relative to it.
TEST_P(RunConfigContract, ShortensByWholeSegments) {
    zultest::TempDir tmp;
    ScopedWorkingDirectory restore;
    std::string cwd = tmp.makeDir("a/w");
    ASSERT_TRUE(zul::ChangeCurrentDirectory(cwd));
    // An empty relative field selects a path outside the temporary directory.
    std::string text = GetParam().relative[0] == '\0' ? "/opt/f" : tmp.path() + "/" + GetParam().relative;
    std::string expected = GetParam().expected;
    // "TEMP/" stands for the temporary directory. substr(4) keeps the slash, so "TEMP/ab/f"
    // becomes tmp followed by "/ab/f".
    if (expected.compare(0, 5, "TEMP/") == 0) {
        expected = tmp.path() + expected.substr(4);
    }
    EXPECT_EQ(ZulBaseRunConfig::contractByEnvironmentSetting(text), expected);
}

// "ab/f" starts with the same letter as the segment "a" but is not that whole segment, so it stays
// absolute. In "a/w/x/a/w/f" only the leading match is replaced, giving "./x/a/w/f".
INSTANTIATE_TEST_SUITE_P(Cases, RunConfigContract,
                         testing::Values(ContractCase{"BelowWorkingDirectory", "a/w/f", "./f"},
                                         ContractCase{"BelowParent", "a/v/f", "../v/f"},
                                         ContractCase{"SiblingWithCommonPrefix", "ab/f", "TEMP/ab/f"},
                                         ContractCase{"OnlyThePrefixIsReplaced", "a/w/x/a/w/f", "./x/a/w/f"},
                                         ContractCase{"Elsewhere", "", "/opt/f"}),
                         [](const testing::TestParamInfo<ContractCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(RunConfig, CleanPathNormalisesSegments) {
    // Double slashes and "." vanish, and "c/.." cancels out. A trailing slash survives, "~"
    // expands to the home directory, and a leading ".." of a relative path stays.
    EXPECT_EQ(ZulBaseRunConfig::cleanPath("/a//b/./c/../d"), "/a/b/d");
    EXPECT_EQ(ZulBaseRunConfig::cleanPath("/a/b/"), "/a/b/");
    EXPECT_EQ(ZulBaseRunConfig::cleanPath("~/x.log"), Poco::Path::home() + "x.log");
    EXPECT_EQ(ZulBaseRunConfig::cleanPath("../x/./y"), "../x/y");
}

TEST(RunConfig, ProgramDirectoriesComeFromTheExecutable) {
    std::string exe = zul::zulCanonicalPath(zul::platform::executablePath());
    ASSERT_FALSE(exe.empty());
    std::string bin = ZulBaseRunConfig::binPath();
    ASSERT_FALSE(bin.empty());
    EXPECT_EQ(bin.back(), '/');
    // The program directory ends in a slash and is a prefix of the canonical path of the
    // executable.
    EXPECT_EQ(exe.compare(0, bin.size(), bin), 0) << exe << " " << bin;
    EXPECT_EQ(ZulBaseRunConfig::runPath(), bin);
    // Contents/MacOS/ beside Contents/Resources/.
    Poco::Path parent(bin);
    // popDirectory drops the last directory, so Resources sits beside the program directory under
    // the same parent.
    parent.popDirectory();
    EXPECT_EQ(ZulBaseRunConfig::configPath(), parent.toString() + "Resources/");
}

TEST(RunConfig, LogDirectoryIsTheFirstOneThatCanBeWritten) {
    zultest::TempDir tmp;
    zultest::writeFile(tmp.file("plainfile"), "x");
    // A directory below a regular file can never be created, even by root.
    std::string blocked = tmp.file("plainfile") + "/log/";
    std::string fallback = tmp.path() + "/state/orvale-client";
    // The first candidate cannot be created, so the second is created and returned with a trailing
    // slash.
    EXPECT_EQ(zul::platform::chooseWritableDirectory({blocked, fallback}), fallback + "/");
    struct stat st;
    ASSERT_EQ(stat(fallback.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // A directory created this way is private to its owner.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // When no candidate works, or the only one is relative, the answer is empty.
    EXPECT_EQ(zul::platform::chooseWritableDirectory({blocked}), "");
    EXPECT_EQ(zul::platform::chooseWritableDirectory({"relative/dir"}), "");
}

TEST(RunConfig, UserStateDirectoryFollowsXdgStateHome) {
    setenv("HOME", "/home/tester", 1);
    setenv("XDG_STATE_HOME", "/x/state", 1);
    // An absolute XDG_STATE_HOME is used with the name appended. A relative one is ignored like an
    // unset one, and HOME/.local/state takes its place.
    EXPECT_EQ(zul::platform::userStateDirectory("orvale-client"), "/x/state/orvale-client/");
    setenv("XDG_STATE_HOME", "relative/state", 1);
    EXPECT_EQ(zul::platform::userStateDirectory("orvale-client"), "/home/tester/.local/state/orvale-client/");
    unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(zul::platform::userStateDirectory("orvale-client"), "/home/tester/.local/state/orvale-client/");
}

TEST(RunConfig, LogPathFallsBackToTheUserStateDirectory) {
    // The system log directory is writable only by root; the copy runs as an
    // ordinary user, so the test never creates anything under /var/log.
    zultest::TempDir tmp;
    // The child may run as another user, so it must be able to create the state directory inside
    // tmp.
    ASSERT_EQ(chmod(tmp.path().c_str(), 0777), 0);
    // The child process takes the privilege drop and the environment change, leaving the test
    // process untouched. Its result comes back as a string, "ok" on success.
    std::string answer = zultest::runInChild([&tmp] {
        // A child running as root gives up its privileges first, so the system log directory is
        // refused as it would be for an ordinary user.
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            return std::string("can't drop privileges");
        }
        // If /var/log is writable anyway, the fallback would never be reached, so the child
        // reports that instead.
        if (access("/var/log", W_OK) == 0) {
            return std::string("/var/log is writable for everybody");
        }
        setenv("XDG_STATE_HOME", tmp.path().c_str(), 1);
        std::string path = ZulBaseRunConfig::logPath();
        struct stat st;
        // logPath must have created the state directory with mode 0700.
        if (stat((tmp.path() + "/orvale-client").c_str(), &st) != 0 || (st.st_mode & 0777) != 0700) {
            return "state directory not created privately: " + path;
        }
        return path == tmp.path() + "/orvale-client/" ? std::string("ok") : "unexpected: " + path;
    });
    EXPECT_EQ(answer, "ok");
}

TEST(RunConfig, LogSettingsListsTheDirectories) {
    zultest::ScopedLogCapture capture;
    zul::s_bConfigurationLoaded = false;
    ZulBaseRunConfig::setLogPathForTesting("/some/log/dir");
    // Six lines come in a fixed order: the missing-configuration note, the configuration, program,
    // run and log directories, then the working directory.
    ZulBaseRunConfig::logSettings();
    auto lines = capture.channel().lines();
    ASSERT_EQ(lines.size(), 6u) << capture.channel().dump();
    EXPECT_EQ(lines[0].text, "Started without configuration file");
    EXPECT_EQ(lines[1].text, "Conf path : " + ZulBaseRunConfig::configPath());
    EXPECT_EQ(lines[2].text, "Bin path  : " + ZulBaseRunConfig::binPath());
    EXPECT_EQ(lines[3].text, "Run path  : " + ZulBaseRunConfig::runPath());
    // The log directory gains a trailing slash.
    EXPECT_EQ(lines[4].text, "Log path  : /some/log/dir/");
    EXPECT_EQ(lines[5].text, "Current working directory: " + Poco::Path::current());
    capture.channel().clear();
    zul::s_bConfigurationLoaded = true;
    // Once configuration counts as loaded, the note is left out.
    ZulBaseRunConfig::logSettings();
    EXPECT_FALSE(capture.channel().contains("Started without configuration file"));
}

TEST(RunConfig, ServiceModeChangesDirectoryOrSaysWhyNot) {
    zultest::TempDir tmp;
    ScopedWorkingDirectory restore;
    zultest::ScopedConfig config;
    std::string before = Poco::Path::current();
    // Without runAsDaemon the working directory stays where it was.
    ZulBaseRunConfig::setRuntimeConfig();
    EXPECT_EQ(Poco::Path::current(), before);

    config.layered().setString("application.runAsDaemon", "true");
    config.layered().setString("application.dir", tmp.path());
    ZulBaseRunConfig::setRuntimeConfig();
    // In service mode it moves to application.dir, and Poco's current path ends in a slash.
    EXPECT_EQ(Poco::Path::current(), tmp.path() + "/");

    config.layered().setString("application.dir", tmp.path() + "/missing");
    testing::internal::CaptureStderr();
    // A missing directory is reported on stderr as one line carrying the system's error text.
    ZulBaseRunConfig::setRuntimeConfig();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "ERROR: Can't change directory to " + tmp.path() + "/missing.  'No such file or directory'\n");
}

TEST(RunConfig, FinalizeSetupMakesTheProgramDirectoryTheWorkingDirectory) {
    zultest::TempDir tmp;
    ScopedWorkingDirectory restore;
    ASSERT_TRUE(zul::ChangeCurrentDirectory(tmp.path()));
    ASSERT_NE(Poco::Path::current(), ZulBaseRunConfig::binPath());
    // finalizeSetup moves the process into the program directory.
    ZulBaseRunConfig::finalizeSetup();
    EXPECT_EQ(Poco::Path::current(), ZulBaseRunConfig::binPath());
}

TEST(RunConfig, FixedAnswers) {
    // Both answers are fixed: an empty owner and an operational run directory.
    EXPECT_EQ(ZulBaseRunConfig::getProcessOwner(), "");
    EXPECT_TRUE(ZulBaseRunConfig::runDirOperational());
}

TEST(RunConfig, ApplicationNamesAreEmptyWhenAbsent) {
    // progName is empty before any configuration is in place.
    EXPECT_EQ(ZulBaseRunConfig::progName(), "");
    zultest::ScopedConfig config;
    EXPECT_EQ(ZulBaseRunConfig::baseName(), "");
    // Once application properties exist, baseName reports the name. With those properties,
    // startedByService is true while runInServiceMode stays false.
    config.setApplicationProperties("orvale-client");
    EXPECT_EQ(ZulBaseRunConfig::baseName(), "orvale-client");
    EXPECT_TRUE(ZulBaseRunConfig::startedByService());
    EXPECT_FALSE(ZulBaseRunConfig::runInServiceMode());
}

} // namespace
