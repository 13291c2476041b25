// The main window's connect view and its pages on real pages: what it loads
// first (configured server, broker, or nothing until the dialog hands over
// an address), a page without the server marker on the configured server's
// host, a foreign page that ends the program through the event loop, and
// links to other hosts: the user's click opens the system browser (the
// stand-in xdg-open), a script's navigation, a redirect and a frame do not,
// and the window stays on its page; a new window refused its page goes.
#include "client/gui/ClientApplication.h"
#include "client/gui/ClientWebPage.h"
#include "client/gui/ClientWebViewConnect.h"
#include "client/gui/ConnectDialog.h"
#include "client/gui/WebViewTestSupport.h"
#include "client/gui/canvas/ClientGLWidget.h"
#include "client/gui/shell/ClientSession.h"
#include "common/config/ClientConfig.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/PageServer.h"
#include "support/StandInXdgOpen.h"
#include "support/gui/EventWait.h"

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kGuiWaitMs = 30000;
// How long a test watches for what must not come and nothing can report the
// absence of: a load, a call of the system browser, a request to another
// host, after the decision that refused it was logged.
constexpr int kQuietMs = 1500;

zultest::LoopbackHttpServer::Options onHost(const std::string& host) {
    zultest::LoopbackHttpServer::Options options;
    options.host = host;
    return options;
}

std::string linkPage(const std::string& href) {
    return "<html><head><title>links</title></head><body style='margin:0'>"
           "<a id='out' href='" +
           href + "' style='display:block;width:400px;height:200px;font-size:40px'>out</a></body></html>";
}

class Navigation : public testing::Test {
protected:
    void SetUp() override {
        m_foreign.page("/plain.html",
                       zultest::CannedPage{200, {}, "<html><body>foreign</body></html>", false});
        m_server.serverPage("/orvale.html");
        m_server.page("/plain.html",
                      zultest::CannedPage{200, {}, "<html><body>no marker</body></html>", false});
        m_server.page("/links.html", zultest::CannedPage{200, {}, linkPage(foreignUrl()), false});
    }

    void TearDown() override {
        delete g_clientGLWidget;
        g_clientGLWidget = nullptr;
        MyQApplication::deleteWindowsInOrder();
    }

    std::string foreignUrl() const { return m_foreign.url("/plain.html"); }

    void configureServer(const std::string& path) {
        std::string error;
        ASSERT_TRUE(setConfiguredServerURL(m_server.url(path), error)) << error;
    }

    ClientWebViewConnect* openMainWindow() {
        g_clientGLWidget = new ClientGLWidget(true, nullptr);
        return static_cast<ClientWebViewConnect*>(g_clientGLWidget->webView());
    }

    bool logged(const std::string& text) { return m_capture.channel().contains(text); }
    bool waitLogged(const std::string& text) {
        return zultest::waitForEvents([&] { return logged(text); }, kGuiWaitMs);
    }

    // Loads a page and waits until the connect view has looked at its HTML.
    void load(ClientWebViewConnect* view, const std::string& url) {
        m_capture.channel().clear();
        view->loadPage(QUrl(QString::fromStdString(url)));
        ASSERT_TRUE(waitLogged("<< handleHTML()")) << url;
    }

    QVariant evaluate(ClientWebViewConnect* view, const QString& script) {
        QVariant result;
        bool done = false;
        view->page()->runJavaScript(script, [&](const QVariant& value) {
            result = value;
            done = true;
        });
        EXPECT_TRUE(zultest::waitForEvents([&] { return done; }, kGuiWaitMs));
        return result;
    }

    // The user follows the link "out" of the page: a key of the user's in
    // the view, then the link's click. (Keys typed through the X server
    // need a window manager to reach the window; the engine sees the same
    // link click either way.)
    void followLink(ClientWebViewConnect* view) {
        QWidget* target = view->focusProxy() != nullptr ? view->focusProxy() : view;
        QTest::keyClick(target, Qt::Key_Shift);
        evaluate(view, "document.getElementById('out').click(); true");
    }

    zultest::ScopedConfig m_config;
    zultest::ScopedLogCapture m_capture{Poco::Message::PRIO_DEBUG};
    zultest::PageServer m_server;
    zultest::PageServer m_foreign{onHost("127.0.0.5")};
};

// ---- What the main window loads first -------------------------------------

TEST_F(Navigation, AConfiguredServerLoadsAtOnceWithoutADialog) {
    configureServer("/orvale.html");
    ClientWebViewConnect* view = openMainWindow();
    EXPECT_EQ(view->connectDialog(), nullptr);
    ASSERT_TRUE(waitLogged("Compatible server found"));
    EXPECT_EQ(view->serverPageUrl().path(), "/orvale.html");
    EXPECT_EQ(getSessionServerURL().host(), "127.0.0.1");
}

TEST_F(Navigation, ABrokerLoadsAtOnceAndItsUnmarkedPageIsABrokerPage) {
    zultest::PageServer broker(onHost("127.0.0.2"));
    broker.page(
        "/", zultest::CannedPage{200, {}, "<html><title>Broker</title><body>sign in</body></html>", false});
    ASSERT_TRUE(setBrokerURL(broker.url("/")));
    ClientWebViewConnect* view = openMainWindow();
    EXPECT_EQ(view->connectDialog(), nullptr);
    ASSERT_TRUE(waitLogged("<< handleHTML()"));
    EXPECT_TRUE(logged("Connected to broker"));
    EXPECT_TRUE(connectedToBrokerService());
    EXPECT_TRUE(getSessionServerURL().isEmpty());
    EXPECT_FALSE(broker.http().requests().empty());
}

TEST_F(Navigation, NeitherShowsOnlyTheDialogAndLoadsNothing) {
    ClientWebViewConnect* view = openMainWindow();
    ASSERT_NE(view->connectDialog(), nullptr);
    EXPECT_FALSE(view->connectDialog()->isVisible());
    QTest::qWait(kQuietMs);
    EXPECT_FALSE(view->loadStarted());
    EXPECT_TRUE(m_server.http().requests().empty());
}

// ---- Pages the view meets ---------------------------------------------------

// A server's own page without the marker (its 404 or help page) must not
// strand the configured server.
TEST_F(Navigation, AnUnmarkedPageOnTheConfiguredHostKeepsTheServer) {
    configureServer("/orvale.html");
    ClientWebViewConnect* view = openMainWindow();
    ASSERT_TRUE(waitLogged("Compatible server found"));
    const QUrl server = getSessionServerURL();
    load(view, m_server.url("/plain.html"));
    EXPECT_EQ(getSessionServerURL(), server);
    EXPECT_FALSE(connectedToBrokerService());
    // And the server's pages still pass.
    load(view, m_server.url("/orvale.html"));
    EXPECT_TRUE(logged("Compatible server found"));
}

// A foreign page with a configured server ends the program with -4 (252 as
// an exit status) through the event loop, after a critical line.
TEST_F(Navigation, AForeignPageWithAConfiguredServerLeavesTheEventLoopWithMinusFour) {
    configureServer("/orvale.html");
    ClientWebViewConnect* view = openMainWindow();
    ASSERT_TRUE(waitLogged("Compatible server found"));
    // The view shows a foreign page: the session moves there for the load,
    // then back, as if the page had arrived by itself.
    const QUrl server = getSessionServerURL();
    setCurrentServerQUrl(QUrl(QString::fromStdString(foreignUrl())));
    load(view, foreignUrl());
    setCurrentServerQUrl(server);

    QTimer::singleShot(0, view, [view] { view->handleLoadFinished(true); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(kGuiWaitMs);
    EXPECT_EQ(QCoreApplication::exec(), -4);
    EXPECT_EQ(m_capture.channel().count("Can't connect to server at", Poco::Message::PRIO_CRITICAL), 1u)
        << m_capture.channel().dump();
}

// ---- From the broker to the server ----------------------------------------

// The broker's page leads to the server directly or through a redirect of
// its own; either way the server becomes the session server, the broker
// phase ends, and the server page's scheme and port are recorded.
class BrokerToServer : public Navigation, public testing::WithParamInterface<const char*> {};

TEST_P(BrokerToServer, TheServerBecomesTheSessionServer) {
    zultest::PageServer server(onHost("127.0.0.3"));
    server.serverPage("/orvale.html");
    zultest::PageServer broker(onHost("127.0.0.2"));
    broker.redirect("/go", 302, server.url("/orvale.html"));
    broker.page("/",
                zultest::CannedPage{200,
                                    {},
                                    linkPage(std::string(GetParam()) == "link" ? server.url("/orvale.html")
                                                                               : broker.url("/go")),
                                    false});
    ASSERT_TRUE(setBrokerURL(broker.url("/")));
    ClientWebViewConnect* view = openMainWindow();
    ASSERT_TRUE(waitLogged("<< handleHTML()"));
    ASSERT_TRUE(logged("Loaded broker page"));
    ASSERT_TRUE(connectedToBrokerService());

    m_capture.channel().clear();
    evaluate(view, "document.getElementById('out').click(); true");
    ASSERT_TRUE(waitLogged("Compatible server found")) << m_capture.channel().dump();
    EXPECT_TRUE(logged("Connected to server")) << m_capture.channel().dump();
    EXPECT_FALSE(connectedToBrokerService());
    EXPECT_EQ(getSessionServerURL().host(), "127.0.0.3");
    EXPECT_EQ(view->page()->url().host(), "127.0.0.3");
    EXPECT_FALSE(zul::g_secureConnection.load());
    EXPECT_EQ(zul::g_serverPort.load(), QUrl(QString::fromStdString(server.url("/"))).port());
    // The broker stays in use: the page is told where it is.
    EXPECT_TRUE(brokerServiceEnabled());
    EXPECT_EQ(evaluate(view, "typeof nativeClientBrokerURL === 'string' ? nativeClientBrokerURL : ''")
                  .toString()
                  .toStdString(),
              getBrokerURL().toString().toStdString());
    EXPECT_EQ(
        evaluate(view, "typeof PAGE_MAX_RETRY_SECONDS === 'number' ? PAGE_MAX_RETRY_SECONDS : 0").toInt(),
        20);
    // Nothing else leaves the server now.
    m_capture.channel().clear();
    evaluate(view, QString::fromStdString("location.href = '" + foreignUrl() + "'; true"));
    ASSERT_TRUE(waitLogged("not leaving the server"));
    EXPECT_EQ(getSessionServerURL().host(), "127.0.0.3");
}

INSTANTIATE_TEST_SUITE_P(Ways, BrokerToServer, testing::Values("link", "redirect"));

// ---- Links to other hosts ---------------------------------------------------

TEST_F(Navigation, AClickedLinkToAnotherHostOpensTheBrowserOnceAndTheWindowStays) {
    zultest::StandInXdgOpen browser;
    configureServer("/orvale.html");
    ClientWebViewConnect* view = openMainWindow();
    ASSERT_TRUE(waitLogged("Compatible server found"));
    g_clientGLWidget->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(g_clientGLWidget));
    load(view, m_server.url("/links.html"));

    // The user follows a link to another host: the browser gets it once.
    m_capture.channel().clear();
    followLink(view);
    ASSERT_TRUE(browser.waitForCalls(1, 30s)) << m_capture.channel().dump();
    EXPECT_EQ(browser.calls()[0], foreignUrl());

    // A script's navigation is refused and opens nothing.
    m_capture.channel().clear();
    const std::string scripted = m_foreign.url("/scripted.html");
    evaluate(view, QString::fromStdString("location.href = '" + scripted + "'; true"));
    ASSERT_TRUE(waitLogged("not leaving the server: " + scripted));
    QTest::qWait(kQuietMs);
    EXPECT_EQ(browser.calls().size(), 1u);
    EXPECT_EQ(view->page()->url().path(), "/links.html");
    EXPECT_TRUE(g_clientGLWidget->isVisible());
    EXPECT_TRUE(m_foreign.http().requests().empty());
}

// Whatever the user clicked just before, a redirect or a frame that leads
// to another host is only refused: the system browser gets nothing, the
// foreign host is never asked, the session and the window stay.
struct ElsewhereCase {
    const char* name;
    const char* path; // the server page the user's link leads to
};

std::ostream& operator<<(std::ostream& os, const ElsewhereCase& c) {
    return os << c.name;
}

class Elsewhere : public Navigation, public testing::WithParamInterface<ElsewhereCase> {};

TEST_P(Elsewhere, NeverReachesTheBrowserNorMovesAnything) {
    zultest::StandInXdgOpen browser;
    m_server.redirect("/moved", 302, foreignUrl());
    m_server.page("/framed.html", zultest::CannedPage{200,
                                                      {},
                                                      "<html><body>framed<iframe id='frame' src='" +
                                                          foreignUrl() + "'></iframe></body></html>",
                                                      false});
    m_server.page("/go.html", zultest::CannedPage{200, {}, linkPage(m_server.url(GetParam().path)), false});
    configureServer("/orvale.html");
    ClientWebViewConnect* view = openMainWindow();
    ASSERT_TRUE(waitLogged("Compatible server found"));
    g_clientGLWidget->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(g_clientGLWidget));
    load(view, m_server.url("/go.html"));
    const QUrl session = getSessionServerURL();

    m_capture.channel().clear();
    followLink(view);
    ASSERT_TRUE(waitLogged(std::string(GetParam().name) == "Redirect" ? "not leaving the server"
                                                                      : "Frame from another host refused"))
        << m_capture.channel().dump();
    QTest::qWait(kQuietMs);
    EXPECT_TRUE(browser.calls().empty()) << browser.calls()[0];
    EXPECT_TRUE(m_foreign.http().requests().empty());
    EXPECT_EQ(getSessionServerURL(), session);
    EXPECT_TRUE(g_clientGLWidget->isVisible());
    EXPECT_EQ(view->page()->url().host(), "127.0.0.1");
    EXPECT_FALSE(connectedToBrokerService());
}

INSTANTIATE_TEST_SUITE_P(Ways, Elsewhere,
                         testing::Values(ElsewhereCase{"Redirect", "/moved"},
                                         ElsewhereCase{"Frame", "/framed.html"}),
                         [](const testing::TestParamInfo<ElsewhereCase>& info) {
                             return std::string(info.param.name);
                         });

// A window the page opens on another host is refused its first page: it
// is closed and deleted with its view, and the user's link opens in the
// system browser once.
TEST_F(Navigation, ANewWindowRefusedItsPageIsClosedAndItsLinkOpensInTheBrowser) {
    // The engine's round trip from the scripted click to the new window
    // takes more than the usual moment on a loaded sanitizer build; nothing
    // here is a script's own navigation.
    ClientWebPage::setUserInputMomentMs(20000);
    struct Restore {
        ~Restore() { ClientWebPage::setUserInputMomentMs(1000); }
    } restore;
    zultest::StandInXdgOpen browser;
    m_server.page(
        "/blank.html",
        zultest::CannedPage{200,
                            {},
                            "<html><body style='margin:0'><a id='out' target='_blank' href='" + foreignUrl() +
                                "' style='display:block;width:400px;height:200px'>out</a></body></html>",
                            false});
    configureServer("/orvale.html");
    ClientWebViewConnect* view = openMainWindow();
    ASSERT_TRUE(waitLogged("Compatible server found"));
    g_clientGLWidget->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(g_clientGLWidget));
    load(view, m_server.url("/blank.html"));

    m_capture.channel().clear();
    followLink(view);
    ASSERT_TRUE(waitLogged("New window refused its page, closing it")) << m_capture.channel().dump();
    // Gone, with its view and page.
    ASSERT_TRUE(zultest::waitForEvents([] { return zultest::screenCanvasWindows().empty(); }, kGuiWaitMs));
    EXPECT_TRUE(waitLogged("Deleting ClientGLWidget")) << m_capture.channel().dump();
    ASSERT_TRUE(browser.waitForCalls(1, 30s)) << m_capture.channel().dump();
    QTest::qWait(kQuietMs);
    EXPECT_EQ(browser.calls(), std::vector<std::string>{foreignUrl()});
    EXPECT_TRUE(m_foreign.http().requests().empty());
    EXPECT_TRUE(g_clientGLWidget->isVisible());
    EXPECT_EQ(view->page()->url().path(), "/blank.html");
}

TEST_F(Navigation, WithoutXdgOpenAClickedLinkIsAWarning) {
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", "/nonexistent");
    EXPECT_FALSE(ClientWebPage::openInSystemBrowser(QUrl("https://127.0.0.5/x")));
    qputenv("PATH", path);
    EXPECT_TRUE(logged("xdg-open not found"));
}

TEST(BrokerUrlScript, SetsTheBrokerAddressAndTheRetryTime) {
    EXPECT_EQ(ClientWebPage::brokerUrlScript(QUrl("https://127.0.0.2/")).toStdString(),
              "nativeClientBrokerURL = \"https://127.0.0.2/\"; PAGE_MAX_RETRY_SECONDS = 20;");
    // A quote in the address cannot end the literal.
    const std::string quoted = ClientWebPage::brokerUrlScript(QUrl("https://127.0.0.2/a\"b")).toStdString();
    EXPECT_EQ(quoted.find("a\"b"), std::string::npos) << quoted;
}

} // namespace
