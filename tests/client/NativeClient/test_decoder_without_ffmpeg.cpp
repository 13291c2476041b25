// The client without the FFmpeg libraries: a process whose decoder registry
// finds no FFmpeg still decodes with OpenH264. Loading the libraries is
// tried once per process and a loaded library stays, so this case has a
// process of its own (CASE_PER_PROCESS).
#include "client/NativeClient/DecoderTestSupport.h"
#include "client/NativeClient/NativeClientDecoder.h"
#include "common/config/ZulGlobalConfig.h"
#include "common/video/LibAVLoader.h"
#include "common/video/StreamDecoder.h"
#include "support/ConfigFixture.h"
#include "support/H264Stream.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <Poco/File.h>

using namespace zultest;
using zul::NativeDecoder;

namespace {

constexpr int kScreen = 0;

// With the FFmpeg libraries nowhere to be found, the client still decodes,
// with OpenH264.
TEST(DecoderWithoutFFmpeg, DecodesWithOpenH264) {
    ScopedLogCapture capture;
    ScopedConfig config;
    const std::string empty = config.dir() + "/no-libav";
    Poco::File(empty).createDirectories();
    zul::registerGlobalVariables();
    ASSERT_TRUE(zul::s_libAVDirectory.setString(empty));
    zul::setLibAvSystemSearch(false);
    ASSERT_TRUE(zul::StreamDecoder::registerAllDecoders());
    EXPECT_FALSE(zul::libAvCodecLoaded());
    EXPECT_TRUE(capture.channel().contains("Decoder 'LibAVH264' not available"));

    const std::vector<std::string> expected = generatedFrameMd5("cb_202x114.framemd5");
    HashingCanvas canvas(kScreen, {zul::ZUL_CF_YUV420P});
    ASSERT_TRUE(zul::NativeClient::addCanvas(&canvas));
    TestSession session(kScreen);
    NativeDecoder decoder(&session, zul::ZulVideoStreamSpec(), 202, 114);
    ASSERT_TRUE(decoder.startThread(-1));
    ASSERT_TRUE(decoder.isRunningState());
    ASSERT_NE(decoder.streamDecoder(), nullptr);
    EXPECT_EQ(decoder.streamDecoder()->name, "OpenH264");
    for (const std::vector<uint8_t>& unit : generatedAccessUnits("cb_202x114")) {
        ASSERT_TRUE(postAccessUnit(decoder, unit));
    }
    ASSERT_TRUE(canvas.waitForPictures(expected.size()));
    decoder.stopThread();
    const std::vector<RenderedPicture> pictures = canvas.pictures();
    ASSERT_EQ(pictures.size(), expected.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(pictures[i].md5, expected[i]) << "picture " << i;
    }
}

} // namespace
