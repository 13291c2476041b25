// The FFmpeg back-end, loaded at run time, against real streams: its
// pictures must equal the reference decoder's frame by frame, in the
// stream's own pixel format or converted to RGB24.
#include "common/core/ZulUtils.h"
#include "common/video/StreamDecoderLibAV.h"
#include "support/ConfigFixture.h"
#include "support/H264Stream.h"
#include "support/LogCapture.h"
#include "support/VideoTestStreams.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

using zul::AvVideoFrame;
using zul::StreamDecoderLibAVH264;
using zul::VideoFrame;
using zul::ZulVideoStreamSpec;

namespace {

using zultest::pictureMd5;

using Kind = zultest::DecodeKind;

struct Outcome : zultest::DecodeOutcome {
    zul::ZulColorFormat format = zul::ZUL_CF_NONE;
    int avFormat = -1;
    std::string md5;    // of the picture in its own format (when hashable)
    std::string rgbMd5; // of its conversion to RGB24
};

std::vector<Outcome> decodeAll(StreamDecoderLibAVH264& decoder, const std::vector<std::vector<uint8_t>>& aus,
                               bool convert) {
    return zultest::decodeAll<Outcome>(decoder, aus, [&](VideoFrame* frame, Outcome& o) {
        o.format = frame->colorScheme();
        o.avFormat = static_cast<AvVideoFrame*>(frame)->avFrame->format;
        o.md5 = pictureMd5(frame);
        if (convert) {
            VideoFrame* rgb = decoder.colorConvToRGB24(frame);
            EXPECT_NE(rgb, nullptr);
            if (rgb != nullptr) {
                EXPECT_EQ(rgb->colorScheme(), zul::ZUL_CF_RGB24);
                EXPECT_EQ(rgb->width(), o.width);
                EXPECT_EQ(rgb->height(), o.height);
                o.rgbMd5 = pictureMd5(rgb);
                VideoFrame::deleteVideoFrame(rgb);
            }
        }
    });
}

int count(const std::vector<Outcome>& outcomes, Kind kind) {
    int n = 0;
    for (const Outcome& o : outcomes) {
        n += o.kind == kind ? 1 : 0;
    }
    return n;
}

// The registered rows, the back-ends' settings, the conversion statistics
// and the list of objects waiting for release belong to the process: each
// case starts as in a new process. Objects that earlier cases' decoders
// left waiting are set aside and put back behind this case's at its end,
// for a later decoder to release.
class LibAVDecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        forgetRegistrations();
        {
            zul::ZulScopedLock lock(&zul::s_libAVConvStatsMutex);
            zul::s_libAVConvStats = zul::LibAVConvStats();
        }
        {
            std::lock_guard<std::mutex> lock(zul::s_libAVReleaseMutex);
            m_waitingBefore = zul::s_libAVReleaseList;
            zul::s_libAVReleaseList = nullptr;
        }
        ASSERT_TRUE(zul::initLibAv()) << "the FFmpeg libraries are installed here";
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(zul::s_libAVReleaseMutex);
            zul::LibAVReleaseEntry** tail = &zul::s_libAVReleaseList;
            while (*tail != nullptr) {
                tail = &(*tail)->next;
            }
            *tail = m_waitingBefore;
        }
        forgetRegistrations();
    }

private:
    static void forgetRegistrations() {
        zul::g_AvailableEncoders.clear();
        zul::StreamDecoder::forgetDecoderSettingsForTesting();
    }

    zul::LibAVReleaseEntry* m_waitingBefore = nullptr;
};

struct Stream {
    const char* name;
    ZulVideoStreamSpec spec;
    int width;
    int height;
    zul::ZulColorFormat format; // of the decoded pictures
    bool rgbReference;          // an RGB24 reference exists
    size_t delay;               // access units before the first picture
};

void PrintTo(const Stream& s, std::ostream* os) {
    *os << s.name;
}

class LibAVStreams : public LibAVDecoderTest, public ::testing::WithParamInterface<Stream> {};

// Pictures come out in display order, equal to the reference; the
// announced size (400 x 400) plays no part. Streams with B pictures hold
// the first ones back (those access units fail with the try-again answer,
// the missing pictures stay in the decoder at the end); the others give
// every picture at once. Pictures the surface cannot draw as they are (full
// range, 10 bits) convert from their own format to exactly what the
// reference decoder's conversion gives.
TEST_P(LibAVStreams, DecodeAndConvertLikeTheReference) {
    const Stream& s = GetParam();
    zultest::ScopedLogCapture capture;
    const std::vector<std::string> ref = zultest::generatedFrameMd5(std::string(s.name) + ".framemd5");
    StreamDecoderLibAVH264 decoder(400, 400, s.spec.colorFormat == zul::ZUL_CF_YUV444P ? 6 : 0, s.spec);
    ASSERT_TRUE(decoder.setupEncoder());
    ASSERT_TRUE(decoder.setupConversion());
    const std::vector<Outcome> got = decodeAll(decoder, zultest::generatedAccessUnits(s.name), true);
    ASSERT_EQ(got.size(), ref.size());
    std::vector<std::string> rgbRef;
    if (s.rgbReference) {
        rgbRef = zultest::generatedFrameMd5(std::string(s.name) + ".rgb24.framemd5");
        ASSERT_EQ(rgbRef.size(), ref.size());
    }
    size_t delay = 0;
    while (delay < got.size() && got[delay].kind == Kind::Failed) {
        ++delay;
    }
    EXPECT_EQ(delay, s.delay) << capture.channel().dump();
    EXPECT_EQ(capture.channel().count("Error receiving frame from decoder while decoding frame 0, size "),
              delay);
    for (size_t i = delay; i < got.size(); ++i) {
        const size_t picture = i - delay;
        ASSERT_EQ(got[i].kind, Kind::Picture) << "access unit " << i;
        EXPECT_EQ(got[i].width, s.width);
        EXPECT_EQ(got[i].height, s.height);
        EXPECT_EQ(got[i].format, s.format);
        if (s.format != zul::ZUL_CF_NONE) {
            EXPECT_EQ(got[i].md5, ref[picture]) << "picture " << picture;
        }
        if (s.rgbReference) {
            EXPECT_EQ(got[i].rgbMd5, rgbRef[picture]) << "RGB24 picture " << picture;
        }
    }
    EXPECT_EQ(decoder.decodedFrames, static_cast<int>(ref.size() - delay));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, LibAVStreams,
    ::testing::Values(Stream{"cb_202x114", {0, 0, 8}, 202, 114, zul::ZUL_CF_YUV420P, true, 0},
                      Stream{"cb_1366x768", {0, 0, 8}, 1366, 768, zul::ZUL_CF_YUV420P, false, 0},
                      Stream{"high_zerolatency", {3, 0, 8}, 320, 240, zul::ZUL_CF_YUV420P, false, 0},
                      Stream{"main_bf2", {2, 0, 8}, 320, 240, zul::ZUL_CF_YUV420P, false, 2},
                      Stream{"high444", {6, 6, 8}, 160, 120, zul::ZUL_CF_YUV444P, true, 2},
                      // Lossless RGB comes as planar GBR, never read as YUV.
                      Stream{"rgb_lossless", {9, 125, 8}, 160, 120, zul::ZUL_CF_GBRP, false, 0},
                      // Full range (YUVJ420P) and 10 bits have no colour
                      // format of ours: the surface gets them converted.
                      Stream{"full_range", {0, 0, 8}, 320, 240, zul::ZUL_CF_NONE, true, 0},
                      Stream{"high10", {4, 0, 10}, 160, 120, zul::ZUL_CF_NONE, true, 2}));

// With RGB24 as its output the decoder converts every picture itself, into
// a frame sized from the picture: a stream that changes its size mid-way
// (or differs from the announced size) is followed, never read past its
// rows.
TEST_F(LibAVDecoderTest, Rgb24OutputFollowsThePicturesSize) {
    StreamDecoderLibAVH264 decoder(64, 64, zul::ZUL_CF_RGB24, ZulVideoStreamSpec());
    ASSERT_TRUE(decoder.setupEncoder());
    const std::vector<Outcome> got = decodeAll(decoder, zultest::generatedAccessUnits("size_change"), false);
    const size_t firstHalf = zultest::generatedFrameMd5("size_a.framemd5").size();
    ASSERT_EQ(got.size(), firstHalf + zultest::generatedFrameMd5("size_b.framemd5").size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].kind, Kind::Picture) << "access unit " << i;
        EXPECT_EQ(got[i].format, zul::ZUL_CF_RGB24);
        EXPECT_EQ(got[i].width, i < firstHalf ? 320 : 352);
        EXPECT_EQ(got[i].height, i < firstHalf ? 240 : 288);
    }

    StreamDecoderLibAVH264 small(1920, 1080, zul::ZUL_CF_RGB24, ZulVideoStreamSpec());
    ASSERT_TRUE(small.setupEncoder());
    const std::vector<std::string> rgbRef = zultest::generatedFrameMd5("cb_202x114.rgb24.framemd5");
    const std::vector<Outcome> pictures =
        decodeAll(small, zultest::generatedAccessUnits("cb_202x114"), false);
    ASSERT_EQ(pictures.size(), rgbRef.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        ASSERT_EQ(pictures[i].kind, Kind::Picture);
        EXPECT_EQ(pictures[i].md5, rgbRef[i]) << "frame " << i;
    }
}

// A decoder whose set-up never ran (or failed) refuses to decode instead of
// handing the library a missing context.
TEST_F(LibAVDecoderTest, RefusesToDecodeWithoutContext) {
    zultest::ScopedLogCapture capture;
    StreamDecoderLibAVH264 decoder(202, 114, zul::ZUL_CF_YUV420P, ZulVideoStreamSpec());
    std::vector<uint8_t> au = zultest::generatedAccessUnits("cb_202x114")[0];
    VideoFrame* frame = decoder.newVF(zul::ZUL_CF_YUV420P);
    ASSERT_NE(frame, nullptr);
    EXPECT_FALSE(decoder.decode(au.data(), static_cast<int>(au.size()), frame));
    EXPECT_NE(frame, nullptr);
    EXPECT_TRUE(capture.channel().contains("LibAVH264: Decoder not initialized"));
    EXPECT_FALSE(decoder.decode(au.data(), 0, frame));
    VideoFrame::deleteVideoFrame(frame);
}

// Without a frame to deliver into, the access unit is still decoded, so the
// stream goes on: the next picture is exact.
TEST_F(LibAVDecoderTest, DecodesWithoutACallerFrame) {
    const std::vector<std::string> ref = zultest::generatedFrameMd5("cb_202x114.framemd5");
    std::vector<std::vector<uint8_t>> aus = zultest::generatedAccessUnits("cb_202x114");
    StreamDecoderLibAVH264 decoder(202, 114, zul::ZUL_CF_YUV420P, ZulVideoStreamSpec());
    ASSERT_TRUE(decoder.setupEncoder());
    VideoFrame* none = nullptr;
    EXPECT_TRUE(decoder.decode(aus[0].data(), static_cast<int>(aus[0].size()), none));
    EXPECT_EQ(none, nullptr);
    const std::vector<Outcome> rest = decodeAll(decoder, {aus[1], aus[2]}, false);
    ASSERT_EQ(rest[0].kind, Kind::Picture);
    EXPECT_EQ(rest[0].md5, ref[1]);
    EXPECT_EQ(rest[1].md5, ref[2]);
}

// Streams that cannot be decoded fail access unit by access unit (so that
// the decoder thread asks for a resynchronisation) and never crash; the
// decoder is usable again once a key frame with its parameter sets comes.
TEST_F(LibAVDecoderTest, SurvivesBrokenStreams) {
    zultest::ScopedLogCapture capture;
    StreamDecoderLibAVH264 decoder(202, 114, zul::ZUL_CF_YUV420P, ZulVideoStreamSpec());
    ASSERT_TRUE(decoder.setupEncoder());
    const std::vector<Outcome> noParams = decodeAll(decoder, zultest::generatedAccessUnits("noparams"), true);
    EXPECT_EQ(count(noParams, Kind::Failed), static_cast<int>(noParams.size()));

    const std::vector<uint8_t> noise = zultest::readBinaryFile(zultest::generatedFile("random.bin"));
    ASSERT_GE(noise.size(), 40000u);
    std::vector<std::vector<uint8_t>> chunks;
    for (size_t at = 0; at + 4000 <= noise.size(); at += 4000) {
        chunks.emplace_back(noise.begin() + static_cast<long>(at),
                            noise.begin() + static_cast<long>(at + 4000));
    }
    const std::vector<Outcome> fromNoise = decodeAll(decoder, chunks, true);
    EXPECT_EQ(count(fromNoise, Kind::Picture), 0);

    // Each access unit cut in half, then the file cut inside one.
    std::vector<std::vector<uint8_t>> halves = zultest::generatedAccessUnits("cb_1366x768");
    for (std::vector<uint8_t>& au : halves) {
        au.resize(au.size() / 2);
    }
    decodeAll(decoder, halves, true);
    decodeAll(decoder, zultest::generatedAccessUnits("truncated"), true);

    const std::vector<std::string> ref = zultest::generatedFrameMd5("cb_202x114.framemd5");
    const std::vector<Outcome> good = decodeAll(decoder, zultest::generatedAccessUnits("cb_202x114"), false);
    ASSERT_EQ(good.size(), ref.size());
    for (size_t i = 0; i < good.size(); ++i) {
        ASSERT_EQ(good[i].kind, Kind::Picture) << "access unit " << i;
        EXPECT_EQ(good[i].md5, ref[i]) << "frame " << i;
    }
}

TEST_F(LibAVDecoderTest, MapsPixelFormatsAndStreamColours) {
    EXPECT_EQ(zul::avPixelFormatToColorFormat(AV_PIX_FMT_YUV420P), 0);
    EXPECT_EQ(zul::avPixelFormatToColorFormat(AV_PIX_FMT_RGB24), 125);
    EXPECT_EQ(zul::avPixelFormatToColorFormat(AV_PIX_FMT_YUV444P), 6);
    EXPECT_EQ(zul::avPixelFormatToColorFormat(AV_PIX_FMT_RGBA), 147);
    EXPECT_EQ(zul::avPixelFormatToColorFormat(AV_PIX_FMT_GBRP), 160);
    EXPECT_EQ(zul::avPixelFormatToColorFormat(AV_PIX_FMT_YUVJ420P), zul::ZUL_CF_NONE);
    EXPECT_EQ(zul::avPixelFormatToColorFormat(AV_PIX_FMT_YUV420P10LE), zul::ZUL_CF_NONE);

    AvVideoFrame empty(&zul::s_aVFrameAllocator, 0);
    EXPECT_EQ(empty.colorScheme(), zul::ZUL_CF_NONE);
    EXPECT_EQ(empty.data0(), nullptr);
    EXPECT_EQ(empty.width(), 0);
    EXPECT_EQ(empty.planes(), nullptr);

    VideoFrame* frame = zul::s_aVFrameAllocator.allocFrame(zul::ZUL_CF_GBRP, 32, 16);
    ASSERT_NE(frame, nullptr);
    auto* av = static_cast<AvVideoFrame*>(frame);
    EXPECT_EQ(av->avFrame->format, AV_PIX_FMT_NONE);
    EXPECT_EQ(frame->width(), 32);
    av->avFrame->format = AV_PIX_FMT_GBRP;
    EXPECT_EQ(frame->colorScheme(), zul::ZUL_CF_GBRP);
    EXPECT_EQ(frame->linesPerRow1(), 1);
    av->avFrame->format = AV_PIX_FMT_YUV420P;
    EXPECT_EQ(frame->linesPerRow1(), 2);
    EXPECT_EQ(frame->linesPerRow2(), 2);
    zul::VideoFrame::deleteVideoFrame(frame);
    EXPECT_EQ(frame, nullptr);

    zultest::ScopedLogCapture capture;
    struct Case {
        ZulVideoStreamSpec spec;
        int avFormat;
    };
    for (const Case& c : {Case{{0, 0, 8}, AV_PIX_FMT_YUV420P}, Case{{6, 6, 8}, AV_PIX_FMT_YUV444P},
                          Case{{9, 125, 8}, AV_PIX_FMT_GBRP}, Case{{0, 30, 8}, AV_PIX_FMT_YUV420P}}) {
        StreamDecoderLibAVH264 d(64, 64, 0, c.spec);
        EXPECT_EQ(d.avNativeOutFormat(), c.avFormat) << c.spec.toString(false);
    }
    EXPECT_EQ(capture.channel().count("LibAVH264: Unsupported color format found 'NV12'",
                                      Poco::Message::PRIO_CRITICAL),
              1u);
}

// A frame the FFmpeg converter did not decode is refused, not read as one.
TEST_F(LibAVDecoderTest, ConvertsOnlyItsOwnFrames) {
    zultest::ScopedLogCapture capture;
    StreamDecoderLibAVH264 decoder(64, 64, 0, ZulVideoStreamSpec());
    VideoFrame* pooled = zul::s_decodedFrameAllocator.allocFrame(zul::ZUL_CF_YUV420P, 64, 64);
    EXPECT_EQ(decoder.colorConvToRGB24(pooled), nullptr);
    EXPECT_EQ(decoder.colorConvToRGB24(nullptr), nullptr);
    VideoFrame* empty = decoder.newVF(zul::ZUL_CF_YUV420P);
    EXPECT_EQ(decoder.colorConvToRGB24(empty), nullptr);
    VideoFrame::deleteVideoFrame(empty);
    VideoFrame::deleteVideoFrame(pooled);
}

// Every 50th conversion of the process reports the timing; the average
// shows once the window is full, and the minimum and maximum restart.
TEST_F(LibAVDecoderTest, ReportsConversionTimingEvery50Conversions) {
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    StreamDecoderLibAVH264 decoder(202, 114, zul::ZUL_CF_YUV420P, ZulVideoStreamSpec());
    ASSERT_TRUE(decoder.setupEncoder());
    std::vector<uint8_t> au = zultest::generatedAccessUnits("cb_202x114")[0];
    VideoFrame* frame = decoder.newVF(zul::ZUL_CF_YUV420P);
    ASSERT_TRUE(decoder.decode(au.data(), static_cast<int>(au.size()), frame));
    for (int i = 0; i < 49; ++i) {
        VideoFrame* rgb = decoder.colorConvToRGB24(frame);
        VideoFrame::deleteVideoFrame(rgb);
    }
    EXPECT_FALSE(capture.channel().contains("avg colorConv"));
    VideoFrame* rgb = decoder.colorConvToRGB24(frame);
    VideoFrame::deleteVideoFrame(rgb);
    EXPECT_EQ(capture.channel().count("LibAVH264: avg colorConv "), 1u) << capture.channel().dump();
    {
        zul::ZulScopedLock lock(&zul::s_libAVConvStatsMutex);
        EXPECT_EQ(zul::s_libAVConvStats.conversions, 50);
        EXPECT_EQ(zul::s_libAVConvStats.samples, 50);
        EXPECT_EQ(zul::s_libAVConvStats.reportCounter, 0);
        EXPECT_EQ(zul::s_libAVConvStats.minimum, 2147483647.0);
        EXPECT_EQ(zul::s_libAVConvStats.maximum, 0.0);
    }
    // A second decoder restarts the samples but not the report counter.
    StreamDecoderLibAVH264 second(202, 114, zul::ZUL_CF_YUV420P, ZulVideoStreamSpec());
    zul::ZulScopedLock lock(&zul::s_libAVConvStatsMutex);
    EXPECT_EQ(zul::s_libAVConvStats.samples, 0);
    EXPECT_EQ(zul::s_libAVConvStats.conversions, 0);
    VideoFrame::deleteVideoFrame(frame);
}

// The FFmpeg objects of a destroyed decoder are released by a later
// decoder's destruction, once they are more than 2000 ms old (by tick
// difference, so also across a wrap of the tick count).
TEST_F(LibAVDecoderTest, ReleasesOldDecodersObjectsLater) {
    const uint32_t now = zul::getTickCount();
    auto* old = new zul::LibAVReleaseEntry{nullptr, nullptr, nullptr, now - 2500, nullptr};
    // Made just now: a busy machine has the whole 2000 ms before it counts
    // as old.
    auto* young = new zul::LibAVReleaseEntry{nullptr, nullptr, nullptr, now, old};
    {
        std::lock_guard<std::mutex> lock(zul::s_libAVReleaseMutex);
        old->next = zul::s_libAVReleaseList;
        young->next = old;
        zul::s_libAVReleaseList = young;
    }
    {
        StreamDecoderLibAVH264 decoder(64, 64, 0, ZulVideoStreamSpec());
        ASSERT_TRUE(decoder.setupEncoder());
    }
    std::lock_guard<std::mutex> lock(zul::s_libAVReleaseMutex);
    ASSERT_NE(zul::s_libAVReleaseList, nullptr);
    zul::LibAVReleaseEntry* newest = zul::s_libAVReleaseList;
    EXPECT_NE(newest->codecContext, nullptr);
    EXPECT_NE(newest->packet, nullptr);
    ASSERT_EQ(newest->next, young);
    EXPECT_EQ(young->next, nullptr);
}

struct RowPriority {
    int configured;
    int last; // of the tenth row
};

void PrintTo(const RowPriority& p, std::ostream* os) {
    *os << "priority_" << p.configured;
}

class LibAVRegistration : public LibAVDecoderTest, public ::testing::WithParamInterface<RowPriority> {};

// Ten rows, in the documented order; the last one a step below the others
// (never below 0).
TEST_P(LibAVRegistration, AddsItsTenRows) {
    zultest::ScopedLogCapture capture;
    zultest::ScopedConfig config;
    config.loadXml("system.xml", "<Client><Decoder><LibAVH264><priority>" +
                                     std::to_string(GetParam().configured) +
                                     "</priority></LibAVH264></Decoder></Client>");
    ASSERT_TRUE(zul::registerLibAVDecoder());
    ASSERT_EQ(zul::g_AvailableEncoders.size(), 10u);
    const struct {
        ZulVideoStreamSpec spec;
        zul::ZulColorFormat out;
        bool native;
    } rows[] = {{{0, 0, 8}, 0, true},     {{2, 0, 8}, 0, true},    {{3, 0, 8}, 0, true},
                {{9, 125, 8}, 160, true}, {{6, 6, 8}, 6, true},    {{0, 0, 8}, 125, false},
                {{2, 0, 8}, 125, false},  {{3, 0, 8}, 125, false}, {{6, 6, 8}, 125, false},
                {{6, 6, 8}, 125, false}};
    size_t i = 0;
    for (const zul::DecoderEntry& e : zul::g_AvailableEncoders) {
        EXPECT_EQ(e.name, "LibAVH264");
        EXPECT_EQ(e.spec, rows[i].spec) << i;
        EXPECT_EQ(e.outColorFormat, rows[i].out) << i;
        EXPECT_EQ(e.native, rows[i].native) << i;
        EXPECT_TRUE(e.hasConversion);
        EXPECT_EQ(e.priority, i == 9 ? GetParam().last : GetParam().configured) << i;
        ++i;
    }
    EXPECT_TRUE(capture.channel().contains("Registered LibAVH264 successfully"));
}

INSTANTIATE_TEST_SUITE_P(Priorities, LibAVRegistration,
                         ::testing::Values(RowPriority{5, 4}, RowPriority{0, 0}, RowPriority{-5, 0}));

TEST_F(LibAVDecoderTest, SwitchedOffRegistersNothing) {
    zultest::ScopedConfig config;
    config.loadXml("system.xml",
                   "<Client><Decoder><LibAVH264><enabled>false</enabled></LibAVH264></Decoder></Client>");
    EXPECT_FALSE(zul::registerLibAVDecoder());
    EXPECT_TRUE(zul::g_AvailableEncoders.empty());
}

} // namespace
