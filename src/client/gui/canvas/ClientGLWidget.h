// The OpenGL canvas: the drawing surface of the native decoders and, at the
// same time, the top-level window that carries the server's web client.
//
// Decoder and colour-conversion threads hand frames to renderVideoFrame,
// which keeps the two newest in two slots and asks the GUI thread for a
// repaint (one request per paint, however many frames came), and paintGL
// draws the newest slot with the program of its colour format into the
// rectangle of the page's canvas.
// The web view lies on top of the picture with a transparent background.
//
// Threads: the GUI thread owns the widget, its web view and all OpenGL
// work. renderVideoFrame, supports, setRenderingInactive and the posted
// operations (clearScreen, refreshScreen, doResize, deleteObject) are called
// from native threads; the posted ones queue their GUI work and return.
#pragma once

#include "common/core/ZulMutex.h"
#include "common/video/ZulCanvas.h"

#include <QByteArray>
#include <QColor>
#include <QOpenGLFunctions_2_0>
#include <QOpenGLWidget>
#include <QPointer>
#include <QSize>
#include <QUrl>

#include <atomic>
#include <cstdint>
#include <string>

class ClientWebView;

namespace zul {
class ConfigFilePathValue;
}

class ClientGLWidget : public QOpenGLWidget, public zul::ZulCanvas, public QOpenGLFunctions_2_0 {
    Q_OBJECT

public:
    // One GLSL program and what the paint operations need of it. Built and
    // released on the GUI thread; ready is read by decoder threads through
    // supports.
    struct ShaderProgram {
        GLuint program = 0;
        GLuint vertexShader = 0;
        GLuint fragmentShader = 0;
        GLint samplers[3] = {-1, -1, -1};
        std::atomic<bool> ready{false};
    };

    ClientGLWidget(bool connectWindow, QWidget* parent);
    ~ClientGLWidget() override;

    // zul::ZulCanvas
    bool supports(zul::ZulColorFormat format) override;
    void renderVideoFrame(zul::VideoFrame* frame) override;
    std::string canvasName() override;
    void setScreenIdx(int idx) override;
    void clearScreen() override;
    void refreshScreen() override;
    bool doResize(unsigned width, unsigned height) override;
    void deleteObject() override;
    void setRenderingInactive() override;

    QSize sizeHint() const override { return QSize(1920, 1080); }
    QSize minimumSizeHint() const override { return QSize(50, 50); }

    // The page canvas rectangle in device pixels, origin bottom left.
    void setGlViewPort(int x, int y, int width, int height);
    void getGlViewPort(int& x, int& y, int& width, int& height);
    void setClearColor(const QColor& color);
    QColor clearColor() const { return m_clearColor; }
    void setTransparent();
    void unsetTransparent();
    bool isTransparent() const { return m_transparent; }
    // A new page of the view starts opaque: the flag goes, so that the next
    // setTransparent makes the page transparent again.
    void clearTransparentFlag() { m_transparent = false; }
    void setIsShuttingDown() { m_shuttingDown = true; }
    bool isShuttingDown() const { return m_shuttingDown; }

    // The screen-window part of a finished page load: registers the window
    // under the screen number of its address (once per window) and titles
    // it. loadFinished calls it with the view's address.
    void pageLoaded(const QUrl& url);
    // The screen number of a screen window's address: the decimal number
    // right after the first "=". False when there is no "=", it is the first
    // character, no digit follows it or the number does not fit an int.
    static bool screenFromUrl(const std::string& url, int& screen);
    // "Screen <n> - <origin> - Orvale Client", led by the process-wide title
    // warning when there is one; the origin is scheme, host and port.
    static std::string screenWindowTitle(int screen, const QUrl& url);

    // The quick test (Client option runOpenGLTest): the copy timing, then
    // whether this widget draws the colour format, checked by drawing a
    // flat picture of it and reading it back. The widget's OpenGL must be
    // initialised (shown).
    bool runQuickTest(std::string colorFormatText);
    static void testByteCopy();

    // The double buffer, for the web view's sizing and for diagnostics.
    int lastFrameWidth() const { return m_lastFrameWidth; }
    int lastFrameHeight() const { return m_lastFrameHeight; }
    bool isUpdateRequired() const { return m_updateRequired; }
    int writeIndex() const { return m_writeIndex; }
    int receivedFrameCount() const { return m_receivedFrames; }
    // Repaints asked for on new frames, and paints that drew a frame.
    int repaintRequestCount() const { return m_repaintRequests; }
    int paintedFrameCount() const { return m_paintedFrames; }
    // The frame in a slot; only meaningful while no producer runs.
    zul::VideoFrame* frameInSlot(int slot);
    bool isQuads() const { return m_quads; }
    bool isGlInitialized() const { return m_glInitialized; }
    ClientWebView* webView() const;

    // Which programs are ready (readiness flags as supports reads them).
    const ShaderProgram& rgbProgram() const { return m_rgbProgram; }

    bool loadShaders();
    bool unloadShaders();

    // Standalone forms of the draw steps; the paint path does not use them.
    void drawTriangles();
    void drawQuads();
    void loadEmptyCanvas();

public slots:
    void cleanup();
    void loadFinished(bool ok);
    void scheduleUpdate();

protected:
    void closeEvent(QCloseEvent* event) override;
    void initializeGL() override;
    void paintGL() override;

private:
    // The full-screen code of the view keeps the window's state here.
    friend class ClientWebView;

    // paintGL's work.
    void paintFrame();
    void paintGLRGB(zul::VideoFrame* frame);
    void paintGLRGBp(zul::VideoFrame* frame);
    void paintGLYUV420p(zul::VideoFrame* frame);
    void paintGLYUV444p(zul::VideoFrame* frame);
    void paintGLNV(zul::VideoFrame* frame);
    // Uploads three single-channel planes to textures 2, 1, 0 and sets the
    // samplers of a three-plane program.
    void uploadThreePlanes(zul::VideoFrame* frame, const ShaderProgram& program, int chromaWidth,
                           int chromaHeight);
    void uploadTexture(int unit, GLint internalFormat, int width, int height, GLenum format, GLenum type,
                       const void* pixels);
    // The draw of a paint operation on the render mode's path. The paint
    // does not wait for it: the composition of the window that follows
    // draws on the same pipeline.
    void drawFrame();
    void submitQuads();
    void submitTriangles();
    void createVertexArray();
    void applyClearColor();
    // The same from anywhere on the GUI thread: with the widget's context
    // made current unless a paint runs.
    void applyClearColorOutsidePaint();

    bool loadShadersRGB();
    bool loadShadersRGBp();
    bool loadShadersNV12();
    bool loadShadersYUV420p();
    bool loadShadersYUV444p();
    bool loadSingleShader(const char* builtInSource, zul::ConfigFilePathValue& setting, GLuint& shaderName,
                          bool isVertex, GLuint program);
    struct ProgramTexts;
    bool buildProgram(ShaderProgram& record, const ProgramTexts& texts);
    void releaseProgram(ShaderProgram& record, const char* unloadLine);
    bool unloadShadersRGB();
    bool unloadShadersRGBp();
    bool unloadShadersNV12();
    bool unloadShadersYUV420p();
    bool unloadShadersYUV444p();

    void clearScreenThread();
    void refreshScreenThread();
    void deleteObjectThread();
    void deleteFrameArray();
    // Resets texture 0 to the white placeholder (context current).
    void uploadPlaceholder();
    // Draws a flat picture of the format and compares its centre.
    bool drawQuickTestPicture(zul::ZulColorFormat format);

    // Window state kept by the full-screen code while in full screen.
    int m_savedWindowFlags = -1;
    QByteArray m_savedGeometry;

    const int m_canvasId;
    // Guards m_name and m_nameSet, and makes the index change and the name
    // change one step. Lock order: the canvas registry's mutex, then this.
    zul::ZulMutex m_nameMutex;
    std::string m_name;
    bool m_nameSet = false;

    const bool m_connectWindow;
    const bool m_ownsView;
    int m_viewport[4] = {0, 0, 0, 0};
    bool m_transparent = false;
    std::atomic<bool> m_shuttingDown{false};
    // Registered with the canvas registry after a page load; never again.
    bool m_registered = false;
    // The view of a screen window is deleted when it closes, behind our
    // back: the pointer then reads null.
    QPointer<ClientWebView> m_webView;

    // Slot i is guarded by frameSlotMutex[i].
    zul::VideoFrame* m_frames[2] = {nullptr, nullptr};
    std::atomic<int> m_writeIndex{0};
    std::atomic<int> m_receivedFrames{0};
    std::atomic<int> m_lastFrameWidth{0};
    std::atomic<int> m_lastFrameHeight{0};
    std::atomic<bool> m_updateRequired{false};
    std::atomic<int> m_repaintRequests{0};
    std::atomic<int> m_paintedFrames{0};

    QColor m_clearColor = Qt::white;
    GLuint m_textures[3] = {0, 0, 0};
    // What each texture's storage was last specified as: a plane of the
    // same shape is written into it in place, without the driver freeing
    // and allocating the storage again for every picture.
    struct TextureShape {
        GLint internalFormat = 0;
        int width = 0;
        int height = 0;
        GLenum format = 0;
        GLenum type = 0;
        bool operator==(const TextureShape& other) const {
            return internalFormat == other.internalFormat && width == other.width && height == other.height &&
                   format == other.format && type == other.type;
        }
    };
    TextureShape m_textureShapes[3];
    // The whole framebuffer must be cleared before the next picture: the
    // clear colour or the viewport changed. A new size or a new framebuffer
    // (after a resize) asks for it too.
    bool m_fullClearDue = true;
    QSize m_clearedSize;
    GLuint m_clearedFramebuffer = 0;
    bool m_quads = false;
    GLuint m_vertexBuffer = 0;
    bool m_glInitialized = false;
    // paintGL runs: the context is current and must stay so.
    bool m_inPaint = false;
    // Single- and two-channel textures (GL_R8, GL_RG) exist: OpenGL 3.0 or
    // GL_ARB_texture_rg.
    bool m_textureRg = false;

    ShaderProgram m_rgbProgram;
    ShaderProgram m_rgbpProgram;
    ShaderProgram m_nv12Program;
    ShaderProgram m_yuv420pProgram;
    ShaderProgram m_yuv444pProgram;
};

// The main window, set by the program entry; null before and after it.
extern ClientGLWidget* g_clientGLWidget;
