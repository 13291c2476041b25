// The main window's connect view on real pages: the js-bridge nonce reaches
// only a server page (marker) on the session server's host, every load
// kills the nonce before it, and the CSRF token comes only from that host.
// The js-bridge is real (127.0.0.1), the pages are the test web client's.
#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/SimpleWebSocketServer.h"
#include "client/gui/ClientApplication.h"
#include "client/gui/ClientWebViewConnect.h"
#include "client/gui/canvas/ClientGLWidget.h"
#include "client/gui/shell/ClientSession.h"
#include "common/config/ClientConfig.h"
#include "common/core/ZulMutex.h"
#include "common/net/ZulWebSocket.h"
#include "support/BridgePage.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/PageServer.h"
#include "support/WebClientPages.h"
#include "support/gui/EventWait.h"

#include <QTest>
#include <QWebEnginePage>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <regex>
#include <sstream>

namespace {

using namespace std::chrono_literals;

constexpr int kGuiWaitMs = 30000;

std::string csrfToken() {
    zul::ZulScopedLock lock(&zul::NativeClient::m_nonceMutex);
    return zul::NativeClient::m_csrfToken;
}

class ConnectView : public testing::Test {
protected:
    void SetUp() override {
        m_bridge = std::make_unique<zul::SimpleWebSocketServer>(
            [this](zul::ZulWebSocket* socket, const std::string&) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_sockets.emplace_back(socket);
            });
        ASSERT_TRUE(m_bridge->start());
        g_jsClientBridgeServer = m_bridge.get();
        // Pages without the marker, and pages without the CSRF meta.
        m_session.route("GET", "/plain/orvale.html",
                        [](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response,
                           const zultest::RecordedRequest&) {
                            response.setContentType("text/html");
                            response.send() << zultest::serverPageHtml();
                        });
        std::string error;
        ASSERT_TRUE(setConfiguredServerURL(m_pages.url("/orvale.html"), error)) << error;
    }

    void TearDown() override {
        delete g_clientGLWidget;
        g_clientGLWidget = nullptr;
        MyQApplication::deleteWindowsInOrder();
        g_jsClientBridgeServer = nullptr;
        m_bridge->shutdown();
        m_bridge.reset();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sockets.clear();
    }

    // The main window, which loads the configured server at once.
    ClientWebViewConnect* openMainWindow() {
        g_clientGLWidget = new ClientGLWidget(true, nullptr);
        return static_cast<ClientWebViewConnect*>(g_clientGLWidget->webView());
    }

    // Loads a page and waits until the connect view has looked at its HTML.
    void load(ClientWebViewConnect* view, const std::string& url) {
        m_capture.channel().clear();
        view->loadPage(QUrl(QString::fromStdString(url)));
        ASSERT_TRUE(
            zultest::waitForEvents([&] { return m_capture.channel().contains("<< handleHTML()"); }, kGuiWaitMs))
            << url;
    }

    // The page's gJSBridgeNonce ("" when it has none).
    std::string pageNonce(ClientWebViewConnect* view) {
        std::string nonce = "<no answer>";
        bool answered = false;
        // Injection runs right after the HTML reply; one more round trip to
        // the page sees it.
        view->page()->runJavaScript("typeof gJSBridgeNonce === 'string' ? gJSBridgeNonce : ''",
                                    [&](const QVariant& value) {
                                        nonce = value.toString().toStdString();
                                        answered = true;
                                    });
        EXPECT_TRUE(zultest::waitForEvents([&] { return answered; }, kGuiWaitMs));
        return nonce;
    }

    size_t bridgeConnections() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sockets.size();
    }

    zultest::ScopedConfig m_config;
    zultest::ScopedLogCapture m_capture{Poco::Message::PRIO_DEBUG};
    zultest::LoopbackHttpServer m_session;
    zultest::WebClientPages m_pages{m_session};
    zultest::LoopbackHttpServer m_other{[] {
        zultest::LoopbackHttpServer::Options options;
        options.host = "127.0.0.2";
        return options;
    }()};
    zultest::WebClientPages m_otherPages{m_other};
    std::unique_ptr<zul::SimpleWebSocketServer> m_bridge;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<zul::ZulWebSocket>> m_sockets;
};

const std::regex kNonce("^[A-Za-z0-9_-]{43}$");

TEST_F(ConnectView, TheNonceReachesOnlyAMarkedPageOnTheSessionServersHost) {
    ClientWebViewConnect* view = openMainWindow();
    ASSERT_TRUE(zultest::waitForEvents([&] { return m_capture.channel().contains("<< handleHTML()"); }, kGuiWaitMs));

    load(view, m_pages.url("/nomarker/nobridge/orvale.html"));
    EXPECT_EQ(pageNonce(view), "") << "a page without the marker";

    load(view, m_pages.url("/nobridge/orvale.html"));
    const std::string nonce = pageNonce(view);
    EXPECT_TRUE(std::regex_match(nonce, kNonce)) << nonce;
    // The one the bridge takes now.
    EXPECT_EQ(nonce, zul::NativeClient::getCurrentNonce());

    // The same marked page once the session has moved to another host: the
    // load still kills the nonce, and the page gets no new one.
    setCurrentServerQUrl(QUrl(QString::fromStdString(m_otherPages.url("/orvale.html"))));
    m_capture.channel().clear();
    view->handleLoadFinished(true);
    ASSERT_TRUE(zultest::waitForEvents([&] { return m_capture.channel().contains("<< handleHTML()"); }, kGuiWaitMs));
    EXPECT_EQ(pageNonce(view), nonce);
    EXPECT_NE(zul::NativeClient::getCurrentNonce(), nonce);

    // A failed load on the session host: rotated, nothing injected.
    setCurrentServerQUrl(QUrl(QString::fromStdString(m_pages.url("/orvale.html"))));
    const std::string before = zul::NativeClient::getCurrentNonce();
    view->handleLoadFinished(false);
    EXPECT_NE(zul::NativeClient::getCurrentNonce(), before);
    EXPECT_EQ(pageNonce(view), nonce);
}

TEST_F(ConnectView, TwoLoadsGiveTwoNoncesAndOnlyTheNewerOpensTheBridge) {
    std::string error;
    ASSERT_TRUE(setConfiguredServerURL(m_pages.url("/nobridge/orvale.html"), error)) << error;
    ClientWebViewConnect* view = openMainWindow();
    ASSERT_TRUE(zultest::waitForEvents([&] { return m_capture.channel().contains("<< handleHTML()"); }, kGuiWaitMs));
    const std::string first = pageNonce(view);
    load(view, m_pages.url("/nobridge/orvale.html"));
    const std::string second = pageNonce(view);
    ASSERT_TRUE(std::regex_match(first, kNonce)) << first;
    ASSERT_TRUE(std::regex_match(second, kNonce)) << second;
    EXPECT_NE(first, second);

    // The earlier page's nonce died with the later load; the later one opens
    // the bridge, once.
    const uint16_t port = zul::SimpleWebSocketServer::m_webBridgePort;
    EXPECT_EQ(zultest::bridgeRequest(port, "GET", "/ws/x/c1/" + first, true).status, 403);
    EXPECT_NO_THROW(zultest::openBridgeSocket(port, "/ws/x/c1/" + second));
    EXPECT_TRUE(zultest::waitForEvents([&] { return bridgeConnections() == 1; }, kGuiWaitMs));
    EXPECT_EQ(zultest::bridgeRequest(port, "GET", "/ws/x/c1/" + second, true).status, 403);
    EXPECT_EQ(bridgeConnections(), 1u);
}

TEST_F(ConnectView, TheCsrfTokenComesOnlyFromTheSessionServersHost) {
    ClientWebViewConnect* view = openMainWindow();
    ASSERT_TRUE(zultest::waitForEvents([&] { return m_capture.channel().contains("<< handleHTML()"); }, kGuiWaitMs));
    ASSERT_TRUE(zultest::waitForEvents([&] { return csrfToken() == m_pages.tokens().back(); }, kGuiWaitMs));
    const std::string sessionToken = csrfToken();
    EXPECT_FALSE(sessionToken.empty());

    // A page of the session host without the meta empties it.
    load(view, m_session.baseUrl() + "/plain/orvale.html");
    EXPECT_TRUE(zultest::waitForEvents([&] { return csrfToken().empty(); }, kGuiWaitMs));

    // The next page of the session host brings its own.
    load(view, m_pages.url("/nobridge/orvale.html"));
    EXPECT_TRUE(zultest::waitForEvents([&] { return csrfToken() == m_pages.tokens().back(); }, kGuiWaitMs));
    EXPECT_NE(csrfToken(), sessionToken);
    const std::string pageToken = csrfToken();

    // Once the session is on another host, this page has no say.
    setCurrentServerQUrl(QUrl(QString::fromStdString(m_otherPages.url("/orvale.html"))));
    {
        zul::ZulScopedLock lock(&zul::NativeClient::m_nonceMutex);
        zul::NativeClient::m_csrfToken = "kept";
    }
    m_capture.channel().clear();
    view->handleLoadFinished(true);
    ASSERT_TRUE(zultest::waitForEvents([&] { return m_capture.channel().contains("<< handleHTML()"); }, kGuiWaitMs));
    pageNonce(view); // one more round trip to the page
    EXPECT_EQ(csrfToken(), "kept");
    EXPECT_NE(pageToken, "kept");
}

TEST_F(ConnectView, LogLinesCarryNoQueryOrUserInformation) {
    std::string error;
    ASSERT_TRUE(setConfiguredServerURL(
        "http://bob:s3cret@127.0.0.1:" + std::to_string(m_session.port()) + "/orvale.html", error))
        << error;
    openMainWindow();
    ASSERT_TRUE(zultest::waitForEvents([&] { return m_capture.channel().contains("WebViewCnct_"); }, kGuiWaitMs));
    ClientWebViewConnect* view = static_cast<ClientWebViewConnect*>(g_clientGLWidget->webView());
    std::vector<zultest::CapturedLine> lines = m_capture.channel().lines();
    load(view, m_pages.url("/nobridge/orvale.html") + "?ticket=t0ken#frag=t0ken");
    for (const zultest::CapturedLine& line : m_capture.channel().lines()) {
        lines.push_back(line);
    }
    for (const zultest::CapturedLine& line : lines) {
        EXPECT_EQ(line.text.find("s3cret"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("t0ken"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find(zul::NativeClient::getCurrentNonce()), std::string::npos) << line.text;
    }
}

} // namespace
