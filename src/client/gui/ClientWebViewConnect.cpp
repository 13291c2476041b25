#include "client/gui/ClientWebViewConnect.h"

#include "client/NativeClient/NativeClient.h"
#include "client/gui/ClientBrokerSignIn.h"
#include "client/gui/ClientWebPage.h"
#include "client/gui/ConnectDialog.h"
#include "client/gui/GuiLog.h"
#include "client/gui/canvas/ClientGLWidget.h"
#include "client/gui/shell/ClientServerRecognition.h"
#include "client/gui/shell/ClientSession.h"
#include "client/gui/shell/ClientSignInGuard.h"
#include "common/config/ClientConfig.h"
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/core/ZulMutex.h"

#include <QCoreApplication>
#include <QPointer>
#include <QVariant>
#include <QWebEnginePage>

namespace {

const char* const kSignInUserId = "inputUsername";
const char* const kSignInPasswordId = "inputPassword";
const char* const kSignInButtonId = "signin-btn";
const char* const kMessageLoadFailed = "Can't connect.  Verify the server is reachable at this address.";
const char* const kMessageNotServer =
    "Can't connect.  Verify the host at the given address is running the server-side software.";

// The page that ran a script is still the one the view shows, at the same
// address: a reply for an earlier page must not act on a later one.
bool stillShowing(ClientWebView* view, const QPointer<QWebEnginePage>& page, const QUrl& url) {
    return !page.isNull() && view->page() == page.data() && page->url() == url;
}

} // namespace

ClientWebViewConnect::ClientWebViewConnect(QWidget* parent, ClientGLWidget* glWidget, int id)
    : ClientWebView(parent, glWidget, id) {
    connect(this, &ClientWebView::html, this, &ClientWebViewConnect::handleHTML);
    if (connectDialogEnabled()) {
        // The program entry opens it; it stays hidden until then.
        m_connectDialog = new ConnectDialog(this);
        connect(m_connectDialog, &ConnectDialog::acceptConnect, this, &ClientWebViewConnect::accepted);
        connect(m_connectDialog, &ConnectDialog::rejectConnect, this, &ClientWebViewConnect::rejected);
        ZUL_DEBUG(cnctName() + ": Showing connect dialog");
    } else if (serverURLConfigured()) {
        connect(this, &ClientWebViewConnect::acceptConnect, this, &ClientWebViewConnect::accepted);
        setCurrentServerQUrl(getConfiguredServerURL());
        QUrl url = getSessionServerURL();
        ZUL_DEBUG(cnctName() + ": Connecting to server '" + cleanedURLString(url) + "'");
        emit acceptConnect(url);
    } else if (brokerServiceEnabled()) {
        connect(this, &ClientWebViewConnect::acceptConnect, this, &ClientWebViewConnect::accepted);
        QUrl url = getBrokerURL();
        ZUL_DEBUG(cnctName() + ": Connecting to broker '" + cleanedURLString(url) + "'");
        emit acceptConnect(url);
    }
    ZUL_DEBUG(cnctName() + ": Created ClientWebViewConnect");
}

ClientWebViewConnect::~ClientWebViewConnect() {
    delete m_connectDialog;
    m_connectDialog = nullptr;
    // Pending replies to this window's page requests run as the page goes:
    // while this is still the connect window, and shutting down.
    setIsShuttingDown();
    for (QWebEnginePage* page : findChildren<QWebEnginePage*>(QString(), Qt::FindDirectChildrenOnly)) {
        delete page;
    }
    ZUL_DEBUG(cnctName() + ": Deleted ClientWebViewConnect");
}

// ------------------------------------------------------------------ helpers

ClientWebViewConnect::PageKind ClientWebViewConnect::pageKind(const QUrl& url) {
    if (pathNamesPage(url, kServerPageSignIn)) {
        return PageKind::ServerSignIn;
    }
    if (pathNamesPage(url, kServerPageSignOut)) {
        return PageKind::ServerSignOut;
    }
    if (pathNamesPage(url, kServerPageMain)) {
        return PageKind::ServerMain;
    }
    if (isBrokerHost(url)) {
        return PageKind::Broker;
    }
    return PageKind::Other;
}

const char* ClientWebViewConnect::pageKindText(PageKind kind) {
    switch (kind) {
    case PageKind::ServerSignIn:
        return "signin";
    case PageKind::ServerSignOut:
        return "signout";
    case PageKind::ServerMain:
        return "main";
    case PageKind::Broker:
        return "broker";
    case PageKind::Other:
        break;
    }
    return "other";
}

quint64 ClientWebViewConnect::acceptedNavigations() const {
    const ClientWebPage* webPage = clientPage();
    return webPage != nullptr ? webPage->acceptedNavigations() : 0;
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
    ZUL_DEBUG(cnctName() + ": Accepted navigation with url '" + cleanedURLString(url));
    loadPage(url);
}

void ClientWebViewConnect::rejected() {
    ZUL_DEBUG(cnctName() + ": User requested exit");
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
    const PageKind kind = pageKind(url);
    const bool serverSignIn = kind == PageKind::ServerSignIn;
    const bool serverSignOut = kind == PageKind::ServerSignOut;
    const bool serverMain = kind == PageKind::ServerMain;
    const bool brokerSignIn = isBrokerSignIn(url);
    const bool brokerSignOut = isBrokerSignOut(url);
    const bool wasOnMainPage = pathNamesPage(m_serverPageUrl, kServerPageMain);

    // A load that another navigation replaced (the user clicked a second
    // link while the first was loading) is not a failure: nothing loaded,
    // the page still shows what it showed, and the newer navigation reports
    // its own load. Taken for a failure it would send the window back to the
    // broker or the dialog, away from the page the user asked for.
    const ClientWebPage* ourPage = clientPage();
    if (!ok && ourPage != nullptr && ourPage == currentPage && ourPage->failedLoadLeftPageAsItWas()) {
        ZUL_DEBUG(cnctName() + ": Load stopped before it replaced page '" + cleanedURLString(url) +
                  "', not a failure");
        return;
    }

    // Whatever loaded, the nonce an earlier page held dies now.
    {
        zul::ZulScopedLock lock(&zul::NativeClient::m_nonceMutex);
        zul::NativeClient::updateCurrentNonce();
    }

    // A page of a foreign host.
    if (kind == PageKind::Other && !navigationRequestValidServer(url)) {
        if (brokerServiceEnabled()) {
            resetCurrentSessionServer();
            QUrl broker = getBrokerURL();
            ZUL_DEBUG(cnctName() + ": Page not from server, reconnecting to broker '" +
                      cleanedURLString(broker) + "'");
            emit acceptConnect(broker);
            return;
        }
        if (serverURLConfigured()) {
            exitCantConnect(url);
            return;
        }
    }

    if (ok) {
        ZUL_DEBUG(cnctName() + ": Loaded " + pageKindText(kind) + " page '" + cleanedURLString(url) + "'");
        if (!zul::s_kioskMode.get() && (serverSignIn || serverSignOut || brokerSignIn || brokerSignOut)) {
            if (saveInitialPageParameter()) {
                ZUL_DEBUG(cnctName() + ": Saved initial page geometry");
            } else {
                ZUL_DEBUG(cnctName() + ": Reverting window to initial page geometry");
                resetWindowDimensions(!serverSignOut);
            }
        }
        if (currentPage != nullptr) {
            QPointer<QWebEnginePage> pagePointer(currentPage);
            QPointer<ClientWebViewConnect> self(this);
            const quint64 navigations = acceptedNavigations();
            currentPage->toHtml([self, pagePointer, url, navigations](const QString& text) {
                if (self.isNull() || self->isShuttingDown() || !stillShowing(self.data(), pagePointer, url)) {
                    return;
                }
                // The page is still shown but being left (the user followed
                // a link before its HTML came back): what the page was no
                // longer decides the session; the navigation already did,
                // and a broker page read now would undo its choice of server.
                if (self->acceptedNavigations() != navigations) {
                    ZUL_DEBUG(self->cnctName() + ": Page being left, its HTML ignored");
                    return;
                }
                self->htmlArrived(pagePointer.data(), url, text);
            });
        }
    } else {
        ZUL_DEBUG(cnctName() + ": Failed to load URL: '" + cleanedURLString(url) + "'");
        if (wasOnMainPage && (serverSignIn || serverMain)) {
            // The main page went away (the server restarts, the network
            // dropped): a second failure from here reopens the dialog or
            // falls back to the broker.
            ZUL_DEBUG(cnctName() + ": Reloading main page");
            m_serverPageUrl = QUrl();
        } else if (m_connectDialog != nullptr) {
            ZUL_DEBUG_TAGGED(zul::ZUL_COMP_AUTH,
                             cnctName() + ": Showing connect dialog: " + cleanedURLString(m_serverPageUrl) +
                                 " -> " + cleanedURLString(url));
            m_connectDialog->hideSpinner();
            m_connectDialog->showMessage(QString::fromUtf8(kMessageLoadFailed));
            m_connectDialog->openURL(url);
        } else if (brokerServiceEnabled()) {
            QUrl broker = getBrokerURL();
            ZUL_DEBUG(cnctName() + ": Reconnecting to broker '" + cleanedURLString(broker) + "'");
            emit acceptConnect(broker);
            return;
        }
    }

    if (isShuttingDown()) {
        return;
    }
    if (ok && serverSignIn) {
        fillServerSignIn(url);
    }
    if (zul::s_kioskMode.get()) {
        runScript("$(\"#fullscreen\").hide();");
        ZUL_DEBUG(cnctName() + ": Disabled fullscreen control on client web page " +
                  cleanedURLString(currentPage != nullptr ? currentPage->url() : url));
    }
    if (ok && serverMain && onSessionServerHost(url)) {
        // The server's main page: whatever sign-in led here worked.
        serverAutoSignIn().succeeded();
        if (brokerServiceEnabled()) {
            ClientWebPage* webPage = clientPage();
            if (webPage != nullptr) {
                webPage->setBrokerUrlInWebClient(getBrokerURL());
            }
        } else {
            ZUL_DEBUG("ClientDebug: Not setting broker URL in web client, broker service not enabled");
        }
    }
    if (currentPage != nullptr) {
        copyCsrfToken(currentPage, url);
    }
    if (ok && brokerServiceEnabled() && isBrokerMainPage(url)) {
        brokerSignInSucceeded();
    }
    // The broker form only in a finished page on the broker's host: the
    // scripts then run in the sign-in page itself, once per load.
    if (ok && brokerSignIn && hasBrokerCredentials()) {
        const std::string user = getBrokerUser();
        ZUL_DEBUG("Signing into broker, user = " + user);
        signIntoBroker(this, user, getBrokerPassword());
    }
    requestJSTransparency();
    setDefaultWindowTitle(url);
    if (isFullScreenEnabled()) {
        showFullScreenControls(false);
    }
}

void ClientWebViewConnect::fillServerSignIn(const QUrl& url) {
    // Never into a page of another host, nor into an http page of an https
    // session.
    const QUrl& session = getSessionServerURL();
    if (!onSessionServerHost(url) || url.scheme().compare(session.scheme(), Qt::CaseInsensitive) != 0) {
        return;
    }
    const std::string user = getSessionUser();
    const std::string password = getSessionPassword();
    if (!user.empty()) {
        ZUL_DEBUG_TAGGED(zul::ZUL_COMP_AUTH, cnctName() + ": Setting user name to " + user);
        setJSElementValueById(kSignInUserId, user, kSignInPasswordId);
    }
    if (!password.empty()) {
        ZUL_DEBUG_TAGGED(zul::ZUL_COMP_AUTH, cnctName() + ": Setting user password");
        setJSElementValueById(kSignInPasswordId, password, kSignInButtonId);
    }
    if (user.empty() || password.empty() || !(zul::g_firstStart.load() || brokerServiceEnabled())) {
        return;
    }
    // A server that answers a wrong password with its sign-in page would
    // otherwise get it again on every visit, until the account locks.
    if (!serverAutoSignIn().allowSubmit(user, password)) {
        ZUL_DEBUG_TAGGED(zul::ZUL_COMP_AUTH,
                         cnctName() + ": Sign-in form filled, submitting is left to the user");
        return;
    }
    ZUL_DEBUG_TAGGED(zul::ZUL_COMP_AUTH, cnctName() + ": Submitting sign-in form");
    submitJSComponentById(kSignInButtonId);
}

void ClientWebViewConnect::exitCantConnect(const QUrl& url) {
    zul::ZulLogger::critical(cnctName() + ": Can't connect to server at '" + cleanedURLString(url) + "'");
    zul::ZulLogger::flushRepeated();
    // Through the event loop: the native threads are stopped and joined by
    // the clean-up before static objects go.
    QCoreApplication::exit(-4);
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
    ZUL_DEBUG(">> handleHTML()");
    const QUrl url = page() != nullptr ? page()->url() : QUrl();
    const bool serverPage = isServerURL(text);
    // A page without the marker is the broker's only on the broker's host:
    // a server's 404 or help page must not make the next host visited the
    // session server.
    const bool brokerPage = !serverPage && brokerServiceEnabled() && isBrokerHost(url);
    // A page without the marker on the configured server's own host (its
    // 404 or help page) keeps the configured server as the session server.
    const bool configuredHostPage =
        !serverPage && !brokerPage && serverURLConfigured() &&
        url.host().compare(getConfiguredServerURL().host(), Qt::CaseInsensitive) == 0;
    if (serverPage) {
        if (connectedToBrokerService()) {
            ZUL_DEBUG("ClientDebug: Connected to server, disconnected from broker");
            setDisconnectedFromBrokerService();
        } else {
            ZUL_DEBUG("ClientDebug: Connected to server");
        }
    } else if (brokerPage) {
        ZUL_DEBUG("Connected to broker");
    } else {
        ZUL_DEBUG("Invalid connection request");
    }

    if ((serverPage || brokerPage) && m_connectDialog != nullptr && m_connectDialog->isVisible()) {
        m_connectDialog->close();
        m_connectDialog->saveHistory();
    }

    if (serverPage) {
        if (page() != nullptr) {
            m_serverPageUrl = page()->url();
        }
        // The next automatic-resize check takes the picture as changed.
        m_lastFrameWidth = 0;
        m_lastFrameHeight = 0;
        m_pageContentWidth = 0;
        m_pageContentHeight = 0;
        ZUL_DEBUG(cnctName() + ": Compatible server found");
        if (serverURLConfigured()) {
            ZUL_DEBUG(cnctName() + ": Setting server url");
            setCurrentServerQUrl(getConfiguredServerURL());
            QString error;
            setCurrentServerURL(getConfiguredServerURL().toString(), error);
        }
        show();
        setMinimumSize(300, 80);
    } else if (brokerPage) {
        setConnectedToBrokerService();
        resetCurrentSessionServer();
    } else if (configuredHostPage) {
        ZUL_DEBUG(cnctName() + ": Page without the server marker on the configured server, keeping it");
    } else {
        resetCurrentSessionServer();
        resetCurrentSessionBroker();
        if (m_connectDialog != nullptr) {
            ZUL_DEBUG(cnctName() + ": " + kMessageNotServer);
            m_connectDialog->showMessage(QString::fromUtf8(kMessageNotServer));
            m_connectDialog->openURL(QUrl(m_connectDialog->getServer()));
        } else {
            zul::ZulLogger::error(cnctName() + ": " + kMessageNotServer);
        }
    }
    ZUL_DEBUG("<< handleHTML()");
}
