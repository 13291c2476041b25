// Shell-string, shell-path and file-path settings against real files.
#include "common/config/ConfigValues.h"
#include "common/config/ZulBaseRunConfig.h"
#include "common/core/ZulUtils.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"

#include <Poco/Path.h>

#include <gtest/gtest.h>

#include <cstdlib>

using zul::ConfigCheckedPathValue;
using zul::ConfigConfPathValue;
using zul::ConfigFilePathValue;
using zul::ConfigShellPathValue;
using zul::ConfigShellStringValue;
using zul::ZulBaseRunConfig;

namespace {

// Matches Poco's debug priority (PRIO_DEBUG is 7), so the capture keeps the debug-level change
// lines these cases look for.
constexpr int kDebug = 7;

class ConfigPaths : public testing::Test {
protected:
    // Runs before each case builds its entries, so defaults that expand lazily already see these
    // values; the third argument 1 overwrites whatever the process held.
    void SetUp() override {
        setenv("ORVT_HOME", "/home/tester", 1);
        setenv("ORVT_DIR", "/data/dir", 1);
    }
    zultest::ScopedLogCapture capture{kDebug};
    zultest::ScopedConfig config;
};

// get(), configValue() and == all work on the raw ${...} text, and only value() expands it. A
// value loaded from the file counts as not at default.
TEST_F(ConfigPaths, ShellStringKeepsTheRawTextAndExpandsForReaders) {
    config.loadXml("user.xml", "<Client><LogFile>${ORVT_HOME}/client.log</LogFile></Client>");
    ConfigShellStringValue file("Client.LogFile", "orvale-client.log", 2, 0);
    zul::ensureRegistered(file);
    EXPECT_EQ(file.get(), "${ORVT_HOME}/client.log");
    EXPECT_EQ(file.configValue(), "${ORVT_HOME}/client.log");
    EXPECT_EQ(file.value(), "/home/tester/client.log");
    EXPECT_TRUE(file == "${ORVT_HOME}/client.log");
    EXPECT_FALSE(file.isAtDefault());
}

// Unregistered and unset: the default expands on the first value() call and the "/./" segment
// collapses, giving "/data/dir/x.log", while configValue keeps the text as written.
TEST_F(ConfigPaths, ShellStringUnsetEntryExpandsItsDefaultOnFirstRead) {
    ConfigShellStringValue file("Client.LogFile", "${ORVT_DIR}/./x.log", 2, 0);
    EXPECT_EQ(file.value(), "/data/dir/x.log");
    EXPECT_EQ(file.configValue(), "${ORVT_DIR}/./x.log");
}

TEST_F(ConfigPaths, ShellStringSetsAndChangeLines) {
    ConfigShellStringValue file("Client.LogFile", "/data/dir/x.log", 2, 0);
    // Setting exactly the default text returns true but logs no change line.
    EXPECT_TRUE(file.setString("/data/dir/x.log"));
    EXPECT_EQ(capture.channel().count("Dynamic value 'Client.LogFile'"), 0u);

    // Another text that means the default: at default, no change line.
    EXPECT_TRUE(file.setString("${ORVT_DIR}/x.log"));
    // "${ORVT_DIR}/x.log" expands to "/data/dir/x.log", the default text itself, so the comparison
    // is by meaning, not by spelling.
    EXPECT_TRUE(file.isAtDefault());
    EXPECT_EQ(capture.channel().count("Dynamic value 'Client.LogFile'"), 0u);

    EXPECT_TRUE(file.setString("${ORVT_HOME}/y.log"));
    EXPECT_FALSE(file.isAtDefault());
    // The change line carries the raw ${...} text, not its expansion; dump() prints every captured
    // line if the check fails.
    EXPECT_TRUE(capture.channel().contains("Dynamic value 'Client.LogFile' => '${ORVT_HOME}/y.log'", kDebug))
        << capture.channel().dump();
    EXPECT_EQ(file.value(), "/home/tester/y.log");

    // The same text again changes nothing and logs nothing.
    capture.channel().clear();
    // clear() comes first; otherwise the earlier change line would keep lines() non-empty.
    EXPECT_TRUE(file.setString("${ORVT_HOME}/y.log"));
    EXPECT_TRUE(capture.channel().lines().empty());
}

// With 8 in place of 2 as the third argument, a different value still leaves both kinds of entry
// at default. count("value 'Client.") covers both "Dynamic value" and "Configuration value" lines.
TEST_F(ConfigPaths, QuietFlagCountsAsDefault) {
    ConfigShellStringValue file("Client.LogFile", "a.log", 8, 0);
    EXPECT_TRUE(file.setString("b.log"));
    EXPECT_TRUE(file.isAtDefault());
    ConfigShellPathValue dir("Client.Some.Dir", "/a/", 8, 0);
    EXPECT_TRUE(dir.setString("/b"));
    EXPECT_TRUE(dir.isAtDefault());
    EXPECT_EQ(capture.channel().count("value 'Client."), 0u);
}

TEST_F(ConfigPaths, ShellPathIsStoredExpandedWithASlash) {
    ConfigShellPathValue dir("Client.Some.Dir", "${ORVT_DIR}", 2, 0);
    // An empty text is stored as "./": the stored form ends in a slash, and value() and
    // configValue() both return it rather than the raw text.
    EXPECT_TRUE(dir.setString(""));
    EXPECT_EQ(dir.value(), "./");
    EXPECT_EQ(dir.configValue(), "./");
    // The path is kept expanded, so configValue loses the variable: "${ORVT_HOME}/sub" becomes
    // "/home/tester/sub/".
    EXPECT_TRUE(dir.setString("${ORVT_HOME}/sub"));
    EXPECT_EQ(dir.value(), "/home/tester/sub/");
    EXPECT_EQ(dir.configValue(), "/home/tester/sub/");
    EXPECT_FALSE(dir.isAtDefault());
    // "/data/dir/" matches the default "${ORVT_DIR}" once that is expanded and given its slash.
    EXPECT_TRUE(dir.setString("/data/dir/"));
    EXPECT_TRUE(dir.isAtDefault());

    // Compared with the default only: the same changed value twice gives
    // two change lines.
    capture.channel().clear();
    dir.setString("/other");
    dir.setString("/other");
    EXPECT_EQ(capture.channel().count("Dynamic value 'Client.Some.Dir' => '/other'"), 2u);
}

// configFileValue is relative to the working directory: from tmp/a/w, the path tmp/a/v becomes
// "../v/", while configValue stays absolute.
TEST_F(ConfigPaths, ShellPathFileFormIsRelativeToTheWorkingDirectory) {
    zultest::TempDir tmp;
    std::string cwd = tmp.makeDir("a/w");
    ASSERT_TRUE(zul::ChangeCurrentDirectory(cwd));
    ConfigShellPathValue dir("Client.Some.Dir", "", 2, 0);
    dir.setString(tmp.path() + "/a/v");
    EXPECT_EQ(dir.configFileValue(), "../v/");
    EXPECT_EQ(dir.configValue(), tmp.path() + "/a/v/");
}

TEST_F(ConfigPaths, SetWithDefaultMovesWhatLaterSetsCompareWith) {
    ConfigShellStringValue file("Client.LogFile", "a.log", 2, 0);
    // setWithDefault replaces the default and the value together. The default keeps its ${...}
    // form, which is what defaultValueStr and configValue return.
    EXPECT_TRUE(file.setWithDefault("${ORVT_DIR}/b.log"));
    EXPECT_EQ(file.defaultValueStr(), "${ORVT_DIR}/b.log");
    EXPECT_EQ(file.configValue(), "${ORVT_DIR}/b.log");
    EXPECT_EQ(file.value(), "/data/dir/b.log");
    // The old default is an ordinary value now, the new one's meaning is
    // the default.
    EXPECT_TRUE(file.setString("a.log"));
    EXPECT_FALSE(file.isAtDefault());
    // "/data/dir/b.log" is the new default's expansion, so it counts as default although the text
    // differs.
    EXPECT_TRUE(file.setString("/data/dir/b.log"));
    EXPECT_TRUE(file.isAtDefault());

    // A shell path keeps its expanded directory as the value.
    ConfigShellPathValue dir("Client.Some.Dir", "/a", 2, 0);
    // A shell path's new default is stored expanded with its slash, so a later "/data/dir/sub"
    // matches it.
    EXPECT_TRUE(dir.setWithDefault("${ORVT_DIR}/sub"));
    EXPECT_EQ(dir.configValue(), "/data/dir/sub/");
    EXPECT_EQ(dir.value(), "/data/dir/sub/");
    EXPECT_TRUE(dir.setString("/a"));
    EXPECT_FALSE(dir.isAtDefault());
    EXPECT_TRUE(dir.setString("/data/dir/sub"));
    EXPECT_TRUE(dir.isAtDefault());
}

TEST_F(ConfigPaths, FilePathResolvesAgainstTheProgramDirectory) {
    // The VShaderRGB text has leading spaces and a trailing newline; the checks below expect it
    // trimmed to "shader.vs".
    config.loadXml("user.xml", "<Client><OpenGL><VShaderRGB>  shader.vs \n</VShaderRGB>"
                               "<FShaderRGB>/opt/shaders/f.fs</FShaderRGB></OpenGL></Client>");
    const std::string bin = ZulBaseRunConfig::binPath();
    ConfigFilePathValue relative("Client.OpenGL.VShaderRGB", "", 1, 0);
    ConfigFilePathValue absolute("Client.OpenGL.FShaderRGB", "", 1, 0);
    ConfigFilePathValue unset("Client.OpenGL.VShaderNV12", "", 1, 0);
    zul::ensureRegistered(relative);
    zul::ensureRegistered(absolute);
    zul::ensureRegistered(unset);

    // A relative text is joined to binPath(), while fileName() and configValue() keep the bare
    // name; the absolute text in FShaderRGB is used unchanged.
    EXPECT_EQ(relative.value(), bin + "shader.vs");
    EXPECT_EQ(relative.fileName(), "shader.vs");
    EXPECT_EQ(relative.configValue(), "shader.vs");

    EXPECT_EQ(absolute.value(), "/opt/shaders/f.fs");
    EXPECT_EQ(absolute.configValue(), "/opt/shaders/f.fs");

    // An empty default stores the program directory itself: no file name,
    // so the canvas loads no shader file.
    EXPECT_EQ(unset.value(), bin);
    EXPECT_EQ(unset.fileName(), "");
    EXPECT_EQ(unset.configValue(), "");
    EXPECT_TRUE(unset.isAtDefault());
}

TEST_F(ConfigPaths, UnregisteredFilePathKeepsItsDefault) {
    // The canvas reads fileName and value, which never load.
    config.loadXml("user.xml", "<Client><OpenGL><VShaderRGB>shader.vs</VShaderRGB></OpenGL></Client>");
    // Without ensureRegistered the file text is never read and the empty default is not joined to
    // binPath, unlike the registered unset entry above.
    ConfigFilePathValue shader("Client.OpenGL.VShaderRGB", "", 1, 0);
    EXPECT_EQ(shader.fileName(), "");
    EXPECT_EQ(shader.value(), "");
}

TEST_F(ConfigPaths, FilePathChangeLineNamesBothTexts) {
    const std::string bin = ZulBaseRunConfig::binPath();
    ConfigFilePathValue shader("Client.OpenGL.VShaderRGB", "", 1, 0);
    // The first set logs a change line; clearing after it isolates the repeat, which must log
    // nothing.
    shader.setString("a.vs");
    capture.channel().clear();
    shader.setString("a.vs");
    EXPECT_TRUE(capture.channel().lines().empty());
    shader.setString("b.vs");
    // The line shows the old value joined to binPath and the new one as the raw text.
    EXPECT_TRUE(capture.channel().contains(
        "Dynamic value 'Client.OpenGL.VShaderRGB changed value '" + bin + "a.vs' => 'b.vs'", kDebug))
        << capture.channel().dump();
}

// A file path whose base directory is a given text.
class FixedBasePath : public ConfigFilePathValue {
public:
    // Uses the same key and arguments as the other shader cases, so only the base directory
    // differs.
    FixedBasePath(std::string base)
        : ConfigFilePathValue("Client.OpenGL.VShaderRGB", "", 1, 0), m_base(base) {}
    // Ignores its argument and returns m_base, so value() becomes m_base followed by the file
    // name.
    std::string baseDir(std::string) override { return m_base; }

private:
    std::string m_base;
};

// Bases of any length are taken off whole; only one of exactly 8192
// characters is reported.
TEST_F(ConfigPaths, LongBaseDirectoriesAreKeptWholeAndOneOf8192IsReported) {
    for (size_t length : {8191u, 8192u, 8193u}) {
        // Two slashes plus length-2 letters make exactly length characters; for 8192 that is "/",
        // 8190 'd's and "/".
        const std::string base = "/" + std::string(length - 2, 'd') + "/";
        ASSERT_EQ(base.size(), length);
        FixedBasePath shader(base);
        shader.setString("x.vs");
        // Clearing after setString means the count covers only what value() and configValue() log.
        capture.channel().clear();
        EXPECT_EQ(shader.value(), base + "x.vs") << length;
        EXPECT_EQ(shader.configValue(), "x.vs") << length;
        EXPECT_EQ(capture.channel().count("Config path too long: " + base, Poco::Message::PRIO_CRITICAL),
                  length == 8192 ? 1u : 0u)
            << length;
    }
}

TEST_F(ConfigPaths, ConfigurationDirectoryVariant) {
    ConfigConfPathValue file("Client.Some.File", "", 1, 0);
    file.setString("x.pem");
    // configPath() plays the part that binPath() plays for file paths; configValue keeps the bare
    // "x.pem".
    EXPECT_EQ(file.value(), ZulBaseRunConfig::configPath() + "x.pem");
    EXPECT_EQ(file.configValue(), "x.pem");
}

// both.txt exists in a and in a/w, parent.txt only in a. A name is looked up in the working
// directory, then its parent, and a name found in neither stays as given.
TEST_F(ConfigPaths, CheckedPathSearchesWorkingDirectoryBeforeItsParent) {
    zultest::TempDir tmp;
    std::string cwd = tmp.makeDir("a/w");
    ASSERT_TRUE(zul::ChangeCurrentDirectory(cwd));
    zultest::writeFile(tmp.path() + "/a/both.txt", "p");
    zultest::writeFile(tmp.path() + "/a/w/both.txt", "c");
    zultest::writeFile(tmp.path() + "/a/parent.txt", "p");

    ConfigCheckedPathValue both("Client.Some.Both", "", 1, 0);
    both.setString("both.txt");
    EXPECT_EQ(both.value(), cwd + "/both.txt");

    ConfigCheckedPathValue parent("Client.Some.Parent", "", 1, 0);
    parent.setString("parent.txt");
    EXPECT_EQ(parent.value(), tmp.path() + "/a/parent.txt");

    ConfigCheckedPathValue nowhere("Client.Some.Nowhere", "", 1, 0);
    nowhere.setString("nowhere.txt");
    EXPECT_EQ(nowhere.value(), "nowhere.txt");
}

} // namespace
