// The canvas widget as a window and as a drawing surface: construction,
// names, the screen-window life cycle, transparency and viewport, the
// double buffer and the operations native threads post to the GUI thread.
#include "client/gui/canvas/ClientGLWidget.h"

#include "client/NativeClient/NativeClient.h"
#include "client/gui/ClientWebView.h"
#include "client/gui/ClientWebViewConnect.h"
#include "client/gui/GuiLog.h"
#include "client/gui/canvas/ClientColorText.h"
#include "common/config/ClientConfig.h"
#include "common/core/ZulUtils.h"

#include <QBoxLayout>
#include <QCloseEvent>
#include <QMetaObject>
#include <QWebEnginePage>

#include <Poco/NumberParser.h>

#include <cctype>

ClientGLWidget* g_clientGLWidget = nullptr;

namespace {

// Canvas ids are unique and increase from 0 in the order of construction.
zul::ZulMutex s_canvasCounterMutex;
int s_canvasCounter = 0;

int nextCanvasId() {
    zul::ZulScopedLock lock(&s_canvasCounterMutex);
    return s_canvasCounter++;
}

} // namespace

ClientGLWidget::ClientGLWidget(bool connectWindow, QWidget* parent)
    : QOpenGLWidget(parent), zul::ZulCanvas(0, 0), m_canvasId(nextCanvasId()), m_connectWindow(connectWindow),
      m_ownsView(connectWindow) {
    // The main window holds the connect window, a screen window a plain view.
    if (connectWindow) {
        m_webView = new ClientWebViewConnect(nullptr, this, m_canvasId);
    } else {
        m_webView = new ClientWebView(nullptr, this, m_canvasId);
    }
    auto* layout = new QBoxLayout(QBoxLayout::LeftToRight);
    layout->setContentsMargins(0, 0, 0, 0);
    setLayout(layout);
    layout->addWidget(m_webView);
    // The framebuffer keeps what was drawn: a paint draws the picture into
    // the page's canvas rectangle and leaves the rest, cleared once, alone
    // (the default would clear the whole framebuffer twice a picture).
    setUpdateBehavior(QOpenGLWidget::PartialUpdate);
}

ClientGLWidget::~ClientGLWidget() {
    const std::string name = canvasName();
    if (guiDebugOn()) {
        zul::ZulLogger::debug(name + ": Deleting ClientGLWidget");
    }
    if (g_clientGLWidget == this) {
        g_clientGLWidget = nullptr;
    }
    if (m_webView) {
        m_webView->forgetHeldPicture();
    }
    if (m_glInitialized && context() != nullptr) {
        makeCurrent();
        unloadShaders();
        doneCurrent();
    }
    deleteFrameArray();
    if (m_ownsView && m_webView) {
        delete m_webView.data();
    }
    if (guiDebugOn()) {
        zul::ZulLogger::debug(name + ": ClientGLWidget deleted");
    }
}

ClientWebView* ClientGLWidget::webView() const {
    return m_webView.data();
}

// ------------------------------------------------------------------ names

std::string ClientGLWidget::canvasName() {
    zul::ZulScopedLock lock(&m_nameMutex);
    if (m_nameSet) {
        return m_name;
    }
    return "GLWidget_" + std::to_string(m_canvasId);
}

void ClientGLWidget::setScreenIdx(int idx) {
    std::string oldName;
    std::string newName;
    {
        zul::ZulScopedLock lock(&m_nameMutex);
        if (idx == screenIdx.load()) {
            return;
        }
        oldName = m_nameSet ? m_name : "GLWidget_" + std::to_string(m_canvasId);
        screenIdx = idx;
        m_nameSet = true;
        m_name = "GLWidget_" + std::to_string(m_canvasId);
        if (idx == -42) {
            m_name += " (crtl)";
        } else if (idx != -1) {
            m_name += " (" + std::to_string(idx) + ")";
        }
        newName = m_name;
    }
    if (guiDebugOn()) {
        zul::ZulLogger::debug(newName + " <= " + oldName);
    }
}

// ------------------------------------------------------ screen windows

bool ClientGLWidget::screenFromUrl(const std::string& url, int& screen) {
    const std::string::size_type eq = url.find('=');
    if (eq == std::string::npos || eq == 0) {
        return false;
    }
    // Only digits: a sign would turn a page's "=-42" into the main window's
    // label, and letters are no screen at all.
    std::string::size_type end = eq + 1;
    while (end < url.size() && std::isdigit(static_cast<unsigned char>(url[end]))) {
        ++end;
    }
    if (end == eq + 1) {
        return false;
    }
    int value = 0;
    if (!Poco::NumberParser::tryParse(url.substr(eq + 1, end - eq - 1), value)) {
        return false;
    }
    screen = value;
    return true;
}

std::string ClientGLWidget::screenWindowTitle(int screen, const QUrl& url) {
    // Scheme, host and port only: user information in the address must not
    // reach a window title.
    const std::string origin =
        url.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
            .toString()
            .toStdString();
    std::string title = "Screen " + std::to_string(screen) + " - " + origin + " - " + "Orvale Client";
    if (!zul::g_titleWarning.empty()) {
        title = zul::g_titleWarning + "  -  " + title;
    }
    return title;
}

void ClientGLWidget::loadFinished(bool ok) {
    if (!ok) {
        if (guiDebugOn()) {
            zul::ZulLogger::debug(canvasName() + ": Loading still unsuccessful.");
        }
        return;
    }
    if (!m_webView || m_shuttingDown) {
        return;
    }
    pageLoaded(m_webView->url());
}

void ClientGLWidget::pageLoaded(const QUrl& url) {
    const std::string name = canvasName();
    const std::string text = url.toString().toStdString();
    if (guiDebugOn()) {
        zul::ZulLogger::debug(name + ": Child window connected with URL " + text);
    }
    if (m_registered) {
        // A reload must not file the canvas again: a decoder may have taken
        // it out of the registry, and both would hold it.
        if (guiDebugOn()) {
            zul::ZulLogger::debug(name + ": Window registered already, not adding it again");
        }
        return;
    }
    int screen = 0;
    if (!screenFromUrl(text, screen)) {
        if (guiDebugOn()) {
            zul::ZulLogger::debug(name + ": No screen number in URL, window not registered");
        }
        return;
    }
    if (guiTraceOn()) {
        zul::ZulLogger::trace(name + ": Adding canvas " + std::to_string(screen));
    }
    m_registered = true;
    setScreenIdx(screen);
    zul::NativeClient::addCanvas(this);
    if (m_webView) {
        m_webView->setWindowTitle(QString::fromStdString(screenWindowTitle(screen, url)));
    }
}

void ClientGLWidget::closeEvent(QCloseEvent* event) {
    m_shuttingDown = true;
    const std::string name = canvasName();
    const int index = screenIdx.load();
    if (this == g_clientGLWidget) {
        if (guiDebugOn()) {
            zul::ZulLogger::debug(name + ": Received close-event, main window");
        }
    } else if (index >= 0) {
        if (guiDebugOn()) {
            zul::ZulLogger::debug(name + ": Received close-event, screen " + std::to_string(index));
        }
        zul::NativeClient::setScreenClosed(index);
    } else if (guiDebugOn()) {
        zul::ZulLogger::debug(name + ": Close-event during start up of window, ignoring ...");
    }
    if (m_webView) {
        ClientWebView* view = m_webView.data();
        if (layout() != nullptr) {
            layout()->removeWidget(view);
        }
        view->setParent(nullptr);
        view->setIsShuttingDown();
        // A screen window's view is deleted on close; m_webView then reads
        // null.
        view->close();
    }
    // The page's processes get a moment to wind down before the window goes.
    zul::sleepMS(100);
    QOpenGLWidget::closeEvent(event);
}

void ClientGLWidget::cleanup() {
    if (m_webView) {
        m_webView->cleanup();
    }
}

// ------------------------------------------ transparency, colour, viewport

void ClientGLWidget::setGlViewPort(int x, int y, int width, int height) {
    if (x == m_viewport[0] && y == m_viewport[1] && width == m_viewport[2] && height == m_viewport[3]) {
        return;
    }
    m_viewport[0] = x;
    m_viewport[1] = y;
    m_viewport[2] = width;
    m_viewport[3] = height;
    // The picture's old place shows the clear colour again.
    m_fullClearDue = true;
    if (guiTraceOn()) {
        zul::ZulLogger::trace(canvasName() + ": Viewport changed to " + std::to_string(x) + " " +
                              std::to_string(y) + " / W:" + std::to_string(width) +
                              ", H:" + std::to_string(height));
    }
}

void ClientGLWidget::getGlViewPort(int& x, int& y, int& width, int& height) {
    x = m_viewport[0];
    y = m_viewport[1];
    width = m_viewport[2];
    height = m_viewport[3];
}

void ClientGLWidget::setClearColor(const QColor& color) {
    if (guiTraceOn()) {
        zul::ZulLogger::trace("setClearColor from: (" + colorComponentsText(m_clearColor, ", ") + ") to (" +
                              colorComponentsText(color, ", ") + ")");
    }
    if (color != m_clearColor) {
        m_fullClearDue = true;
    }
    m_clearColor = color;
}

void ClientGLWidget::applyClearColorOutsidePaint() {
    if (!m_glInitialized || context() == nullptr) {
        return;
    }
    if (m_inPaint) {
        applyClearColor();
        return;
    }
    makeCurrent();
    applyClearColor();
    doneCurrent();
}

void ClientGLWidget::applyClearColor() {
    glClearColor(static_cast<GLfloat>(m_clearColor.redF()), static_cast<GLfloat>(m_clearColor.greenF()),
                 static_cast<GLfloat>(m_clearColor.blueF()), static_cast<GLfloat>(m_clearColor.alphaF()));
    // Nothing is depth- or stencil-tested: the colour is all there is.
    glClear(GL_COLOR_BUFFER_BIT);
    m_fullClearDue = false;
    m_clearedSize = size() * devicePixelRatioF();
    m_clearedFramebuffer = defaultFramebufferObject();
}

void ClientGLWidget::setTransparent() {
    if (m_webView && !m_shuttingDown && m_webView->page()->backgroundColor() != QColor(Qt::transparent)) {
        if (guiDebugOn()) {
            zul::ZulLogger::debug(canvasName() + ": setTransparent()");
        }
        m_webView->setAttribute(Qt::WA_TranslucentBackground);
        m_webView->page()->setBackgroundColor(Qt::transparent);
        applyClearColorOutsidePaint();
    }
    m_transparent = true;
}

void ClientGLWidget::unsetTransparent() {
    if (guiDebugOn()) {
        zul::ZulLogger::debug(canvasName() + ": unsetTransparent()");
    }
    if (m_webView && !m_shuttingDown) {
        m_webView->setAttribute(Qt::WA_TranslucentBackground, false);
        m_webView->page()->setBackgroundColor(Qt::black);
    }
    setClearColor(Qt::white);
    applyClearColorOutsidePaint();
    m_transparent = false;
}

// ------------------------------------------------------------ double buffer

bool ClientGLWidget::supports(zul::ZulColorFormat format) {
    switch (format) {
    case zul::ZUL_CF_YUV420P:
        return m_yuv420pProgram.ready;
    case zul::ZUL_CF_YUV444P:
        return m_yuv444pProgram.ready;
    case zul::ZUL_CF_NV12:
        return m_nv12Program.ready;
    case zul::ZUL_CF_RGB24:
        return true;
    case zul::ZUL_CF_GBRP:
        return m_rgbpProgram.ready;
    default:
        return false;
    }
}

void ClientGLWidget::renderVideoFrame(zul::VideoFrame* frame) {
    if (frame == nullptr) {
        return;
    }
    // The uploads take whole planes with rows of exactly the picture width:
    // a frame with padded rows is drawn from a compact copy.
    zul::VideoFrame* received = nullptr;
    if (!frame->planesCompact()) {
        zul::VideoFrame* copy =
            zul::s_decodedFrameAllocator.allocFrame(frame->colorScheme(), frame->width(), frame->height());
        auto* decoded = dynamic_cast<zul::DecodedVideoFrame*>(copy);
        if (decoded == nullptr || !decoded->copy(frame)) {
            zul::ZulLogger::error(canvasName() + ": Can't copy a " + std::to_string(frame->width()) + "x" +
                                  std::to_string(frame->height()) + " frame of color format " +
                                  std::to_string(frame->colorScheme()) + " for drawing, frame dropped");
            zul::VideoFrame::deleteVideoFrame(copy);
            zul::VideoFrame::deleteVideoFrame(frame);
            return;
        }
        received = frame;
        frame = copy;
    }
    zul::VideoFrame* previous = nullptr;
    {
        // One producer at a time per canvas: the write index changes only
        // here.
        const int slot = m_writeIndex.load();
        zul::ZulScopedLock lock(&frameSlotMutex[slot]);
        previous = m_frames[slot];
        m_frames[slot] = frame;
        if (frame->width() != m_lastFrameWidth || frame->height() != m_lastFrameHeight) {
            m_lastFrameWidth = frame->width();
            m_lastFrameHeight = frame->height();
        }
        m_writeIndex = 1 - slot;
    }
    ++m_receivedFrames;
    // The GUI thread hears of a new frame at once instead of looking every
    // millisecond (which cost a tenth of a core with no video at all). One
    // call is queued per raised flag, so frames that come faster than the
    // GUI thread paints still ask for one repaint; a call queued for a
    // widget that is deleted meanwhile is dropped with it.
    if (!m_updateRequired.exchange(true)) {
        QMetaObject::invokeMethod(
            this, [this] { scheduleUpdate(); }, Qt::QueuedConnection);
    }
    zul::VideoFrame::deleteVideoFrame(previous);
    zul::VideoFrame::deleteVideoFrame(received);
}

zul::VideoFrame* ClientGLWidget::frameInSlot(int slot) {
    zul::ZulScopedLock lock(&frameSlotMutex[slot & 1]);
    return m_frames[slot & 1];
}

void ClientGLWidget::scheduleUpdate() {
    if (m_updateRequired.exchange(false)) {
        ++m_repaintRequests;
        // An opaque web view covers the whole widget, and Qt does not repaint
        // what an opaque child covers: without this the first frame would
        // never reach paintGL, which is where the view became transparent.
        if (!m_transparent && !m_shuttingDown && renderingActive && m_lastFrameWidth > 0) {
            setTransparent();
        }
        update();
    }
}

void ClientGLWidget::setRenderingInactive() {
    {
        zul::ZulScopedLock lock(&frameSlotMutex[0]);
        renderingActive = false;
    }
    deleteFrameArray();
}

void ClientGLWidget::deleteFrameArray() {
    for (int slot = 0; slot < 2; ++slot) {
        zul::VideoFrame* frame = nullptr;
        {
            zul::ZulScopedLock lock(&frameSlotMutex[slot]);
            frame = m_frames[slot];
            m_frames[slot] = nullptr;
        }
        zul::VideoFrame::deleteVideoFrame(frame);
    }
}

// ------------------------------------------------------- posted operations
//
// Native threads may not touch widgets or OpenGL: the work is queued to the
// GUI thread and dropped there when the widget is gone before it runs.

void ClientGLWidget::clearScreen() {
    if (guiDebugOn()) {
        zul::ZulLogger::debug(canvasName() + ": Clearing screen");
    }
    QMetaObject::invokeMethod(
        this, [this] { clearScreenThread(); }, Qt::QueuedConnection);
}

void ClientGLWidget::refreshScreen() {
    if (m_shuttingDown) {
        return;
    }
    if (guiDebugOn()) {
        zul::ZulLogger::debug(canvasName() + ": Refresh screen");
    }
    QMetaObject::invokeMethod(
        this, [this] { refreshScreenThread(); }, Qt::QueuedConnection);
}

void ClientGLWidget::deleteObject() {
    if (guiDebugOn()) {
        zul::ZulLogger::debug(canvasName() + ": Delete object");
    }
    QMetaObject::invokeMethod(
        this, [this] { deleteObjectThread(); }, Qt::QueuedConnection);
}

bool ClientGLWidget::doResize(unsigned w, unsigned h) {
    if (m_shuttingDown) {
        return true;
    }
    // Posted to the widget rather than to the view: the view may be deleted
    // on the GUI thread at any moment, the widget outlives it.
    QMetaObject::invokeMethod(
        this,
        [this, w, h] {
            if (m_webView && !m_shuttingDown) {
                m_webView->resize(static_cast<int>(w), static_cast<int>(h));
            }
        },
        Qt::QueuedConnection);
    zul::ZulCanvas::width = w;
    zul::ZulCanvas::height = h;
    return true;
}

void ClientGLWidget::uploadPlaceholder() {
    static uint8_t placeholder[64];
    std::fill(placeholder, placeholder + sizeof(placeholder), 255);
    glBindTexture(GL_TEXTURE_2D, m_textures[0]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, 8, 8, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, placeholder);
    m_textureShapes[0] = TextureShape{GL_LUMINANCE, 8, 8, GL_LUMINANCE, GL_UNSIGNED_BYTE};
    glBindTexture(GL_TEXTURE_2D, m_textures[0]);
}

void ClientGLWidget::clearScreenThread() {
    if (guiDebugOn()) {
        zul::ZulLogger::debug(canvasName() + ": Clearing screen, thread");
    }
    if (m_transparent) {
        unsetTransparent();
    }
    if (m_glInitialized && context() != nullptr) {
        makeCurrent();
        glActiveTexture(GL_TEXTURE0);
        uploadPlaceholder();
        doneCurrent();
    }
    m_lastFrameWidth = 0;
    m_lastFrameHeight = 0;
    deleteFrameArray();
    update();
}

void ClientGLWidget::refreshScreenThread() {
    if (guiDebugOn()) {
        zul::ZulLogger::debug(canvasName() + ": Refresh screen, thread");
    }
    if (m_webView && !m_shuttingDown) {
        m_webView->redrawWindow();
    }
}

void ClientGLWidget::deleteObjectThread() {
    if (this == g_clientGLWidget) {
        // The main window lives until the application object ends, which
        // deletes it; deleting it here would leave that a dangling pointer.
        zul::ZulLogger::notice(canvasName() + ": Not deleting the main window, clearing it instead");
        clearScreenThread();
        return;
    }
    if (guiDebugOn()) {
        zul::ZulLogger::debug(canvasName() + ": Deleting object");
    }
    deleteLater();
}
