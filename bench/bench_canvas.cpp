// The canvas's drawing cost at 1920x1080 and 3840x2160: YUV420p frames
// drawn by the GPU program, beside RGB24 frames made by the CPU converter
// and drawn (the path without shader colour conversion), and the upload
// alone (glTexImage2D of the planes and glFinish) for both. Under Mesa's
// llvmpipe the "GPU" is the CPU as well, so the figures are for the record.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/normal/bench/bench_canvas [frames]
#include "client/gui/canvas/ClientGLWidget.h"
#include "common/core/ZulUtils.h"
#include "common/video/VideoFrame.h"
#include "common/video/YUVConversion.h"
#include "support/gui/GuiApplication.h"

#include <QApplication>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds elapsed on the steady clock as a fraction, so loops shorter than one millisecond
// per frame are not rounded to zero.
double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A pooled YUV420p picture with some structure in every plane.
zul::VideoFrame* yuvFrame(int w, int h) {
    // The caller deletes the frame. Luma is indexed as y * w + x, so the plane is taken to be
    // unpadded, with a stride equal to the width.
    zul::VideoFrame* f = zul::s_decodedFrameAllocator.allocFrame(zul::ZUL_CF_YUV420P, w, h);
    const int cw = zul::chromaWidth420(w);
    const int ch = zul::chromaHeight420(h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Luma runs diagonally through 16..235 (16 + 0..219), so neighbouring pixels and rows
            // differ and no plane compresses to a constant.
            f->data0()[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(16 + (x + y) % 220);
        }
    }
    // Both chroma planes are filled as flat arrays of cw * ch bytes. U runs through 64..191 and V
    // from 192 down to 65, so neither plane is constant.
    for (int i = 0; i < cw * ch; ++i) {
        f->data1()[i] = static_cast<uint8_t>(64 + i % 128);
        f->data2()[i] = static_cast<uint8_t>(192 - i % 128);
    }
    return f;
}

// Converts into a newly allocated RGB24 frame of the same size. The luma stride passed is the
// width and the chroma stride is the chroma width, so the source must be unpadded. uploadLoop
// deletes the result and drawLoop hands it to the canvas.
zul::VideoFrame* rgbFromYuv(zul::VideoFrame* yuv) {
    const int w = yuv->width();
    const int h = yuv->height();
    zul::VideoFrame* rgb = zul::s_decodedFrameAllocator.allocFrame(zul::ZUL_CF_RGB24, w, h);
    zul::YUV420ToRGB24intr(yuv->data0(), yuv->data1(), yuv->data2(), static_cast<uint32_t>(w),
                           static_cast<uint32_t>(zul::chromaWidth420(w)), w, h, rgb->data0());
    return rgb;
}

struct Figures {
    double msPerFrame;
    double framesPerSecond;
};

// Both figures come from one total. For example, 300 ms over 30 frames gives 10 ms per frame and
// 1000 * 30 / 300 = 100 frames per second.
Figures figures(double totalMs, int frames) {
    return {totalMs / frames, frames * 1000.0 / totalMs};
}

// Frames handed to the canvas and painted one by one, as the repaint timer
// would with a fast enough producer.
Figures drawLoop(ClientGLWidget& canvas, int w, int h, int frames, bool cpuRgb) {
    // The pattern is made once. Each iteration then either converts it or copies it into a new
    // frame, so the canvas receives a new frame every time. The YUV row therefore includes three
    // plane copies per frame, and the RGB row includes the CPU conversion.
    zul::VideoFrame* source = yuvFrame(w, h);
    const int before = canvas.paintedFrameCount();
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        zul::VideoFrame* frame = nullptr;
        if (cpuRgb) {
            frame = rgbFromYuv(source);
        } else {
            frame = zul::s_decodedFrameAllocator.allocFrame(zul::ZUL_CF_YUV420P, w, h);
            std::memcpy(frame->data0(), source->data0(), static_cast<size_t>(w) * h);
            const size_t chroma = static_cast<size_t>(zul::chromaWidth420(w)) * zul::chromaHeight420(h);
            std::memcpy(frame->data1(), source->data1(), chroma);
            std::memcpy(frame->data2(), source->data2(), chroma);
        }
        canvas.renderVideoFrame(frame);
        // repaint paints at once, unlike update, so each frame is drawn before the next one is
        // handed over, and the loop time covers the drawing.
        canvas.repaint();
    }
    const double total = msSince(start);
    zul::VideoFrame::deleteVideoFrame(source);
    // The time is divided by all frames even when fewer were painted, so the warning marks a row
    // whose figures cover fewer draws than they claim.
    if (canvas.paintedFrameCount() - before != frames) {
        std::cerr << "warning: " << canvas.paintedFrameCount() - before << " of " << frames
                  << " frames painted\n";
    }
    return figures(total, frames);
}

// glTexImage2D of the planes and glFinish, nothing drawn.
Figures uploadLoop(ClientGLWidget& canvas, int w, int h, int frames, bool rgb) {
    zul::VideoFrame* yuv = yuvFrame(w, h);
    zul::VideoFrame* packed = rgbFromYuv(yuv);
    // The GL calls below need the canvas's context to be current; it is released again after the
    // textures are deleted.
    canvas.makeCurrent();
    QOpenGLFunctions* gl = QOpenGLContext::currentContext()->functions();
    GLuint textures[3];
    gl->glGenTextures(3, textures);
    // The frames' rows are tightly packed, so an unpack alignment of 1 stops GL from expecting
    // each row padded to a multiple of 4 bytes.
    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        if (rgb) {
            gl->glBindTexture(GL_TEXTURE_2D, textures[0]);
            gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, w, h, 0, GL_RGB, GL_UNSIGNED_BYTE, packed->data0());
        } else {
            const int cw = zul::chromaWidth420(w);
            const int ch = zul::chromaHeight420(h);
            const uint8_t* planes[3] = {yuv->data0(), yuv->data1(), yuv->data2()};
            for (int p = 0; p < 3; ++p) {
                gl->glBindTexture(GL_TEXTURE_2D, textures[p]);
                // Each plane is a one-channel 8-bit texture: luma at w x h, and both chroma planes
                // at cw x ch.
                gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, p == 0 ? w : cw, p == 0 ? h : ch, 0, GL_RED,
                                 GL_UNSIGNED_BYTE, planes[p]);
            }
        }
        // glFinish blocks until the upload has completed, so each iteration is timed to the end of
        // the transfer rather than to the moment it was queued.
        gl->glFinish();
    }
    const double total = msSince(start);
    gl->glDeleteTextures(3, textures);
    canvas.doneCurrent();
    zul::VideoFrame::deleteVideoFrame(yuv);
    zul::VideoFrame::deleteVideoFrame(packed);
    return figures(total, frames);
}

void printRow(const char* size, const char* what, const Figures& f) {
    std::printf("%-10s %-44s %9.2f %9.1f\n", size, what, f.msPerFrame, f.framesPerSecond);
}

} // namespace

int main(int argc, char** argv) {
    // Without a display no GL context can be made. Exit code 2 keeps this case apart from a canvas
    // that failed to show (1).
    if (!zultest::haveDisplay()) {
        std::cerr << "bench_canvas draws with OpenGL and needs an X display; run it as\n"
                     "  xvfb-run -a -s \"-screen 0 1920x1080x24\" "
                  << argv[0] << " [frames]\n";
        return 2;
    }
    // The default is 30 frames. A zero, negative or non-numeric argument (atoi gives 0) becomes 1.
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    zultest::prepareGuiApplication();
    QApplication app(argc, argv);
    // After QApplication is constructed, LC_NUMERIC is set back to C so that printf keeps a dot as
    // the decimal separator.
    std::setlocale(LC_NUMERIC, "C");

    std::printf("%-10s %-44s %9s %9s\n", "size", "path", "ms/frame", "frames/s");
    const int sizes[2][2] = {{1920, 1080}, {3840, 2160}};
    for (const auto& size : sizes) {
        const int w = size[0];
        const int h = size[1];
        // Each size gets its own canvas, created and destroyed within one iteration and resized to
        // exactly the frame size.
        ClientGLWidget canvas(false, nullptr);
        canvas.resize(w, h);
        canvas.show();
        // Waits up to 20 s each for the window to be exposed and for GL to be initialised; both
        // draw and upload loops depend on them.
        if (!QTest::qWaitForWindowExposed(&canvas, 20000) ||
            !QTest::qWaitFor([&] { return canvas.isGlInitialized(); }, 20000)) {
            std::cerr << "The canvas did not show\n";
            return 1;
        }
        canvas.setGlViewPort(0, 0, w, h);
        canvas.renderingActive = true;
        canvas.setTransparent();
        // One frame first: shaders and textures warm.
        drawLoop(canvas, w, h, 2, false);
        // For example "1920x1080", which fills the 10-character size column that printRow shares
        // with the header.
        const std::string label = std::to_string(w) + "x" + std::to_string(h);
        printRow(label.c_str(), "YUV420p, GPU program (draw)", drawLoop(canvas, w, h, frames, false));
        printRow(label.c_str(), "RGB24 from the CPU converter (convert+draw)",
                 drawLoop(canvas, w, h, frames, true));
        printRow(label.c_str(), "YUV420p upload alone (3 planes + glFinish)",
                 uploadLoop(canvas, w, h, frames, false));
        printRow(label.c_str(), "RGB24 upload alone (1 plane + glFinish)",
                 uploadLoop(canvas, w, h, frames, true));
        canvas.setRenderingInactive();
    }
    return 0;
}
