// Real H.264 through a real decoder thread onto the canvas: a picture of
// four flat quadrants (three saturated colours and a mid-tone) encoded by
// the reference encoder, decoded by OpenH264 (4:2:0) and FFmpeg (4:4:4)
// into a canvas registered as screen 0, drawn by the GPU programs or, with
// shader colour conversion off, converted to RGB24 on the CPU. Each
// quadrant's centre must show what its path makes of the Y, U and V that
// the same back-end decodes there.
#include "client/NativeClient/DecoderTestSupport.h"
#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/NativeClientDecoder.h"
#include "client/gui/canvas/CanvasTestSupport.h"
#include "common/video/StreamDecoder.h"
#include "common/video/YUVConversion.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/VideoTestStreams.h"
#include "support/gui/PixelTestSupport.h"
#include "support/gui/EventWait.h"

#include <gtest/gtest.h>

using namespace zultest;

namespace {

// The picture size shared by the reference decode, the canvas's native decoder, the viewport and
// the frame-width check; kX0 and kY0 are the viewport's offset inside the 400x300 canvas.
constexpr int kWidth = 322;
constexpr int kHeight = 240;
constexpr int kX0 = 20;
constexpr int kY0 = 10;

// Quadrant centres: top-left, top-right, bottom-left, bottom-right.
const int kCentres[4][2] = {{80, 60}, {241, 60}, {80, 180}, {241, 180}};

// One sample's Y, U and V, read from the decoded planes and kept as int so they can be printed and
// passed to the colour references.
struct Yuv {
    int y, u, v;
};

// The Y, U and V at the quadrant centres of the stream's last picture, as
// the back-end itself decodes them.
std::vector<Yuv> decodedCentres(const char* backEnd, const zul::ZulVideoStreamSpec& spec,
                                zul::ZulColorFormat out, const std::vector<std::vector<uint8_t>>& units,
                                int& pictures) {
    // Reset first, so the caller gets the number of pictures this decode produced; the test later
    // waits until the canvas has received exactly that many.
    pictures = 0;
    // A null decoder is recorded as a failure but not fatal here: the early return gives an empty
    // vector, which the caller's size check of 4 then rejects.
    std::unique_ptr<zul::StreamDecoder> decoder(
        zul::StreamDecoder::selectDecoder(backEnd, kWidth, kHeight, out, spec));
    EXPECT_NE(decoder, nullptr);
    if (!decoder || !decoder->setupEncoder()) {
        return {};
    }
    std::vector<Yuv> centres;
    for (const std::vector<uint8_t>& unit : units) {
        // A copy per unit, because decode takes a writable pointer and the caller's units are
        // const.
        std::vector<uint8_t> data(unit);
        zul::VideoFrame* frame = decoder->newVF(out);
        // On a failed decode the frame is deleted through VideoFrame::deleteVideoFrame and the
        // unit is skipped, uncounted.
        if (!decoder->decode(data.data(), static_cast<int>(data.size()), frame)) {
            zul::VideoFrame::deleteVideoFrame(frame);
            continue;
        }
        // A successful decode can leave frame null; that unit is skipped without counting a
        // picture.
        if (frame == nullptr) {
            continue;
        }
        EXPECT_EQ(frame->colorScheme(), out);
        ++pictures;
        // Only the last picture's samples are kept: each decoded picture replaces the previous
        // four.
        centres.clear();
        // For 4:2:0 the chroma planes are at half resolution and share chromaRowStride, so centre
        // (241, 60) reads chroma at (120, 30); for 4:4:4 chroma is read at the luma position with
        // each plane's own line size.
        const bool subsampled = out == zul::ZUL_CF_YUV420P;
        const int chromaStride = subsampled ? zul::chromaRowStride(frame) : frame->lineSize1();
        for (const auto& c : kCentres) {
            const int cx = subsampled ? c[0] / 2 : c[0];
            const int cy = subsampled ? c[1] / 2 : c[1];
            centres.push_back({frame->data0()[c[1] * frame->lineSize0() + c[0]],
                               frame->data1()[cy * chromaStride + cx],
                               frame->data2()[cy * (subsampled ? chromaStride : frame->lineSize2()) + cx]});
        }
        // Each frame goes back through the decoder's deleteVF once its samples are read.
        decoder->deleteVF(frame);
    }
    return centres;
}

// The CPU converter's scalar reference for one pixel.
Rgb cpuReference(const Yuv& p) {
    // Feeds the single Y, U and V byte to the scalar converter, with its four integer arguments
    // all set to 1, so that it writes one RGB triple.
    const uint8_t y = static_cast<uint8_t>(p.y), u = static_cast<uint8_t>(p.u), v = static_cast<uint8_t>(p.v);
    uint8_t rgb[3];
    zul::YUV420ToRGB24Scalar(&y, &u, &v, 1, 1, 1, 1, rgb);
    return {rgb[0], rgb[1], rgb[2]};
}

// One path under test: the back-end name for selectDecoder and the available-encoder list, the
// generated stream's name, its spec, the decoded format, and whether shader colour conversion is
// on, which picks the expected colour.
struct DecoderCase {
    const char* label;
    const char* backEnd;
    const char* stream;
    zul::ZulVideoStreamSpec spec;
    zul::ZulColorFormat out;
    bool hwColorConversion;
};

// Lets gtest show the case's label instead of its bytes.
void PrintTo(const DecoderCase& c, std::ostream* os) {
    *os << c.label;
}

class CanvasDecoder : public ::testing::TestWithParam<DecoderCase> {};

TEST_P(CanvasDecoder, QuadrantCentresAsThePathDefines) {
    const DecoderCase& c = GetParam();
    ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    ScopedConfig config;
    // All settings are made before the canvas is shown; the back-end is added to
    // g_AvailableEncoders with this case's spec and format.
    setHwColorConversion(c.hwColorConversion);
    setParallelDecoding(false);
    zul::g_AvailableEncoders.push_back({c.backEnd, c.spec, c.out, true, true, 5});

    const std::vector<std::vector<uint8_t>> units = generatedAccessUnits(c.stream);
    ASSERT_FALSE(units.empty());
    int pictures = 0;
    const std::vector<Yuv> centres = decodedCentres(c.backEnd, c.spec, c.out, units, pictures);
    // Four centres means the reference decode produced at least one picture.
    ASSERT_EQ(centres.size(), 4u);

    std::unique_ptr<ClientGLWidget> canvas = shownCanvas(400, 300);
    canvas->setClearColor(QColor(10, 20, 30));
    canvas->setGlViewPort(kX0, kY0, kWidth, kHeight);
    canvas->setScreenIdx(0);
    ASSERT_TRUE(zul::NativeClient::addCanvas(canvas.get()));
    EXPECT_EQ(canvas->supports(c.out), c.hwColorConversion);

    TestSession session(0);
    QImage image;
    {
        // Scoped so that the decoder is stopped and destroyed before the pixel checks.
        zul::NativeDecoder decoder(&session, c.spec, kWidth, kHeight);
        ASSERT_TRUE(decoder.startThread(-1));
        ASSERT_TRUE(decoder.isRunningState()) << capture.channel().dump();
        for (const std::vector<uint8_t>& unit : units) {
            ASSERT_TRUE(postAccessUnit(decoder, unit));
        }
        // Relies on the native decoder producing as many pictures as the reference decode did.
        ASSERT_TRUE(zultest::waitForEvents([&] { return canvas->receivedFrameCount() == pictures; }, kGuiWaitMs))
            << capture.channel().dump();
        EXPECT_EQ(canvas->lastFrameWidth(), kWidth);
        // Drawn while the decoder still runs: when it ends it empties the
        // canvas.
        image = canvas->grabFramebuffer();
        decoder.stopThread();
    }
    // After the decoder has ended, the canvas is no longer rendering.
    EXPECT_FALSE(canvas->renderingActive);
    EXPECT_EQ(capture.channel().contains("not supported by canvas, using conversion"), !c.hwColorConversion);
    // The expected colour follows the path: the shader formula on the GPU, the scalar converter on
    // the CPU; each component must lie within 3.
    for (int q = 0; q < 4; ++q) {
        const Rgb want = c.hwColorConversion ? shaderYuvToRgb(centres[q].y, centres[q].u, centres[q].v)
                                             : cpuReference(centres[q]);
        const Rgb got = pixelAt(image, kX0 + kCentres[q][0], imageRowOf(image, kY0, kHeight, kCentres[q][1]));
        EXPECT_TRUE(near(got, want, 3))
            << "quadrant " << q << " (Y " << centres[q].y << ", U " << centres[q].u << ", V " << centres[q].v
            << "): " << got << " want " << want;
    }
}

// The two stream specs: baseline H.264 decoded as 4:2:0, and the 4:4:4 high profile.
const zul::ZulVideoStreamSpec kBaseline{zul::H264_BASELINE, zul::ZUL_CF_YUV420P, 8};
const zul::ZulVideoStreamSpec kHigh444{zul::H264_HIGH_YUV444, zul::ZUL_CF_YUV444P, 8};

// Each back-end is run twice, once drawn by the GPU programs and once through CPU conversion.
INSTANTIATE_TEST_SUITE_P(Paths, CanvasDecoder,
                         ::testing::Values(DecoderCase{"openh264_gpu", "OpenH264", "quadrants_420", kBaseline,
                                                       zul::ZUL_CF_YUV420P, true},
                                           DecoderCase{"openh264_cpu_rgb24", "OpenH264", "quadrants_420",
                                                       kBaseline, zul::ZUL_CF_YUV420P, false},
                                           DecoderCase{"ffmpeg_444_gpu", zul::ZUL_LIBAV_DECODER_NAME,
                                                       "quadrants_444", kHigh444, zul::ZUL_CF_YUV444P, true},
                                           DecoderCase{"ffmpeg_444_cpu_rgb24", zul::ZUL_LIBAV_DECODER_NAME,
                                                       "quadrants_444", kHigh444, zul::ZUL_CF_YUV444P,
                                                       false}));

} // namespace
