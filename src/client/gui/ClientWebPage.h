// The page of every web view: where the user may navigate (the broker's
// pages while a broker is in use, the switch from the broker to the server
// it sends the user to, and otherwise only the session server's host), what
// a server page tells the native connection (https or not, the port), the
// answer to certificate errors, the page's console output in the log, and
// the screen windows the web client opens. Every load of a view gets a new
// page.
//
// Only main-frame navigations move the session or show the window: a frame
// inside a page (an analytics frame of the broker, an iframe of another
// host) never does. A refused navigation keeps the current page; a link the
// user clicked to an http(s) address elsewhere opens in the system browser.
#pragma once

#include <QDateTime>
#include <QElapsedTimer>
#include <QUrl>
#include <QWebEnginePage>

#include <string>

class ClientWebView;
class QEvent;
class QWebEngineCertificateError;
class QWebEngineProfile;

class ClientWebPage : public QWebEnginePage {
    Q_OBJECT

public:
    // id: the id of the view that made the page (its log prefix);
    // parent: that view.
    ClientWebPage(int id, QWebEngineProfile* profile, QObject* parent);
    ~ClientWebPage() override;


    // Tells the web client in the page where its broker is.
    void setBrokerUrlInWebClient(const QUrl& url);
    // The script that does it: the page's nativeClientBrokerURL and
    // PAGE_MAX_RETRY_SECONDS.
    static QString brokerUrlScript(const QUrl& url);
    // Hands an http(s) address to the system browser ("xdg-open" on PATH,
    // started without a shell and not waited on). False when it could not
    // be started (a warning line says why).
    static bool openInSystemBrowser(const QUrl& url);
    // How long after the user's click or key press a link counts as the
    // user's (1000 ms); a test on a slow machine sets it longer.
    static void setUserInputMomentMs(qint64 ms);
    std::string logName() const { return "WebPage_" + std::to_string(m_pageId); }
    // How many main-frame navigations the page has let through. An answer
    // about the page asked for before this count moved belongs to a page
    // being left, whose successor was already decided on.
    quint64 acceptedNavigations() const { return m_acceptedNavigations; }
    // For a load that has just finished unsuccessfully: it ended without
    // replacing the document the page showed when it started, that is,
    // another navigation replaced it (or the engine dropped it), and the
    // page shows what it showed before. A load that fails for real leaves
    // the engine's error page in the page's history, and one that this
    // page refused, or the first load of the page, does not count here.
    bool failedLoadLeftPageAsItWas() const;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int lineNumber,
                                  const QString& sourceId) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    bool certificateError(const QWebEngineCertificateError& error) override;
    // Notes the user's clicks and keys in the page's view.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The view that made the page, while it is still its parent.
    ClientWebView* view() const;
    // The server check of a main-frame navigation: true lets it proceed.
    bool acceptServerNavigation(const QUrl& url);
    // The main-frame decision; refusals come back false.
    bool decideMainFrame(const QUrl& url);
    // A main-frame navigation was accepted: a new page starts opaque and its
    // window is shown.
    void acceptedMainFrame(bool showWindow);
    // A main-frame navigation was refused: a clicked link goes to the
    // browser, a new screen window that never got its own page is closed.
    void refusedMainFrame(const QUrl& url, NavigationType type);
    // The user clicked or pressed a key in the page's view a moment ago.
    bool recentUserInput() const;

    // The history entry the page shows: which one it is and when it was
    // committed (an error page committed over the same address gets a new
    // time).
    struct ShownEntry {
        int index = -1;
        int count = 0;
        QUrl url;
        QDateTime visited;
        bool operator==(const ShownEntry& other) const {
            return index == other.index && count == other.count && url == other.url &&
                   visited == other.visited;
        }
    };
    ShownEntry shownEntry() const;

    const int m_pageId;
    // The page of a screen window that has not yet been given its own
    // address: the opener's address it was seeded with.
    bool m_newScreenWindow = false;
    QUrl m_seedUrl;
    // When the user last clicked or pressed a key in the page's view: the
    // engine calls a script's navigation a link click too, and only the
    // user's own click may open the system browser.
    QElapsedTimer m_lastUserInput;
    // A new screen window that the user's click in the opener opened: its
    // first refused link is the user's.
    bool m_openedByUserInput = false;
    quint64 m_acceptedNavigations = 0;
    // What the page showed when its current load started, and whether the
    // last main-frame navigation it was asked about was refused.
    ShownEntry m_entryAtLoadStart;
    bool m_lastMainFrameRefused = false;
};
