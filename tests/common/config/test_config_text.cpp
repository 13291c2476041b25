// Text, password and tri-state settings: allowed values, raw reads from real
// files, change-line tiers, masking of secrets and the tri-state words.
#include "common/config/ConfigValues.h"
#include "common/core/ZulCompToken.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <ostream>

using zul::ConfigPasswordValue;
using zul::ConfigStringValue;
using zul::ConfigTriStateBoolValue;
using zul::ZulBaseConfig;

namespace {

// Priority numbers that the log capture compares lines against: warning 4, debug 7 and trace 8.
constexpr int kWarning = 4;
constexpr int kDebug = 7;
constexpr int kTrace = 8;

// The words allowed for a log-level setting. A candidate must equal one of them exactly.
const std::list<std::string> kLevels = {"trace", "debug",    "information", "notice", "warning",
                                        "error", "critical", "fatal",       "none"};

} // namespace

// Matching ignores neither case nor blanks: "Debug" is refused while "debug" is taken, and "debug
// " with a trailing blank is refused again.
TEST(ConfigText, AllowedValuesAreComparedExactly) {
    zultest::ScopedLogCapture capture;
    ConfigStringValue level("Client.LogLevel", "information", kLevels, 1, 0);
    EXPECT_TRUE(level.hasAllowedValues());
    EXPECT_FALSE(level.setString("Debug"));
    EXPECT_EQ(level.value(), "information");
    EXPECT_TRUE(capture.channel().contains(
        "Illegal value 'Debug' for config setting Client.LogLevel.  Keeping value 'information'", kWarning));
    EXPECT_TRUE(level.setString("debug"));
    EXPECT_EQ(level.value(), "debug");
    EXPECT_FALSE(level.isAtDefault());
    EXPECT_FALSE(level.setString("debug "));
}

// When text from the file is refused, the default is used, and the warning says "Using default
// value" rather than "Keeping value".
TEST(ConfigText, RefusedFileTextFallsBackToDefault) {
    zultest::ScopedLogCapture capture;
    zultest::ScopedConfig config;
    config.loadXml("system.xml", "<Client><LogLevel>Debug</LogLevel></Client>");
    ConfigStringValue level("Client.LogLevel", "information", kLevels, 1, 0);
    zul::ensureRegistered(level);
    EXPECT_EQ(level.get(), "information");
    EXPECT_TRUE(capture.channel().contains(
        "Illegal value 'Debug' for config setting Client.LogLevel.  Using default value 'information'",
        kWarning));
}

// The value was already changed to "off" in code. A refused file text on loadConfig must leave
// that "off" in place rather than resetting it to the default "on".
TEST(ConfigText, SameOriginHeadersKeepsItsValueOnRefusal) {
    zultest::ScopedLogCapture capture;
    zultest::ScopedConfig config;
    config.loadXml("system.xml",
                   "<Server><Security><SameOriginHeaders>maybe</SameOriginHeaders></Security></Server>");
    ConfigStringValue entry("Server.Security.SameOriginHeaders", "on", {"on", "off"}, 1, 0);
    ASSERT_TRUE(entry.setString("off"));
    entry.loadConfig();
    EXPECT_EQ(entry.value(), "off");
    EXPECT_TRUE(capture.channel().contains(
        "Illegal value 'maybe' for config setting Server.Security.SameOriginHeaders.", kWarning));
    EXPECT_FALSE(capture.channel().contains("Using default value"));
}

// One raw-read case: its gtest name, the text put between the Text tags, and the value get() must
// return.
struct RawCase {
    const char* name;
    const char* fileText;
    const char* expected;
};

// Lets gtest print a failing case by its name instead of its bytes.
inline std::ostream& operator<<(std::ostream& os, const RawCase& c) {
    return os << c.name;
}

class ConfigTextRawRead : public testing::TestWithParam<RawCase> {};

// The file text is stored without expanding ${...} references, even when Client.Other exists and
// could resolve. Only the surrounding whitespace is trimmed, and XML entities are decoded, so
// "a&lt;b&amp;c" becomes "a<b&c".
TEST_P(ConfigTextRawRead, TextIsReadAsWrittenButTrimmed) {
    const RawCase& c = GetParam();
    zultest::ScopedConfig config;
    config.loadXml("system.xml",
                   std::string("<Client><Other>other</Other><Text>") + c.fileText + "</Text></Client>");
    ConfigStringValue entry("Client.Text", "builtin", {}, 1, 0);
    EXPECT_TRUE(zul::ensureRegistered(entry));
    EXPECT_EQ(entry.get(), c.expected);
}

// The lambda names each instance after its name field, for example
// Texts/ConfigTextRawRead.Escaped.
INSTANTIATE_TEST_SUITE_P(
    Texts, ConfigTextRawRead,
    testing::Values(RawCase{"EnvironmentReference", "${system.env.HOME}/x", "${system.env.HOME}/x"},
                    RawCase{"ConfigurationReference", "${Client.Other}", "${Client.Other}"},
                    RawCase{"SelfReference", "a${Client.Text}b", "a${Client.Text}b"},
                    RawCase{"PrettyPrinted", "\n        debug\n    ", "debug"},
                    RawCase{"InnerBlanksKept", "  a  b  ", "a  b"}, RawCase{"Empty", "", ""},
                    RawCase{"Escaped", "a&lt;b&amp;c", "a<b&c"}),
    [](const testing::TestParamInfo<RawCase>& info) { return std::string(info.param.name); });

// Trimming happens before the allowed-values check, so "\n    debug\n" is accepted as "debug".
TEST(ConfigText, PrettyPrintedAllowedValueIsAccepted) {
    zultest::ScopedConfig config;
    config.loadXml("system.xml", "<Client><LogLevel>\n    debug\n</LogLevel></Client>");
    ConfigStringValue level("Client.LogLevel", "information", kLevels, 1, 0);
    EXPECT_EQ(level.get(), "debug");
}

// With no allowed values, any text is accepted, including the empty string.
TEST(ConfigText, EmptyAllowedListAcceptsAnyTextIncludingEmpty) {
    ConfigStringValue entry("Client.Free", "x", {}, 1, 0);
    EXPECT_FALSE(entry.hasAllowedValues());
    EXPECT_TRUE(entry.setString(""));
    EXPECT_EQ(entry.value(), "");
    EXPECT_TRUE(entry.setString("anything at all"));
}

// The allowed list is compared against the whole text and is not split at commas. "VH,NET" is
// accepted while the list is empty, but refused once the list holds "", "VH" and "NET".
TEST(ConfigText, SetAllowedValuesAfterConstruction) {
    ConfigStringValue entry("Client.Debug.ComponentsDebug", "", {}, 1, 0);
    EXPECT_TRUE(entry.setString("VH,NET"));
    entry.setAllowedValues({"", "VH", "NET"});
    EXPECT_EQ(entry.allowedValues().size(), 3u);
    EXPECT_FALSE(entry.setString("VH,NET"));
    EXPECT_TRUE(entry.setString("NET"));
}

// A change from an empty value logs at trace (8), and later changes log at debug (7). With 8
// instead of 1 as the fourth constructor argument, even a change from "a" to "b" logs at trace.
TEST(ConfigText, ChangeLineTiers) {
    zultest::ScopedLogCapture capture;
    ConfigStringValue entry("Client.Name", "", {}, 1, 0);
    // From an empty value: the trace tier.
    EXPECT_TRUE(entry.setString("first"));
    EXPECT_TRUE(capture.channel().contains("Dynamic value 'Client.Name' => 'first'", kTrace));
    EXPECT_TRUE(entry.setString("second"));
    EXPECT_TRUE(capture.channel().contains("Dynamic value 'Client.Name' => 'second'", kDebug));
    capture.channel().clear();
    // The same text again: no line, but the default comparison is redone.
    EXPECT_TRUE(entry.setWithDefault("second"));
    EXPECT_TRUE(entry.setString("second"));
    EXPECT_TRUE(entry.isAtDefault());
    EXPECT_FALSE(capture.channel().contains("Client.Name")) << capture.channel().dump();

    ConfigStringValue demoted("Client.Demoted", "a", {}, 8, 0);
    EXPECT_TRUE(demoted.setString("b"));
    EXPECT_TRUE(capture.channel().contains("Dynamic value 'Client.Demoted' => 'b'", kTrace));
}

// With capture at information (6), the debug-tier line is dropped. Once the CONF component is set
// in m_featureDebug, the same line appears at 6 with a "CONF:" prefix.
TEST(ConfigText, DebugTierLineIsPromotedByTheConfComponent) {
    zultest::ScopedLogCapture capture(6); // information
    ConfigStringValue entry("Client.Name", "a", {}, 1, 0);
    EXPECT_TRUE(entry.setString("b"));
    EXPECT_FALSE(capture.channel().contains("Client.Name"));
    zul::ZulLogger::m_featureDebug.store(zul::ZUL_COMP_CONF);
    EXPECT_TRUE(entry.setString("c"));
    EXPECT_TRUE(capture.channel().contains("CONF:Dynamic value 'Client.Name' => 'c'", 6));
    // m_featureDebug is process-wide, so it is cleared again to keep later tests from seeing
    // promoted lines.
    zul::ZulLogger::m_featureDebug.store(0);
}

// setQuiet applies allowed-value checks just as setString does. It suppresses only the change
// line, not the refusal warning.
TEST(ConfigText, SetQuietWritesNoChangeLineButStillWarns) {
    zultest::ScopedLogCapture capture;
    ConfigStringValue entry("Client.openGLRenderMode", "normal", {"normal", "quads"}, 1, 0);
    EXPECT_TRUE(entry.setQuiet("quads"));
    EXPECT_EQ(entry.value(), "quads");
    EXPECT_FALSE(capture.channel().contains("=>"));
    EXPECT_FALSE(entry.setQuiet("off"));
    EXPECT_TRUE(capture.channel().contains(
        "Illegal value 'off' for config setting Client.openGLRenderMode.  Keeping value 'quads'", kWarning));
    // Quiet lasts for that one call only.
    EXPECT_TRUE(entry.setString("normal"));
    EXPECT_TRUE(capture.channel().contains("Dynamic value 'Client.openGLRenderMode' => 'normal'", kDebug));
}

// The == and != operators compare against the value held now and do not trigger a load: before
// get() the object still holds "builtin" and isLoaded() stays false.
TEST(ConfigText, ComparisonUsesTheCurrentValueWithoutLoading) {
    zultest::ScopedConfig config;
    config.loadXml("system.xml", "<Client><Mode>file</Mode></Client>");
    ConfigStringValue entry("Client.Mode", "builtin", {}, 1, 0);
    EXPECT_TRUE(entry == "builtin");
    EXPECT_FALSE(entry != "builtin");
    EXPECT_FALSE(entry.isLoaded());
    EXPECT_EQ(entry.get(), "file");
    EXPECT_TRUE(entry == "file");
    EXPECT_TRUE(entry != "File");
    // The comparison uses the whole length, so "file" followed by a NUL byte (5 characters)
    // differs from "file".
    EXPECT_TRUE(entry != std::string("file\0", 5));
}

// Every path that could log a password must log "set" instead: the load from file, setString,
// setQuiet, updateConfigValue by name and dumpVars. logValue() returns "set" while value() keeps
// the real text.
TEST(ConfigPassword, ValueNeverReachesTheLog) {
    const std::string secret = "s3cr3t-Pa55";
    const std::string fileSecret = "f1le-Pa55";
    zultest::ScopedLogCapture capture;
    zultest::ScopedConfig config;
    config.setApplicationProperties("orvale-client");
    config.loadXml("system.xml", "<Client><Password>" + fileSecret + "</Password></Client>");
    ConfigPasswordValue password("Client.Password", "", 1, 0);
    zul::ensureRegistered(password);
    EXPECT_EQ(password.get(), fileSecret);
    EXPECT_TRUE(password.isSecret());
    EXPECT_TRUE(capture.channel().contains("Configuration value 'Client.Password' => set"))
        << capture.channel().dump();

    EXPECT_TRUE(password.setString(secret));
    EXPECT_TRUE(password.setQuiet(secret + "2"));
    std::string error;
    bool a = true;
    bool b = true;
    EXPECT_TRUE(ZulBaseConfig::updateConfigValue("Client.Password", secret + "3", error, a, b));
    EXPECT_TRUE(capture.channel().contains("Successfully modified  'Client.Password' to value 'set'"));
    ZulBaseConfig::dumpVars();
    EXPECT_TRUE(capture.channel().contains("Got Client.Password set set 'not exposed' 0"));
    EXPECT_EQ(password.logValue(), "set");
    EXPECT_EQ(password.value(), secret + "3");

    // "Pa55" is common to both secrets, so any leaked secret, whole or in part, would show up in
    // this scan of every captured line.
    for (const auto& line : capture.channel().lines()) {
        EXPECT_EQ(line.text.find("Pa55"), std::string::npos) << line.text;
    }
}

// Unlike other text settings, a password is neither trimmed nor expanded: its blanks and the
// ${Client.Password} reference stay as written.
TEST(ConfigPassword, TakenExactlyAsWritten) {
    zultest::ScopedConfig config;
    config.loadXml("system.xml", "<Client><Password> pass ${Client.Password} </Password></Client>");
    ConfigPasswordValue password("Client.Password", "", 1, 0);
    EXPECT_TRUE(zul::ensureRegistered(password));
    EXPECT_EQ(password.get(), " pass ${Client.Password} ");
    EXPECT_FALSE(password.hasAllowedValues());
}

// One tri-state case: the default text, the text to set, and the expected isDefined(),
// stateValue() and value() afterwards.
struct TriCase {
    const char* name;
    const char* defaultText;
    const char* text;
    bool defined;
    bool state;
    const char* value; // value() afterwards
    const char* line;  // change line tail, empty for none
};

inline std::ostream& operator<<(std::ostream& os, const TriCase& c) {
    return os << c.name;
}

class ConfigTriState : public testing::TestWithParam<TriCase> {};

// Each case starts from set(false) with the log cleared, so setting the same text "false" again
// must write no line, while any other text writes one.
TEST_P(ConfigTriState, WordsSetTheState) {
    const TriCase& c = GetParam();
    zultest::ScopedLogCapture capture;
    ConfigTriStateBoolValue entry("Client.Tri", c.defaultText, {}, 1, 0);
    ASSERT_TRUE(entry.set(false)); // a known start: defined, false, value "false"
    capture.channel().clear();
    EXPECT_TRUE(entry.setString(c.text));
    EXPECT_EQ(entry.isDefined(), c.defined);
    EXPECT_EQ(entry.stateValue(), c.state);
    EXPECT_EQ(entry.value(), c.value);
    if (*c.line != '\0') {
        EXPECT_TRUE(
            capture.channel().contains(std::string("Dynamic value 'Client.Tri' => ") + c.line, kDebug))
            << capture.channel().dump();
    } else {
        EXPECT_FALSE(capture.channel().contains("=>")) << capture.channel().dump();
    }
}

// Traced cases: "ON" becomes defined and true. "auto" with the default "true" becomes undefined
// with the value "undefined". "auto" or "UNDEF" with the default "auto" takes the value "auto". An
// unknown word such as "maybe" is stored as text and stays defined with state false. Case counts,
// so "Auto" behaves like an unknown word.
INSTANTIATE_TEST_SUITE_P(
    Words, ConfigTriState,
    testing::Values(TriCase{"On", "auto", "ON", true, true, "ON", "'ON'"},
                    TriCase{"OffAgain", "auto", "false", true, false, "false", ""},
                    TriCase{"AutoWithBooleanDefault", "true", "auto", false, false, "undefined",
                            "'undefined'"},
                    TriCase{"AutoWithTextDefault", "auto", "auto", false, false, "auto", "'auto'"},
                    TriCase{"UndefWithTextDefault", "auto", "UNDEF", false, false, "auto", "'auto'"},
                    TriCase{"UnknownWordChangesNoState", "auto", "maybe", true, false, "maybe", "'maybe'"},
                    TriCase{"CaseCounts", "auto", "Auto", true, false, "Auto", "'Auto'"}),
    [](const testing::TestParamInfo<TriCase>& info) { return std::string(info.param.name); });

// A default of "true" starts the entry defined and true. set(true) produces the same text, so it
// logs nothing and stays at the default.
TEST(ConfigTriState, SetBoolAndDefaultState) {
    zultest::ScopedLogCapture capture;
    ConfigTriStateBoolValue entry("Client.Tri", "true", {}, 1, 0);
    EXPECT_TRUE(entry.isDefined());
    EXPECT_TRUE(entry.stateValue());
    EXPECT_EQ(entry.valueKind(), zul::ConfigEntry::KIND_TRISTATE);
    EXPECT_TRUE(entry.set(true)); // same text: no line
    EXPECT_FALSE(capture.channel().contains("=>"));
    EXPECT_TRUE(entry.isAtDefault());
    EXPECT_TRUE(entry.set(false));
    EXPECT_TRUE(capture.channel().contains("Dynamic value 'Client.Tri' => 'false'", kDebug));
    EXPECT_EQ(entry.value(), "false");
    EXPECT_FALSE(entry.isAtDefault());
    // A text literal is a text, not a boolean.
    EXPECT_TRUE(entry.set("undefined"));
    EXPECT_FALSE(entry.isDefined());
}

// A tri-state read from the file keeps the text "auto" as written, and that text leaves it
// undefined.
TEST(ConfigTriState, FileTextIsStoredAsRead) {
    zultest::ScopedConfig config;
    config.loadXml("system.xml", "<Client><Tri>auto</Tri></Client>");
    ConfigTriStateBoolValue entry("Client.Tri", "true", {}, 1, 0);
    EXPECT_EQ(entry.get(), "auto");
    EXPECT_FALSE(entry.isDefined());
}
