#include "client/gui/ClientWebView.h"

#include "client/gui/ClientGLWidget.h"
#include "common/core/ZulLogger.h"

namespace {

void viewDebug(const std::string& text) {
    if (zul::ZulLogger::debugEnabled()) {
        zul::ZulLogger::debug(text);
    }
}

} // namespace

ClientWebView::ClientWebView(QWidget* parent, ClientGLWidget* glWidget, int id)
    : QWebEngineView(parent), m_glWidget(glWidget), m_webViewId(id) {
    viewDebug(logName() + ": Created ClientWebView");
}

ClientWebView::~ClientWebView() {
    viewDebug(logName() + ": Deleting ClientWebView");
    setIsShuttingDown();
    blockSignals(true);
}

void ClientWebView::setIsShuttingDown() {
    m_isShuttingDown = true;
    m_glWidget = nullptr;
}

void ClientWebView::setWindowTitle(const QString& title) {
    QWebEngineView::setWindowTitle(title);
    if (m_glWidget != nullptr) {
        m_glWidget->setWindowTitle(title);
    }
}

void ClientWebView::redrawWindow() {
    if (m_isShuttingDown) {
        return;
    }
    viewDebug(logName() + ": Redrawing window");
    // Hiding and showing again makes the compositor take the page and the
    // picture beneath it anew.
    hide();
    show();
    if (m_glWidget != nullptr) {
        m_glWidget->show();
    }
}

void ClientWebView::cleanup() {
    viewDebug(logName() + ": Cleanup called");
}

// Placeholders until the full view is merged.
#include "client/gui/ClientSession.h"
#include <QWebEnginePage>
void ClientWebView::loadPage(const QUrl& url) {
    auto* p = new QWebEnginePage(this);
    setPage(p);
    connect(p, &QWebEnginePage::loadStarted, this, &ClientWebView::handleLoadStarted);
    connect(p, &QWebEnginePage::loadFinished, this, &ClientWebView::handleLoadFinished);
    p->load(url);
}
bool ClientWebView::connectDialogEnabled() { return !serverURLConfigured() && !brokerServiceEnabled(); }
