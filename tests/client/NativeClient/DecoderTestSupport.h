// Stand-ins around a decoder thread: a canvas that hashes what it is given,
// a proxy that records what it is sent, a session tying them together, and
// the test streams cut into access units.
#pragma once

#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/NativeClientEvents.h"
#include "client/NativeClient/NativeClientSessionInterface.h"
#include "client/NativeClient/NativeClientStats.h"
#include "common/core/ZulEventThread.h"
#include "common/video/StreamDecoder.h"
#include "common/video/ZulCanvas.h"
#include "support/ProcessHelpers.h"
#include "support/VideoTestStreams.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zultest {

using namespace std::chrono_literals;

struct RenderedPicture {
    std::string md5;
    zul::ZulColorFormat format;
    int width;
    int height;
    std::thread::id thread;
};

// A canvas that draws the formats it is given (and RGB24, as every canvas
// does), hashes each picture it is handed and gives the frame back.
class HashingCanvas : public zul::ZulCanvas {
public:
    HashingCanvas(int screen, std::set<zul::ZulColorFormat> formats);

    bool supports(zul::ZulColorFormat format) override;
    void renderVideoFrame(zul::VideoFrame* frame) override;
    void clearScreen() override {}
    void refreshScreen() override { ++refreshes; }
    void deleteObject() override {}
    void setRenderingInactive() override;

    // Drawing resources become ready for more formats.
    void addFormat(zul::ZulColorFormat format);
    // While closed, renderVideoFrame waits (up to 10 s) for it to open.
    void setGate(bool open);
    // Waits until at least count pictures were handed over.
    bool waitForPictures(size_t count, std::chrono::milliseconds timeout = 20s);
    // Waits until a renderVideoFrame call blocks at the closed gate.
    bool waitForBlocked(std::chrono::milliseconds timeout = 10s);
    std::vector<RenderedPicture> pictures();

    std::atomic<int> refreshes{0};
    std::atomic<int> inactiveCalls{0};
    std::atomic<int> nullFrames{0};

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::set<zul::ZulColorFormat> m_formats;
    std::vector<RenderedPicture> m_pictures;
    bool m_gateOpen = true;
    bool m_blocked = false;
};

// screen: of an out-of-sync, error or screen-session-finished event (-2
// for other kinds); message: an error's text (" (connection)" added when it
// is connection-wide), a finished session's reason, or a control message's
// JSON text.
struct RecordedEvent {
    int type;
    int screen;
    std::string message;
};

// A proxy stand-in: a queue that is never served, so that the events a
// decoder (or a receive or sender thread) posts stay there to be looked at
// (and are released with it). Its state word is what a thread sets on it.
class RecordingProxy : public zul::ZulEventThread {
public:
    RecordingProxy();
    void work() override {}
    // The state word of an owner whose loop runs.
    void markRunning() { m_state.store(zul::ZUL_THREAD_RUNNING); }
    bool waitForEvents(size_t count, std::chrono::milliseconds timeout = 20s);
    std::vector<RecordedEvent> events();
    size_t count(int type);
};

class TestSession : public zul::NativeClientSessionInterface {
public:
    explicit TestSession(int screen) : m_screen(screen) {}
    int decoderScreenId() override { return m_screen; }
    zul::NativeClientStats* decoderStats() override { return &m_stats; }
    zul::ZulEventThread* decoderEventTarget() override { return &m_proxy; }
    std::string decoderSessionName() override { return "Session 1"; }

    int m_screen;
    zul::NativeClientStats m_stats;
    RecordingProxy m_proxy;
};

// The RGB24 pictures OpenH264's YUV pictures convert to with the scalar
// reference converter (after checking the YUV pictures against the
// reference decoder's sums).
std::vector<std::string> openH264RgbMd5(const std::string& name);

// How long the decoder tests wait for a condition (zultest::waitUntil):
// long enough for a sanitizer build on a busy machine.
constexpr std::chrono::milliseconds kDecoderWait = 20s;

// Waits until the decoder has taken count frames from its queue: once
// stopped, it will have handled them all.
inline bool waitForFramesTaken(zul::NativeClientStats& stats, int count) {
    return waitUntil([&] { return stats.m_frameNumber.load() >= count; }, kDecoderWait);
}

// Client.ParallelDecoding, registered as the start-up does, then set.
void setParallelDecoding(bool on);

// The process-wide decoder state a case may change, as it was, again on
// destruction: the decoder registry's rows and its last choice (which the
// next stream of the same type would take without a search),
// Client.ParallelDecoding, the
// canvas registry's wait, and no canvas left registered under the screens
// given (the cases' canvases are their own and go with them). So the cases
// of a program can share one process.
class ScopedDecoderState {
public:
    explicit ScopedDecoderState(std::vector<int> screens);
    ~ScopedDecoderState();
    ScopedDecoderState(const ScopedDecoderState&) = delete;
    ScopedDecoderState& operator=(const ScopedDecoderState&) = delete;

private:
    std::vector<int> m_screens;
    std::list<zul::DecoderEntry> m_rows;
    zul::PreselectedDecoder m_choice;
    bool m_parallel;
    long m_canvasWaitMs;
};

// Posts one access unit to a decoder, as the video receive thread does: in
// a buffer of its own that the event takes over.
bool postAccessUnit(zul::ZulEventThread& decoder, const std::vector<uint8_t>& unit);

} // namespace zultest
