// Full screen, its controls in the page, the zoom that fits a large remote
// screen onto the display, the first window size, the window operations on
// the view and its canvas widget together, the delayed redraw and the
// automatic resize to the page's content when the remote frame size changes.
#include "client/gui/ClientWebView.h"
#include "client/gui/GuiLog.h"
#include "client/gui/canvas/ClientGLWidget.h"
#include "common/config/ClientConfig.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QScreen>
#include <QWebEnginePage>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

bool s_initialPageSaved = false;
int s_initialWindowFlags = -1;
int s_initialWidth = 0;
int s_initialHeight = 0;
int s_initialCanvasWindowFlags = -1;

// The page answers the content-size query in a few hundred milliseconds even
// on a busy machine; past this the window is drawn again without it.
constexpr int kDefaultFreezeLimitMs = 2000;
int s_freezeLimitMs = kDefaultFreezeLimitMs;

// Qt ignores zoom factors below this.
constexpr double kMinimumZoom = 0.25;
// Content sizes the page reports are trusted up to this many pixels.
constexpr double kContentLimit = 1 << 24;

void fsDebug(const std::string& text) {
    if (guiDebugOn()) {
        zul::ZulLogger::debug(text);
    }
}

const char* const kHasCanvasScript = "if (document.body && document.getElementById('canvas')) {"
                                     "  JSON.stringify({'hasCanvas': 1});"
                                     "} else {"
                                     "  JSON.stringify({'hasCanvas': 0});"
                                     "}";

// The content size of the body as the page's scroll library knows it; its
// instance offers it through getState() or, in older versions, as a state
// member.
const char* const kContentSizeScript =
    "(function () {"
    "  if (!document.body || typeof OverlayScrollbars !== 'function') { return undefined; }"
    "  var instance = OverlayScrollbars(document.body);"
    "  if (!instance) { return undefined; }"
    "  var state = typeof instance.getState === 'function' ? instance.getState() : instance.state;"
    "  if (!state || !state.contentScrollSize) { return undefined; }"
    "  return JSON.stringify({'scrollWidth': state.contentScrollSize.width,"
    " 'scrollHeight': state.contentScrollSize.height});"
    "})();";

const char* const kControlsCommonStyle =
    "z-index: 2147483647; position: absolute; left: 50%; transform: translateX(-50%); font-family: Arial, "
    "sans-serif; font-size: 20px; background-color: rgba(51, 51, 51, 0.8); color: rgba(241, 241, 241, 1.0); ";

// The removal works on a page that never had the controls, and clears the
// global so that a later removal finds nothing to destroy.
const char* const kControlsRemovalScript =
    "(function () {"
    "  if (typeof __NCFSControl !== 'undefined' && __NCFSControl) {"
    "    __NCFSControl.destroy('__ncfsDialog');"
    "    __NCFSControl.destroy('__ncfsExitBtn');"
    "    document.removeEventListener('mousemove', __NCFSControl.mouseMoveHandler);"
    "    __NCFSControl = null;"
    "  }"
    "})();";

int contentPixels(const QJsonValue& value, double zoom) {
    double scaled = std::trunc(value.toDouble(0.0)) * zoom;
    if (!std::isfinite(scaled) || scaled < 0.0) {
        return 0;
    }
    return static_cast<int>(std::min(scaled, kContentLimit));
}

} // namespace

// ------------------------------------------------------------ full screen

void ClientWebView::enableFullScreen() {
    fsDebug("ClientDebug: enableFullScreen()");
    fsDebug(logName() + ": Enable FullScreen");
    setJSFullScreenProperty(true);
    // Only the change into full screen saves: a second entry would save the
    // full-screen geometry and lose the one to return to.
    if (!m_fullScreen) {
        m_savedWindowFlags = static_cast<int>(windowFlags());
        m_savedGeometry = saveGeometry();
        if (m_glWidget != nullptr) {
            m_glWidget->m_savedWindowFlags = static_cast<int>(m_glWidget->windowFlags());
            m_glWidget->m_savedGeometry = m_glWidget->saveGeometry();
        }
    }
    m_fullScreen = true;
    QWebEngineView::showFullScreen();
    if (m_glWidget != nullptr) {
        m_glWidget->showFullScreen();
    }
    updateZoomFactor();
    showFullScreenControls(true);
}

void ClientWebView::disableFullScreen() {
    fsDebug(logName() + ": Disable FullScreen");
    setJSFullScreenProperty(false);
    m_fullScreen = false;
    if (m_savedWindowFlags != -1) {
        QWebEngineView::setWindowFlags(static_cast<Qt::WindowFlags>(m_savedWindowFlags));
        restoreGeometry(m_savedGeometry);
    }
    if (m_glWidget != nullptr && m_glWidget->m_savedWindowFlags != -1) {
        m_glWidget->setWindowFlags(static_cast<Qt::WindowFlags>(m_glWidget->m_savedWindowFlags));
        m_glWidget->restoreGeometry(m_glWidget->m_savedGeometry);
    }
    QWebEngineView::showNormal();
    if (m_glWidget != nullptr) {
        m_glWidget->showNormal();
    }
    updateZoomFactor();
    hideFullScreenControls();
}

void ClientWebView::acceptFullScreen(QWebEngineFullScreenRequest request) {
    fsDebug(logName() + ": FullScreen Change Request");
    setJSFullScreenProperty(!m_fullScreen);
    // The page's own full-screen element is not used: the client switches
    // its window and tells the page through the properties.
    request.accept();
    request.reject();
    if (m_fullScreen) {
        disableFullScreen();
    } else {
        enableFullScreen();
    }
}

std::string ClientWebView::fullScreenControlsScript(bool showNotice) {
    std::string script;
    script += "function __NativeClientFullScreenControl() {";
    script += "  var self = this;";
    script += "  this.timer = null;";
    script += "  this.destroy = function (id) {";
    script += "    var element = document.getElementById(id);";
    script += "    if (element) {";
    script += "      if (element.timer) { clearTimeout(element.timer); element.timer = null; }";
    script += "      if (element.parentNode) { element.parentNode.removeChild(element); }";
    script += "    }";
    script += "  };";
    script += "  this.destroy('__ncfsExitBtn');";
    script += "  var common = '" + std::string(kControlsCommonStyle) + "';";
    script += "  var button = document.createElement('button');";
    script += "  button.id = '__ncfsExitBtn';";
    script += "  button.setAttribute('style', common + 'box-sizing: border-box; top: -" + std::to_string(84) +
              "px; width: " + std::to_string(42) + "px; height: " + std::to_string(42) +
              "px; border-width: 11px; border-style: solid; border-color: #333; border-radius: 100%; "
              "background: linear-gradient(-45deg, transparent 0%, transparent 46%, white 46%,  white "
              "56%,transparent 56%, transparent 100%), linear-gradient(45deg, transparent 0%, transparent 46%, "
              "white 46%,  white 56%,transparent 56%, transparent 100%); background-color: #333; box-shadow: "
              "0px 0px 5px 2px rgba(0, 0, 0, 0.5); transition: all 0.3s ease; ');";
    script += "  button.addEventListener('click', function () { document.documentElement.requestFullscreen(); });";
    script += "  document.body.appendChild(button);";
    script += "  var notice = document.createElement('span');";
    script += "  notice.id = '__ncfsDialog';";
    script += std::string("  notice.setAttribute('style', common + 'top: 42px; padding: 16px 32px; pointer-events: "
                          "none; ") +
              (showNotice ? "" : "display: none; ") + "');";
    script += "  notice.innerHTML = 'Press <span id=\"__ncfsHighlight\">Ctrl + F11</span> to exit full screen';";
    script += "  document.body.appendChild(notice);";
    script += "  document.getElementById('__ncfsHighlight').setAttribute('style', 'border: solid 2px; padding: "
              "8px; ');";
    script += "  notice.timer = setTimeout(function () { self.destroy('__ncfsDialog'); }, 4000);";
    script += "  this.mouseMoveHandler = function (e) {";
    script += "    var exit = document.getElementById('__ncfsExitBtn');";
    script += "    if (!exit) { return; }";
    script += "    if (e.clientY === 0) {";
    script += "      self.destroy('__ncfsDialog');";
    script += "      setTimeout(function () { exit.style.transform = 'translate(-50%, 300%)'; }, 0);";
    script += "      if (exit.timer) { clearTimeout(exit.timer); }";
    script += "      exit.timer = setTimeout(function () {";
    script += "        exit.timer = null;";
    script += "        exit.style.transform = 'translate(-50%, -300%)';";
    script += "      }, 4000);";
    script += "    } else if (e.clientY >= 126) {";
    script += "      if (exit.timer) { clearTimeout(exit.timer); exit.timer = null; }";
    script += "      exit.style.transform = 'translate(-50%, -300%)';";
    script += "    }";
    script += "  };";
    script += "  document.addEventListener('mousemove', this.mouseMoveHandler);";
    script += "}";
    script += "var __NCFSControl = new __NativeClientFullScreenControl();";
    return script;
}

const char* ClientWebView::fullScreenControlsRemovalScript() {
    return kControlsRemovalScript;
}

void ClientWebView::showFullScreenControls(bool showNotice) {
    fsDebug("ClientDebug: showFullScreenControls()");
    if (zul::s_kioskMode.get()) {
        return;
    }
    m_fullScreenControlsShown = true;
    runScript(fullScreenControlsScript(showNotice));
}

void ClientWebView::hideFullScreenControls() {
    fsDebug("ClientDebug: hideFullScreenControls()");
    if (m_fullScreenControlsShown) {
        runScript(kControlsRemovalScript);
        m_fullScreenControlsShown = false;
    } else {
        fsDebug("ClientDebug: fullscreencontrols not enabled.");
    }
}

double ClientWebView::fullScreenZoom(int screenWidth, int screenHeight, int frameWidth, int frameHeight) {
    if (frameWidth <= 0 || frameHeight <= 0 || screenWidth <= 0 || screenHeight <= 0) {
        return 1.0;
    }
    const double sx = static_cast<double>(screenWidth) / frameWidth;
    const double sy = static_cast<double>(screenHeight) / frameHeight;
    if (sx >= 1.0 && sy >= 1.0) {
        return 1.0;
    }
    return std::max(kMinimumZoom, std::min(sx, sy));
}

void ClientWebView::updateZoomFactor() {
    if (!m_fullScreen) {
        setZoomFactor(1.0);
        return;
    }
    QScreen* shown = screen();
    if (shown == nullptr || m_glWidget == nullptr) {
        // No canvas, no frame size: the page stays at its own size.
        setZoomFactor(1.0);
        return;
    }
    const QRect area = shown->geometry();
    setZoomFactor(fullScreenZoom(area.width(), area.height(), m_glWidget->lastFrameWidth(),
                                 m_glWidget->lastFrameHeight()));
}

// ------------------------------------------------------------ first size

bool ClientWebView::saveInitialPageParameter() {
    if (s_initialPageSaved) {
        return false;
    }
    if (guiTraceOn()) {
        zul::ZulLogger::trace(logName() + ": Saving initial geometry");
    }
    s_initialWindowFlags = static_cast<int>(windowFlags());
    s_initialWidth = width();
    s_initialHeight = height();
    s_initialCanvasWindowFlags = m_glWidget != nullptr ? static_cast<int>(m_glWidget->windowFlags()) : -1;
    s_initialPageSaved = true;
    return true;
}

bool ClientWebView::initialPageSaved() {
    return s_initialPageSaved;
}

QSize ClientWebView::initialSize() {
    return QSize(s_initialWidth, s_initialHeight);
}

void ClientWebView::resetWindowDimensions(bool useSavedSize) {
    fsDebug(logName() + ": Setting screen to initial size");
    setJSFullScreenProperty(false);
    m_fullScreen = false;
    // Flags first: Qt hides a widget whose flags change, so showing must
    // come after.
    if (s_initialPageSaved) {
        QWebEngineView::setWindowFlags(static_cast<Qt::WindowFlags>(s_initialWindowFlags));
        if (m_glWidget != nullptr && s_initialCanvasWindowFlags != -1) {
            m_glWidget->setWindowFlags(static_cast<Qt::WindowFlags>(s_initialCanvasWindowFlags));
        }
    }
    QWebEngineView::showNormal();
    if (m_glWidget != nullptr) {
        m_glWidget->showNormal();
    }
    updateZoomFactor();
    hideFullScreenControls();
    int w = 780;
    int h = 560;
    if (!useSavedSize) {
        fsDebug("ClientDebug: " + logName() + ": Setting window to defaulted setting (signout)");
    } else {
        w = s_initialWidth;
        h = s_initialHeight;
        fsDebug("ClientDebug: " + logName() + ": Setting window to saved values " + std::to_string(w) + "x" +
                std::to_string(h));
    }
    QWebEngineView::resize(w, h);
    if (m_glWidget != nullptr) {
        m_glWidget->resize(w, h);
    }
}

// ------------------------------------------------------------ window operations

void ClientWebView::setWindowFlags(Qt::WindowFlags flags) {
    QWebEngineView::setWindowFlags(flags);
    if (m_glWidget != nullptr) {
        m_glWidget->setWindowFlags(flags);
    }
}

void ClientWebView::showFullScreen() {
    QWebEngineView::showFullScreen();
    if (m_glWidget != nullptr) {
        m_glWidget->showFullScreen();
    }
    updateZoomFactor();
}

void ClientWebView::showNormal() {
    QWebEngineView::showNormal();
    if (m_glWidget != nullptr) {
        m_glWidget->showNormal();
    }
    updateZoomFactor();
}

void ClientWebView::showMaximized() {
    QWebEngineView::showMaximized();
    if (m_glWidget != nullptr) {
        m_glWidget->showMaximized();
    }
    updateZoomFactor();
}

void ClientWebView::showMinimized() {
    QWebEngineView::showMinimized();
    if (m_glWidget != nullptr) {
        m_glWidget->showMinimized();
    }
    updateZoomFactor();
}

void ClientWebView::show() {
    QWebEngineView::show();
    if (m_glWidget != nullptr) {
        m_glWidget->show();
    }
    updateZoomFactor();
}

void ClientWebView::setMinimumSize(const QSize& size) {
    QWebEngineView::setMinimumSize(size);
    if (m_glWidget != nullptr) {
        m_glWidget->setMinimumSize(size);
    }
}

void ClientWebView::setMinimumSize(int width, int height) {
    setMinimumSize(QSize(width, height));
}

void ClientWebView::setMaximumSize(const QSize& size) {
    QWebEngineView::setMaximumSize(size);
    if (m_glWidget != nullptr) {
        m_glWidget->setMaximumSize(size);
    }
}

void ClientWebView::setMaximumSize(int width, int height) {
    setMaximumSize(QSize(width, height));
}

void ClientWebView::setWindowTitle(const QString& title) {
    QWebEngineView::setWindowTitle(title);
    if (m_glWidget != nullptr) {
        m_glWidget->setWindowTitle(title);
    }
}

void ClientWebView::resize(int width, int height) {
    fsDebug(logName() + ": Resize window to: " + std::to_string(width) + " x " + std::to_string(height));
    QWebEngineView::resize(width, height);
    if (m_glWidget != nullptr) {
        m_glWidget->resize(width, height);
    }
    if (m_fullScreen) {
        setJSFullScreenProperty(true);
        enableFullScreen();
    }
}

void ClientWebView::setFixedSize(int width, int height) {
    fsDebug(logName() + ": SetFixedSize of window to: " + std::to_string(width) + " x " + std::to_string(height));
    QWebEngineView::setFixedSize(width, height);
    if (m_glWidget != nullptr) {
        m_glWidget->setFixedSize(width, height);
    }
}

void ClientWebView::move(const QPoint& point) {
    QWebEngineView::move(point);
    if (m_glWidget != nullptr) {
        m_glWidget->move(point);
    }
}

void ClientWebView::move(int x, int y) {
    move(QPoint(x, y));
}

void ClientWebView::adjustSize() {
    QWebEngineView::adjustSize();
    if (m_glWidget != nullptr) {
        m_glWidget->adjustSize();
    }
}

void ClientWebView::redrawWindow() {
    if (m_isShuttingDown) {
        return;
    }
    if (m_fullScreen) {
        updateZoomFactor();
        return;
    }
    fsDebug(logName() + ": Redrawing window");
    // Hiding and showing again makes the compositor take the page and the
    // picture beneath it anew.
    QWebEngineView::hide();
    QWebEngineView::show();
    if (m_glWidget != nullptr) {
        m_glWidget->show();
    }
    updateZoomFactor();
}

// ------------------------------------------------------------ automatic resize

void ClientWebView::startImageResizeTimer() {
    fsDebug(logName() + ": Starting resize timer");
    m_imageResizeTimer = new ImageResizeTimer(this);
    connect(m_imageResizeTimer, &QTimer::timeout, m_imageResizeTimer, &ImageResizeTimer::handleImageResize);
    m_imageResizeTimer->start(500);
}

void ClientWebView::stopImageResizeTimer() {
    if (m_imageResizeTimer == nullptr) {
        return;
    }
    fsDebug(logName() + ": Stopping resize timer");
    m_imageResizeTimer->stop();
    delete m_imageResizeTimer;
    m_imageResizeTimer = nullptr;
}

ImageResizeTimer::ImageResizeTimer(ClientWebView* view) : QTimer(view) {}

ClientWebView* ImageResizeTimer::view() const {
    return qobject_cast<ClientWebView*>(parent());
}

void ImageResizeTimer::handleImageResize() {
    ClientWebView* v = view();
    if (v == nullptr || v->m_isShuttingDown || v->m_glWidget == nullptr) {
        return;
    }
    const int width = v->m_glWidget->lastFrameWidth();
    const int height = v->m_glWidget->lastFrameHeight();
    if (width <= 0 || height <= 0 || (width == v->m_lastFrameWidth && height == v->m_lastFrameHeight)) {
        return;
    }
    // A picture that is about to be drawn reaches the screen first: the
    // window is not drawn while the page is measured, and the first picture
    // of a stream would wait for the page's answer. Checked again at the
    // next tick.
    ClientGLWidget* canvas = v->m_glWidget;
    if (canvas->renderingActive && canvas->isVisible() && canvas->paintedFrameCount() == 0) {
        return;
    }
    fsDebug(v->logName() + ": Detected canvas resize from " + std::to_string(v->m_lastFrameWidth) + ", " +
            std::to_string(v->m_lastFrameHeight) + " to " + std::to_string(width) + ", " + std::to_string(height));
    v->m_lastFrameWidth = width;
    v->m_lastFrameHeight = height;
    v->m_redrawTimer.start();
    autoResizeWindow();
}

void ImageResizeTimer::autoResizeWindow() {
    ClientWebView* v = view();
    if (v == nullptr || v->m_isShuttingDown) {
        return;
    }
    if (v->m_fullScreen) {
        v->updateZoomFactor();
        return;
    }
    v->runScript(kHasCanvasScript, &ClientWebView::onHasCanvasReply);
}

void ClientWebView::onHasCanvasReply(const QVariant& result) {
    if (m_isShuttingDown || result.isNull() || !result.isValid()) {
        return;
    }
    const QJsonObject reply = QJsonDocument::fromJson(result.toString().toUtf8()).object();
    if (reply.value("hasCanvas").toInt(0) != 1) {
        fsDebug("Skipping view autoresize");
        return;
    }
    if (m_fullScreen) {
        // Full screen came while the query ran: only the zoom follows.
        updateZoomFactor();
        return;
    }
    fsDebug("Attempting view autoresize");
    const int w0 = width();
    const int h0 = height();
    // The page is measured with its view at its smallest. Only the view
    // shrinks: the window keeps its size and what it shows until the answer,
    // so the desktop behind it never shows through and the page laid out
    // small is never seen. The view's own minimum still applies, so the
    // page sees the size it always saw here.
    freezeWindow();
    fsDebug(logName() + ": Resize window to: 1 x 1");
    QWebEngineView::resize(1, 1);
    QWebEnginePage* current = m_page.data();
    if (current == nullptr) {
        resize(w0, h0);
        thawWindow();
        return;
    }
    QPointer<ClientWebView> self(this);
    current->runJavaScript(QString::fromLatin1(kContentSizeScript), [self, w0, h0](const QVariant& size) {
        if (self) {
            self->onAutoResizeReply(size, w0, h0);
        }
    });
}

void ClientWebView::onAutoResizeReply(const QVariant& result, int w0, int h0) {
    // Whichever way this ends, the window is drawn again once the view and
    // the window have their sizes.
    struct Thaw {
        ClientWebView* view;
        ~Thaw() { view->thawWindow(); }
    } thaw{this};
    if (m_isShuttingDown || result.isNull() || !result.isValid()) {
        resize(w0, h0);
        return;
    }
    if (m_fullScreen) {
        updateZoomFactor();
        return;
    }
    const QJsonObject size = QJsonDocument::fromJson(result.toString().toUtf8()).object();
    const double zoom = zoomFactor();
    m_pageContentWidth = contentPixels(size.value("scrollWidth"), zoom);
    m_pageContentHeight = contentPixels(size.value("scrollHeight"), zoom);
    if (m_pageContentWidth == 0 || m_pageContentHeight == 0) {
        fsDebug("Cancelling autoresize - document width or height is zero");
        resize(w0, h0);
        return;
    }
    QScreen* shown = screen();
    const QRect area = shown != nullptr ? shown->geometry() : QRect(0, 0, 1920, 1080);
    const int sw = area.width();
    const int sh = area.height();
    if (sw < m_pageContentWidth + 40 && sh < m_pageContentHeight + 40) {
        QWebEngineView::hide();
        resize(w0, h0);
        QWebEngineView::showMaximized();
        if (m_glWidget != nullptr) {
            m_glWidget->showMaximized();
        }
        updateZoomFactor();
        return;
    }
    QWebEngineView::hide();
    QWebEngineView::showNormal();
    if (m_glWidget != nullptr) {
        m_glWidget->showNormal();
    }
    updateZoomFactor();
    const int nw = std::min(m_pageContentWidth, sw);
    const int nh = std::min(m_pageContentHeight, sh);
    if (std::abs(nw - width()) > 1 || std::abs(nh - height()) > 1) {
        resize(nw, nh);
    } else {
        resize(w0, h0);
    }
}

// ------------------------------------------------------------ held window

void ClientWebView::setWindowFreezeLimitMs(int ms) {
    s_freezeLimitMs = ms > 0 ? ms : kDefaultFreezeLimitMs;
}

void ClientWebView::freezeWindow() {
    if (m_glWidget == nullptr || !m_frozenWindow.isNull()) {
        return;
    }
    m_frozenWindow = m_glWidget;
    m_glWidget->setUpdatesEnabled(false);
    m_frozenWindowGuard.start(s_freezeLimitMs);
}

void ClientWebView::forgetHeldWindow() {
    m_frozenWindowGuard.stop();
    m_frozenWindow.clear();
}

void ClientWebView::thawWindow() {
    m_frozenWindowGuard.stop();
    ClientGLWidget* window = m_frozenWindow.data();
    m_frozenWindow.clear();
    if (window != nullptr) {
        // Turning updates on again repaints the whole window.
        window->setUpdatesEnabled(true);
    }
}
