// The connect view at the stand-in broker: a broker that answers a wrong
// password with its plain sign-in page, links from the broker that would
// carry the password over plain http, whose CSRF token the native side
// takes while broker pages come and go, the broker page's frame from
// another host, a second click on the link to the server while the first
// load is still in flight, and a link to a server that cannot be reached.
//
// The stand-in broker holds 127.0.0.2:443/:80 and the broker's targets
// 127.0.0.3:8443/:80: one test at a time (resource lock, and the lock file
// for hand runs).
#include "client/gui/ConnectSignInTestSupport.h"

namespace {

using namespace std::chrono_literals;
using connecttest::ConnectSignIn;
using connecttest::csrfToken;
using connecttest::serverOn;
using zultest::StandInBroker;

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

    // How often the broker's sign-in page was asked for: a window sent back
    // to the broker asks for it again (the icon of a broker page may be
    // asked for at any time, so all requests would not tell).
    size_t signInPageRequests() const {
        size_t count = 0;
        for (const zultest::RecordedRequest& request : m_broker->requests()) {
            count += request.method == "GET" && request.path() == "/" ? 1 : 0;
        }
        return count;
    }

    zultest::TestCertificates m_certificates;
    zultest::KeyPair m_pair;
    std::unique_ptr<StandInBroker> m_broker;
};

// A broker that answers a wrong password with its plain sign-in page: the
// view loads that page again, fills it, but the password goes out once (one
// per credentials until a success), or the broker would be asked again and
// again.
TEST_F(BrokerFlows, ALoopingBrokerGetsAWrongPasswordOnce) {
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
    // The client has handled the second sign-in page: its scripts for that
    // load were asked for with the log line and have run before a script of
    // the test, and the page (a document of its own, not one being replaced)
    // was not submitted.
    ASSERT_TRUE(waitFor([&] {
        return m_capture.channel().count("Signing into broker, user = demo") >= 2 && unsubmittedHere(view);
    })) << m_capture.channel().dump();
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
    // (The client asks a page for its token when its load finished: settled,
    // that question has been answered.)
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

// The engine's navigation decision, as it is asked for when the user
// follows a link: here from the test, at a moment of its choosing.
struct NavigationDecision : ClientWebPage {
    static bool followLink(QWebEnginePage* page, const QUrl& url) {
        auto* ours = qobject_cast<ClientWebPage*>(page);
        return ours != nullptr && (ours->*(&NavigationDecision::acceptNavigationRequest))(
                                      url, QWebEnginePage::NavigationTypeLinkClicked, true);
    }
};

// The user follows the broker's link to the server before the client has
// read the broker's main page back (it asks for the page's HTML when the
// load finishes; the answer comes later): the link's server stays the
// session server when that answer comes, and the server's sign-in form is
// filled and submitted.
TEST_F(BrokerFlows, ALinkFollowedBeforeTheMainPageIsReadKeepsItsServer) {
    zultest::LoopbackHttpServer http(serverOn("127.0.0.3", 0));
    zultest::WebClientPages pages(http);
    m_config.loadXml("credentials.xml", "<Client><Username>srv-user</Username><Password>srv-pw</Password></Client>");
    StandInBroker::Options options;
    options.serverBase = http.baseUrl() + "/nobridge";
    const QUrl serverSignIn(QString::fromStdString(options.serverBase + "/signin.html"));
    ClientWebViewConnect* view = startAtBroker(options, false);
    // Connected after the view's own handler, which has asked for the HTML
    // by the time this runs; the link is decided on at once, as the engine
    // asks when the user follows it, and the page is still the broker's.
    bool followed = false;
    const QMetaObject::Connection onLoad =
        QObject::connect(view->page(), &QWebEnginePage::loadFinished, view, [&](bool ok) {
            if (followed || !ok || view->page()->url().path() != "/server.pl") {
                return;
            }
            followed = true;
            m_capture.channel().clear();
            EXPECT_TRUE(NavigationDecision::followLink(view->page(), serverSignIn));
        });
    const bool answered =
        waitFor([&] { return followed && (logged("<< handleHTML()") || logged("its HTML ignored")); });
    QObject::disconnect(onLoad);
    ASSERT_TRUE(answered) << m_capture.channel().dump();
    EXPECT_EQ(getSessionServerURL().host().toStdString(), "127.0.0.3") << m_capture.channel().dump();
    EXPECT_FALSE(connectedToBrokerService());

    // The navigation goes on: the server's form gets the session's
    // credentials.
    view->page()->load(serverSignIn);
    ASSERT_TRUE(waitFor([&] { return !pages.reports("signin").empty(); })) << m_capture.channel().dump();
    const auto submits = pages.reports("signin");
    EXPECT_EQ(submits[0]->getValue<std::string>("username"), "srv-user");
    EXPECT_EQ(submits[0]->getValue<std::string>("password"), "srv-pw");
    EXPECT_EQ(getSessionServerURL().host().toStdString(), "127.0.0.3");
}

// The user follows the broker's link to the server and, while the server
// has not answered yet, follows it again. The second navigation replaces the
// first, which ends as a failed load with the broker's page still shown:
// that is no failure. The window reaches the server's page, does not go back
// to the broker and logs no failed load.
TEST_F(BrokerFlows, ASecondClickOnTheServerLinkReplacesTheFirstLoad) {
    zultest::PageServer server(serverOn("127.0.0.3", 0));
    server.gatedPage(
        "/signin.html",
        zultest::CannedPage{200, {{"Content-Type", "text/html"}}, zultest::serverPageHtml(), false});
    StandInBroker::Options options;
    options.serverBase = server.url("");
    ClientWebViewConnect* view = startAtBroker(options, false);
    ASSERT_TRUE(settledOn(view, "/server.pl")) << m_capture.channel().dump();
    const size_t signInPagesBefore = signInPageRequests();

    m_capture.channel().clear();
    evaluate(view, "document.getElementById('server').click(); true");
    // The first load is in flight: the server holds its request.
    ASSERT_TRUE(waitFor([&] { return server.http().requests().size() >= 1; })) << m_capture.channel().dump();
    evaluate(view, "document.getElementById('server').click(); true");
    ASSERT_TRUE(waitFor([&] { return server.http().requests().size() >= 2; })) << m_capture.channel().dump();
    // The engine has given the first load up by the time the second asks
    // the server; its end is reported either way.
    ASSERT_TRUE(waitFor([&] { return logged("not a failure") || logged("Failed to load URL"); }))
        << m_capture.channel().dump();
    server.openGate();

    ASSERT_TRUE(waitFor([&] { return logged("Compatible server found"); })) << m_capture.channel().dump();
    EXPECT_TRUE(logged("Load stopped before it replaced page '")) << m_capture.channel().dump();
    EXPECT_FALSE(logged("Failed to load URL")) << m_capture.channel().dump();
    EXPECT_FALSE(logged("Reconnecting to broker")) << m_capture.channel().dump();
    EXPECT_EQ(view->page()->url().toString().toStdString(), server.url("/signin.html"));
    EXPECT_EQ(getSessionServerURL().host(), "127.0.0.3");
    EXPECT_FALSE(connectedToBrokerService());
    EXPECT_EQ(signInPageRequests(), signInPagesBefore);
}

// A link to a server that cannot be reached is a failed load as before: the
// failure is logged and the window goes back to the broker.
TEST_F(BrokerFlows, AnUnreachableServerSendsTheWindowBackToTheBroker) {
    std::string closedBase;
    {
        // A port that was just free on the server's address, closed again.
        zultest::LoopbackHttpServer gone(serverOn("127.0.0.3", 0));
        closedBase = gone.baseUrl();
    }
    StandInBroker::Options options;
    options.serverBase = closedBase;
    ClientWebViewConnect* view = startAtBroker(options, false);
    ASSERT_TRUE(settledOn(view, "/server.pl")) << m_capture.channel().dump();
    const size_t signInPagesBefore = signInPageRequests();

    m_capture.channel().clear();
    evaluate(view, "document.getElementById('server').click(); true");
    ASSERT_TRUE(waitFor([&] { return logged("Reconnecting to broker"); })) << m_capture.channel().dump();
    const std::string port = closedBase.substr(closedBase.rfind(':'));
    EXPECT_TRUE(logged("Failed to load URL: '")) << m_capture.channel().dump();
    EXPECT_TRUE(logged("127.0.0.3" + port + "/signin.html'")) << m_capture.channel().dump();
    EXPECT_FALSE(logged("not a failure")) << m_capture.channel().dump();
    // Back at the broker, which signs the user in again.
    ASSERT_TRUE(waitFor([&] { return signInPageRequests() > signInPagesBefore; }));
    ASSERT_TRUE(settledOn(view, "/server.pl")) << m_capture.channel().dump();
    EXPECT_EQ(view->page()->url().host(), "127.0.0.2");
    EXPECT_TRUE(connectedToBrokerService());
}

// A link from the broker whose password would travel over plain http (an
// http broker, or an http target) never brings the password to the server:
// the user name is filled in, the password field stays empty, and nothing
// the server receives holds it. Over https both ways the password arrives,
// once.
struct DowngradeCase {
    const char* name;
    bool brokerOverHttps;
    const char* link; // the id of the link on the broker's main page
    bool targetHttps; // the link leads to 127.0.0.3:8443 over https, else to 127.0.0.3:80 over http
    bool passwordArrives;
};

std::ostream& operator<<(std::ostream& os, const DowngradeCase& c) {
    return os << c.name;
}

class Downgrade : public BrokerFlows, public testing::WithParamInterface<DowngradeCase> {};

TEST_P(Downgrade, ThePasswordTravelsOnlyOverHttps) {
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
    if (c.passwordArrives) {
        // Signed in with the link's credentials, once, and on to the main
        // page.
        ASSERT_TRUE(waitFor([&] { return !pages.reports("signin").empty(); })) << m_capture.channel().dump();
        ASSERT_TRUE(restsOn(view, "/orvale.html")) << m_capture.channel().dump();
        const auto submits = pages.reports("signin");
        ASSERT_EQ(submits.size(), 1u);
        EXPECT_EQ(submits[0]->getValue<std::string>("username"), "demo");
        EXPECT_EQ(submits[0]->getValue<std::string>("password"), "pw");
        EXPECT_EQ(view->page()->url().scheme(), "https");
        return;
    }
    ASSERT_TRUE(restsOn(view, "/signin.html")) << m_capture.channel().dump();
    EXPECT_EQ(view->page()->url().host(), "127.0.0.3");
    EXPECT_EQ(view->page()->url().scheme().toStdString(), c.targetHttps ? "https" : "http");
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
                         testing::Values(DowngradeCase{"HttpsBrokerHttpsTarget", true, "qwk", true, true},
                                         DowngradeCase{"HttpsBrokerHttpTarget", true, "qwk80", false, false},
                                         DowngradeCase{"HttpBrokerHttpsTarget", false, "qwk", true, false}),
                         [](const testing::TestParamInfo<DowngradeCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
