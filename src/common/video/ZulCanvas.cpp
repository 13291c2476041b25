#include "common/video/ZulCanvas.h"

namespace zul {

ZulCanvas::ZulCanvas(unsigned w, unsigned h) : width(w), height(h), screenIdx(-1), renderingActive(false) {}

ZulCanvas::~ZulCanvas() = default;

void ZulCanvas::renderVideoFrame(VideoFrame* frame) {
    // The frame is ours now; keeping it would take it out of its pool for good.
    VideoFrame::deleteVideoFrame(frame);
}

std::string ZulCanvas::canvasName() {
    return "ZulCanvas";
}

void ZulCanvas::setScreenIdx(int idx) {
    screenIdx = idx;
}

bool ZulCanvas::doResize(unsigned, unsigned) {
    return false;
}

} // namespace zul
