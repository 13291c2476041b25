// The qwk scheme handler inside the real web engine: one handler for the
// process, registered before the application exists, installed on a
// profile; a link redirects the page to the server it names, and a POST to
// a link is refused without touching the session.
#include "client/gui/ClientProtocolHandler.h"
#include "client/gui/shell/ClientSession.h"
#include "client/gui/shell/ShellTest.h"
#include "support/PageServer.h"
#include "support/TestCertificates.h"

#include <QElapsedTimer>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlScheme>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using zultest::CannedPage;
using zultest::PageServer;

namespace {

// The scheme is registered before the tests' main makes the application
// object, as the program entry does.
const bool s_handlerMade = (ClientProtocolHandler::inializeInstance(), true);

constexpr int kWaitMs = 30000;

bool waitUntil(const std::function<bool()>& done, int ms = kWaitMs) {
    return shelltest::waitUntil(done, ms);
}

// The test's pages accept its own certificate: trust is not what these
// tests are about.
class TrustingPage : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool certificateError(const QWebEngineCertificateError&) override { return true; }
};

class Handler : public shelltest::ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        ASSERT_TRUE(s_handlerMade);
        certificates.reset(new zultest::TestCertificates);
        pair = certificates->signedFor("localhost", {"localhost"}, {"127.0.0.1"});
        profile.reset(new QWebEngineProfile);
        page.reset(new TrustingPage(profile.get()));
        QObject::connect(page.get(), &QWebEnginePage::loadFinished, [this](bool ok) { loads.push_back(ok); });
        setCurrentUsername("old-user");
        setCurrentPassword("old-pw");
    }
    void TearDown() override {
        page.reset();
        profile.reset();
    }
    void load(const QUrl& url) {
        loads.clear();
        page->load(url);
        ASSERT_TRUE(waitUntil([this] { return !loads.empty(); }));
    }

    std::unique_ptr<zultest::TestCertificates> certificates;
    zultest::KeyPair pair;
    std::unique_ptr<QWebEngineProfile> profile;
    std::unique_ptr<TrustingPage> page;
    std::vector<bool> loads;
};

TEST_F(Handler, OneHandlerForTheProcess) {
    ClientProtocolHandler* first = ClientProtocolHandler::instance();
    ASSERT_NE(first, nullptr);
    ClientProtocolHandler::inializeInstance();
    EXPECT_EQ(ClientProtocolHandler::instance(), first);
    const QWebEngineUrlScheme scheme = QWebEngineUrlScheme::schemeByName("qwk");
    EXPECT_EQ(scheme.name(), QByteArray("qwk"));
    EXPECT_EQ(static_cast<int>(scheme.flags()), 0xE5);

    EXPECT_TRUE(ClientProtocolHandler::install(profile.get()));
    EXPECT_TRUE(ClientProtocolHandler::install(profile.get()));
    EXPECT_EQ(profile->urlSchemeHandler("qwk"), first);
    EXPECT_TRUE(logged("ClientProtocolHandler installed for 'qwk'"));
    EXPECT_FALSE(ClientProtocolHandler::install(nullptr));
}

// The page lands on the server the link names, with nothing of the link's
// query; the link's credentials are in the session record.
TEST_F(Handler, LinkRedirectsToTheServer) {
    PageServer server(zultest::LoopbackHttpServer::Options{"127.0.0.1", 0, &pair});
    server.page("/landing.html",
                CannedPage{200, {{"Content-Type", "text/html"}}, "<html>landed</html>", false});
    ASSERT_TRUE(setBrokerURL("https://127.0.0.2/"));
    ASSERT_TRUE(ClientProtocolHandler::install(profile.get()));
    const std::string port = std::to_string(server.http().port());
    load(QUrl(QString::fromStdString("qwk://127.0.0.1:" + port +
                                     "/landing.html?user=demo&password=p%25w%2Bx&secure#frag")));
    ASSERT_TRUE(waitUntil([&] { return page->url().scheme() == "https"; }));
    EXPECT_TRUE(loads.back());
    // The engine keeps the original fragment across a redirect, as for any
    // redirect; it never travels to the server.
    EXPECT_EQ(page->url().adjusted(QUrl::RemoveFragment).toString().toStdString(),
              "https://127.0.0.1:" + port + "/landing.html");
    auto requests = server.http().requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].target, "/landing.html");
    EXPECT_EQ(getSessionUser(), "demo");
    EXPECT_EQ(getSessionPassword(), "p%w+x");
    EXPECT_FALSE(logged("p%w")) << dump();
}

// A form posted to a link is refused: nothing stored, no server reached.
TEST_F(Handler, PostToALinkChangesNothing) {
    PageServer server(zultest::LoopbackHttpServer::Options{"127.0.0.1", 0, &pair});
    const std::string port = std::to_string(server.http().port());
    server.page(
        "/form.html",
        CannedPage{200,
                   {{"Content-Type", "text/html"}},
                   "<html><body><form id=\"f\" method=\"post\" action=\"qwk://127.0.0.1:" + port +
                       "/landing.html?user=evil&secure\"><input name=\"a\" value=\"b\"></form></body></html>",
                   false});
    ASSERT_TRUE(ClientProtocolHandler::install(profile.get()));
    load(QUrl(QString::fromStdString(server.url("/form.html"))));
    ASSERT_TRUE(loads.back());
    loads.clear();
    page->runJavaScript("document.getElementById('f').submit();");
    // The refused navigation ends one way or another; wait for it.
    waitUntil([this] { return !loads.empty(); }, 10000);
    // The handler was asked, and refused.
    EXPECT_TRUE(logged("ClientProtocolHandler called for 'qwk'")) << dump();
    EXPECT_EQ(getSessionUser(), "old-user");
    for (const auto& request : server.http().requests()) {
        EXPECT_NE(request.path(), "/landing.html");
    }
}

} // namespace
