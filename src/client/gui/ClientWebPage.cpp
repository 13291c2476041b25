#include "client/gui/ClientWebPage.h"

#include "client/gui/ClientWebView.h"
#include "client/gui/GuiLog.h"
#include "client/gui/canvas/ClientGLWidget.h"
#include "client/gui/shell/ClientFormScripts.h"
#include "client/gui/shell/ClientLinkMapping.h"
#include "client/gui/shell/ClientServerRecognition.h"
#include "client/gui/shell/ClientSession.h"
#include "common/config/ClientConfig.h"
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/system/ZulChildProcess.h"

#include <QApplication>
#include <QColor>
#include <QEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QWebEngineCertificateError>
#include <QWebEngineHistory>

namespace {

constexpr uint64_t kNavigationComponents = zul::ZUL_COMP_BROKER | zul::ZUL_COMP_SMGNT | zul::ZUL_COMP_QTGUI;

// How long after the user's click or key press a link navigation counts
// as the user's (GUI thread only).
qint64 s_userInputMomentMs = 1000;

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
    if (qApp != nullptr) {
        qApp->installEventFilter(this);
    }
    // Before the view's own slot: a load's finish is judged against what
    // the page showed at its start.
    connect(this, &QWebEnginePage::loadStarted, this, [this] { m_entryAtLoadStart = shownEntry(); });
}

ClientWebPage::~ClientWebPage() = default;

void ClientWebPage::setUserInputMomentMs(qint64 ms) {
    s_userInputMomentMs = ms;
}

bool ClientWebPage::recentUserInput() const {
    return m_lastUserInput.isValid() && m_lastUserInput.elapsed() < s_userInputMomentMs;
}

bool ClientWebPage::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type == QEvent::MouseButtonRelease || type == QEvent::KeyPress) {
        ClientWebView* owner = view();
        auto* widget = qobject_cast<QWidget*>(watched);
        if (owner != nullptr && widget != nullptr && (widget == owner || owner->isAncestorOf(widget))) {
            m_lastUserInput.start();
        }
    }
    return QWebEnginePage::eventFilter(watched, event);
}

ClientWebView* ClientWebPage::view() const {
    return qobject_cast<ClientWebView*>(parent());
}

bool ClientWebPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
    // The address as logged: a link's password or a query token must not
    // reach the log.
    const std::string shown = ClientWebView::loggableUrl(url).toStdString();
    ZUL_DEBUG_TAGGED(kNavigationComponents, logName() + ": User navigated to " + shown);

    if (!isMainFrame) {
        // A frame inside the page never changes the window or the session:
        // frames of the page's own making pass, so do frames of the server
        // and, while a broker is in use, of the broker; any other host is
        // refused quietly.
        if (isLocalFrameScheme(url.scheme()) || navigationRequestValidServer(url) ||
            (brokerServiceEnabled() && isBrokerHost(url))) {
            return true;
        }
        if (guiDebugOn()) {
            zul::ZulLogger::debug(logName() + ": Frame from another host refused: " + shown);
        }
        return false;
    }

    const bool seeding = m_newScreenWindow && url == m_seedUrl && type == NavigationTypeTyped;
    const bool accepted = decideMainFrame(url);
    m_lastMainFrameRefused = !accepted;
    if (!accepted) {
        refusedMainFrame(url, type);
        return false;
    }
    ++m_acceptedNavigations;
    if (!seeding) {
        // The screen window has its own page now.
        m_newScreenWindow = false;
    }
    return true;
}

ClientWebPage::ShownEntry ClientWebPage::shownEntry() const {
    ShownEntry entry;
    const QWebEngineHistory* pageHistory = history();
    entry.index = pageHistory->currentItemIndex();
    entry.count = pageHistory->count();
    if (entry.index >= 0) {
        const QWebEngineHistoryItem item = pageHistory->currentItem();
        entry.url = item.url();
        entry.visited = item.lastVisited();
    }
    return entry;
}

bool ClientWebPage::failedLoadLeftPageAsItWas() const {
    // The engine reports a load that a newer navigation cut short as failed
    // at once, with the page still on the document it had; a failure to
    // reach the address comes only after the engine has committed its error
    // page (a new entry, or the same address committed anew).
    return m_entryAtLoadStart.index >= 0 && !m_lastMainFrameRefused && shownEntry() == m_entryAtLoadStart;
}

bool ClientWebPage::decideMainFrame(const QUrl& url) {
    const bool qwk = url.scheme() == kQwkScheme;
    if (brokerServiceEnabled()) {
        if (navigationRequestValidBroker(url)) {
            // Signing in waits for the sign-in page to finish loading (the
            // connect window does it): here the new document does not exist
            // yet, and the scripts would run in the page being left.
            if (isBrokerSignOut(url)) {
                ZUL_DEBUG_TAGGED(kNavigationComponents, "Client signed out of broker");
                resetCurrentSessionBroker();
            }
            if (connectedToBrokerService() && qwk) {
                return true;
            }
            setConnectedToBrokerService();
            ZUL_DEBUG_TAGGED(kNavigationComponents,
                             logName() + ": Valid navigation request, client connected to broker service '" +
                                 cleanedURLString(url) + "'");
            acceptedMainFrame(true);
            return true;
        }
        if (connectedToBrokerService()) {
            if (qwk) {
                // The link's handler redirects; the redirect is checked as a
                // navigation of its own.
                return true;
            }
            QString error;
            if (!setCurrentServerURL(url.toString(), error)) {
                zul::ZulLogger::error(logName() + ":  broker -> server, error setting server url '" +
                                      cleanedURLString(url) + "', " + error.toStdString());
                return false;
            }
            ZUL_DEBUG_TAGGED(kNavigationComponents,
                             logName() + ": broker -> server, url '" + getSessionServerURLString() + "'");
            setDisconnectedFromBrokerService();
        }
    }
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
    ZUL_DEBUG_TAGGED(kNavigationComponents, logName() + ": Valid navigation request to server " + shown);
    if (url.scheme() == kQwkScheme) {
        // A link is no server page: until its redirect arrives the native
        // side must not take "no https, port 80" from it.
        return true;
    }

    const bool https = url.scheme() == "https";
    const bool previous = zul::g_secureConnection.load();
    if (previous && !https) {
        ZUL_DEBUG_TAGGED(kNavigationComponents, logName() + ": Changed to http session");
    } else if (!previous && !https) {
        ZUL_DEBUG_TAGGED(kNavigationComponents, logName() + ": Running in http session");
    } else if (previous && https) {
        ZUL_DEBUG_TAGGED(kNavigationComponents, logName() + ": Running in https session");
    } else {
        ZUL_DEBUG_TAGGED(kNavigationComponents, logName() + ": Changed to https session");
    }
    zul::g_secureConnection.store(https);

    const int port = url.port(https ? 443 : 80);
    const int oldPort = zul::g_serverPort.load();
    if (oldPort != 0 && oldPort != port) {
        ZUL_DEBUG_TAGGED(kNavigationComponents, logName() + ": Port changed from " + std::to_string(oldPort) +
                                                    " to " + std::to_string(port));
    }
    zul::g_serverPort.store(port);

    acceptedMainFrame(true);
    return true;
}

void ClientWebPage::acceptedMainFrame(bool showWindow) {
    // A new page starts opaque until it asks for transparency again.
    setBackgroundColor(Qt::white);
    ClientWebView* owner = view();
    ClientGLWidget* canvas = owner != nullptr ? owner->glWidget() : nullptr;
    if (canvas == nullptr) {
        return;
    }
    canvas->clearTransparentFlag();
    if (showWindow && !owner->isShuttingDown()) {
        canvas->show();
    }
}

void ClientWebPage::refusedMainFrame(const QUrl& url, NavigationType type) {
    const QString scheme = url.scheme();
    // The user's own click: a link clicked within the moment before.
    const bool userClicked = type == NavigationTypeLinkClicked &&
                             (recentUserInput() || (m_newScreenWindow && m_openedByUserInput));
    if (userClicked && (scheme == "http" || scheme == "https")) {
        openInSystemBrowser(url);
    }
    if (!m_newScreenWindow) {
        return;
    }
    // A screen window whose own address is refused would stay an empty,
    // unregistered window: it goes, with its view and this page, once the
    // engine is done with this request.
    m_newScreenWindow = false;
    ClientWebView* owner = view();
    ClientGLWidget* canvas = owner != nullptr ? owner->glWidget() : nullptr;
    if (guiDebugOn()) {
        zul::ZulLogger::debug(logName() + ": New window refused its page, closing it");
    }
    if (canvas != nullptr) {
        QPointer<ClientGLWidget> window(canvas);
        QTimer::singleShot(0, canvas, [window]() {
            if (window) {
                window->close();
                window->deleteLater();
            }
        });
    }
}

bool ClientWebPage::openInSystemBrowser(const QUrl& url) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    const std::string shown = ClientWebView::loggableUrl(url).toStdString();
    if (program.isEmpty()) {
        zul::ZulLogger::warning("Can't open '" + shown + "' in the system browser: xdg-open not found");
        return false;
    }
    std::string path = program.toStdString();
    std::string argument = url.toString(QUrl::FullyEncoded).toStdString();
    char* argv[] = {&path[0], &argument[0], nullptr};
    zul::child::ExecPlan plan;
    plan.program = path.c_str();
    plan.argv = argv;
    pid_t pid = 0;
    if (!zul::child::startChild("Browser", path, plan, true, pid)) {
        zul::ZulLogger::warning("Can't open '" + shown + "' in the system browser");
        return false;
    }
    ZUL_DEBUG_TAGGED(kNavigationComponents, "Opened '" + shown + "' in the system browser");
    return true;
}

bool ClientWebPage::certificateError(const QWebEngineCertificateError& error) {
    if (guiDebugOn()) {
        zul::ZulLogger::debug("SSL certificateError");
    }
    if (getSessionIgnoreSSLErrors()) {
        zul::ZulLogger::notice("Ignoring SSL certificateError");
        return true;
    }
    const QString description = error.errorDescription();
    if (!error.isOverridable()) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Certificate Error"),
                        QStringLiteral("Can't load page.  Certificate Error: ") + description,
                        QMessageBox::Ok);
        box.exec();
        return false;
    }
    // The host whose certificate failed, not the session's: during the
    // broker phase there is no session server, and a frame or redirect may
    // lie elsewhere.
    const QString host = error.url().host();
    QMessageBox box;
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(QStringLiteral("Security Warning!  Your Connection is Not Private"));
    box.setText(QStringLiteral("Attackers may be stealing your information (such as passwords, video, and "
                               "keyboard presses) from ") +
                host + QStringLiteral(".\n\nUnsecure certificate: ") + description +
                QStringLiteral(".\n\nContact the system admins of ") + host +
                QStringLiteral(" for more assistance."));
    box.setStandardButtons(QMessageBox::NoButton);
    box.addButton(QStringLiteral("Proceed Anyway"), QMessageBox::AcceptRole);
    QPushButton* abort = box.addButton(QStringLiteral("Abort (Recommended)"), QMessageBox::RejectRole);
    box.setDefaultButton(abort);
    box.setEscapeButton(abort);
    // The box may be the only window left open: closing it must not end
    // the program.
    const bool quitOnLast = QGuiApplication::quitOnLastWindowClosed();
    QGuiApplication::setQuitOnLastWindowClosed(false);
    box.exec();
    QGuiApplication::setQuitOnLastWindowClosed(quitOnLast);
    return box.clickedButton() != nullptr && box.clickedButton() != abort;
}

QString ClientWebPage::brokerUrlScript(const QUrl& url) {
    // The address inside a double-quoted literal: the value escaping plus
    // the double quote.
    std::string escaped;
    for (char c : formScriptEscapeValue(url.toString().toStdString())) {
        if (c == '"') {
            escaped += '\\';
        }
        escaped += c;
    }
    return QStringLiteral("nativeClientBrokerURL = \"") + QString::fromStdString(escaped) +
           QStringLiteral("\"; PAGE_MAX_RETRY_SECONDS = 20;");
}

void ClientWebPage::setBrokerUrlInWebClient(const QUrl& url) {
    if (guiDebugOn()) {
        zul::ZulLogger::debug("ClientDebug: Setting broker URL in web client " + cleanedURLString(url));
    }
    runJavaScript(brokerUrlScript(url));
}

void ClientWebPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int,
                                             const QString&) {
    constexpr uint64_t components = zul::ZUL_COMP_VH | zul::ZUL_COMP_JS;
    if (zul::ZulLogger::debugTaggedOn(components)) {
        zul::ZulLogger::debugTagged(components, logName() + ":JS:" + message.toStdString());
    }
}

QWebEnginePage* ClientWebPage::createWindow(WebWindowType) {
    // Whether the user's click or key press opened this window, decided now:
    // making the window and its view takes a while on a slow machine, and
    // the new page's first navigation comes only after that.
    const bool openedByUser = recentUserInput();
    auto* canvas = new ClientGLWidget(false, nullptr);
    ClientWebView* screenView = canvas->webView();
    if (screenView == nullptr) {
        delete canvas;
        return nullptr;
    }
    // The opener's address first; the engine then gives the window the
    // page the web client asked for, whose navigation decides whether the
    // window stays.
    const QUrl seed = url();
    screenView->loadPage(seed);
    connect(screenView->page(), &QWebEnginePage::loadFinished, canvas, &ClientGLWidget::loadFinished);
    screenView->setAttribute(Qt::WA_DeleteOnClose, true);
    ClientWebPage* newPage = screenView->clientPage();
    if (newPage != nullptr) {
        newPage->m_newScreenWindow = true;
        newPage->m_seedUrl = seed;
        // A link the user clicked with a target opens here: the click was in
        // the opener's view.
        newPage->m_openedByUserInput = openedByUser;
    }
    return screenView->page();
}
