/*
 * Tests how video decoder back-ends fill the process-wide table of decoder rows, how each
 * back-end's priority and on/off switch come from the configuration, and how getDecoder chooses a
 * row and caches the choice for each stream specification. It also tests the OpenH264 decoder's
 * own colour conversions to RGB24. The rows, the cached choice and the back-ends' settings are
 * shared by the whole process, so the DecoderRegistry fixture clears all three before and after
 * each case. A case first registers rows, by hand or through a back-end, then asks getDecoder or
 * selectDecoder, then reads the cache under its mutex.
 */
#include "common/config/ZulBaseConfig.h"
#include "common/video/StreamDecoder.h"
#include "common/video/StreamDecoderOpenH264.h"
#include "common/video/YUVConversion.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>

using zul::DecoderEntry;
using zul::StreamDecoder;
using zul::ZulVideoStreamSpec;

namespace {

// A surface that draws RGB24 and whatever else it is told.
class FormatCanvas : public zul::ZulCanvas {
public:
    // RGB24 is always added, so an empty set gives a surface that draws only RGB24.
    explicit FormatCanvas(std::set<zul::ZulColorFormat> formats)
        : ZulCanvas(0, 0), m_formats(std::move(formats)) {
        m_formats.insert(zul::ZUL_CF_RGB24);
    }
    // Answers only from the set; the other overrides do nothing, because selection only asks which
    // formats are drawable.
    bool supports(zul::ZulColorFormat format) override { return m_formats.count(format) != 0; }
    void clearScreen() override {}
    void refreshScreen() override {}
    void deleteObject() override {}
    void setRenderingInactive() override {}

private:
    std::set<zul::ZulColorFormat> m_formats;
};

// The rows the FFmpeg back-end adds for plain H.264, added by hand so that
// a case can pick their priority.
void addLibAVRows(int priority) {
    // The brace order is name, spec, output format, native, has-conversion, priority. The first
    // loop adds native YUV420P rows and the second adds converted RGB24 rows, six rows in all.
    for (int encoding : {0, 2, 3}) {
        zul::g_AvailableEncoders.push_back(
            {"LibAVH264", ZulVideoStreamSpec(encoding, 0, 8), zul::ZUL_CF_YUV420P, true, true, priority});
    }
    for (int encoding : {0, 2, 3}) {
        zul::g_AvailableEncoders.push_back(
            {"LibAVH264", ZulVideoStreamSpec(encoding, 0, 8), zul::ZUL_CF_RGB24, false, true, priority});
    }
}

// Returns a copy taken while holding the mutex that guards the cached choice, so a case can
// inspect it after the lock is gone.
zul::PreselectedDecoder cachedChoice() {
    zul::ZulScopedLock lock(&zul::s_preselectedDecoderMutex);
    return zul::s_preselectedDecoder;
}

// The registered rows, the cached choice and the back-ends' settings belong
// to the process: each case starts without them, as in a new process, and
// leaves none behind.
void forgetRegistrations() {
    zul::g_AvailableEncoders.clear();
    {
        zul::ZulScopedLock lock(&zul::s_preselectedDecoderMutex);
        zul::s_preselectedDecoder = zul::PreselectedDecoder();
    }
    StreamDecoder::forgetDecoderSettingsForTesting();
}

class DecoderRegistry : public ::testing::Test {
protected:
    void SetUp() override { forgetRegistrations(); }
    void TearDown() override { forgetRegistrations(); }
};

// OpenH264's rows are three native YUV420P rows for encodings 0, 2 and 3, then the same three
// encodings converted to RGB24. All six have conversion and the built-in priority 3.
TEST_F(DecoderRegistry, OpenH264RegistersItsSixRows) {
    zultest::ScopedLogCapture capture;
    ASSERT_TRUE(zul::StreamDecoderOpenH264::registerDecoder());
    ASSERT_EQ(zul::g_AvailableEncoders.size(), 6u);
    const int encodings[] = {0, 2, 3, 0, 2, 3};
    int i = 0;
    for (const DecoderEntry& e : zul::g_AvailableEncoders) {
        EXPECT_EQ(e.name, "OpenH264");
        EXPECT_EQ(e.spec, ZulVideoStreamSpec(encodings[i], 0, 8));
        EXPECT_EQ(e.outColorFormat, i < 3 ? zul::ZUL_CF_YUV420P : zul::ZUL_CF_RGB24);
        EXPECT_EQ(e.native, i < 3);
        EXPECT_TRUE(e.hasConversion);
        EXPECT_EQ(e.priority, 3);
        ++i;
    }
    // The description names the back-end, native or converted, the output format, the priority and
    // the spec.
    EXPECT_EQ(zul::describeDecoderEntry(zul::g_AvailableEncoders.front()),
              "OpenH264, (native cf), out format YUV420p, priority 3 (H264_BASELINE, YUV420p, 8 bits)");
    EXPECT_EQ(zul::describeDecoderEntry(zul::g_AvailableEncoders.back()),
              "OpenH264, (converted cf), out format RGB24, priority 3 (H264_HIGH, YUV420p, 8 bits)");
    EXPECT_TRUE(capture.channel().contains("Registering OpenH264"));
}

// FFmpeg's rows (when its libraries are there) come first, OpenH264's after
// them; OpenH264 alone is enough for a successful registration.
TEST_F(DecoderRegistry, RegistersAllBackEndsFFmpegFirst) {
    zultest::ScopedLogCapture capture;
    ASSERT_TRUE(StreamDecoder::registerAllDecoders());
    // Ten FFmpeg rows (its libraries are installed here), six of OpenH264.
    ASSERT_EQ(zul::g_AvailableEncoders.size(), 16u);
    EXPECT_EQ(zul::g_AvailableEncoders.front().name, "LibAVH264");
    EXPECT_EQ(zul::g_AvailableEncoders.back().name, "OpenH264");
    // Once an OpenH264 row has been seen, every later row must be OpenH264's. This checks that the
    // rows are grouped, not only that the two ends match.
    bool seenOpenH264 = false;
    for (const DecoderEntry& e : zul::g_AvailableEncoders) {
        seenOpenH264 = seenOpenH264 || e.name == "OpenH264";
        EXPECT_TRUE(!seenOpenH264 || e.name == "OpenH264") << "FFmpeg row after OpenH264's";
    }
    EXPECT_TRUE(capture.channel().contains("StreamDecoder: Registered OpenH264 successfully"));
    EXPECT_TRUE(capture.channel().contains("StreamDecoder: Registered LibAV successfully"));
}

// builtIn is the default priority handed to getDecoderPriority. In the table, -1 marks a back-end
// off by default and -2 one that is unavailable. expected is the returned priority, with -1 for
// disabled.
struct Priority {
    const char* label;
    const char* xml; // the <Decoder> section of the configuration, or ""
    const char* name;
    int builtIn;
    int expected;
};

// gtest prints a parameter with this function, so failures show the label instead of raw struct
// bytes.
void PrintTo(const Priority& p, std::ostream* os) {
    *os << p.label;
}

// Deriving from DecoderRegistry gives each parameter the same clearing in SetUp and TearDown.
class DecoderPriority : public DecoderRegistry, public ::testing::WithParamInterface<Priority> {};

TEST_P(DecoderPriority, ComesFromTheSettings) {
    const Priority& p = GetParam();
    zultest::ScopedLogCapture capture;
    zultest::ScopedConfig config;
    // An empty xml yields an empty Decoder section, which is the "default" case.
    config.loadXml("system.xml", std::string("<Client><Decoder>") + p.xml + "</Decoder></Client>");
    EXPECT_EQ(StreamDecoder::getDecoderPriority(p.name, p.builtIn), p.expected);
    // Both settings are registered, so they are listed and written back.
    const std::string prefix = std::string("Client.Decoder.") + p.name;
    EXPECT_NE(zul::ZulBaseConfig::getConfigEntry(prefix + ".enabled"), nullptr);
    EXPECT_NE(zul::ZulBaseConfig::getConfigEntry(prefix + ".priority"), nullptr);
    // The disabled message must appear exactly when the result is -1, and never otherwise.
    EXPECT_EQ(capture.channel().contains(std::string("Decoder '") + p.name + "' disabled by config"),
              p.expected == -1)
        << capture.channel().dump();
}

// The "unavailable_configured" case shows that a configured priority still replaces -2 even though
// enabled is false.
INSTANTIATE_TEST_SUITE_P(
    Settings, DecoderPriority,
    ::testing::Values(
        Priority{"default", "", "OpenH264", 3, 3},
        Priority{"configured", "<OpenH264><priority>7</priority></OpenH264>", "OpenH264", 3, 7},
        Priority{"disabled", "<OpenH264><enabled>false</enabled></OpenH264>", "OpenH264", 3, -1},
        // A back-end off by default stays off unless enabled.
        Priority{"off_by_default", "<Other><priority>4</priority></Other>", "Other", -1, -1},
        Priority{"enabled_off_by_default", "<Other><enabled>true</enabled><priority>4</priority></Other>",
                 "Other", -1, 4},
        // An unavailable back-end ignores the switch.
        Priority{"unavailable", "<LibAVH264><enabled>false</enabled></LibAVH264>", "LibAVH264", -2, -2},
        Priority{"unavailable_configured",
                 "<LibAVH264><enabled>false</enabled><priority>6</priority></LibAVH264>", "LibAVH264", -2,
                 6}));

// With both back-ends switched off, neither call adds a row and both report failure.
TEST_F(DecoderRegistry, DisabledBackEndsRegisterNothing) {
    zultest::ScopedConfig config;
    config.loadXml("user.xml", "<Client><Decoder><OpenH264><enabled>false</enabled></OpenH264>"
                               "<LibAVH264><enabled>false</enabled></LibAVH264></Decoder></Client>");
    EXPECT_FALSE(zul::StreamDecoderOpenH264::registerDecoder());
    EXPECT_TRUE(zul::g_AvailableEncoders.empty());
    EXPECT_FALSE(StreamDecoder::registerAllDecoders());
    EXPECT_TRUE(zul::g_AvailableEncoders.empty());
}

// The configured 7 replaces the built-in 3 on all six rows, native and converted alike.
TEST_F(DecoderRegistry, ConfiguredPriorityReachesEveryRow) {
    zultest::ScopedConfig config;
    config.loadXml("user.xml",
                   "<Client><Decoder><OpenH264><priority>7</priority></OpenH264></Decoder></Client>");
    ASSERT_TRUE(zul::StreamDecoderOpenH264::registerDecoder());
    ASSERT_EQ(zul::g_AvailableEncoders.size(), 6u);
    for (const DecoderEntry& e : zul::g_AvailableEncoders) {
        EXPECT_EQ(e.priority, 7);
    }
}

// surface lists formats the canvas draws besides RGB24. withLibAV adds hand-made LibAV rows before
// OpenH264's, name "" means no decoder is expected, and out is the expected output format.
struct Choice {
    const char* label;
    bool withLibAV;
    std::set<zul::ZulColorFormat> surface;
    ZulVideoStreamSpec spec;
    const char* name; // "" = none
    zul::ZulColorFormat out;
};

void PrintTo(const Choice& c, std::ostream* os) {
    *os << c.label;
}

class DecoderSelection : public DecoderRegistry, public ::testing::WithParamInterface<Choice> {};

TEST_P(DecoderSelection, PicksByPassThenPriority) {
    const Choice& c = GetParam();
    zultest::ScopedLogCapture capture;
    if (c.withLibAV) {
        // LibAV's priority 5 is above OpenH264's default 3, so LibAV wins whenever both have a
        // matching row.
        addLibAVRows(5);
    }
    ASSERT_TRUE(zul::StreamDecoderOpenH264::registerDecoder());
    FormatCanvas canvas(c.surface);
    std::unique_ptr<StreamDecoder> decoder(StreamDecoder::getDecoder(&canvas, c.spec, 640, 480));
    const zul::PreselectedDecoder cached = cachedChoice();
    // When nothing matches, no decoder is returned and the cache stays invalid.
    if (*c.name == '\0') {
        EXPECT_EQ(decoder, nullptr);
        EXPECT_FALSE(cached.valid);
        return;
    }
    ASSERT_TRUE(cached.valid);
    EXPECT_EQ(cached.name, c.name);
    EXPECT_EQ(cached.outColorFormat, c.out);
    EXPECT_EQ(cached.spec, c.spec);
    // The choice is stated at information level: it holds for the process.
    EXPECT_TRUE(capture.channel().contains(std::string("StreamDecoder: Selected decoder '") + c.name + "'",
                                           Poco::Message::PRIO_INFORMATION))
        << capture.channel().dump();
    // Only the OpenH264 branch checks the spec and width on the decoder itself; the LibAV branch
    // checks only its name and output format.
    if (std::string(c.name) == "OpenH264") {
        ASSERT_NE(decoder, nullptr);
        EXPECT_EQ(decoder->name, "OpenH264");
        EXPECT_EQ(decoder->outColorFormat, c.out);
        EXPECT_EQ(decoder->spec, c.spec);
        EXPECT_EQ(decoder->width, 640u);
    } else {
        ASSERT_NE(decoder, nullptr);
        EXPECT_EQ(decoder->name, c.name);
        EXPECT_EQ(decoder->outColorFormat, c.out);
    }
}

// In "converted", OpenH264's native rows and its RGB24 row share priority 3, so pass 3 does not
// replace pass 2's choice. Encoding 20 has no rows. A spec with 6 in its second field matches
// none, because every registered row has 0 there.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecoderSelection,
    ::testing::Values(
        Choice{"native_yuv", false, {zul::ZUL_CF_YUV420P}, {0, 0, 8}, "OpenH264", zul::ZUL_CF_YUV420P},
        // No YUV shader yet: the converted row wins pass 2, and
        // pass 3's native rows are not of higher priority.
        Choice{"converted", false, {}, {2, 0, 8}, "OpenH264", zul::ZUL_CF_RGB24},
        Choice{"libav_wins_native", true, {zul::ZUL_CF_YUV420P}, {3, 0, 8}, "LibAVH264", zul::ZUL_CF_YUV420P},
        Choice{"libav_wins_converted", true, {}, {0, 0, 8}, "LibAVH264", zul::ZUL_CF_RGB24},
        Choice{"hevc_unknown", false, {zul::ZUL_CF_YUV420P}, {20, 0, 8}, "", 0},
        Choice{"yuv444_unknown", false, {zul::ZUL_CF_YUV444P}, {6, 6, 8}, "", 0}));

// LibAV's hand-made rows get priority 3, equal to OpenH264's, and are registered first.
TEST_F(DecoderRegistry, TiesKeepTheFirstRegisteredAndPass3NeedsStrictlyHigher) {
    // Same priority: the row registered first wins.
    addLibAVRows(3);
    ASSERT_TRUE(zul::StreamDecoderOpenH264::registerDecoder());
    FormatCanvas yuv({zul::ZUL_CF_YUV420P});
    // The decoder is deleted at once; only the cached choice is checked.
    delete StreamDecoder::getDecoder(&yuv, ZulVideoStreamSpec(0, 0, 8), 64, 64);
    EXPECT_EQ(cachedChoice().name, "LibAVH264");

    // A native row with conversion and a higher priority beats pass 2's
    // converted row on a surface without YUV.
    zul::g_AvailableEncoders.clear();
    zul::s_preselectedDecoder = zul::PreselectedDecoder();
    // A non-native RGB24 row at priority 1, then a native YUV420P row with conversion at priority
    // 2. On an RGB-only surface pass 2 picks the first, and pass 3 replaces it because 2 > 1, so
    // the result outputs YUV420P.
    zul::g_AvailableEncoders.push_back(
        {"OpenH264", ZulVideoStreamSpec(0, 0, 8), zul::ZUL_CF_RGB24, false, false, 1});
    zul::g_AvailableEncoders.push_back(
        {"OpenH264", ZulVideoStreamSpec(0, 0, 8), zul::ZUL_CF_YUV420P, true, true, 2});
    FormatCanvas rgbOnly({});
    std::unique_ptr<StreamDecoder> d(
        StreamDecoder::getDecoder(&rgbOnly, ZulVideoStreamSpec(0, 0, 8), 64, 64));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->outColorFormat, zul::ZUL_CF_YUV420P);
}

TEST_F(DecoderRegistry, CachedChoiceHoldsPerSpecification) {
    zultest::ScopedLogCapture capture;
    ASSERT_TRUE(zul::StreamDecoderOpenH264::registerDecoder());
    // This surface cannot draw YUV, so the first choice is the RGB24 row.
    FormatCanvas early({}); // shaders not ready yet
    std::unique_ptr<StreamDecoder> first(
        StreamDecoder::getDecoder(&early, ZulVideoStreamSpec(0, 0, 8), 64, 64));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->outColorFormat, zul::ZUL_CF_RGB24);

    // Same spec on a surface that now draws YUV420p: the cache answers, the
    // surface is not asked.
    FormatCanvas ready({zul::ZUL_CF_YUV420P});
    std::unique_ptr<StreamDecoder> second(
        StreamDecoder::getDecoder(&ready, ZulVideoStreamSpec(0, 0, 8), 64, 64));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->outColorFormat, zul::ZUL_CF_RGB24);
    EXPECT_TRUE(capture.channel().contains("StreamDecoder: Using pre-selected encoder 'OpenH264', 'RGB24'"));

    // A spec nothing accepts leaves the cache alone; another spec replaces it.
    EXPECT_EQ(StreamDecoder::getDecoder(&ready, ZulVideoStreamSpec(20, 0, 8), 64, 64), nullptr);
    EXPECT_EQ(cachedChoice().spec, ZulVideoStreamSpec(0, 0, 8));
    // A new spec selects again against the YUV-capable surface, giving YUV420P, and replaces the
    // cache.
    std::unique_ptr<StreamDecoder> third(
        StreamDecoder::getDecoder(&ready, ZulVideoStreamSpec(3, 0, 8), 64, 64));
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->outColorFormat, zul::ZUL_CF_YUV420P);
    EXPECT_EQ(cachedChoice().spec, ZulVideoStreamSpec(3, 0, 8));
}

TEST_F(DecoderRegistry, SelectsOnlyKnownNames) {
    zultest::ScopedLogCapture capture;
    // "LibAV" gives no decoder and a critical log line, while "OpenH264" yields a decoder that
    // outputs RGB24.
    EXPECT_EQ(StreamDecoder::selectDecoder("LibAV", 64, 64, 0, ZulVideoStreamSpec()), nullptr);
    EXPECT_TRUE(
        capture.channel().contains("StreamDecoder: No suitable decoder found", Poco::Message::PRIO_CRITICAL));
    std::unique_ptr<StreamDecoder> d(
        StreamDecoder::selectDecoder("OpenH264", 64, 64, 125, ZulVideoStreamSpec()));
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(capture.channel().contains("Using decoder OpenH264, out format RGB24"));
}

TEST_F(DecoderRegistry, KnowsWhichEncodingsAreH264) {
    // Encodings 0 to 6 and 9 count as H.264; 7, 8 and 10 to 24 do not.
    for (int encoding = 0; encoding <= 24; ++encoding) {
        zul::StreamDecoderOpenH264 d(16, 16, 0, ZulVideoStreamSpec(encoding, 0, 8));
        const bool expected = encoding < 7 || encoding == 9;
        EXPECT_EQ(d.isH264(), expected) << encoding;
    }
}

// Conversion takes its geometry from the picture, never from the size the
// decoder was announced: a smaller stream must not be over-read, a larger
// one not cropped or sheared.
TEST_F(DecoderRegistry, RecodeUsesThePictureSize) {
    // The decoder is announced at 400x400. The sizes tested are smaller, 66x34; wider, 1366x10;
    // and odd in both dimensions, 17x3.
    zul::StreamDecoderOpenH264 decoder(400, 400, zul::ZUL_CF_RGB24, ZulVideoStreamSpec());
    for (auto size : {std::pair<int, int>{66, 34}, {1366, 10}, {17, 3}}) {
        const int w = size.first;
        const int h = size.second;
        zul::VideoFrame* yuv = zul::s_decodedFrameAllocator.allocFrame(zul::ZUL_CF_YUV420P, w, h);
        ASSERT_NE(yuv, nullptr);
        // Chroma sizes round up, so 17x3 gives 9x2 chroma samples.
        const int cw = (w + 1) / 2;
        const int ch = (h + 1) / 2;
        // The casts wrap the patterns modulo 256 and keep the planes varied.
        for (int i = 0; i < w * h; ++i) {
            yuv->data0()[i] = static_cast<uint8_t>(i * 7);
        }
        for (int i = 0; i < cw * ch; ++i) {
            yuv->data1()[i] = static_cast<uint8_t>(i * 3 + 50);
            yuv->data2()[i] = static_cast<uint8_t>(255 - i * 5);
        }
        zul::VideoFrame* rgb = decoder.colorConvToRGB24(yuv);
        ASSERT_NE(rgb, nullptr);
        EXPECT_EQ(rgb->colorScheme(), zul::ZUL_CF_RGB24);
        EXPECT_EQ(rgb->width(), w);
        EXPECT_EQ(rgb->height(), h);
        std::vector<uint8_t> expected(static_cast<size_t>(w) * h * 3);
        // The reference reads rows of w luma bytes and cw chroma bytes, the same packed layout the
        // loops above wrote.
        zul::YUV420ToRGB24Scalar(yuv->data0(), yuv->data1(), yuv->data2(), w, cw, w, h, expected.data());
        EXPECT_EQ(0, memcmp(rgb->data0(), expected.data(), expected.size())) << w << "x" << h;
        zul::VideoFrame::deleteVideoFrame(rgb);
        zul::VideoFrame::deleteVideoFrame(yuv);
    }

    zultest::ScopedLogCapture capture;
    // An RGB24 input and a null input must both give null; the capture collects any log output
    // from the refusals.
    zul::VideoFrame* wrong = zul::s_decodedFrameAllocator.allocFrame(zul::ZUL_CF_RGB24, 8, 8);
    EXPECT_EQ(decoder.colorConvToRGB24(wrong), nullptr);
    EXPECT_EQ(decoder.colorConvToRGB24(nullptr), nullptr);
    zul::VideoFrame::deleteVideoFrame(wrong);
}

TEST_F(DecoderRegistry, RecodesNv12InDoublePrecision) {
    zul::StreamDecoderOpenH264 decoder(4, 4, zul::ZUL_CF_RGB24, ZulVideoStreamSpec());
    // A 5x3 NV12 frame has 15 luma bytes and one interleaved chroma plane of 3x2 U/V pairs, which
    // is 12 bytes.
    zul::VideoFrame* nv = zul::s_decodedFrameAllocator.allocFrame(zul::ZUL_CF_NV12, 5, 3);
    ASSERT_NE(nv, nullptr);
    memset(nv->data0(), 235, 15);
    for (int i = 0; i < 12; i += 2) {
        nv->data1()[i] = 128;     // U
        nv->data1()[i + 1] = 240; // V
    }
    nv->data1()[0] = 90; // first block: pure red
    zul::VideoFrame* rgb = decoder.recodeNV12ToRGB24(nv);
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(rgb->width(), 5);
    // Y = 235 with V = 240: R clamps, G = 254.916 - 91.056 = 163.86 -> 163.
    const uint8_t* last = rgb->data0() + (2 * 5 + 4) * 3;
    EXPECT_EQ(last[0], 255);
    EXPECT_EQ(last[1], 163);
    EXPECT_EQ(last[2], 254);
    zul::VideoFrame::deleteVideoFrame(rgb);
    zul::VideoFrame::deleteVideoFrame(nv);
}

// The announced size is only a first sizing; one the pool refuses must not
// leave the decoder without frames.
TEST_F(DecoderRegistry, NewFrameSurvivesAnAbsurdAnnouncedSize) {
    zultest::ScopedLogCapture capture;
    // A width of 100000 is passed only as the announced size.
    zul::StreamDecoderOpenH264 decoder(100000, 400, zul::ZUL_CF_YUV420P, ZulVideoStreamSpec());
    // The frame still comes back, with width 0.
    zul::VideoFrame* f = decoder.newVF(zul::ZUL_CF_YUV420P);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->width(), 0);
    decoder.deleteVF(f);
    // deleteVF also sets the caller's pointer to null.
    EXPECT_EQ(f, nullptr);
}

} // namespace
