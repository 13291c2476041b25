/*
 * Implements the decoder test doubles and helpers. The canvas records an MD5 and details of every
 * frame it receives, and the proxy's event queue is only inspected. The helpers decode reference
 * streams, post access units and put process-wide decoder settings back. HashingCanvas keeps its
 * formats, pictures and gate under one mutex and announces every change on one condition variable,
 * so a case can wait for pictures or for a decoder thread held at the closed gate.
 * ScopedDecoderState captures global state in its constructor and writes it back in its
 * destructor, so it must exist before a case changes that state.
 */
#include "client/NativeClient/DecoderTestSupport.h"

#include "common/config/ClientConfig.h"
#include "common/video/StreamDecoderOpenH264.h"
#include "common/video/YUVConversion.h"
#include "support/H264Stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

namespace zultest {

// RGB24 is added after the given set, so an empty set still gives an RGB24-only canvas.
HashingCanvas::HashingCanvas(int screen, std::set<zul::ZulColorFormat> formats)
    : ZulCanvas(640, 480), m_formats(std::move(formats)) {
    m_formats.insert(zul::ZUL_CF_RGB24);
    setScreenIdx(screen);
}

bool HashingCanvas::supports(zul::ZulColorFormat format) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_formats.count(format) != 0;
}

void HashingCanvas::addFormat(zul::ZulColorFormat format) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_formats.insert(format);
}

// The hash and frame details are taken, and the frame deleted, before locking, so a thread held at
// the gate keeps no frame. m_blocked is raised and announced before the wait so waitForBlocked can
// see it. If the gate stays shut for 10 s, the picture is recorded anyway.
void HashingCanvas::renderVideoFrame(zul::VideoFrame* frame) {
    if (frame == nullptr) {
        ++nullFrames;
        return;
    }
    RenderedPicture picture{pictureMd5(frame), frame->colorScheme(), frame->width(), frame->height(),
                            std::this_thread::get_id()};
    zul::VideoFrame::deleteVideoFrame(frame);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_gateOpen) {
        m_blocked = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, 10s, [this] { return m_gateOpen; });
        m_blocked = false;
    }
    m_pictures.push_back(std::move(picture));
    m_changed.notify_all();
}

void HashingCanvas::setRenderingInactive() {
    renderingActive = false;
    ++inactiveCalls;
}

void HashingCanvas::setGate(bool open) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gateOpen = open;
    m_changed.notify_all();
}

// The predicate is tested first, so pictures already stored answer true at once. False means the
// timeout ran out with fewer pictures.
bool HashingCanvas::waitForPictures(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_pictures.size() >= count; });
}

bool HashingCanvas::waitForBlocked(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_blocked; });
}

std::vector<RenderedPicture> HashingCanvas::pictures() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pictures;
}

// Named "Session 1", the same name TestSession reports as its decoder session name.
RecordingProxy::RecordingProxy() : ZulEventThread(false) {
    setThreadName("Session 1");
}

bool RecordingProxy::waitForEvents(size_t count, std::chrono::milliseconds timeout) {
    return waitUntil([&] { return queueSize() >= count; }, timeout);
}

// Reads the queue under its mutex without removing anything, so repeated calls see the same events
// plus any new ones. An event that is not a NativeClientBaseEvent gets type -1, and kinds without
// a screen keep -2.
std::vector<RecordedEvent> RecordingProxy::events() {
    std::vector<RecordedEvent> events;
    zul::ZulScopedLock lock(&m_queueMutex);
    for (zul::BaseEvent* event : m_eventQueue) {
        auto* native = dynamic_cast<zul::NativeClientBaseEvent*>(event);
        RecordedEvent recorded{native != nullptr ? native->getType() : -1, -2, ""};
        if (auto* outOfSync = dynamic_cast<zul::NativeClientDecoderOutOfSyncEvent*>(event)) {
            recorded.screen = outOfSync->screen();
        } else if (auto* error = dynamic_cast<zul::NativeClientErrorEvent*>(event)) {
            recorded.screen = error->m_screen;
            recorded.message = error->m_message + (error->m_connectionWide ? " (connection)" : "");
        } else if (auto* finished = dynamic_cast<zul::NativeClientScreenSessionFinishedEvent*>(event)) {
            recorded.screen = finished->m_screen;
            recorded.message = finished->m_reason;
        } else if (auto* json = dynamic_cast<zul::NativeClientJSONDataFrameEvent*>(event)) {
            recorded.message = json->m_message.toString();
        }
        events.push_back(recorded);
    }
    return events;
}

// Takes a fresh snapshot through events() on each call, so the count covers everything queued at
// that moment.
size_t RecordingProxy::count(int type) {
    size_t n = 0;
    for (const RecordedEvent& e : events()) {
        n += e.type == type ? 1 : 0;
    }
    return n;
}

// Decodes the generated stream as 64x64 YUV420P and checks each picture's YUV hash against the
// reference list in order. It then converts the picture with the scalar converter and hashes the
// RGB24 bytes. Units that yield no picture are skipped, so sums.size() also indexes the next
// expected reference.
std::vector<std::string> openH264RgbMd5(const std::string& name) {
    const std::vector<std::string> yuvRef = generatedFrameMd5(name + ".framemd5");
    zul::StreamDecoderOpenH264 decoder(64, 64, zul::ZUL_CF_YUV420P, zul::ZulVideoStreamSpec());
    EXPECT_TRUE(decoder.setupEncoder());
    std::vector<std::string> sums;
    for (std::vector<uint8_t> unit : generatedAccessUnits(name)) {
        zul::VideoFrame* frame = decoder.newVF(zul::ZUL_CF_YUV420P);
        if (!decoder.decode(unit.data(), static_cast<int>(unit.size()), frame) || frame == nullptr) {
            zul::VideoFrame::deleteVideoFrame(frame);
            continue;
        }
        EXPECT_EQ(pictureMd5(frame), yuvRef[sums.size()]);
        const int w = frame->width();
        const int h = frame->height();
        // Three bytes per pixel: a 64x64 picture gives 12288 bytes.
        std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
        zul::YUV420ToRGB24Scalar(frame->data0(), frame->data1(), frame->data2(), frame->lineSize0(),
                                 zul::chromaRowStride(frame), w, h, rgb.data());
        Md5 md5;
        md5.update(rgb.data(), rgb.size());
        sums.push_back(md5.hex());
        zul::VideoFrame::deleteVideoFrame(frame);
    }
    return sums;
}

void setParallelDecoding(bool on) {
    zul::ensureRegistered(zul::s_parallelDecoding);
    ASSERT_TRUE(zul::s_parallelDecoding.set(on));
}

// The preselected decoder is copied under its own mutex, the same one the destructor takes to
// write it back.
ScopedDecoderState::ScopedDecoderState(std::vector<int> screens)
    : m_screens(std::move(screens)), m_rows(zul::g_AvailableEncoders),
      m_parallel(zul::s_parallelDecoding.currentValue()), m_canvasWaitMs(zul::NativeClient::canvasWaitMs()) {
    zul::ZulScopedLock lock(&zul::s_preselectedDecoderMutex);
    m_choice = zul::s_preselectedDecoder;
}

ScopedDecoderState::~ScopedDecoderState() {
    for (int screen : m_screens) {
        // Taken out without a wait; the canvas is the case's to delete.
        zul::NativeClient::getCanvas(screen, false);
    }
    zul::NativeClient::setCanvasWaitMs(m_canvasWaitMs);
    // Set back only when it differs, so an unchanged setting needs no set call.
    if (zul::s_parallelDecoding.currentValue() != m_parallel) {
        EXPECT_TRUE(zul::s_parallelDecoding.set(m_parallel));
    }
    zul::g_AvailableEncoders = m_rows;
    zul::ZulScopedLock lock(&zul::s_preselectedDecoderMutex);
    zul::s_preselectedDecoder = m_choice;
}

// The extra zero byte after the copy is not counted in the size handed to the event.
bool postAccessUnit(zul::ZulEventThread& decoder, const std::vector<uint8_t>& unit) {
    auto* buffer = new uint8_t[unit.size() + 1];
    std::memcpy(buffer, unit.data(), unit.size());
    buffer[unit.size()] = 0;
    return decoder.addEvent(new zul::NativeClientVideoFrameEvent(buffer, static_cast<int32_t>(unit.size())));
}

} // namespace zultest
