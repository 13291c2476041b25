#include "client/gui/ClientWebViewConnect.h"

#include "client/NativeClient/NativeClient.h"
#include "client/gui/ClientGLWidget.h"
#include "client/gui/ClientServerRecognition.h"
#include "client/gui/ClientSession.h"
#include "client/gui/GuiLog.h"
#include "common/config/ClientConfig.h"
#include "common/core/ZulLogger.h"
#include "common/core/ZulMutex.h"

#include <QCoreApplication>
#include <QPointer>
#include <QVariant>
#include <QWebEnginePage>

namespace {

void cnctDebug(const std::string& text) {
    if (guiDebugOn()) {
        zul::ZulLogger::debug(text);
    }
}

// The page that ran a script is still the one the view shows, at the same
// address: a reply for an earlier page must not act on a later one.
bool stillShowing(ClientWebView* view, const QPointer<QWebEnginePage>& page, const QUrl& url) {
    return !page.isNull() && view->page() == page.data() && page->url() == url;
}

} // namespace

ClientWebViewConnect::ClientWebViewConnect(QWidget* parent, ClientGLWidget* glWidget, int id)
    : ClientWebView(parent, glWidget, id) {
    connect(this, &ClientWebView::html, this, &ClientWebViewConnect::handleHTML);
    if (serverURLConfigured()) {
        connect(this, &ClientWebViewConnect::acceptConnect, this, &ClientWebViewConnect::accepted);
        setCurrentServerQUrl(getConfiguredServerURL());
        QUrl url = getSessionServerURL();
        cnctDebug(cnctName() + ": Connecting to server '" + cleanedURLString(url) + "'");
        emit acceptConnect(url);
    }
    cnctDebug(cnctName() + ": Created ClientWebViewConnect");
}

ClientWebViewConnect::~ClientWebViewConnect() {
    cnctDebug(cnctName() + ": Deleted ClientWebViewConnect");
}

// ------------------------------------------------------------------ helpers

std::string ClientWebViewConnect::pageKind(const QUrl& url) {
    if (isPathToSpecPage(url, kServerPageSignIn)) {
        return " signin";
    }
    if (isPathToSpecPage(url, kServerPageSignOut)) {
        return " signout";
    }
    if (isPathToSpecPage(url, kServerPageMain)) {
        return " main";
    }
    if (isBrokerHost(url)) {
        return " broker";
    }
    return " other";
}

bool ClientWebViewConnect::onSessionServerHost(const QUrl& url) {
    const QString sessionHost = getSessionServerURL().host();
    return !sessionHost.isEmpty() && url.host().compare(sessionHost, Qt::CaseInsensitive) == 0;
}

QString ClientWebViewConnect::csrfQueryScript() {
    return QStringLiteral("if (document.head.querySelector('meta[name=\"CSRFToken\"]')) {  "
                          "document.head.querySelector('meta[name=\"CSRFToken\"]').content;}");
}

QString ClientWebViewConnect::nonceScript(const std::string& nonce) {
    // The nonce is 43 URL-safe characters of our own making: nothing in it
    // needs quoting.
    return QStringLiteral("gJSBridgeNonce=\"") + QString::fromStdString(nonce) + QStringLiteral("\";");
}

// ------------------------------------------------------------------ slots

void ClientWebViewConnect::accepted(QUrl& url) {
    cnctDebug(cnctName() + ": Accepted navigation with url '" + cleanedURLString(url));
    loadPage(url);
}

void ClientWebViewConnect::rejected() {
    cnctDebug(cnctName() + ": User requested exit");
    if (glWidget() != nullptr) {
        glWidget()->close();
    }
    close();
    QCoreApplication::exit(0);
}

void ClientWebViewConnect::handleLoadStarted() {
    ClientWebView::handleLoadStarted();
}

void ClientWebViewConnect::handleLoadFinished(bool ok) {
    QWebEnginePage* currentPage = page();
    const QUrl url = currentPage != nullptr ? currentPage->url() : getSessionServerURL();
    const std::string kind = pageKind(url);

    // Whatever loaded, the nonce an earlier page held dies now.
    {
        zul::ZulScopedLock lock(&zul::NativeClient::m_nonceMutex);
        zul::NativeClient::updateCurrentNonce();
    }

    if (ok) {
        cnctDebug(cnctName() + ": Loaded" + kind + " page '" + cleanedURLString(url) + "'");
        if (currentPage != nullptr) {
            QPointer<QWebEnginePage> pagePointer(currentPage);
            QPointer<ClientWebViewConnect> self(this);
            currentPage->toHtml([self, pagePointer, url](const QString& text) {
                if (self.isNull() || self->isShuttingDown() || !stillShowing(self.data(), pagePointer, url)) {
                    return;
                }
                self->htmlArrived(pagePointer.data(), url, text);
            });
        }
    } else {
        cnctDebug(cnctName() + ": Failed to load URL: '" + cleanedURLString(url) + "'");
    }

    if (isShuttingDown()) {
        return;
    }
    if (zul::s_kioskMode.get()) {
        runScript("$(\"#fullscreen\").hide();");
        cnctDebug(cnctName() + ": Disabled fullscreen control on client web page " +
                  cleanedURLString(currentPage != nullptr ? currentPage->url() : url));
    }
    if (currentPage != nullptr) {
        copyCsrfToken(currentPage, url);
    }
    requestJSTransparency();
    setDefaultWindowTitle(url);
    if (isFullScreenEnabled()) {
        showFullScreenControls(false);
    }
}

void ClientWebViewConnect::copyCsrfToken(QWebEnginePage* currentPage, const QUrl& url) {
    // Another host's page has no say in the token the ticket request
    // presents.
    if (!onSessionServerHost(url)) {
        return;
    }
    currentPage->runJavaScript(csrfQueryScript(), [](const QVariant& result) {
        // A null result is a page without the meta element: the token of an
        // earlier page is replaced by the empty text.
        const std::string token = result.isNull() ? std::string() : result.toString().toUtf8().toStdString();
        zul::NativeClient::getInstance();
        zul::ZulScopedLock lock(&zul::NativeClient::m_nonceMutex);
        zul::NativeClient::m_csrfToken = token;
    });
}

void ClientWebViewConnect::htmlArrived(QWebEnginePage* currentPage, const QUrl& url, const QString& text) {
    if (isServerURL(text) && onSessionServerHost(url)) {
        std::string nonce;
        {
            zul::ZulScopedLock lock(&zul::NativeClient::m_nonceMutex);
            zul::NativeClient::updateCurrentNonce();
            nonce = zul::NativeClient::m_currentNonce;
        }
        if (!nonce.empty()) {
            currentPage->runJavaScript(nonceScript(nonce));
        }
    }
    emit html(text);
}

void ClientWebViewConnect::handleHTML(QString text) {
    cnctDebug(">> handleHTML()");
    if (isServerURL(text)) {
        if (connectedToBrokerService()) {
            cnctDebug("ClientDebug: Connected to server, disconnected from broker");
            setDisconnectedFromBrokerService();
        } else {
            cnctDebug("ClientDebug: Connected to server");
        }
        if (page() != nullptr) {
            m_serverPageUrl = page()->url();
        }
        // The next automatic-resize check takes the picture as changed.
        m_lastFrameWidth = 0;
        m_lastFrameHeight = 0;
        m_pageContentWidth = 0;
        m_pageContentHeight = 0;
        cnctDebug(cnctName() + ": Compatible server found");
        if (serverURLConfigured()) {
            cnctDebug(cnctName() + ": Setting server url");
            setCurrentServerQUrl(getConfiguredServerURL());
            QString error;
            setCurrentServerURL(getConfiguredServerURL().toString(), error);
        }
        show();
        setMinimumSize(300, 80);
    } else {
        cnctDebug("Invalid connection request");
    }
    cnctDebug("<< handleHTML()");
}
