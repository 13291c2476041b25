// What the canvas draws, read back from its GL layer at 1:1: every format
// it draws, at sizes whose rows are not multiples of 4 bytes, in both
// render modes. A picture of four flat blocks over 8-pixel stripes shows
// wrong colour math (block centres), a U/V swap (the mid-tone), sheared or
// garbage rows (stripes that change colour down a column), and a wrong
// viewport (the clear colour just outside it).
#include "client/gui/canvas/CanvasTestSupport.h"
#include "common/video/VideoFrame.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/gui/PixelTestSupport.h"
#include "support/gui/EventWait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

using namespace zultest;
using zul::ZulColorFormat;

namespace {

const Rgb kClear{10, 20, 30};
// Where the viewport's bottom-left corner lies in the widget.
constexpr int kX0 = 17;
constexpr int kY0 = 13;
constexpr int kWidgetWidth = 1400;
constexpr int kWidgetHeight = 800;

// Three saturated colours and a mid-tone, in each format's own terms.
struct Palette {
    Components blocks[4];
    Components stripes[3];
};

const Palette kYuvPalette{{{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {126, 100, 160}},
                          {{60, 200, 80}, {200, 80, 150}, {110, 160, 60}}};
const Palette kRgbPalette{{{200, 30, 40}, {20, 180, 60}, {30, 50, 220}, {180, 112, 73}},
                          {{250, 240, 10}, {10, 100, 120}, {140, 20, 160}}};

const Palette& paletteOf(ZulColorFormat format) {
    return isYuvFormat(format) ? kYuvPalette : kRgbPalette;
}

// Top half: four blocks side by side; bottom half: stripes. Boundaries lie
// on even pixels, so every 4:2:0 chroma sample belongs to one block.
struct Layout {
    int width;
    int height;
    int blockWidth;
    int stripesTop;
};

Layout layoutOf(int width, int height) {
    return {width, height, (width / 4) & ~1, (height / 2) & ~1};
}

Painter testPicture(ZulColorFormat format, const Layout& l) {
    const Palette& p = paletteOf(format);
    const Painter band = stripes(8, {p.stripes[0], p.stripes[1], p.stripes[2]});
    return [p, l, band](int x, int y) {
        if (y >= l.stripesTop) {
            return band(x, y);
        }
        return p.blocks[std::min(x / l.blockWidth, 3)];
    };
}

// The picture as drawn into a viewport at (kX0, kY0): one assertion per
// kind of fault, with the first failing pixel named.
void checkPicture(const QImage& image, ZulColorFormat format, const Layout& l, const std::string& label) {
    const Palette& p = paletteOf(format);
    auto row = [&](int pictureRow) { return imageRowOf(image, kY0, l.height, pictureRow); };

    // Block centres, by the programs' colour math.
    for (int b = 0; b < 4; ++b) {
        const int x = b * l.blockWidth + l.blockWidth / 2;
        const Rgb got = pixelAt(image, kX0 + x, row(l.stripesTop / 2));
        const Rgb want = expectedColour(format, p.blocks[b]);
        EXPECT_TRUE(near(got, want, 2)) << label << " block " << b << ": " << got << " want " << want;
    }
    if (isYuvFormat(format)) {
        const Rgb mid = pixelAt(image, kX0 + 3 * l.blockWidth + l.blockWidth / 2, row(l.stripesTop / 2));
        EXPECT_TRUE(near(mid, Rgb{180, 112, 73}, 2)) << label << " mid-tone " << mid;
        EXPECT_FALSE(near(mid, Rgb{84, 138, 194}, 20)) << label << " U and V swapped";
    }
    // Stripe centres, and one colour down every column of the stripes.
    for (int s = 0; (s + 1) * 8 <= l.width; ++s) {
        const Rgb got = pixelAt(image, kX0 + 8 * s + 4, row(l.stripesTop + 1));
        const Rgb want = expectedColour(format, p.stripes[s % 3]);
        if (!near(got, want, 2)) {
            ADD_FAILURE() << label << " stripe " << s << ": " << got << " want " << want;
            break;
        }
    }
    bool sheared = false;
    for (int x = 0; x < l.width && !sheared; ++x) {
        const Rgb top = pixelAt(image, kX0 + x, row(l.stripesTop));
        for (int y = l.stripesTop + 1; y < l.height; ++y) {
            const Rgb here = pixelAt(image, kX0 + x, row(y));
            if (!(here == top)) {
                ADD_FAILURE() << label << " column " << x << " changes colour at row " << y << ": " << top
                              << " -> " << here;
                sheared = true;
                break;
            }
        }
    }
    // Viewport edges, exact to the pixel; the clear colour outside.
    const Rgb corner = expectedColour(format, p.blocks[0]);
    EXPECT_TRUE(near(pixelAt(image, kX0, row(0)), corner, 2)) << label << " top-left pixel";
    EXPECT_EQ(pixelAt(image, kX0 - 1, row(0)), kClear) << label << " left of the viewport";
    EXPECT_EQ(pixelAt(image, kX0, row(-1)), kClear) << label << " above the viewport";
    const Rgb lastStripe = expectedColour(format, p.stripes[((l.width - 1) / 8) % 3]);
    EXPECT_TRUE(near(pixelAt(image, kX0 + l.width - 1, row(l.height - 1)), lastStripe, 2))
        << label << " bottom-right pixel";
    EXPECT_EQ(pixelAt(image, kX0 + l.width, row(l.height - 1)), kClear) << label << " right of the viewport";
    EXPECT_EQ(pixelAt(image, kX0 + l.width - 1, row(l.height)), kClear) << label << " below the viewport";
    EXPECT_EQ(pixelAt(image, 0, 0), kClear) << label << " widget corner";
}

struct PixelCase {
    const char* label;
    ZulColorFormat format;
    const char* mode;
};

void PrintTo(const PixelCase& c, std::ostream* os) {
    *os << c.label;
}

class CanvasPixels : public ::testing::TestWithParam<PixelCase> {};

TEST_P(CanvasPixels, BlocksStripesAndViewportAtEverySize) {
    const PixelCase& c = GetParam();
    ScopedConfig config;
    setRenderMode(c.mode);
    std::unique_ptr<ClientGLWidget> canvas = shownCanvas(kWidgetWidth, kWidgetHeight);
    ASSERT_EQ(canvas->isQuads(), std::string(c.mode) == "quads");
    canvas->setClearColor(QColor(kClear.r, kClear.g, kClear.b));
    canvas->renderingActive = true;
    TestFrameAllocator frames;
    const int sizes[4][2] = {{320, 240}, {322, 240}, {321, 241}, {1366, 768}};
    for (const auto& size : sizes) {
        const Layout l = layoutOf(size[0], size[1]);
        const std::string label =
            std::string(c.label) + " " + std::to_string(l.width) + "x" + std::to_string(l.height);
        canvas->setGlViewPort(kX0, kY0, l.width, l.height);
        canvas->renderVideoFrame(frames.build(c.format, l.width, l.height, testPicture(c.format, l)));
        const QImage image = canvas->grabFramebuffer();
        ASSERT_EQ(image.width(), kWidgetWidth);
        checkPicture(image, c.format, l, label);
    }
    canvas->setRenderingInactive();
    EXPECT_EQ(frames.live(), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, CanvasPixels,
                         ::testing::Values(PixelCase{"yuv420p_triangles", zul::ZUL_CF_YUV420P, "normal"},
                                           PixelCase{"yuv420p_quads", zul::ZUL_CF_YUV420P, "quads"},
                                           PixelCase{"yuv444p_triangles", zul::ZUL_CF_YUV444P, "normal"},
                                           PixelCase{"yuv444p_quads", zul::ZUL_CF_YUV444P, "quads"},
                                           PixelCase{"nv12_triangles", zul::ZUL_CF_NV12, "normal"},
                                           PixelCase{"nv12_quads", zul::ZUL_CF_NV12, "quads"},
                                           PixelCase{"gbrp_triangles", zul::ZUL_CF_GBRP, "normal"},
                                           PixelCase{"gbrp_quads", zul::ZUL_CF_GBRP, "quads"},
                                           PixelCase{"rgb24_triangles", zul::ZUL_CF_RGB24, "normal"},
                                           PixelCase{"rgb24_quads", zul::ZUL_CF_RGB24, "quads"},
                                           PixelCase{"rgba_triangles", zul::ZUL_CF_RGBA, "normal"},
                                           PixelCase{"rgba_quads", zul::ZUL_CF_RGBA, "quads"},
                                           PixelCase{"rgb10_triangles", zul::ZUL_CF_PACKED_RGB10, "normal"},
                                           PixelCase{"rgb10_quads", zul::ZUL_CF_PACKED_RGB10, "quads"}));

// Frame sequences, in both render modes.
class CanvasSequences : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        setRenderMode(GetParam());
        m_canvas = shownCanvas(400, 300);
        m_canvas->setClearColor(QColor(kClear.r, kClear.g, kClear.b));
        m_canvas->setGlViewPort(kX0, kY0, kW, kH);
        m_canvas->renderingActive = true;
    }
    void TearDown() override {
        m_canvas->setRenderingInactive();
        EXPECT_EQ(m_frames.live(), 0);
    }
    Rgb centre(const QImage& image) {
        return pixelAt(image, kX0 + kW / 2, imageRowOf(image, kY0, kH, kH / 2));
    }

    static constexpr int kW = 322;
    static constexpr int kH = 240;
    ScopedConfig m_config;
    TestFrameAllocator m_frames;
    std::unique_ptr<ClientGLWidget> m_canvas;
};

TEST_P(CanvasSequences, NoVideoBeforeTheFirstFrameAndAfterAClear) {
    // White is the placeholder texture's colour: a paint that drew it would
    // show white, not the clear colour.
    const QImage before = m_canvas->grabFramebuffer();
    EXPECT_EQ(centre(before), kClear);
    EXPECT_EQ(pixelAt(before, 0, 0), kClear);

    m_canvas->renderVideoFrame(m_frames.build(zul::ZUL_CF_YUV420P, kW, kH, flat({126, 100, 160})));
    EXPECT_TRUE(near(centre(m_canvas->grabFramebuffer()), Rgb{180, 112, 73}, 2));

    m_canvas->clearScreen();
    ASSERT_TRUE(
        zultest::waitForEvents([&] { return m_frames.live() == 0 && m_canvas->lastFrameWidth() == 0; }, kGuiWaitMs));
    // A cleared screen is white, the page opaque again over it.
    const QImage after = m_canvas->grabFramebuffer();
    EXPECT_EQ(centre(after), (Rgb{255, 255, 255}));
    EXPECT_FALSE(m_canvas->isTransparent());
}

TEST_P(CanvasSequences, RgbFrameAfterYuvFrameKeepsItsColours) {
    m_canvas->renderVideoFrame(m_frames.build(zul::ZUL_CF_YUV420P, kW, kH, flat({126, 100, 160})));
    EXPECT_TRUE(near(centre(m_canvas->grabFramebuffer()), Rgb{180, 112, 73}, 2));
    // A decoder falling back to CPU conversion sends RGB24 next.
    m_canvas->renderVideoFrame(m_frames.build(zul::ZUL_CF_RGB24, kW, kH, flat({200, 30, 40})));
    EXPECT_TRUE(near(centre(m_canvas->grabFramebuffer()), Rgb{200, 30, 40}, 2));
    m_canvas->renderVideoFrame(m_frames.build(zul::ZUL_CF_NV12, kW, kH, flat({126, 100, 160})));
    EXPECT_TRUE(near(centre(m_canvas->grabFramebuffer()), Rgb{180, 112, 73}, 2));
    m_canvas->renderVideoFrame(m_frames.build(zul::ZUL_CF_RGB24, kW, kH, flat({20, 180, 60})));
    EXPECT_TRUE(near(centre(m_canvas->grabFramebuffer()), Rgb{20, 180, 60}, 2));
}

TEST_P(CanvasSequences, PaddedFramesAreDrawnFromACopyAndHandedBackAtOnce) {
    const Layout l = layoutOf(kW, kH);
    for (ZulColorFormat format :
         {zul::ZUL_CF_YUV420P, zul::ZUL_CF_NV12, zul::ZUL_CF_GBRP, zul::ZUL_CF_RGB24, zul::ZUL_CF_YUV444P}) {
        const std::string label = "padded " + std::to_string(format);
        zul::VideoFrame* padded = m_frames.build(format, kW, kH, testPicture(format, l), 64);
        ASSERT_FALSE(padded->planesCompact()) << label;
        m_canvas->renderVideoFrame(padded);
        EXPECT_EQ(m_frames.live(), 0) << label;
        checkPicture(m_canvas->grabFramebuffer(), format, l, label);
    }
}

TEST_P(CanvasSequences, OfFramesFasterThanThePainterTheNewestIsDrawn) {
    const Components colours[5] = {
        {200, 30, 40}, {20, 180, 60}, {30, 50, 220}, {250, 240, 10}, {140, 20, 160}};
    for (const Components& c : colours) {
        m_canvas->renderVideoFrame(m_frames.build(zul::ZUL_CF_RGB24, kW, kH, flat(c)));
    }
    EXPECT_EQ(m_frames.live(), 2);
    EXPECT_EQ(m_frames.handedBack(), 3);
    EXPECT_TRUE(near(centre(m_canvas->grabFramebuffer()), Rgb{140, 20, 160}, 2));
}

// The canvas in a window of its own for a while. Qt gives a canvas that
// moves to another window a new context, and the canvas sets OpenGL up a
// second time, unless every context shares one global context: the web
// engine has the application ask for that, so the move is made with the
// setting off, as in an application without the engine.
class MovedToAnotherWindow {
public:
    explicit MovedToAnotherWindow(QWidget* canvas) : m_canvas(canvas) {
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, false);
        m_window.resize(canvas->size());
        canvas->setParent(&m_window);
        canvas->move(0, 0);
        m_window.show();
        canvas->show();
    }
    ~MovedToAnotherWindow() {
        // Back out before the window goes, which would delete the canvas.
        m_canvas->setParent(nullptr);
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
    }
    MovedToAnotherWindow(const MovedToAnotherWindow&) = delete;
    MovedToAnotherWindow& operator=(const MovedToAnotherWindow&) = delete;
    QWidget* window() { return &m_window; }

private:
    QWidget* m_canvas;
    QWidget m_window;
};

// After the second set-up the next picture has the shape of the last one:
// its chroma must reach the new textures, which have no storage yet, and
// show as colour.
TEST_P(CanvasSequences, AfterASecondOpenGLSetUpChromaIsDrawnAgain) {
    ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    m_canvas->renderVideoFrame(m_frames.build(zul::ZUL_CF_YUV420P, kW, kH, flat({126, 100, 160})));
    ASSERT_TRUE(near(centre(m_canvas->grabFramebuffer()), Rgb{180, 112, 73}, 2));
    ASSERT_EQ(capture.channel().count(": Initializing OpenGL"), 0u);

    MovedToAnotherWindow moved(m_canvas.get());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(moved.window(), kGuiWaitMs));
    ASSERT_TRUE(zultest::waitForEvents([&] { return capture.channel().count(": Initializing OpenGL") == 1; },
                                       kGuiWaitMs))
        << capture.channel().dump();

    for (const Components& c : {Components{41, 240, 110}, Components{126, 100, 160}}) {
        m_canvas->renderVideoFrame(m_frames.build(zul::ZUL_CF_YUV420P, kW, kH, flat(c)));
        const Rgb got = centre(m_canvas->grabFramebuffer());
        const Rgb want = expectedColour(zul::ZUL_CF_YUV420P, c);
        EXPECT_TRUE(near(got, want, 2)) << got << " want " << want;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, CanvasSequences, ::testing::Values("normal", "quads"));

} // namespace
