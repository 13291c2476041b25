// Bit-rate values and the bit-rate and frame-rate tables by picture size.
#include "common/config/ConfigValues.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

using zul::ConfigBitRateMap;
using zul::ConfigBitRateValue;
using zul::ConfigFrameRateMap;

namespace {
// Poco priorities: critical is 2, warning 4 and debug 7. contains and count filter captured lines
// by them.
constexpr int kCritical = 2;
constexpr int kWarning = 4;
constexpr int kDebug = 7;
// "1M" in a table means 1048576 (2^20), not a million; the expectations are written in multiples
// of it.
constexpr long long kM = 1048576;
} // namespace

// Entries are keyed by width times height: 640x480 is 307200 pixels and 1920x1080 is 2073600.
// Setting the text directly needs no configuration object.
TEST(ConfigBitRateMap, InterpolatesOnThePixelCount) {
    ConfigBitRateMap map("Client.BitRates", "", false, 1, 0);
    map.setString("640x480=1M, 1920x1080=4M");
    EXPECT_EQ(map.getRate(640, 480), 1 * kM);
    EXPECT_EQ(map.getRate(1920, 1080), 4 * kM);
    // 1M + (921600 - 307200) * 3M / (2073600 - 307200) = 1M + 3M * 8/23
    EXPECT_EQ(map.getRate(1280, 720), 2142742);
    // The line goes on beyond both ends.
    EXPECT_EQ(map.getRate(3840, 2160), 15272737);
    // 320x240 is 76800 pixels, 3/23 of the span below 307200, so 1M - 3M*3/23 gives 638264.
    EXPECT_EQ(map.getRate(320, 240), 638264);
}

TEST(ConfigBitRateMap, EntriesOnLinesAndInAnyOrder) {
    zultest::ScopedConfig config;
    config.loadXml("system.xml",
                   "<Client><BitRates>\n  1920x1080 = 4M\n  640x480=1M\r\n\n</BitRates></Client>");
    ConfigBitRateMap map("Client.BitRates", "", false, 1, 0);
    zul::ensureRegistered(map);
    EXPECT_EQ(map.getRate(640, 480), 1 * kM);
    EXPECT_EQ(map.getRate(1920, 1080), 4 * kM);
}

TEST(ConfigBitRateMap, SingleEntryServesEverySize) {
    zultest::ScopedLogCapture capture;
    ConfigBitRateMap map("Client.BitRates", "", false, 1, 0);
    // With one entry there is no line to draw, so its rate answers every size and a warning says
    // so.
    map.setString("640x480=1M");
    EXPECT_TRUE(capture.channel().contains(
        "Bit-rate table only has one value.  Using that bit-rate for all resolutions.", kWarning));
    for (auto size : {std::make_pair(320, 240), std::make_pair(640, 480), std::make_pair(3840, 2160)}) {
        EXPECT_EQ(map.getRate(size.first, size.second), 1 * kM);
    }
}

TEST(ConfigBitRateMap, UnusableTextFallsBackToTheDefault) {
    zultest::ScopedLogCapture capture;
    ConfigBitRateMap map("Client.BitRates", "640x480=1M, 1920x1080=4M", false, 1, 0);
    // The text is kept as the value although nothing in it parses; the rates come from the default
    // table.
    map.setString("abc");
    EXPECT_EQ(map.value(), "abc");
    EXPECT_EQ(map.getRate(1920, 1080), 4 * kM);
    // Once for the text, once more when the default and the text are read.
    EXPECT_EQ(capture.channel().count("Ignoring bit rate setting: 'abc'", kWarning), 2u);
}

// One entry text, the flag handed to the map, and the warning expected for it.
struct BadEntry {
    const char* name;
    const char* text;
    // When true, zero rates and zero sizes are kept, as the Accepted cases show.
    bool acceptNonPositive;
    const char* warning; // empty: accepted
};

// Gives gtest the case name to print in failure messages.
inline std::ostream& operator<<(std::ostream& os, const BadEntry& c) {
    return os << c.name;
}

class ConfigBitRateEntry : public testing::TestWithParam<BadEntry> {};

TEST_P(ConfigBitRateEntry, IsRefusedWithWarningOrKept) {
    const BadEntry& c = GetParam();
    zultest::ScopedLogCapture capture;
    ConfigBitRateMap map("Client.BitRates", "", c.acceptNonPositive, 1, 0);
    // A good entry beside it is always kept.
    EXPECT_EQ(map.parse(std::string(c.text) + ", 1920x1080=4M"), *c.warning ? 1u : 2u);
    if (*c.warning) {
        EXPECT_TRUE(capture.channel().contains(c.warning, kWarning)) << capture.channel().dump();
    } else {
        // An empty pattern matches every warning line, so this requires that no warning was
        // logged.
        EXPECT_EQ(capture.channel().count("", kWarning), 0u) << capture.channel().dump();
    }
}

// The lambda names each instance after BadEntry::name. Besides zero values, the cases refuse a
// capital X, a missing rate, three parts, a rate that is not a number, and numbers beyond 64 bits
// for the rate or 32 bits for the width; spaces around every part are accepted.
INSTANTIATE_TEST_SUITE_P(
    Entries, ConfigBitRateEntry,
    testing::Values(
        BadEntry{"ZeroRate", "640x480=0", false,
                 "Ignoring bit rate setting: '640x480=0'.  Bit rate must be greater than 0."},
        BadEntry{"ZeroRateAccepted", "640x480=0", true, ""},
        BadEntry{"ZeroWidth", "0x480=1M", false,
                 "Ignoring bit rate setting: '0x480=1M'.  Width * Height must be greater than 0."},
        BadEntry{"ZeroWidthAccepted", "0x480=1M", true, ""},
        BadEntry{"CapitalX", "640X480=1M", false, "Ignoring bit rate setting: '640X480=1M'"},
        BadEntry{"NoRate", "640x480", false, "Ignoring bit rate setting: '640x480'"},
        BadEntry{"ThreeParts", "640x480x2=1M", false, "Ignoring bit rate setting: '640x480x2=1M'"},
        BadEntry{"RateNotANumber", "640x480=fast", false, "Ignoring bit rate setting: '640x480=fast'"},
        BadEntry{"RateBeyond64Bits", "640x480=99999999999999999999", false,
                 "Ignoring bit rate setting: '640x480=99999999999999999999'"},
        BadEntry{"WidthBeyond32Bits", "99999999999x480=1M", false,
                 "Ignoring bit rate setting: '99999999999x480=1M'"},
        BadEntry{"SpacesAroundParts", " 640 x 480 = 1M ", false, ""}),
    [](const testing::TestParamInfo<BadEntry>& info) { return std::string(info.param.name); });

// 640x480 and 480x640 are both 307200 pixels, so the second entry replaces the first and 640x480
// reads 2M. One key remains, yet no single-entry warning is logged, and any other size gets -1 and
// a critical line instead of a rate.
TEST(ConfigBitRateMap, SameSizeTwiceLeavesOneSizeAndNeverReadsPastIt) {
    zultest::ScopedLogCapture capture;
    ConfigBitRateMap map("Client.BitRates", "", false, 1, 0);
    map.setString("640x480=1M, 480x640=2M");
    EXPECT_FALSE(capture.channel().contains("only has one value"));
    EXPECT_EQ(map.getRate(640, 480), 2 * kM);
    EXPECT_EQ(map.getRate(1920, 1080), -1);
    EXPECT_TRUE(capture.channel().contains("Client.BitRates: No interpolated bit rate found for [1920:1080]",
                                           kCritical));
    EXPECT_EQ(map.getRate(320, 240), -1);
    EXPECT_TRUE(capture.channel().contains("Client.BitRates: No interpolated bit rate found for [320:240]",
                                           kCritical));
}

// With no entries getRate returns -1 and logs a critical line.
TEST(ConfigBitRateMap, EmptyTableIsInvalid) {
    zultest::ScopedLogCapture capture;
    ConfigBitRateMap map("Client.BitRates", "", false, 1, 0);
    EXPECT_EQ(map.getRate(640, 480), -1);
    EXPECT_TRUE(capture.channel().contains("Client.BitRates: Configuration data invalid", kCritical));
}

TEST(ConfigBitRateMap, NegativeExtrapolationIsClampedAtZero) {
    ConfigBitRateMap map("Client.BitRates", "", false, 1, 0);
    // A falling table: 3840x2160 extrapolates to 4M - 3M*104/23, well below zero, and 0 is
    // returned; below 640x480 the rate climbs past 4M.
    map.setString("640x480=4M, 1920x1080=1M");
    EXPECT_EQ(map.getRate(3840, 2160), 0);
    EXPECT_GT(map.getRate(320, 240), 4 * kM);
}

// Reading 1280x720 twice and setting the same text again still leave one pixel line and one
// interpolation line for 921600.
TEST(ConfigBitRateMap, TableAndInterpolationsAreLoggedOnce) {
    zultest::ScopedLogCapture capture;
    ConfigBitRateMap map("Client.BitRates", "", false, 1, 0);
    map.setString("640x480=1M, 1920x1080=4M");
    EXPECT_TRUE(capture.channel().contains("Client.BitRates: BitRate[307200] = 1048576", kDebug));
    map.getRate(1280, 720);
    map.getRate(1280, 720);
    map.setString("640x480=1M, 1920x1080=4M");
    map.getRate(1280, 720);
    EXPECT_EQ(capture.channel().count("Client.BitRates: Pixels = 307200, BitRate = 1048576", kDebug), 1u);
    EXPECT_EQ(capture.channel().count("Client.BitRates: Interpolated bit rate value[921600] = ", kDebug), 1u);
}

TEST(ConfigBitRateMap, LoggedSizesAreBounded) {
    zultest::ScopedLogCapture capture;
    ConfigBitRateMap map("Client.BitRates", "", false, 1, 0);
    map.setString("640x480=1M, 1920x1080=4M");
    // Height 7 with widths 1 to 1000 gives pixel counts from 7 to 7000; some interpolations are
    // logged, but no more than 256 lines.
    for (uint64_t width = 1; width <= 1000; ++width) {
        map.getRate(width, 7);
    }
    size_t lines = capture.channel().count("Interpolated bit rate value[");
    EXPECT_GT(lines, 0u);
    EXPECT_LE(lines, 256u);
}

TEST(ConfigBitRateMap, InterpolationsAreNotRecordedWhileDebugIsOff) {
    // A capture at 6 leaves debug off, so getRate does not mark 921600. hasBeenLogged marks the
    // count as it checks it, so the second call returns true.
    zultest::ScopedLogCapture capture(6);
    ConfigBitRateMap map("Client.BitRates", "", false, 1, 0);
    map.setString("640x480=1M, 1920x1080=4M");
    map.getRate(1280, 720);
    EXPECT_FALSE(map.hasBeenLogged(921600));
    EXPECT_TRUE(map.hasBeenLogged(921600));
}

TEST(ConfigBitRateMap, SetStoresTextWithoutRebuilding) {
    zultest::ScopedLogCapture capture;
    ConfigBitRateMap map("Client.BitRates", "", false, 1, 0);
    map.setString("640x480=1M, 1920x1080=4M");
    // set() replaces only the text: value() shows the new text, yet getRate still answers 1M for
    // 640x480 from the table setString built. The change line names the text twice.
    map.set("640x480=2M, 1920x1080=8M");
    EXPECT_EQ(map.value(), "640x480=2M, 1920x1080=8M");
    EXPECT_EQ(map.getRate(640, 480), 1 * kM);
    EXPECT_TRUE(capture.channel().contains(
        "Dynamic value 'Client.BitRates' => '640x480=2M, 1920x1080=8M',  '640x480=2M, 1920x1080=8M'",
        kDebug));
}

// A frame-rate table and the rates it answers for picture sizes.
struct FrameRateProbe {
    uint64_t width;
    uint64_t height;
    // The expected answer in whole frames per second; the fractions noted in the cases are rounded
    // to the nearest whole number, e.g. 24.78 to 25.
    uint32_t rate;
};

// One table given to the map, then the sizes asked.
struct FrameRateStep {
    const char* table;
    std::vector<FrameRateProbe> probes;
};

// The steps run on one map, in order.
struct FrameRateCase {
    const char* name;
    std::vector<FrameRateStep> steps;
};

std::ostream& operator<<(std::ostream& os, const FrameRateCase& c) {
    return os << c.name;
}

class ConfigFrameRateTable : public testing::TestWithParam<FrameRateCase> {};

TEST_P(ConfigFrameRateTable, AnswersEachSize) {
    const FrameRateCase& c = GetParam();
    ConfigFrameRateMap map("Client.FrameRates", "", 1, 0);
    // All steps share one map, so each table replaces the one before it before that step's probes
    // run.
    for (const FrameRateStep& step : c.steps) {
        map.setString(step.table);
        for (const FrameRateProbe& p : step.probes) {
            EXPECT_EQ(map.getFrameRate(p.width, p.height), p.rate)
                << step.table << ": " << p.width << "x" << p.height;
        }
    }
}

// 1280x720 lies 8/23 of the way from 307200 to 2073600 pixels: 30 - 15*8/23 = 24.78, answered 25;
// 320x240 lies 3/23 below: 30 + 15*3/23 = 31.96, answered 32. A table whose entries are all zero
// answers 0 for a size it does not list.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFrameRateTable,
    testing::Values(FrameRateCase{"InterpolatesAndMatchesExactly",
                                  {{"640x480=30, 1920x1080=15",
                                    {{1280, 720, 25}, // 24.78
                                     {320, 240, 32},
                                     {640, 480, 30},
                                     // -37.8 for a size far above: no wrap into a huge unsigned rate.
                                     {3840, 2160, 0}}}}},
                    FrameRateCase{"ZeroRateEntriesAnswerOnlyForTheirOwnSize",
                                  {{"640x480=30, 1280x720=0, 1920x1080=15",
                                    {{1280, 720, 0},
                                     // Between 640x480 and 1920x1080 (20.38); through the
                                     // zero entry it would be 7.
                                     {1600, 900, 20}}},
                                   {"640x480=0, 800x600=0", {{1024, 768, 0}}}}},
                    // 70000 x 70000 does not fit 32 bits: the key wraps, without undefined
                    // behaviour (the sanitizer build checks). The wrapped keys are
                    // ordinary points: 70000 x 70000 becomes 605032704 pixels, -640 x 480
                    // the largest pixel count there is. A size beyond them lies on the
                    // line through those two and gets about their rates.
                    FrameRateCase{
                        "HugeSizesStayDefined",
                        {{"70000x70000=30, -640x480=20, 640x480=60",
                          {{640, 480, 60}, {UINT64_MAX, 3, 20}, {100000, 100000, 30}, {70000, 70000, 30}}}}}),
    [](const testing::TestParamInfo<FrameRateCase>& info) { return std::string(info.param.name); });

TEST(ConfigFrameRateMap, SingleEntryServesEverySize) {
    zultest::ScopedLogCapture capture;
    ConfigFrameRateMap map("Client.FrameRates", "", 1, 0);
    // As with bit rates, one entry serves every size, and a warning says so.
    map.setString("640x480=30");
    EXPECT_TRUE(capture.channel().contains(
        "Frame rate table only has one value.  Using that frame rate for all resolutions.", kWarning));
    EXPECT_EQ(map.getFrameRate(1920, 1080), 30u);
    EXPECT_EQ(map.getFrameRate(320, 240), 30u);
}

TEST(ConfigFrameRateMap, MalformedEntriesAreSkipped) {
    zultest::ScopedLogCapture capture;
    ConfigFrameRateMap map("Client.FrameRates", "640x480=30, 1920x1080=15", 1, 0);
    // Only 1280x720=25 and 1920x1080=15 survive, so parse returns 2. A negative rate, a fractional
    // rate and a capital X are each refused with their own warning.
    EXPECT_EQ(map.parse("640x480=-5, 800x600=2.5, 1024X768=20, 1280x720=25, 1920x1080=15"), 2u);
    EXPECT_TRUE(capture.channel().contains("Ignoring frame rate setting: '640x480=-5'", kWarning));
    EXPECT_TRUE(capture.channel().contains("Ignoring frame rate setting: '800x600=2.5'", kWarning));
    EXPECT_TRUE(capture.channel().contains("Ignoring frame rate setting: '1024X768=20'", kWarning));
}

TEST(ConfigFrameRateMap, OverrideUntilTheNextText) {
    zultest::ScopedConfig config;
    ConfigFrameRateMap map("Client.FrameRates", "640x480=30, 1920x1080=15", 1, 0);
    zul::ensureRegistered(map);
    EXPECT_EQ(map.getFrameRate(1920, 1080), 15u);
    // setFrameRate returns false when the size already has that rate and true when it changes a
    // rate or adds a size. The override never reaches the text, so setString with the unchanged
    // text rebuilds the table without it.
    EXPECT_FALSE(map.setFrameRate(640, 480, 30));
    EXPECT_TRUE(map.setFrameRate(640, 480, 20));
    EXPECT_TRUE(map.setFrameRate(800, 600, 25));
    EXPECT_EQ(map.getFrameRate(800, 600), 25u);
    EXPECT_EQ(map.value(), "640x480=30, 1920x1080=15");
    map.setString(map.value());
    EXPECT_EQ(map.getFrameRate(640, 480), 30u);
}

TEST(ConfigBitRateValue, TextsAndFile) {
    zultest::ScopedLogCapture capture;
    zultest::ScopedConfig config;
    config.loadXml("system.xml", "<Client><Rate>\n 2M \n</Rate><Bad>fast</Bad></Client>");
    // "128k" reads as 128*1024 = 131072. configValue and defaultValueStr format it back with one
    // decimal as "128.0k", while value() gives the plain number.
    ConfigBitRateValue rate("Client.Rate", "128k", 1, 0);
    EXPECT_EQ(rate.currentValue(), 131072);
    EXPECT_EQ(rate.configValue(), "128.0k");
    EXPECT_EQ(rate.defaultValueStr(), "128.0k");
    EXPECT_EQ(rate.value(), "131072");
    zul::ensureRegistered(rate);
    // The file text "\n 2M \n" is trimmed and read as 2097152; the log line shows both the
    // formatted and the plain form.
    EXPECT_EQ(rate.get(), 2 * kM);
    EXPECT_TRUE(
        capture.channel().contains("Configuration value 'Client.Rate' => '2.0M',  '2097152'", kDebug));

    EXPECT_TRUE(rate.setString("1.5k"));
    EXPECT_EQ(rate.get(), 1536);
    // Text with no number is refused: setString returns false, 1536 stays, and the warning quotes
    // the kept text "1.5k".
    EXPECT_FALSE(rate.setString("fast"));
    EXPECT_EQ(rate.get(), 1536);
    EXPECT_TRUE(capture.channel().contains(
        "Illegal number syntax in value 'fast' for config setting Client.Rate.  Keeping value '1.5k'",
        kWarning));

    ConfigBitRateValue bad("Client.Bad", "1M", 1, 0);
    // An unusable file value does not fail registration; the default 1M is used and the warning
    // names it.
    EXPECT_TRUE(zul::ensureRegistered(bad));
    EXPECT_EQ(bad.get(), kM);
    EXPECT_TRUE(capture.channel().contains(
        "Illegal value 'fast' for config setting Client.Bad.  Using default value '1.0M'", kWarning));

    ConfigBitRateValue unusableDefault("Client.Odd", "lots", 1, 0);
    // A default that does not parse leaves the value at 0.
    EXPECT_EQ(unusableDefault.currentValue(), 0);
}
