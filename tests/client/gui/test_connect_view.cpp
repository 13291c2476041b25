// The main window's connect view on real pages: the js-bridge nonce reaches
// only a server page (marker) on the session server's host, every load
// kills the nonce before it, and the CSRF token comes only from that host.
// The js-bridge is real (127.0.0.1), the pages are the test web client's.
#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/SimpleWebSocketServer.h"
#include "client/gui/ClientApplication.h"
#include "client/gui/ClientGLWidget.h"
#include "client/gui/ClientSession.h"
#include "client/gui/ClientWebViewConnect.h"
#include "common/config/ClientConfig.h"
#include "common/core/ZulMutex.h"
#include "common/net/ZulWebSocket.h"
#include "support/BridgePage.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/PageServer.h"
#include "support/WebClientPages.h"

#include <QTest>
#include <QWebEnginePage>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <regex>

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
        m_bridge = std::make_unique<zul::SimpleWebSocketServer>([this](zul::ZulWebSocket* socket, const std::string&) {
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
        ASSERT_TRUE(QTest::qWaitFor([&] { return m_capture.channel().contains("<< handleHTML()"); }, kGuiWaitMs))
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
        EXPECT_TRUE(QTest::qWaitFor([&] { return answered; }, kGuiWaitMs));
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
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_capture.channel().contains("<< handleHTML()"); }, kGuiWaitMs));
    struct Case {
        const char* what;
        std::string url;
        bool gets;
    };
    const Case cases[] = {
        {"unmarked page on the session host", m_session.baseUrl() + "/plain/nobridge/orvale.html", false},
        {"marked page on another host", m_otherPages.url("/nobridge/orvale.html"), false},
        {"marked page on the session host", m_pages.url("/nobridge/orvale.html"), true},
    };
    for (const Case& c : cases) {
        load(view, c.url);
        const std::string nonce = pageNonce(view);
        if (c.gets) {
            EXPECT_TRUE(std::regex_match(nonce, kNonce)) << c.what << ": '" << nonce << "'";
            // The one the bridge takes now.
            EXPECT_EQ(nonce, zul::NativeClient::getCurrentNonce()) << c.what;
        } else {
            EXPECT_EQ(nonce, "") << c.what;
        }
    }
}

TEST_F(ConnectView, TwoLoadsGiveTwoNoncesAndOnlyTheNewerOpensTheBridge) {
    ClientWebViewConnect* view = openMainWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_capture.channel().contains("<< handleHTML()"); }, kGuiWaitMs));
    // The configured page has opened the bridge with its nonce.
    auto first = m_pages.waitForReport(
        [](const Poco::JSON::Object::Ptr& r) { return r->getValue<std::string>("kind") == "bridge"; });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getValue<std::string>("outcome"), "open");
    const std::string firstNonce = first->getValue<std::string>("nonce");
    EXPECT_TRUE(std::regex_match(firstNonce, kNonce)) << firstNonce;

    // A page that keeps its nonce unused, then a second load.
    load(view, m_pages.url("/nobridge/orvale.html"));
    const std::string unused = pageNonce(view);
    ASSERT_TRUE(std::regex_match(unused, kNonce)) << unused;
    EXPECT_NE(unused, firstNonce);
    const size_t reportsBefore = m_pages.reportCount();
    load(view, m_pages.url("/orvale.html"));
    auto second = m_pages.waitForReport("bridge", 20s, reportsBefore);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->getValue<std::string>("outcome"), "open");
    const std::string secondNonce = second->getValue<std::string>("nonce");
    EXPECT_NE(secondNonce, unused);
    EXPECT_NE(secondNonce, firstNonce);
    EXPECT_TRUE(QTest::qWaitFor([&] { return bridgeConnections() == 2; }, kGuiWaitMs));

    // The earlier page's nonce died with the later load.
    zultest::BridgeAnswer refused =
        zultest::bridgeRequest(zul::SimpleWebSocketServer::m_webBridgePort, "GET", "/ws/x/c1/" + unused, true);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(bridgeConnections(), 2u);
}

TEST_F(ConnectView, TheCsrfTokenComesOnlyFromTheSessionServersHost) {
    ClientWebViewConnect* view = openMainWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_capture.channel().contains("<< handleHTML()"); }, kGuiWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return csrfToken() == m_pages.tokens().back(); }, kGuiWaitMs));
    const std::string sessionToken = csrfToken();
    EXPECT_FALSE(sessionToken.empty());

    // Another host's page, with a token of its own, changes nothing.
    load(view, m_otherPages.url("/nobridge/orvale.html"));
    ASSERT_FALSE(m_otherPages.tokens().empty());
    // The query would have been answered with the HTML: one more round trip.
    pageNonce(view);
    EXPECT_EQ(csrfToken(), sessionToken);

    // A page of the session host without the meta empties it.
    load(view, m_session.baseUrl() + "/plain/nobridge/orvale.html");
    EXPECT_TRUE(QTest::qWaitFor([&] { return csrfToken().empty(); }, kGuiWaitMs));

    // The next page of the session host brings its own.
    load(view, m_pages.url("/nobridge/orvale.html"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return csrfToken() == m_pages.tokens().back(); }, kGuiWaitMs));
    EXPECT_NE(csrfToken(), sessionToken);
}

TEST_F(ConnectView, LogLinesCarryNoQueryOrUserInformation) {
    std::string error;
    ASSERT_TRUE(setConfiguredServerURL("http://bob:s3cret@127.0.0.1:" + std::to_string(m_session.port()) +
                                           "/orvale.html",
                                       error))
        << error;
    openMainWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_capture.channel().contains("WebViewCnct_"); }, kGuiWaitMs));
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
