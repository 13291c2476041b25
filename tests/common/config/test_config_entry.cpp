// What every configuration entry shares: its key, the cached read, the change
// line, reads before the configuration exists, write-back to the layered
// configuration and the in-configuration test.
#include "common/config/ConfigValues.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <ostream>

#include <memory>

using zul::ConfigEntry;
using zul::ConfigIntValue;
using zul::ConfigStringValue;
using zul::ZulBaseConfig;

namespace {
// The priority levels the capture channel filters on: warnings are checked at 4, and the
// "Configuration value" and "Dynamic value" lines are checked at 7.
constexpr int kWarning = 4;
constexpr int kDebug = 7;
} // namespace

// One parameter row: the full key, the dot-separated pieces it should split into, and the expected
// section. For every row, the section is all pieces but the last, joined with dots.
struct KeyCase {
    const char* key;
    std::vector<std::string> components;
    const char* section;
};

// gtest prints a parameter through this operator, so a failing row is named by its key.
inline std::ostream& operator<<(std::ostream& os, const KeyCase& c) {
    return os << c.key;
}

class ConfigEntryKey : public testing::TestWithParam<KeyCase> {};

// A string entry with an empty default is enough here, because splitting depends only on the key.
// The last row shows that empty pieces are kept: "a..b" gives three components with an empty
// middle one, and its section is "a" + "." + "" = "a.".
TEST_P(ConfigEntryKey, SplitsIntoComponentsAndSection) {
    const KeyCase& c = GetParam();
    ConfigStringValue entry(c.key, "", {}, 1, 0);
    EXPECT_EQ(entry.keyComponents(), c.components);
    EXPECT_EQ(entry.keyComponentCount(), static_cast<int>(c.components.size()));
    EXPECT_EQ(entry.section(), c.section);
    EXPECT_EQ(entry.name(), c.key);
}

INSTANTIATE_TEST_SUITE_P(Keys, ConfigEntryKey,
                         testing::Values(KeyCase{"Client.Debug.ComponentsDebug",
                                                 {"Client", "Debug", "ComponentsDebug"},
                                                 "Client.Debug"},
                                         KeyCase{"Client.LogLevel", {"Client", "LogLevel"}, "Client"},
                                         KeyCase{"Single", {"Single"}, ""},
                                         KeyCase{"a..b", {"a", "", "b"}, "a."}));

// The file's value is logged once, as a configuration value when the
// registration loads it and as a dynamic value when a read came first.
struct FirstLoadCase {
    const char* name;
    bool readBeforeRegistration;
    const char* line;
};

std::ostream& operator<<(std::ostream& os, const FirstLoadCase& c) {
    return os << c.name;
}

class ConfigEntryFirstLoad : public testing::TestWithParam<FirstLoadCase> {};

// Both paths must read 8 from the file and log exactly one line containing "value 'Client.Count'
// => '8'". That text is shared by the Configuration and Dynamic forms, so a second line of either
// kind fails the count.
TEST_P(ConfigEntryFirstLoad, LogsTheValueOnce) {
    const FirstLoadCase& c = GetParam();
    zultest::ScopedLogCapture capture;
    zultest::ScopedConfig config;
    config.loadXml("system.xml", "<Client><Count>8</Count></Client>");
    ConfigIntValue entry("Client.Count", 4, -42, -42, 1, 0);
    // Read first, get() loads the file value by itself and marks the entry loaded. The later
    // ensureRegistered result is not checked; what matters is that it adds no second value line.
    if (c.readBeforeRegistration) {
        EXPECT_EQ(entry.get(), 8);
        EXPECT_TRUE(entry.isLoaded());
        zul::ensureRegistered(entry);
    } else {
        // Without an earlier read, ensureRegistered is the step that loads the file value, and it
        // reports true here.
        EXPECT_TRUE(zul::ensureRegistered(entry));
    }
    EXPECT_EQ(entry.get(), 8);
    EXPECT_EQ(capture.channel().count("value 'Client.Count' => '8'"), 1u) << capture.channel().dump();
    EXPECT_TRUE(capture.channel().contains(c.line, kDebug));
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigEntryFirstLoad,
                         testing::Values(FirstLoadCase{"LoadByRegistrationLogsConfigurationLine", false,
                                                       "Configuration value 'Client.Count' => '8'"},
                                         FirstLoadCase{"FirstReadBeforeRegistrationLogsDynamicLineOnce", true,
                                                       "Dynamic value 'Client.Count' => '8'"}),
                         [](const testing::TestParamInfo<FirstLoadCase>& info) {
                             // The generator uses each row's name field as the test name, so names
                             // must be unique and made only of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

TEST(ConfigEntry, ReadBeforeConfigurationExistsAnswersDefaultWithoutFreezingIt) {
    zultest::ScopedLogCapture capture;
    // Built with false, the fixture loads the file but no configuration object exists until
    // install(). Every read before that answers the built-in default.
    zultest::ScopedConfig config(false);
    config.loadXml("system.xml", "<Client><Count>8</Count><Name>file</Name></Client>");
    ConfigIntValue count("Client.Count", 4, -42, -42, 1, 0);
    ConfigStringValue name("Client.Name", "builtin", {}, 1, 0);
    zul::ConfigBoolValue flag("Client.Flag", true, 1, 0);

    EXPECT_EQ(count.get(), 4);
    EXPECT_EQ(count.get(), 4);
    EXPECT_EQ(name.get(), "builtin");
    EXPECT_TRUE(flag.get());
    EXPECT_FALSE(count.isLoaded());
    EXPECT_FALSE(name.isLoaded());
    EXPECT_FALSE(flag.isLoaded());
    // loadConfig before install also returns the default 4 and leaves the entry unloaded, so a
    // later read still goes to the file.
    EXPECT_EQ(count.loadConfig(), 4);
    EXPECT_FALSE(count.isLoaded());
    // Said once per entry, so a hot path does not flood the log.
    EXPECT_EQ(capture.channel().count("Config setting Client.Count read before the configuration was loaded",
                                      kWarning),
              1u);

    // Once installed, the next reads reach the file: 8 and "file" replace 4 and "builtin", and the
    // entry becomes loaded. This shows the early reads did not fix the defaults in place.
    config.install();
    EXPECT_EQ(count.get(), 8);
    EXPECT_EQ(name.get(), "file");
    EXPECT_TRUE(count.isLoaded());
}

TEST(ConfigEntry, SetWithDefaultKeepsTheOldComparison) {
    ConfigIntValue entry("Client.Count", 3, -42, -42, 1, 0);
    // setWithDefault(5) on an entry with default 3 returns true and replaces both the current and
    // the default value with 5, including the string form "5". The at-default flag is not
    // recomputed after the default moves.
    EXPECT_TRUE(entry.setWithDefault(5));
    EXPECT_EQ(entry.currentValue(), 5);
    EXPECT_EQ(entry.defaultValue(), 5);
    EXPECT_EQ(entry.defaultValueStr(), "5");
    // The check compared 5 with the old default 3.
    EXPECT_FALSE(entry.isAtDefault());
}

// The range 1..10 refuses 50, so setWithDefault returns false and neither the current value nor
// the default moves from 3.
TEST(ConfigEntry, SetWithDefaultRefusedChangesNothing) {
    ConfigIntValue entry("Client.Count", 3, 1, 10, 1, 0);
    EXPECT_FALSE(entry.setWithDefault(50));
    EXPECT_EQ(entry.currentValue(), 3);
    EXPECT_EQ(entry.defaultValue(), 3);
}

// set with the value already held still returns true and writes no line naming the key. It does
// redo the at-default comparison: 5 against the new default 5 now gives true.
TEST(ConfigEntry, SettingTheCurrentValueAgainWritesNoLineButRecomputesAtDefault) {
    zultest::ScopedLogCapture capture;
    ConfigIntValue entry("Client.Count", 3, -42, -42, 1, 0);
    ASSERT_TRUE(entry.setWithDefault(5)); // value 5, default 5, at-default false
    // Clearing here drops whatever setWithDefault logged, so the check sees only what set(5)
    // writes.
    capture.channel().clear();
    EXPECT_TRUE(entry.set(5));
    EXPECT_TRUE(entry.isAtDefault());
    EXPECT_FALSE(capture.channel().contains("Client.Count")) << capture.channel().dump();
}

// The fifth constructor argument is 8 here instead of 1. With it, the change from 3 to 7 is
// accepted but no line naming the key is logged.
TEST(ConfigEntry, QuietChangeFlagSuppressesTheNumericChangeLine) {
    zultest::ScopedLogCapture capture;
    ConfigIntValue entry("Client.Count", 3, -42, -42, 8, 0);
    EXPECT_TRUE(entry.set(7));
    EXPECT_FALSE(capture.channel().contains("Client.Count"));
}

TEST(ConfigEntry, WriteToConfigStoresUnderThePlainKey) {
    zultest::ScopedConfig config;
    // The only element is marked OS="MacOS" and is still read on this system.
    config.loadXml("system.xml", "<Client><Name OS=\"MacOS\">mac</Name></Client>");
    ConfigStringValue entry("Client.Name", "builtin", {}, 1, 0);
    EXPECT_EQ(entry.get(), "mac");
    // writeToConfig stores the value under the plain key, without the selector, and the entry
    // counts as active afterwards.
    entry.writeToConfig();
    EXPECT_EQ(config.layered().getString("Client.Name"), "mac");
    EXPECT_TRUE(entry.isActive());
}

TEST(ConfigEntry, WriteToConfigWithoutWriteableLayerDoesNotThrow) {
    zultest::ScopedLogCapture capture;
    // A configuration whose only layer is a file: nothing can be stored.
    Poco::AutoPtr<Poco::Util::LayeredConfiguration> bare(new Poco::Util::LayeredConfiguration);
    // A minimal ZulBaseConfig over a LayeredConfiguration with no layers added. Both overrides do
    // nothing.
    struct Bare : ZulBaseConfig {
        using ZulBaseConfig::ZulBaseConfig;
        void writeConfigFileEntries(FILE*, std::string, int) override {}
        const char* configTag(int) override { return nullptr; }
    } object(bare.get());
    // The local object becomes the global configuration through m_baseConfig. It must be reset to
    // null before the test ends, because object is destroyed with the test's scope.
    ZulBaseConfig::m_baseConfig.store(&object);
    ConfigStringValue entry("Client.Name", "builtin", {}, 1, 0);
    // Storing into a configuration that cannot take the value must log a warning at level 4, not
    // throw.
    EXPECT_NO_THROW(entry.writeToConfig());
    EXPECT_TRUE(capture.channel().contains("Can't store config setting Client.Name", kWarning));
    ZulBaseConfig::m_baseConfig.store(nullptr);
}

TEST(ConfigEntry, InConfigSetNeedsAnElementForThisSystemAndAnActiveEntry) {
    zultest::ScopedConfig config;
    config.loadXml(
        "system.xml",
        "<Client><Plain>1</Plain><Mac OS=\"MacOS\">1</Mac><Other OS=\"Windows\">1</Other></Client>");
    ConfigIntValue plain("Client.Plain", 0, -42, -42, 1, 0);
    ConfigIntValue mac("Client.Mac", 0, -42, -42, 1, 0);
    ConfigIntValue other("Client.Other", 0, -42, -42, 1, 0);
    ConfigIntValue absent("Client.Absent", 0, -42, -42, 1, 0);
    // Only an element that applies to this system counts: a plain element and one marked MacOS are
    // in the set, while one marked Windows is not, and neither is a missing key.
    EXPECT_TRUE(plain.inConfigSet());
    EXPECT_TRUE(mac.inConfigSet());
    EXPECT_FALSE(other.inConfigSet());
    EXPECT_FALSE(absent.inConfigSet());

    // Revocation works on registered entries. It returns true for Client.Plain and false for a key
    // never registered, and the revoked entry leaves the set even though its element is still in
    // the file.
    zul::ensureRegistered(plain);
    EXPECT_TRUE(ZulBaseConfig::revokeConfigEntry("Client.Plain"));
    EXPECT_FALSE(plain.inConfigSet());
    EXPECT_FALSE(ZulBaseConfig::revokeConfigEntry("Client.NotRegistered"));
    // Accepting a value makes it take part again.
    EXPECT_TRUE(plain.set(2));
    EXPECT_TRUE(plain.inConfigSet());
}

TEST(ConfigEntry, RunTimeEntriesAreDeletedThroughTheBase) {
    // Twin entries built at run time are owned through ConfigEntry pointers;
    // the sanitizer build catches a delete that misses the derived part.
    std::vector<std::unique_ptr<ConfigEntry>> owned;
    // The allowed-values list {"a","b"} is kept by the entry, so allowedValues reports 2.
    owned.emplace_back(new ConfigStringValue("Client.A", "a", {"a", "b"}, 1, 0));
    owned.emplace_back(new zul::ConfigPasswordValue("Client.B", "secret", 1, 0));
    owned.emplace_back(new ConfigIntValue("Client.C", 1, 0, 10, 1, 0));
    EXPECT_EQ(owned[0]->allowedValues().size(), 2u);
    // clear() destroys every entry through its ConfigEntry pointer.
    owned.clear();
}
