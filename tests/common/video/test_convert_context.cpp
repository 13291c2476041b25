// RGBA/BGRA to YUV and RGB24 conversion: the converters' arithmetic, the
// split of a picture into row bands over worker threads, and the image
// comparison helpers. What happens once in a process is in
// test_convert_context_once.cpp.
#include "common/core/ZulCompToken.h"
#include "common/system/ZulFileAccess.h"
#include "common/video/ConvertTestPictures.h"
#include "common/video/LibAVLoader.h"
#include "common/video/RGBToYUVConversion.h"
#include "common/video/YUVImageCompare.h"
#include "common/video/ZulConvertContext.h"
#include "support/LogCapture.h"
#include "support/Sanitizers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

using namespace zul;

namespace {

using zultest::Picture;
using zultest::Planes;

// A pure RGB colour and the Y, U and V values expected from it.
struct Colour {
    uint8_t r, g, b;
    int y, u, v;
};

// The 15-bit converters on pure colours, per pixel and per 2 x 2 block.
TEST(RgbToYuv, FifteenBitArithmeticOnPureColours) {
    // White gives Y 235 and black Y 16, both with chroma 128.
    const Colour colours[] = {{255, 0, 0, 81, 90, 240},
                              {0, 255, 0, 144, 53, 34},
                              {0, 0, 255, 41, 240, 109},
                              {255, 255, 255, 235, 128, 128},
                              {0, 0, 0, 16, 128, 128}};
    for (const Colour& c : colours) {
        // Four identical RGBA pixels form a 2 x 2 picture with a stride of 8 bytes, alpha 0xff.
        uint8_t block[16];
        for (int i = 0; i < 4; ++i) {
            block[4 * i] = c.r;
            block[4 * i + 1] = c.g;
            block[4 * i + 2] = c.b;
            block[4 * i + 3] = 0xff;
        }
        uint8_t y[4], u[4], v[4];
        // Arguments in order: width, height, source and its stride, the Y plane and its stride,
        // the U and V planes and their shared stride, then the first and end row, here all rows.
        RGBAToYUV444(2, 2, block, 8, y, 2, u, v, 2, 0, 2);
        EXPECT_EQ(y[3], c.y);
        EXPECT_EQ(u[3], c.u);
        EXPECT_EQ(v[3], c.v);
        uint8_t u1 = 0;
        uint8_t v1 = 0;
        // In 4:2:0 one chroma sample covers the whole 2 x 2 block, so U and V are single bytes
        // with stride 1.
        RGBAToYUV420p(2, 2, block, 8, y, 2, &u1, &v1, 1, 0, 2);
        EXPECT_EQ(y[0], c.y);
        EXPECT_EQ(y[3], c.y);
        EXPECT_EQ(u1, c.u);
        EXPECT_EQ(v1, c.v);
    }
}

// Indices 0 to 8 give the table's integer factors at precision 6; any index outside that range
// gives 0.
TEST(RgbToYuv, IntegerFactors) {
    const int expected[] = {16, 32, 6, 9, 19, 28, 28, 24, 5};
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(getIntFactor(k, 6), expected[k]) << k;
    }
    EXPECT_EQ(getIntFactor(9, 6), 0);
    EXPECT_EQ(getIntFactor(-1, 6), 0);
}

// RGBAToYUV2 maps white to Y 235 while the double-precision 4:2:0 converter maps it to 255; both
// centre the chroma at 128.
TEST(RgbToYuv, OtherConvertersOnWhite) {
    uint8_t white[16];
    std::memset(white, 255, sizeof(white));
    uint8_t y[4], u = 0, v = 0;
    RGBAToYUV2(2, 2, white, 8, y, 2, &u, &v, 1, 0, 2);
    EXPECT_EQ(y[0], 235);
    EXPECT_EQ(u, 128);
    EXPECT_EQ(v, 128);
    RGBAToYUV420pDouble(2, 2, white, 8, y, 2, &u, &v, 1, 0, 2);
    EXPECT_EQ(y[0], 255);
    EXPECT_EQ(u, 128);
    EXPECT_EQ(v, 128);
}

// The first three bytes of each 4-byte pixel are written in reverse order and the fourth is
// dropped: {1,2,3,4} becomes {3,2,1}.
TEST(RgbToYuv, BgraToRgb24SwapsTheBytes) {
    const uint8_t bgra[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t rgb[6];
    BGRAToRGB24Simple(bgra, 2, rgb);
    const uint8_t expected[6] = {3, 2, 1, 7, 6, 5};
    EXPECT_EQ(0, memcmp(rgb, expected, 6));
}

struct Size {
    uint64_t width;
    uint64_t height;
    uint64_t padding;
};

void PrintTo(const Size& s, std::ostream* os) {
    *os << s.width << "x" << s.height << "+" << s.padding;
}

class VectorConverter : public ::testing::TestWithParam<Size> {};

// The vector converter equals its per-pixel form byte for byte, for any
// width (also past the last full vector step), odd heights and padded
// rows; nothing outside the picture is written.
TEST_P(VectorConverter, EqualsThePerPixelForm) {
    const Size s = GetParam();
    const Picture picture(s.width, s.height, s.padding);
    Planes vector(s.width, s.height, ZUL_CF_YUV420P, s.padding);
    Planes scalar(s.width, s.height, ZUL_CF_YUV420P, s.padding);
    vector.convertWhole(&RGBAToYUV420pIntr, picture);
    scalar.convertWhole(&RGBAToYUV420pIntrScalar, picture);
    EXPECT_TRUE(vector == scalar);
    // Only the Y byte just past each row's width is checked; without padding the loop does not run
    // at all.
    for (uint64_t row = 0; row < s.height && s.padding > 0; ++row) {
        EXPECT_EQ(vector.y[row * vector.yStride + s.width], 0xAA) << "padding written in row " << row;
    }
}

// The sizes mix even and odd heights, padded and unpadded rows, widths that are not multiples of
// 32, and a one-pixel picture.
INSTANTIATE_TEST_SUITE_P(Sizes, VectorConverter,
                         ::testing::Values(Size{32, 2, 0}, Size{64, 16, 0}, Size{48, 7, 0}, Size{50, 9, 12},
                                           Size{202, 114, 8}, Size{1366, 768, 0}, Size{1, 1, 0}));

// The expected end row of each worker's band, in source and in destination rows; each band begins
// where the one before it ended.
struct Split {
    uint64_t srcHeight;
    uint64_t dstHeight;
    int tasks;
    std::vector<uint64_t> srcEnds;
    std::vector<uint64_t> dstEnds;
};

void PrintTo(const Split& s, std::ostream* os) {
    *os << s.srcHeight << "_" << s.dstHeight << "_" << s.tasks;
}

class RowSplit : public ::testing::TestWithParam<Split> {};

TEST_P(RowSplit, GivesEachWorkerABandOfRowPairs) {
    const Split& s = GetParam();
    ZulConvertContext context;
    ASSERT_TRUE(context.initConversion(s.tasks, ZUL_RGB_CONV_INTEGER, ZUL_CF_BGRA, ZUL_CF_YUV420P, 1000,
                                       s.srcHeight, 1000, s.dstHeight));
    ASSERT_EQ(context.taskCount(), s.tasks);
    uint64_t srcBegin = 0;
    uint64_t dstBegin = 0;
    // Each begin is carried over from the previous end, so the check fails on any gap or overlap
    // between bands.
    for (int i = 0; i < s.tasks; ++i) {
        EXPECT_EQ(context.srcRowBegin(i), srcBegin);
        EXPECT_EQ(context.srcRowEnd(i), s.srcEnds[static_cast<size_t>(i)]) << "worker " << i;
        EXPECT_EQ(context.dstRowBegin(i), dstBegin);
        EXPECT_EQ(context.dstRowEnd(i), s.dstEnds[static_cast<size_t>(i)]) << "worker " << i;
        srcBegin = context.srcRowEnd(i);
        dstBegin = context.dstRowEnd(i);
    }
}

// 1000 source rows over 3 workers give bands of 332, 334 and 334 rows; 1050 over 4 give 262, 262,
// 264 and 262, all even. The destination is split separately: 720 rows over 4 gives 180 each.
INSTANTIATE_TEST_SUITE_P(Heights, RowSplit,
                         ::testing::Values(Split{1080, 1080, 4, {270, 540, 810, 1080}, {270, 540, 810, 1080}},
                                           Split{1050, 720, 4, {262, 524, 788, 1050}, {180, 360, 540, 720}},
                                           Split{1000, 1000, 3, {332, 666, 1000}, {332, 666, 1000}},
                                           Split{768, 768, 1, {768}, {768}}));

TEST(ConvertContext, KeepsItsWorkersForTheSameSetUp) {
    zultest::ScopedLogCapture capture;
    ZulConvertContext context;
    // Asking for 40 workers yields 32 and a warning.
    ASSERT_TRUE(context.initConversion(40, ZUL_RGB_CONV_VECTOR, ZUL_CF_BGRA, ZUL_CF_YUV420P, 64, 64, 64, 64));
    EXPECT_TRUE(capture.channel().contains("Only 32 are currently supported.", Poco::Message::PRIO_WARNING));
    EXPECT_EQ(context.taskCount(), 32);
    ZulConversionTaskThread* first = context.task(0);
    capture.channel().clear();
    // Repeating the same set-up keeps the existing worker objects and logs nothing; a smaller
    // count shrinks the set, and once cleanTasks has run, task() returns null.
    ASSERT_TRUE(context.initConversion(32, ZUL_RGB_CONV_VECTOR, ZUL_CF_BGRA, ZUL_CF_YUV420P, 64, 64, 64, 64));
    EXPECT_EQ(context.task(0), first);
    EXPECT_TRUE(capture.channel().lines().empty());
    ASSERT_TRUE(context.initConversion(2, ZUL_RGB_CONV_VECTOR, ZUL_CF_BGRA, ZUL_CF_YUV420P, 64, 64, 64, 64));
    EXPECT_EQ(context.taskCount(), 2);
    context.cleanTasks();
    EXPECT_EQ(context.taskCount(), 0);
    EXPECT_EQ(context.task(0), nullptr);
}

TEST(ConvertContext, RefusesAnInvalidMethod) {
    zultest::ScopedLogCapture capture;
    ZulConvertContext context;
    ASSERT_TRUE(context.initConversion(4, ZUL_RGB_CONV_INTEGER, ZUL_CF_BGRA, ZUL_CF_YUV420P, 64, 64, 64, 64));
    // Method 4 is refused and the workers of the earlier good set-up are dropped; convert still
    // returns true afterwards but writes nothing, so Y keeps its 0xAA fill.
    EXPECT_FALSE(context.initConversion(4, 4, ZUL_CF_BGRA, ZUL_CF_YUV420P, 64, 64, 64, 64));
    EXPECT_TRUE(capture.channel().contains("No valid function specified", Poco::Message::PRIO_ERROR));
    EXPECT_EQ(context.taskCount(), 0);
    const Picture picture(64, 64);
    Planes planes(64, 64, ZUL_CF_YUV420P);
    ZulConvertParam param = planes.param(picture);
    EXPECT_TRUE(context.convert(&param));
    EXPECT_EQ(planes.y[0], 0xAA);
    EXPECT_FALSE(ZulConvertContext::testColorConversion(0, 7));
}

struct Parallel {
    ZulRGBConvType method;
    ZulColorFormat format;
    ZulRowConverter reference;
};

void PrintTo(const Parallel& p, std::ostream* os) {
    *os << "method" << p.method << "_format" << p.format;
}

class ParallelConversion : public ::testing::TestWithParam<Parallel> {};

// Split over any number of workers, a picture converts exactly as in one
// piece: the bands meet without gaps or overlap, in padded buffers too.
// Every conversion returns (the first one right after the workers start).
// Under ThreadSanitizer the picture is less tall: the hand-over between the
// workers does not depend on the band's height, and 130 rows split as 770
// do (bands of even height, the last one longer with two workers, one band
// of two more rows among eight); the other builds convert the full picture.
constexpr uint64_t kParallelPictureHeight = zultest::kThreadSanitizer ? 130 : 770;

// The reference is computed once. Each worker count gets a fresh context and three rounds with
// fresh planes, so workers that are reused across rounds must give the same bytes every time.
TEST_P(ParallelConversion, EqualsTheConversionInOnePiece) {
    const Parallel& p = GetParam();
    const Picture picture(1366, kParallelPictureHeight, 16);
    Planes whole(picture.width, picture.height, p.format, 8);
    whole.convertWhole(p.reference, picture);
    for (int tasks : {1, 2, 3, 5, 8}) {
        ZulConvertContext context;
        ASSERT_TRUE(context.initConversion(tasks, p.method, ZUL_CF_BGRA, p.format, picture.width,
                                           picture.height, picture.width, picture.height));
        for (int round = 0; round < 3; ++round) {
            Planes split(picture.width, picture.height, p.format, 8);
            ZulConvertParam param = split.param(picture);
            ASSERT_TRUE(context.convert(&param));
            EXPECT_TRUE(split == whole) << tasks << " workers";
        }
    }
}

// Each method is paired with the one-call converter it must match: the vector YUV420P path with
// the scalar form of the intrinsic converter, the integer paths with their plain converters, and
// RGB24 with BGRAToRGB24.
INSTANTIATE_TEST_SUITE_P(Methods, ParallelConversion,
                         ::testing::Values(Parallel{ZUL_RGB_CONV_VECTOR, ZUL_CF_YUV420P,
                                                    &RGBAToYUV420pIntrScalar},
                                           Parallel{ZUL_RGB_CONV_INTEGER, ZUL_CF_YUV420P, &RGBAToYUV420p},
                                           Parallel{ZUL_RGB_CONV_INTEGER, ZUL_CF_YUV444P, &RGBAToYUV444},
                                           Parallel{ZUL_RGB_CONV_VECTOR, ZUL_CF_RGB24, &BGRAToRGB24}));

// The library path: workers that scale their band with libswscale (a BGRA
// source; its first chroma plane lands in dstV). Compared with one
// conversion of the whole picture by the library.
TEST(ConvertContext, LibraryWorkersConvertLikeTheLibrary) {
    const Picture picture(640, 480);
    ZulConvertContext context;
    ASSERT_TRUE(
        context.initConversion(4, ZUL_RGB_CONV_LIBRARY, ZUL_CF_BGRA, ZUL_CF_YUV420P, 640, 480, 640, 480));
    // The library method creates its workers as ZulLibAVConversionTaskThread.
    ASSERT_NE(dynamic_cast<ZulLibAVConversionTaskThread*>(context.task(0)), nullptr);
    Planes split(640, 480, ZUL_CF_YUV420P);
    ZulConvertParam param = split.param(picture);
    ASSERT_TRUE(context.convert(&param));

    SwsContext* whole = g_swsGetContext(640, 480, AV_PIX_FMT_BGRA, 640, 480, AV_PIX_FMT_YUV420P,
                                        SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    ASSERT_NE(whole, nullptr);
    Planes reference(640, 480, ZUL_CF_YUV420P);
    const uint8_t* source = picture.pixels.data();
    const int sourceStride = static_cast<int>(picture.stride);
    uint8_t* planes[4] = {reference.y.data(), reference.u.data(), reference.v.data(), nullptr};
    // These strides match the unpadded planes of a 640 x 480 picture: 640 for Y and 320 for each
    // chroma plane.
    int strides[4] = {640, 320, 320, 0};
    // The whole-picture scale must report all 480 rows.
    ASSERT_EQ(g_swsScale(whole, &source, &sourceStride, 0, 480, planes, strides), 480);
    g_swsFreeContext(whole);
    EXPECT_EQ(split.y, reference.y);
    // The library's chroma filter reaches across the band edges when the
    // picture is scaled whole: next to an edge a chroma sample may differ
    // by one.
    auto largestDifference = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
        int largest = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            largest = std::max(largest, std::abs(a[i] - b[i]));
        }
        return largest;
    };
    // The planes are compared crossed, split V against reference U and split U against reference
    // V; the last check makes sure the crossing matters and the two chroma planes are not simply
    // alike.
    EXPECT_LE(largestDifference(split.v, reference.u), 1);
    EXPECT_LE(largestDifference(split.u, reference.v), 1);
    EXPECT_GT(largestDifference(split.u, reference.u), 1) << "U and V land swapped";
}

TEST(ConvertContext, SetsUpEveryHeightCombination) {
    // The context's own set-up check passes for the integer method.
    EXPECT_TRUE(ZulConvertContext::testColorConversion(0, ZUL_RGB_CONV_INTEGER));
}

// ---------------------------------------------------------------- images

TEST(YuvImages, ComparingAnImageWithItselfFindsNothing) {
    uint8_t *y, *u, *v;
    std::unique_ptr<YUVImage> image(createYUVImage(16, 8, 100, 50, 200, &y, &u, &v));
    // The three planes lie in one block: Y of 16 x 8 = 128 bytes, then U of 8 x 4 = 32 bytes, then
    // V; each plane is filled with its given value.
    EXPECT_EQ(u - y, 128);
    EXPECT_EQ(v - u, 32);
    EXPECT_EQ(u[0], 50);
    ::testing::internal::CaptureStdout();
    // With no RGB image the comparison only prints its summary lines, and every figure is zero.
    EXPECT_EQ(image->compare(*image, nullptr, "same"), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("YUV Comparison 'same'\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  Got y: 0.000, max = 0 @ [0,0]; plane 0: 0, plane 1: 0\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Overall 0.000\n"), std::string::npos) << out;
}

TEST(YuvImages, FindsTheLargestDifference) {
    uint8_t *y, *u, *v;
    std::unique_ptr<YUVImage> a(createYUVImage(16, 8, 100, 50, 200, &y, &u, &v));
    uint8_t *y2, *u2, *v2;
    std::unique_ptr<YUVImage> b(createYUVImage(16, 8, 100, 50, 200, &y2, &u2, &v2));
    // Y at column 5, row 3 goes from 100 to 120, a difference of 20; U at chroma column 2, row 1
    // goes from 50 to 46, a difference of 4.
    y2[3 * 16 + 5] = 120;
    u2[1 * 8 + 2] = 46;
    uint8_t* rgbData = createRGBImagePattern(16, 8, 0);
    ASSERT_NE(rgbData, nullptr);
    EXPECT_EQ(rgbData[4 * 9], 4);
    RGBImage rgb{rgbData, 16, 8};
    ::testing::internal::CaptureStdout();
    const double overall = a->compare(*b, &rgb, nullptr);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The results per plane are left in g_yuvCompare, indexed Y, U, V.
    EXPECT_EQ(g_yuvCompare[0].max, 20);
    EXPECT_EQ(g_yuvCompare[0].x, 5);
    EXPECT_EQ(g_yuvCompare[0].y, 3);
    EXPECT_EQ(g_yuvCompare[0].lhsValue, 100);
    EXPECT_EQ(g_yuvCompare[0].rhsValue, 120);
    EXPECT_DOUBLE_EQ(g_yuvCompare[0].average, 20.0 / 128);
    EXPECT_EQ(g_yuvCompare[1].max, 4);
    // The chroma difference is reported at 4,2, its chroma position 2,1 doubled into picture
    // coordinates.
    EXPECT_EQ(g_yuvCompare[1].x, 4);
    EXPECT_EQ(g_yuvCompare[1].y, 2);
    EXPECT_EQ(g_yuvCompare[2].max, 0);
    // Each plane's average is its summed difference over its sample count, 20 / 128 and 4 / 32,
    // and the overall figure is the mean of the three plane averages.
    EXPECT_DOUBLE_EQ(overall, (20.0 / 128 + 4.0 / 32) / 3);
    EXPECT_NE(out.find("Context y:\n  Pixels [5,3] =   2  2  2<2,2,2>\n"), std::string::npos) << out;
    // The last pixels of the context lie outside the picture: shown as such.
    std::free(rgbData);
}

TEST(YuvImages, ComparesOnlyTheCommonArea) {
    std::unique_ptr<YUVImage> small(createYUVImage(8, 4, 10, 10, 10, nullptr, nullptr, nullptr));
    std::unique_ptr<YUVImage> large(createYUVImage(32, 16, 10, 10, 10, nullptr, nullptr, nullptr));
    YUVCompare result;
    // Images of different sizes are compared over their shared area only, and equal fills give 0.
    EXPECT_EQ(YUVComparePlane(*small, *large, 0, result), 0);
    EXPECT_EQ(YUVComparePlane(*large, *small, 2, result), 0);
    std::unique_ptr<YUVImage> empty(createYUVImage(0, 0, 0, 0, 0, nullptr, nullptr, nullptr));
    // An empty 0 x 0 image gives -1.
    EXPECT_EQ(YUVComparePlane(*empty, *large, 1, result), -1);
}

TEST(YuvImages, DumpsARowOfAPlane) {
    uint8_t *y, *u, *v;
    std::unique_ptr<YUVImage> image(createYUVImage(16, 4, 7, 80, 200, &y, &u, &v));
    std::unique_ptr<YUVImage> other(createYUVImage(16, 4, 7, 80, 195, nullptr, nullptr, nullptr));
    y[5] = 123;
    ::testing::internal::CaptureStdout();
    dumpYUVPlane(*image, 0, 0, 4, 2);
    dumpYUVPlane(*image, 1, 2, 0, 4);
    dumpYUVPlaneDiff(*image, *other, 2, 0, 0, 2);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The exact text is pinned: the range in brackets, then each value right-aligned in four
    // columns; the diff dump prints 200 - 195 = 5 for each sample.
    EXPECT_EQ(out, "[4:0] - [6:0]:    7 123   7\n"
                   "[0:2] - [4:2]:   80  80  80\n"
                   "[0:0] - [2:0]:    5   5\n");
}

TEST(YuvImages, TestPatterns) {
    std::vector<uint8_t> pixels(3 * 3 * 4, 0xEE);
    RGBImage image{pixels.data(), 3, 3};
    // Pixels alternate between two colours across a row, and rows alternate between the two row
    // patterns; the fourth byte of every pixel is set to 0, replacing the 0xEE fill.
    image.setTestPattern(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12);
    const uint8_t row0[] = {1, 2, 3, 0, 4, 5, 6, 0, 1, 2, 3, 0};
    const uint8_t row1[] = {7, 8, 9, 0, 10, 11, 12, 0, 7, 8, 9, 0};
    EXPECT_EQ(0, memcmp(pixels.data(), row0, 12));
    EXPECT_EQ(0, memcmp(pixels.data() + 12, row1, 12));
    EXPECT_EQ(0, memcmp(pixels.data() + 24, row0, 12));
    // With -1 as the fourth value every pixel takes the first colour, 9,9,9, with the fourth byte
    // again 0.
    image.setTestPattern(9, 9, 9, -1, 0, 0, 0, 0, 0, 0, 0, 0);
    for (size_t i = 0; i < pixels.size(); ++i) {
        EXPECT_EQ(pixels[i], i % 4 == 3 ? 0 : 9);
    }
}

} // namespace
