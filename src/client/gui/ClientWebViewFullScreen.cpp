// Full screen, its controls in the page, the zoom that fits a large remote
// screen onto the display, the first window size, the window operations on
// the view and its canvas widget together, the delayed redraw and the
// automatic resize to the page's content when the remote frame size changes.
#include "client/gui/ClientWebView.h"
#include "client/gui/GuiLog.h"
#include "client/gui/canvas/ClientGLWidget.h"
#include "common/config/ClientConfig.h"

#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLayout>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QResizeEvent>
#include <QScreen>
#include <QWebEnginePage>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

bool s_initialPageSaved = false;
int s_initialWindowFlags = -1;
int s_initialWidth = 0;
int s_initialHeight = 0;
int s_initialCanvasWindowFlags = -1;

// The page answers the content-size query, and draws itself at a new size,
// in a few hundred milliseconds even on a busy machine; past this the
// automatic resize goes on without it.
constexpr int kDefaultPageWaitLimitMs = 4000;
int s_pageWaitLimitMs = kDefaultPageWaitLimitMs;

// Pictures the page draws at the view's size before the view counts as
// showing that size: the first is drawn by the page's own renderer, the
// further ones let it reach the window.
constexpr int kPageFramesNeeded = 3;
// How often the page is asked whether it has drawn them.
constexpr int kPageFramePollMs = 20;

// Qt ignores zoom factors below this.
constexpr double kMinimumZoom = 0.25;
// Content sizes the page reports are trusted up to this many pixels.
constexpr double kContentLimit = 1 << 24;

void fsDebug(const std::string& text) {
    if (guiDebugOn()) {
        zul::ZulLogger::debug(text);
    }
}

// The view's picture, shown in the view's place while the view is away.
// Its transparent parts stay transparent, so the stream drawn beneath shows
// through them as it did through the view.
class HeldPicture : public QWidget {
public:
    HeldPicture(const QPixmap& picture, QWidget* window) : QWidget(window), m_picture(picture) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawPixmap(0, 0, m_picture);
    }

private:
    QPixmap m_picture;
};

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
    // page turns transparent with it, and the measurement holds the page's
    // picture as it is then, which would hide the stream until the page
    // has answered. A measurement under way ends first. Both checked again
    // at the next tick.
    ClientGLWidget* canvas = v->m_glWidget;
    if (v->m_measuring ||
        (canvas->renderingActive && canvas->isVisible() && canvas->paintedFrameCount() == 0)) {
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
    if (m_measuring) {
        // A second query's answer: the measurement it asked for is under way.
        return;
    }
    fsDebug("Attempting view autoresize");
    m_measuring = true;
    // The picture held during the measurement is the page as the window
    // shows it: what the page was last told (above all, to turn transparent
    // with the stream's first picture) is drawn first.
    waitForPageFrames(PictureCheck::ShowsTransparency, &ClientWebView::measurePage);
}

void ClientWebView::measurePage() {
    if (m_fullScreen || m_page.isNull()) {
        m_measuring = false;
        updateZoomFactor();
        return;
    }
    const int w0 = width();
    const int h0 = height();
    // The page is measured with its view at its smallest. Only the view
    // shrinks, away from the window: the window keeps its size and shows
    // the view's picture in its place until the view is back, so the
    // desktop behind it and the page laid out small are never seen, and the
    // stream goes on being drawn. The view's own minimum still applies, so
    // the page sees the size it always saw here.
    holdPicture();
    fsDebug(logName() + ": Resize window to: 1 x 1");
    QWebEngineView::resize(1, 1);
    m_smallLayoutSize = size();
    QWebEnginePage* current = m_page.data();
    QPointer<ClientWebView> self(this);
    current->runJavaScript(QString::fromLatin1(kContentSizeScript), [self, w0, h0](const QVariant& size) {
        if (self) {
            self->onAutoResizeReply(size, w0, h0);
        }
    });
}

void ClientWebView::onAutoResizeReply(const QVariant& result, int w0, int h0) {
    // Whichever way this ends, the view comes back once it and the window
    // have their sizes.
    struct Return {
        ClientWebView* view;
        ~Return() { view->returnFromMeasurement(); }
    } back{this};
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

// ------------------------------------------------------------ held picture

void ClientWebView::setPageWaitLimitMs(int ms) {
    s_pageWaitLimitMs = ms > 0 ? ms : kDefaultPageWaitLimitMs;
}

void ClientWebView::holdPicture() {
    if (m_glWidget == nullptr || !m_heldPicture.isNull()) {
        return;
    }
    if (m_viewPicture.isNull() || m_viewPicture.size() != size() * m_viewPicture.devicePixelRatio()) {
        m_viewPicture = grab();
    }
    auto* held = new HeldPicture(m_viewPicture, m_glWidget);
    held->setGeometry(geometry());
    held->show();
    held->raise();
    // The window's layout would put the view back in its place at the next
    // resize of the window.
    if (QLayout* layout = m_glWidget->layout()) {
        layout->setEnabled(false);
    }
    m_heldPicture = held;
    m_smallLayoutDelivered = false;
    keepOutOfSight();
    // The window's next picture has the held one in the view's place: drawn
    // now, before anything else can have the window composed without the
    // one and the other.
    held->repaint();
    m_heldPictureGuard.start(s_pageWaitLimitMs);
}

void ClientWebView::keepOutOfSight() {
    // Left of the window, whatever the view's size: the window clips it
    // away whole, and the view goes on laying out and drawing the page as a
    // shown widget does.
    QWebEngineView::move(-width() - 1, 0);
}

void ClientWebView::resizeEvent(QResizeEvent* e) {
    QWebEngineView::resizeEvent(e);
    if (!m_heldPicture.isNull()) {
        keepOutOfSight();
    }
}

void ClientWebView::pageContentsSizeChanged() {
    // The page's pictures reach the view in the order the page drew them,
    // each with the page's size as it was then: a new size once the view
    // was made small is the first picture of the small layout.
    if (!m_heldPicture.isNull()) {
        m_smallLayoutDelivered = true;
    }
}

void ClientWebView::returnFromMeasurement() {
    if (m_heldPicture.isNull() || m_glWidget == nullptr || m_isShuttingDown) {
        showLiveView();
        return;
    }
    // The view takes the window's size where it is, out of sight, and comes
    // back once it shows the page laid out at that size: the page's pictures
    // reach the view well after the page has drawn them, the older ones
    // first, and those of the small layout show the page in a corner.
    const QSize target = m_glWidget->contentsRect().size();
    if (size() != target) {
        QWebEngineView::resize(target);
    }
    // The small layout shows nothing beyond its corner. A page that showed
    // something there before the measurement is waited for until the view
    // shows it there again; for one that did not, the view's pictures
    // cannot tell the layouts apart and the page's own pictures decide.
    const qreal ratio = devicePixelRatioF();
    const QImage before = m_viewPicture.toImage().copy(QRect(QPoint(0, 0), target * ratio));
    const QSize small = m_smallLayoutSize * ratio;
    const bool telling = !small.isEmpty() && !showsSmallLayout(before, small);
    waitForPageFrames(telling ? PictureCheck::LeftSmallLayout : PictureCheck::None,
                      &ClientWebView::showLiveView);
}

void ClientWebView::showLiveView() {
    if (!m_heldPicture.isNull() && m_glWidget != nullptr && !m_isShuttingDown &&
        m_heldPictureGuard.isActive() && size() != m_glWidget->contentsRect().size()) {
        // The window changed its size meanwhile (a window manager's answer
        // to a resize or maximize): the view draws at that size first.
        returnFromMeasurement();
        return;
    }
    m_heldPictureGuard.stop();
    cancelPageFrames();
    m_measuring = false;
    QWidget* held = m_heldPicture.data();
    m_heldPicture.clear();
    m_viewPicture = QPixmap();
    if (held == nullptr) {
        return;
    }
    // The view in its place and the picture gone in one go: the window is
    // composed with the one or the other, never with neither. A view that
    // is shutting down has left its window already.
    const bool backInPlace = m_glWidget != nullptr && !m_isShuttingDown && parentWidget() == m_glWidget;
    if (backInPlace) {
        // Takes the newest picture the page has delivered into the view's
        // surface now, rather than at the view's next turn.
        grab();
        QWebEngineView::setGeometry(m_glWidget->contentsRect());
    }
    if (m_glWidget != nullptr) {
        if (QLayout* layout = m_glWidget->layout()) {
            layout->setEnabled(true);
        }
    }
    delete held;
    fsDebug(logName() + ": Showing the view again");
    if (backInPlace) {
        // The window's next picture has the view and not the held picture
        // beneath it, drawn now for the same reason as when it was held.
        m_glWidget->repaint();
    }
    // The canvas's place was not taken while the page was laid out small.
    queryCanvasGeometry();
}

void ClientWebView::forgetHeldPicture() {
    m_heldPictureGuard.stop();
    cancelPageFrames();
    m_measuring = false;
    m_heldPicture.clear();
    m_viewPicture = QPixmap();
}

// ------------------------------------------------------------ the page's pictures

std::string ClientWebView::pageFramesScript(int waitId, int cssWidth, int cssHeight) {
    // Counts the page's animation frames at the size (within a pixel of
    // rounding) from the first call of this wait on; a new wait or a new
    // size starts again. The page's frames come at its display's rate while
    // it is shown.
    std::string script;
    script += "(function (id, w, h, needed) {";
    script += "  var s = window.__NCPageFrames;";
    script += "  if (!s || s.id !== id || s.w !== w || s.h !== h) {";
    script += "    s = window.__NCPageFrames = {id: id, w: w, h: h, frames: 0};";
    script += "    var tick = function () {";
    script += "      if (window.__NCPageFrames !== s) { return; }";
    script += "      if (w <= 0 || (Math.abs(window.innerWidth - w) <= 1 &&"
              " Math.abs(window.innerHeight - h) <= 1)) {";
    script += "        s.frames++;";
    script += "      }";
    script += "      if (s.frames < needed) { window.requestAnimationFrame(tick); }";
    script += "    };";
    script += "    window.requestAnimationFrame(tick);";
    script += "  }";
    script += "  return s.frames >= needed;";
    script += "})(" + std::to_string(waitId) + ", " + std::to_string(cssWidth) + ", " +
              std::to_string(cssHeight) + ", " + std::to_string(kPageFramesNeeded) + ");";
    return script;
}

void ClientWebView::waitForPageFrames(PictureCheck check, void (ClientWebView::*done)()) {
    cancelPageFrames();
    m_frameWaitCheck = check;
    m_frameWaitDone = done;
    m_frameWaitGuard.start(s_pageWaitLimitMs);
    pollPageFrames();
}

void ClientWebView::pollPageFrames() {
    QWebEnginePage* current = m_page.data();
    if (m_frameWaitDone == nullptr) {
        return;
    }
    if (current == nullptr || m_isShuttingDown) {
        finishPageFrames();
        return;
    }
    const double zoom = zoomFactor() > 0.0 ? zoomFactor() : 1.0;
    const int cssWidth = static_cast<int>(std::lround(width() / zoom));
    const int cssHeight = static_cast<int>(std::lround(height() / zoom));
    const int id = m_frameWaitId;
    QPointer<ClientWebView> self(this);
    current->runJavaScript(QString::fromStdString(pageFramesScript(id, cssWidth, cssHeight)),
                           [self, id](const QVariant& drawn) {
                               if (!self || self->m_frameWaitId != id || self->m_frameWaitDone == nullptr) {
                                   return;
                               }
                               // Once the page has drawn, what the view shows of it
                               // is looked at.
                               if (drawn.toBool() && self->viewPictureReady()) {
                                   self->finishPageFrames();
                               } else {
                                   self->m_framePollTimer.start(kPageFramePollMs);
                               }
                           });
}

bool ClientWebView::viewPictureReady() {
    switch (m_frameWaitCheck) {
    case PictureCheck::None:
        return true;
    case PictureCheck::ShowsTransparency:
        // Before, the page is opaque all over.
        if (m_glWidget == nullptr || !m_glWidget->isTransparent()) {
            return true;
        }
        m_viewPicture = grab();
        return hasTransparency(m_viewPicture.toImage());
    case PictureCheck::LeftSmallLayout: {
        // Pictures from before the measurement may come first (the page as
        // it was, which does not look small), then those of the small
        // layout, then the page at its new size; once one of the small
        // layout has come, one that does not look small is newer.
        if (showsSmallLayout(grab().toImage(), m_smallLayoutSize * devicePixelRatioF())) {
            m_smallLayoutDelivered = true;
            return false;
        }
        return m_smallLayoutDelivered;
    }
    }
    return true;
}

void ClientWebView::finishPageFrames() {
    void (ClientWebView::*done)() = m_frameWaitDone;
    cancelPageFrames();
    if (done != nullptr && !m_isShuttingDown) {
        (this->*done)();
    }
}

void ClientWebView::cancelPageFrames() {
    ++m_frameWaitId;
    m_frameWaitDone = nullptr;
    m_frameWaitCheck = PictureCheck::None;
    m_frameWaitGuard.stop();
    m_framePollTimer.stop();
}

bool ClientWebView::hasTransparency(const QImage& picture) {
    if (!picture.hasAlphaChannel()) {
        return false;
    }
    const QImage argb = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < argb.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x) {
            if (qAlpha(row[x]) < 255) {
                return true;
            }
        }
    }
    return false;
}

bool ClientWebView::showsSmallLayout(const QImage& picture, const QSize& small) {
    if (small.isEmpty() || !picture.hasAlphaChannel() ||
        (picture.width() <= small.width() && picture.height() <= small.height())) {
        return false;
    }
    const QImage argb = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < argb.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = y < small.height() ? small.width() : 0; x < argb.width(); ++x) {
            if (qAlpha(row[x]) != 0) {
                return false;
            }
        }
    }
    return true;
}
