#include "support/standin/ColourCanvas.h"

#include "support/standin/SolidColourEncoder.h"

// Size fixed at 640x480; the index only sets the screen index.
ColourCanvas::ColourCanvas(int index) : ZulCanvas(640, 480) {
    setScreenIdx(index);
}

bool ColourCanvas::supports(zul::ZulColorFormat format) {
    return format == zul::ZUL_CF_RGB24;
}

void ColourCanvas::renderVideoFrame(zul::VideoFrame* frame) {
    if (frame == nullptr) {
        return;
    }
    ShownPicture picture;
    picture.shown = std::chrono::steady_clock::now();
    picture.width = frame->width();
    picture.height = frame->height();
    // Reads the middle pixel, 3 bytes per pixel in RGB24. For a 640x480 frame that is row 240 at
    // byte 320*3 = 960.
    const uint8_t* pixel =
        frame->data0() + (picture.height / 2) * frame->lineSize0() + (picture.width / 2) * 3;
    if (!zultest::readRgbColour(pixel[0], pixel[1], pixel[2], picture.frame, picture.screen)) {
        picture.frame = picture.screen = -1;
    }
    // The frame is freed before the lock is taken, so the locked section only appends the record.
    zul::VideoFrame::deleteVideoFrame(frame);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pictures.push_back(picture);
    m_cond.notify_all();
}

void ColourCanvas::clearScreen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_clears;
}

// The GUI thread would delete the window's canvas; the test owns it.
void ColourCanvas::deleteObject() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_deletions;
}

std::vector<ShownPicture> ColourCanvas::pictures() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pictures;
}

bool ColourCanvas::waitForPictures(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Returns false if fewer than count pictures have arrived when the timeout runs out.
    return m_cond.wait_for(lock, timeout, [&] { return m_pictures.size() >= count; });
}

int ColourCanvas::clears() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clears;
}

int ColourCanvas::deletions() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deletions;
}
