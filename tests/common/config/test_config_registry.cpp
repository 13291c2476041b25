// The registry of settings: registration, values given before an entry
// registered, aliases, the run-time update by key, re-reading from the file,
// environment lookups and configuration file names.
#include "common/config/ConfigValues.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"

#include <Poco/Path.h>
#include <Poco/Util/OptionSet.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <cstdlib>

using zul::ConfigBoolValue;
using zul::ConfigEntry;
using zul::ConfigIntValue;
using zul::ConfigStringValue;
using zul::ZulBaseConfig;

namespace {
// Poco's error and warning priorities, used to filter captured lines.
constexpr int kError = 3;
constexpr int kWarning = 4;

// The registry, HOME and the variables a case sets belong to the process:
// each case starts with them as a new process has them and leaves them so.
class ConfigRegistry : public testing::Test {
protected:
    // HOME may be unset or empty; m_hadHome keeps those apart, so TearDown restores whichever
    // held.
    void SetUp() override {
        const char* home = std::getenv("HOME");
        m_hadHome = home != nullptr;
        m_home = m_hadHome ? home : "";
    }
    // gtest runs this after a failing case as well, so HOME and the test variable never carry over
    // into later cases.
    void TearDown() override {
        if (m_hadHome) {
            ::setenv("HOME", m_home.c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        ::unsetenv("ORVALE_TEST_VARIABLE");
    }

private:
    zultest::ScopedRegistryReset m_registry;
    bool m_hadHome = false;
    std::string m_home;
};

} // namespace

// registerConfigEntry returns true for a second entry under a taken key but keeps the first.
// Lookups match the key exactly: another case or a prefix finds nothing.
TEST_F(ConfigRegistry, SecondEntryWithTheSameKeyIsNotAdded) {
    zultest::ScopedConfig config;
    ConfigIntValue first("Client.Count", 1, -42, -42, 1, 0);
    ConfigIntValue second("Client.Count", 2, -42, -42, 1, 0);
    EXPECT_TRUE(zul::ensureRegistered(first));
    EXPECT_TRUE(ZulBaseConfig::registerConfigEntry(&second));
    EXPECT_EQ(ZulBaseConfig::getConfigEntries().size(), 1u);
    EXPECT_EQ(ZulBaseConfig::getConfigEntry("Client.Count"), &first);
    EXPECT_EQ(ZulBaseConfig::getConfigEntry("client.count"), nullptr);
    EXPECT_EQ(ZulBaseConfig::getConfigEntry("Client.Coun"), nullptr);
}

TEST_F(ConfigRegistry, EnsureRegisteredOnceWithWriteLevelAndCallback) {
    zultest::ScopedLogCapture capture;
    zultest::ScopedConfig config;
    config.loadXml("system.xml", "<Client><Count>9</Count></Client>");
    ConfigIntValue entry("Client.Count", 1, -42, -42, 1, 0);
    // The callback takes the key, the value text and two flags, and returns whether the change was
    // accepted.
    auto callback = [](const std::string&, const std::string&, bool&, bool&) { return true; };
    EXPECT_TRUE(zul::ensureRegistered(entry, 1, callback));
    EXPECT_TRUE(entry.isRegistered());
    EXPECT_TRUE(entry.isLoaded());
    EXPECT_EQ(entry.writeLevel(), 1);
    EXPECT_EQ(entry.changeCallback(), static_cast<zul::ConfigChangeCallback>(callback));
    // A second run changes nothing, not even the level.
    EXPECT_TRUE(zul::ensureRegistered(&entry, 2, nullptr));
    EXPECT_EQ(entry.writeLevel(), 1);
    EXPECT_EQ(ZulBaseConfig::getConfigEntries().size(), 1u);
    EXPECT_EQ(capture.channel().count("value 'Client.Count' => '9'"), 1u);
}

TEST_F(ConfigRegistry, DirectRegistrationReadsAnUnreadEntry) {
    zultest::ScopedLogCapture capture;
    zultest::ScopedConfig config;
    config.loadXml("system.xml", "<Client><Flag>off</Flag></Client>");
    ConfigBoolValue entry("Client.Flag", true, 1, 0);
    // Registering directly also loads the value: the file's "off" replaces the default true.
    EXPECT_TRUE(ZulBaseConfig::registerConfigEntry(&entry));
    EXPECT_TRUE(entry.isLoaded());
    EXPECT_FALSE(entry.get());
    EXPECT_TRUE(capture.channel().contains("Configuration value 'Client.Flag' => 'false'"));
}

TEST_F(ConfigRegistry, DeferredValueIsAppliedAtRegistration) {
    zultest::ScopedLogCapture capture;
    zultest::ScopedConfig config;
    config.loadXml("system.xml", "<Client><Count>9</Count></Client>");
    // While the key is unregistered, updateConfigEntry with true keeps the text for later and
    // returns false; with false, nothing is kept for an unknown key.
    EXPECT_FALSE(ZulBaseConfig::updateConfigEntry("Client.Count", "5", true));
    EXPECT_FALSE(ZulBaseConfig::updateConfigEntry("Client.Count", "7", true));
    EXPECT_FALSE(ZulBaseConfig::updateConfigEntry("Client.Never", "1", false));
    ConfigIntValue entry("Client.Count", 1, -42, -42, 1, 0);
    EXPECT_TRUE(zul::ensureRegistered(entry));
    // The second deferred value replaced the first and wins over the file.
    EXPECT_EQ(entry.get(), 7);
    EXPECT_TRUE(capture.channel().contains("Client.Count set by command line option"));

    // Once registered, an update by key sets the entry at once.
    EXPECT_TRUE(ZulBaseConfig::updateConfigEntry("Client.Count", "3", false));
    // After registration an update by key returns true, yet the kept 7 is applied again
    // afterwards, so the entry still reads 7.
    EXPECT_EQ(entry.get(), 7) << "the deferred value is applied again after every update";
}

TEST_F(ConfigRegistry, RefusedDeferredValueRevertsAndFailsRegistration) {
    zultest::ScopedLogCapture capture;
    zultest::ScopedConfig config;
    // "many" is not a number, so applying it at registration fails: ensureRegistered returns
    // false, the entry reverts to its default 4, and it stays registered.
    ZulBaseConfig::updateConfigEntry("Client.Count", "many", true);
    ConfigIntValue entry("Client.Count", 4, -42, -42, 1, 0);
    EXPECT_FALSE(zul::ensureRegistered(entry));
    EXPECT_EQ(entry.get(), 4);
    EXPECT_TRUE(
        capture.channel().contains("Client.Count: invalid command line option, reverting to 4", kWarning));
    EXPECT_TRUE(entry.isRegistered());
}

TEST_F(ConfigRegistry, UpdateByEntryRemembersTheValue) {
    zultest::ScopedConfig config;
    ConfigIntValue entry("Client.Count", 4, -42, -42, 1, 0);
    // On an unregistered entry, the update by pointer sets the value at once and keeps the text
    // for the key; "x" is refused.
    EXPECT_TRUE(ZulBaseConfig::updateConfigEntry(&entry, "6"));
    EXPECT_EQ(entry.currentValue(), 6);
    EXPECT_FALSE(ZulBaseConfig::updateConfigEntry(&entry, "x"));
    // The value was remembered for the key and is applied at registration.
    entry.set(1);
    // Registration applies the kept "6" over the later set(1).
    zul::ensureRegistered(entry);
    EXPECT_EQ(entry.get(), 6);
}

TEST_F(ConfigRegistry, AliasesMatchOptionNames) {
    // The fields as used here: name, alternative name, full key, description and argument name.
    zul::AliasedConfigEntry alias{"LogLevel", "", "Client.LogLevel", "The log level", "level"};
    // Matching ignores the case of the first letter only: "logLevel" matches and "loglevel" does
    // not. An alias with an empty first name matches by its second.
    EXPECT_TRUE(alias.matches("LogLevel"));
    EXPECT_TRUE(alias.matches("logLevel"));
    EXPECT_FALSE(alias.matches("loglevel"));
    zul::AliasedConfigEntry alt{"", "Verbosity", "Client.Verbosity", "", ""};
    EXPECT_TRUE(alt.matches("verbosity"));

    ZulBaseConfig::setAliasedConfigEntries({alias, alt});
    // Alias lookups give the full key; getFullConfigKey returns an unknown name unchanged.
    EXPECT_TRUE(ZulBaseConfig::hasFullConfigKey("logLevel"));
    EXPECT_FALSE(ZulBaseConfig::hasFullConfigKey("other"));
    EXPECT_EQ(ZulBaseConfig::getFullConfigKey("logLevel"), "Client.LogLevel");
    EXPECT_EQ(ZulBaseConfig::getFullConfigKey("other"), "other");

    Poco::Util::OptionSet options;
    // The option is named with a lower-case first letter, and its description gets the full key
    // appended in parentheses.
    ZulBaseConfig::setOptions(&options);
    // Only aliases with a description and an argument name become options.
    ASSERT_TRUE(options.hasOption("logLevel"));
    EXPECT_FALSE(options.hasOption("verbosity"));
    const Poco::Util::Option& option = options.getOption("logLevel");
    EXPECT_EQ(option.description(), "The log level (Client.LogLevel)");
    EXPECT_TRUE(option.argumentRequired());
    EXPECT_EQ(option.argumentName(), "level");
    EXPECT_FALSE(option.required());
    EXPECT_FALSE(option.repeatable());
    // The same aliases again: the existing option stays, nothing throws.
    EXPECT_NO_THROW(ZulBaseConfig::setOptions(&options));

    ConfigStringValue level("Client.LogLevel", "information", {}, 1, 0);
    zul::ensureRegistered(level);
    // An update by alias reaches the registered entry through its full key.
    EXPECT_TRUE(ZulBaseConfig::updateConfigEntry("logLevel", "debug", false));
    EXPECT_EQ(level.get(), "debug");
}

// One update attempt: the entry's bounds, the text given, whether it is taken, the value
// afterwards and the expected error text.
struct UpdateCase {
    const char* name;
    // -42 marks an absent bound in these cases, as OnlyMaximum and OnlyMinimumHasNoMaximum show.
    int minimum;
    int maximum;
    const char* value;
    bool accepted;
    int expectedValue;
    const char* message;
};

inline std::ostream& operator<<(std::ostream& os, const UpdateCase& c) {
    return os << c.name;
}

class ConfigUpdateValue : public ConfigRegistry, public testing::WithParamInterface<UpdateCase> {};

TEST_P(ConfigUpdateValue, ChecksTheRangeBeforeSetting) {
    const UpdateCase& c = GetParam();
    zultest::ScopedLogCapture capture;
    zultest::ScopedConfig config;
    ConfigIntValue entry("Client.Count", 4, c.minimum, c.maximum, 1, 0);
    zul::ensureRegistered(entry);
    // "untouched" shows whether the call wrote to error; accepted values must leave it as it was.
    std::string error = "untouched";
    bool first = false;
    bool second = false;
    // The number and range checks run before the entry is set, so a refused text keeps 4 and logs
    // its message at error priority after "Update config value: ".
    EXPECT_EQ(ZulBaseConfig::updateConfigValue("Client.Count", c.value, error, first, second), c.accepted);
    EXPECT_EQ(entry.get(), c.expectedValue);
    if (c.accepted) {
        EXPECT_EQ(error, "untouched");
    } else {
        EXPECT_EQ(error, c.message);
        EXPECT_TRUE(capture.channel().contains(std::string("Update config value: ") + c.message, kError));
    }
}

// Suffixes are binary: "2k" is 2048 and "4k" is 4096, which still fits a maximum of 4096. "4g" is
// 4*2^30 = 4294967296, beyond int, so it gets the internal-error text instead of a range message.
INSTANTIATE_TEST_SUITE_P(
    Values, ConfigUpdateValue,
    testing::Values(UpdateCase{"TooHigh", 1, 32, "33", false, 4,
                               "Value '33' is too high for 'Client.Count', max. allowed value is 32"},
                    UpdateCase{"TooLow", 1, 32, "0", false, 4,
                               "Value '0' is too low for 'Client.Count', min. allowed value is 1"},
                    UpdateCase{"OnlyMaximum", -42, 32, "33", false, 4,
                               "Value '33' is too high for 'Client.Count', max. allowed value is 32"},
                    UpdateCase{"OnlyMinimumHasNoMaximum", 1, -42, "1000000", true, 1000000, ""},
                    UpdateCase{"UnitSuffix", -42, -42, "2k", true, 2048, ""},
                    UpdateCase{"UnitSuffixInRange", 1, 4096, "4k", true, 4096, ""},
                    UpdateCase{"NotANumber", 1, 32, "abc", false, 4,
                               "Value 'abc' is not a number for 'Client.Count'"},
                    UpdateCase{"NotANumberWithoutRange", -42, -42, "abc", false, 4,
                               "Value 'abc' is not a number for 'Client.Count'"},
                    UpdateCase{"BeyondInt", -42, -42, "4g", false, 4,
                               "Internal error occured setting key 'Client.Count' to '4g'"}),
    [](const testing::TestParamInfo<UpdateCase>& info) { return std::string(info.param.name); });

TEST_F(ConfigRegistry, UpdateValueChecksAllowedValuesAndUnknownKeys) {
    zultest::ScopedConfig config;
    // Only "normal" and "quads" are accepted; the error lists them quoted and comma-separated. An
    // unknown key fails with a message of its own.
    ConfigStringValue mode("Client.openGLRenderMode", "normal", {"normal", "quads"}, 1, 0);
    zul::ensureRegistered(mode);
    std::string error;
    bool a = false;
    bool b = false;
    EXPECT_FALSE(ZulBaseConfig::updateConfigValue("Client.openGLRenderMode", "off", error, a, b));
    EXPECT_EQ(error, "Invalid value 'off' for key 'Client.openGLRenderMode', only the following values are "
                     "accepted: 'normal', 'quads'");
    EXPECT_TRUE(ZulBaseConfig::updateConfigValue("Client.openGLRenderMode", "quads", error, a, b));
    EXPECT_EQ(mode.get(), "quads");
    EXPECT_FALSE(ZulBaseConfig::updateConfigValue("Client.Missing", "1", error, a, b));
    EXPECT_EQ(error, "Can't find config key 'Client.Missing'");
}

namespace {
// The callback is a plain function, so it reports what it saw through these globals.
std::string s_callbackKey;
std::string s_callbackValue;
bool s_callbackAnswer = true;
// Sets both flags to false so the caller can see that the callback's writes reach it.
bool changeCallback(const std::string& key, const std::string& value, bool& first, bool& second) {
    s_callbackKey = key;
    s_callbackValue = value;
    first = false;
    second = false;
    return s_callbackAnswer;
}
} // namespace

TEST_F(ConfigRegistry, UpdateValueGoesThroughTheChangeCallback) {
    s_callbackAnswer = true; // whatever an earlier run of this case left
    zultest::ScopedLogCapture capture;
    zultest::ScopedConfig config;
    ConfigIntValue entry("Client.Count", 4, 1, 4096, 1, 0);
    zul::ensureRegistered(entry, 1, changeCallback);
    std::string error;
    bool first = true;
    bool second = true;
    // "1k" reaches the callback as the number "1024", and both flags come back false as the
    // callback wrote them.
    EXPECT_TRUE(ZulBaseConfig::updateConfigValue("Client.Count", "1k", error, first, second));
    EXPECT_EQ(s_callbackKey, "Client.Count");
    EXPECT_EQ(s_callbackValue, "1024");
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
    // The callback decides; the entry itself is not set here.
    EXPECT_EQ(entry.get(), 4);
    // The expected line has two spaces after "configured".
    EXPECT_TRUE(capture.channel().contains("Successfully configured  'Client.Count' to value '1k'"));

    s_callbackAnswer = false;
    // A false answer fails the update with an internal-error text that quotes the raw value.
    EXPECT_FALSE(ZulBaseConfig::updateConfigValue("Client.Count", "2", error, first, second));
    EXPECT_EQ(error, "Internal error occured changing key 'Client.Count' with value '2'");
}

TEST_F(ConfigRegistry, RefreshRereadsTheDefaultFile) {
    zultest::ScopedConfig config;
    // Names the application, so the default file is orvale-client.xml in the scoped directory.
    config.setApplicationProperties("orvale-client");
    ConfigStringValue entry("Client.Mode", "builtin", {}, 1, 0);
    ConfigStringValue unregistered("Client.Other", "x", {}, 1, 0);
    EXPECT_FALSE(unregistered.refresh());
    zul::ensureRegistered(entry);
    EXPECT_EQ(entry.get(), "builtin");

    // No file yet: nothing to read, nothing thrown.
    EXPECT_FALSE(entry.refresh());

    config.writeFile(
        "orvale-client.xml",
        "<config><Client><Mode>\n  plain\n</Mode><Mode OS=\"MacOS\">mac</Mode></Client></config>");
    // refresh returns true only when the value changes, here from "builtin" to the "mac" the case
    // expects from the two Mode elements.
    EXPECT_TRUE(entry.refresh());
    EXPECT_EQ(entry.get(), "mac");
    EXPECT_FALSE(entry.refresh()) << "same value again";

    // An unbalanced file cannot be read: refresh returns false and "mac" stays.
    config.writeFile("orvale-client.xml", "<config><Client><Mode>broken</Client></config>");
    EXPECT_FALSE(entry.refresh());
    EXPECT_EQ(entry.get(), "mac");

    // A readable file that lacks the key also makes refresh return false.
    config.writeFile("orvale-client.xml", "<config><Client><Other>1</Other></Client></config>");
    EXPECT_FALSE(entry.refresh());
}

TEST_F(ConfigRegistry, ProgramEnvironmentVariables) {
    zultest::ScopedConfig config;
    ::setenv("ORVALE_TEST_VARIABLE", "from-env", 1);
    std::string value = "old";
    // The process environment is searched first.
    EXPECT_TRUE(ZulBaseConfig::getProgEnvVar("ORVALE_TEST_VARIABLE", value));
    EXPECT_EQ(value, "from-env");

    config.layered().setString("system.env.ORVALE_ONLY_IN_CONFIG", "from-config");
    // A name missing from the environment is found under system.env. in the layered configuration.
    EXPECT_TRUE(ZulBaseConfig::getProgEnvVar("ORVALE_ONLY_IN_CONFIG", value));
    EXPECT_EQ(value, "from-config");

    value = "old";
    // When the name is found nowhere, the result is false and the value is cleared to "".
    EXPECT_FALSE(ZulBaseConfig::getProgEnvVar("ORVALE_NOWHERE_AT_ALL", value));
    EXPECT_EQ(value, "");

    config.uninstall();
    value = "old";
    // With no configuration installed the lookup fails and leaves "old" untouched.
    EXPECT_FALSE(ZulBaseConfig::getProgEnvVar("ORVALE_ONLY_IN_CONFIG", value));
    EXPECT_EQ(value, "old");
}

TEST_F(ConfigRegistry, ConfigurationFileNames) {
    zultest::ScopedConfig config;
    ::setenv("HOME", config.dir().c_str(), 1);
    config.setApplicationProperties("orvale-client");
    const std::string home = Poco::Path::home();
    // Poco::Path::home() appends a slash to HOME, which is why the expected paths join home
    // directly to the file name.
    ASSERT_EQ(home, config.dir() + "/");

    std::string name;
    // An empty name is filled with the application file name; a name with directories keeps only
    // its last part under home.
    EXPECT_EQ(ZulBaseConfig::getUserConfigFileName(config.layered(), name), home + "orvale-client.xml");
    EXPECT_EQ(name, "orvale-client.xml");
    name = "some/dir/vhserver.cnf";
    EXPECT_EQ(ZulBaseConfig::getUserConfigFileName(config.layered(), name), home + "vhserver.cnf");

    // System files sit in the configuration directory; an empty name means the application name,
    // and any other name gets ".xml".
    EXPECT_EQ(ZulBaseConfig::getSystemConfigFileName(config.layered(), ""),
              config.dir() + "/orvale-client.xml");
    EXPECT_EQ(ZulBaseConfig::getSystemConfigFileName(config.layered(), "other"), config.dir() + "/other.xml");

    EXPECT_EQ(ZulBaseConfig::xmlConfigName(), config.dir() + "/orvale-client.xml");
    config.layered().setString("application.configDir", config.dir());
    EXPECT_EQ(ZulBaseConfig::xmlConfigName(), config.dir() + "/orvale-client.xml");
}

TEST_F(ConfigRegistry, FileNamesWithoutPropertiesOrObject) {
    zultest::ScopedLogCapture capture;
    zultest::ScopedConfig config;
    // Without application properties the name is empty and an error mentions
    // application.configDir. With no configuration object at all, the message goes to standard
    // output instead of the log.
    EXPECT_EQ(ZulBaseConfig::xmlConfigName(), "");
    EXPECT_TRUE(capture.channel().contains("application.configDir", kError));
    config.uninstall();
    testing::internal::CaptureStdout();
    EXPECT_EQ(ZulBaseConfig::xmlConfigName(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "m_baseConfig is NULL\n");
}

TEST_F(ConfigRegistry, WriteModeAndFileLists) {
    // Starts at 2 and becomes 8 after setWriteFullConfig. Files are split by load status and kept
    // in call order.
    EXPECT_EQ(ZulBaseConfig::getWhatToWrite(), 2);
    ZulBaseConfig::setWriteFullConfig();
    EXPECT_EQ(ZulBaseConfig::getWhatToWrite(), 8);
    ZulBaseConfig::setConfigFileLoadedStatus("/a.xml", true);
    ZulBaseConfig::setConfigFileLoadedStatus("/b.xml", false);
    ZulBaseConfig::setConfigFileLoadedStatus("/c.xml", true);
    EXPECT_EQ(ZulBaseConfig::getConfigFilesLoaded(), (std::vector<std::string>{"/a.xml", "/c.xml"}));
    EXPECT_EQ(ZulBaseConfig::getConfigFilesNotLoaded(), (std::vector<std::string>{"/b.xml"}));
}
