// Key lookup in the layered XML configuration: presence, the operating-system
// selector, file precedence and deprecated key names.
#include "common/config/ConfigValues.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <ostream>

using zul::ConfigStringValue;
using zul::ZulBaseConfig;

TEST(ConfigLookup, HasIsFalseUntilTheConfigurationObjectExists) {
    // Built with false, the fixture has loaded the file but has no configuration object yet. Until
    // install(), has and hasForOS answer false even for a key the file holds.
    zultest::ScopedConfig config(false);
    config.loadXml("system.xml", "<Client><Mode>plain</Mode></Client>");
    EXPECT_FALSE(ZulBaseConfig::has("Client.Mode"));
    EXPECT_FALSE(ZulBaseConfig::hasForOS("Client.Mode"));
    config.install();
    // After install, has follows the file: true for Mode and false for a key the file lacks.
    EXPECT_TRUE(ZulBaseConfig::has("Client.Mode"));
    EXPECT_TRUE(ZulBaseConfig::hasForOS("Client.Mode"));
    EXPECT_FALSE(ZulBaseConfig::has("Client.Other"));
}

TEST(ConfigLookup, OSSelectorIsStable) {
    // getOSSelector returns a reference to one stored string. The same address on a second call
    // means a caller may keep the reference. The expected text is the selector this build adds for
    // MacOS elements.
    const std::string& first = ZulBaseConfig::getOSSelector();
    EXPECT_EQ(first, "[@OS=MacOS]");
    EXPECT_EQ(&first, &ZulBaseConfig::getOSSelector());
}

// One row: the XML placed inside Client, the text an entry with default "builtin" should read, and
// what hasForOS should answer.
struct OSCase {
    const char* name;
    const char* body;
    const char* expected;
    bool hasForOS;
};

inline std::ostream& operator<<(std::ostream& os, const OSCase& c) {
    return os << c.name;
}

class ConfigOSSelection : public testing::TestWithParam<OSCase> {};

// Across the rows, an element marked for this system wins over a plain one in either order. A
// plain element wins over one marked for another system. An empty OS attribute counts as plain.
// With only other-system elements, the entry keeps "builtin" and hasForOS is false.
TEST_P(ConfigOSSelection, ReadsTheElementForThisSystem) {
    const OSCase& c = GetParam();
    zultest::ScopedConfig config;
    config.loadXml("system.xml", std::string("<Client>") + c.body + "</Client>");
    ConfigStringValue entry("Client.Mode", "builtin", {}, 1, 0);
    EXPECT_EQ(entry.get(), c.expected);
    EXPECT_EQ(ZulBaseConfig::hasForOS("Client.Mode"), c.hasForOS);
    // A plain key finds any element, whatever system it is marked for.
    EXPECT_TRUE(ZulBaseConfig::has("Client.Mode"));
}

INSTANTIATE_TEST_SUITE_P(
    Elements, ConfigOSSelection,
    testing::Values(OSCase{"MacFirst", "<Mode OS=\"MacOS\">mac</Mode><Mode>plain</Mode>", "mac", true},
                    OSCase{"PlainFirst", "<Mode>plain</Mode><Mode OS=\"MacOS\">mac</Mode>", "mac", true},
                    OSCase{"OnlyPlain", "<Mode>plain</Mode>", "plain", true},
                    OSCase{"OnlyOtherSystem", "<Mode OS=\"Windows\">win</Mode>", "builtin", false},
                    OSCase{"OtherSystemBeforePlain", "<Mode OS=\"Windows\">win</Mode><Mode>plain</Mode>",
                           "plain", true},
                    OSCase{"EmptyOSAttribute", "<Mode OS=\"\">empty-os</Mode>", "empty-os", true},
                    OSCase{"OtherSystemAndMac",
                           "<Mode OS=\"Windows\">win</Mode><Mode OS=\"MacOS\">mac</Mode>", "mac", true}),
    [](const testing::TestParamInfo<OSCase>& info) { return std::string(info.param.name); });

TEST(ConfigLookup, UserFileLoadedLaterWins) {
    zultest::ScopedConfig config;
    // Files loaded later take precedence key by key. Mode comes from user.xml, while Only, which
    // user.xml lacks, is still read from system.xml.
    config.loadXml("system.xml", "<Client><Mode>system</Mode><Only>from-system</Only></Client>");
    config.loadXml("user.xml", "<Client><Mode>user</Mode></Client>");
    ConfigStringValue mode("Client.Mode", "builtin", {}, 1, 0);
    ConfigStringValue only("Client.Only", "builtin", {}, 1, 0);
    EXPECT_EQ(mode.get(), "user");
    EXPECT_EQ(only.get(), "from-system");
}

TEST(ConfigLookup, DeprecatedKeyIsReadWhenOnlyItIsPresent) {
    zultest::ScopedLogCapture capture;
    zultest::ScopedConfig config;
    config.loadXml("system.xml", "<Client><OldName>legacy</OldName></Client>");
    // Each record holds the current key, the deprecated key, a message and a flag text. Both
    // records here point at the same old key.
    ZulBaseConfig::setDeprecatedConfigEntries(
        {{"Client.NewName", "Client.OldName", "Client.OldName is deprecated, use Client.NewName", "true"},
         {"Client.Quiet", "Client.OldName", "never shown", "yes"}});

    bool found = false;
    // With only the old key in the file, the lookup answers the old key, sets found, and logs the
    // record's message once at level 4.
    EXPECT_EQ(ZulBaseConfig::getCurrentConfigKeyName("Client.NewName", found), "Client.OldName");
    EXPECT_TRUE(found);
    EXPECT_EQ(capture.channel().count("Client.OldName is deprecated, use Client.NewName", 4), 1u);

    // Any fourth text but "true" keeps the record silent.
    EXPECT_EQ(ZulBaseConfig::getCurrentConfigKeyName("Client.Quiet", found), "Client.OldName");
    EXPECT_TRUE(found);
    EXPECT_FALSE(capture.channel().contains("never shown"));

    // A key with no record comes back unchanged, with found cleared.
    EXPECT_EQ(ZulBaseConfig::getCurrentConfigKeyName("Client.Unrelated", found), "Client.Unrelated");
    EXPECT_FALSE(found);

    // Entries go through the same mapping when they read, so the new key yields the old element's
    // text.
    ConfigStringValue entry("Client.NewName", "builtin", {}, 1, 0);
    EXPECT_EQ(entry.get(), "legacy");
}

TEST(ConfigLookup, CurrentKeyWinsOverDeprecatedKey) {
    zultest::ScopedConfig config;
    config.loadXml("system.xml", "<Client><OldName>legacy</OldName><NewName>current</NewName></Client>");
    // When the file holds both keys, the entry reads the current one and the deprecated record is
    // not used.
    ZulBaseConfig::setDeprecatedConfigEntries({{"Client.NewName", "Client.OldName", "deprecated", "true"}});
    ConfigStringValue entry("Client.NewName", "builtin", {}, 1, 0);
    EXPECT_EQ(entry.get(), "current");
}

// No fixture runs here, so there is no configuration object. The lookup answers the key itself and
// clears found, which starts as true to prove the call writes it.
TEST(ConfigLookup, DeprecatedLookupWithoutConfigurationObjectAnswersTheKey) {
    ZulBaseConfig::setDeprecatedConfigEntries({{"Client.NewName", "Client.OldName", "deprecated", "true"}});
    bool found = true;
    EXPECT_EQ(ZulBaseConfig::getCurrentConfigKeyName("Client.NewName", found), "Client.NewName");
    EXPECT_FALSE(found);
}

TEST(ConfigLookup, CommentedElementsAreNotRead) {
    zultest::ScopedConfig config;
    // XML comments are skipped. A commented-out element does not exist for has or for entries, and
    // a comment inside an element's text is dropped, leaving "plain".
    config.loadXml("system.xml", "<Client>\n"
                                 "    <!-- <Mode>commented</Mode> -->\n"
                                 "    <Name>plain<!-- a note --></Name>\n"
                                 "</Client>");
    ConfigStringValue mode("Client.Mode", "builtin", {}, 1, 0);
    ConfigStringValue name("Client.Name", "builtin", {}, 1, 0);
    EXPECT_EQ(mode.get(), "builtin");
    EXPECT_EQ(name.get(), "plain");
    EXPECT_FALSE(ZulBaseConfig::has("Client.Mode"));
}
