/*
 * Tests the canvas base through a minimal subclass: its starting size, screen index and inactive
 * state, its refusal to resize, its two frame-slot mutexes locking independently, and its base
 * render, which hands a frame straight back to the decoded-frame pool and ignores a null frame.
 */
#include "common/video/ZulCanvas.h"

#include <gtest/gtest.h>

namespace {

// Implements only what the base requires; RGB24 is the one format it supports.
class MinimalCanvas : public zul::ZulCanvas {
public:
    MinimalCanvas() : ZulCanvas(640, 480) {}
    bool supports(zul::ZulColorFormat format) override { return format == zul::ZUL_CF_RGB24; }
    void clearScreen() override {}
    void refreshScreen() override {}
    void deleteObject() override {}
    void setRenderingInactive() override { renderingActive = false; }
};

TEST(Canvas, StartsUnassignedAndInactive) {
    MinimalCanvas canvas;
    EXPECT_EQ(canvas.width, 640u);
    EXPECT_EQ(canvas.height, 480u);
    EXPECT_EQ(canvas.screenIdx, -1);
    EXPECT_FALSE(canvas.renderingActive);
    EXPECT_EQ(canvas.canvasName(), "ZulCanvas");
    EXPECT_FALSE(canvas.doResize(800, 600));
    EXPECT_EQ(canvas.width, 640u);
    canvas.setScreenIdx(3);
    EXPECT_EQ(canvas.screenIdx, 3);
    // The slot mutexes are usable and independent.
    zul::ZulScopedLock first(&canvas.frameSlotMutex[0]);
    // This lock, with a timeout of 100, succeeds while the first slot is held, so the two slots do
    // not share a mutex.
    zul::ZulScopedLock second(&canvas.frameSlotMutex[1], 100);
    EXPECT_TRUE(second.ownsLock());
}

// The base takes ownership and draws nothing: the frame goes straight back
// to its pool instead of leaking out of it.
TEST(Canvas, BaseRenderReturnsTheFrameToItsPool) {
    MinimalCanvas canvas;
    const int before = zul::DecodedFrameAllocator::freeFrameCount();
    zul::VideoFrame* frame = zul::s_decodedFrameAllocator.allocFrame(zul::ZUL_CF_RGB24, 8, 8);
    ASSERT_NE(frame, nullptr);
    // The qualified call runs the base version, not any override; the returned frame becomes the
    // head of the free list, and a null frame leaves the count unchanged.
    canvas.zul::ZulCanvas::renderVideoFrame(frame);
    EXPECT_EQ(zul::DecodedFrameAllocator::freeFrameCount(), before + 1);
    EXPECT_EQ(zul::s_freeListDecodedFrames, frame);
    canvas.zul::ZulCanvas::renderVideoFrame(nullptr);
    EXPECT_EQ(zul::DecodedFrameAllocator::freeFrameCount(), before + 1);
}

} // namespace
