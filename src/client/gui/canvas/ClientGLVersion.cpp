// The OpenGL capability check and its prompt, and the quick test that the
// command line can ask for instead of a session.
#include "client/gui/canvas/ClientGLVersion.h"

#include "client/NativeClient/NativeClientStats.h"
#include "client/gui/GuiLog.h"
#include "client/gui/canvas/ClientGLWidget.h"
#include "common/core/ZulUtils.h"

#include <QImage>
#include <QMessageBox>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPushButton>
#include <QWindow>

#include <Poco/NumberParser.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

// Class-wide results of the last check, written by evaluateVersion and read by
// missingOpenGLMessage; they are 0 and an empty text until a check has run.
int ClientGLVersion::m_majorVersion = 0;
int ClientGLVersion::m_minorVersion = 0;
std::string ClientGLVersion::m_versionString;

ClientGLVersion::ClientGLVersion(QWidget* parent) : QOpenGLWidget(parent, Qt::FramelessWindowHint) {}

ClientGLVersion::~ClientGLVersion() {
    if (guiDebugOn()) {
        zul::ZulLogger::debug("ClientGLVersion deleted");
    }
}

void ClientGLVersion::initializeGL() {
    // Resolves the OpenGL 2.0 function pointers of the base class for the widget's context, which
    // Qt makes current before calling initializeGL.
    initializeOpenGLFunctions();
}

bool ClientGLVersion::parseVersionText(const std::string& text, int& major, int& minor) {
    major = 0;
    minor = 0;
    // Only the text before the first blank is used: "2.1 Mesa" gives head "2.1", major 2 and minor
    // 1, while "4.6.0" leaves minor text "6.0", which does not parse, so both stay 0.
    const std::string head = text.substr(0, text.find(' '));
    const std::string::size_type dot = head.find('.');
    // An empty head, a head without a dot, or one starting with a dot (".5") has no major number.
    if (head.empty() || dot == std::string::npos || dot == 0) {
        return false;
    }
    // The text comes from the driver: anything but two plain numbers (such
    // as "2.1.2") is an unknown version, never an exception.
    int parsedMajor = 0;
    int parsedMinor = 0;
    if (!Poco::NumberParser::tryParse(head.substr(0, dot), parsedMajor) ||
        !Poco::NumberParser::tryParse(head.substr(dot + 1), parsedMinor)) {
        return false;
    }
    // The outputs are written only after both parts parse, so any failure leaves the zeros set at
    // the top.
    major = parsedMajor;
    minor = parsedMinor;
    return true;
}

bool ClientGLVersion::evaluateVersion(int major, int minor, const std::string& versionText) {
    m_majorVersion = major;
    m_minorVersion = minor;
    m_versionString = versionText;
    if (m_majorVersion == 0 && !m_versionString.empty()) {
        parseVersionText(m_versionString, m_majorVersion, m_minorVersion);
    }
    if (m_majorVersion < 1) {
        zul::ZulLogger::error("OpenGL Version pre 2.1");
    } else {
        zul::ZulLogger::notice("OpenGL Version: " + std::to_string(m_majorVersion) + "." +
                               std::to_string(m_minorVersion));
    }
    if (!m_versionString.empty()) {
        if (guiDebugOn()) {
            zul::ZulLogger::debug("Found OpenGL version string '" + m_versionString + "'.");
        }
    } else {
        zul::ZulLogger::error("Can't determine OpenGL Version.");
    }
    // Passes for a major above 2, or a major of 2 with a minor of 1 or more: 2.0 fails, while 2.1
    // and 3.0 pass.
    return m_majorVersion > kRequiredMajor || (m_majorVersion == kRequiredMajor && m_minorVersion > 0);
}

bool ClientGLVersion::checkOpenGLVersion() {
    // The context and the window are locals, so every return destroys both; the window is never
    // shown and only serves as a surface to make the context current on.
    QOpenGLContext context;
    if (!context.create()) {
        zul::ZulLogger::warning("Can't create an OpenGL context");
        return evaluateVersion(0, 0, "");
    }
    QWindow window;
    window.setSurfaceType(QWindow::OpenGLSurface);
    // The window takes the context's format so that makeCurrent can pair the two.
    window.setFormat(context.format());
    window.create();
    if (!context.makeCurrent(&window)) {
        zul::ZulLogger::warning("Can't create an OpenGL context");
        return evaluateVersion(0, 0, "");
    }
    QOpenGLFunctions* f = context.functions();
    // A context older than 3.0 does not know these names and leaves both 0.
    GLint major = 0;
    GLint minor = 0;
    f->glGetIntegerv(GL_MAJOR_VERSION, &major);
    f->glGetIntegerv(GL_MINOR_VERSION, &minor);
    // On a context older than 3.0, each of the two queries above raises a GL error that stays
    // queued until it is read; the loop drains them so they do not linger on the context.
    while (f->glGetError() != GL_NO_ERROR) {
    }
    const auto* version = reinterpret_cast<const char*>(f->glGetString(GL_VERSION));
    // glGetString may return null, which gives an empty text that evaluateVersion logs as an
    // undeterminable version.
    const std::string text = version != nullptr ? version : "";
    context.doneCurrent();
    return evaluateVersion(major, minor, text);
}

std::string ClientGLVersion::missingOpenGLMessage() {
    std::string message = "OpenGL version " + std::to_string(kRequiredMajor) + "." +
                          std::to_string(kRequiredMinor) + " is required for optimal graphics performance.  ";
    // A major of 0 or below means neither the queries nor the text gave a version.
    if (m_majorVersion <= 0) {
        message += "Found OpenGL version earlier than 2.1";
    } else {
        message +=
            "Found OpenGL version '" + std::to_string(m_majorVersion) + "." + std::to_string(m_minorVersion);
    }
    message += ".\n\n";
    message +=
        "You may continue without OpenGL support, but performance will suffer.  If you are running on a "
        "virtual machine, make sure video hardware acceleration is turned on.\n\n";
    return message;
}

bool ClientGLVersion::checkMissingOpeGLSupportUserInput() {
    // A parentless box run modally with exec. Abort is both the default and the escape button, so
    // Enter and Escape both choose abort.
    QMessageBox box(QMessageBox::Warning, "Can't use OpenGL for graphics",
                    QString::fromStdString(missingOpenGLMessage()), QMessageBox::NoButton, nullptr);
    QPushButton* proceed = box.addButton("Proceed without OpenGL support", QMessageBox::AcceptRole);
    QPushButton* abort = box.addButton("Abort", QMessageBox::RejectRole);
    box.setDefaultButton(abort);
    box.setEscapeButton(abort);
    box.exec();
    // Closing the box counts as abort.
    return box.clickedButton() == proceed;
}

// ---------------------------------------------------------------- quick test

namespace {

// The copy timing's statistics: a weighted mean over the newest five
// samples, and the extremes.
zul::RunningStats decodeStats;

struct CopyPass {
    const char* label;
    size_t width;
    size_t height;
};

void timeCopies(const CopyPass& pass) {
    decodeStats.reset(5, 0);
    // For the 4k pass, the luma plane is 3840*2160 = 8,294,400 bytes and each chroma plane is a
    // quarter of that, 2,073,600. The destination is four times luma, 33,177,600 bytes, more than
    // the 12,441,600 bytes the three copies write, so every memcpy_s bound holds.
    const size_t lumaSize = pass.width * pass.height;
    const size_t chromaSize = lumaSize / 4;
    const size_t destSize = 4 * lumaSize;
    // The nothrow form yields null instead of throwing, so a pass that cannot get its buffers logs
    // and returns rather than ending the program.
    std::unique_ptr<uint8_t[]> y(new (std::nothrow) uint8_t[lumaSize]);
    std::unique_ptr<uint8_t[]> u(new (std::nothrow) uint8_t[chromaSize]);
    std::unique_ptr<uint8_t[]> v(new (std::nothrow) uint8_t[chromaSize]);
    std::unique_ptr<uint8_t[]> dest(new (std::nothrow) uint8_t[destSize]);
    if (!y || !u || !v || !dest) {
        zul::ZulLogger::error(std::string("Memory copy ") + pass.label + ": not enough memory for the test");
        return;
    }
    // Contents that no page-sharing or zero-page trick can shortcut: the
    // low byte of the millisecond tick. It changes only every few thousand
    // bytes anyway, so it is read once per 4 KiB, not per byte; a clock read
    // per byte made the fill take seconds where the clock is a system call.
    constexpr size_t kFillBlock = 4096;
    for (uint8_t* plane : {y.get(), u.get(), v.get()}) {
        // Only the y plane takes lumaSize. The min() trims the last block: a 2,073,600-byte chroma
        // plane is 506 full blocks plus 1,024 bytes.
        const size_t size = plane == y.get() ? lumaSize : chromaSize;
        for (size_t at = 0; at < size; at += kFillBlock) {
            std::memset(plane + at, static_cast<int>(zul::getTickCount() & 0xff),
                        std::min(kFillBlock, size - at));
        }
    }
    // Ten timed copies of the three planes, packed back to back as Y, U, V in one buffer; each
    // sample is the tick difference in whole milliseconds.
    for (int i = 0; i < 10; ++i) {
        const uint32_t start = zul::getTickCount();
        memcpy_s(dest.get(), destSize, y.get(), lumaSize);
        memcpy_s(dest.get() + lumaSize, destSize - lumaSize, u.get(), chromaSize);
        memcpy_s(dest.get() + lumaSize + chromaSize, destSize - lumaSize - chromaSize, v.get(), chromaSize);
        decodeStats.add(static_cast<double>(zul::tickDiff(zul::getTickCount(), start)));
    }
    zul::ZulLogger::notice(std::string("Memory copy ") + pass.label + ": avg " +
                           zul::DBLTOSTDPrec(decodeStats.meanFigure(), 6) + " ms, min/max " +
                           zul::DBLTOSTDPrec(decodeStats.min, 6) + " / " +
                           zul::DBLTOSTDPrec(decodeStats.max, 6));
    decodeStats.min = 2147483647.0;
    decodeStats.max = 0;
}

// The quick test's picture: a flat mid-tone that clamping cannot hide and
// a U/V swap would change, and what the colour math makes of it.
constexpr uint8_t kTestY = 126;
constexpr uint8_t kTestU = 100;
constexpr uint8_t kTestV = 160;
// The expected red, green and blue for the Y/U/V values above. The GBRP and RGB24 frames are
// filled straight from these, and each channel read back may be off by up to kTestTolerance.
constexpr int kTestRgb[3] = {180, 112, 73};
constexpr int kTestTolerance = 4;
constexpr int kTestWidth = 64;
constexpr int kTestHeight = 48;

// A pooled flat frame of the format; null for a format without a test
// picture or when memory is short.
zul::VideoFrame* flatTestFrame(zul::ZulColorFormat format) {
    // The frame comes from the decoded-frame pool; the default branch below deletes it before
    // returning null, so no pooled frame leaks for an unknown format.
    zul::VideoFrame* frame = zul::s_decodedFrameAllocator.allocFrame(format, kTestWidth, kTestHeight);
    if (frame == nullptr) {
        return nullptr;
    }
    const size_t luma = kTestWidth * kTestHeight;
    const size_t chroma =
        static_cast<size_t>(zul::chromaWidth420(kTestWidth)) * zul::chromaHeight420(kTestHeight);
    // Each format is filled per its plane layout. YUV420P has quarter-size U and V planes and
    // YUV444P three full planes. NV12 has one interleaved plane of chroma U,V pairs, GBRP its
    // planes in green, blue, red order, and RGB24 one packed plane of three bytes per pixel.
    switch (format) {
    case zul::ZUL_CF_YUV420P:
        std::fill_n(frame->data0(), luma, kTestY);
        std::fill_n(frame->data1(), chroma, kTestU);
        std::fill_n(frame->data2(), chroma, kTestV);
        break;
    case zul::ZUL_CF_YUV444P:
        std::fill_n(frame->data0(), luma, kTestY);
        std::fill_n(frame->data1(), luma, kTestU);
        std::fill_n(frame->data2(), luma, kTestV);
        break;
    case zul::ZUL_CF_NV12:
        std::fill_n(frame->data0(), luma, kTestY);
        for (size_t i = 0; i < chroma; ++i) {
            frame->data1()[2 * i] = kTestU;
            frame->data1()[2 * i + 1] = kTestV;
        }
        break;
    case zul::ZUL_CF_GBRP:
        std::fill_n(frame->data0(), luma, static_cast<uint8_t>(kTestRgb[1]));
        std::fill_n(frame->data1(), luma, static_cast<uint8_t>(kTestRgb[2]));
        std::fill_n(frame->data2(), luma, static_cast<uint8_t>(kTestRgb[0]));
        break;
    case zul::ZUL_CF_RGB24:
        for (size_t i = 0; i < luma; ++i) {
            for (int c = 0; c < 3; ++c) {
                frame->data0()[3 * i + c] = static_cast<uint8_t>(kTestRgb[c]);
            }
        }
        break;
    default:
        zul::VideoFrame::deleteVideoFrame(frame);
        return nullptr;
    }
    return frame;
}

} // namespace

void ClientGLWidget::testByteCopy() {
    // Each pass allocates four times its luma size as a destination. The 8k pass has four times
    // the pixels of the 4k pass, so its destination alone is 132,710,400 bytes.
    static const CopyPass passes[2] = {{"4k", 3840, 2160}, {"8k", 7680, 4320}};
    for (const CopyPass& pass : passes) {
        timeCopies(pass);
    }
}

bool ClientGLWidget::drawQuickTestPicture(zul::ZulColorFormat format) {
    const std::string name = canvasName();
    // Without initializeGL having run, no shader program or texture exists to draw with.
    if (!m_glInitialized) {
        zul::ZulLogger::error(name + ": OpenGL of the canvas is not initialised, nothing drawn");
        return false;
    }
    zul::VideoFrame* frame = flatTestFrame(format);
    if (frame == nullptr) {
        zul::ZulLogger::error(name + ": No test picture for color format " + std::to_string(format));
        return false;
    }
    // The picture goes through the normal frame path, with renderingActive and the viewport forced
    // for the draw and restored afterwards. The viewport covers the framebuffer in device pixels:
    // a 640x480 widget at ratio 1.5 gets 960x720.
    const bool wasActive = renderingActive;
    int saved[4];
    getGlViewPort(saved[0], saved[1], saved[2], saved[3]);
    const qreal ratio = devicePixelRatioF();
    setGlViewPort(0, 0, static_cast<int>(QOpenGLWidget::width() * ratio),
                  static_cast<int>(QOpenGLWidget::height() * ratio));
    renderingActive = true;
    // renderVideoFrame files the frame in a double-buffer slot, and grabFramebuffer renders the
    // widget to read it back. The deleteFrameArray call below then deletes the frame, so it is
    // never deleted here directly.
    renderVideoFrame(frame);
    const QImage image = grabFramebuffer();
    renderingActive = wasActive;
    deleteFrameArray();
    // Zeroing the last frame size keeps scheduleUpdate from treating the test picture as live
    // video, since it makes the canvas transparent only when m_lastFrameWidth is above 0.
    m_lastFrameWidth = 0;
    m_lastFrameHeight = 0;
    setGlViewPort(saved[0], saved[1], saved[2], saved[3]);
    if (image.isNull()) {
        zul::ZulLogger::error(name + ": Can't read back the test picture");
        return false;
    }
    // Only the centre pixel is compared, so the flat picture must cover the middle of the
    // framebuffer. A red value of 185 against 180 is off by 5 and fails.
    const QColor drawn = image.pixelColor(image.width() / 2, image.height() / 2);
    const int got[3] = {drawn.red(), drawn.green(), drawn.blue()};
    for (int c = 0; c < 3; ++c) {
        if (std::abs(got[c] - kTestRgb[c]) > kTestTolerance) {
            zul::ZulLogger::error(name + ": Test picture of color format " + std::to_string(format) +
                                  " drawn as (" + std::to_string(got[0]) + ", " + std::to_string(got[1]) +
                                  ", " + std::to_string(got[2]) + "), expected (" +
                                  std::to_string(kTestRgb[0]) + ", " + std::to_string(kTestRgb[1]) + ", " +
                                  std::to_string(kTestRgb[2]) + ")");
            return false;
        }
    }
    return true;
}

// The copy timing always runs first and only logs its figures; the result depends only on the
// parse, the format check and the drawn picture.
bool ClientGLWidget::runQuickTest(std::string colorFormatText) {
    // The text comes from the command line: a text that is no number is a
    // format nobody supports.
    int format = 0;
    // A text such as "abc" or "" leaves parsed false, and the && below then neither calls supports
    // nor draws anything.
    const bool parsed = Poco::NumberParser::tryParse(colorFormatText, format);
    if (guiDebugOn()) {
        zul::ZulLogger::debug("Testing copy performance");
    }
    testByteCopy();
    if (guiDebugOn()) {
        zul::ZulLogger::debug("Testing copy performance done");
    }
    const bool supported = parsed && supports(format) && drawQuickTestPicture(format);
    if (guiDebugOn()) {
        zul::ZulLogger::debug("Format '" + colorFormatText + (supported ? "' supported" : "' not supported"));
    }
    return supported;
}
