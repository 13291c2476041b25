// A decoder thread fed the real test streams, cut at their access-unit
// delimiters and posted as video-frame events, as the video receive thread
// does: the canvas must get exactly the reference pictures, through
// OpenH264 and through FFmpeg, drawn directly, converted inline or on the
// colour-conversion thread. The client without the FFmpeg libraries is
// test_decoder_without_ffmpeg.cpp's.
#include "client/NativeClient/DecoderTestSupport.h"
#include "client/NativeClient/NativeClientDecoder.h"
#include "common/config/ClientConfig.h"
#include "common/config/ConfigValues.h"
#include "common/core/ZulCompToken.h"
#include "common/video/StreamDecoder.h"
#include "support/ConfigFixture.h"
#include "support/H264Stream.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

using namespace zultest;
using zul::NativeDecoder;

namespace {

constexpr int kScreen = 0;

enum class Expect { Yuv, RgbFFmpeg, RgbOpenH264 };

struct Route {
    const char* label;
    const char* backEnd;
    zul::ZulColorFormat rowOut; // YUV420p: a native row; RGB24: the back-end converts
    bool yuvCanvas;
    bool parallel;
    const char* stream;
    Expect expect;
    size_t delay;      // access units before the first picture
    bool colourThread; // the pictures are drawn by the colour-conversion thread
};

void PrintTo(const Route& r, std::ostream* os) {
    *os << r.label;
}

class DecoderRoutes : public ::testing::TestWithParam<Route> {};

TEST_P(DecoderRoutes, DrawTheReferencePictures) {
    const Route& r = GetParam();
    ScopedDecoderState state({kScreen});
    ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    ScopedConfig config;
    setParallelDecoding(r.parallel);
    // The registry offers exactly one row for the stream.
    zul::g_AvailableEncoders.push_back(
        {r.backEnd, zul::ZulVideoStreamSpec(), r.rowOut, r.rowOut == zul::ZUL_CF_YUV420P, true, 5});

    std::vector<std::string> expected;
    switch (r.expect) {
    case Expect::Yuv:
        expected = generatedFrameMd5(std::string(r.stream) + ".framemd5");
        break;
    case Expect::RgbFFmpeg:
        expected = generatedFrameMd5(std::string(r.stream) + ".rgb24.framemd5");
        break;
    case Expect::RgbOpenH264:
        expected = openH264RgbMd5(r.stream);
        break;
    }
    const std::vector<std::vector<uint8_t>> units = generatedAccessUnits(r.stream);
    ASSERT_EQ(units.size(), expected.size());

    HashingCanvas canvas(kScreen, r.yuvCanvas ? std::set<zul::ZulColorFormat>{zul::ZUL_CF_YUV420P}
                                              : std::set<zul::ZulColorFormat>{});
    ASSERT_TRUE(zul::NativeClient::addCanvas(&canvas));
    TestSession session(kScreen);
    {
        NativeDecoder decoder(&session, zul::ZulVideoStreamSpec(), 400, 400);
        ASSERT_TRUE(decoder.startThread(-1));
        ASSERT_TRUE(decoder.isRunningState()) << capture.channel().dump();
        EXPECT_TRUE(canvas.renderingActive);
        EXPECT_EQ(decoder.canvas(), &canvas);
        EXPECT_EQ(decoder.colorConvThread() != nullptr, r.colourThread);
        // Paced like a live stream, so that a colour thread never falls
        // behind (and drops pictures) on a slow test machine.
        for (size_t i = 0; i < units.size(); ++i) {
            ASSERT_TRUE(postAccessUnit(decoder, units[i]));
            if (i + 1 > r.delay) {
                ASSERT_TRUE(canvas.waitForPictures(i + 1 - r.delay)) << "access unit " << i;
            }
        }
        decoder.stopThread();
        EXPECT_EQ(decoder.decodeCount(), static_cast<int>(units.size()));
        EXPECT_EQ(decoder.syncFailCount(), 0);
        EXPECT_EQ(decoder.streamDecoder(), nullptr);
    }
    const std::vector<RenderedPicture> pictures = canvas.pictures();
    ASSERT_EQ(pictures.size(), units.size() - r.delay);
    for (size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(pictures[i].md5, expected[i]) << "picture " << i;
        EXPECT_EQ(pictures[i].thread, pictures[0].thread) << "one thread draws the stream";
    }
    EXPECT_EQ(canvas.nullFrames, 0);
    EXPECT_EQ(canvas.inactiveCalls, 1);
    EXPECT_FALSE(canvas.renderingActive);
    // The first picture asks for a repaint when it came from the first
    // decode attempt (or from the colour thread).
    EXPECT_EQ(canvas.refreshes, r.colourThread || r.delay == 0 ? 1 : 0);
    EXPECT_EQ(session.m_stats.m_frameNumber, static_cast<int>(units.size()));
    EXPECT_EQ(session.m_proxy.events().size(), 0u);
    EXPECT_EQ(capture.channel().contains("Started recode thread RecodeThread"), r.colourThread);
}

using zul::ZUL_CF_RGB24;
using zul::ZUL_CF_YUV420P;

INSTANTIATE_TEST_SUITE_P(
    Streams, DecoderRoutes,
    ::testing::Values(
        Route{"openh264_direct", "OpenH264", ZUL_CF_YUV420P, true, true, "cb_202x114", Expect::Yuv, 0, false},
        Route{"openh264_inline", "OpenH264", ZUL_CF_YUV420P, false, false, "cb_202x114", Expect::RgbOpenH264,
              0, false},
        Route{"openh264_colour_thread", "OpenH264", ZUL_CF_YUV420P, false, true, "cb_202x114",
              Expect::RgbOpenH264, 0, true},
        Route{"openh264_converts_itself", "OpenH264", ZUL_CF_RGB24, false, true, "cb_202x114",
              Expect::RgbOpenH264, 0, false},
        Route{"openh264_1366", "OpenH264", ZUL_CF_YUV420P, true, true, "cb_1366x768", Expect::Yuv, 0, false},
        Route{"ffmpeg_direct", "LibAVH264", ZUL_CF_YUV420P, true, true, "cb_202x114", Expect::Yuv, 0, false},
        Route{"ffmpeg_inline", "LibAVH264", ZUL_CF_YUV420P, false, false, "cb_202x114", Expect::RgbFFmpeg, 0,
              false},
        Route{"ffmpeg_colour_thread", "LibAVH264", ZUL_CF_YUV420P, false, true, "cb_202x114",
              Expect::RgbFFmpeg, 0, true},
        Route{"ffmpeg_converts_itself", "LibAVH264", ZUL_CF_RGB24, false, true, "cb_202x114",
              Expect::RgbFFmpeg, 0, false},
        Route{"ffmpeg_b_frames", "LibAVH264", ZUL_CF_YUV420P, true, true, "main_bf2", Expect::Yuv, 2, false},
        // Pictures of no format of ours (full range, 10 bits) are converted
        // from their own format, inline or on the colour thread.
        Route{"ffmpeg_full_range_inline", "LibAVH264", ZUL_CF_YUV420P, true, true, "full_range",
              Expect::RgbFFmpeg, 0, false},
        Route{"ffmpeg_full_range_colour_thread", "LibAVH264", ZUL_CF_YUV420P, false, true, "full_range",
              Expect::RgbFFmpeg, 0, true},
        Route{"ffmpeg_high10_inline", "LibAVH264", ZUL_CF_YUV420P, true, false, "high10", Expect::RgbFFmpeg,
              2, false},
        Route{"ffmpeg_high10_colour_thread", "LibAVH264", ZUL_CF_YUV420P, false, true, "high10",
              Expect::RgbFFmpeg, 2, true}));

// What a stream is made of, for the broken-stream cases.
std::vector<std::vector<uint8_t>> repeated(const std::string& name, int times) {
    const std::vector<std::vector<uint8_t>> once = generatedAccessUnits(name);
    std::vector<std::vector<uint8_t>> all;
    for (int i = 0; i < times; ++i) {
        all.insert(all.end(), once.begin(), once.end());
    }
    return all;
}

// The stream joined after its key frame: P pictures only (the first unit,
// which keeps only the delimiter and an SEI message, left out too).
std::vector<std::vector<uint8_t>> predictedOnly(int times) {
    std::vector<std::vector<uint8_t>> all;
    for (int i = 0; i < times; ++i) {
        const std::vector<std::vector<uint8_t>> once = generatedAccessUnits("noparams");
        all.insert(all.end(), once.begin() + 1, once.end());
    }
    return all;
}

std::vector<std::vector<uint8_t>> noiseChunks(size_t size) {
    const std::vector<uint8_t> noise = readBinaryFile(generatedFile("random.bin"));
    std::vector<std::vector<uint8_t>> chunks;
    for (size_t at = 0; at + size <= noise.size(); at += size) {
        chunks.emplace_back(noise.begin() + static_cast<long>(at),
                            noise.begin() + static_cast<long>(at + size));
    }
    return chunks;
}

std::vector<std::vector<uint8_t>> halved(const std::string& name) {
    std::vector<std::vector<uint8_t>> units = generatedAccessUnits(name);
    for (std::vector<uint8_t>& unit : units) {
        unit.resize(unit.size() / 2);
    }
    return units;
}

struct Broken {
    const char* label;
    const char* backEnd;
    std::vector<std::vector<uint8_t>> (*units)();
    size_t reports; // resynchronisation requests
    size_t minPictures;
    size_t maxPictures;
    // The pictures shown first must be these frames of the reference
    // decoder ("" for none).
    const char* reference;
};

void PrintTo(const Broken& b, std::ostream* os) {
    *os << b.label;
}

class BrokenStreams : public ::testing::TestWithParam<Broken> {};

// Broken streams never crash the decoder; they fail access unit by access
// unit and ask for a resynchronisation after 17 failures in a row, and
// then only after 257 more unless a new sequence (SPS or IDR) starts in
// between.
TEST_P(BrokenStreams, FailAndAskForResynchronisation) {
    const Broken& b = GetParam();
    ScopedDecoderState state({kScreen});
    ScopedLogCapture capture(Poco::Message::PRIO_INFORMATION);
    ScopedConfig config;
    zul::g_AvailableEncoders.push_back(
        {b.backEnd, zul::ZulVideoStreamSpec(), zul::ZUL_CF_YUV420P, true, true, 5});
    const std::vector<std::vector<uint8_t>> units = b.units();
    ASSERT_FALSE(units.empty());
    HashingCanvas canvas(kScreen, {zul::ZUL_CF_YUV420P});
    ASSERT_TRUE(zul::NativeClient::addCanvas(&canvas));
    TestSession session(kScreen);
    NativeDecoder decoder(&session, zul::ZulVideoStreamSpec(), 400, 400);
    ASSERT_TRUE(decoder.startThread(-1));
    for (const std::vector<uint8_t>& unit : units) {
        ASSERT_TRUE(postAccessUnit(decoder, unit));
    }
    ASSERT_TRUE(waitForFramesTaken(session.m_stats, static_cast<int>(units.size())));
    decoder.stopThread();
    EXPECT_EQ(decoder.decodeCount(), static_cast<int>(units.size()));
    EXPECT_EQ(session.m_stats.m_frameNumber, static_cast<int>(units.size()));
    const std::vector<RecordedEvent> events = session.m_proxy.events();
    EXPECT_EQ(events.size(), b.reports) << capture.channel().dump();
    for (const RecordedEvent& e : events) {
        EXPECT_EQ(e.type, 2);
        EXPECT_EQ(e.screen, kScreen);
    }
    const std::vector<RenderedPicture> pictures = canvas.pictures();
    EXPECT_GE(pictures.size(), b.minPictures);
    EXPECT_LE(pictures.size(), b.maxPictures);
    if (*b.reference != '\0') {
        const std::vector<std::string> expected = generatedFrameMd5(b.reference);
        for (size_t i = 0; i < b.minPictures && i < pictures.size() && i < expected.size(); ++i) {
            EXPECT_EQ(pictures[i].md5, expected[i]) << "picture " << i;
        }
    }
    EXPECT_EQ(canvas.nullFrames, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, BrokenStreams,
    ::testing::Values(
        // Joined after the key frame: nothing decodes, nothing starts a
        // sequence; 55 failures make one report.
        Broken{"openh264_no_parameter_sets", "OpenH264", [] { return predictedOnly(5); }, 1, 0, 0, ""},
        Broken{"ffmpeg_no_parameter_sets", "LibAVH264", [] { return predictedOnly(5); }, 1, 0, 0, ""},
        Broken{"openh264_noise", "OpenH264", [] { return noiseChunks(1000); }, 1, 0, 0, ""},
        Broken{"ffmpeg_noise", "LibAVH264", [] { return noiseChunks(1000); }, 1, 0, 0, ""},
        // OpenH264 cannot decode High 10: every access unit fails, and the
        // key frame at the start of each pass is a new sequence. Pass 2
        // reaches 17, pass 3 starts from 0 again, pass 4 reaches 17.
        Broken{"openh264_high10", "OpenH264", [] { return repeated("high10", 4); }, 2, 0, 0, ""},
        // Half of every access unit: the key frame's slice is cut, so
        // neither back-end has a picture to show; fewer than 17 failures.
        Broken{"openh264_halved", "OpenH264", [] { return halved("cb_1366x768"); }, 0, 0, 10, ""},
        Broken{"ffmpeg_halved", "LibAVH264", [] { return halved("cb_1366x768"); }, 0, 0, 10, ""},
        // Cut inside the sixth access unit: the five whole ones show, as
        // the reference decoder decodes them.
        Broken{"openh264_truncated", "OpenH264", [] { return generatedAccessUnits("truncated"); }, 0, 5, 6,
               "cb_202x114.framemd5"},
        Broken{"ffmpeg_truncated", "LibAVH264", [] { return generatedAccessUnits("truncated"); }, 0, 5, 6,
               "cb_202x114.framemd5"}));

} // namespace
