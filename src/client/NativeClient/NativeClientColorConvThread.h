// The colour-conversion thread of a decoder ("RecodeThread"): it takes the
// decoded pictures of the stream in order and hands them to the canvas,
// converted to RGB24 by the decoder's back-end where the canvas cannot draw
// them. While it exists it is the only thread that draws the stream.
#pragma once

#include "client/NativeClient/NativeClientEvents.h"
#include "common/core/ZulEventThread.h"

#include <atomic>

namespace zul {

class NativeDecoder;

class NativeColorConvThread : public ZulEventThread {
public:
    // Pictures waiting at most: a conversion that falls behind drops the
    // oldest instead of queueing (and pinning) ever more of them.
    static constexpr int kMaxPendingFrames = 3;

    explicit NativeColorConvThread(NativeDecoder* parent);
    ~NativeColorConvThread() override;

    void work() override;
    // Takes the frame over. When kMaxPendingFrames wait already, the oldest
    // of them is dropped (returned to its pool) and counted.
    void handOver(VideoFrame* frame);
    int droppedFrames() const { return m_droppedFrames.load(); }

    NativeDecoder* const m_parent;

private:
    void convert(NativeClientDecodedVideoFrameEvent* event);

    std::atomic<int> m_droppedFrames{0};
    bool m_rendered = false; // this thread drew its first picture
};

} // namespace zul
