/*
 * Checks h264NalParse against fixed byte buffers: each parameterised case feeds one buffer, then
 * compares the return value and the exact sequence of captured debug lines. The limit cases check
 * that nothing is logged below debug level, that nothing past the given length is read, and that a
 * very long chain of units is walked. The expected lines show the walk finding a sync byte, naming
 * the unit type, and logging the bytes from that unit's start to the buffer's end. It returns -1
 * when fewer than 8 bytes remain and -2 when no sync byte is found.
 */
#include "common/video/H264NalParse.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One case: the buffer, whether non-IDR slices are logged, the expected return value, and every
// debug line in order; an empty list means nothing may be logged.
struct Walk {
    const char* label;
    std::vector<uint8_t> bytes;
    bool verbose;
    int result;
    std::vector<std::string> lines; // the debug lines, in order
};

void PrintTo(const Walk& w, std::ostream* os) {
    *os << w.label;
}

class NalWalk : public ::testing::TestWithParam<Walk> {};

// Every captured line must be at debug priority, so a matching text logged at another level still
// fails the case.
TEST_P(NalWalk, LogsUnitsAndReturns) {
    const Walk& w = GetParam();
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    EXPECT_EQ(zul::h264NalParse(w.bytes.data(), static_cast<int>(w.bytes.size()), w.verbose), w.result);
    std::vector<std::string> texts;
    for (const zultest::CapturedLine& line : capture.channel().lines()) {
        EXPECT_EQ(line.priority, Poco::Message::PRIO_DEBUG);
        texts.push_back(line.text);
    }
    EXPECT_EQ(texts, w.lines);
}

// SPS at offset 0, PPS at 8 and IDR slice at 16 in 26 bytes, so the logged lengths are 26, 18 and
// 10.
const std::vector<uint8_t> kSpsPpsIdr = {0,    0,    0,    1, 0x67, 0x42, 0,    0x1e, 0,    0, 0, 1, 0x68,
                                         0xce, 0x3c, 0x80, 0, 0,    1,    0x65, 0x88, 0x84, 1, 2, 3, 4};

// Sync rules pinned here: two zeros then any byte, or a leading 1, act as a start code; a lone
// zero, no 1 at all, or a 1 as the last byte give -2. The type is the low five bits, so 0x74 gives
// 20; 7 bytes fail with -1 where 8 pass.
INSTANTIATE_TEST_SUITE_P(
    Buffers, NalWalk,
    ::testing::Values(
        Walk{"too_short", {0, 0, 1, 0x65, 1, 2, 3}, false, -1, {"Can't sync NALU, stream to short"}},
        Walk{"idr", {0, 0, 1, 0x65, 1, 2, 3, 4}, false, 0, {"NALU_TYPE_CODED_SLICE_OF_IDR_PICTURE, len 8"}},
        Walk{"two_zeros_any_sync_byte", {0, 0, 5, 0x67, 1, 2, 3, 4}, false, 0, {"NALU_TYPE_SPS, len 8"}},
        Walk{"no_zero_sync_byte_one", {1, 0x68, 1, 2, 3, 4, 5, 6}, false, 0, {"NALU_TYPE_PPS, len 8"}},
        Walk{"no_sync", {5, 0x65, 0, 0, 0, 0, 0, 0}, false, -2, {"Can't sync NALU, sync byte not found"}},
        Walk{"one_zero_no_sync",
             {0, 5, 0x65, 0, 0, 0, 0, 0},
             false,
             -2,
             {"Can't sync NALU, sync byte not found"}},
        Walk{"all_zero", std::vector<uint8_t>(16, 0), false, -2, {"Can't sync NALU, sync byte not found"}},
        Walk{"sync_byte_last", {0, 0, 0, 0, 0, 0, 0, 1}, false, -2, {"Can't sync NALU, sync byte not found"}},
        Walk{"unknown_type",
             {0, 0, 1, 0x74, 1, 2, 3, 4},
             false,
             0,
             {"Unknown NAL type in stream: '0x14/20'", "NALU_TYPE_UNSPECIFIED, len 8"}},
        Walk{"non_idr_quiet", {0, 0, 1, 0x41, 1, 2, 3, 4}, false, 0, {}},
        Walk{"non_idr_verbose",
             {0, 0, 1, 0x41, 1, 2, 3, 4},
             true,
             0,
             {"NALU_TYPE_CODED_SLICE_OF_NON_IDR_PICTURE, len 8"}},
        Walk{"sps_alone", {0, 0, 0, 1, 0x67, 0x42, 0, 0x1e, 9, 9}, false, 0, {"NALU_TYPE_SPS, len 10"}},
        Walk{"key_frame",
             kSpsPpsIdr,
             false,
             0,
             {"NALU_TYPE_SPS, len 26", "NALU_TYPE_PPS, len 18",
              "NALU_TYPE_CODED_SLICE_OF_IDR_PICTURE, len 10"}},
        // The walk ends in a short tail, whose result it returns.
        Walk{"short_tail",
             {0, 0, 1, 6, 5, 1, 0xff, 0x80, 0, 0, 1, 0x65, 1},
             false,
             -1,
             {"NALU_TYPE_SEI, len 13", "Can't sync NALU, stream to short"}}));

// Nothing is logged without debug output, and nothing is read past the
// given length: the walk over the key frame cut short stops inside it.
TEST(NalWalkLimits, QuietWithoutDebugAndBounded) {
    // Capture starts at information level, so even a verbose walk's debug lines must not appear.
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_INFORMATION);
    EXPECT_EQ(zul::h264NalParse(kSpsPpsIdr.data(), static_cast<int>(kSpsPpsIdr.size()), true), 0);
    EXPECT_TRUE(capture.channel().lines().empty());
    // In these 15 bytes the SPS fits, but at offset 8 only 7 bytes remain, fewer than 8, so the
    // walk returns -1.
    std::vector<uint8_t> cut(kSpsPpsIdr.begin(), kSpsPpsIdr.begin() + 15);
    EXPECT_EQ(zul::h264NalParse(cut.data(), static_cast<int>(cut.size()), false), -1);
}

// A buffer of a quarter of a million small SEI units: a walk that took a
// stack frame per unit would overflow the stack.
TEST(NalWalkLimits, ManySeiUnitsDoNotExhaustTheStack) {
    // Each SEI unit is four bytes, so the IDR unit starts at offset 1,000,000 with 12 bytes left;
    // every SEI still has at least 8 bytes after it, so none ends the walk early.
    std::vector<uint8_t> buffer;
    for (int i = 0; i < 250000; ++i) {
        buffer.insert(buffer.end(), {0, 0, 1, 6});
    }
    buffer.insert(buffer.end(), {0, 0, 1, 0x65, 1, 2, 3, 4, 5, 6, 7, 8});
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    EXPECT_EQ(zul::h264NalParse(buffer.data(), static_cast<int>(buffer.size()), false), 0);
    EXPECT_EQ(capture.channel().count("NALU_TYPE_SEI, len"), 250000u);
    EXPECT_TRUE(capture.channel().contains("NALU_TYPE_CODED_SLICE_OF_IDR_PICTURE, len 12"));
}

} // namespace
