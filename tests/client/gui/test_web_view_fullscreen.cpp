// Full screen and window sizing on a desktop: the tests of the group
// "OnDesktop" run in a child of this program on an X server of their own
// with a window manager (openbox), where full screen and maximize behave as
// on a user's desktop; the parent test starts both and the child.
#include "client/gui/WebViewTestSupport.h"
#include "common/config/ClientConfig.h"
#include "support/gui/OwnXServer.h"
#include "support/gui/PixelTestSupport.h"

#include <QGuiApplication>
#include <QResizeEvent>
#include <QScreen>

#include <cstdlib>
#include <fstream>

using namespace zultest;
using namespace std::chrono_literals;

namespace {

bool onOwnDesktop() {
    const char* flag = std::getenv("ORVALE_OWN_DESKTOP");
    return flag != nullptr && std::string(flag) == "1";
}

#define REQUIRE_OWN_DESKTOP()                                                                                  \
    if (!onOwnDesktop()) {                                                                                     \
        GTEST_SKIP() << "runs in the child of FullScreen.OnADesktopWithAWindowManager";                       \
    }

std::string selfPath() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

TEST(FullScreen, OnADesktopWithAWindowManager) {
    if (onOwnDesktop()) {
        GTEST_SKIP() << "the parent's test";
    }
    OwnXServer desktop(true);
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    // One process for the whole group: each case leaves the window manager's
    // desktop as it found it. Its guard ends before CTest's, so that its
    // output is reported.
    auto run = runProgram(selfPath(), {selfPath(), "--gtest_filter=OnDesktop.*"},
                          {{"DISPLAY", desktop.display()}, {"ORVALE_OWN_DESKTOP", "1"}}, 240s);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 6 tests"), std::string::npos) << run.out;
}

TEST(FullScreenZoom, FitsLargeScreensOntoTheDisplay) {
    struct Case {
        int w, h;
        double zoom;
    };
    const Case cases[] = {{2560, 1440, 0.75}, {1280, 720, 1.0},  {3840, 1080, 0.5}, {1920, 2160, 0.5},
                          {8192, 4320, 0.25}, {1920, 1080, 1.0}, {0, 0, 1.0},       {-5, 720, 1.0}};
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(ClientWebView::fullScreenZoom(1920, 1080, c.w, c.h), c.zoom) << c.w << "x" << c.h;
    }
}

// ------------------------------------------------------------ on the desktop

void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = runProgram("/usr/bin/xdotool", argv, {}, 20s);
    EXPECT_EQ(run.exitCode, 0) << run.err;
}

void giveFrame(ClientGLWidget* widget, TestFrameAllocator& frames, int width, int height) {
    widget->renderVideoFrame(frames.build(zul::ZUL_CF_YUV420P, width, height, flat({81, 90, 240})));
}

// A screen window closed while its page is being measured, the view's
// picture held in the window (one of its children) until the page answers:
// its view, which goes with it, lets it go without touching what is left of
// the window.
TEST(HeldPicture, ClosingTheWindowWhileItsPageIsMeasuredTouchesNothingOfIt) {
    TestFrameAllocator frames;
    ViewFixture f;
    ASSERT_TRUE(f.open("/nobridge/orvale.html", 900, 640));
    // The page is slow to answer the measurement, so the picture is still
    // held when the window closes.
    f.js("window.OverlayScrollbars = function () {"
         " var end = Date.now() + 5000; while (Date.now() < end) {} return null; };");
    giveFrame(f.widget.get(), frames, 1280, 720);
    ASSERT_TRUE(f.logged("Attempting view autoresize"));
    ASSERT_TRUE(waitFor([&] { return f.view()->pictureHeld(); }));
    QPointer<ClientWebView> view(f.view());
    f.widget.reset();
    EXPECT_TRUE(view.isNull());
}

// Whether the view's picture shows the page laid out small (nothing beyond
// its top-left corner) and whether it shows the page transparent anywhere.
TEST(HeldPicture, TellsThePageLaidOutSmallAndTheTransparentPage) {
    auto picture = [](QSize size, QImage::Format format, QRgb fill) {
        QImage image(size, format);
        image.fill(fill);
        return image;
    };
    const QRgb clear = qRgba(0, 0, 0, 0);
    const QRgb body = qRgba(10, 20, 30, 255);
    const QSize small(120, 60);
    QImage corner = picture(QSize(400, 200), QImage::Format_ARGB32_Premultiplied, clear);
    for (int y = 0; y < small.height(); ++y) {
        for (int x = 0; x < small.width(); ++x) {
            corner.setPixel(x, y, body);
        }
    }
    struct Case {
        const char* what;
        QImage picture;
        bool small;
    };
    auto with = [](QImage image, int x, int y, QRgb colour) {
        image.setPixel(x, y, colour);
        return image;
    };
    const Case cases[] = {
        {"only its corner drawn", corner, true},
        {"a pixel right of the corner", with(corner, small.width(), 0, body), false},
        {"a pixel below the corner", with(corner, 0, small.height(), body), false},
        {"a faint pixel far off", with(corner, 399, 199, qRgba(1, 1, 1, 1)), false},
        {"no larger than the corner", corner.copy(0, 0, small.width(), small.height()), false},
        {"wider only", corner.copy(0, 0, 400, small.height()), true},
        {"opaque all over", picture(QSize(400, 200), QImage::Format_RGB32, body), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClientWebView::showsSmallLayout(c.picture, small), c.small) << c.what;
    }
    EXPECT_FALSE(ClientWebView::showsSmallLayout(corner, QSize()));

    EXPECT_FALSE(ClientWebView::hasTransparency(picture(QSize(40, 20), QImage::Format_RGB32, body)));
    EXPECT_FALSE(ClientWebView::hasTransparency(picture(QSize(40, 20), QImage::Format_ARGB32, body)));
    EXPECT_TRUE(ClientWebView::hasTransparency(
        with(picture(QSize(40, 20), QImage::Format_ARGB32, body), 39, 19, qRgba(10, 20, 30, 254))));
    EXPECT_TRUE(ClientWebView::hasTransparency(corner));
}

void focusView(ViewFixture& f) {
    f.widget->activateWindow();
    f.widget->raise();
    xdotool({"windowactivate", "--sync", std::to_string(f.widget->winId())});
    f.view()->setFocus();
    ASSERT_TRUE(waitFor([&] { return f.view()->hasFocus(); }));
}

TEST(OnDesktop, ControlF11TwiceRestoresFlagsGeometryAndRemovesTheControls) {
    REQUIRE_OWN_DESKTOP();
    TestFrameAllocator frames;
    ViewFixture f;
    ASSERT_TRUE(f.open("/nobridge/orvale.html", 900, 640));
    f.widget->move(60, 80);
    ASSERT_TRUE(waitFor([&] { return f.widget->pos() == QPoint(60, 80); }))
        << f.widget->pos().x() << "," << f.widget->pos().y();
    focusView(f);
    const Qt::WindowFlags flags = f.widget->windowFlags();
    const Qt::WindowFlags viewFlags = f.view()->windowFlags();
    const QRect geometry = f.widget->geometry();

    xdotool({"key", "ctrl+F11"});
    ASSERT_TRUE(waitFor([&] { return f.view()->isFullScreenEnabled() && f.widget->isFullScreen(); }));
    const QRect screen = f.widget->screen()->geometry();
    EXPECT_TRUE(waitFor([&] { return f.widget->geometry() == screen; })) << f.widget->geometry().width();
    EXPECT_TRUE(waitFor([&] { return f.js("document.getElementById('__ncfsExitBtn') !== null").toBool(); }));
    EXPECT_TRUE(f.js("document.mozFullScreen === true").toBool());

    // The remote frame changes size while in full screen: only the zoom
    // follows, and the stream's own resize keeps the window full screen.
    giveFrame(f.widget.get(), frames, 2560, 1440);
    EXPECT_TRUE(waitFor([&] { return std::abs(f.view()->zoomFactor() - 0.75) < 1e-6; }, 5000))
        << f.view()->zoomFactor();
    // The posted resize ends by entering full screen again; then the window
    // is full screen at the screen's size.
    const std::string prefix = "WebView_" + std::to_string(f.view()->webViewId());
    f.capture.channel().clear();
    f.widget->doResize(2560, 1440);
    ASSERT_TRUE(f.logged(prefix + ": Resize window to: 2560 x 1440"));
    ASSERT_TRUE(f.logged(prefix + ": Enable FullScreen"));
    EXPECT_TRUE(waitFor([&] {
        return f.view()->isFullScreenEnabled() && f.widget->isFullScreen() && f.widget->geometry() == screen;
    })) << f.widget->geometry().width()
        << "x" << f.widget->geometry().height();

    focusView(f);
    xdotool({"key", "ctrl+F11"});
    ASSERT_TRUE(waitFor([&] { return !f.view()->isFullScreenEnabled() && !f.widget->isFullScreen(); }));
    EXPECT_TRUE(waitFor([&] { return f.widget->geometry() == geometry; }))
        << f.widget->geometry().x() << "," << f.widget->geometry().y() << " " << f.widget->geometry().width()
        << "x" << f.widget->geometry().height();
    EXPECT_EQ(f.widget->windowFlags(), flags);
    EXPECT_EQ(f.view()->windowFlags(), viewFlags);
    EXPECT_DOUBLE_EQ(f.view()->zoomFactor(), 1.0);
    EXPECT_TRUE(waitFor([&] {
        return f.js("document.getElementById('__ncfsExitBtn') === null && "
                    "document.getElementById('__ncfsDialog') === null")
            .toBool();
    }));
    EXPECT_FALSE(f.js("document.mozFullScreen").toBool());
    // The page reports each change over its own request, which can come
    // after the window's change.
    EXPECT_TRUE(waitFor([&] { return f.pages.reports("fullscreenchange").size() >= 2; }));
    EXPECT_EQ(f.pages.reports("fullscreenchange").size(), 2u);
}

TEST(OnDesktop, ControlsHaveTheirStyleNoticeAndMouseHandling) {
    REQUIRE_OWN_DESKTOP();
    ViewFixture f;
    ASSERT_TRUE(f.open("/nobridge/orvale.html", 900, 640));
    f.view()->showFullScreenControls(false);
    ASSERT_TRUE(waitFor([&] { return f.js("document.getElementById('__ncfsDialog') !== null").toBool(); }));
    const std::string common =
        "z-index: 2147483647; position: absolute; left: 50%; transform: translateX(-50%); font-family: Arial, "
        "sans-serif; font-size: 20px; background-color: rgba(51, 51, 51, 0.8); color: rgba(241, 241, 241, 1.0); ";
    EXPECT_EQ(f.js("document.getElementById('__ncfsDialog').getAttribute('style')").toString().toStdString(),
              common + "top: 42px; padding: 16px 32px; pointer-events: none; display: none; ");
    EXPECT_EQ(f.js("document.getElementById('__ncfsExitBtn').getAttribute('style')").toString().toStdString(),
              common + "box-sizing: border-box; top: -84px; width: 42px; height: 42px; border-width: 11px; "
                       "border-style: solid; border-color: #333; border-radius: 100%; background: "
                       "linear-gradient(-45deg, transparent 0%, transparent 46%, white 46%,  white 56%,transparent "
                       "56%, transparent 100%), linear-gradient(45deg, transparent 0%, transparent 46%, white 46%,  "
                       "white 56%,transparent 56%, transparent 100%); background-color: #333; box-shadow: 0px 0px "
                       "5px 2px rgba(0, 0, 0, 0.5); transition: all 0.3s ease; ");
    EXPECT_EQ(f.js("document.getElementById('__ncfsDialog').textContent").toString().toStdString(),
              "Press Ctrl + F11 to exit full screen");
    EXPECT_TRUE(f.js("document.getElementById('__ncfsHighlight').parentNode.id === '__ncfsDialog'").toBool());
    EXPECT_EQ(f.js("document.getElementById('__ncfsHighlight').getAttribute('style')").toString().toStdString(),
              "border: solid 2px; padding: 8px; ");

    // The pointer at the top edge slides the button in; lower down, out.
    f.js("document.dispatchEvent(new MouseEvent('mousemove', {clientY: 0}));");
    EXPECT_TRUE(waitFor([&] {
        return f.js("document.getElementById('__ncfsExitBtn').style.transform").toString() ==
               "translate(-50%, 300%)";
    }));
    f.js("document.dispatchEvent(new MouseEvent('mousemove', {clientY: 200}));");
    EXPECT_EQ(f.js("document.getElementById('__ncfsExitBtn').style.transform").toString(), "translate(-50%, -300%)");

    // The notice goes after 4 seconds (the top edge removed it already
    // here); a shown one too.
    f.view()->showFullScreenControls(true);
    ASSERT_TRUE(waitFor([&] {
        return f.js("document.getElementById('__ncfsDialog') !== null && "
                    "document.getElementById('__ncfsDialog').style.display !== 'none'")
            .toBool();
    }));
    EXPECT_TRUE(waitFor([&] { return f.js("document.getElementById('__ncfsDialog') === null").toBool(); }, 12000));
    EXPECT_EQ(f.js("document.querySelectorAll('#__ncfsExitBtn').length").toInt(), 1);
}

TEST(OnDesktop, HidingControlsAPageNeverHadThrowsNothing) {
    REQUIRE_OWN_DESKTOP();
    ViewFixture f;
    ASSERT_TRUE(f.open("/nobridge/orvale.html"));
    const QString guarded = QString("(function(){ try { %1 return 'ok'; } catch (e) { return String(e); } })()")
                                .arg(ClientWebView::fullScreenControlsRemovalScript());
    EXPECT_EQ(f.js(guarded).toString().toStdString(), "ok");
    f.view()->hideFullScreenControls();
    EXPECT_TRUE(f.capture.channel().contains("ClientDebug: fullscreencontrols not enabled."));

    // Shown, removed, removed again: the second removal finds nothing.
    f.view()->showFullScreenControls(true);
    ASSERT_TRUE(waitFor([&] { return f.js("document.getElementById('__ncfsExitBtn') !== null").toBool(); }));
    EXPECT_EQ(f.js(guarded).toString().toStdString(), "ok");
    EXPECT_EQ(f.js(guarded).toString().toStdString(), "ok");
    EXPECT_TRUE(f.js("document.getElementById('__ncfsExitBtn') === null && __NCFSControl === null").toBool());
    EXPECT_FALSE(f.capture.channel().contains("Uncaught"));
}

TEST(OnDesktop, InitialSizeIsSavedOnceAndRestored) {
    REQUIRE_OWN_DESKTOP();
    ViewFixture f;
    ASSERT_TRUE(f.open("/nobridge/orvale.html", 900, 640));
    // The view fills the window once the layout has run.
    ASSERT_TRUE(waitFor([&] { return f.view()->size() == QSize(900, 640); }))
        << f.view()->width() << "x" << f.view()->height();
    EXPECT_TRUE(f.view()->saveInitialPageParameter());
    const QSize saved = ClientWebView::initialSize();
    EXPECT_EQ(saved, QSize(900, 640));
    ClientGLWidget other(false, nullptr);
    EXPECT_FALSE(other.webView()->saveInitialPageParameter());
    EXPECT_FALSE(f.view()->saveInitialPageParameter());
    EXPECT_EQ(ClientWebView::initialSize(), saved);

    f.view()->enableFullScreen();
    ASSERT_TRUE(waitFor([&] { return f.widget->isFullScreen(); }));
    f.view()->resetWindowDimensions(false);
    EXPECT_FALSE(f.view()->isFullScreenEnabled());
    EXPECT_TRUE(waitFor([&] { return !f.widget->isFullScreen() && f.widget->size() == QSize(780, 560); }))
        << f.widget->QWidget::width() << "x" << f.widget->QWidget::height();
    EXPECT_TRUE(f.widget->isVisible());
    EXPECT_TRUE(f.view()->isVisible());
    f.view()->resetWindowDimensions(true);
    EXPECT_TRUE(waitFor([&] { return f.widget->size() == saved; }))
        << f.widget->QWidget::width() << "x" << f.widget->QWidget::height();
    EXPECT_TRUE(f.widget->isVisible());
}

// How long the automatic resize is watched where nothing is to happen:
// three periods of its 500 ms timer.
constexpr int kNothingHappensMs = 1500;

TEST(OnDesktop, AutomaticResizeFollowsTheFrameSizeAndThePageContent) {
    REQUIRE_OWN_DESKTOP();
    TestFrameAllocator frames;
    ViewFixture f;
    ASSERT_TRUE(f.open("/nobridge/orvale.html", 900, 640));
    const std::string prefix = "WebView_" + std::to_string(f.view()->webViewId());

    // Content that fits: the window takes its size.
    f.js("__contentSize = {width: 1000, height: 700};");
    giveFrame(f.widget.get(), frames, 1920, 1080);
    EXPECT_TRUE(f.logged(prefix + ": Detected canvas resize from 0, 0 to 1920, 1080"));
    EXPECT_TRUE(waitFor([&] { return f.widget->size() == QSize(1000, 700); }))
        << f.widget->QWidget::width() << "x" << f.widget->QWidget::height();
    EXPECT_TRUE(f.capture.channel().contains("Attempting view autoresize"));
    EXPECT_TRUE(f.logged(prefix + ": Redrawing window"));

    // Larger than the display both ways: maximized.
    f.js("__contentSize = {width: 2000, height: 1200};");
    giveFrame(f.widget.get(), frames, 1280, 800);
    EXPECT_TRUE(f.logged(prefix + ": Detected canvas resize from 1920, 1080 to 1280, 800"));
    EXPECT_TRUE(waitFor([&] { return f.widget->isMaximized(); }));

    // The same size again does nothing.
    f.capture.channel().clear();
    giveFrame(f.widget.get(), frames, 1280, 800);
    QTest::qWait(kNothingHappensMs);
    EXPECT_FALSE(f.capture.channel().contains("Detected canvas resize"));

    // Older scroll library (state member only), content 1900 x 700.
    ASSERT_TRUE(f.open("/osstate/nobridge/orvale.html"));
    f.view()->showNormal();
    f.js("__contentSize = {width: 1900, height: 700};");
    giveFrame(f.widget.get(), frames, 1024, 768);
    EXPECT_TRUE(waitFor([&] { return f.widget->size() == QSize(1900, 700); }))
        << f.widget->QWidget::width() << "x" << f.widget->QWidget::height();

    // A page without the library: the window keeps its size.
    ASSERT_TRUE(f.open("/noos/nobridge/orvale.html"));
    const QSize before = f.widget->size();
    giveFrame(f.widget.get(), frames, 800, 600);
    EXPECT_TRUE(f.logged(prefix + ": Detected canvas resize from 1024, 768 to 800, 600"));
    QTest::qWait(kNothingHappensMs);
    EXPECT_EQ(f.widget->size(), before);
}

// What the window went through while the automatic resize measured its
// page: every size the window itself took, how often it was drawn, and
// whether it was drawn with its view smaller than it inside it (the page
// laid out in a corner) or without the view's picture.
class WindowWatch : public QObject {
public:
    WindowWatch(QWidget* window, ClientWebView* view) : m_window(window), m_view(view) {
        window->installEventFilter(this);
    }
    ~WindowWatch() override { m_window->removeEventFilter(this); }
    std::vector<QSize> sizes;
    int paints = 0;
    int paintsShowingTheViewSmall = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (watched == m_window && e->type() == QEvent::Resize) {
            sizes.push_back(static_cast<QResizeEvent*>(e)->size());
        } else if (watched == m_window && e->type() == QEvent::Paint) {
            ++paints;
            const bool small = m_view->width() < m_window->width() || m_view->height() < m_window->height();
            const bool inSight = m_view->geometry().intersects(m_window->rect());
            if (small && (inSight || !m_view->pictureHeld())) {
                ++paintsShowingTheViewSmall;
            }
        }
        return false;
    }

private:
    QWidget* m_window;
    ClientWebView* m_view;
};

TEST(OnDesktop, AutomaticResizeNeverShowsTheWindowSmall) {
    REQUIRE_OWN_DESKTOP();
    struct Case {
        const char* page;
        const char* content; // the scroll library's content size, or none
        QSize final;
    };
    const Case cases[] = {
        {"/nobridge/orvale.html", "__contentSize = {width: 1000, height: 700};", QSize(1000, 700)},
        {"/nobridge/orvale.html", "__contentSize = {width: 0, height: 0};", QSize(900, 640)},
        {"/noos/nobridge/orvale.html", "", QSize(900, 640)},
    };
    TestFrameAllocator frames;
    ViewFixture f;
    // Each case a new frame size, so that each starts an automatic resize.
    int frameWidth = 1280;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.page) + " " + c.content);
        ASSERT_TRUE(f.open(c.page, 900, 640));
        f.view()->resize(900, 640);
        ASSERT_TRUE(waitFor(
            [&] { return f.widget->size() == QSize(900, 640) && f.view()->size() == QSize(900, 640); }));
        if (*c.content != 0) {
            f.js(c.content);
        }
        WindowWatch watch(f.widget.get(), f.view());
        f.capture.channel().clear();
        giveFrame(f.widget.get(), frames, frameWidth, 720);
        frameWidth += 16;
        ASSERT_TRUE(f.logged("Attempting view autoresize"));
        // The measurement is over once the view is back in its window.
        ASSERT_TRUE(waitFor([&] { return !f.view()->measuringPage(); }));
        EXPECT_TRUE(f.capture.channel().contains(": Resize window to: 1 x 1"));
        EXPECT_TRUE(waitFor([&] { return f.widget->size() == c.final && f.view()->size() == c.final; }))
            << f.widget->QWidget::width() << "x" << f.widget->QWidget::height() << ", view "
            << f.view()->width() << "x" << f.view()->height();
        for (const QSize& size : watch.sizes) {
            EXPECT_GE(size.width(), 900) << size.width() << "x" << size.height();
            EXPECT_GE(size.height(), 640) << size.width() << "x" << size.height();
        }
        EXPECT_EQ(watch.paintsShowingTheViewSmall, 0);
        EXPECT_TRUE(f.widget->updatesEnabled());
        EXPECT_FALSE(f.view()->pictureHeld());
        EXPECT_EQ(f.view()->geometry(), f.widget->rect());
    }
}

} // namespace
