// The drawing-surface contract: the only way the decoding pipeline and the
// sessions reach a screen. Decoders ask which colour formats a surface
// draws and hand it frames; sessions clear, return and delete it; the
// canvas registry files it under a screen index.
#pragma once

#include "common/core/ZulMutex.h"
#include "common/video/VideoFrame.h"
#include "common/video/ZulColorFormat.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace zul {

class ZulCanvas {
public:
    ZulCanvas(unsigned width, unsigned height);

    // True when frames of that format are drawn without conversion; always
    // true for RGB24. The answer may change while the surface sets up its
    // drawing resources, so decoders ask again for every frame.
    virtual bool supports(ZulColorFormat format) = 0;
    // Takes ownership of frame. The base draws nothing and hands the frame
    // straight back to its allocator.
    virtual void renderVideoFrame(VideoFrame* frame);
    virtual std::string canvasName();
    virtual void setScreenIdx(int idx);
    virtual ~ZulCanvas();
    // These three are called from worker threads: an implementation posts
    // the GUI work to its GUI thread and returns at once.
    virtual void clearScreen() = 0;
    virtual void refreshScreen() = 0;
    // False: this surface cannot resize.
    virtual bool doResize(unsigned width, unsigned height);
    virtual void deleteObject() = 0;
    // Called by the decoder thread when it ends: clear renderingActive under
    // frameSlotMutex[0], then drop the held frames, each slot under its own
    // mutex (never both at once).
    virtual void setRenderingInactive() = 0;

    ZulCanvas(const ZulCanvas&) = delete;
    ZulCanvas& operator=(const ZulCanvas&) = delete;

    std::atomic<uint32_t> width;
    std::atomic<uint32_t> height;
    // The remote screen shown here, -1 until assigned; relabelled by the
    // canvas registry under its own mutex.
    std::atomic<int> screenIdx;
    // Set by the decoder thread once its decoder is ready; frames are drawn
    // only while it is true.
    std::atomic<bool> renderingActive;
    // frameSlotMutex[i] guards frame slot i of an implementation (a double
    // buffer). No thread holds both.
    ZulMutex frameSlotMutex[2];
};

} // namespace zul
