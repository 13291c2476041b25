// What a colour conversion does once in a process: the double converter's
// tables are set up on their first use, the integer method is announced
// once, and the library method falls back when the scaling library was
// never loaded. Each case needs a process in which nothing converted before
// it (hence a program of their own, a process per case).
#include "common/config/ConfigValues.h"
#include "common/config/ZulGlobalConfig.h"
#include "common/video/ConvertTestPictures.h"
#include "common/video/LibAVLoader.h"
#include "common/video/RGBToYUVConversion.h"
#include "common/video/ZulConvertContext.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <Poco/File.h>

#include <cstring>

using namespace zul;

namespace {

using zultest::Picture;
using zultest::Planes;

// The double converter fills the coefficient tables on its first use and
// marks them as set up.
TEST(RgbToYuv, FirstDoubleConversionSetsUpTheTables) {
    ASSERT_FALSE(zul::s_conversionIsSetup.load());
    zul::g_yuv2rgbRYDlb = 0; // would darken white if the tables were not filled
    uint8_t white[16];
    std::memset(white, 255, sizeof(white));
    uint8_t y[4], u = 0, v = 0;
    RGBAToYUV420pDouble(2, 2, white, 8, y, 2, &u, &v, 1, 0, 2);
    EXPECT_TRUE(zul::s_conversionIsSetup.load());
    EXPECT_DOUBLE_EQ(zul::g_yuv2rgbRYDlb, 0.299);
    EXPECT_EQ(zul::g_yuv2rgbRYInt, 8414);
    EXPECT_EQ(y[0], 255);
    EXPECT_EQ(u, 128);
    EXPECT_EQ(v, 128);
}

TEST(ConvertContext, SaysOnceThatIntegersAreUsed) {
    zultest::ScopedLogCapture capture;
    for (int i = 0; i < 3; ++i) {
        ZulConvertContext context;
        ASSERT_TRUE(
            context.initConversion(2, ZUL_RGB_CONV_INTEGER, ZUL_CF_BGRA, ZUL_CF_YUV420P, 64, 64, 64, 64));
    }
    EXPECT_EQ(
        capture.channel().count("Using integer calculation for color conversion", Poco::Message::PRIO_NOTICE),
        1u);
}

// Without the scaling library, the library method falls back to the vector
// converters (with a warning for method 3).
TEST(ConvertContext, FallsBackWithoutTheLibrary) {
    zultest::ScopedLogCapture capture;
    zultest::ScopedConfig config;
    const std::string empty = config.dir() + "/empty";
    Poco::File(empty).createDirectories();
    registerGlobalVariables();
    ASSERT_TRUE(s_libAVDirectory.setString(empty));
    setLibAvSystemSearch(false);

    const Picture picture(256, 64);
    ZulConvertContext context;
    ASSERT_TRUE(
        context.initConversion(3, ZUL_RGB_CONV_LIBRARY, ZUL_CF_BGRA, ZUL_CF_YUV420P, 256, 64, 256, 64));
    EXPECT_TRUE(capture.channel().contains("Can't use library for color conversion (swscale not loaded)",
                                           Poco::Message::PRIO_WARNING));
    EXPECT_EQ(dynamic_cast<ZulLibAVConversionTaskThread*>(context.task(0)), nullptr);
    Planes split(256, 64, ZUL_CF_YUV420P);
    ZulConvertParam param = split.param(picture);
    ASSERT_TRUE(context.convert(&param));
    Planes reference(256, 64, ZUL_CF_YUV420P);
    reference.convertWhole(&RGBAToYUV420pIntrScalar, picture);
    EXPECT_TRUE(split == reference);
}

} // namespace
