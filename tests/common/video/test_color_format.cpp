/*
 * Tests the video stream spec: parsing its text of encoding, colour format and bits, writing it
 * back in verbose or terse form, carrying it in a JSON control message, and reading a
 * semicolon-separated list of specs. Each refusal is checked both for its log line and for leaving
 * the spec as it was. The colour-format and encoding tables are probed with values that have no
 * entry, and lookups that find nothing must leave their out-parameters untouched.
 */
#include "common/net/ZulMessage.h"
#include "common/video/ZulColorFormat.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <list>
#include <string>

using zul::ZulVideoStreamSpec;

namespace {

// One parse case: expected is the spec after a successful parse; logLine is searched for at
// critical priority.
struct SpecText {
    const char* text;
    bool ok;
    ZulVideoStreamSpec expected;
    std::string logLine; // "" for none
};

// The critical line for a text that is not a stream description, byte for
// byte as the log shows it.
std::string malformed(const std::string& text) {
    return "Malformated video encoding specification: " + text;
}

void PrintTo(const SpecText& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class SpecFromString : public ::testing::TestWithParam<SpecText> {};

// Every text starts from a spec other than the default, so that a refused
// text is seen to leave all three fields alone.
TEST_P(SpecFromString, ParsesOrRefusesAsAWhole) {
    const SpecText& c = GetParam();
    zultest::ScopedLogCapture capture;
    ZulVideoStreamSpec spec(3, 0, 8);
    EXPECT_EQ(spec.fromString(c.text), c.ok);
    // A refusal is compared with 3,0,8 again, which proves that no field was half written; on
    // failure the spec is printed in config form.
    EXPECT_EQ(spec, c.ok ? c.expected : ZulVideoStreamSpec(3, 0, 8)) << spec.toConfigString();
    if (!c.logLine.empty()) {
        EXPECT_TRUE(capture.channel().contains(c.logLine, Poco::Message::PRIO_CRITICAL))
            << capture.channel().dump();
    } else {
        EXPECT_TRUE(capture.channel().lines().empty()) << capture.channel().dump();
    }
}

// The short form chooses the colour format: "6" gives 6 and "9" gives 125, while "4" and "20" give
// 0. Bits of 0, 200 or -3 fall back to 8 and log a line, but the parse still succeeds. Extra or
// empty trailing fields after the third are logged as malformed, yet the first three are kept.
// Encodings 5 and 7 are refused, and so is an eleven-digit number that does not fit in an int.
INSTANTIATE_TEST_SUITE_P(
    Texts, SpecFromString,
    ::testing::Values(
        SpecText{"6", true, {6, 6, 8}, ""}, SpecText{"9", true, {9, 125, 8}, ""},
        // The short form takes the colour format's depth, not the profile's.
        SpecText{"4", true, {4, 0, 8}, ""}, SpecText{"20", true, {20, 0, 8}, ""},
        SpecText{"0,30", true, {0, 30, 8}, ""}, SpecText{"6,6,10", true, {6, 6, 10}, ""},
        SpecText{"6,6,0", true, {6, 6, 8}, "Invalid number of bits specified, defaulting to 8"},
        SpecText{"6,6,200", true, {6, 6, 8}, "Invalid number of bits specified, defaulting to 8"},
        SpecText{"6,6,-3", true, {6, 6, 8}, "Invalid number of bits specified, defaulting to 8"},
        SpecText{"6,6,8,1", true, {6, 6, 8}, malformed("6,6,8,1")},
        SpecText{"6,6,8,", true, {6, 6, 8}, malformed("6,6,8,")},
        SpecText{"7", false, {}, "Invalid encoding format specified"},
        SpecText{"5", false, {}, "Invalid encoding format specified"},
        // A rejected colour format must not leave its encoding behind.
        SpecText{"0,7", false, {}, "Invalid color format specified"},
        SpecText{"0,99999", false, {}, "Invalid color format specified"},
        SpecText{"0,210", false, {}, "Invalid color format specified"},
        // Server text that is not numbers is refused, never thrown.
        SpecText{"", false, {}, malformed("")},
        SpecText{"6,", false, {}, malformed("6,")},
        SpecText{"6 ", false, {}, malformed("6 ")},
        SpecText{"abc", false, {}, malformed("abc")},
        SpecText{"0,0,x", false, {}, malformed("0,0,x")},
        SpecText{"99999999999", false, {}, malformed("99999999999")}));

// The default spec is encoding 0, colour format 0 and 8 bits, and the bit depth takes part in the
// comparison.
TEST(StreamSpec, DefaultIsBaselineYuv420p8Bits) {
    ZulVideoStreamSpec spec;
    EXPECT_EQ(spec.toConfigString(), "0,0,8");
    EXPECT_EQ(spec, ZulVideoStreamSpec(0, 0, 8));
    EXPECT_NE(spec, ZulVideoStreamSpec(0, 0, 10));
}

struct SpecTexts {
    ZulVideoStreamSpec spec;
    const char* verbose;
    const char* terse;
};

void PrintTo(const SpecTexts& c, std::ostream* os) {
    *os << '"' << c.terse << '"';
}

class SpecToString : public ::testing::TestWithParam<SpecTexts> {};

TEST_P(SpecToString, Writes) {
    EXPECT_EQ(GetParam().spec.toString(true), GetParam().verbose);
    EXPECT_EQ(GetParam().spec.toString(false), GetParam().terse);
}

// The encoding's name depends on the colour format too: 9 with 125 is H264_LOSSLESS_RGB, 9 with 6
// is H264_LOSSLESS_YUV444, and 0 with 6 has no name. An unknown colour format gets no number even
// in verbose form.
INSTANTIATE_TEST_SUITE_P(
    Specs, SpecToString,
    ::testing::Values(
        SpecTexts{{0, 0, 8}, "H264_BASELINE (0), YUV420p (0), 8 bits", "H264_BASELINE, YUV420p, 8 bits"},
        SpecTexts{
            {9, 125, 8}, "H264_LOSSLESS_RGB (9), RGB24 (125), 8 bits", "H264_LOSSLESS_RGB, RGB24, 8 bits"},
        SpecTexts{{9, 6, 8},
                  "H264_LOSSLESS_YUV444 (9), YUV444p (6), 8 bits",
                  "H264_LOSSLESS_YUV444, YUV444p, 8 bits"},
        SpecTexts{{0, 6, 8},
                  "UNKNOWN ENCODING PROFILE (0), YUV444p (6), 8 bits",
                  "UNKNOWN ENCODING PROFILE, YUV444p, 8 bits"},
        SpecTexts{{0, 210, 8},
                  "UNKNOWN ENCODING PROFILE (0), UNKNOWN COLOR FORMAT, 8 bits",
                  "UNKNOWN ENCODING PROFILE, UNKNOWN COLOR FORMAT, 8 bits"}));

// Colour formats 210 and 99999 have no entry; getColorFormat leaves its row unchanged when nothing
// is found and fills every field when one is, as with 147.
TEST(ColorFormatTable, LookupsStopAtTheTerminator) {
    EXPECT_EQ(zul::colorFormatToString(0, false), "YUV420p");
    EXPECT_EQ(zul::colorFormatToString(160, true), "GBRP (160)");
    EXPECT_EQ(zul::colorFormatToString(181, true), "RGBA64 (181)");
    EXPECT_EQ(zul::colorFormatToString(99999, true), "UNKNOWN COLOR FORMAT");
    EXPECT_EQ(zul::colorFormatToString(210, false), "UNKNOWN COLOR FORMAT");

    zul::ZulColorFormatDescription row{42, "untouched", 3};
    EXPECT_FALSE(zul::getColorFormat(99999, row));
    EXPECT_EQ(row.format, 42);
    EXPECT_TRUE(zul::getColorFormat(147, row));
    EXPECT_STREQ(row.name, "RGBA");
    EXPECT_EQ(row.bits, 8);

    EXPECT_EQ(zul::videoEncodingToString(99999, 99999), "UNKNOWN ENCODING PROFILE");
    EXPECT_EQ(zul::videoEncodingToString(20, 6), "HEVC_MAIN_YUV444");
    EXPECT_EQ(zul::videoEncodingToString(4, 0), "H264_HIGH10");

    // A failed getEncodingFormat leaves the profile as it was; encoding 4 carries 10 bits in the
    // table even though the short text "4" gives 8.
    zul::ZulVideoStreamSpecDescription profile{1, 2, 3, "untouched"};
    EXPECT_FALSE(zul::ZulVideoStreamSpecDescription::getEncodingFormat(99999, profile));
    EXPECT_STREQ(profile.name, "untouched");
    ASSERT_TRUE(zul::ZulVideoStreamSpecDescription::getEncodingFormat(9, profile));
    EXPECT_STREQ(profile.name, "H264_LOSSLESS_RGB");
    ASSERT_TRUE(zul::ZulVideoStreamSpecDescription::getEncodingFormat(4, profile));
    EXPECT_EQ(profile.bits, 10);
}

TEST(StreamSpec, TravelsInAControlMessage) {
    zul::ZulMessage message(960);
    ZulVideoStreamSpec(9, 125, 8).addToJSONMessage(&message);
    // The JSON text is compared exactly, so the member order and spacing the message produces are
    // part of the test.
    EXPECT_EQ(message.toString(), "{\"VSSBits\":8,\"VSSCc\":125,\"VSSEnc\":9,\"type\":960}");
    EXPECT_EQ(ZulVideoStreamSpec(&message), ZulVideoStreamSpec(9, 125, 8));

    // Absent and null members keep the default; a member that is not an
    // integer is refused by the getter, keeps the default and throws nothing.
    zultest::ScopedLogCapture capture;
    // Encoding 6 is taken even though the colour format is null and the bits are a string, so each
    // member is read on its own rather than all or nothing; text that is not JSON gives the
    // default spec.
    zul::ZulMessage partial(std::string("{\"type\":960,\"VSSEnc\":6,\"VSSCc\":null,\"VSSBits\":\"many\"}"));
    EXPECT_EQ(ZulVideoStreamSpec(&partial), ZulVideoStreamSpec(6, 0, 8));
    EXPECT_TRUE(capture.channel().contains("VSSBits")) << capture.channel().dump();
    zul::ZulMessage notJson(std::string("no json"));
    EXPECT_EQ(ZulVideoStreamSpec(&notJson), ZulVideoStreamSpec());
}

TEST(StreamSpecList, SkipsRefusedPartsAndKeepsOrder) {
    zultest::ScopedLogCapture capture;
    // The starting entry 3,0,8 is gone afterwards, so the list is cleared before it is filled; the
    // refused part "7" is skipped and the call still returns true.
    std::list<ZulVideoStreamSpec> list{ZulVideoStreamSpec(3, 0, 8)};
    EXPECT_TRUE(zul::configStringToVideoStreamSpecList("0,0,8;6,6,8;7", list));
    EXPECT_EQ(list, (std::list<ZulVideoStreamSpec>{{0, 0, 8}, {6, 6, 8}}));
    // Entries are written in terse form and joined with "; ".
    EXPECT_EQ(zul::videoStreamSpecListToString(list),
              "H264_BASELINE, YUV420p, 8 bits; H264_HIGH_YUV444, YUV444p, 8 bits");

    // With its only part refused the call returns false and the list ends empty, which writes as
    // "".
    EXPECT_FALSE(zul::configStringToVideoStreamSpecList("7", list));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(zul::videoStreamSpecListToString(list), "");

    // A trailing ';' leaves an empty part, which is refused and skipped.
    EXPECT_TRUE(zul::configStringToVideoStreamSpecList("0,0,8;", list));
    EXPECT_EQ(list, (std::list<ZulVideoStreamSpec>{{0, 0, 8}}));
}

} // namespace
