/*
 * Carries decoded pictures from the decoder thread to the canvas on a thread of their own. The
 * decoder thread calls handOver, which wraps each picture in an event and queues it, keeping at
 * most kMaxPendingFrames waiting by swapping out the oldest. The work loop takes the events in
 * order and passes picture events to convert. convert draws each picture, first converting it to
 * RGB24 with the parent's back-end when the canvas cannot draw its colour scheme, times that
 * conversion and refreshes the screen once, after the first picture.
 */
#include "client/NativeClient/NativeClientColorConvThread.h"

#include "client/NativeClient/NativeClientDecoder.h"
#include "client/NativeClient/NativeClientStats.h"
#include "common/core/ZulLogger.h"
#include "common/core/ZulUtils.h"

namespace zul {

namespace {

constexpr int32_t kCheckpointFile = 3108;
const char* const kSourceUnit = "src/client/NativeClient/NativeClientColorConvThread";

} // namespace

NativeColorConvThread::NativeColorConvThread(NativeDecoder* parent)
    : ZulEventThread(false), m_parent(parent) {
    setThreadName("RecodeThread");
    // handOver() replaces the oldest pending picture in the queue itself.
    takeOneAtATime();
}

NativeColorConvThread::~NativeColorConvThread() {
    ZulEventThread::stopThread();
}

void NativeColorConvThread::handOver(VideoFrame* frame) {
    auto* event = new NativeClientDecodedVideoFrameEvent(frame);
    BaseEvent* dropped = nullptr;
    {
        ZulScopedLock lock(&m_queueMutex);
        // With three pictures waiting, a fourth evicts the first, giving the order 2, 3, 4; below
        // the limit the picture goes through addEvent instead.
        if (static_cast<int>(m_eventQueue.size()) >= kMaxPendingFrames && m_eventQueue.front() != nullptr) {
            // The new picture takes the oldest one's place: the queue length,
            // and so the semaphore's count, stays as it is.
            dropped = m_eventQueue.front();
            m_eventQueue.pop_front();
            m_eventQueue.push_back(event);
        }
    }
    // A refusal by addEvent is counted and logged like an eviction.
    if (dropped == nullptr) {
        if (addEvent(event)) {
            return;
        }
    } else {
        // Released after the lock is left, so returning the picture does not hold up the queue.
        dropped->release();
    }
    const int count = ++m_droppedFrames;
    // Logs the first drop and every 250th after it, for example counts 1, 250 and 500.
    if ((count == 1 || count % 250 == 0) && ZulLogger::debugEnabled()) {
        ZulLogger::debug(getThreadName() + ": Conversion falls behind, " + std::to_string(count) +
                         " pictures dropped");
    }
}

void NativeColorConvThread::convert(NativeClientDecodedVideoFrameEvent* event) {
    const uint32_t start = getTickCount();
    VideoFrame* frame = event->takeFrame();
    if (frame == nullptr) {
        return;
    }
    ZulCanvas* canvas = m_parent->canvas();
    VideoFrame* drawn = frame;
    bool converted = false;
    if (!canvas->supports(frame->colorScheme())) {
        drawn = m_parent->streamDecoder()->colorConvToRGB24(frame);
        // The source picture goes back at once, whether or not the conversion produced one.
        VideoFrame::deleteVideoFrame(frame);
        converted = true;
        if (drawn == nullptr) {
            // Logged by the converter; nothing to draw.
            return;
        }
    }
    canvas->renderVideoFrame(drawn);
    // Only converted pictures are timed, from before takeFrame up to the end of drawing.
    if (converted) {
        m_parent->session()->decoderStats()->calcColorConvTime(
            TimeStamp{start, tickDiff(getTickCount(), start)});
    }
    if (!m_rendered) {
        m_rendered = true;
        canvas->refreshScreen();
    }
}

void NativeColorConvThread::work() {
    BaseEvent* event = nullptr;
    bool queuedBeforeWait = false;
    uint64_t behind = 0;
    while (true) {
        setCheckpoint(kCheckpointFile, __LINE__);
        if (!waitForEvent(event, &queuedBeforeWait, &behind)) {
            break;
        }
        NativeClientBaseEvent* nativeEvent = markTakenEvent(event, queuedBeforeWait, behind);
        // Events other than decoded pictures are only logged; every event is released after its
        // turn.
        auto* frameEvent = dynamic_cast<NativeClientDecodedVideoFrameEvent*>(event);
        if (frameEvent != nullptr) {
            setCheckpoint(kCheckpointFile, __LINE__);
            convert(frameEvent);
        } else {
            logUnhandledEvent(kSourceUnit, __LINE__, nativeEvent);
        }
        event->release();
    }
    ZUL_DEBUG(getThreadName() + ": Exit main loop");
}

} // namespace zul
