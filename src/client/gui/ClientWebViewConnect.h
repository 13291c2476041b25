// The web view of the main window. It decides what to load first, looks at
// every page that finishes loading and, on the server's own pages, hands the
// native side what it needs: the page's CSRF token and a fresh js-bridge
// nonce.
//
// The nonce is the page's key to the js-bridge, and whoever holds it can
// make the native side connect to the server with the session cookie. So
// every finished load rotates it (an earlier page's nonce dies), and only a
// page that loaded, carries the server page marker and lies on the session
// server's host receives one: rotated once more, under the native client's
// nonce lock. The CSRF token is taken only from pages on that host too.
#pragma once

#include "client/gui/ClientWebView.h"

#include <QString>
#include <QUrl>

#include <string>

class ClientGLWidget;
class ConnectDialog;
class QWebEnginePage;

class ClientWebViewConnect : public ClientWebView {
    Q_OBJECT

public:
    ClientWebViewConnect(QWidget* parent, ClientGLWidget* glWidget, int id);
    ~ClientWebViewConnect() override;

    // The URL of the last page recognised as the server's own.
    const QUrl& serverPageUrl() const { return m_serverPageUrl; }
    // The server-address dialog: only when the window was built with
    // neither a configured server nor a broker.
    ConnectDialog* connectDialog() const { return m_connectDialog; }

    // What a URL shows: one of the server's own pages, a page of the
    // broker, or another page.
    enum class PageKind { ServerSignIn, ServerSignOut, ServerMain, Broker, Other };
    static PageKind pageKind(const QUrl& url);
    // The kind as the load line names it: "signin", "signout", "main",
    // "broker" or "other".
    static const char* pageKindText(PageKind kind);
    // url lies on the session server's host (and a session server is set).
    static bool onSessionServerHost(const QUrl& url);
    // The CSRF query and the nonce assignment as they run in the page.
    static QString csrfQueryScript();
    static QString nonceScript(const std::string& nonce);

signals:
    void acceptConnect(QUrl& url);

public slots:
    void handleHTML(QString html);
    void handleLoadStarted() override;
    void handleLoadFinished(bool ok) override;
    void accepted(QUrl& url);
    void rejected();

private:
    std::string cnctName() const { return "WebViewCnct_" + std::to_string(webViewId()); }
    // The page's count of main-frame navigations let through (0 without a
    // page of ours).
    quint64 acceptedNavigations() const;
    // Copies the page's CSRF token to the native client (asynchronous).
    void copyCsrfToken(QWebEnginePage* page, const QUrl& url);
    // The HTML of a loaded page arrived: the nonce for a recognised server
    // page on the session host, then the recognition.
    void htmlArrived(QWebEnginePage* page, const QUrl& url, const QString& html);
    // The server's sign-in form: filled on the session server's own host
    // and scheme, submitted at most once per credentials until a sign-in
    // succeeds.
    void fillServerSignIn(const QUrl& url);
    // Ends the program through the event loop, so that clean-up runs.
    void exitCantConnect(const QUrl& url);

    ConnectDialog* m_connectDialog = nullptr;
    QUrl m_serverPageUrl;
};
