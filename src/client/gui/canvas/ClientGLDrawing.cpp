// What the canvas does inside the OpenGL widget's callbacks: set-up of
// textures, render mode, programs and vertex buffer, and the paint of the
// newest frame with the operation of its colour format.
#include "client/gui/GuiLog.h"
#include "client/gui/canvas/ClientColorText.h"
#include "client/gui/canvas/ClientGLWidget.h"
#include "common/config/ClientConfig.h"
#include "common/core/ZulUtils.h"

#include <QOpenGLContext>

namespace {

// The render mode turns native decoding off once, when the first canvas
// initialises OpenGL.
std::atomic<bool> s_renderModeSettled{false};

} // namespace

void ClientGLWidget::initializeGL() {
    const std::string name = canvasName();
    if (guiDebugOn()) {
        zul::ZulLogger::debug(name + ": Initializing OpenGL");
    }
    const uint32_t start = zul::getTickCount();

    const std::string mode = zul::g_openGLRenderMode.get();
    if (mode == "quads") {
        m_quads = true;
        if (guiDebugOn()) {
            zul::ZulLogger::debug(name + ": Rendering quads");
        }
    } else if (mode == "normal") {
        m_quads = false;
        if (guiDebugOn()) {
            zul::ZulLogger::debug(name + ": Rendering triangles");
        }
    } else {
        m_quads = false;
        zul::ZulLogger::notice(name + ": Turning off OpenGL rendering");
        if (!s_renderModeSettled.exchange(true)) {
            zul::g_useNativeClientDecoder.set(false);
        }
    }

    initializeOpenGLFunctions();
    m_glInitialized = true;
    // The YUV, NV12 and planar-RGB programs sample one- and two-channel
    // textures, which OpenGL 2.1 alone does not have.
    const QPair<int, int> version = context()->format().version();
    m_textureRg = version.first >= 3 || context()->hasExtension("GL_ARB_texture_rg");

    if (guiTraceOn()) {
        zul::ZulLogger::trace(name + ": initial setClearColor: " + colorComponentsText(m_clearColor, ", "));
    }
    applyClearColor();
    // Rows of a plane are packed: chroma rows of odd byte counts and RGB24
    // rows not divisible by 4 are neither sheared nor read past their end.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);

    static const char* const samplerNames[3] = {"texture0", "texture1", "texture2"};
    static const char* const boundLines[3] = {": Bound texture (plane 0/RGB24) ",
                                              ": Bound texture (plane 1) ", ": Bound texture (plane 2) "};
    for (int i = 0; i < 3; ++i) {
        glActiveTexture(GL_TEXTURE0 + i);
        glGenTextures(1, &m_textures[i]);
        // A new texture has no storage, whatever the texture of this unit
        // in an earlier context had (Qt gives the widget a new context when
        // it moves to another window): the next upload must specify it.
        m_textureShapes[i] = TextureShape{};
        glBindTexture(GL_TEXTURE_2D, m_textures[i]);
        if (guiTraceOn()) {
            zul::ZulLogger::trace(name + boundLines[i] + std::to_string(m_textures[i]) + ", '" +
                                  samplerNames[i] + "'");
        }
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        // One opaque rectangle a paint: depth testing would decide nothing,
        // and the framebuffer's depth would have to be cleared for it.
        if (i != 1) {
            glEnable(GL_CULL_FACE);
        }
    }
    // Until the first frame, texture 0 is plain white.
    uploadPlaceholder();

    const uint32_t shadersStart = zul::getTickCount();
    loadShaders();
    const uint32_t shadersTime = zul::tickDiff(zul::getTickCount(), shadersStart);
    if (!m_quads) {
        createVertexArray();
    }
    if (guiDebugOn()) {
        zul::ZulLogger::debug("Initializing OpenGL took " +
                              std::to_string(zul::tickDiff(zul::getTickCount(), start)) +
                              ", loading shaders took " + std::to_string(shadersTime) + "ms");
    }
}

void ClientGLWidget::createVertexArray() {
    static const GLfloat vertices[20] = {-1, -1, 1, 1, 1, 1, -1, 1, 0, 1, 1, 1, 1, 0, 0, -1, 1, 1, 1, 0};
    const std::string name = canvasName();
    const bool trace = guiTraceOn();
    if (trace) {
        zul::ZulLogger::trace(name + ": creating vertex array buffer");
    }
    glGenBuffers(1, &m_vertexBuffer);
    if (trace) {
        zul::ZulLogger::trace(name + ": binding vertex array buffer");
    }
    glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
    if (trace) {
        zul::ZulLogger::trace(name + ": assigning data to buffer");
    }
    glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STATIC_DRAW);
}

void ClientGLWidget::paintGL() {
    m_inPaint = true;
    paintFrame();
    m_inPaint = false;
}

void ClientGLWidget::paintFrame() {
    // What lies outside the page canvas, and everything before a frame, is
    // the clear colour. The framebuffer keeps its content between paints, so
    // a picture needs a clear only when the colour, the viewport or the
    // framebuffer changed; a paint without a picture always clears.
    const bool fullClear = m_fullClearDue || m_clearedSize != size() * devicePixelRatioF() ||
                           m_clearedFramebuffer != defaultFramebufferObject();
    if (m_shuttingDown || !renderingActive) {
        applyClearColor();
        return;
    }
    const int slot = 1 - m_writeIndex.load();
    // Held until the paint has finished with the frame: a producer that
    // wants this slot waits for it. OpenGL has taken the planes' bytes when
    // the uploads return (no pixel buffer is bound), so the paint does not
    // wait for the drawing to finish.
    zul::ZulScopedLock lock(&frameSlotMutex[slot]);
    zul::VideoFrame* frame = m_frames[slot];
    if (frame == nullptr) {
        applyClearColor();
        return;
    }
    if (fullClear) {
        applyClearColor();
    }
    if (m_lastFrameWidth > 0 && m_lastFrameHeight > 0) {
        glViewport(m_viewport[0], m_viewport[1], m_viewport[2], m_viewport[3]);
    }
    if (!m_transparent) {
        setTransparent();
    }
    const bool first = m_paintedFrames == 0 && guiDebugOn();
    const std::string name = first ? canvasName() : std::string();
    bool drawn = false;
    switch (frame->colorScheme()) {
    case zul::ZUL_CF_RGB24:
    case zul::ZUL_CF_RGBA:
    case zul::ZUL_CF_PACKED_RGB10:
        if (first) {
            zul::ZulLogger::debug(name + ": Rendering RGB24 target");
        }
        paintGLRGB(frame);
        drawn = true;
        break;
    case zul::ZUL_CF_GBRP:
        if (first) {
            zul::ZulLogger::debug(name + ": Rendering GBRP target");
        }
        paintGLRGBp(frame);
        drawn = m_rgbpProgram.ready;
        break;
    case zul::ZUL_CF_YUV420P:
        if (first) {
            zul::ZulLogger::debug(name + ": Rendering YUV420p target");
        }
        paintGLYUV420p(frame);
        drawn = m_yuv420pProgram.ready;
        break;
    case zul::ZUL_CF_YUV444P:
        if (first) {
            zul::ZulLogger::debug(name + ": Rendering YUV444p target");
        }
        paintGLYUV444p(frame);
        drawn = m_yuv444pProgram.ready;
        break;
    case zul::ZUL_CF_NV12:
        if (first) {
            zul::ZulLogger::debug(name + ": Rendering NV12 target");
        }
        paintGLNV(frame);
        drawn = m_nv12Program.ready;
        break;
    default:
        zul::ZulLogger::critical(canvasName() + ": Trying to render unsupported color format");
        return;
    }
    if (drawn) {
        ++m_paintedFrames;
    }
    if (!zul::s_useDoubleBuffering.get()) {
        // A single-buffered surface shows nothing of its own between paints.
        update();
    }
}

void ClientGLWidget::uploadTexture(int unit, GLint internalFormat, int w, int h, GLenum format, GLenum type,
                                   const void* pixels) {
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, m_textures[unit]);
    const TextureShape shape{internalFormat, w, h, format, type};
    if (shape == m_textureShapes[unit]) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, format, type, pixels);
        return;
    }
    glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, w, h, 0, format, type, pixels);
    m_textureShapes[unit] = shape;
}

void ClientGLWidget::drawFrame() {
    glActiveTexture(GL_TEXTURE0);
    if (m_quads) {
        submitQuads();
    } else {
        submitTriangles();
    }
}

void ClientGLWidget::drawQuads() {
    submitQuads();
    glFinish();
}

void ClientGLWidget::drawTriangles() {
    submitTriangles();
    glFinish();
}

void ClientGLWidget::submitQuads() {
    glBegin(GL_QUADS);
    glTexCoord2f(0, 1);
    glVertex3f(-1, -1, 0);
    glTexCoord2f(1, 1);
    glVertex3f(1, -1, 0);
    glTexCoord2f(1, 0);
    glVertex3f(1, 1, 0);
    glTexCoord2f(0, 0);
    glVertex3f(-1, 1, 0);
    glEnd();
    glDisable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, 0);
}

void ClientGLWidget::submitTriangles() {
    glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_TRUE, 20, nullptr);
    glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
}

void ClientGLWidget::loadEmptyCanvas() {
    glActiveTexture(GL_TEXTURE0);
    uploadPlaceholder();
}

void ClientGLWidget::paintGLRGB(zul::VideoFrame* frame) {
    if (!renderingActive) {
        return;
    }
    const int w = frame->width();
    const int h = frame->height();
    glActiveTexture(GL_TEXTURE0);
    glEnable(GL_TEXTURE_2D);
    switch (frame->colorScheme()) {
    case zul::ZUL_CF_RGBA:
        uploadTexture(0, GL_RGBA, w, h, GL_RGBA, GL_UNSIGNED_BYTE, frame->data0());
        break;
    case zul::ZUL_CF_PACKED_RGB10:
        uploadTexture(0, GL_RGB10_A2, w, h, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, frame->data0());
        break;
    default:
        uploadTexture(0, GL_RGB, w, h, GL_RGB, GL_UNSIGNED_BYTE, frame->data0());
        break;
    }
    if (!m_quads && m_rgbProgram.ready) {
        glUseProgram(m_rgbProgram.program);
        submitTriangles();
        return;
    }
    // Fixed-function texturing: a program left current by an earlier frame
    // of another format would draw this one with the wrong colour math. In
    // triangle mode without an RGB program this is also the path, so that
    // RGB24, which is always offered, is always drawn.
    glUseProgram(0);
    submitQuads();
}

void ClientGLWidget::uploadThreePlanes(zul::VideoFrame* frame, const ShaderProgram& program, int chromaWidth,
                                       int chromaHeight) {
    uploadTexture(2, GL_R8, chromaWidth, chromaHeight, GL_RED, GL_UNSIGNED_BYTE, frame->data2());
    uploadTexture(1, GL_R8, chromaWidth, chromaHeight, GL_RED, GL_UNSIGNED_BYTE, frame->data1());
    uploadTexture(0, GL_R8, frame->width(), frame->height(), GL_RED, GL_UNSIGNED_BYTE, frame->data0());
    for (int i = 0; i < 3; ++i) {
        glUniform1i(program.samplers[i], i);
    }
}

void ClientGLWidget::paintGLRGBp(zul::VideoFrame* frame) {
    if (!renderingActive || !m_rgbpProgram.ready) {
        return;
    }
    glUseProgram(m_rgbpProgram.program);
    glActiveTexture(GL_TEXTURE0);
    glEnable(GL_TEXTURE_2D);
    uploadThreePlanes(frame, m_rgbpProgram, frame->width(), frame->height());
    drawFrame();
}

void ClientGLWidget::paintGLYUV420p(zul::VideoFrame* frame) {
    if (!renderingActive || !m_yuv420pProgram.ready) {
        return;
    }
    glUseProgram(m_yuv420pProgram.program);
    glActiveTexture(GL_TEXTURE0);
    glEnable(GL_TEXTURE_2D);
    // The decoders store a chroma sample for every started pair of columns
    // and rows.
    uploadThreePlanes(frame, m_yuv420pProgram, zul::chromaWidth420(frame->width()),
                      zul::chromaHeight420(frame->height()));
    drawFrame();
}

void ClientGLWidget::paintGLYUV444p(zul::VideoFrame* frame) {
    if (!renderingActive || !m_yuv444pProgram.ready) {
        return;
    }
    glUseProgram(m_yuv444pProgram.program);
    glActiveTexture(GL_TEXTURE0);
    glEnable(GL_TEXTURE_2D);
    uploadThreePlanes(frame, m_yuv444pProgram, frame->width(), frame->height());
    drawFrame();
}

void ClientGLWidget::paintGLNV(zul::VideoFrame* frame) {
    if (!renderingActive || !m_nv12Program.ready) {
        return;
    }
    glActiveTexture(GL_TEXTURE0);
    glEnable(GL_TEXTURE_2D);
    glUseProgram(m_nv12Program.program);
    uploadTexture(1, GL_RG16, zul::chromaWidth420(frame->width()), zul::chromaHeight420(frame->height()),
                  GL_RG, GL_UNSIGNED_BYTE, frame->data1());
    uploadTexture(0, GL_R8, frame->width(), frame->height(), GL_RED, GL_UNSIGNED_BYTE, frame->data0());
    glUniform1i(m_nv12Program.samplers[0], 0);
    glUniform1i(m_nv12Program.samplers[1], 1);
    drawFrame();
}
