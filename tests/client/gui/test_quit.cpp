// Quitting with screen windows open, as the program entry wires it: the
// main window's clean-up on aboutToQuit stops the native client and the
// js-bridge, then the screen windows with their pages go, then the main
// window, then the shared profile; nothing is left waiting.
#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/SimpleWebSocketServer.h"
#include "client/gui/ClientApplication.h"
#include "client/gui/ClientWebView.h"
#include "client/gui/WebViewTestSupport.h"
#include "client/gui/canvas/ClientGLWidget.h"
#include "client/gui/shell/ClientSession.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"
#include "support/WebClientPages.h"
#include "support/gui/EventWait.h"

#include <QApplication>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

constexpr int kGuiWaitMs = 30000;

TEST(Quit, WithTwoScreenWindowsOpenEverythingGoesInOrder) {
    zultest::ScopedConfig config;
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    zultest::LoopbackHttpServer http;
    zultest::WebClientPages pages(http);
    std::string error;
    ASSERT_TRUE(setConfiguredServerURL(pages.url("/nobridge/orvale.html"), error)) << error;

    // What the program entry starts before the main window.
    zul::NativeClient::getInstance()->startThread(-1);
    zul::SimpleWebSocketServer bridge;
    ASSERT_TRUE(bridge.start());
    g_jsClientBridgeServer = &bridge;

    g_clientGLWidget = new ClientGLWidget(true, nullptr);
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, g_clientGLWidget, &ClientGLWidget::cleanup);
    g_clientGLWidget->setScreenIdx(-1);
    zul::NativeClient::addCanvas(g_clientGLWidget);
    ClientWebView* mainView = g_clientGLWidget->webView();
    ASSERT_TRUE(zultest::waitForEvents([&] { return capture.channel().contains("<< handleHTML()"); }, kGuiWaitMs));

    // The web client opens a window per further screen.
    for (int screen = 0; screen < 2; ++screen) {
        mainView->page()->runJavaScript(QString::fromStdString(
            "window.open('" + pages.url("/nobridge/orvale.html?screen=" + std::to_string(screen)) +
            "', 'screen" + std::to_string(screen) + "');"));
    }
    ASSERT_TRUE(zultest::waitForEvents(
        [&] {
            return capture.channel().contains("Adding canvas 0") &&
                   capture.channel().contains("Adding canvas 1");
        },
        kGuiWaitMs))
        << zultest::screenCanvasWindows().size();
    std::vector<QPointer<ClientGLWidget>> screens;
    for (ClientGLWidget* window : zultest::screenCanvasWindows()) {
        screens.emplace_back(window);
    }
    ASSERT_EQ(screens.size(), 2u);

    capture.channel().clear();
    // The event loop is the GUI thread's own: the guard is a timer on it.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(static_cast<int>(std::chrono::milliseconds(zultest::kHangGuard).count()));
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    const int result = QCoreApplication::exec();
    MyQApplication::deleteWindowsInOrder();
    // 99 would be the hang guard's exit.
    EXPECT_EQ(result, 0);

    // The clean-up, in its order.
    std::vector<std::string> wanted = {"WebView_0: Cleanup called", "Stopping NativeClient",
                                       "JsBridge: Shutting down"};
    std::vector<size_t> at;
    const std::vector<zultest::CapturedLine> lines = capture.channel().lines();
    for (const std::string& text : wanted) {
        auto found = std::find_if(lines.begin(), lines.end(), [&](const zultest::CapturedLine& l) {
            return l.text.find(text) != std::string::npos;
        });
        ASSERT_NE(found, lines.end()) << text;
        at.push_back(static_cast<size_t>(found - lines.begin()));
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
    EXPECT_EQ(g_jsClientBridgeServer, nullptr);

    // Screen windows before the main window, the profile last.
    for (const QPointer<ClientGLWidget>& screen : screens) {
        EXPECT_TRUE(screen.isNull());
    }
    EXPECT_EQ(g_clientGLWidget, nullptr);
    EXPECT_TRUE(zultest::screenCanvasWindows().empty());
    size_t lastScreen = 0;
    size_t mainGone = 0;
    const std::vector<zultest::CapturedLine> all = capture.channel().lines();
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string& text = all[i].text;
        if (text.find("Deleting ClientGLWidget") != std::string::npos) {
            if (text.find("GLWidget_0") == 0) {
                mainGone = i;
            } else {
                lastScreen = i;
            }
        }
    }
    EXPECT_GT(mainGone, lastScreen);
    EXPECT_GT(lastScreen, 0u);
}

} // namespace
