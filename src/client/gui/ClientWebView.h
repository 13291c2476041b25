// The embedded browser window of a canvas widget: it shows the server's web
// client (or a broker's pages) over the canvas. Every view of the process
// shares one off-the-record web profile, so that a screen window opened by
// the web client adopts its opener's content and session. The view tells the
// web client through its User-Agent how to reach the native side, copies the
// session cookie for the native connection, intercepts the few keys the
// client sends itself, runs the page scripts that place the video beneath
// the page (ClientWebViewScripts.cpp) and handles full screen and window
// sizing together with its canvas widget (ClientWebViewFullScreen.cpp).
//
// GUI thread only. Page scripts run asynchronously; every reply and timer
// handler first checks that the view is not shutting down.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QMetaObject>
#include <QNetworkCookie>
#include <QPixmap>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariant>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineView>

#include "client/gui/ClientWebPage.h"

#include <atomic>
#include <string>

class ClientGLWidget;
class ClientWebView;
class ClientWebPage;
class QWebEngineCookieStore;
class QWebEngineProfile;

namespace zul {
class SimpleWebSocketServer;
}

// The js-bridge server of the process, set by the program entry once it
// started one (and kept when its start failed, so that clean-up can still
// shut it down); null when there is none.
extern zul::SimpleWebSocketServer* g_jsClientBridgeServer;

// it's a\b -> it\'s a\\b: a single quote and a backslash each get one
// backslash before them; nothing else changes.
std::string escapeSingleQuote(const std::string& text);
// The text of a single-quoted JavaScript string literal (without the
// quotes) that evaluates to value, whatever value holds: the quote, the
// backslash, line feed, carriage return, U+2028, U+2029 and every other
// control character are escaped. An ordinary value comes out as
// escapeSingleQuote makes it.
std::string escapeJavaScriptValue(const std::string& value);

// The automatic resize of a view to its page's content when the remote
// frame size changes: every 500 ms it compares the canvas widget's last
// frame size with the one it saw before.
class ImageResizeTimer : public QTimer {
    Q_OBJECT

public:
    explicit ImageResizeTimer(ClientWebView* view);
    void autoResizeWindow();

public slots:
    void handleImageResize();

private:
    ClientWebView* view() const;
};

class ClientWebView : public QWebEngineView {
    Q_OBJECT

public:
    // parent: the parent widget; glWidget: the canvas widget that holds the
    // view; id: that widget's canvas id, the number in the log prefix.
    ClientWebView(QWidget* parent, ClientGLWidget* glWidget, int id);
    ~ClientWebView() override;

    // No server address configured and no broker service enabled: the
    // connect dialog decides where to go.
    static bool connectDialogEnabled();

    // The web profile every view of the process shares (off the record,
    // memory cache, no persistent cookies); made on first use.
    static QWebEngineProfile* sharedProfile();
    // Deletes the shared profile at quit, after every page and view that
    // used it is gone.
    static void deleteSharedProfile();
    // The User-Agent a view constructed now would set.
    static QString composeUserAgent();
    // An address as log lines and titles show it: without user information,
    // query and fragment.
    static QString loggableUrl(const QUrl& url);
    // How long a removed session cookie is still presented, waiting for the
    // store to add its replacement (the store reports an overwrite as a
    // removal, then an addition). 0 restores the default of 5000 ms.
    static void setCookieRemovalGraceMs(int ms);

    // Gives the view a new page and loads the address into it.
    virtual void loadPage(const QUrl& url);
    // One-way: the canvas pointer is dropped, the timers stop and no page
    // reply or timer acts any more.
    void setIsShuttingDown();
    bool isShuttingDown() const { return m_isShuttingDown; }
    ClientGLWidget* glWidget() const { return m_glWidget; }
    void setDefaultWindowTitle(const QUrl& url);
    bool isFullScreenEnabled() const { return m_fullScreen; }
    // A page load has started in this view (never cleared).
    bool loadStarted() const { return m_loadStarted; }
    bool canvasShown() const { return m_canvasShown; }
    bool fullScreenControlsShown() const { return m_fullScreenControlsShown; }
    int webViewId() const { return m_webViewId; }
    std::string logName() const { return "WebView_" + std::to_string(m_webViewId); }
    ClientWebPage* clientPage() const;

    // ---- Page scripting -------------------------------------------------
    void requestJSTransparency();
    void setJSFullScreenProperty(bool fullScreen);
    void setJSElementValueById(const std::string& elementId, const std::string& value,
                               const std::string& focusId);
    void setJSElementValueByName(const std::string& elementName, const std::string& value,
                                 const std::string& focusName);
    void submitJSComponentById(const std::string& elementId);
    void submitJSComponentByName(const std::string& elementName);
    // The scripts the form helpers run.
    static std::string elementValueByIdScript(const std::string& elementId, const std::string& value,
                                              const std::string& focusId);
    static std::string elementValueByNameScript(const std::string& elementName, const std::string& value,
                                                const std::string& focusName);
    static std::string submitByIdScript(const std::string& elementId);
    static std::string submitByNameScript(const std::string& elementName);

    // Reply handlers of the page scripts (a null QVariant: the script gave
    // nothing).
    void onCanvasGeometry(const QVariant& result);
    void onPageScrollSize(const QVariant& result);
    void onPageBackgroundColor(const QVariant& result);
    void onEnableTransparencyReply(const QVariant& result);
    void onFullScreenPropertySet(const QVariant& result);

    // ---- Full screen and window sizing ----------------------------------
    void enableFullScreen();
    void disableFullScreen();
    void showFullScreenControls(bool showNotice);
    void hideFullScreenControls();
    void updateZoomFactor();
    // The full-screen zoom for a frame on a screen: the smaller of the two
    // ratios when the frame does not fit, else 1.0; never below 0.25, and
    // 1.0 while no frame size is known.
    static double fullScreenZoom(int screenWidth, int screenHeight, int frameWidth, int frameHeight);
    bool saveInitialPageParameter();
    void resetWindowDimensions(bool useSavedSize);
    void startImageResizeTimer();
    void stopImageResizeTimer();
    void onHasCanvasReply(const QVariant& result);
    void onAutoResizeReply(const QVariant& result, int width, int height);
    // The window shows the view's held picture in the view's place (below).
    bool pictureHeld() const { return !m_heldPicture.isNull(); }
    // An automatic resize is under way: from the page's answer that it has
    // a canvas until the view is shown again at its window's size.
    bool measuringPage() const { return m_measuring; }
    // The window is being destroyed: the held picture, one of its children,
    // goes with it, and the view lets it go without a word to the window.
    // Its destructor calls this while the window is still whole; by the
    // time the view goes with the window's children, it is not.
    void forgetHeldPicture();
    // The longest the page is waited for at each step of an automatic
    // resize (its pictures before and after the measurement, its answer);
    // 0 restores the default of 4000 ms.
    static void setPageWaitLimitMs(int ms);
    // Whether a picture of the view has a part the stream shows through.
    static bool hasTransparency(const QImage& picture);
    // Whether a picture of the view, larger than small (device pixels),
    // shows nothing outside its top-left small corner: the page as it was
    // drawn laid out at that small size.
    static bool showsSmallLayout(const QImage& picture, const QSize& small);
    // The scripts of the full-screen controls and of their removal.
    static std::string fullScreenControlsScript(bool showNotice);
    static const char* fullScreenControlsRemovalScript();
    // The process-wide first geometry (valid once saved).
    static bool initialPageSaved();
    static QSize initialSize();

    // Window operations on the view and then on its canvas widget.
    void setWindowFlags(Qt::WindowFlags flags);
    void showFullScreen();
    void showNormal();
    void showMaximized();
    void showMinimized();
    void show();
    void setMinimumSize(const QSize& size);
    void setMinimumSize(int width, int height);
    void setMaximumSize(const QSize& size);
    void setMaximumSize(int width, int height);
    void setWindowTitle(const QString& title);
    void resize(int width, int height);
    void setFixedSize(int width, int height);
    void move(const QPoint& point);
    void move(int x, int y);
    void adjustSize();

signals:
    void html(QString text);

public slots:
    virtual void handleLoadStarted();
    virtual void handleLoadFinished(bool success);
    void redrawWindow();
    void acceptFullScreen(QWebEngineFullScreenRequest request);
    void queryCanvasGeometry();
    void cleanup();
    void cookieAdded(QNetworkCookie cookie);
    void cookieRemoved(QNetworkCookie cookie);

protected:
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    // The page of the next load; the connect window makes its own kind.
    virtual ClientWebPage* createPage();
    // The key filter's part: true when the event was consumed.
    virtual bool filterKeyEvent(QObject* watched, QEvent* e);
    // Runs a script in the current page; the reply, when wanted, arrives on
    // the GUI thread and is dropped once the view is shutting down.
    void runScript(const std::string& script);
    void runScript(const std::string& script, void (ClientWebView::*reply)(const QVariant&));
    void resizeEvent(QResizeEvent* e) override;
    // The automatic resize's steps around the measurement (see
    // ClientWebViewFullScreen.cpp).
    void measurePage();
    void holdPicture();
    void returnFromMeasurement();
    void showLiveView();
    void keepOutOfSight();
    void pageContentsSizeChanged();
    // What a wait for the page's pictures also waits for: the page's
    // pictures reach the view some time after the page has drawn them.
    enum class PictureCheck {
        None,
        // The view shows the page transparent once the canvas widget has
        // made it so.
        ShowsTransparency,
        // The view no longer shows the page laid out small.
        LeftSmallLayout,
    };
    // Calls done once the page has drawn a few pictures at the view's size
    // (as the page sees it) from now on and the view's picture passes the
    // check, or once the wait limit has passed.
    void waitForPageFrames(PictureCheck check, void (ClientWebView::*done)());
    // The script that tells whether the page has drawn enough pictures,
    // at that size in CSS pixels (width 0: at any size), since the wait of
    // that number began.
    static std::string pageFramesScript(int waitId, int cssWidth, int cssHeight);
    bool viewPictureReady();
    void pollPageFrames();
    void finishPageFrames();
    void cancelPageFrames();

    QWebEngineProfile* m_profile;
    // The page of the last load; null before the first (the base class
    // would make a page of the default profile when asked for one).
    QPointer<ClientWebPage> m_page;
    bool m_controlKeyDown = false;
    bool m_canvasShown = false;
    bool m_fullScreenControlsShown = false;
    bool m_loadStarted = false;
    bool m_fullScreen = false;
    int m_lastFrameWidth = 0;
    int m_lastFrameHeight = 0;
    int m_pageContentWidth = 0;
    int m_pageContentHeight = 0;
    QTimer m_redrawTimer;
    QWebEngineCookieStore* m_cookieStore = nullptr;
    QMetaObject::Connection m_cookieAddedConnection;
    QMetaObject::Connection m_cookieRemovedConnection;
    ImageResizeTimer* m_imageResizeTimer = nullptr;
    // While the automatic resize measures the page laid out at its
    // smallest, the window keeps its size and shows, in the view's place,
    // the picture the view showed before (m_heldPicture, a child of the
    // canvas widget above the view), and the view itself lies outside the
    // window: the page laid out in a corner is never seen, and the stream
    // beneath goes on being drawn through the picture's transparent parts.
    // The view comes back once it has drawn the page at its window's size.
    // The guard ends the hold should the page not answer or draw.
    bool m_measuring = false;
    QPointer<QWidget> m_heldPicture;
    QTimer m_heldPictureGuard;
    // The wait for the page's pictures: its number (replies of an earlier
    // wait are dropped), what it waits for and what follows it.
    int m_frameWaitId = 0;
    PictureCheck m_frameWaitCheck = PictureCheck::None;
    // The view's picture that the window shows while the view is away.
    QPixmap m_viewPicture;
    // The view's size when the page was measured.
    QSize m_smallLayoutSize;
    // A picture the page drew laid out small has reached the view.
    bool m_smallLayoutDelivered = false;
    void (ClientWebView::*m_frameWaitDone)() = nullptr;
    QTimer m_frameWaitGuard;
    QTimer m_framePollTimer;
    ClientGLWidget* m_glWidget;
    const int m_webViewId;
    std::atomic<bool> m_isShuttingDown{false};
    int m_savedWindowFlags = -1;
    QByteArray m_savedGeometry;

    friend class ImageResizeTimer;
};
