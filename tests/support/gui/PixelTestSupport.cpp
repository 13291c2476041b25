/*
 * Builds synthetic video frames for pixel tests and computes the colour they must show.
 * TestFrameAllocator hands out TestFrame objects that own three byte vectors; layout sizes them
 * per colour format and sets the plane pointers and line sizes held by zul::PlaneTableFrame, then
 * paint writes each pixel's Components from a Painter into those planes. expectedColour runs YUV
 * formats through shaderYuvToRgb and passes RGB components through, so a test compares pixelAt on
 * a grabbed image with it using near.
 */
#include "support/gui/PixelTestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zultest {

bool operator==(const Rgb& a, const Rgb& b) {
    return a.r == b.r && a.g == b.g && a.b == b.b;
}

std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "(" << c.r << "," << c.g << "," << c.b << ")";
}

// Channels are compared one by one: (100,100,100) and (102,99,100) are near at tolerance 2 but not
// at 1.
bool near(const Rgb& a, const Rgb& b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

Painter flat(Components c) {
    return [c](int, int) { return c; };
}

// Needs stripeWidth above 0 and at least one colour, both used as divisors. Width 4 with three
// colours: x 0–3 take the first, 4–7 the second, 12–15 the first again.
Painter stripes(int stripeWidth, std::vector<Components> colours) {
    return [stripeWidth, colours](int x, int) {
        return colours[static_cast<size_t>(x / stripeWidth) % colours.size()];
    };
}

// Each channel is clamped to [0,1] before rounding to 0–255. Y 16, U 128, V 128 gives (1,0,1), not
// black, because 128/255 is slightly above 0.5.
Rgb shaderYuvToRgb(int y, int u, int v) {
    const double yy = 1.1643 * (y / 255.0 - 0.0625);
    const double uu = u / 255.0 - 0.5;
    const double vv = v / 255.0 - 0.5;
    auto channel = [](double value) {
        return static_cast<int>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
    };
    return {channel(yy + 1.5958 * vv), channel(yy - 0.39173 * uu - 0.81290 * vv), channel(yy + 2.017 * uu)};
}

bool isYuvFormat(zul::ZulColorFormat format) {
    return format == zul::ZUL_CF_YUV420P || format == zul::ZUL_CF_YUV444P || format == zul::ZUL_CF_NV12;
}

Rgb expectedColour(zul::ZulColorFormat format, Components c) {
    if (isYuvFormat(format)) {
        return shaderYuvToRgb(c.c0, c.c1, c.c2);
    }
    return {c.c0, c.c1, c.c2};
}

namespace {

// A frame over buffers of its own.
class TestFrame : public zul::PlaneTableFrame {
public:
    TestFrame(zul::ZulColorFormat format) : zul::PlaneTableFrame(format) {}

    // Must run before paint or row: it sizes the buffers and sets the plane pointers row reads. A
    // plane the format does not use gets stride 0, no storage and a null pointer.
    void layout(int width, int height, int padding) {
        m_width = width;
        m_height = height;
        const int cw = zul::chromaWidth420(width);
        const int ch = zul::chromaHeight420(height);
        int rowBytes[3] = {0, 0, 0};
        int rows[3] = {height, height, height};
        switch (m_colorScheme) {
        case zul::ZUL_CF_YUV420P:
            rowBytes[0] = width;
            rowBytes[1] = rowBytes[2] = cw;
            rows[1] = rows[2] = ch;
            break;
        case zul::ZUL_CF_NV12:
            rowBytes[0] = width;
            rowBytes[1] = 2 * cw;
            rows[1] = ch;
            break;
        case zul::ZUL_CF_YUV444P:
        case zul::ZUL_CF_GBRP:
            rowBytes[0] = rowBytes[1] = rowBytes[2] = width;
            break;
        case zul::ZUL_CF_RGB24:
            rowBytes[0] = 3 * width;
            break;
        default: // RGBA and packed 10-bit RGB
            rowBytes[0] = 4 * width;
            break;
        }
        for (int p = 0; p < 3; ++p) {
            // Plane 0 gets the full padding and chroma planes half: YUV444P at width 6 with
            // padding 8 gives strides 14, 10 and 10.
            m_stride[p] = rowBytes[p] > 0 ? rowBytes[p] + (p == 0 ? padding : padding / 2) : 0;
            // assign zeroes the whole buffer, so padding and any unpainted byte read as 0.
            m_buffers[p].assign(static_cast<size_t>(m_stride[p]) * rows[p], 0);
            m_plane[p] = rowBytes[p] > 0 ? m_buffers[p].data() : nullptr;
        }
        if (padding == 0) {
            // The pool's description of a compact frame.
            const int described[3] = {rowBytes[0],
                                      m_colorScheme == zul::ZUL_CF_YUV420P ? width / 4 : rowBytes[1],
                                      m_colorScheme == zul::ZUL_CF_YUV420P ? width / 4 : rowBytes[2]};
            for (int p = 0; p < 3; ++p) {
                m_lineSize[p] = described[p];
            }
            if (m_colorScheme == zul::ZUL_CF_NV12) {
                m_lineSize[1] = width / 2;
            }
        } else {
            // Padded rows; a stored chroma row of 4:2:0 serves two picture rows.
            for (int p = 0; p < 3; ++p) {
                m_lineSize[p] = m_stride[p];
                m_linesPerRow[p] =
                    p > 0 && (m_colorScheme == zul::ZUL_CF_YUV420P || m_colorScheme == zul::ZUL_CF_NV12) ? 2
                                                                                                         : 1;
            }
        }
    }

    // Steps by the real stride, padding included, not by m_lineSize; for 4:2:0 chroma planes y is
    // a chroma row.
    uint8_t* row(int plane, int y) { return m_plane[plane] + static_cast<size_t>(m_stride[plane]) * y; }

private:
    std::vector<uint8_t> m_buffers[3];
    int m_stride[3] = {0, 0, 0};
};

uint32_t pack10(const Components& c) {
    // Widens 8 bits to 10 by shifting left 2 and repeating the top two bits below: 255 gives 1023,
    // 128 gives 514, 0 gives 0.
    auto ten = [](int v) { return static_cast<uint32_t>((v << 2) | (v >> 6)) & 0x3ff; };
    // Components go to bits 0, 10 and 20; the top two bits are both set.
    return ten(c.c0) | ten(c.c1) << 10 | ten(c.c2) << 20 | 3u << 30;
}

void paint(TestFrame* f, const Painter& painter) {
    const int w = f->width();
    const int h = f->height();
    const zul::ZulColorFormat format = f->colorScheme();
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const Components c = painter(x, y);
            switch (format) {
            case zul::ZUL_CF_YUV420P:
                f->row(0, y)[x] = static_cast<uint8_t>(c.c0);
                if (x % 2 == 0 && y % 2 == 0) {
                    f->row(1, y / 2)[x / 2] = static_cast<uint8_t>(c.c1);
                    f->row(2, y / 2)[x / 2] = static_cast<uint8_t>(c.c2);
                }
                break;
            case zul::ZUL_CF_NV12:
                f->row(0, y)[x] = static_cast<uint8_t>(c.c0);
                if (x % 2 == 0 && y % 2 == 0) {
                    // NV12 interleaves U and V in one plane: the sample for chroma column x/2 sits
                    // at bytes x and x+1, which is why rowBytes[1] is 2 * cw.
                    f->row(1, y / 2)[x] = static_cast<uint8_t>(c.c1);
                    f->row(1, y / 2)[x + 1] = static_cast<uint8_t>(c.c2);
                }
                break;
            case zul::ZUL_CF_YUV444P:
                f->row(0, y)[x] = static_cast<uint8_t>(c.c0);
                f->row(1, y)[x] = static_cast<uint8_t>(c.c1);
                f->row(2, y)[x] = static_cast<uint8_t>(c.c2);
                break;
            case zul::ZUL_CF_GBRP:
                // GBRP stores its planes in G, B, R order, so plane 0 takes c1, the green
                // component.
                f->row(0, y)[x] = static_cast<uint8_t>(c.c1);
                f->row(1, y)[x] = static_cast<uint8_t>(c.c2);
                f->row(2, y)[x] = static_cast<uint8_t>(c.c0);
                break;
            case zul::ZUL_CF_RGB24:
                f->row(0, y)[3 * x] = static_cast<uint8_t>(c.c0);
                f->row(0, y)[3 * x + 1] = static_cast<uint8_t>(c.c1);
                f->row(0, y)[3 * x + 2] = static_cast<uint8_t>(c.c2);
                break;
            case zul::ZUL_CF_RGBA: {
                uint8_t* p = f->row(0, y) + 4 * x;
                p[0] = static_cast<uint8_t>(c.c0);
                p[1] = static_cast<uint8_t>(c.c1);
                p[2] = static_cast<uint8_t>(c.c2);
                // Alpha is always opaque, whatever the painter returns.
                p[3] = 255;
                break;
            }
            // One 32-bit word per pixel, in host byte order; memcpy also copes with a row start
            // that is not 4-byte aligned.
            default: {
                const uint32_t word = pack10(c);
                std::memcpy(f->row(0, y) + 4 * x, &word, 4);
                break;
            }
            }
        }
    }
}

} // namespace

TestFrameAllocator::~TestFrameAllocator() = default;

// Records this allocator on the frame and counts it as live until freeFrame.
zul::VideoFrame* TestFrameAllocator::allocFrame(zul::ZulColorFormat format) {
    auto* frame = new TestFrame(format);
    frame->allocator = this;
    ++m_live;
    return frame;
}

// Null is ignored and counts nothing; otherwise the caller's pointer is nulled, so a second call
// on the same variable does nothing.
void TestFrameAllocator::freeFrame(zul::VideoFrame*& frame) {
    if (frame != nullptr) {
        --m_live;
        ++m_handedBack;
        delete frame;
        frame = nullptr;
    }
}

// Compact layout without padding; the buffers are zeroed but not painted.
zul::VideoFrame* TestFrameAllocator::allocFrame(zul::ZulColorFormat format, int width, int height) {
    auto* frame = static_cast<TestFrame*>(allocFrame(format));
    frame->layout(width, height, 0);
    return frame;
}

// Each build raises live() by one; live() falls back only when the frame is handed back through
// freeFrame.
zul::VideoFrame* TestFrameAllocator::build(zul::ZulColorFormat format, int width, int height,
                                           const Painter& painter, int padding) {
    auto* frame = static_cast<TestFrame*>(allocFrame(format));
    frame->layout(width, height, padding);
    paint(frame, painter);
    return frame;
}

// Only red, green and blue are kept; alpha is dropped.
Rgb pixelAt(const QImage& image, int x, int y) {
    const QRgb p = image.pixel(x, y);
    return {qRed(p), qGreen(p), qBlue(p)};
}

} // namespace zultest
