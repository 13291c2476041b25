// The web view: the shared profile, the User-Agent, the session cookie, the
// key filter, the context menu, loading, titles and clean-up.
#include "client/gui/ClientWebView.h"

#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/SimpleWebSocketServer.h"
#include "client/gui/ClientProtocolHandler.h"
#include "client/gui/ClientWebPage.h"
#include "client/gui/GuiLog.h"
#include "client/gui/canvas/ClientGLWidget.h"
#include "client/gui/shell/ClientSession.h"
#include "common/config/ClientConfig.h"
#include "common/config/ZulGlobalConfig.h"
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/core/ZulUtils.h"
#include "common/net/ZulCSCom.h"
#include "common/virtualhere/VHSupport.h"
#include "platform/Platform.h"

#include <QAction>
#include <QApplication>
#include <QChildEvent>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QResizeEvent>
#include <QSysInfo>
#include <QTimer>
#include <QWebEngineCookieStore>
#include <QWebEngineDownloadItem>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

zul::SimpleWebSocketServer* g_jsClientBridgeServer = nullptr;

namespace {

constexpr const char* kRenderWidgetClass = "QtWebEngineCore::RenderWidgetHostViewQtDelegateWidget";
constexpr uint64_t kLoadComponents = zul::ZUL_COMP_BROKER | zul::ZUL_COMP_SMGNT | zul::ZUL_COMP_QTGUI;

QWebEngineProfile* s_profile = nullptr;
bool s_cookieStoreConnected = false;

constexpr int kDefaultCookieRemovalGraceMs = 5000;
int s_cookieRemovalGraceMs = kDefaultCookieRemovalGraceMs;
// Counts the session cookies taken (GUI thread only), so that a pending
// removal knows whether a replacement came after it.
uint64_t s_sessionCookiesTaken = 0;

void viewDebug(const std::string& text) {
    if (guiDebugOn()) {
        zul::ZulLogger::debug(text);
    }
}

// The session cookie is taken only from the session server's own host, or
// from a domain cookie that covers it: any other page or sub-resource the
// view loads must not replace the credential the native connection shows.
bool cookieDomainCoversSessionHost(const QNetworkCookie& cookie) {
    const QString host = getSessionServerURL().host().toLower();
    if (host.isEmpty()) {
        return false;
    }
    QString domain = cookie.domain().toLower();
    if (domain.isEmpty()) {
        return false;
    }
    if (domain.startsWith('.')) {
        domain = domain.mid(1);
        return !domain.isEmpty() && (host == domain || host.endsWith("." + domain));
    }
    return host == domain;
}

bool isSessionCookieName(const QNetworkCookie& cookie) {
    const std::string name(cookie.name().constData(), static_cast<size_t>(cookie.name().size()));
    return name == zul::getCookieName(true) || name == zul::getCookieName(false);
}

// The value of a session cookie replaces the one the native connection
// sends; a cookie of another host is ignored, and its value is never
// logged.
void takeSessionCookie(const std::string& prefix, const QNetworkCookie& cookie) {
    if (!isSessionCookieName(cookie)) {
        return;
    }
    if (!cookieDomainCoversSessionHost(cookie)) {
        viewDebug(prefix + ": Ignoring session cookie " + cookie.name().toStdString() + " of " +
                  cookie.domain().toStdString());
        return;
    }
    zul::ZulLogger::debugTagged(zul::ZUL_COMP_SMGNT, prefix + ": Setting session information");
    ++s_sessionCookiesTaken;
    zul::setCookieValue(std::string(cookie.value().constData(), static_cast<size_t>(cookie.value().size())));
}

// The server removed (or expired) the session cookie: the native side must
// not present it any longer. The store reports a cookie the server merely
// set again as a removal followed by an addition, and on a busy machine the
// addition can come a good while later; clearing at once would leave a
// connection opened in between without its cookie, and the server would
// refuse it. So the value goes only when no session cookie came after the
// removal within the grace time.
void dropSessionCookie(const std::string& prefix, const QNetworkCookie& cookie) {
    if (!isSessionCookieName(cookie) || !cookieDomainCoversSessionHost(cookie) || s_profile == nullptr) {
        return;
    }
    const std::string value(cookie.value().constData(), static_cast<size_t>(cookie.value().size()));
    const uint64_t takenBefore = s_sessionCookiesTaken;
    QTimer::singleShot(s_cookieRemovalGraceMs, s_profile, [prefix, value, takenBefore] {
        if (s_sessionCookiesTaken != takenBefore) {
            return;
        }
        bool cleared = false;
        {
            zul::ZulScopedLock lock(&zul::g_cookieValueMutex);
            if (!zul::g_cookieValue.empty() && zul::g_cookieValue == value) {
                zul::g_cookieValue.clear();
                cleared = true;
            }
        }
        if (cleared) {
            zul::ZulLogger::debugTagged(zul::ZUL_COMP_SMGNT, prefix + ": Session information removed");
        }
    });
}

} // namespace

// ------------------------------------------------------------ construction

QWebEngineProfile* ClientWebView::sharedProfile() {
    if (s_profile == nullptr) {
        // Without a storage name the profile is off the record: nothing of a
        // session reaches the disk.
        s_profile = new QWebEngineProfile();
        s_profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
        s_profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
        // The client downloads nothing: every download is cancelled at once.
        QObject::connect(s_profile, &QWebEngineProfile::downloadRequested,
                         [](QWebEngineDownloadItem* download) { download->cancel(); });
        QWebEngineSettings* settings = s_profile->settings();
        settings->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
        settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
        settings->setAttribute(QWebEngineSettings::WebGLEnabled, true);
        settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
        // Links in the product's scheme, inside pages of every view (once
        // the program registered the scheme).
        if (ClientProtocolHandler::instance() != nullptr) {
            ClientProtocolHandler::install(s_profile);
        }
    }
    return s_profile;
}

void ClientWebView::deleteSharedProfile() {
    delete s_profile;
    s_profile = nullptr;
    s_cookieStoreConnected = false;
}

QString ClientWebView::composeUserAgent() {
    std::string osVersion;
    if (!zul::platform::osProductVersion(osVersion)) {
        osVersion = QSysInfo::productVersion().toStdString();
    }
    const bool nativeDecoding = zul::g_useNativeClientDecoder.get();
    std::string ua = "OrvaleClient/14.0 (MacOS " + osVersion + "; ";
    ua += nativeDecoding ? "decoder:Native" : "decoder:WebGL";
    ua += "; ";
    if (nativeDecoding) {
        ua += "bridgePort:" + std::to_string(zul::SimpleWebSocketServer::m_webBridgePort.load());
    }
    ua += ") ZulNet/" + std::to_string(zul::ZulCSCom::ZUL_NET_MAJOR) + "." +
          std::to_string(zul::ZulCSCom::ZUL_NET_MINOR);
    ua += " " + QWebEngineProfile::defaultProfile()->httpUserAgent().toStdString();
    ua += zul::g_bVirtualHereCurrentlyEnabled.load() ? " USB" : " NoUSB";
    return QString::fromStdString(ua);
}

ClientWebView::ClientWebView(QWidget* parent, ClientGLWidget* glWidget, int id)
    : QWebEngineView(parent), m_profile(sharedProfile()), m_glWidget(glWidget), m_webViewId(id) {
    m_redrawTimer.setInterval(1000);
    m_redrawTimer.setSingleShot(true);
    connect(&m_redrawTimer, &QTimer::timeout, this, &ClientWebView::redrawWindow);
    m_heldPictureGuard.setSingleShot(true);
    connect(&m_heldPictureGuard, &QTimer::timeout, this, &ClientWebView::showLiveView);
    m_frameWaitGuard.setSingleShot(true);
    connect(&m_frameWaitGuard, &QTimer::timeout, this, &ClientWebView::finishPageFrames);
    m_framePollTimer.setSingleShot(true);
    connect(&m_framePollTimer, &QTimer::timeout, this, &ClientWebView::pollPageFrames);

    const QString userAgent = composeUserAgent();
    viewDebug(logName() + ": Setting httpUserAgent: '" + userAgent.toStdString() + "'");
    m_profile->setHttpUserAgent(userAgent);

    qApp->installEventFilter(this);
    startImageResizeTimer();
    viewDebug(logName() + ": Created ClientWebView");

    // One connection for the whole process: every view shares the store.
    m_cookieStore = m_profile->cookieStore();
    if (!s_cookieStoreConnected) {
        s_cookieStoreConnected = true;
        const std::string prefix = logName();
        QObject::connect(m_cookieStore, &QWebEngineCookieStore::cookieAdded, m_profile,
                         [prefix](const QNetworkCookie& cookie) { takeSessionCookie(prefix, cookie); });
        QObject::connect(m_cookieStore, &QWebEngineCookieStore::cookieRemoved, m_profile,
                         [prefix](const QNetworkCookie& cookie) { dropSessionCookie(prefix, cookie); });
        viewDebug(logName() + ": Cookie store signal handler added");
        m_cookieStore->loadAllCookies();
    }

    if (zul::s_kioskMode.get()) {
        viewDebug(logName() + ": Enabling fullscreen (kiosk mode)");
        enableFullScreen();
    }
}

ClientWebView::~ClientWebView() {
    viewDebug(logName() + ": Deleting ClientWebView");
    setIsShuttingDown();
    blockSignals(true);
    qApp->removeEventFilter(this);
    // Our pages go while the view is whole: a page answers its pending
    // script replies as it goes, and those replies look at the view. The
    // pages of earlier loads still waiting for their deferred deletion
    // first, the shown one last.
    const QList<ClientWebPage*> pages = findChildren<ClientWebPage*>(QString(), Qt::FindDirectChildrenOnly);
    for (ClientWebPage* old : pages) {
        if (old != m_page.data()) {
            delete old;
        }
    }
    delete m_page.data();
}

bool ClientWebView::connectDialogEnabled() {
    return !serverURLConfigured() && !brokerServiceEnabled();
}

void ClientWebView::setCookieRemovalGraceMs(int ms) {
    s_cookieRemovalGraceMs = ms > 0 ? ms : kDefaultCookieRemovalGraceMs;
}

QString ClientWebView::loggableUrl(const QUrl& url) {
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
}

ClientWebPage* ClientWebView::clientPage() const {
    return m_page.data();
}

// ------------------------------------------------------------ cookies

void ClientWebView::cookieAdded(QNetworkCookie cookie) {
    takeSessionCookie(logName(), cookie);
}

void ClientWebView::cookieRemoved(QNetworkCookie cookie) {
    dropSessionCookie(logName(), cookie);
}

// ------------------------------------------------------------ events

bool ClientWebView::event(QEvent* e) {
    if (e->type() == QEvent::ChildAdded) {
        QObject* child = static_cast<QChildEvent*>(e)->child();
        if (child != nullptr && qstrcmp(child->metaObject()->className(), kRenderWidgetClass) == 0) {
            child->installEventFilter(this);
        }
    }
    return QWebEngineView::event(e);
}

bool ClientWebView::filterKeyEvent(QObject* watched, QEvent* e) {
    const QEvent::Type type = e->type();
    if (type == QEvent::KeyPress || type == QEvent::KeyRelease) {
        auto* key = static_cast<QKeyEvent*>(e);
        if (key->key() == Qt::Key_Control) {
            m_controlKeyDown = type == QEvent::KeyPress;
        }
        // The Japanese keyboard's Kana and Eisu keys go to the server as
        // Lang1/Lang2, both messages on the release.
        const char* code = nullptr;
        const char* name = nullptr;
        switch (key->key()) {
        case Qt::Key_Hiragana_Katakana:
        case Qt::Key_Kana_Lock:
            code = "Lang1";
            name = "KanjiMode";
            break;
        case Qt::Key_Eisu_toggle:
        case Qt::Key_Eisu_Shift:
            code = "Lang2";
            name = "Eisu";
            break;
        default:
            break;
        }
        if (code != nullptr) {
            if (type == QEvent::KeyRelease) {
                const Qt::KeyboardModifiers m = key->modifiers();
                const bool shift = (m & Qt::ShiftModifier) != 0;
                const bool control = (m & Qt::ControlModifier) != 0;
                const bool alt = (m & Qt::AltModifier) != 0;
                const bool meta = (m & Qt::MetaModifier) != 0;
                zul::NativeClient::sendKeyEvent(code, name, false, shift, control, alt, meta);
                zul::NativeClient::sendKeyEvent(code, name, true, shift, control, alt, meta);
            }
            return true;
        }
    } else if (type == QEvent::Close && m_canvasShown) {
        // Control held at the close is read now: a release that happened
        // while another window had the focus must not keep the window from
        // closing.
        const bool controlHeld = (QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier) != 0;
        const QString name = watched->objectName();
        if (controlHeld && (name == "ClientGLWidgetClassWindow" || name == "ClientWebViewClassWindow")) {
            e->ignore();
            const Qt::KeyboardModifiers modifiers = QGuiApplication::queryKeyboardModifiers();
            QCoreApplication::postEvent(
                watched, new QKeyEvent(QEvent::KeyPress, Qt::Key_Q, modifiers, QString(), false, 1));
            QCoreApplication::postEvent(
                watched, new QKeyEvent(QEvent::KeyRelease, Qt::Key_Q, modifiers, QString(), false, 1));
            return true;
        }
    }
    return false;
}

bool ClientWebView::eventFilter(QObject* watched, QEvent* e) {
    const QEvent::Type type = e->type();
    if (hasFocus() || (type == QEvent::Close && m_canvasShown)) {
        if (filterKeyEvent(watched, e)) {
            return true;
        }
    }
    if (type == QEvent::KeyPress && hasFocus()) {
        auto* key = static_cast<QKeyEvent*>(e);
        if (key->key() == Qt::Key_F11 && (key->modifiers() & Qt::ControlModifier)) {
            if (!m_isShuttingDown) {
                if (m_fullScreen) {
                    viewDebug("Disable FullScreen Requested");
                    disableFullScreen();
                } else {
                    viewDebug("Enable FullScreen Requested");
                    enableFullScreen();
                }
                runScript("document.dispatchEvent(new Event('mozfullscreenchange'));");
            }
            return true;
        }
    }
    // While the picture is held the page is laid out small, away from the
    // window: the canvas keeps the place it has in the held picture, at its
    // distance from the window's top when the window changes its height
    // (the drawing rectangle counts from the bottom).
    if (type == QEvent::Resize && watched == m_glWidget && !m_heldPicture.isNull()) {
        const auto* resize = static_cast<QResizeEvent*>(e);
        const int grown = resize->size().height() - resize->oldSize().height();
        if (grown != 0 && resize->oldSize().isValid()) {
            int x = 0;
            int y = 0;
            int w = 0;
            int h = 0;
            m_glWidget->getGlViewPort(x, y, w, h);
            m_glWidget->setGlViewPort(x, y + grown, w, h);
        }
    }
    if (type == QEvent::Paint && !m_isShuttingDown && m_heldPicture.isNull() &&
        qstrcmp(watched->metaObject()->className(), kRenderWidgetClass) == 0) {
        queryCanvasGeometry();
    }
    return QWebEngineView::eventFilter(watched, e);
}

void ClientWebView::contextMenuEvent(QContextMenuEvent* e) {
    QWebEnginePage* current = m_page.data();
    QMenu* menu = current != nullptr ? current->createStandardContextMenu() : nullptr;
    if (menu == nullptr) {
        return;
    }
    // By identity: the texts differ between platforms and translations.
    menu->removeAction(current->action(QWebEnginePage::Back));
    menu->removeAction(current->action(QWebEnginePage::Forward));
    menu->setAttribute(Qt::WA_DeleteOnClose, true);
    menu->popup(e->globalPos());
}

// ------------------------------------------------------------ loading

ClientWebPage* ClientWebView::createPage() {
    return new ClientWebPage(m_webViewId, m_profile, this);
}

void ClientWebView::loadPage(const QUrl& url) {
    ClientWebPage* next = createPage();
    QPointer<ClientWebPage> previous = m_page;
    m_page = next;
    setPage(next);
    // The page of the previous load goes once its signals are delivered.
    if (previous && previous->parent() == this) {
        previous->deleteLater();
    }
    connect(next, &QWebEnginePage::loadFinished, this, &ClientWebView::handleLoadFinished);
    connect(next, &QWebEnginePage::loadStarted, this, &ClientWebView::handleLoadStarted);
    connect(next, &QWebEnginePage::fullScreenRequested, this, &ClientWebView::acceptFullScreen);
    connect(next, &QWebEnginePage::contentsSizeChanged, this, &ClientWebView::pageContentsSizeChanged);
    zul::ZulLogger::debugTagged(kLoadComponents,
                                logName() + ": Attempting URL: " + loggableUrl(url).toStdString());
    next->load(url);
}

void ClientWebView::handleLoadStarted() {
    m_loadStarted = true;
}

void ClientWebView::handleLoadFinished(bool) {
    if (m_isShuttingDown) {
        return;
    }
    requestJSTransparency();
    setDefaultWindowTitle(url());
    if (zul::s_kioskMode.get()) {
        runScript("$(\"#fullscreen\").hide();");
        runScript("kioskmode=true;");
        viewDebug(logName() + ": Enabled kioskmode on client page " + loggableUrl(url()).toStdString());
    }
}

void ClientWebView::setDefaultWindowTitle(const QUrl& url) {
    std::string title = loggableUrl(url).toStdString() + " - Orvale Client " + zul::versionString();
    if (!zul::g_titleWarning.empty()) {
        title = zul::g_titleWarning + "  -  " + title;
    }
    setWindowTitle(QString::fromStdString(title));
}

// ------------------------------------------------------------ shut-down

void ClientWebView::cleanup() {
    viewDebug(logName() + ": Cleanup called");
    zul::NativeClient::stopNativeClient();
    if (g_jsClientBridgeServer != nullptr) {
        g_jsClientBridgeServer->shutdown();
    }
    g_jsClientBridgeServer = nullptr;
}

void ClientWebView::setIsShuttingDown() {
    m_isShuttingDown = true;
    showLiveView();
    m_glWidget = nullptr;
    stopImageResizeTimer();
    m_redrawTimer.stop();
}
