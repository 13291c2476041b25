// The OpenH264 back-end against real streams from the reference encoder.
// The reference decoder's per-frame MD5 sums are exact for YUV; the RGB24
// path must equal the scalar converter applied to the YUV pictures.
#include "common/video/StreamDecoderOpenH264.h"
#include "common/video/YUVConversion.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"
#include "support/VideoTestStreams.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

using zul::StreamDecoderOpenH264;
using zul::VideoFrame;

namespace {

std::vector<std::vector<uint8_t>> units(const std::string& name) {
    return zultest::generatedAccessUnits(name);
}

std::vector<std::string> reference(const std::string& name) {
    return zultest::generatedFrameMd5(name + ".framemd5");
}

using Kind = zultest::DecodeKind;

struct Outcome : zultest::DecodeOutcome {
    std::string md5;          // of the compact Y, U and V planes (YUV420p)
    std::vector<uint8_t> rgb; // the picture (RGB24)
};

std::vector<Outcome> decodeAll(StreamDecoderOpenH264& decoder, const std::vector<std::vector<uint8_t>>& aus) {
    return zultest::decodeAll<Outcome>(decoder, aus, [](VideoFrame* frame, Outcome& o) {
        if (frame->colorScheme() == zul::ZUL_CF_YUV420P) {
            EXPECT_TRUE(frame->planesCompact());
            o.md5 = zultest::pictureMd5(frame);
        } else {
            EXPECT_EQ(frame->colorScheme(), zul::ZUL_CF_RGB24);
            EXPECT_TRUE(frame->planesCompact());
            o.rgb.assign(frame->data0(), frame->data0() + static_cast<size_t>(o.width) * o.height * 3);
        }
    });
}

std::vector<Outcome> decodeStream(const std::string& name, zul::ZulColorFormat out = zul::ZUL_CF_YUV420P,
                                  unsigned announcedWidth = 400, unsigned announcedHeight = 400) {
    StreamDecoderOpenH264 decoder(announcedWidth, announcedHeight, out, zul::ZulVideoStreamSpec());
    EXPECT_TRUE(decoder.setupEncoder());
    return decodeAll(decoder, units(name));
}

int count(const std::vector<Outcome>& outcomes, Kind kind) {
    int n = 0;
    for (const Outcome& o : outcomes) {
        n += o.kind == kind ? 1 : 0;
    }
    return n;
}

struct Baseline {
    const char* name;
    int width;
    int height;
};

void PrintTo(const Baseline& b, std::ostream* os) {
    *os << b.name;
}

// The library is linked in: nothing is opened from the library path, so a
// working directory without that file decodes all the same.
TEST(OpenH264Library, IsLinkedInAndNeedsNoLibraryFile) {
    EXPECT_STREQ(zul::s_oh264LibPath, "./openh264.dll");
    zultest::TempDir empty;
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(empty.path().c_str()), 0);
    EXPECT_NE(access(zul::s_oh264LibPath, F_OK), 0);
    EXPECT_TRUE(StreamDecoderOpenH264::loadOpenH264Library());
    const std::vector<std::string> ref = reference("cb_202x114");
    const std::vector<Outcome> got = decodeStream("cb_202x114");
    ASSERT_EQ(chdir(previous), 0);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].kind, Kind::Picture);
    EXPECT_EQ(got[0].md5, ref[0]);
}

class ConstrainedBaseline : public ::testing::TestWithParam<Baseline> {};

// A picture for every access unit, equal to the reference frame by frame;
// the announced size (400 x 400) plays no part.
TEST_P(ConstrainedBaseline, DecodesEveryAccessUnitExactly) {
    const Baseline& b = GetParam();
    const std::vector<std::string> ref = reference(b.name);
    const std::vector<Outcome> got = decodeStream(b.name);
    ASSERT_EQ(got.size(), ref.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].kind, Kind::Picture) << "access unit " << i;
        EXPECT_EQ(got[i].width, b.width);
        EXPECT_EQ(got[i].height, b.height);
        EXPECT_EQ(got[i].md5, ref[i]) << "frame " << i;
    }
}

// The RGB24 back-end equals the scalar converter applied to the YUV
// pictures, byte for byte.
TEST_P(ConstrainedBaseline, Rgb24EqualsTheScalarReference) {
    const Baseline& b = GetParam();
    const std::vector<std::vector<uint8_t>> aus = units(b.name);
    StreamDecoderOpenH264 yuvDecoder(16, 16, zul::ZUL_CF_YUV420P, zul::ZulVideoStreamSpec());
    StreamDecoderOpenH264 rgbDecoder(16, 16, zul::ZUL_CF_RGB24, zul::ZulVideoStreamSpec());
    ASSERT_TRUE(yuvDecoder.setupEncoder());
    ASSERT_TRUE(rgbDecoder.setupEncoder());
    for (size_t i = 0; i < aus.size(); ++i) {
        std::vector<uint8_t> data(aus[i]);
        VideoFrame* yuv = yuvDecoder.newVF(zul::ZUL_CF_YUV420P);
        VideoFrame* rgb = rgbDecoder.newVF(zul::ZUL_CF_RGB24);
        ASSERT_TRUE(yuvDecoder.decode(data.data(), static_cast<int>(data.size()), yuv));
        ASSERT_TRUE(rgbDecoder.decode(data.data(), static_cast<int>(data.size()), rgb));
        ASSERT_NE(yuv, nullptr);
        ASSERT_NE(rgb, nullptr);
        ASSERT_EQ(rgb->width(), b.width);
        ASSERT_EQ(rgb->lineSize0(), 3 * b.width);
        std::vector<uint8_t> expected(static_cast<size_t>(b.width) * b.height * 3);
        zul::YUV420ToRGB24Scalar(yuv->data0(), yuv->data1(), yuv->data2(), b.width, (b.width + 1) / 2,
                                 b.width, b.height, expected.data());
        ASSERT_EQ(0, memcmp(rgb->data0(), expected.data(), expected.size())) << "frame " << i;

        // The decoder thread's conversion of the YUV frame gives the same.
        VideoFrame* converted = yuvDecoder.colorConvToRGB24(yuv);
        ASSERT_NE(converted, nullptr);
        ASSERT_EQ(0, memcmp(converted->data0(), expected.data(), expected.size())) << "frame " << i;
        VideoFrame::deleteVideoFrame(converted);
        VideoFrame::deleteVideoFrame(yuv);
        VideoFrame::deleteVideoFrame(rgb);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, ConstrainedBaseline,
                         ::testing::Values(Baseline{"cb_1366x768", 1366, 768},
                                           Baseline{"cb_202x114", 202, 114},
                                           Baseline{"full_range", 320, 240}));

TEST(OpenH264Decoder, PooledFrameHoldsWholeChromaRowsAt1366) {
    const std::vector<std::vector<uint8_t>> aus = units("cb_1366x768");
    StreamDecoderOpenH264 decoder(1366, 768, zul::ZUL_CF_YUV420P, zul::ZulVideoStreamSpec());
    ASSERT_TRUE(decoder.setupEncoder());
    std::vector<uint8_t> data(aus[0]);
    VideoFrame* frame = decoder.newVF(zul::ZUL_CF_YUV420P);
    ASSERT_TRUE(decoder.decode(data.data(), static_cast<int>(data.size()), frame));
    auto* pooled = dynamic_cast<zul::DecodedVideoFrame*>(frame);
    ASSERT_NE(pooled, nullptr);
    EXPECT_EQ(pooled->lineSize1(), 341);
    EXPECT_GE(pooled->bufferSize1(), 683 * 384);
    EXPECT_GE(pooled->bufferSize2(), 683 * 384);
    VideoFrame::deleteVideoFrame(frame);
}

// Main and High pictures come out of the library one access unit late: the
// first access unit gives no picture (which is not a failure) and the last
// picture stays inside the decoder. The pictures themselves are exact.
TEST(OpenH264Decoder, MainAndHighLagOneAccessUnit) {
    for (const char* name : {"main_bf0", "high_zerolatency"}) {
        const std::vector<std::string> ref = reference(name);
        const std::vector<Outcome> got = decodeStream(name);
        ASSERT_EQ(got.size(), ref.size()) << name;
        EXPECT_EQ(got[0].kind, Kind::NoPicture) << name;
        for (size_t i = 1; i < got.size(); ++i) {
            ASSERT_EQ(got[i].kind, Kind::Picture) << name << " access unit " << i;
            EXPECT_EQ(got[i].md5, ref[i - 1]) << name << " frame " << i - 1;
        }
    }
}

// With B pictures the library (2.3.1) gives no picture for the first access
// unit and for one in mid-stream, and after the intra picture most of its
// pictures differ from the reference decoder's. What matters here: no access
// unit counts as a failure, pictures keep coming, the intra picture is exact.
TEST(OpenH264Decoder, MainWithBFramesIsSurvived) {
    const std::vector<std::string> ref = reference("main_bf2");
    const std::vector<Outcome> got = decodeStream("main_bf2");
    ASSERT_EQ(got.size(), ref.size());
    EXPECT_EQ(count(got, Kind::Failed), 0);
    EXPECT_GE(count(got, Kind::Picture), static_cast<int>(ref.size()) - 3);
    size_t first = 0;
    while (first < got.size() && got[first].kind != Kind::Picture) {
        ++first;
    }
    ASSERT_LT(first, got.size());
    EXPECT_EQ(got[first].md5, ref[0]);
}

// A mid-stream size change (new parameter sets) is followed: the pictures
// take the new size, and both halves are exact.
TEST(OpenH264Decoder, FollowsASizeChange) {
    std::vector<std::string> ref = reference("size_a");
    const std::vector<std::string> second = reference("size_b");
    const size_t firstHalf = ref.size();
    ref.insert(ref.end(), second.begin(), second.end());
    const std::vector<Outcome> got = decodeStream("size_change");
    ASSERT_EQ(got.size(), ref.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].kind, Kind::Picture) << "access unit " << i;
        EXPECT_EQ(got[i].width, i < firstHalf ? 320 : 352);
        EXPECT_EQ(got[i].height, i < firstHalf ? 240 : 288);
        EXPECT_EQ(got[i].md5, ref[i]) << "frame " << i;
    }
    // The RGB24 back-end resizes its frames the same way.
    const std::vector<Outcome> rgb = decodeStream("size_change", zul::ZUL_CF_RGB24);
    ASSERT_EQ(rgb.size(), ref.size());
    EXPECT_EQ(rgb.front().rgb.size(), 320u * 240 * 3);
    EXPECT_EQ(rgb.back().rgb.size(), 352u * 288 * 3);
}

struct Unsupported {
    const char* name;
};

void PrintTo(const Unsupported& u, std::ostream* os) {
    *os << u.name;
}

class UnsupportedStream : public ::testing::TestWithParam<Unsupported> {};

// Profiles the library cannot decode fail access unit by access unit (so
// that the decoder thread asks for a resynchronisation), without a crash
// and without a picture.
TEST_P(UnsupportedStream, FailsEveryAccessUnit) {
    zultest::ScopedLogCapture capture;
    const std::vector<Outcome> got = decodeStream(GetParam().name);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(count(got, Kind::Picture), 0);
    EXPECT_EQ(count(got, Kind::Failed), static_cast<int>(got.size()));
}

INSTANTIATE_TEST_SUITE_P(Streams, UnsupportedStream,
                         ::testing::Values(Unsupported{"high444"}, Unsupported{"high10"},
                                           Unsupported{"rgb_lossless"}));

// A stream joined after its parameter sets: nothing can be decoded, and
// every access unit counts as a failure.
TEST(OpenH264Decoder, StreamWithoutParameterSetsFails) {
    std::vector<std::vector<uint8_t>> aus = units("cb_202x114");
    aus.erase(aus.begin());
    StreamDecoderOpenH264 decoder(202, 114, zul::ZUL_CF_YUV420P, zul::ZulVideoStreamSpec());
    ASSERT_TRUE(decoder.setupEncoder());
    const std::vector<Outcome> got = decodeAll(decoder, aus);
    EXPECT_EQ(count(got, Kind::Failed), static_cast<int>(aus.size()));
}

TEST(OpenH264Decoder, RefusesToDecodeBeforeSetup) {
    zultest::ScopedLogCapture capture;
    StreamDecoderOpenH264 decoder(64, 64, zul::ZUL_CF_YUV420P, zul::ZulVideoStreamSpec());
    std::vector<std::vector<uint8_t>> aus = units("cb_202x114");
    VideoFrame* frame = decoder.newVF(zul::ZUL_CF_YUV420P);
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(decoder.decode(aus[0].data(), static_cast<int>(aus[0].size()), frame));
        EXPECT_NE(frame, nullptr);
    }
    EXPECT_EQ(capture.channel().count("OpenH264: Decoder not initialized", Poco::Message::PRIO_CRITICAL), 2u);
    VideoFrame::deleteVideoFrame(frame);
    EXPECT_EQ(decoder.decoderName(), "OpenH264");
    EXPECT_TRUE(decoder.setupConversion());
}

// Garbage, cut and empty access units: decode survives them all and goes on
// with the stream afterwards.
TEST(OpenH264Decoder, SurvivesDamagedInput) {
    std::vector<std::vector<uint8_t>> aus = units("cb_202x114");
    const std::vector<std::string> ref = reference("cb_202x114");
    StreamDecoderOpenH264 decoder(202, 114, zul::ZUL_CF_YUV420P, zul::ZulVideoStreamSpec());
    ASSERT_TRUE(decoder.setupEncoder());
    std::vector<Outcome> start = decodeAll(decoder, {aus[0], aus[1]});
    ASSERT_EQ(start[1].kind, Kind::Picture);

    std::vector<std::vector<uint8_t>> damaged;
    std::vector<uint8_t> noise(5000);
    for (size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    }
    damaged.push_back(noise);
    damaged.emplace_back(aus[2].begin(), aus[2].begin() + static_cast<long>(aus[2].size() / 2));
    damaged.push_back({0, 0, 0, 1});
    for (const std::vector<uint8_t>& d : damaged) {
        std::vector<uint8_t> data(d);
        VideoFrame* frame = decoder.newVF(zul::ZUL_CF_YUV420P);
        decoder.decode(data.data(), static_cast<int>(data.size()), frame);
        VideoFrame::deleteVideoFrame(frame);
    }
    VideoFrame* frame = decoder.newVF(zul::ZUL_CF_YUV420P);
    EXPECT_FALSE(decoder.decode(nullptr, 0, frame));
    VideoFrame::deleteVideoFrame(frame);

    // Pictures come again (concealed until the next key frame, so no MD5).
    std::vector<std::vector<uint8_t>> rest(aus.begin() + 3, aus.end());
    const std::vector<Outcome> after = decodeAll(decoder, rest);
    EXPECT_GT(count(after, Kind::Picture), 0);
}

// A decode without a frame still moves the decoder on; it only has nothing
// to draw into.
TEST(OpenH264Decoder, DecodesWithoutAFrame) {
    zultest::ScopedLogCapture capture;
    std::vector<std::vector<uint8_t>> aus = units("cb_202x114");
    const std::vector<std::string> ref = reference("cb_202x114");
    StreamDecoderOpenH264 decoder(202, 114, zul::ZUL_CF_YUV420P, zul::ZulVideoStreamSpec());
    ASSERT_TRUE(decoder.setupEncoder());
    VideoFrame* none = nullptr;
    EXPECT_TRUE(decoder.decode(aus[0].data(), static_cast<int>(aus[0].size()), none));
    EXPECT_EQ(none, nullptr);
    std::vector<std::vector<uint8_t>> rest(aus.begin() + 1, aus.begin() + 3);
    const std::vector<Outcome> got = decodeAll(decoder, rest);
    ASSERT_EQ(got[0].kind, Kind::Picture);
    EXPECT_EQ(got[0].md5, ref[1]);
    EXPECT_EQ(decoder.decodedFrames, 3);
}

// The library's own complaints go to our log, not to standard error.
TEST(OpenH264Decoder, LibraryMessagesGoThroughTheLogger) {
    zultest::ScopedLogCapture capture;
    char path[] = "/tmp/orvale-stderr-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    fflush(stderr);
    const int saved = dup(2);
    ASSERT_GE(saved, 0);
    ASSERT_GE(dup2(fd, 2), 0);
    decodeStream("high10");
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    const off_t written = lseek(fd, 0, SEEK_END);
    close(fd);
    unlink(path);
    EXPECT_EQ(written, 0);
    EXPECT_TRUE(capture.channel().contains("OpenH264: library: ")) << capture.channel().dump();
}

} // namespace
