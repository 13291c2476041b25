// The rules of the decoder thread's loop, driven by a scripted back-end:
// initialisation failures, failure counting and resynchronisation requests,
// skip targets, the colour thread's hand-over, and what reaches the canvas.
#include "client/NativeClient/DecoderTestSupport.h"
#include "client/NativeClient/NativeClientColorConvThread.h"
#include "client/NativeClient/NativeClientDecoder.h"
#include "common/config/ClientConfig.h"
#include "common/config/ConfigValues.h"
#include "common/core/ZulCompToken.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace zultest;
using zul::NativeDecoder;
using zul::VideoFrame;

namespace {

constexpr int kScreen = 3;

struct Script {
    bool setupOk = true;
    bool conversionOk = true;
    bool convertToNull = false;
    zul::ZulColorFormat out = zul::ZUL_CF_YUV420P;
};

// Decodes what the access unit's last byte says: 'G' a picture 2 * (n + 1)
// pixels wide, n being the byte before; 'N' no picture; anything else a
// failure.
class ScriptedBackEnd : public zul::StreamDecoder {
public:
    explicit ScriptedBackEnd(const Script& script)
        : StreamDecoder(64, 64, script.out, zul::ZulVideoStreamSpec()), m_script(script) {
        name = "Scripted";
    }
    bool setupEncoder() override { return m_script.setupOk; }
    bool setupConversion() override { return m_script.conversionOk; }
    bool decode(uint8_t* data, int length, VideoFrame*& frame) override {
        const char outcome = static_cast<char>(data[length - 1]);
        if (outcome == 'N') {
            deleteVF(frame);
            return true;
        }
        auto* target = dynamic_cast<zul::DecodedVideoFrame*>(frame);
        if (outcome != 'G' || target == nullptr) {
            return false;
        }
        fill(target, data[length - 2], outColorFormat);
        return true;
    }
    VideoFrame* colorConvToRGB24(VideoFrame* frame) override {
        if (m_script.convertToNull) {
            return nullptr;
        }
        VideoFrame* rgb = zul::s_decodedFrameAllocator.allocFrame(zul::ZUL_CF_RGB24, frame->width(), 2);
        std::memset(rgb->data0(), frame->data0()[0], static_cast<size_t>(rgb->lineSize0()) * 2);
        return rgb;
    }

    static void fill(zul::DecodedVideoFrame* frame, int seq, zul::ZulColorFormat format) {
        ASSERT_TRUE(frame->setFormatAndSize(format, 2 * (seq + 1), 2));
        std::memset(frame->data0(), seq, static_cast<size_t>(frame->lineSize0()) * 2);
    }

private:
    Script m_script;
};

class ScriptedDecoder : public NativeDecoder {
public:
    ScriptedDecoder(TestSession* session, Script script, bool withBackEnd = true)
        : NativeDecoder(session, zul::ZulVideoStreamSpec(), 64, 64), m_script(script),
          m_withBackEnd(withBackEnd) {}
    ~ScriptedDecoder() override { stopThread(); }

protected:
    zul::StreamDecoder* loadStreamDecoder() override {
        return m_withBackEnd ? new ScriptedBackEnd(m_script) : nullptr;
    }

private:
    Script m_script;
    bool m_withBackEnd;
};

enum class Nal { Slice = 0x41, Idr = 0x65, Sps = 0x67 };

// An access unit: delimiter, one NAL unit of the kind, padding, the
// sequence byte and the outcome.
std::vector<uint8_t> unit(char outcome, int seq = 0, Nal nal = Nal::Slice) {
    return {0,
            0,
            0,
            1,
            0x09,
            0xf0,
            0,
            0,
            0,
            1,
            static_cast<uint8_t>(nal),
            0x88,
            0x84,
            0x21,
            static_cast<uint8_t>(seq),
            static_cast<uint8_t>(outcome)};
}

// The number in a decoder thread's name "Decoder_<n>", -1 for another name.
// Decoders are numbered in the order they are made, from the process's
// first: the cases compare numbers, not where the count stands.
int decoderNumber(const std::string& name) {
    const std::string prefix = "Decoder_";
    if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size() ||
        name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
        return -1;
    }
    return std::stoi(name.substr(prefix.size()));
}

class DecoderRules : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(zul::NativeClient::addCanvas(&m_canvas)); }

    void post(const std::vector<uint8_t>& data) { ASSERT_TRUE(postAccessUnit(*m_decoder, data)); }
    void postAll(char outcome, int count, int seq = 0) {
        for (int i = 0; i < count; ++i) {
            // The queue takes 728 frames at most.
            ASSERT_TRUE(waitUntil([this] { return m_decoder->queueSize() < 500; }, kDecoderWait));
            post(unit(outcome, seq));
        }
    }
    // Waits until the decoder has taken every frame posted so far; the one
    // taken last may still be in hand (stop() waits for it).
    void settle() {
        ASSERT_TRUE(waitUntil([this] { return m_decoder->queueSize() == 0; }, kDecoderWait));
    }
    void start(Script script = Script(), bool withBackEnd = true) {
        m_decoder.reset(new ScriptedDecoder(&m_session, script, withBackEnd));
        ASSERT_TRUE(m_decoder->startThread(-1));
    }
    // Stops the thread: afterwards its counters can be read.
    void stop() { m_decoder->stopThread(); }

    // First, so that it goes last: after the decoders and canvases.
    ScopedDecoderState m_state{{kScreen, kScreen + 1}};
    ScopedLogCapture m_capture{Poco::Message::PRIO_DEBUG};
    ScopedConfig m_config;
    HashingCanvas m_canvas{kScreen, {zul::ZUL_CF_YUV420P}};
    TestSession m_session{kScreen};
    std::unique_ptr<ScriptedDecoder> m_decoder;
};

TEST_F(DecoderRules, NamesItselfAndAnnouncesItsStream) {
    start();
    const std::string name = m_decoder->getThreadName();
    const int number = decoderNumber(name);
    ASSERT_GE(number, 1) << name;
    ScriptedDecoder second(&m_session, Script());
    EXPECT_EQ(second.getThreadName(), "Decoder_" + std::to_string(number + 1));
    EXPECT_TRUE(m_capture.channel().contains(
        name + ": Created decoder for stream type 'H264_BASELINE, YUV420p, 8 bits', session Session 1"));
    EXPECT_TRUE(m_capture.channel().contains(name + ": Loaded decoder Scripted/YUV420p/H264_BASELINE"));
    EXPECT_TRUE(m_canvas.renderingActive);
}

struct InitFailure {
    const char* label;
    Script script;
    bool withBackEnd;
    bool yuvCanvas;
    const char* line;
};

void PrintTo(const InitFailure& f, std::ostream* os) {
    *os << f.label;
}

class DecoderInitFailures : public ::testing::TestWithParam<InitFailure> {};

// A stream that cannot be shown ends the thread at once: the critical
// lines, the error event for the session's screen, the canvas marked
// inactive; stopping it afterwards touches nothing that does not exist.
TEST_P(DecoderInitFailures, EndTheThreadAndReportIt) {
    const InitFailure& f = GetParam();
    ScopedDecoderState state({kScreen});
    ScopedLogCapture capture;
    ScopedConfig config;
    HashingCanvas canvas(kScreen, f.yuvCanvas ? std::set<zul::ZulColorFormat>{zul::ZUL_CF_YUV420P}
                                              : std::set<zul::ZulColorFormat>{});
    ASSERT_TRUE(zul::NativeClient::addCanvas(&canvas));
    TestSession session(kScreen);
    {
        ScriptedDecoder decoder(&session, f.script, f.withBackEnd);
        ASSERT_TRUE(decoder.startThread(-1));
        EXPECT_TRUE(decoder.isStopRequested());
        const std::string name = decoder.getThreadName();
        EXPECT_GE(decoderNumber(name), 1) << name;
        EXPECT_TRUE(capture.channel().contains(name + ": " + f.line, Poco::Message::PRIO_CRITICAL))
            << capture.channel().dump();
        EXPECT_TRUE(
            capture.channel().contains(name + ": Init of decoder failed", Poco::Message::PRIO_CRITICAL));
        ASSERT_TRUE(session.m_proxy.waitForEvents(1));
        const std::vector<RecordedEvent> events = session.m_proxy.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, 4);
        EXPECT_EQ(events[0].screen, kScreen);
        EXPECT_EQ(events[0].message, "Decoder init failed");
        EXPECT_TRUE(postAccessUnit(decoder, unit('G')));
        decoder.stopThread();
        EXPECT_EQ(decoder.streamDecoder(), nullptr);
        EXPECT_EQ(decoder.colorConvThread(), nullptr);
        EXPECT_EQ(decoder.decodeCount(), 0);
    }
    EXPECT_EQ(canvas.inactiveCalls, 1);
    EXPECT_FALSE(canvas.renderingActive);
    EXPECT_TRUE(canvas.pictures().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecoderInitFailures,
    ::testing::Values(
        InitFailure{"no_back_end", Script(), false, true,
                    "Can't load suitable decoder for stream type \"H264_BASELINE, YUV420p, 8 bits\""},
        InitFailure{"decoder_set_up_fails", Script{false, true, false, zul::ZUL_CF_YUV420P}, true, true,
                    "Can't set up decoder 'Scripted' for stream type \"H264_BASELINE, YUV420p, 8 bits\""},
        InitFailure{"conversion_set_up_fails", Script{true, false, false, zul::ZUL_CF_YUV420P}, true, false,
                    "Decoder 'Scripted' can't convert it's stream type \"H264_BASELINE, YUV420p, 8 bits\" to "
                    "supported format"}));

// No canvas registered within the registry's wait: the decoder gives up.
TEST(DecoderWithoutCanvas, GivesUpAfterTheRegistrysWait) {
    ScopedDecoderState state({kScreen});
    ScopedLogCapture capture;
    zul::NativeClient::setCanvasWaitMs(20);
    TestSession session(kScreen);
    ScriptedDecoder decoder(&session, Script());
    ASSERT_TRUE(decoder.startThread(-1));
    EXPECT_TRUE(capture.channel().contains(
        decoder.getThreadName() + ": Can't retrieve canvas for session \"3\"", Poco::Message::PRIO_CRITICAL));
    ASSERT_TRUE(session.m_proxy.waitForEvents(1));
    EXPECT_EQ(session.m_proxy.events()[0].type, 4);
    decoder.stopThread();
    EXPECT_EQ(decoder.canvas(), nullptr);
}

// 17 failures in a row ask for a resynchronisation; the next request needs
// 257 more, unless a frame that starts a sequence comes in between. Any
// decode that is not a failure starts the count afresh.
TEST_F(DecoderRules, CountsFailuresTowardsResynchronisation) {
    start();
    postAll('F', 16);
    settle();
    EXPECT_EQ(m_session.m_proxy.queueSize(), 0u);
    postAll('F', 1);
    ASSERT_TRUE(m_session.m_proxy.waitForEvents(1));
    postAll('F', 256);
    settle();
    EXPECT_EQ(m_session.m_proxy.queueSize(), 1u);
    postAll('F', 1);
    ASSERT_TRUE(m_session.m_proxy.waitForEvents(2));
    // A failing frame that starts a sequence ends the grace period.
    post(unit('F', 0, Nal::Sps));
    postAll('F', 15);
    settle();
    EXPECT_EQ(m_session.m_proxy.queueSize(), 2u);
    postAll('F', 1);
    ASSERT_TRUE(m_session.m_proxy.waitForEvents(3));
    // Frames that do not start a sequence never end it.
    postAll('N', 0);
    postAll('F', 200);
    settle();
    EXPECT_EQ(m_session.m_proxy.queueSize(), 3u);
    postAll('N', 1);
    postAll('F', 16);
    post(unit('G'));
    settle();
    stop();
    EXPECT_EQ(m_decoder->syncFailCount(), 0);
    for (const RecordedEvent& e : m_session.m_proxy.events()) {
        EXPECT_EQ(e.type, 2);
        EXPECT_EQ(e.screen, kScreen);
    }
    EXPECT_EQ(m_session.m_proxy.queueSize(), 3u);
    EXPECT_EQ(m_canvas.pictures().size(), 1u);
}

// With a skip target ahead, frames before it are skipped unless they start
// a sequence; the target is cleared by such a frame or by reaching it.
TEST_F(DecoderRules, SkipsToTheTargetOrToANewSequence) {
    {
        Poco::Mutex::ScopedLock lock(m_session.m_stats.m_mutex);
        m_session.m_stats.m_skipTarget = 10;
    }
    m_session.m_stats.m_frameNumber = 4;
    start();
    post(unit('G', 5));
    post(unit('G', 6));
    post({0, 0, 0, 1, 0x67, 0, 7, 'G'}); // 8 bytes: too short for a parameter set
    post(unit('G', 8, Nal::Sps));
    post(unit('G', 9));
    settle();
    stop();
    EXPECT_EQ(m_decoder->decodeCount(), 2);
    const std::string name = m_decoder->getThreadName();
    EXPECT_TRUE(m_capture.channel().contains(name + ": Skipping frame no 5 (next=10), len: 16, backlog "));
    EXPECT_TRUE(m_capture.channel().contains(name + ": Skipping frame no 7 (next=10), len: 8, backlog "));
    EXPECT_FALSE(m_capture.channel().contains("Skipping frame no 8"));
    const std::vector<RenderedPicture> pictures = m_canvas.pictures();
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_EQ(pictures[0].width, 18);
    EXPECT_EQ(pictures[1].width, 20);
}

TEST_F(DecoderRules, ReachingOrPassingTheTargetClearsIt) {
    {
        Poco::Mutex::ScopedLock lock(m_session.m_stats.m_mutex);
        m_session.m_stats.m_skipTarget = 10;
    }
    m_session.m_stats.m_frameNumber = 7;
    start();
    postAll('G', 5);
    // The last frame may still be in hand after the queue empties: wait
    // until it has been counted before moving the counter under it.
    ASSERT_TRUE(waitUntil([this] { return m_session.m_stats.m_frameNumber == 12; }, kDecoderWait));
    m_session.m_stats.m_frameNumber = 20;
    {
        Poco::Mutex::ScopedLock lock(m_session.m_stats.m_mutex);
        m_session.m_stats.m_skipTarget = 15;
    }
    postAll('G', 1);
    settle();
    stop();
    // Frames 8 and 9 skipped, 10 meets the target, 11 and 12 follow; 21
    // passed the target 15.
    EXPECT_EQ(m_decoder->decodeCount(), 4);
    EXPECT_TRUE(m_capture.channel().contains("Missed frame event @ frame 21"));
    EXPECT_EQ(m_session.m_stats.m_skipTarget, 0);
}

TEST(SequenceStart, IsAnSpsOrAnIdrBeforeAnyOtherSlice) {
    struct Case {
        std::vector<uint8_t> data;
        bool h264;
        bool starts;
    };
    const Case cases[] = {
        {{0, 0, 0, 1, 0x67, 0x42, 0, 0x1e, 0x95}, true, true},
        {{0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 0}, true, true},
        {{0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x67, 0x42}, true, true}, // behind a delimiter
        {{0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x06, 5, 0, 0, 1, 0x65, 0x88}, true, true},
        {{0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0}, true, false},          // a picture parameter set alone
        {{0, 0, 0, 1, 0x41, 0x9a, 0, 0, 1, 0x67, 0, 0, 0}, true, false}, // a slice comes first
        {{0, 0, 0, 1, 0x67, 0x42, 0, 0x1e}, true, false},                // 8 bytes
        {{0, 0, 1, 0x40, 0x01, 0x0c, 0x01, 0xff, 0xff}, false, true},    // video parameter set
        {{0, 0, 1, 0x26, 0x01, 0xaf, 0x09, 0x40, 0x00}, false, true},    // IDR_W_RADL
        {{0, 0, 1, 0x02, 0x01, 0xd0, 0x09, 0x40, 0x00}, false, false},   // trailing picture
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NativeDecoder::startsSequence(c.data.data(), static_cast<int>(c.data.size()), c.h264),
                  c.starts)
            << "case " << (&c - cases);
    }
    EXPECT_FALSE(NativeDecoder::startsSequence(nullptr, 100, true));
}

TEST_F(DecoderRules, LogsAndDropsEventsOfOtherKinds) {
    start();
    ASSERT_TRUE(m_decoder->addEvent(new zul::NativeClientDataFrameEvent("{}", "x", false)));
    post(unit('G'));
    settle();
    stop();
    EXPECT_TRUE(m_capture.channel().contains(
        "Received unhandled event in src/client/NativeClient/NativeClientDecoder at line ",
        Poco::Message::PRIO_ERROR));
    EXPECT_TRUE(m_capture.channel().contains(", value 3", Poco::Message::PRIO_ERROR));
    EXPECT_EQ(m_canvas.pictures().size(), 1u);
}

// The first picture asks for a repaint only when it came from the first
// decode attempt.
TEST_F(DecoderRules, RepaintsForAFirstPictureFromTheFirstAttempt) {
    start();
    post(unit('N'));
    post(unit('G'));
    settle();
    EXPECT_EQ(m_canvas.refreshes, 0);
    stop();

    HashingCanvas other(kScreen + 1, {zul::ZUL_CF_YUV420P});
    ASSERT_TRUE(zul::NativeClient::addCanvas(&other));
    TestSession session(kScreen + 1);
    ScriptedDecoder decoder(&session, Script());
    ASSERT_TRUE(decoder.startThread(-1));
    ASSERT_TRUE(postAccessUnit(decoder, unit('G')));
    ASSERT_TRUE(postAccessUnit(decoder, unit('G')));
    ASSERT_TRUE(other.waitForPictures(2));
    EXPECT_EQ(other.refreshes, 1);
}

// A picture that cannot be converted is skipped; nothing null reaches the
// canvas, inline or on the colour thread.
TEST_F(DecoderRules, SkipsPicturesThatCannotBeConverted) {
    for (bool parallel : {false, true}) {
        setParallelDecoding(parallel);
        HashingCanvas rgbOnly(kScreen + 1, {});
        ASSERT_TRUE(zul::NativeClient::addCanvas(&rgbOnly));
        TestSession session(kScreen + 1);
        ScriptedDecoder decoder(&session, Script{true, true, true, zul::ZUL_CF_YUV420P});
        ASSERT_TRUE(decoder.startThread(-1));
        EXPECT_EQ(decoder.colorConvThread() != nullptr, parallel);
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(postAccessUnit(decoder, unit('G', i)));
        }
        ASSERT_TRUE(waitForFramesTaken(session.m_stats, 5));
        decoder.stopThread();
        EXPECT_EQ(rgbOnly.nullFrames, 0);
        EXPECT_TRUE(rgbOnly.pictures().empty());
        EXPECT_EQ(decoder.syncFailCount(), 0);
    }
}

class ColourThreadRules : public DecoderRules {
protected:
    void SetUp() override {
        setParallelDecoding(true);
        m_rgbOnly.reset(new HashingCanvas(kScreen + 1, {}));
        ASSERT_TRUE(zul::NativeClient::addCanvas(m_rgbOnly.get()));
        m_colourSession.reset(new TestSession(kScreen + 1));
        m_colourDecoder.reset(new ScriptedDecoder(m_colourSession.get(), Script()));
        ASSERT_TRUE(m_colourDecoder->startThread(-1));
        ASSERT_NE(m_colourDecoder->colorConvThread(), nullptr);
    }
    void TearDown() override {
        m_colourDecoder.reset();
        m_colourSession.reset();
    }

    std::unique_ptr<HashingCanvas> m_rgbOnly;
    std::unique_ptr<TestSession> m_colourSession;
    std::unique_ptr<ScriptedDecoder> m_colourDecoder;
};

// A conversion that falls behind keeps at most a few pictures waiting: the
// oldest are dropped (and counted), the newest are drawn, in order.
TEST_F(ColourThreadRules, DropsTheOldestWhenConversionFallsBehind) {
    m_rgbOnly->setGate(false);
    ASSERT_TRUE(postAccessUnit(*m_colourDecoder, unit('G', 0)));
    ASSERT_TRUE(m_rgbOnly->waitForBlocked());
    for (int seq = 1; seq < 10; ++seq) {
        ASSERT_TRUE(postAccessUnit(*m_colourDecoder, unit('G', seq)));
    }
    zul::NativeColorConvThread* colour = m_colourDecoder->colorConvThread();
    ASSERT_TRUE(waitUntil([&] { return colour->droppedFrames() == 6; }, kDecoderWait))
        << colour->droppedFrames();
    EXPECT_EQ(colour->queueSize(), static_cast<size_t>(zul::NativeColorConvThread::kMaxPendingFrames));
    m_rgbOnly->setGate(true);
    ASSERT_TRUE(m_rgbOnly->waitForPictures(4));
    m_colourDecoder->stopThread();
    const std::vector<RenderedPicture> pictures = m_rgbOnly->pictures();
    ASSERT_EQ(pictures.size(), 4u);
    const int widths[] = {2, 16, 18, 20};
    for (size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(pictures[i].width, widths[i]);
        EXPECT_EQ(pictures[i].format, zul::ZUL_CF_RGB24);
    }
    EXPECT_EQ(m_rgbOnly->refreshes, 1);
    EXPECT_TRUE(m_capture.channel().contains("RecodeThread: Conversion falls behind, 1 pictures dropped"));
}

// Once the colour thread runs it draws every picture of the stream, also
// those the canvas learns to draw as they are: one thread, pictures in
// order.
TEST_F(ColourThreadRules, StaysTheOnlyProducer) {
    for (int seq = 0; seq < 10; ++seq) {
        if (seq == 5) {
            m_rgbOnly->addFormat(zul::ZUL_CF_YUV420P);
        }
        ASSERT_TRUE(postAccessUnit(*m_colourDecoder, unit('G', seq)));
        ASSERT_TRUE(m_rgbOnly->waitForPictures(static_cast<size_t>(seq) + 1));
    }
    m_colourDecoder->stopThread();
    const std::vector<RenderedPicture> pictures = m_rgbOnly->pictures();
    ASSERT_EQ(pictures.size(), 10u);
    for (size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(pictures[i].width, 2 * static_cast<int>(i + 1));
        EXPECT_EQ(pictures[i].format, i < 5 ? zul::ZUL_CF_RGB24 : zul::ZUL_CF_YUV420P);
        EXPECT_EQ(pictures[i].thread, pictures[0].thread);
    }
    // Conversion times are recorded for the converted pictures.
    zul::NativeClientStats& stats = m_colourSession->m_stats;
    Poco::Mutex::ScopedLock lock(stats.m_mutex);
    EXPECT_EQ(stats.m_colorConvTime.count, 5);
    EXPECT_GE(stats.m_maxColorConvTime, 1);
    EXPECT_EQ(stats.m_decodeTime.count, 10);
}

// Every 2500th frame, with debug logging on, the decode statistics are
// logged and their minimum and maximum start again.
TEST_F(DecoderRules, LogsStatisticsEvery2500Frames) {
    start();
    postAll('G', 2499);
    settle();
    EXPECT_FALSE(m_capture.channel().contains("Decoded frame no"));
    postAll('G', 1);
    settle();
    stop();
    EXPECT_TRUE(m_capture.channel().contains(m_decoder->getThreadName() +
                                             ": Decoded frame no 2500, avg decode time "))
        << m_capture.channel().dump();
    EXPECT_TRUE(m_capture.channel().contains("ms , queue len "));
    Poco::Mutex::ScopedLock lock(m_session.m_stats.m_mutex);
    EXPECT_EQ(m_session.m_stats.m_decodeTime.min, 2147483647.0);
    EXPECT_EQ(m_session.m_stats.m_decodeTime.max, 0);
    EXPECT_EQ(m_session.m_stats.m_decodeTime.count, 2500);
}

} // namespace
