// The decoder thread of one video stream ("Decoder_<n>"): it takes the
// stream's frames from its queue, decodes them with the back-end the
// decoder registry picks for the screen's canvas, and hands each picture to
// the canvas, converted to RGB24 where the canvas cannot draw it (inline, or
// on its colour-conversion thread when parallel decoding is on). It counts
// decode failures and reports a lost synchronisation to the session's
// proxy.
#pragma once

#include "client/NativeClient/NativeClientEvents.h"
#include "client/NativeClient/NativeClientSessionInterface.h"
#include "common/core/ZulEventThread.h"
#include "common/core/ZulMutex.h"
#include "common/video/StreamDecoder.h"
#include "common/video/ZulCanvas.h"
#include "common/video/ZulColorFormat.h"

namespace zul {

class NativeClientStats;
class NativeColorConvThread;

class NativeDecoder : public ZulEventThread {
public:
    // Consecutive failures that make a resynchronisation request, and the
    // count a report restarts from (so the next one needs 257 more unless a
    // new sequence starts in between).
    static constexpr int kSyncFailLimit = 17;
    static constexpr int kSyncFailRestart = -240;

    NativeDecoder(NativeClientSessionInterface* session, ZulVideoStreamSpec spec, int width, int height);
    // Stops and joins the thread, then the colour thread.
    ~NativeDecoder() override;

    // Run on the thread: canvas, back-end, conversion. False when the stream
    // cannot be shown; the reason is logged.
    bool initDecoder();
    void work() override;
    // One frame; the buffer is taken out of the event and freed here.
    bool processFrame(NativeClientVideoFrameEvent* event);
    // Counts the frame; whether to decode it, and whether it met the skip
    // target exactly.
    bool checkSkipFrame(NativeClientStats* stats, bool& syncPoint);
    void setSkipTarget(NativeClientStats* stats, int target);

    // Whether a frame starts a new sequence: it carries a sequence parameter
    // set or an IDR slice (H.264), a video parameter set or an IDR slice
    // (H.265), before the first other slice. Frames under 9 bytes never do.
    static bool startsSequence(const uint8_t* data, int length, bool h264);

    // The back-end; null until initDecoder loads it and again once the
    // thread has ended.
    StreamDecoder* streamDecoder() const { return m_streamDecoder; }
    // The canvas the thread took from the registry; null without one.
    ZulCanvas* canvas() const { return m_canvas; }
    NativeColorConvThread* colorConvThread() const { return m_colorConvThread; }
    NativeClientSessionInterface* session() const { return m_session; }
    // Counted by the thread; read them only after it was joined.
    int decodeCount() const { return m_decodeCount; }
    int syncFailCount() const { return m_syncFailCount; }

protected:
    // The back-end for the stream and canvas (the decoder registry's
    // choice); tests put a stand-in here.
    virtual StreamDecoder* loadStreamDecoder();

private:
    void post(NativeClientBaseEvent* event);
    void renderDirect(VideoFrame* frame);
    void logStatistics(NativeClientStats* stats);

    // Owned; null until initDecoder loads it, deleted when the thread ends.
    StreamDecoder* m_streamDecoder = nullptr;
    // Not owned; the session takes it after stopping the thread.
    ZulCanvas* m_canvas = nullptr;
    // Written by the thread; read by others only after it was joined.
    int m_decodeCount = 0;
    int m_syncFailCount = 0;
    NativeColorConvThread* m_colorConvThread = nullptr;
    const int m_width;
    const int m_height;
    NativeClientSessionInterface* const m_session;
    const ZulVideoStreamSpec m_streamSpec;

    // Guards s_decoderId, the process-wide number in the thread names.
    static ZulMutex s_decoderIdMutex;
    static int s_decoderId;
};

} // namespace zul
