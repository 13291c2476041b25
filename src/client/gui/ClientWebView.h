// The embedded browser window of a canvas widget. This is the part the
// canvas itself relies on: construction with its canvas, the shutting-down
// state, the redraw and the window title of both windows. Page handling,
// the User-Agent, cookies and full screen belong here as well.
#pragma once

#include <QString>
#include <QUrl>
#include <QWebEngineView>

#include <atomic>
#include <string>

class ClientGLWidget;

class ClientWebView : public QWebEngineView {
    Q_OBJECT

public:
    // parent: the parent widget; glWidget: the canvas widget that holds the
    // view; id: that widget's canvas id, the number in the log prefix.
    ClientWebView(QWidget* parent, ClientGLWidget* glWidget, int id);
    ~ClientWebView() override;

    // One-way: the canvas pointer is dropped and no page reply or redraw
    // acts any more.
    void setIsShuttingDown();
    bool isShuttingDown() const { return m_isShuttingDown; }
    ClientGLWidget* glWidget() const { return m_glWidget; }
    // Titles the view, then its canvas widget.
    void setWindowTitle(const QString& title);
    std::string logName() const { return "WebView_" + std::to_string(m_webViewId); }
    // Placeholders until the full view is merged.
    int webViewId() const { return m_webViewId; }
    bool isLoadStarted() const { return m_loadStarted; }
    void resetRememberedSizes() {}
    void loadPage(const QUrl& url);
    void requestJSTransparency() {}
    void setDefaultWindowTitle(const QUrl&) {}
    bool isFullScreenEnabled() const { return false; }
    void showFullScreenControls(bool) {}
    static bool connectDialogEnabled();
    static void deleteSharedProfile() {}
signals:
    void html(QString text);
public slots:
    virtual void handleLoadStarted() { m_loadStarted = true; }
    virtual void handleLoadFinished(bool) {}

public slots:
    void redrawWindow();
    void cleanup();

private:
    bool m_loadStarted = false;
    std::atomic<bool> m_isShuttingDown{false};
    ClientGLWidget* m_glWidget;
    const int m_webViewId;
};
