// Pictures for the canvas's pixel tests and what they must look like on
// screen: synthetic frames of every colour format painted from flat blocks
// and stripes (compact, or with padded rows), the colour math of the
// canvas's programs as a plain function, and read-back of the GL layer.
#pragma once

#include "common/video/VideoFrame.h"
#include "common/video/ZulColorFormat.h"

#include <QImage>

#include <atomic>
#include <functional>
#include <ostream>
#include <vector>

class QOpenGLWidget;

namespace zultest {

struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
};
bool operator==(const Rgb& a, const Rgb& b);
std::ostream& operator<<(std::ostream& os, const Rgb& c);
// Every channel within tolerance.
bool near(const Rgb& a, const Rgb& b, int tolerance);

// A picture's three components in the format's own terms: Y, U, V for the
// YUV formats and R, G, B (8 bits) for the RGB ones.
struct Components {
    int c0 = 0;
    int c1 = 0;
    int c2 = 0;
};

// A picture as a function of the pixel (x from the left, y from the top).
// A 4:2:0 chroma sample takes the components of the top-left pixel of its
// 2 x 2 block.
using Painter = std::function<Components(int x, int y)>;
Painter flat(Components c);
// Vertical stripes stripeWidth pixels wide, cycling through the colours.
Painter stripes(int stripeWidth, std::vector<Components> colours);

// The canvas programs' colour math (limited-range BT.601 with the chroma
// centred at 0.5, so 128 is not quite neutral), rounded to 8 bits.
Rgb shaderYuvToRgb(int y, int u, int v);
bool isYuvFormat(zul::ZulColorFormat format);
// What a pixel of those components must look like when drawn.
Rgb expectedColour(zul::ZulColorFormat format, Components c);

// Frames with their own buffers, in the pool's compact layout or with
// padded rows, and a count of those not yet handed back.
class TestFrameAllocator : public zul::VideoFrameAllocator {
public:
    ~TestFrameAllocator() override;
    zul::VideoFrame* allocFrame(zul::ZulColorFormat format) override;
    void freeFrame(zul::VideoFrame*& frame) override;
    zul::VideoFrame* allocFrame(zul::ZulColorFormat format, int width, int height) override;

    // A frame of the format painted by the painter; padding bytes are added
    // to every row (lineSize0 = w + padding for the planar formats).
    zul::VideoFrame* build(zul::ZulColorFormat format, int width, int height, const Painter& painter,
                           int padding = 0);
    int live() const { return m_live; }
    int handedBack() const { return m_handedBack; }

private:
    std::atomic<int> m_live{0};
    std::atomic<int> m_handedBack{0};
};

// The widget's GL layer at 1:1 (grabFramebuffer): x from the left, y from
// the top.
Rgb pixelAt(const QImage& image, int x, int y);
// The image row of the picture row y of a viewport whose bottom-left
// corner is at (x0, y0) in GL window coordinates.
inline int imageRowOf(const QImage& image, int viewportY0, int viewportHeight, int pictureRow) {
    return image.height() - viewportY0 - viewportHeight + pictureRow;
}

} // namespace zultest
