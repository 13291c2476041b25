// The main window's connect view signing in on real pages: the server's
// sign-in form (when it fills, when it submits, how often a wrong password
// goes out), the stand-in broker that answers a wrong password with its
// plain sign-in page, links from the broker that would carry the password
// over plain http, whose CSRF token the native side takes while broker pages
// come and go, and the broker page's frame from another host.
//
// The stand-in broker holds 127.0.0.2:443/:80 and the broker's targets
// 127.0.0.3:8443/:80: one test at a time (resource lock, and the lock file
// for hand runs).
#include "client/NativeClient/NativeClient.h"
#include "client/gui/ClientApplication.h"
#include "client/gui/ClientGLWidget.h"
#include "client/gui/ClientProtocolHandler.h"
#include "client/gui/ClientSession.h"
#include "client/gui/ClientWebViewConnect.h"
#include "common/config/ClientConfig.h"
#include "common/core/ZulMutex.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/PageServer.h"
#include "support/StandInBroker.h"
#include "support/StandInXdgOpen.h"
#include "support/TestCertificates.h"
#include "support/WebClientPages.h"

#include <QTest>
#include <QWebEnginePage>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zultest::StandInBroker;

// The link scheme is registered before the tests' main makes the
// application object, as the program entry does.
const bool s_handlerMade = (ClientProtocolHandler::inializeInstance(), true);

constexpr int kGuiWaitMs = 30000;
// How long a test watches for a submit that must not come: several round
// trips of the page's own navigation on a busy machine.
constexpr int kQuietMs = 2000;

std::string csrfToken() {
    zul::ZulScopedLock lock(&zul::NativeClient::m_nonceMutex);
    return zul::NativeClient::m_csrfToken;
}

zultest::LoopbackHttpServer::Options serverOn(const std::string& host, unsigned short port,
                                              const zultest::KeyPair* tls = nullptr) {
    zultest::LoopbackHttpServer::Options options;
    options.host = host;
    options.port = port;
    options.tls = tls;
    return options;
}

class ConnectSignIn : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(s_handlerMade);
        // The pages' certificates are the test CA's; trusting them is not
        // what these tests are about, so the user's own setting skips the
        // check (it survives the session resets of broker pages).
        m_config.loadXml("user.xml",
                         "<Client><IgnoreCertificateError>true</IgnoreCertificateError></Client>");
        setCurrentSessionIgnoreSSLErrorFlag(true);
    }

    void TearDown() override {
        delete g_clientGLWidget;
        g_clientGLWidget = nullptr;
        MyQApplication::deleteWindowsInOrder();
    }

    // The main window; it loads the configured server or the broker at once.
    ClientWebViewConnect* openMainWindow() {
        g_clientGLWidget = new ClientGLWidget(true, nullptr);
        return static_cast<ClientWebViewConnect*>(g_clientGLWidget->webView());
    }

    bool logged(const std::string& text) { return m_capture.channel().contains(text); }
    bool waitFor(const std::function<bool()>& done, int ms = kGuiWaitMs) { return QTest::qWaitFor(done, ms); }

    // The view shows a page at that path whose load has finished: its
    // document is complete and the connect view has logged the load and
    // looked at the page.
    bool settledOn(ClientWebViewConnect* view, const std::string& path) {
        return waitFor([&] {
            if (view->page() == nullptr || view->page()->url().path().toStdString() != path ||
                !logged("<< handleHTML()")) {
                return false;
            }
            bool loadLogged = false;
            for (const zultest::CapturedLine& line : m_capture.channel().lines()) {
                loadLogged = loadLogged || (line.text.find(": Loaded") != std::string::npos &&
                                            line.text.find(path + "'") != std::string::npos);
            }
            return loadLogged &&
                   evaluate(view, "location.pathname + ' ' + document.readyState").toString().toStdString() ==
                       path + " complete";
        });
    }

    QVariant evaluate(ClientWebViewConnect* view, const QString& script) {
        QVariant result;
        bool done = false;
        view->page()->runJavaScript(script, [&](const QVariant& value) {
            result = value;
            done = true;
        });
        EXPECT_TRUE(waitFor([&] { return done; }));
        return result;
    }
    std::string field(ClientWebViewConnect* view, const char* id) {
        return evaluate(view, QString("(document.getElementById('%1') || {value: '<none>'}).value").arg(id))
            .toString()
            .toStdString();
    }

    // Runs the event loop for the quiet time (what must not happen has had
    // its chance).
    void quietly() { QTest::qWait(kQuietMs); }

    zultest::ScopedConfig m_config;
    zultest::ScopedLogCapture m_capture{Poco::Message::PRIO_DEBUG};
};

// ---- The server's sign-in form ---------------------------------------------

// One visit of the sign-in page: the session password first (null keeps
// it), then the passwords the server has received in all after the visit
// and the page the view ends on.
struct Visit {
    const char* password;
    size_t submitted;
    const char* endsOn;
};

struct ServerSignInCase {
    const char* name;
    bool firstStart;
    bool broker; // a broker in use (the view does not visit it here)
    const char* user;
    const char* password;
    const char* serverTakes; // the one password the server accepts
    std::vector<Visit> visits;
};

std::ostream& operator<<(std::ostream& os, const ServerSignInCase& c) {
    return os << c.name;
}

class ServerSignIn : public ConnectSignIn, public testing::WithParamInterface<ServerSignInCase> {};

TEST_P(ServerSignIn, SubmitsOnlyAsOftenAsAllowed) {
    const ServerSignInCase& c = GetParam();
    zultest::LoopbackHttpServer http;
    zultest::WebClientPages pages(http);
    pages.setSignInPassword(c.serverTakes);
    const std::string signIn = pages.url("/nobridge/signin.html");
    std::string error;
    ASSERT_TRUE(setConfiguredServerURL(signIn, error)) << error;
    if (c.broker) {
        ASSERT_TRUE(setBrokerURL("https://127.0.0.2/"));
    }
    zul::g_firstStart.store(c.firstStart);
    setCurrentUsername(c.user);
    setCurrentPassword(c.password);
    std::string password = c.password;

    ClientWebViewConnect* view = nullptr;
    for (size_t i = 0; i < c.visits.size(); ++i) {
        const Visit& visit = c.visits[i];
        SCOPED_TRACE("visit " + std::to_string(i + 1));
        if (visit.password != nullptr) {
            password = visit.password;
            setCurrentPassword(password);
        }
        m_capture.channel().clear();
        if (view == nullptr) {
            view = openMainWindow(); // its first page is the sign-in page
        } else {
            view->loadPage(QUrl(QString::fromStdString(signIn)));
        }
        ASSERT_TRUE(waitFor([&] { return pages.reports("signin").size() >= visit.submitted; }))
            << m_capture.channel().dump();
        ASSERT_TRUE(settledOn(view, std::string("/nobridge/") + visit.endsOn)) << m_capture.channel().dump();
        quietly();
        const auto submits = pages.reports("signin");
        ASSERT_EQ(submits.size(), visit.submitted) << m_capture.channel().dump();
        if (!submits.empty()) {
            EXPECT_EQ(submits.back()->getValue<std::string>("username"), c.user);
        }
        if (std::string(visit.endsOn) == "signin.html") {
            // Whatever was not submitted is still filled in for the user.
            EXPECT_EQ(field(view, "inputUsername"), c.user);
            EXPECT_EQ(field(view, "inputPassword"), password);
        }
    }
    for (const zultest::CapturedLine& line : m_capture.channel().lines()) {
        if (!password.empty()) {
            EXPECT_EQ(line.text.find("=" + password), std::string::npos) << line.text;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerSignIn,
    testing::Values(
        // A user name alone is filled in; nothing is submitted.
        ServerSignInCase{"UserOnlyFills", true, false, "demo", "", "pw", {{nullptr, 0, "signin.html"}}},
        // Both, on the first start: one submit, and the server's main page.
        ServerSignInCase{
            "FirstStartSubmitsOnce", true, false, "demo", "pw", "pw", {{nullptr, 1, "orvale.html"}}},
        // Neither a first start nor a broker: filled, left to the user.
        ServerSignInCase{
            "LaterStartOnlyFills", false, false, "demo", "pw", "pw", {{nullptr, 0, "signin.html"}}},
        // The server sends a wrong password back to its sign-in page: the
        // password goes out once, however often the page comes back; new
        // credentials get one submit each.
        ServerSignInCase{"WrongPasswordOncePerPair",
                         true,
                         false,
                         "demo",
                         "wrong",
                         "pw",
                         {{nullptr, 1, "signin.html"},
                          {nullptr, 1, "signin.html"},
                          {"wrong2", 2, "signin.html"},
                          {"pw", 3, "orvale.html"}}},
        // With a broker in use every visit may sign in, but a wrong password
        // still only once.
        ServerSignInCase{"BrokerWrongPasswordOnce",
                         false,
                         true,
                         "demo",
                         "wrong",
                         "pw",
                         {{nullptr, 1, "signin.html"}, {nullptr, 1, "signin.html"}}},
        // A success (the main page) allows the same credentials once more: a
        // later visit through the broker signs in again.
        ServerSignInCase{"BrokerVisitAfterSuccessSubmitsAgain",
                         false,
                         true,
                         "demo",
                         "pw",
                         "pw",
                         {{nullptr, 1, "orvale.html"}, {nullptr, 2, "orvale.html"}}}),
    [](const testing::TestParamInfo<ServerSignInCase>& info) { return std::string(info.param.name); });

// ---- The broker -------------------------------------------------------------

class BrokerFlows : public ConnectSignIn {
protected:
    void SetUp() override {
        std::string reason;
        if (!zultest::canBindPort443(reason)) {
            GTEST_SKIP() << reason;
        }
        ConnectSignIn::SetUp();
        m_pair = zultest::loopbackServersKeyPair(m_certificates);
    }

    // The broker with the test's options, its credentials in the session,
    // and the main window on its sign-in page; signs in when the
    // credentials are right.
    ClientWebViewConnect* startAtBroker(StandInBroker::Options options, bool overHttps,
                                        const std::string& password = "pw") {
        if (overHttps) {
            options.tls = &m_pair;
        }
        m_broker = std::make_unique<StandInBroker>(options);
        EXPECT_TRUE(setBrokerURL(overHttps ? m_broker->httpsUrl("/") : m_broker->httpUrl("/")));
        setBrokerUsername("demo");
        setBrokerPassword(password);
        return openMainWindow();
    }

    zultest::TestCertificates m_certificates;
    zultest::KeyPair m_pair;
    std::unique_ptr<StandInBroker> m_broker;
};

// A broker that answers a wrong password with its plain sign-in page: the
// view loads that page again and again, but the password goes out once
// (one per credentials until a success), counted at the broker over 10 s.
TEST_F(BrokerFlows, ALoopingBrokerGetsAWrongPasswordOnceIn10Seconds) {
    StandInBroker::Options options;
    ClientWebViewConnect* view = startAtBroker(options, false, "wrong");
    m_broker->setWrongPassword(StandInBroker::WrongPassword::SignInPage);
    // (With the event loop running: the page's scripts need it.)
    ASSERT_TRUE(waitFor([&] { return !m_broker->signIns().empty(); })) << m_capture.channel().dump();
    // The broker's answer is loaded: the sign-in page again, with the form
    // filled.
    ASSERT_TRUE(waitFor([&] {
        size_t signInPages = 0;
        for (const zultest::RecordedRequest& request : m_broker->requests()) {
            signInPages += request.method == "GET" && request.target == "/" ? 1 : 0;
        }
        return signInPages >= 2;
    }));
    QTest::qWait(10000);
    const auto signIns = m_broker->signIns();
    ASSERT_EQ(signIns.size(), 1u);
    EXPECT_EQ(signIns[0].user, "demo");
    EXPECT_EQ(signIns[0].password, "wrong");
    EXPECT_EQ(view->page()->url().path(), "/");
    EXPECT_EQ(field(view, "user"), "demo");
    EXPECT_TRUE(connectedToBrokerService());
}

// The broker's main page: signed in once, the broker phase holds, and its
// frame from another host neither becomes the session server nor reaches
// the system browser nor hides the window.
TEST_F(BrokerFlows, TheMainPagesForeignFrameMovesNothing) {
    zultest::StandInXdgOpen browser;
    zultest::LoopbackHttpServer foreign(serverOn("127.0.0.5", 0));
    StandInBroker::Options options;
    options.frameUrl = foreign.baseUrl() + "/plain.html";
    ClientWebViewConnect* view = startAtBroker(options, false);
    ASSERT_TRUE(settledOn(view, "/server.pl")) << m_capture.channel().dump();
    ASSERT_TRUE(waitFor([&] { return logged("Frame from another host refused"); }))
        << m_capture.channel().dump();
    quietly();
    EXPECT_EQ(m_broker->signIns().size(), 1u);
    EXPECT_TRUE(connectedToBrokerService());
    EXPECT_TRUE(getSessionServerURL().isEmpty()) << getSessionServerURLString();
    EXPECT_TRUE(foreign.requests().empty());
    EXPECT_TRUE(browser.calls().empty());
    EXPECT_TRUE(g_clientGLWidget->isVisible());
    EXPECT_EQ(view->page()->url().path(), "/server.pl");
}

// The native side's CSRF token comes from the server's pages only: the
// broker's pages carry a token of their own, before and after the server.
// The js-bridge nonce never reaches a broker page.
TEST_F(BrokerFlows, TheCsrfTokenComesFromTheServerPagesOnly) {
    zultest::LoopbackHttpServer http(serverOn("127.0.0.3", 0));
    zultest::WebClientPages pages(http);
    StandInBroker::Options options;
    options.serverBase = http.baseUrl() + "/nobridge";
    ClientWebViewConnect* view = startAtBroker(options, false);
    ASSERT_TRUE(settledOn(view, "/server.pl")) << m_capture.channel().dump();
    auto nonceOnPage = [&] {
        return evaluate(view, "typeof gJSBridgeNonce === 'string' ? gJSBridgeNonce : ''")
            .toString()
            .toStdString();
    };
    quietly();
    EXPECT_NE(csrfToken(), zultest::kBrokerCsrfToken);
    EXPECT_EQ(nonceOnPage(), "");

    // To the server: its page's token.
    m_capture.channel().clear();
    evaluate(view, "document.getElementById('server').click(); true");
    ASSERT_TRUE(settledOn(view, "/nobridge/signin.html")) << m_capture.channel().dump();
    ASSERT_EQ(getSessionServerURL().host(), "127.0.0.3");
    ASSERT_TRUE(waitFor([&] { return !pages.tokens().empty() && csrfToken() == pages.tokens().back(); }))
        << csrfToken();
    const std::string serverToken = csrfToken();

    // Back on the broker's main page: the server's token stays.
    m_capture.channel().clear();
    view->loadPage(QUrl(QString::fromStdString(m_broker->httpUrl("/server.pl"))));
    ASSERT_TRUE(settledOn(view, "/server.pl")) << m_capture.channel().dump();
    EXPECT_TRUE(connectedToBrokerService());
    EXPECT_EQ(nonceOnPage(), "");
    quietly();
    EXPECT_EQ(csrfToken(), serverToken);
}

// A link from the broker whose password would travel over plain http (an
// http broker, or an http target) never brings the password to the server:
// the user name is filled in, the password field stays empty, and nothing
// the server receives holds it. (The accepted case, https both ways, is in
// the link mapping's table: in this view it would need two certificate
// overrides, and the engine never finishes the second page's load.)
struct DowngradeCase {
    const char* name;
    bool brokerOverHttps;
    const char* link; // the id of the link on the broker's main page
    bool targetHttps; // the link leads to 127.0.0.3:8443 over https, else to 127.0.0.3:80 over http
};

std::ostream& operator<<(std::ostream& os, const DowngradeCase& c) {
    return os << c.name;
}

class Downgrade : public BrokerFlows, public testing::WithParamInterface<DowngradeCase> {};

TEST_P(Downgrade, NeverBringsThePassword) {
    const DowngradeCase& c = GetParam();
    zultest::LoopbackHttpServer http(
        serverOn("127.0.0.3", c.targetHttps ? 8443 : 80, c.targetHttps ? &m_pair : nullptr));
    zultest::WebClientPages pages(http);
    StandInBroker::Options options;
    options.qwkPage = "/signin.html";
    ClientWebViewConnect* view = startAtBroker(options, c.brokerOverHttps);
    ASSERT_TRUE(settledOn(view, "/server.pl")) << m_capture.channel().dump();

    m_capture.channel().clear();
    evaluate(view, QString("document.getElementById('%1').click(); true").arg(c.link));
    ASSERT_TRUE(settledOn(view, "/signin.html")) << m_capture.channel().dump();
    EXPECT_EQ(view->page()->url().host(), "127.0.0.3");
    EXPECT_EQ(view->page()->url().scheme().toStdString(), c.targetHttps ? "https" : "http");
    quietly();
    EXPECT_TRUE(logged("Ignoring 'password' parameter.")) << m_capture.channel().dump();
    EXPECT_EQ(getSessionUser(), "demo");
    EXPECT_EQ(getSessionPassword(), "");
    EXPECT_EQ(field(view, "inputUsername"), "demo");
    EXPECT_EQ(field(view, "inputPassword"), "");
    EXPECT_TRUE(pages.reports("signin").empty());
    // Nothing the server received holds it: no sign-in, no link query.
    ASSERT_FALSE(http.requests().empty());
    for (const zultest::RecordedRequest& request : http.requests()) {
        EXPECT_EQ(request.target.find("pw"), std::string::npos) << request.target;
        EXPECT_EQ(request.body.find("\"pw\""), std::string::npos) << request.body;
    }
}

INSTANTIATE_TEST_SUITE_P(Links, Downgrade,
                         testing::Values(DowngradeCase{"HttpsBrokerHttpTarget", true, "qwk80", false},
                                         DowngradeCase{"HttpBrokerHttpsTarget", false, "qwk", true}),
                         [](const testing::TestParamInfo<DowngradeCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
