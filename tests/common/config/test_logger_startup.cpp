// The logger's start-up against real log files in temporary directories:
// location rule, first line, file mode, rotation with archives, a directory
// that cannot be written, and the level setting.
#include "common/config/ConfigValues.h"
#include "common/config/ZulBaseRunConfig.h"
#include "common/core/ZulLogger.h"
#include "common/core/ZulUtils.h"
#include "support/ConfigFixture.h"
#include "support/ProcessHelpers.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <regex>
#include <sstream>
#include <vector>

using zul::ZulBaseRunConfig;
using zul::ZulLogger;

namespace {

// Splits the whole text with getline, so a final newline adds no empty entry. The line counts in
// the tests therefore equal the number of lines written.
std::vector<std::string> fileLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(zultest::readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// Keeps only the permission bits, so the result compares directly with 0600. A path that stat
// cannot reach yields 0, which fails any mode check instead of aborting the test.
mode_t fileMode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Reads the level of the Poco logger the program installed. A result of -1 means no logger exists
// yet, and no level constant matches it.
int programLevel() {
    zul::PocoLogger* logger = ZulLogger::m_zulPocoLogger.load();
    return logger == nullptr ? -1 : logger->logger->getLevel();
}

// Each case gets its own empty log directory and a configuration scope. The members are built
// before SetUp runs, so logDir.path() is valid there.
class LoggerStartup : public testing::Test {
protected:
    // This must run before initInstance in every case, because the log file name is resolved
    // against this directory.
    void SetUp() override { ZulBaseRunConfig::setLogPathForTesting(logDir.path()); }
    zultest::TempDir logDir;
    zultest::ScopedConfig config;
};

TEST_F(LoggerStartup, DefaultsWriteTheBannerFirstIntoAPrivateFile) {
    // With the flag cleared, start-up adds a second line after the banner, and the size check of 2
    // counts exactly those two lines.
    zul::s_bConfigurationLoaded = false;
    ASSERT_TRUE(ZulLogger::initInstance("Orvale Client 14.0 started with PID 42", false, ""));
    const std::string path = logDir.file("orvale-client.log");
    EXPECT_EQ(ZulLogger::getLogFilePath(), path);
    std::vector<std::string> lines = fileLines(path);
    ASSERT_EQ(lines.size(), 2u);
    // Local date and time with milliseconds, the level letter twice, the
    // Poco thread number (0 on the main thread) and the text.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}:II:\(0\):)"
                                                      R"(Orvale Client 14\.0 started with PID 42)")))
        << lines[0];
    EXPECT_NE(lines[1].find(":II:(0):Started without configuration file"), std::string::npos) << lines[1];
    // The file is created readable and writable by the owner only.
    EXPECT_EQ(fileMode(path), 0600u);
    EXPECT_EQ(ZulLogger::getLogLevel(), "information");
    EXPECT_EQ(programLevel(), Poco::Message::PRIO_INFORMATION);
}

TEST_F(LoggerStartup, TraceLevelAddsTheRunTimeDirectories) {
    // %q prints the one-letter level and %t the text, so lines read "I:banner" or "T:..." with no
    // time stamp before them.
    config.loadXml("user.xml", "<Client><LogLevel>trace</LogLevel><LogFormat>%q:%t</LogFormat></Client>");
    // Configuration counts as loaded, so the "Started without configuration file" line must not
    // appear.
    zul::s_bConfigurationLoaded = true;
    ASSERT_TRUE(ZulLogger::initInstance("banner", false, ""));
    std::vector<std::string> lines = fileLines(logDir.file("orvale-client.log"));
    // The banner plus the directory lines written at trace level make at least six lines.
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "I:banner");
    // Registration lines may come first; the directories follow the banner.
    std::string all = zultest::readFile(logDir.file("orvale-client.log"));
    // The log path is written with a trailing slash even though setLogPathForTesting received it
    // without one.
    EXPECT_NE(all.find("T:Log path  : " + logDir.path() + "/\n"), std::string::npos) << all;
    EXPECT_NE(all.find("T:Bin path  : " + ZulBaseRunConfig::binPath() + "\n"), std::string::npos);
    EXPECT_EQ(all.find("Started without configuration file"), std::string::npos);
}

TEST_F(LoggerStartup, ExistingFileIsMadePrivateAndAppended) {
    const std::string path = logDir.file("orvale-client.log");
    // Old content with mode 0644 checks that start-up neither truncates the file nor keeps the
    // wider mode.
    zultest::writeFile(path, "old line\n", 0644);
    ASSERT_TRUE(ZulLogger::initInstance("banner", false, ""));
    EXPECT_EQ(fileMode(path), 0600u);
    std::vector<std::string> lines = fileLines(path);
    ASSERT_GE(lines.size(), 2u);
    // The old line stays first, so the file is opened for appending.
    EXPECT_EQ(lines[0], "old line");
}

// One row of the location table. Placeholders are replaced at run time because the temporary paths
// differ on each run.
struct LocationCase {
    const char* name;
    const char* value;    // "TEMP" stands for the temporary directory
    const char* expected; // "LOG" stands for the log directory, "CWD" for the working directory
};

std::ostream& operator<<(std::ostream& os, const LocationCase& c) {
    return os << c.name;
}

class LoggerLocation : public testing::TestWithParam<LocationCase> {};

// Each case builds its own directories and moves into the work directory, so relative results can
// be compared. The expected value goes through the same substitution as the setting.
TEST_P(LoggerLocation, NameOrPath) {
    zultest::TempDir logDir;
    zultest::TempDir work;
    ZulBaseRunConfig::setLogPathForTesting(logDir.path());
    ASSERT_TRUE(zul::ChangeCurrentDirectory(work.path()));
    setenv("ORVT_WORKDIR", work.path().c_str(), 1);
    // Replaces only the first occurrence of each placeholder, in the order TEMP, LOG, CWD. For
    // example, "LOGlogs/x.log" becomes the log directory, a slash and "logs/x.log". "CWD" becomes
    // empty, so "CWDx.log" expects the bare relative name "x.log".
    auto substitute = [&](std::string text) {
        for (auto [token, with] : {std::pair<std::string, std::string>{"TEMP", work.path()},
                                   {"LOG", logDir.path() + "/"},
                                   {"CWD", ""}}) {
            size_t at = text.find(token);
            if (at != std::string::npos) {
                text.replace(at, token.size(), with);
            }
        }
        return text;
    };
    zultest::ScopedConfig config;
    config.loadXml("user.xml", "<Client><LogFile>" + substitute(GetParam().value) + "</LogFile></Client>");
    // Resolves the path from configuration alone, without starting the logger, so getLogFilePath
    // can be checked by itself.
    ZulLogger::processConfiguration("");
    EXPECT_EQ(ZulLogger::getLogFilePath(), substitute(GetParam().expected));
}

// A plain name, or one with subdirectories, lands below the log directory. An absolute name, one
// starting with "./" or one containing a colon is taken as given. ${...} references are expanded,
// and an empty setting yields the log directory itself.
INSTANTIATE_TEST_SUITE_P(Cases, LoggerLocation,
                         testing::Values(LocationCase{"PlainName", "x.log", "LOGx.log"},
                                         LocationCase{"Subdirectory", "logs/x.log", "LOGlogs/x.log"},
                                         LocationCase{"Absolute", "TEMP/x.log", "TEMP/x.log"},
                                         LocationCase{"DotRelative", "./x.log", "CWDx.log"},
                                         LocationCase{"Colon", "a:b.log", "CWDa:b.log"},
                                         LocationCase{"Reference", "${ORVT_WORKDIR}/r.log", "TEMP/r.log"},
                                         LocationCase{"Empty", "", "LOG"}),
                         [](const testing::TestParamInfo<LocationCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(LoggerStartup, OptionNameWinsOverTheFiles) {
    config.loadXml("user.xml", "<Client><LogFile>fromfile.log</LogFile></Client>");
    // The third argument names the file directly and beats the LogFile setting. The file it names
    // gets the two start-up lines.
    ASSERT_TRUE(ZulLogger::initInstance("banner", false, logDir.file("option.log")));
    EXPECT_EQ(ZulLogger::getLogFilePath(), logDir.file("option.log"));
    EXPECT_EQ(fileLines(logDir.file("option.log")).size(), 2u);
}

TEST_F(LoggerStartup, UnwritableDirectoryRunsOnWithoutAFile) {
    zultest::writeFile(logDir.file("plainfile"), "x");
    // Below a regular file nothing can be created, whoever runs the test.
    ZulBaseRunConfig::setLogPathForTesting(logDir.file("plainfile") + "/sub");
    testing::internal::CaptureStderr();
    // With the second argument false, a file that cannot be opened is not fatal and initInstance
    // still reports success.
    EXPECT_TRUE(ZulLogger::initInstance("banner", false, ""));
    std::string err = testing::internal::GetCapturedStderr();
    // rfind at position 0 checks that stderr starts with the message. The newline count below
    // allows exactly one line of output.
    EXPECT_EQ(
        err.rfind("Can't write to the log file at '" + logDir.file("plainfile") + "/sub/orvale-client.log'.",
                  0),
        0u)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    // Later lines go nowhere and nothing throws.
    ZulLogger::error("after the failure");
    ZulLogger::information("after the failure");
}

TEST_F(LoggerStartup, RequiredFileThatCannotBeOpenedFails) {
    ZulBaseRunConfig::setLogPathForTesting(logDir.file("missing/dir"));
    testing::internal::CaptureStderr();
    // With the second argument true, the same failure makes initInstance return false.
    EXPECT_FALSE(ZulLogger::initInstance("banner", true, ""));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Can't write to the log file"), std::string::npos);
}

TEST_F(LoggerStartup, EmptyNameNamesTheDirectoryAndFails) {
    // An empty LogFile makes the path the directory itself, which cannot be opened as a file. The
    // message names the directory with its trailing slash.
    config.loadXml("user.xml", "<Client><LogFile></LogFile></Client>");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(ZulLogger::initInstance("banner", false, ""));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Can't write to the log file at '" + logDir.path() +
                                                          "/'"),
              std::string::npos);
}

TEST_F(LoggerStartup, SymbolicLinkInPlaceOfTheFileIsRefused) {
    zultest::writeFile(logDir.file("target"), "");
    // A symbolic link stands where the log file belongs, and opening must fail rather than follow
    // it.
    ASSERT_EQ(symlink(logDir.file("target").c_str(), logDir.file("orvale-client.log").c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(ZulLogger::initInstance("banner", false, ""));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Can't write to the log file"), std::string::npos);
    // The target stays empty, so nothing was written through the link.
    EXPECT_EQ(zultest::readFile(logDir.file("target")), "");
}

TEST_F(LoggerStartup, RotationKeepsTheConfiguredNumberOfPrivateArchives) {
    // The smallest size the setting allows (16 MiB) and one archive.
    config.loadXml("user.xml", "<Client><LogFileSize>16384</LogFileSize><LogFileNumber>1</LogFileNumber>"
                               "<LogFormat>%t</LogFormat></Client>");
    ASSERT_TRUE(ZulLogger::initInstance("banner", false, ""));
    const std::string path = logDir.file("orvale-client.log");
    // With the format only %t, each line is 64 KiB including its newline. So 256 lines fill the 16
    // MiB limit, and 778 lines cross it three times.
    const std::string block(64 * 1024 - 1, 'x');
    // Three rotations' worth of lines.
    for (int i = 0; i < 3 * 256 + 10; ++i) {
        ZulLogger::information(block);
    }
    std::vector<std::string> archives;
    // Every entry other than the live file counts as an archive, so with LogFileNumber 1 the older
    // archives must be gone.
    for (Poco::DirectoryIterator it(logDir.path()), end; it != end; ++it) {
        if (it.name() != "orvale-client.log") {
            archives.push_back(it.path().toString());
        }
    }
    ASSERT_EQ(archives.size(), 1u);
    // Archived under the name followed by a time stamp.
    EXPECT_TRUE(std::regex_match(Poco::Path(archives[0]).getFileName(),
                                 std::regex(R"(orvale-client\.log\.\d{17}(\.\d+)?)")))
        << archives[0];
    // Archives keep the owner-only mode of the live file.
    EXPECT_EQ(fileMode(archives[0]), 0600u);
    EXPECT_EQ(fileMode(path), 0600u);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The live file restarted at the last rotation, so it stays below the limit.
    EXPECT_LT(st.st_size, 16384 * 1024);
}

TEST_F(LoggerStartup, LevelOptionBeforeStartUpTakesEffect) {
    // The level is set before the logger exists. It is kept and applied when initInstance creates
    // the logger.
    ZulLogger::setLogLevel("debug", false);
    EXPECT_EQ(ZulLogger::getLogLevel(), "debug");
    ASSERT_TRUE(ZulLogger::initInstance("banner", false, ""));
    EXPECT_EQ(programLevel(), Poco::Message::PRIO_DEBUG);
    // The Poco root logger gets the same level as the program's logger.
    EXPECT_EQ(Poco::Logger::root().getLevel(), Poco::Message::PRIO_DEBUG);
}

TEST_F(LoggerStartup, RefusedLevelNamesChangeNothingAndNeverThrow) {
    ASSERT_TRUE(ZulLogger::initInstance("banner", false, ""));
    // The library would take "DEBUG"; the setting does not, and the logger
    // follows the setting.
    EXPECT_NO_THROW(ZulLogger::setLogLevel("DEBUG", false));
    EXPECT_EQ(ZulLogger::getLogLevel(), "information");
    EXPECT_EQ(programLevel(), Poco::Message::PRIO_INFORMATION);
    // A name that is unknown in any spelling is refused too, here with the second argument true.
    EXPECT_NO_THROW(ZulLogger::setLogLevel("verbose", true));
    EXPECT_EQ(programLevel(), Poco::Message::PRIO_INFORMATION);
    // The refusal is reported in the log itself, naming the refused value and the one kept.
    std::string all = zultest::readFile(logDir.file("orvale-client.log"));
    EXPECT_NE(
        all.find("Illegal value 'DEBUG' for config setting Client.LogLevel.  Keeping value 'information'"),
        std::string::npos)
        << all;

    // A valid name after the refusals still takes effect, so a refusal leaves the setting usable.
    ZulLogger::setLogLevel("warning", false);
    EXPECT_EQ(programLevel(), Poco::Message::PRIO_WARNING);
}

TEST_F(LoggerStartup, RunTimeUpdateGoesThroughTheCallback) {
    ASSERT_TRUE(ZulLogger::initInstance("banner", false, ""));
    std::string message;
    bool first = true;
    bool second = true;
    // The update goes through the configuration layer by key name, and an accepted value reaches
    // the running logger at once.
    EXPECT_TRUE(zul::ZulBaseConfig::updateConfigValue("Client.LogLevel", "debug", message, first, second));
    EXPECT_EQ(programLevel(), Poco::Message::PRIO_DEBUG);
    // A refused value returns false and leaves the level set by the previous update.
    EXPECT_FALSE(zul::ZulBaseConfig::updateConfigValue("Client.LogLevel", "loud", message, first, second));
    EXPECT_EQ(programLevel(), Poco::Message::PRIO_DEBUG);
}

TEST_F(LoggerStartup, OutOfRangeCountsAreRefused) {
    config.loadXml("user.xml",
                   "<Client><LogFileNumber>33</LogFileNumber><LogFileSize>100</LogFileSize></Client>");
    // Both 33 and 100 are outside the allowed ranges. Neither is taken, and the values read back
    // as 4 and 32368.
    ZulLogger::processConfiguration("");
    EXPECT_EQ(ZulLogger::m_maxLogFileCount.get(), 4);
    EXPECT_EQ(ZulLogger::m_maxLogFileSize.get(), 32368);
}

TEST_F(LoggerStartup, SettingsRegisterOnce) {
    // Processing the settings again must not register them a second time. The key list below holds
    // each name once, in registration order.
    ZulLogger::processConfiguration("");
    ZulLogger::processConfiguration("");
    ZulLogger::setLogFile("other.log");
    std::vector<std::string> keys;
    for (zul::ConfigEntry* entry : zul::ZulBaseConfig::getConfigEntries()) {
        keys.push_back(entry->name());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"Client.LogLevel", "Client.LogFormat", "Client.LogFileSize",
                                              "Client.LogFileNumber", "Client.LogFile"}));
    EXPECT_EQ(ZulLogger::m_logLevel.writeLevel(), 1);
    EXPECT_EQ(ZulLogger::m_logFormat.writeLevel(), 2);
    // A name set later does not move the computed path.
    EXPECT_EQ(ZulLogger::getLogFilePath(), logDir.file("orvale-client.log"));
}

} // namespace
