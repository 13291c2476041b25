// Integer, unsigned 16-bit, double, time and boolean settings: reading real
// files (bad texts never stop the program), parsing set texts, ranges and
// the boolean's forced-off state.
#include "common/config/ConfigValues.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <ostream>

#include <climits>
#include <memory>

using zul::ConfigBoolValue;
using zul::ConfigDoubleValue;
using zul::ConfigEntry;
using zul::ConfigIntValue;
using zul::ConfigTimeValue;
using zul::ConfigUShortValue;
using zul::ZulBaseConfig;

namespace {

// The same priority levels as the other config tests: 4 for warnings and 7 for value lines.
constexpr int kWarning = 4;
constexpr int kDebug = 7;

enum class Kind { Int, UShort, Double, Bool, Time };

// Every kind is built under one key with a default of its own: 4, 7, 1.5, true and 500. A fallback
// in the results can therefore be recognised. The trailing nullptr is reached only for a Kind
// value outside the listed ones.
std::unique_ptr<ConfigEntry> makeEntry(Kind kind) {
    const char* key = "Client.Setting";
    switch (kind) {
    case Kind::Int:
        return std::make_unique<ConfigIntValue>(key, 4, -42, -42, 1, 0);
    case Kind::UShort:
        return std::make_unique<ConfigUShortValue>(key, 7, -42, -42, 1, 0);
    case Kind::Double:
        return std::make_unique<ConfigDoubleValue>(key, 1.5, -42.0, -42.0, 1, 0);
    case Kind::Bool:
        return std::make_unique<ConfigBoolValue>(key, true, 1, 0);
    case Kind::Time:
        return std::make_unique<ConfigTimeValue>(key, 500, -42, -42, 1, 0);
    }
    return nullptr;
}

} // namespace

// One row: the entry kind, the element text put in the file, the value() text expected after
// registration, and the warning expected.
struct FileCase {
    const char* name;
    Kind kind;
    const char* text; // the element's text in the file
    const char* expected;
    const char* warning; // empty: no warning at all
};

inline std::ostream& operator<<(std::ostream& os, const FileCase& c) {
    return os << c.name;
}

class ConfigNumericFile : public testing::TestWithParam<FileCase> {};

TEST_P(ConfigNumericFile, ReadsOrFallsBackWithWarning) {
    const FileCase& c = GetParam();
    zultest::ScopedLogCapture capture;
    zultest::ScopedConfig config;
    // Other holds 12 so that the ${Client.Other} row has something to resolve.
    config.loadXml("system.xml",
                   std::string("<Client><Other>12</Other><Setting>") + c.text + "</Setting></Client>");
    std::unique_ptr<ConfigEntry> entry = makeEntry(c.kind);
    // Bad file text never stops registration: ensureRegistered still returns true, the entry is
    // loaded, and its value falls back to the default.
    EXPECT_TRUE(zul::ensureRegistered(*entry));
    EXPECT_EQ(entry->value(), c.expected);
    EXPECT_TRUE(entry->isLoaded());
    // With no warning expected, count with an empty substring matches every line at level 4, so it
    // proves that no warning at all was logged.
    if (*c.warning != '\0') {
        EXPECT_TRUE(capture.channel().contains(c.warning, kWarning)) << capture.channel().dump();
    } else {
        EXPECT_EQ(capture.channel().count("", kWarning), 0u) << capture.channel().dump();
    }
}

// Examples from the rows: "1,6" reads as 16, because the comma is a thousands separator, and
// "0x10" also reads as 16. Whitespace and newlines from pretty-printed XML are trimmed. A
// reference to the key itself is illegal, and 99999999999 is beyond int. A double prints six
// decimals, but zero reads as "0". Any case of "off", as well as "No" and "0", gives false, and
// "default" gives the default. A time with a point is in seconds, so 0.25 becomes 250. Time
// warnings say "Keeping value" where the others say "Using default value".
INSTANTIATE_TEST_SUITE_P(
    Texts, ConfigNumericFile,
    testing::Values(
        FileCase{"IntLetters", Kind::Int, "abc", "4",
                 "Illegal value 'abc' for config setting Client.Setting.  Using default value '4'"},
        FileCase{"IntBeyondInt", Kind::Int, "99999999999", "4",
                 "Illegal value '99999999999' for config setting"},
        FileCase{"IntTrailingText", Kind::Int, "20000 x", "4", "Illegal value '20000 x' for config setting"},
        FileCase{"IntEmptyElement", Kind::Int, "", "4",
                 "Illegal value '' for config setting Client.Setting."},
        FileCase{
            "IntSelfReference", Kind::Int, "${Client.Setting}", "4",
            "Illegal value '${Client.Setting}' for config setting Client.Setting.  Using default value '4'"},
        FileCase{"IntPrettyPrinted", Kind::Int, "\n    20000\n  ", "20000", ""},
        FileCase{"IntHex", Kind::Int, "0x10", "16", ""}, FileCase{"IntThousands", Kind::Int, "1,6", "16", ""},
        FileCase{"IntNegative", Kind::Int, "-7", "-7", ""},
        FileCase{"IntReference", Kind::Int, "${Client.Other}", "12", ""},
        FileCase{"UShortAbove16Bits", Kind::UShort, "70000", "7",
                 "Illegal value '70000' for config setting Client.Setting.  Using default value '7'"},
        FileCase{"UShortNegative", Kind::UShort, "-1", "7", "Illegal value '-1' for config setting"},
        FileCase{"UShortLargest", Kind::UShort, "65535", "65535", ""},
        FileCase{"UShortPrettyPrinted", Kind::UShort, " 80 \n", "80", ""},
        FileCase{"DoubleLetters", Kind::Double, "abc", "1.500000",
                 "Illegal value 'abc' for config setting Client.Setting.  Using default value '1.500000'"},
        FileCase{"DoubleOverflow", Kind::Double, "1e999", "1.500000",
                 "Illegal value '1e999' for config setting"},
        FileCase{"DoubleValue", Kind::Double, "2.25", "2.250000", ""},
        FileCase{"DoubleZero", Kind::Double, "\n 0 \n", "0", ""},
        FileCase{"BoolUnknownWord", Kind::Bool, "maybe", "true",
                 "Illegal value 'maybe' for config setting Client.Setting.  Using default value 'true'"},
        FileCase{"BoolOffAnyCase", Kind::Bool, "oFF", "false", ""},
        FileCase{"BoolNo", Kind::Bool, "No", "false", ""}, FileCase{"BoolZero", Kind::Bool, "0", "false", ""},
        FileCase{"BoolPrettyPrinted", Kind::Bool, "\n   false\n ", "false", ""},
        FileCase{"BoolDefaultWord", Kind::Bool, "default", "true", ""},
        FileCase{
            "TimeLetters", Kind::Time, "abc", "500",
            "Illegal number syntax in value 'abc' for config setting Client.Setting.  Keeping value '500'"},
        FileCase{"TimeSeconds", Kind::Time, "0.25", "250", ""},
        FileCase{"TimeTooLarge", Kind::Time, "1.0e10", "500",
                 "Illegal value '1.0e10' for config setting Client.Setting.  Keeping value '500'"},
        FileCase{"TimePrettyPrinted", Kind::Time, "\n 750 \n", "750", ""}),
    [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

TEST(ConfigNumeric, AbsentKeyGivesTheDefaultWithoutWarning) {
    zultest::ScopedLogCapture capture;
    zultest::ScopedConfig config;
    config.loadXml("system.xml", "<Client/>");
    // For each kind, a missing key gives value() equal to defaultValueStr, at-default true and
    // loaded true, with no warning.
    for (Kind kind : {Kind::Int, Kind::UShort, Kind::Double, Kind::Bool, Kind::Time}) {
        std::unique_ptr<ConfigEntry> entry = makeEntry(kind);
        zul::ensureRegistered(*entry);
        EXPECT_EQ(entry->value(), entry->defaultValueStr());
        EXPECT_TRUE(entry->isAtDefault());
        EXPECT_TRUE(entry->isLoaded());
        // Destroyed while registered: it leaves the registry, so the next
        // entry with the same key registers.
    }
    // An empty registry proves that all five destroyed entries unregistered themselves, not only
    // the last one.
    EXPECT_TRUE(ZulBaseConfig::getConfigEntries().empty());
    EXPECT_EQ(capture.channel().count("", kWarning), 0u) << capture.channel().dump();
}

// One row: the text given to setString, whether it is accepted, the value that should result, and
// the exact warning texts.
struct SetCase {
    const char* name;
    const char* text;
    bool accepted;
    int value;
    std::vector<std::string> warnings; // in order
};

inline std::ostream& operator<<(std::ostream& os, const SetCase& c) {
    return os << c.name;
}

class ConfigIntSetString : public testing::TestWithParam<SetCase> {};

// The range is 1..32 with a default of 4. A range failure logs two warnings: first "<last key
// component> value '...' is set too high/low.", then "Illegal value ... Keeping value '4'". A
// syntax failure logs only "Illegal number syntax". On any refusal the value stays 4.
TEST_P(ConfigIntSetString, ParsesChecksAndWarns) {
    const SetCase& c = GetParam();
    zultest::ScopedLogCapture capture;
    ConfigIntValue entry("Client.LogFileNumber", 4, 1, 32, 1, 0);
    EXPECT_EQ(entry.setString(c.text), c.accepted);
    EXPECT_EQ(entry.currentValue(), c.value);
    std::vector<zultest::CapturedLine> warnings;
    // Only lines at warning priority are kept, so the debug line logged for an accepted value does
    // not disturb the counts.
    for (const auto& line : capture.channel().lines()) {
        if (line.priority == kWarning) {
            warnings.push_back(line);
        }
    }
    ASSERT_EQ(warnings.size(), c.warnings.size()) << capture.channel().dump();
    for (size_t i = 0; i < warnings.size(); ++i) {
        EXPECT_EQ(warnings[i].text, c.warnings[i]);
    }
}

// Both bounds are inclusive, so "32" is accepted. "+5" is accepted and "1,6" gives 16. Through
// setString, 99999999999 is a syntax error, while the same text read from a file gets the "Illegal
// value" wording.
INSTANTIATE_TEST_SUITE_P(
    Texts, ConfigIntSetString,
    testing::Values(
        SetCase{"TooHigh",
                "33",
                false,
                4,
                {"LogFileNumber value '33' is set too high.",
                 "Illegal value '33' for config setting Client.LogFileNumber.  Keeping value '4'"}},
        SetCase{"TooLow",
                "0",
                false,
                4,
                {"LogFileNumber value '0' is set too low.",
                 "Illegal value '0' for config setting Client.LogFileNumber.  Keeping value '4'"}},
        SetCase{"Letters",
                "many",
                false,
                4,
                {"Illegal number syntax in value 'many' for config setting Client.LogFileNumber.  Keeping "
                 "value '4'"}},
        SetCase{
            "BeyondInt",
            "99999999999",
            false,
            4,
            {"Illegal number syntax in value '99999999999' for config setting Client.LogFileNumber.  Keeping "
             "value '4'"}},
        SetCase{"CommaIsThousandsSeparator", "1,6", true, 16, {}}, SetCase{"Bounds", "32", true, 32, {}},
        SetCase{"Sign", "+5", true, 5, {}}),
    [](const testing::TestParamInfo<SetCase>& info) { return std::string(info.param.name); });

// A file value below the minimum logs the too-low line, then falls back to the default 32368 with
// "Using default value" wording rather than "Keeping value".
TEST(ConfigNumeric, FileValueOutOfRangeFallsBackToDefault) {
    zultest::ScopedLogCapture capture;
    zultest::ScopedConfig config;
    config.loadXml("system.xml", "<Client><LogFileSize>10</LogFileSize></Client>");
    ConfigIntValue entry("Client.LogFileSize", 32368, 16384, 33554432, 1, 0);
    zul::ensureRegistered(entry);
    EXPECT_EQ(entry.get(), 32368);
    EXPECT_TRUE(capture.channel().contains("LogFileSize value '10' is set too low.", kWarning));
    EXPECT_TRUE(capture.channel().contains(
        "Illegal value '10' for config setting Client.LogFileSize.  Using default value '32368'", kWarning));
}

TEST(ConfigNumeric, IntegerWithoutBoundsAcceptsAnyInt) {
    // With -42 as both bounds, hasRange reports false and minValue still returns -42. INT_MIN,
    // INT_MAX and -42 itself are all accepted.
    ConfigIntValue entry("Client.Any", 0, -42, -42, 1, 0);
    EXPECT_FALSE(entry.hasRange());
    EXPECT_EQ(entry.minValue(), -42);
    EXPECT_TRUE(entry.set(INT_MIN));
    EXPECT_TRUE(entry.set(INT_MAX));
    EXPECT_TRUE(entry.set(-42));
    EXPECT_EQ(entry.valueKind(), ConfigEntry::KIND_INTEGER);

    // With the minimum at -42 and the maximum at 32, the range is reported. 33 is refused but
    // -1000 is accepted, so only the maximum limits here.
    ConfigIntValue onlyMax("Client.Max", 0, -42, 32, 1, 0);
    EXPECT_TRUE(onlyMax.hasRange());
    EXPECT_FALSE(onlyMax.set(33));
    EXPECT_TRUE(onlyMax.set(-1000));
}

TEST(ConfigNumeric, IntegerDefaultFromBitRateText) {
    zultest::ScopedLogCapture capture;
    // A text default is parsed with its suffix: "4k" gives 4 * 1024 = 4096.
    ConfigIntValue kilo("Client.Kilo", std::string("4k"), -42, -42, 1, 0);
    EXPECT_EQ(kilo.currentValue(), 4096);
    // 4g does not fit an int: refused instead of wrapped.
    ConfigIntValue giga("Client.Giga", "4g", -42, -42, 1, 0);
    // For "4g", 4 * 1024^3 = 4294967296 is above INT_MAX, so the entry is left at 0 and a warning
    // is logged.
    EXPECT_EQ(giga.currentValue(), 0);
    EXPECT_TRUE(capture.channel().contains("Illegal value '4g' for config setting Client.Giga", kWarning));
}

TEST(ConfigNumeric, UnsignedShortRefusesValuesAbove16Bits) {
    zultest::ScopedLogCapture capture;
    // 70000 parses but does not fit 16 bits, so it gets the "Illegal value ... Keeping value"
    // wording. "-1" is a syntax error for this type, 65536 is refused, and 65535 is the largest
    // value accepted.
    ConfigUShortValue entry("Client.Port", 7679, -42, -42, 1, 0);
    EXPECT_FALSE(entry.setString("70000"));
    EXPECT_EQ(entry.currentValue(), 7679);
    EXPECT_TRUE(capture.channel().contains(
        "Illegal value '70000' for config setting Client.Port.  Keeping value '7679'", kWarning));
    EXPECT_FALSE(entry.setString("65536"));
    EXPECT_FALSE(entry.setString("-1"));
    EXPECT_TRUE(capture.channel().contains(
        "Illegal number syntax in value '-1' for config setting Client.Port", kWarning));
    EXPECT_TRUE(entry.setString("65535"));
    EXPECT_EQ(entry.currentValue(), 65535);

    // Explicit bounds 5..100 apply on top of the 16-bit limit: 101 is refused and 100 is accepted.
    ConfigUShortValue bounded("Client.Bounded", 10, 5, 100, 1, 0);
    EXPECT_FALSE(bounded.setString("101"));
    EXPECT_TRUE(bounded.setString("100"));
    EXPECT_EQ(bounded.minValue(), 5);
}

// One row: the text given to setString, whether it is accepted, and the resulting milliseconds. A
// refused text leaves the default 1000.
struct TimeCase {
    const char* text;
    bool accepted;
    int value;
};

inline std::ostream& operator<<(std::ostream& os, const TimeCase& c) {
    return os << c.text;
}

class ConfigTimeSetString : public testing::TestWithParam<TimeCase> {};

// Text with a point is seconds times 1000, cut to whole milliseconds: 1.5009 becomes 1500.9, then
// 1500. Text without a point is already milliseconds, so "2" stays 2. The comma is a thousands
// separator, so "1,500" gives 1500. "-1" is refused, while "-0.5" gives -500. 3000000000 and
// 4294967296 are above int and are refused, and so are 1.0e10 seconds.
TEST_P(ConfigTimeSetString, SecondsWithPointMillisecondsWithout) {
    const TimeCase& c = GetParam();
    ConfigTimeValue entry("Client.Timeout", 1000, -42, -42, 1, 0);
    EXPECT_EQ(entry.setString(c.text), c.accepted) << c.text;
    EXPECT_EQ(entry.currentValue(), c.value) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Texts, ConfigTimeSetString,
                         testing::Values(TimeCase{"0.25", true, 250}, TimeCase{"250", true, 250},
                                         TimeCase{"-1", false, 1000}, TimeCase{"-0.5", true, -500},
                                         TimeCase{"1.5", true, 1500}, TimeCase{"1.5009", true, 1500},
                                         TimeCase{"2", true, 2}, TimeCase{"1,500", true, 1500},
                                         TimeCase{"1.0e10", false, 1000}, TimeCase{"3000000000", false, 1000},
                                         TimeCase{"4294967296", false, 1000}, TimeCase{"soon", false, 1000}));

TEST(ConfigNumeric, TimeComparesWithItsOwnDefaultAndRange) {
    // The bounds 100..5000 are enforced. "0.05" is 50 ms, "6.0" is 6000 ms and "1" is 1 ms, so all
    // three are refused. "1.0" is 1000 ms, equal to the default, which makes the entry at-default
    // again. setWithDefault(2000) moves the default string to "2000".
    ConfigTimeValue entry("Client.Timeout", 1000, 100, 5000, 1, 0);
    EXPECT_EQ(entry.defaultValueStr(), "1000");
    EXPECT_FALSE(entry.hasRange()); // applied but not reported
    EXPECT_FALSE(entry.setString("0.05"));
    EXPECT_FALSE(entry.setString("6.0"));
    EXPECT_FALSE(entry.setString("1")); // one millisecond
    EXPECT_TRUE(entry.setString("2000"));
    EXPECT_FALSE(entry.isAtDefault());
    EXPECT_TRUE(entry.setString("1.0"));
    EXPECT_TRUE(entry.isAtDefault());
    EXPECT_TRUE(entry.setWithDefault(2000));
    EXPECT_EQ(entry.defaultValueStr(), "2000");
}

TEST(ConfigNumeric, DoubleTextsAndBounds) {
    zultest::ScopedLogCapture capture;
    // The bounds 0.5..10.75 come back from minValue and maxValue cut to 0 and 10. The untouched
    // 0.0 reads as "0", but its default string has six decimals.
    ConfigDoubleValue entry("Client.Ratio", 0.0, 0.5, 10.75, 1, 0);
    EXPECT_EQ(entry.value(), "0");
    EXPECT_EQ(entry.defaultValueStr(), "0.000000");
    EXPECT_EQ(entry.minValue(), 0);
    EXPECT_EQ(entry.maxValue(), 10);
    EXPECT_TRUE(entry.hasRange());
    EXPECT_EQ(entry.valueKind(), ConfigEntry::KIND_DOUBLE);
    // An accepted text prints with six decimals and logs a Dynamic line at debug priority.
    EXPECT_TRUE(entry.setString("2"));
    EXPECT_EQ(entry.value(), "2.000000");
    EXPECT_TRUE(capture.channel().contains("Dynamic value 'Client.Ratio' => '2.000000'", kDebug));
    // "1,000.5" parses as 1000.5 and fails the maximum. The too-high line uses the last key
    // component, "Ratio". 0.25 is below 0.5, and nan and inf are refused, so the value stays
    // 2.000000.
    EXPECT_TRUE(entry.setString("1,000.5") == false); // above the maximum
    EXPECT_TRUE(capture.channel().contains("Ratio value '1000.500000' is set too high.", kWarning));
    EXPECT_FALSE(entry.setString("0.25"));
    EXPECT_FALSE(entry.setString("nan"));
    EXPECT_FALSE(entry.setString("inf"));
    EXPECT_EQ(entry.value(), "2.000000");

    // With -42 as both bounds, no range is reported and negative values like -3.5 are accepted.
    ConfigDoubleValue unbounded("Client.Free", 1.0, -42.0, -42.0, 1, 0);
    EXPECT_FALSE(unbounded.hasRange());
    EXPECT_EQ(unbounded.minValue(), -42);
    EXPECT_TRUE(unbounded.setString("-3.5"));
}

TEST(ConfigNumeric, BoolSetStringWords) {
    zultest::ScopedLogCapture capture;
    // Words are matched in any case: "no" gives false and "ON" gives true. "2" is accepted. A
    // leading space makes " true" illegal, and a refusal keeps the current value.
    ConfigBoolValue entry("Client.Switch", true, 1, 0);
    EXPECT_TRUE(entry.setString("no"));
    EXPECT_FALSE(entry.currentValue());
    EXPECT_TRUE(capture.channel().contains("Dynamic value 'Client.Switch' => 'false'", kDebug));
    EXPECT_TRUE(entry.setString("ON"));
    EXPECT_TRUE(entry.currentValue());
    // A change back to the default says so.
    EXPECT_TRUE(capture.channel().contains("Dynamic value 'Client.Switch' => 'true' (default)", kDebug));
    EXPECT_TRUE(entry.setString("2"));
    EXPECT_FALSE(entry.setString("maybe"));
    EXPECT_FALSE(entry.setString(" true"));
    EXPECT_TRUE(entry.currentValue());
    EXPECT_TRUE(capture.channel().contains(
        "Illegal value 'maybe' for config setting Client.Switch.  Keeping value 'true'", kWarning));
    EXPECT_EQ(entry.valueKind(), ConfigEntry::KIND_BOOLEAN);
    EXPECT_FALSE(entry.hasRange());
}

TEST(ConfigNumeric, BoolForcedOffReadsFalseWhateverItsValue) {
    zultest::ScopedConfig config;
    config.loadXml("system.xml", "<Client><VirtualHere><Enabled>true</Enabled></VirtualHere></Client>");
    // The file sets the flag true. Forcing it off makes get and rawGet answer false, while set
    // still succeeds and value() keeps "true". Clearing the force brings back true.
    ConfigBoolValue entry("Client.VirtualHere.Enabled", false, 1, 0);
    zul::ensureRegistered(entry);
    EXPECT_TRUE(entry.get());
    entry.setForcedOff(true);
    EXPECT_TRUE(entry.isForcedOff());
    EXPECT_FALSE(entry.get());
    EXPECT_FALSE(entry.rawGet());
    EXPECT_TRUE(entry.set(true));
    EXPECT_FALSE(entry.get());
    // The setting itself is untouched: written back and listed as the user
    // gave it.
    EXPECT_EQ(entry.value(), "true");
    entry.setForcedOff(false);
    EXPECT_TRUE(entry.get());
}

TEST(ConfigNumeric, BoolForcedOffBeforeFirstReadStillLoadsTheFile) {
    zultest::ScopedConfig config;
    config.loadXml("system.xml", "<Client><Flag>true</Flag></Client>");
    // Forcing off before the first read does not stop get from loading the file, so the entry is
    // loaded. Once the force is cleared, get returns the file's true.
    ConfigBoolValue entry("Client.Flag", false, 1, 0);
    entry.setForcedOff(true);
    EXPECT_FALSE(entry.get());
    EXPECT_TRUE(entry.isLoaded());
    entry.setForcedOff(false);
    EXPECT_TRUE(entry.get());
}
