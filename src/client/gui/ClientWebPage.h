// The page of every web view: where the user may navigate (only on the
// session server's host while no broker is in use), what a server page
// tells the native connection (https or not, the port), the page's console
// output in the log, and the screen windows the web client opens. Every load
// of a view gets a new page.
#pragma once

#include <QUrl>
#include <QWebEnginePage>

#include <string>

class ClientWebView;
class QWebEngineProfile;

class ClientWebPage : public QWebEnginePage {
    Q_OBJECT

public:
    // id: the id of the view that made the page (its log prefix);
    // parent: that view.
    ClientWebPage(int id, QWebEngineProfile* profile, QObject* parent);
    ~ClientWebPage() override;

    int pageId() const { return m_pageId; }
    std::string logName() const { return "WebPage_" + std::to_string(m_pageId); }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int lineNumber,
                                  const QString& sourceId) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    // The view that made the page, while it is still its parent.
    ClientWebView* view() const;
    // The server check of a main-frame navigation: true lets it proceed.
    bool acceptServerNavigation(const QUrl& url);

    const int m_pageId;
};
