#include "client/gui/ClientWebPage.h"

#include "client/gui/ClientGLWidget.h"
#include "client/gui/ClientSession.h"
#include "client/gui/ClientWebView.h"
#include "client/gui/GuiLog.h"
#include "common/config/ClientConfig.h"
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"

#include <QColor>

namespace {

constexpr uint64_t kNavigationComponents = zul::ZUL_COMP_BROKER | zul::ZUL_COMP_SMGNT | zul::ZUL_COMP_QTGUI;

void tagged(const std::string& text) {
    if (zul::ZulLogger::debugTaggedOn(kNavigationComponents)) {
        zul::ZulLogger::debugTagged(kNavigationComponents, text);
    }
}

// Frames without a host of their own: they come from the page itself.
bool isLocalFrameScheme(const QString& scheme) {
    return scheme == "about" || scheme == "data" || scheme == "blob";
}

} // namespace

ClientWebPage::ClientWebPage(int id, QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent), m_pageId(id) {
    if (guiDebugOn()) {
        zul::ZulLogger::debug(logName() + ": New ClientWebPage loading");
    }
}

ClientWebPage::~ClientWebPage() = default;

ClientWebView* ClientWebPage::view() const {
    return qobject_cast<ClientWebView*>(parent());
}

bool ClientWebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) {
    // The address as logged: a link's password or a query token must not
    // reach the log.
    const std::string shown = ClientWebView::loggableUrl(url).toStdString();
    tagged(logName() + ": User navigated to " + shown);

    if (!isMainFrame) {
        // A frame inside the page never changes the window or the session:
        // frames of the page's own making pass, so do frames of the server,
        // and any other host is refused quietly.
        if (isLocalFrameScheme(url.scheme()) || navigationRequestValidServer(url)) {
            return true;
        }
        if (guiDebugOn()) {
            zul::ZulLogger::debug(logName() + ": Frame from another host refused: " + shown);
        }
        return false;
    }
    // The broker's flow joins here once the client signs into brokers;
    // until then every main-frame navigation passes the server check.
    return acceptServerNavigation(url);
}

bool ClientWebPage::acceptServerNavigation(const QUrl& url) {
    const std::string shown = ClientWebView::loggableUrl(url).toStdString();
    if (!navigationRequestValidServer(url)) {
        // The page stays as it is and the window stays where it is: hiding
        // it would leave the user without a window and the process running.
        zul::ZulLogger::error(logName() + ": Invalid navigation request, not leaving the server: " + shown);
        return false;
    }
    tagged(logName() + ": Valid navigation request to server " + shown);

    // A new server page starts opaque until it asks for transparency again.
    setBackgroundColor(Qt::white);
    ClientWebView* owner = view();
    ClientGLWidget* canvas = owner != nullptr ? owner->glWidget() : nullptr;
    if (canvas != nullptr) {
        canvas->clearTransparentFlag();
    }

    const bool https = url.scheme() == "https";
    const bool previous = zul::g_secureConnection.load();
    if (previous && !https) {
        tagged(logName() + ": Changed to http session");
    } else if (!previous && !https) {
        tagged(logName() + ": Running in http session");
    } else if (previous && https) {
        tagged(logName() + ": Running in https session");
    } else {
        tagged(logName() + ": Changed to https session");
    }
    zul::g_secureConnection.store(https);

    const int port = url.port(https ? 443 : 80);
    const int oldPort = zul::g_serverPort.load();
    if (oldPort != 0 && oldPort != port) {
        tagged(logName() + ": Port changed from " + std::to_string(oldPort) + " to " + std::to_string(port));
    }
    zul::g_serverPort.store(port);

    if (canvas != nullptr) {
        canvas->show();
    }
    return true;
}

void ClientWebPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int,
                                             const QString&) {
    constexpr uint64_t components = zul::ZUL_COMP_VH | zul::ZUL_COMP_JS;
    if (zul::ZulLogger::debugTaggedOn(components)) {
        zul::ZulLogger::debugTagged(components, logName() + ":JS:" + message.toStdString());
    }
}

QWebEnginePage* ClientWebPage::createWindow(WebWindowType) {
    auto* canvas = new ClientGLWidget(false, nullptr);
    ClientWebView* screenView = canvas->webView();
    if (screenView == nullptr) {
        delete canvas;
        return nullptr;
    }
    screenView->loadPage(url());
    connect(screenView->page(), &QWebEnginePage::loadFinished, canvas, &ClientGLWidget::loadFinished);
    screenView->setAttribute(Qt::WA_DeleteOnClose, true);
    return screenView->page();
}
