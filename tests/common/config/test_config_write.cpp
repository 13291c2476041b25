// Writing the configuration file back: layout, write levels and modes,
// escaping, passwords, backups and failures, each written to a real file
// and, where it matters, loaded again.
#include "common/config/ClientConfig.h"
#include "common/config/ConfigValues.h"
#include "common/core/ZulUtils.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"

#include <Poco/AutoPtr.h>
#include <Poco/Util/XMLConfiguration.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <vector>

using zul::ClientConfigInterface;
using zul::ConfigStringValue;
using zul::ZulBaseConfig;

namespace {

// Poco's error priority, which the write failures below are logged at.
constexpr int kError = Poco::Message::PRIO_ERROR;

// Returns only the permission bits, or 0 when stat fails, so a missing file never equals 0600.
mode_t fileMode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// lstat does not follow links, so a link counts as present even if its target does not exist.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A client configuration object over a test configuration whose
// configuration directory is the test's temporary directory. The registry
// and the working directory belong to the process: each case starts with
// them as a new process has them and leaves them so.
class ConfigWrite : public testing::Test {
protected:
    // The working directory is recorded because the AppData case changes it, and TearDown restores
    // it. getcwd with a null buffer allocates the string, which is released with free.
    void SetUp() override {
        char* cwd = ::getcwd(nullptr, 0);
        ASSERT_NE(cwd, nullptr);
        workingDir = cwd;
        std::free(cwd);
        config.setApplicationProperties("orvale-client");
        ClientConfigInterface::initInstance(config.layered());
        target = config.dir() + "/orvale-client.xml";
    }
    void TearDown() override {
        // The client's object lives as long as its process; a case's goes
        // with the case.
        ZulBaseConfig::m_baseConfig.store(nullptr);
        delete zul::g_clientZulConfig.exchange(nullptr);
        // workingDir is empty only if SetUp stopped before recording it, and then there is nothing
        // to restore.
        if (!workingDir.empty()) {
            EXPECT_TRUE(zul::ChangeCurrentDirectory(workingDir));
        }
    }

    // Each entry is owned by the fixture through a unique_ptr, so its address stays fixed as the
    // vector grows and outlives its registration for the whole case. level is the write level
    // passed to ensureRegistered. A null value leaves the entry at its default.
    ConfigStringValue& entry(const std::string& key, const std::string& def, int level, const char* value) {
        entries.push_back(std::make_unique<ConfigStringValue>(key, def, std::list<std::string>{}, 1, 0));
        ConfigStringValue& e = *entries.back();
        zul::ensureRegistered(e, level);
        if (value != nullptr) {
            e.setString(value);
        }
        return e;
    }

    // An empty file name writes to the default target, which is why the result is read back from
    // target.
    std::string write() {
        std::string message;
        EXPECT_TRUE(ClientConfigInterface::getZulBaseConfig()->writeConfigFile("", true, message)) << message;
        return zultest::readFile(target);
    }

    // Members are destroyed in reverse order, so entries go first, then the configuration, the
    // capture and finally the registry reset.
    zultest::ScopedRegistryReset registry;
    zultest::ScopedLogCapture capture;
    zultest::ScopedConfig config{false};
    std::string workingDir;
    std::string target;
    std::vector<std::unique_ptr<ConfigStringValue>> entries;
};

// A level 2 entry at its default and a level 3 entry that was changed are both left out of a
// normal write, which leaves only the root. The file is written with mode 0600.
TEST_F(ConfigWrite, NothingWritableGivesAnEmptyRoot) {
    entry("Client.A", "a", 2, nullptr);
    entry("Client.B", "b", 3, "changed");
    EXPECT_EQ(write(), "<config>\n</config>\n");
    EXPECT_EQ(fileMode(target), 0600u);
}

// One write-level case: whether the full write is on, the entry's level, whether it was changed,
// and the line expected inside Sub.
struct LevelCase {
    const char* name;
    bool fullWrite;
    int level;
    bool changed;
    const char* expectedLine; // nullptr: the section is not written at all
};

std::ostream& operator<<(std::ostream& os, const LevelCase& c) {
    return os << c.name;
}

class ConfigWriteLevels : public ConfigWrite, public testing::WithParamInterface<LevelCase> {};

// From the table: level 0 is always written plain. Level 1 at its default is written as a comment.
// Level 2 at its default is left out unless the full write is on, and is written plain when
// changed. Level 3 appears only in a full write. Level 4 alone is left out even in a full write.
TEST_P(ConfigWriteLevels, FormFollowsLevelAndMode) {
    const LevelCase& c = GetParam();
    if (c.fullWrite) {
        ClientConfigInterface::setWriteFullConfig();
    }
    entry("Client.Sub.Key", "def", c.level, c.changed ? "new" : nullptr);
    // Indentation grows from two spaces for Client to eight for Sub and twelve for the key.
    std::string expected = c.expectedLine == nullptr
                               ? "<config>\n</config>\n"
                               : std::string("<config>\n  <Client>\n        <Sub>\n            ") +
                                     c.expectedLine + "\n        </Sub>\n  </Client>\n</config>\n";
    EXPECT_EQ(write(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigWriteLevels,
    testing::Values(LevelCase{"Level0DefaultIsPlain", false, 0, false, "<Key>def</Key>"},
                    LevelCase{"Level0DefaultIsPlainInFull", true, 0, false, "<Key>def</Key>"},
                    LevelCase{"Level1DefaultIsComment", false, 1, false, "<!-- <Key>def</Key> -->"},
                    LevelCase{"Level1DefaultIsCommentInFull", true, 1, false, "<!-- <Key>def</Key> -->"},
                    LevelCase{"Level2DefaultIsLeftOut", false, 2, false, nullptr},
                    LevelCase{"Level2DefaultIsCommentInFull", true, 2, false, "<!-- <Key>def</Key> -->"},
                    LevelCase{"Level2Changed", false, 2, true, "<Key>new</Key>"},
                    LevelCase{"Level3ChangedIsLeftOut", false, 3, true, nullptr},
                    LevelCase{"Level3ChangedIsPlainInFull", true, 3, true, "<Key>new</Key>"},
                    LevelCase{"Level4AloneIsLeftOutInFull", true, 4, true, nullptr}),
    [](const testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

// Entries written together: the file's layout.
struct LayoutEntry {
    const char* key;
    const char* def;
    int level;
    const char* value; // nullptr: left at its default
};

struct LayoutCase {
    const char* name;
    bool fullWrite;
    std::vector<LayoutEntry> entries;
    const char* expected;
};

std::ostream& operator<<(std::ostream& os, const LayoutCase& c) {
    return os << c.name;
}

class ConfigWriteLayout : public ConfigWrite, public testing::WithParamInterface<LayoutCase> {};

// Entries that share a path prefix are gathered under one element, and an entry left out
// (Password2 at level 2) opens no element.
TEST_P(ConfigWriteLayout, EntriesLandInTheirElements) {
    const LayoutCase& c = GetParam();
    if (c.fullWrite) {
        ClientConfigInterface::setWriteFullConfig();
    }
    for (const LayoutEntry& e : c.entries) {
        entry(e.key, e.def, e.level, e.value);
    }
    EXPECT_EQ(write(), c.expected);
}

// In the selector case, "[@OS=MacOS]" is cut from the element name when written plain but kept in
// the comment. In the last case, Debug and DebugX are matched as whole segments and get separate
// elements.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigWriteLayout,
    testing::Values(LayoutCase{"ChangedEntriesInNestedElements",
                               false,
                               {{"Client.LogLevel", "information", 1, "debug"},
                                {"Client.Broker.Username", "", 2, "user1"},
                                {"Client.Broker.Password2", "", 2, nullptr}},
                               "<config>\n"
                               "  <Client>\n"
                               "        <LogLevel>debug</LogLevel>\n"
                               "        <Broker>\n"
                               "            <Username>user1</Username>\n"
                               "        </Broker>\n"
                               "  </Client>\n"
                               "</config>\n"},
                    LayoutCase{"Level4IsWrittenBesideOthersInFull",
                               true,
                               {{"Client.Sub.Quiet", "q", 4, nullptr}, {"Client.Sub.Loud", "l", 2, "L"}},
                               "<config>\n  <Client>\n        <Sub>\n"
                               "            <!-- <Quiet>q</Quiet> -->\n"
                               "            <Loud>L</Loud>\n"
                               "        </Sub>\n  </Client>\n</config>\n"},
                    LayoutCase{"SelectorIsCutFromElementsButKeptInComments",
                               true,
                               {{"Client.Plain[@OS=MacOS]", "x", 2, "y"},
                                {"Client.Other[@OS=MacOS]", "x", 2, nullptr}},
                               "<config>\n  <Client>\n"
                               "        <Plain>y</Plain>\n"
                               "        <!-- <Other[@OS=MacOS]>x</Other[@OS=MacOS]> -->\n"
                               "  </Client>\n</config>\n"},
                    LayoutCase{"ChildrenAreMatchedByWholeSegments",
                               false,
                               {{"Client.Debug.A", "", 2, "a"},
                                {"Client.DebugX.B", "", 2, "b"},
                                {"Client.DebugX.Deep.C", "", 2, "c"}},
                               "<config>\n  <Client>\n"
                               "        <Debug>\n            <A>a</A>\n        </Debug>\n"
                               "        <DebugX>\n            <B>b</B>\n"
                               "            <Deep>\n                <C>c</C>\n            </Deep>\n"
                               "        </DebugX>\n"
                               "  </Client>\n</config>\n"}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// &, < and > are escaped, carriage return becomes &#13;, and the tab stays as is, so reading the
// file back gives the exact text. A default at level 1 becomes a comment, and "--" may not appear
// inside an XML comment, so "x--" must not show. Because it is only a comment, the reloaded file
// has no Client.Dashes.
TEST_F(ConfigWrite, ValuesAreEscapedAndLoadAgain) {
    const std::string tricky = "a&b<c>d\r\te";
    const std::string dashes = "x--y---z-";
    entry("Client.Tricky", "", 2, tricky.c_str());
    entry("Client.Dashes", dashes, 1, nullptr);
    std::string text = write();
    EXPECT_NE(text.find("<Tricky>a&amp;b&lt;c&gt;d&#13;\te</Tricky>"), std::string::npos) << text;
    EXPECT_EQ(text.find("x--"), std::string::npos) << text;
    Poco::AutoPtr<Poco::Util::XMLConfiguration> loaded(new Poco::Util::XMLConfiguration(target));
    EXPECT_EQ(loaded->getRawString("Client.Tricky"), tricky);
    EXPECT_FALSE(loaded->has("Client.Dashes"));
}

// XML cannot hold a BEL character, so the write is refused before anything is touched: the old
// file keeps its content and no backup .1 is made.
TEST_F(ConfigWrite, ValueXmlCannotHoldIsRefusedAndTheOldFileStays) {
    zultest::writeFile(target, "<config/>\n", 0600);
    entry("Client.Bell", "", 2, "ring\a");
    std::string message;
    EXPECT_FALSE(ClientConfigInterface::getZulBaseConfig()->writeConfigFile("", true, message));
    EXPECT_EQ(message, "Can't open configuration file '" + target + "' for writing");
    EXPECT_TRUE(capture.channel().contains("'" + target + "': the value of Client.Bell", kError))
        << capture.channel().dump();
    EXPECT_EQ(zultest::readFile(target), "<config/>\n");
    EXPECT_FALSE(exists(target + ".1"));
}

// A lone 0xE9 byte is not valid UTF-8, so the write fails and no file is created.
TEST_F(ConfigWrite, InvalidUtf8IsRefused) {
    entry("Client.Latin1", "", 2, "caf\xe9");
    std::string message;
    EXPECT_FALSE(ClientConfigInterface::getZulBaseConfig()->writeConfigFile("", true, message));
    EXPECT_FALSE(exists(target));
}

// Passwords given on the command line stay out of the file: the username is written plain, the
// password only as an empty comment. Nothing goes to standard error and no log line holds the
// secret.
TEST_F(ConfigWrite, PasswordsAreNeverWritten) {
    zul::ensureRegistered(zul::s_username, 2);
    zul::ensureRegistered(zul::s_password, 2);
    zul::ensureRegistered(zul::s_brokerPassword, 2);
    // As the command line gives them.
    ZulBaseConfig::updateConfigEntry("Client.Username", "alice", true);
    ZulBaseConfig::updateConfigEntry("Client.Password", "s3cret-pw", true);
    ZulBaseConfig::updateConfigEntry("Client.Broker.Password", "br0ker-pw", true);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ClientConfigInterface::writeConfigFile(""));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::string text = zultest::readFile(target);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("br0ker"), std::string::npos) << text;
    EXPECT_NE(text.find("<Username>alice</Username>"), std::string::npos);
    EXPECT_NE(text.find("<!-- <Password></Password> -->"), std::string::npos);
    EXPECT_EQ(capture.channel().count("s3cret"), 0u);
}

// With every setting at its default and the full write on, each is written as a comment. Plain
// keys come first in the order they were registered, followed by the Broker, KioskMode and OpenGL
// elements.
TEST_F(ConfigWrite, FullWriteOfTheClientSettings) {
    for (zul::ConfigEntry* e : std::vector<zul::ConfigEntry*>{
             &zul::s_h264ProfilSelected, &zul::s_parallelDecoding, &zul::s_useDoubleBuffering,
             &zul::s_confConnectURL, &zul::s_username, &zul::s_password, &zul::s_brokerUsername,
             &zul::s_brokerPassword, &zul::s_kioskMode, &zul::s_defaultEncodingSpec,
             &zul::s_ignoreCertificateError, &zul::s_vertexShaderYUV420p, &zul::s_fragmentShaderYUV420p,
             &zul::s_vertexShaderNV12, &zul::s_fragmentShaderNV12, &zul::g_useNativeClientDecoder,
             &zul::g_hwColorConversion, &zul::g_openGLRenderMode}) {
        zul::ensureRegistered(e, 2);
    }
    ClientConfigInterface::setWriteFullConfig();
    EXPECT_EQ(write(), "<config>\n  <Client>\n"
                       "        <!-- <h264Profile>BASE</h264Profile> -->\n"
                       "        <!-- <ParallelDecoding>true</ParallelDecoding> -->\n"
                       "        <!-- <DoubleBuffering>true</DoubleBuffering> -->\n"
                       "        <!-- <ConnectUrl></ConnectUrl> -->\n"
                       "        <!-- <Username></Username> -->\n"
                       "        <!-- <Password></Password> -->\n"
                       "        <!-- <Encoding>0,0,8</Encoding> -->\n"
                       "        <!-- <IgnoreCertificateError>false</IgnoreCertificateError> -->\n"
                       "        <!-- <nativeDecoding>true</nativeDecoding> -->\n"
                       "        <!-- <hwColorConversion>true</hwColorConversion> -->\n"
                       "        <!-- <openGLRenderMode>normal</openGLRenderMode> -->\n"
                       "        <Broker>\n"
                       "            <!-- <Username></Username> -->\n"
                       "            <!-- <Password></Password> -->\n"
                       "        </Broker>\n"
                       "        <KioskMode>\n"
                       "            <!-- <Enabled>false</Enabled> -->\n"
                       "        </KioskMode>\n"
                       "        <OpenGL>\n"
                       "            <!-- <VShaderYUV420p></VShaderYUV420p> -->\n"
                       "            <!-- <FShaderYUV420p></FShaderYUV420p> -->\n"
                       "            <!-- <VShaderNV12></VShaderNV12> -->\n"
                       "            <!-- <FShaderNV12></FShaderNV12> -->\n"
                       "        </OpenGL>\n"
                       "  </Client>\n</config>\n");
}

// Backups .1 and .2 exist, so the next backup is .3. When the new content equals the old, that
// backup is removed again and .1 and .2 are left alone. After a real change, .3 holds the previous
// content with mode 0600.
TEST_F(ConfigWrite, BackupTakesTheFirstFreeNumberAndGoesWhenNothingChanged) {
    entry("Client.A", "", 2, "a");
    std::string first = write();
    zultest::writeFile(target + ".1", "one");
    zultest::writeFile(target + ".2", "two");
    // Identical content: the new backup (3) is dropped again.
    EXPECT_EQ(write(), first);
    EXPECT_FALSE(exists(target + ".3"));
    EXPECT_EQ(zultest::readFile(target + ".1"), "one");
    EXPECT_EQ(zultest::readFile(target + ".2"), "two");

    entries.back()->setString("b");
    write();
    EXPECT_EQ(zultest::readFile(target + ".3"), first);
    EXPECT_EQ(fileMode(target + ".3"), 0600u);
    EXPECT_FALSE(exists(target + ".4"));
}

// With .1 through .999 all taken, there is no backup name left, so the write is refused: the
// target and .999 keep their content, and the reason is logged at error.
TEST_F(ConfigWrite, AllBackupNamesTakenRefusesTheWrite) {
    zultest::writeFile(target, "<config/>\n");
    for (int n = 1; n <= 999; ++n) {
        zultest::writeFile(target + "." + std::to_string(n), "");
    }
    entry("Client.A", "", 2, "a");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ClientConfigInterface::writeConfigFile(""));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Can't open configuration file '" + target + "' for writing\n");
    EXPECT_TRUE(capture.channel().contains("'" + target + "': all backup names", kError))
        << capture.channel().dump();
    EXPECT_EQ(zultest::readFile(target), "<config/>\n");
    EXPECT_EQ(zultest::readFile(target + ".999"), "");
}

// A path below a plain file cannot be opened. The message goes to standard error and to the log at
// error, and is followed at once by a line that starts with the quoted path and gives the reason.
TEST_F(ConfigWrite, UnwritableTargetIsReportedOnStandardError) {
    entry("Client.A", "", 2, "a");
    zultest::writeFile(config.dir() + "/plainfile", "x");
    const std::string bad = config.dir() + "/plainfile/orvale-client.xml";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ClientConfigInterface::writeConfigFile(bad));
    std::string err = testing::internal::GetCapturedStderr();
    const std::string text = "Can't open configuration file '" + bad + "' for writing";
    EXPECT_EQ(err, text + "\n");
    // The text exactly, and the reason on a line of its own right after it.
    const std::vector<zultest::CapturedLine> lines = capture.channel().lines();
    size_t at = 0;
    while (at < lines.size() && lines[at].text != text) {
        ++at;
    }
    // The message must be found with at least one line after it, or the index checks below would
    // overrun.
    ASSERT_LT(at + 1, lines.size()) << capture.channel().dump();
    EXPECT_EQ(lines[at].priority, kError);
    EXPECT_EQ(lines[at + 1].priority, kError);
    // rfind with position 0 checks only for a prefix.
    EXPECT_EQ(lines[at + 1].text.rfind("'" + bad + "': ", 0), 0u) << lines[at + 1].text;
    // The prefix is the path plus two quotes, a colon and a blank (4 characters), so anything
    // longer carries a reason.
    EXPECT_GT(lines[at + 1].text.size(), bad.size() + 4) << "a reason follows";
}

// A target path containing an AppData directory is not used as given: the file is written as
// orvale-client.xml in the working directory.
TEST_F(ConfigWrite, AppDataNameGoesToTheWorkingDirectory) {
    zultest::TempDir work;
    ASSERT_TRUE(zul::ChangeCurrentDirectory(work.path()));
    entry("Client.A", "", 2, "a");
    std::string message;
    ASSERT_TRUE(ClientConfigInterface::getZulBaseConfig()->writeConfigFile("/x/AppData/y.xml", true, message))
        << message;
    EXPECT_TRUE(exists(work.file("orvale-client.xml")));
}

// The default name joins configDir and the file name with a single slash, whether or not configDir
// already ends with one.
TEST_F(ConfigWrite, DefaultNameWithOrWithoutSlash) {
    config.layered().setString("application.configDir", config.dir());
    EXPECT_EQ(ZulBaseConfig::xmlConfigName(), target);
    config.layered().setString("application.configDir", config.dir() + "/");
    EXPECT_EQ(ZulBaseConfig::xmlConfigName(), target);
}

// A fresh configuration loads the written file as the next start would, and the & and < in the URL
// come back unchanged.
TEST_F(ConfigWrite, WrittenFileIsWhatTheNextStartReads) {
    entry("Client.Decoder.OpenH264.priority", "10", 2, "5");
    entry("Client.ConnectUrl2", "", 2, "https://server.example:8443/x?a=1&b=<2>");
    write();
    zultest::ScopedConfig fresh(false);
    fresh.loadFile(target);
    fresh.install();
    ConfigStringValue priority("Client.Decoder.OpenH264.priority", "10", {}, 1, 0);
    ConfigStringValue url("Client.ConnectUrl2", "", {}, 1, 0);
    EXPECT_EQ(priority.get(), "5");
    EXPECT_EQ(url.get(), "https://server.example:8443/x?a=1&b=<2>");
}

} // namespace
