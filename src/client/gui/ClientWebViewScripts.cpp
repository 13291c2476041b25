// The scripts the view runs in its page: where the page's video element is,
// which colour its background has, transparency, the full-screen properties
// and the form helpers of the sign-in automation. Replies come back on the
// GUI thread, possibly after the page changed or the window began to close.
#include "client/gui/ClientWebView.h"
#include "client/gui/GuiLog.h"
#include "client/gui/canvas/ClientGLWidget.h"
#include "client/gui/shell/ClientFormScripts.h"

#include <QColor>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QPointer>
#include <QWebEnginePage>

#include <cmath>
#include <exception>

namespace {

// Yields the canvas element's viewport rectangle as JSON text in CSS pixels, or undefined when the
// page has no element with id canvas, which reaches onCanvasGeometry as a null reply.
const char* const kCanvasRectangleScript =
    "(function () {"
    "  var canvas = document.getElementById('canvas');"
    "  if (!canvas) { return undefined; }"
    "  var r = canvas.getBoundingClientRect();"
    "  return JSON.stringify({'left': r.left, 'top': r.top, 'bottom': r.bottom, 'width': r.width,"
    " 'height': r.height});"
    "})();";

// Yields the body's scroll size as JSON text, or undefined before the page has a body;
// onPageScrollSize drops such a null reply.
const char* const kBodyScrollSizeScript =
    "(function () {"
    "  if (!document.body) { return undefined; }"
    "  return JSON.stringify({'scrollWidth': document.body.scrollWidth,"
    " 'scrollHeight': document.body.scrollHeight});"
    "})();";

// The alpha part is a fraction: it is read with parseFloat, the colour
// parts with parseInt.
const char* const kBackgroundColorScript =
    "(function () {"
    "  var text = window.getComputedStyle(document.getElementsByTagName('body')[0])"
    ".getPropertyValue('background-color');"
    "  var open = text.indexOf('(');"
    "  var parts = text.substring(open + 1, text.indexOf(')', open)).split(', ');"
    "  var names = ['red', 'green', 'blue', 'alpha'];"
    "  var colour = {};"
    "  for (var i = 0; i < parts.length && i < names.length; i++) {"
    "    var value = i === 3 ? parseFloat(parts[i]) : parseInt(parts[i]);"
    "    if (!isNaN(value)) { colour[names[i]] = value; }"
    "  }"
    "  return JSON.stringify(colour);"
    "})();";

// The value of its last expression is the reply: true when the page defines enableTransparency and
// it was called, false otherwise; onEnableTransparencyReply only logs it.
const char* const kTransparencyScript = "if (typeof enableTransparency !== 'undefined') {"
                                        "  enableTransparency();"
                                        "  true;"
                                        "} else {"
                                        "  false;"
                                        "}";

// Anything that is not a JSON object, including the empty text a null reply converts to, gives an
// empty object, so every later value() lookup falls back to its default.
QJsonObject parseObject(const QVariant& result) {
    const QJsonDocument document = QJsonDocument::fromJson(result.toString().toUtf8());
    return document.isObject() ? document.object() : QJsonObject();
}

// A page number in device pixels, within 0 to limit: the page controls
// these numbers, and a value outside int would be undefined to convert.
double clampedPixels(double value, double zoom, int limit) {
    // Example: value 200 at zoom 1.25 gives 250, and with limit 100 the result is 100. A NaN,
    // infinite or negative product gives 0, and a limit of 0 or below caps everything at 0.
    double scaled = value * zoom;
    if (!std::isfinite(scaled) || scaled < 0.0) {
        return 0.0;
    }
    const double upper = limit > 0 ? static_cast<double>(limit) : 0.0;
    return scaled > upper ? upper : scaled;
}

// Rounding after clamping means the cast always gets a value between 0 and limit.
int roundedPixels(double value, double zoom, int limit) {
    return static_cast<int>(std::round(clampedPixels(value, zoom, limit)));
}

} // namespace

// ------------------------------------------------------------ text helpers

// One implementation of the escaping and of the form scripts serves the
// view and the broker sign-in, so both put the same texts into a page.
std::string escapeSingleQuote(const std::string& text) {
    return formScriptEscapeName(text);
}

std::string escapeJavaScriptValue(const std::string& value) {
    return formScriptEscapeValue(value);
}

// ------------------------------------------------------------ running scripts

void ClientWebView::runScript(const std::string& script) {
    // Without a page the script is dropped; no reply will come.
    QWebEnginePage* current = m_page.data();
    if (current != nullptr) {
        current->runJavaScript(QString::fromStdString(script));
    }
}

void ClientWebView::runScript(const std::string& script, void (ClientWebView::*reply)(const QVariant&)) {
    QWebEnginePage* current = m_page.data();
    if (current == nullptr) {
        return;
    }
    // The callback may run after this view is destroyed; the guarded pointer is then null and the
    // reply is dropped, as it is once shutdown has begun.
    QPointer<ClientWebView> self(this);
    current->runJavaScript(QString::fromStdString(script), [self, reply](const QVariant& result) {
        if (self && !self->m_isShuttingDown) {
            (self.data()->*reply)(result);
        }
    });
}

// ------------------------------------------------------------ form helpers

std::string ClientWebView::elementValueByIdScript(const std::string& elementId, const std::string& value,
                                                  const std::string& focusId) {
    // The flag is false for the id variants and true for the name variants of the shared form
    // scripts.
    return formValueScript(false, elementId, value, focusId);
}

std::string ClientWebView::elementValueByNameScript(const std::string& elementName, const std::string& value,
                                                    const std::string& focusName) {
    return formValueScript(true, elementName, value, focusName);
}

std::string ClientWebView::submitByIdScript(const std::string& elementId) {
    return formSubmitScript(false, elementId);
}

std::string ClientWebView::submitByNameScript(const std::string& elementName) {
    return formSubmitScript(true, elementName);
}

void ClientWebView::setJSElementValueById(const std::string& elementId, const std::string& value,
                                          const std::string& focusId) {
    // Sent without a reply handler, so nothing reports whether the element existed.
    runScript(elementValueByIdScript(elementId, value, focusId));
}

void ClientWebView::setJSElementValueByName(const std::string& elementName, const std::string& value,
                                            const std::string& focusName) {
    runScript(elementValueByNameScript(elementName, value, focusName));
}

void ClientWebView::submitJSComponentById(const std::string& elementId) {
    runScript(submitByIdScript(elementId));
}

void ClientWebView::submitJSComponentByName(const std::string& elementName) {
    runScript(submitByNameScript(elementName));
}

// ------------------------------------------------------------ canvas and size

void ClientWebView::queryCanvasGeometry() {
    if (m_isShuttingDown) {
        return;
    }
    // The two requests are independent; each reply updates its own state whenever it arrives.
    runScript(kCanvasRectangleScript, &ClientWebView::onCanvasGeometry);
    if (m_isShuttingDown) {
        return;
    }
    runScript(kBodyScrollSizeScript, &ClientWebView::onPageScrollSize);
}

void ClientWebView::onCanvasGeometry(const QVariant& result) {
    // A rectangle of the page laid out small for the automatic resize is
    // not the one the window shows meanwhile.
    if (m_isShuttingDown || m_glWidget == nullptr || !m_heldPicture.isNull()) {
        return;
    }
    // Both limits come from the GL widget, whose viewport these numbers set.
    const int widgetHeight = m_glWidget->QWidget::height();
    const int widgetWidth = m_glWidget->QWidget::width();
    // A null reply means the page has no canvas: the viewport collapses to zero size at the
    // widget's top edge.
    if (result.isNull() || !result.isValid()) {
        m_canvasShown = false;
        m_glWidget->setGlViewPort(0, widgetHeight, 0, 0);
        return;
    }
    // Any non-null reply counts as a shown canvas, even one that fails to parse; every member then
    // reads 0 and the viewport is empty at the top edge.
    m_canvasShown = true;
    const QJsonObject rect = parseObject(result);
    const double zoom = zoomFactor();
    // Page coordinates times zoom become widget pixels, each clamped to the widget: left and width
    // against its width, bottom and height against its height.
    const int x = roundedPixels(rect.value("left").toDouble(0.0), zoom, widgetWidth);
    const int bottom = roundedPixels(rect.value("bottom").toDouble(0.0), zoom, widgetHeight);
    const int width = roundedPixels(rect.value("width").toDouble(0.0), zoom, widgetWidth);
    const int height = roundedPixels(rect.value("height").toDouble(0.0), zoom, widgetHeight);
    // The viewport's y counts up from the widget's bottom, as OpenGL's does, so it is widget
    // height minus the rectangle's bottom: bottom 300 at zoom 1.5 in a 600-pixel widget gives 450
    // and y = 150.
    m_glWidget->setGlViewPort(x, widgetHeight - bottom, width, height);
    m_glWidget->update();
}

void ClientWebView::onPageScrollSize(const QVariant& result) {
    if (m_isShuttingDown || result.isNull() || !result.isValid()) {
        return;
    }
    const QJsonObject size = parseObject(result);
    const double zoom = zoomFactor();
    // Without a GL widget the view's own size is the limit.
    const int widthLimit = m_glWidget != nullptr ? m_glWidget->QWidget::width() : width();
    const int heightLimit = m_glWidget != nullptr ? m_glWidget->QWidget::height() : height();
    // Integral members only; anything else reads as 0.
    auto integral = [](const QJsonValue& value) {
        const double d = value.toDouble(0.0);
        // Example: 1280 stays 1280, while 1280.5 or a string reads 0.
        return std::isfinite(d) && d == std::floor(d) ? d : 0.0;
    };
    // Example: scrollWidth 1000 at zoom 1.5 is 1500, capped by a 1200-pixel-wide widget to 1200;
    // the cast here truncates instead of rounding.
    m_pageContentWidth = static_cast<int>(clampedPixels(integral(size.value("scrollWidth")), zoom, widthLimit));
    m_pageContentHeight =
        static_cast<int>(clampedPixels(integral(size.value("scrollHeight")), zoom, heightLimit));
}

// ------------------------------------------------------------ transparency

void ClientWebView::requestJSTransparency() {
    // Two separate scripts, so the colour is read whether or not the page offers
    // enableTransparency.
    runScript(kBackgroundColorScript, &ClientWebView::onPageBackgroundColor);
    runScript(kTransparencyScript, &ClientWebView::onEnableTransparencyReply);
}

void ClientWebView::onPageBackgroundColor(const QVariant& result) {
    if (m_isShuttingDown || result.isNull() || !result.isValid()) {
        return;
    }
    // The raw reply is traced before the widget check, so it is logged even when no colour can be
    // applied.
    if (guiTraceOn()) {
        zul::ZulLogger::trace(logName() + ": background-color msg: '" + result.toString().toStdString() + "'");
    }
    if (m_glWidget == nullptr) {
        return;
    }
    try {
        const QJsonObject colour = parseObject(result);
        // Without all three colour channels the clear colour stays as it was.
        if (!colour.contains("red") || !colour.contains("green") || !colour.contains("blue")) {
            return;
        }
        // Example: rgba(0, 0, 0, 0.5) arrives as red 0, green 0, blue 0, alpha 0.5 and gives
        // half-transparent black; an rgb(...) value has no alpha, so the colour stays opaque.
        QColor clear(colour.value("red").toInt(), colour.value("green").toInt(), colour.value("blue").toInt());
        if (colour.contains("alpha")) {
            double alpha = colour.value("alpha").toDouble(1.0);
            if (!std::isfinite(alpha)) {
                alpha = 1.0;
            }
            // Clamped to 0..1: alpha 1.7 becomes 1 and -0.2 becomes 0.
            clear.setAlphaF(alpha < 0.0 ? 0.0 : (alpha > 1.0 ? 1.0 : alpha));
        }
        m_glWidget->setClearColor(clear);
    } catch (const std::exception&) {
        zul::ZulLogger::warning("Can't set new clear color.  Unable to fetch webpage background color.");
    }
}

void ClientWebView::onEnableTransparencyReply(const QVariant& result) {
    if (m_isShuttingDown || result.isNull() || !result.isValid()) {
        return;
    }
    if (guiDebugOn()) {
        zul::ZulLogger::debug(result.toBool() ? "enableTransparency() called" : "enableTransparency() NOT called");
    }
}

void ClientWebView::setJSFullScreenProperty(bool fullScreen) {
    // Example: true gives document.mozFullScreen = true; and document.mozFullscreenElement =
    // document.body;, while false sets false and null.
    const std::string script = std::string("document.mozFullScreen = ") + (fullScreen ? "true" : "false") +
                               ";\n" + "document.mozFullscreenElement = " +
                               (fullScreen ? "document.body" : "null") + ";\n";
    runScript(script, &ClientWebView::onFullScreenPropertySet);
}

void ClientWebView::onFullScreenPropertySet(const QVariant&) {}
