// The canvas widget as a window and as the hand-over point between native
// threads and the GUI thread: names, screen-window registration and titles,
// close, the double buffer, the posted operations and deletion.
#include "client/NativeClient/NativeClient.h"
#include "client/gui/ClientWebView.h"
#include "client/gui/canvas/CanvasTestSupport.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/LoopbackHttpServer.h"
#include "support/gui/PixelTestSupport.h"
#include "support/gui/EventWait.h"

#include <gtest/gtest.h>

#include <QPointer>
#include <QResizeEvent>
#include <QTest>
#include <QThread>
#include <QWebEnginePage>

#include <future>
#include <thread>

using namespace zultest;

namespace {

TEST(CanvasNames, FollowTheScreenIndex) {
    ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    ScopedConfig config;
    ClientGLWidget first(false, nullptr);
    ClientGLWidget second(false, nullptr);
    EXPECT_EQ(first.canvasName(), "GLWidget_0");
    EXPECT_EQ(second.canvasName(), "GLWidget_1");
    EXPECT_EQ(first.screenIdx, -1);

    struct Step {
        int index;
        const char* name;
        const char* line; // the debug line, or null for none
    };
    const Step steps[] = {
        {-1, "GLWidget_0", nullptr}, // the index it has already
        {-42, "GLWidget_0 (crtl)", "GLWidget_0 (crtl) <= GLWidget_0"},
        {-42, "GLWidget_0 (crtl)", nullptr},
        {2, "GLWidget_0 (2)", "GLWidget_0 (2) <= GLWidget_0 (crtl)"},
        {-1, "GLWidget_0", "GLWidget_0 <= GLWidget_0 (2)"},
    };
    for (const Step& s : steps) {
        capture.channel().clear();
        first.setScreenIdx(s.index);
        EXPECT_EQ(first.canvasName(), s.name) << s.index;
        EXPECT_EQ(first.screenIdx, s.index);
        if (s.line == nullptr) {
            EXPECT_FALSE(capture.channel().contains(" <= ")) << s.index << capture.channel().dump();
        } else {
            EXPECT_EQ(capture.channel().count(s.line, Poco::Message::PRIO_DEBUG), 1u)
                << capture.channel().dump();
        }
    }
    EXPECT_EQ(second.canvasName(), "GLWidget_1");
}

TEST(CanvasNames, ARelabelOnAnotherThreadNeverTearsTheName) {
    ScopedConfig config;
    ClientGLWidget canvas(false, nullptr);
    std::atomic<bool> stop{false};
    std::thread relabel([&] {
        for (int i = 0; !stop; ++i) {
            canvas.setScreenIdx(i % 2 == 0 ? -42 : 12345678);
        }
    });
    for (int i = 0; i < 20000; ++i) {
        const std::string name = canvas.canvasName();
        ASSERT_TRUE(name == "GLWidget_0 (crtl)" || name == "GLWidget_0 (12345678)" || name == "GLWidget_0")
            << name;
    }
    stop = true;
    relabel.join();
}

TEST(ScreenAddress, NumberRightAfterTheFirstEqualsSign) {
    struct Case {
        const char* url;
        bool registers;
        int screen;
    };
    const Case cases[] = {
        {"https://127.0.0.1:8443/screen?monitor=3&x=1", true, 3},
        {"https://127.0.0.1/screen?other=7&monitor=3", true, 7}, // the page contract: the first "=" counts
        {"http://127.0.0.1/s?m=0", true, 0},
        {"http://127.0.0.1/s?m=2147483647", true, 2147483647},
        {"http://127.0.0.1/s?m=12abc", true, 12},
        {"http://127.0.0.1/s?m=-42", false, 0},
        {"http://127.0.0.1/s?m=-1", false, 0},
        {"http://127.0.0.1/s?m=+3", false, 0},
        {"http://127.0.0.1/s?m=abc", false, 0},
        {"http://127.0.0.1/s?m=2147483648", false, 0},
        {"http://127.0.0.1/s?m=99999999999999999999", false, 0},
        {"http://127.0.0.1/s?m=", false, 0},
        {"http://127.0.0.1/screen", false, 0},
        {"=3", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        int screen = -5;
        EXPECT_EQ(ClientGLWidget::screenFromUrl(c.url, screen), c.registers) << c.url;
        EXPECT_EQ(screen, c.registers ? c.screen : -5) << c.url;
    }
}

TEST(ScreenAddress, TitleNamesScreenAndOriginOnly) {
    ScopedConfig config;
    const QUrl url("https://bob:secret@127.0.0.1:8443/portal/screen?monitor=1#top");
    EXPECT_EQ(ClientGLWidget::screenWindowTitle(1, url), "Screen 1 - https://127.0.0.1:8443 - Orvale Client");
    zul::g_titleWarning = "WARNING: OpenGL support missing";
    EXPECT_EQ(ClientGLWidget::screenWindowTitle(1, url),
              "WARNING: OpenGL support missing  -  Screen 1 - https://127.0.0.1:8443 - Orvale Client");
    zul::g_titleWarning.clear();
    EXPECT_EQ(ClientGLWidget::screenWindowTitle(0, QUrl("http://127.0.0.1/screen?m=0")),
              "Screen 0 - http://127.0.0.1 - Orvale Client");
}

TEST(ScreenWindow, RegistersOnceUnderItsScreenAndTitlesBothWindows) {
    ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    ScopedConfig config;
    ClientGLWidget canvas(false, nullptr);
    const QUrl url("http://127.0.0.1:8080/screen?monitor=2&x=1");
    canvas.pageLoaded(url);
    EXPECT_EQ(canvas.screenIdx, 2);
    EXPECT_EQ(canvas.canvasName(), "GLWidget_0 (2)");
    EXPECT_EQ(canvas.windowTitle().toStdString(), "Screen 2 - http://127.0.0.1:8080 - Orvale Client");
    EXPECT_EQ(canvas.webView()->windowTitle(), canvas.windowTitle());
    // A decoder takes it; a reload of the page must not file it again.
    EXPECT_EQ(zul::NativeClient::getCanvas(2, false), &canvas);
    canvas.pageLoaded(url);
    canvas.pageLoaded(QUrl("http://127.0.0.1:8080/screen?monitor=5"));
    EXPECT_EQ(zul::NativeClient::getCanvas(2, false), nullptr);
    EXPECT_EQ(zul::NativeClient::getCanvas(5, false), nullptr);
    EXPECT_EQ(canvas.screenIdx, 2);
    EXPECT_EQ(
        capture.channel().count("Child window connected with URL http://127.0.0.1:8080/screen?monitor=2&x=1"),
        2u);

    capture.channel().clear();
    canvas.loadFinished(false);
    EXPECT_TRUE(
        capture.channel().contains("GLWidget_0 (2): Loading still unsuccessful.", Poco::Message::PRIO_DEBUG));
}

TEST(ScreenWindow, AddressWithoutAScreenLeavesItUnregistered) {
    ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    ScopedConfig config;
    for (const char* address :
         {"http://127.0.0.1/screen?m=-42", "http://127.0.0.1/screen?m=abc", "http://127.0.0.1/screen"}) {
        ClientGLWidget canvas(false, nullptr);
        canvas.pageLoaded(QUrl(address));
        EXPECT_EQ(canvas.screenIdx, -1) << address;
        EXPECT_EQ(canvas.canvasName().find(" ("), std::string::npos) << address;
        EXPECT_TRUE(canvas.windowTitle().isEmpty()) << address;
    }
    EXPECT_EQ(zul::NativeClient::getCanvas(-42, false), nullptr);
    EXPECT_EQ(zul::NativeClient::getCanvas(-1, false), nullptr);
}

TEST(ScreenWindow, ARealPageLoadRegistersTheWindow) {
    ScopedConfig config;
    LoopbackHttpServer server;
    server.route("GET", "/screen", [](auto&, Poco::Net::HTTPServerResponse& response, const auto&) {
        response.setContentType("text/html");
        response.send() << "<html><body style='background: transparent'>screen</body></html>";
    });
    ClientGLWidget* canvas = new ClientGLWidget(false, nullptr);
    QPointer<ClientGLWidget> guard(canvas);
    // As the page's new-window handling wires a screen window.
    QObject::connect(canvas->webView()->page(), &QWebEnginePage::loadFinished, canvas,
                     &ClientGLWidget::loadFinished);
    canvas->webView()->setAttribute(Qt::WA_DeleteOnClose);
    canvas->resize(320, 240);
    canvas->show();
    canvas->webView()->load(QUrl(QString::fromStdString(server.baseUrl() + "/screen?monitor=1")));
    ASSERT_TRUE(zultest::waitForEvents([&] { return canvas->screenIdx == 1; }, kGuiWaitMs));
    EXPECT_TRUE(canvas->windowTitle().startsWith("Screen 1 - http://127.0.0.1:"));
    EXPECT_EQ(zul::NativeClient::getCanvas(1, false), canvas);
    canvas->close();
    ASSERT_TRUE(zultest::waitForEvents([&] { return canvas->webView() == nullptr; }, kGuiWaitMs));
    canvas->deleteObject();
    ASSERT_TRUE(zultest::waitForEvents([&] { return guard.isNull(); }, kGuiWaitMs));
}

struct CloseCase {
    const char* label;
    bool mainWindow;
    const char* address; // loaded before the close; null for none
    const char* line;
    bool reportsScreen;
};

void PrintTo(const CloseCase& c, std::ostream* os) {
    *os << c.label;
}

class CanvasClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CanvasClose, ReportsOnlyARegisteredScreenAndStopsPainting) {
    const CloseCase& c = GetParam();
    ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    ScopedConfig config;
    std::unique_ptr<ClientGLWidget> canvas = shownCanvas();
    if (c.mainWindow) {
        g_clientGLWidget = canvas.get();
    }
    if (c.address != nullptr) {
        canvas->pageLoaded(QUrl(c.address));
    }
    if (!c.mainWindow) {
        canvas->webView()->setAttribute(Qt::WA_DeleteOnClose);
    }
    capture.channel().clear();
    canvas->close();
    EXPECT_TRUE(canvas->isShuttingDown());
    EXPECT_TRUE(capture.channel().contains(std::string(canvas->canvasName()) + ": " + c.line))
        << capture.channel().dump();
    EXPECT_EQ(capture.channel().count(": Screen 4 closed"), c.reportsScreen ? 1u : 0u)
        << capture.channel().dump();
    // The view left the window and knows it is shutting down.
    if (c.mainWindow) {
        ASSERT_NE(canvas->webView(), nullptr);
        EXPECT_TRUE(canvas->webView()->isShuttingDown());
        EXPECT_EQ(canvas->webView()->parent(), nullptr);
    } else {
        ASSERT_TRUE(zultest::waitForEvents([&] { return canvas->webView() == nullptr; }, kGuiWaitMs));
    }
    // Closed: no refresh, resize or paint any more; a clear still empties
    // the slots, without the view.
    capture.channel().clear();
    canvas->refreshScreen();
    EXPECT_TRUE(canvas->doResize(800, 600));
    EXPECT_EQ(canvas->zul::ZulCanvas::width.load(), 0u);
    EXPECT_FALSE(capture.channel().contains("Refresh screen"));
    TestFrameAllocator frames;
    canvas->renderingActive = true;
    canvas->renderVideoFrame(frames.build(zul::ZUL_CF_RGB24, 64, 48, flat({200, 30, 40})));
    const int painted = canvas->paintedFrameCount();
    canvas->grabFramebuffer();
    EXPECT_EQ(canvas->paintedFrameCount(), painted);
    canvas->clearScreen();
    ASSERT_TRUE(zultest::waitForEvents([&] { return frames.live() == 0; }, kGuiWaitMs));
    if (c.mainWindow) {
        canvas.reset();
        EXPECT_EQ(g_clientGLWidget, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, CanvasClose,
    ::testing::Values(CloseCase{"main_window", true, "http://127.0.0.1/screen?m=4",
                                "Received close-event, main window", false},
                      CloseCase{"registered_screen", false, "http://127.0.0.1/screen?m=4",
                                "Received close-event, screen 4", true},
                      CloseCase{"unregistered_screen", false, nullptr,
                                "Close-event during start up of window, ignoring ...", false}));

TEST(CanvasViewport, SameValuesLogOnce) {
    ScopedLogCapture capture(Poco::Message::PRIO_TRACE);
    ScopedConfig config;
    ClientGLWidget canvas(false, nullptr);
    canvas.setGlViewPort(40, 30, 640, 360);
    canvas.setGlViewPort(40, 30, 640, 360);
    EXPECT_EQ(capture.channel().count("GLWidget_0: Viewport changed to 40 30 / W:640, H:360"), 1u);
    canvas.setGlViewPort(40, 30, 640, 361);
    EXPECT_EQ(capture.channel().count("Viewport changed to"), 2u);
    int x = 0, y = 0, w = 0, h = 0;
    canvas.getGlViewPort(x, y, w, h);
    EXPECT_EQ((std::vector<int>{x, y, w, h}), (std::vector<int>{40, 30, 640, 361}));

    canvas.setClearColor(QColor(10, 20, 30));
    EXPECT_TRUE(capture.channel().contains("setClearColor from: (1.000000, 1.000000, 1.000000, 1.000000) to "
                                           "(0.039216, 0.078431, 0.117647, 1.000000)"));
}

// ------------------------------------------------------------ double buffer

TEST(CanvasDoubleBuffer, ThreeFramesBeforeAPaint) {
    ScopedConfig config;
    ClientGLWidget canvas(false, nullptr);
    TestFrameAllocator frames;
    zul::VideoFrame* made[3];
    for (int i = 0; i < 3; ++i) {
        made[i] = frames.build(zul::ZUL_CF_RGB24, 64 + i, 48, flat({i, i, i}));
        canvas.renderVideoFrame(made[i]);
    }
    EXPECT_EQ(canvas.frameInSlot(0), made[2]);
    EXPECT_EQ(canvas.frameInSlot(1), made[1]);
    EXPECT_EQ(canvas.writeIndex(), 1);
    EXPECT_EQ(frames.live(), 2);
    EXPECT_EQ(frames.handedBack(), 1);
    EXPECT_EQ(canvas.receivedFrameCount(), 3);
    EXPECT_EQ(canvas.lastFrameWidth(), 66);
    EXPECT_EQ(canvas.lastFrameHeight(), 48);
    canvas.renderingActive = true;
    canvas.setRenderingInactive();
    EXPECT_FALSE(canvas.renderingActive);
    EXPECT_EQ(frames.live(), 0);
    EXPECT_EQ(canvas.frameInSlot(0), nullptr);
    EXPECT_EQ(canvas.frameInSlot(1), nullptr);
}

TEST(CanvasDoubleBuffer, InactiveRenderingDrawsNothingUntilActiveAgain) {
    ScopedConfig config;
    std::unique_ptr<ClientGLWidget> canvas = shownCanvas();
    canvas->setGlViewPort(0, 0, 400, 300);
    TestFrameAllocator frames;
    canvas->renderingActive = true;
    canvas->renderVideoFrame(frames.build(zul::ZUL_CF_RGB24, 64, 48, flat({200, 30, 40})));
    EXPECT_TRUE(near(pixelAt(canvas->grabFramebuffer(), 200, 150), Rgb{200, 30, 40}, 2));
    canvas->setRenderingInactive();
    EXPECT_EQ(frames.live(), 0);
    canvas->renderVideoFrame(frames.build(zul::ZUL_CF_RGB24, 64, 48, flat({20, 180, 60})));
    const int painted = canvas->paintedFrameCount();
    EXPECT_EQ(pixelAt(canvas->grabFramebuffer(), 200, 150), (Rgb{255, 255, 255}));
    EXPECT_EQ(canvas->paintedFrameCount(), painted);
    canvas->renderingActive = true;
    EXPECT_TRUE(near(pixelAt(canvas->grabFramebuffer(), 200, 150), Rgb{20, 180, 60}, 2));
    canvas->setRenderingInactive();
}

TEST(CanvasDoubleBuffer, ManyFramesBeforeTheGuiThreadLooksMakeOneRepaintRequest) {
    ScopedConfig config;
    ClientGLWidget canvas(false, nullptr);
    TestFrameAllocator frames;
    // The GUI thread is busy here, so the queued request cannot run in
    // between.
    for (int i = 0; i < 10; ++i) {
        canvas.renderVideoFrame(frames.build(zul::ZUL_CF_RGB24, 16, 16, flat({i, i, i})));
    }
    EXPECT_TRUE(canvas.isUpdateRequired());
    EXPECT_EQ(canvas.repaintRequestCount(), 0);
    ASSERT_TRUE(zultest::waitForEvents([&] { return canvas.repaintRequestCount() > 0; }, kGuiWaitMs));
    EXPECT_EQ(canvas.repaintRequestCount(), 1);
    EXPECT_FALSE(canvas.isUpdateRequired());
    canvas.scheduleUpdate();
    EXPECT_EQ(canvas.repaintRequestCount(), 1);
    canvas.setRenderingInactive();
}

// The producer's threads wake the GUI thread themselves: every frame that
// waits for its paint before the next one comes is painted, and no repaint
// is asked for without a frame.
TEST(CanvasDoubleBuffer, EveryFrameFromADecoderThreadIsPainted) {
    ScopedConfig config;
    std::unique_ptr<ClientGLWidget> canvas = shownCanvas();
    canvas->setGlViewPort(0, 0, 400, 300);
    TestFrameAllocator frames;
    canvas->renderingActive = true;
    constexpr int kFrames = 20;
    std::atomic<int> painted{canvas->paintedFrameCount()};
    const int before = painted.load();
    std::atomic<bool> failed{false};
    std::thread producer([&] {
        for (int i = 0; i < kFrames && !failed; ++i) {
            canvas->renderVideoFrame(frames.build(zul::ZUL_CF_RGB24, 64, 48, flat({10 * i, 20, 30})));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuiWaitMs);
            while (painted.load() < before + i + 1) {
                if (std::chrono::steady_clock::now() > deadline) {
                    failed = true;
                    break;
                }
                std::this_thread::yield();
            }
        }
    });
    const bool done = zultest::waitForEvents(
        [&] {
            painted = canvas->paintedFrameCount();
            return failed || painted.load() >= before + kFrames;
        },
        kGuiWaitMs * kFrames);
    producer.join();
    EXPECT_TRUE(done);
    EXPECT_FALSE(failed);
    EXPECT_GE(canvas->paintedFrameCount(), before + kFrames);
    // An expose may paint a frame before its request runs, never the other
    // way round.
    EXPECT_GE(canvas->repaintRequestCount(), 1);
    EXPECT_LE(canvas->repaintRequestCount(), kFrames);
    EXPECT_TRUE(near(pixelAt(canvas->grabFramebuffer(), 200, 150), Rgb{10 * (kFrames - 1), 20, 30}, 2));
    canvas->setRenderingInactive();
}

TEST(CanvasDoubleBuffer, SingleBufferingKeepsPaintingWhileAFrameIsPresent) {
    ScopedConfig config;
    zul::ensureRegistered(zul::s_useDoubleBuffering);
    ASSERT_TRUE(zul::s_useDoubleBuffering.set(false));
    std::unique_ptr<ClientGLWidget> canvas = shownCanvas();
    canvas->setGlViewPort(0, 0, 400, 300);
    TestFrameAllocator frames;
    canvas->renderingActive = true;
    canvas->renderVideoFrame(frames.build(zul::ZUL_CF_RGB24, 64, 48, flat({200, 30, 40})));
    // One frame, many paints.
    EXPECT_TRUE(zultest::waitForEvents([&] { return canvas->paintedFrameCount() >= 5; }, kGuiWaitMs));
    EXPECT_EQ(canvas->receivedFrameCount(), 1);
    canvas->setRenderingInactive();
}

// ------------------------------------------------------- posted operations

// Sees the view resized to 800 x 600, however briefly: the widget's layout
// sizes the view back to the window.
class ResizeWatcher : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize && static_cast<QResizeEvent*>(event)->size() == QSize(800, 600)) {
            s_seen = true;
        }
        return false;
    }
    static std::atomic<bool> s_seen;
};
std::atomic<bool> ResizeWatcher::s_seen{false};

struct PostedCase {
    const char* label;
    void (*call)(ClientGLWidget&);
    // The body's outcome on the GUI thread.
    bool (*ran)(const QPointer<ClientGLWidget>&, CaptureChannel&);
};

void PrintTo(const PostedCase& c, std::ostream* os) {
    *os << c.label;
}

class CanvasPosted : public ::testing::TestWithParam<PostedCase> {};

TEST_P(CanvasPosted, ReturnsAtOnceAndRunsLaterOnTheGuiThread) {
    const PostedCase& c = GetParam();
    ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    ScopedConfig config;
    auto* canvas = new ClientGLWidget(false, nullptr);
    QPointer<ClientGLWidget> guard(canvas);
    canvas->resize(320, 240);
    canvas->show();
    ASSERT_TRUE(zultest::waitForEvents([&] { return canvas->isGlInitialized(); }, kGuiWaitMs));
    ResizeWatcher watcher;
    canvas->webView()->installEventFilter(&watcher);
    capture.channel().clear();

    // The GUI thread waits on the caller: a call that needed the GUI thread
    // would never return.
    std::promise<void> done;
    std::future<void> returned = done.get_future();
    std::thread caller([&] {
        c.call(*canvas);
        done.set_value();
    });
    const bool inTime = returned.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    caller.join();
    ASSERT_TRUE(inTime);
    EXPECT_FALSE(c.ran(guard, capture.channel())) << "ran on the calling thread";
    ASSERT_TRUE(zultest::waitForEvents([&] { return c.ran(guard, capture.channel()); }, kGuiWaitMs))
        << capture.channel().dump();
    delete guard.data();
}

INSTANTIATE_TEST_SUITE_P(
    Operations, CanvasPosted,
    ::testing::Values(PostedCase{"clear", [](ClientGLWidget& w) { w.clearScreen(); },
                                 [](const QPointer<ClientGLWidget>&, CaptureChannel& log) {
                                     return log.contains("GLWidget_0: Clearing screen, thread");
                                 }},
                      PostedCase{"refresh", [](ClientGLWidget& w) { w.refreshScreen(); },
                                 [](const QPointer<ClientGLWidget>&, CaptureChannel& log) {
                                     return log.contains("GLWidget_0: Refresh screen, thread") &&
                                            log.contains("WebView_0: Redrawing window");
                                 }},
                      PostedCase{"resize",
                                 [](ClientGLWidget& w) {
                                     EXPECT_TRUE(w.doResize(800, 600));
                                     // The canvas reports the size at once.
                                     EXPECT_EQ(w.zul::ZulCanvas::width.load(), 800u);
                                     EXPECT_EQ(w.zul::ZulCanvas::height.load(), 600u);
                                 },
                                 [](const QPointer<ClientGLWidget>&, CaptureChannel&) {
                                     return ResizeWatcher::s_seen.load();
                                 }},
                      PostedCase{
                          "delete", [](ClientGLWidget& w) { w.deleteObject(); },
                          [](const QPointer<ClientGLWidget>& w, CaptureChannel&) { return w.isNull(); }}));

TEST(CanvasDelete, TheMainWindowIsClearedNotDeleted) {
    ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    ScopedConfig config;
    std::unique_ptr<ClientGLWidget> canvas = shownCanvas();
    g_clientGLWidget = canvas.get();
    QPointer<ClientGLWidget> guard(canvas.get());
    TestFrameAllocator frames;
    canvas->renderVideoFrame(frames.build(zul::ZUL_CF_RGB24, 64, 48, flat({200, 30, 40})));
    std::thread session([&] { canvas->deleteObject(); });
    session.join();
    ASSERT_TRUE(zultest::waitForEvents([&] { return capture.channel().contains("Not deleting the main window"); },
                                kGuiWaitMs));
    EXPECT_FALSE(guard.isNull());
    EXPECT_EQ(frames.live(), 0);
    EXPECT_EQ(canvas->lastFrameWidth(), 0);
    canvas.reset();
    EXPECT_EQ(g_clientGLWidget, nullptr);
}

// A screen window fed by a producer that keeps pushing frames and posting
// clears, refreshes and resizes while the user closes it; then its session
// deletes it. Under AddressSanitizer this is where a dangling view or frame
// would show.
TEST(CanvasDelete, CloseWhileStreamingThenDelete) {
    ScopedConfig config;
    auto* canvas = new ClientGLWidget(false, nullptr);
    QPointer<ClientGLWidget> guard(canvas);
    canvas->pageLoaded(QUrl("http://127.0.0.1/screen?monitor=0"));
    canvas->webView()->setAttribute(Qt::WA_DeleteOnClose);
    canvas->resize(320, 240);
    canvas->show();
    ASSERT_TRUE(zultest::waitForEvents([&] { return canvas->isGlInitialized(); }, kGuiWaitMs));
    canvas->setGlViewPort(0, 0, 320, 240);
    canvas->renderingActive = true;

    TestFrameAllocator frames;
    std::atomic<int> pushed{0};
    std::atomic<int> handled{0};
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        for (int i = 0; !stop; ++i) {
            // A decoder's pace, not a flood: at most a few rounds of posted
            // calls wait for the GUI thread at any time.
            while (!stop && pushed - handled > 4) {
                std::this_thread::yield();
            }
            canvas->renderVideoFrame(frames.build(i % 3 == 0 ? zul::ZUL_CF_YUV420P : zul::ZUL_CF_RGB24, 64,
                                                  48, flat({i % 256, 128, 128}), i % 5 == 0 ? 64 : 0));
            switch (i % 4) {
            case 0:
                canvas->clearScreen();
                break;
            case 1:
                canvas->refreshScreen();
                break;
            case 2:
                canvas->doResize(200 + i % 100, 150);
                break;
            default:
                break;
            }
            ++pushed;
            QMetaObject::invokeMethod(
                qApp, [&handled] { ++handled; }, Qt::QueuedConnection);
        }
        canvas->setRenderingInactive();
        canvas->deleteObject();
    });
    ASSERT_TRUE(zultest::waitForEvents([&] { return pushed > 100 && canvas->paintedFrameCount() > 0; }, kGuiWaitMs));
    canvas->close();
    ASSERT_TRUE(zultest::waitForEvents([&] { return canvas->webView() == nullptr; }, kGuiWaitMs));
    const int atClose = pushed;
    ASSERT_TRUE(zultest::waitForEvents([&] { return pushed > atClose + 100; }, kGuiWaitMs));
    stop = true;
    producer.join();
    ASSERT_TRUE(zultest::waitForEvents([&] { return guard.isNull() && handled == pushed; }, kGuiWaitMs));
    EXPECT_EQ(frames.live(), 0);
}

} // namespace
