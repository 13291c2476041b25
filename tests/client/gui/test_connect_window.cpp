// The main window's connect view together with its dialog and the stand-in
// broker, over TLS as a user meets it: the web view trusts the test CA
// through the NSS database of the test's own HOME, the address check
// through SSL_CERT_FILE. A second CA that only SSL_CERT_FILE holds signs
// the certificates of 127.0.0.4 (and, for one case, of the broker): the
// check passes, and the web view raises its certificate box.
//
// Covered: the certificate box reached through the dialog and through the
// broker (the host of the failing address named, Abort the default and the
// Escape answer, Proceed loads the page, the quit-on-last-window setting
// restored), no box with Client.IgnoreCertificateError; the broker over
// https on port 443 handing over to the server through its qwk link with
// "global"; the dialog's address after a redirect to another host loaded
// as is; a broker whose page fails, then a typed server, leaving no broker.
#include "client/gui/ClientApplication.h"
#include "client/gui/ClientProtocolHandler.h"
#include "client/gui/ClientWebViewConnect.h"
#include "client/gui/ConnectDialog.h"
#include "client/gui/canvas/ClientGLWidget.h"
#include "client/gui/shell/ClientAddressHistory.h"
#include "client/gui/shell/ClientSession.h"
#include "client/gui/shell/ShellTest.h"
#include "common/config/ClientConfig.h"
#include "support/PageServer.h"
#include "support/ProcessHelpers.h"
#include "support/StandInBroker.h"
#include "support/TestCertificates.h"
#include "support/gui/ModalDismisser.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPushButton>
#include <QTest>
#include <QWebEnginePage>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

using zultest::CannedPage;
using zultest::PageServer;
using zultest::StandInBroker;

namespace {

// The scheme is registered before the tests' main makes the application
// object, as the program entry does.
const bool s_handlerMade = (ClientProtocolHandler::inializeInstance(), true);

// Far above what any step needs on two busy cores with the sanitizers.
constexpr int kWaitMs = 40000;

const char* const kBoxTitle = "Security Warning!  Your Connection is Not Private";
const char* const kAbort = "Abort (Recommended)";
const char* const kProceed = "Proceed Anyway";
const char* const kLoadFailed = "Can't connect.  Verify the server is reachable at this address.";

bool waitUntil(const std::function<bool()>& done, int ms = kWaitMs) {
    return shelltest::waitUntil(done, ms);
}

zultest::LoopbackHttpServer::Options tlsOn(const std::string& host, const zultest::KeyPair* pair) {
    zultest::LoopbackHttpServer::Options options;
    options.host = host;
    options.tls = pair;
    return options;
}

// A GET of the web view, not of the address check (which presents itself
// as a Windows browser).
bool browserAsked(zultest::LoopbackHttpServer& http, const std::string& path) {
    for (const zultest::RecordedRequest& request : http.requests()) {
        if (request.method == "GET" && request.path() == path &&
            request.header("User-Agent").find("Windows NT") == std::string::npos) {
            return true;
        }
    }
    return false;
}

class ConnectWindow : public shelltest::ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        ASSERT_TRUE(s_handlerMade);
        setenv("HOME", home.path().c_str(), 1);
        setenv("XDG_DATA_HOME", (home.path() + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home.path() + "/config").c_str(), 1);
        certificates.reset(new zultest::TestCertificates);
        pair = zultest::loopbackServersKeyPair(*certificates);
        otherCertificates.reset(new zultest::TestCertificates("Orvale Other Test CA"));
        otherPair = otherCertificates->signedFor("other", {"localhost"}, {"127.0.0.2", "127.0.0.4"});
        // The address check trusts both CAs, the web view only the first.
        const std::string bundle = home.file("ca-bundle.pem");
        zultest::writeFile(bundle, zultest::readFile(certificates->caFile()) +
                                       zultest::readFile(otherCertificates->caFile()));
        setenv("SSL_CERT_FILE", bundle.c_str(), 1);
        std::string error;
        ASSERT_TRUE(zultest::trustInNssDatabase(home.path(), certificates->caFile(), error)) << error;
        QGuiApplication::setQuitOnLastWindowClosed(true);
    }
    void TearDown() override {
        delete g_clientGLWidget;
        g_clientGLWidget = nullptr;
        MyQApplication::deleteWindowsInOrder();
    }

    bool canUseBrokerPorts() {
        std::string reason;
        if (!zultest::canBindPort443(reason)) {
            skipReason = reason;
            return false;
        }
        return true;
    }

    ClientWebViewConnect* openMainWindow() {
        g_clientGLWidget = new ClientGLWidget(true, nullptr);
        view = static_cast<ClientWebViewConnect*>(g_clientGLWidget->webView());
        return view;
    }
    // The main window without an address: the program entry opens the
    // dialog.
    ConnectDialog* openDialog() {
        openMainWindow();
        ConnectDialog* dialog = view->connectDialog();
        EXPECT_NE(dialog, nullptr);
        if (dialog != nullptr) {
            dialog->openURL(QUrl());
            // The dialog shows itself from the event loop.
            EXPECT_TRUE(waitUntil([dialog] { return dialog->isVisible(); }));
            EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog));
        }
        return dialog;
    }
    QComboBox* combo() { return view->connectDialog()->findChild<QComboBox*>(); }
    // Types into the address box and presses Return.
    void enter(const std::string& address) {
        QLineEdit* edit = combo()->lineEdit();
        edit->clear();
        QTest::keyClicks(edit, QString::fromStdString(address));
        QTest::keyClick(edit, Qt::Key_Return);
    }
    // The dialog's message shown, or "".
    QString dialogMessage() {
        for (QLabel* label : view->connectDialog()->findChildren<QLabel*>()) {
            if (label->movie() == nullptr && label->isVisible() && label->buddy() == nullptr &&
                !label->text().isEmpty()) {
                return label->text();
            }
        }
        return QString();
    }
    // The dialog is back, ready for a new try, with its message.
    bool dialogReopened() {
        ConnectDialog* dialog = view->connectDialog();
        return dialog->isVisible() && !dialog->checkRunning() && !dialogMessage().isEmpty();
    }
    bool waitLogged(const std::string& text) {
        return waitUntil([&] { return logged(text); });
    }
    QVariant evaluate(const QString& script) {
        QVariant result;
        bool done = false;
        view->page()->runJavaScript(script, [&](const QVariant& value) {
            result = value;
            done = true;
        });
        EXPECT_TRUE(waitUntil([&] { return done; }));
        return result;
    }
    // Loads a page in the connect view and waits until it looked at it.
    void load(const std::string& url) {
        capture->channel().clear();
        view->loadPage(QUrl(QString::fromStdString(url)));
        ASSERT_TRUE(waitLogged("<< handleHTML()")) << url << dump();
    }
    void clickLink(const char* id) {
        evaluate(QString("document.getElementById('%1').click(); true").arg(id));
    }

    // The certificate box as the user saw it: one box naming host, Abort
    // the default and the escape, the quit setting restored.
    void expectCertificateBox(const zultest::ModalDismisser& dismiss, const std::string& host) {
        ASSERT_EQ(dismiss.seen().size(), 1u) << dump();
        const zultest::SeenModal& box = dismiss.seen()[0];
        EXPECT_EQ(box.title.toStdString(), kBoxTitle);
        const std::string text = box.text.toStdString();
        EXPECT_NE(text.find("(such as passwords, video, and keyboard presses) from " + host + ".\n\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("Unsecure certificate: "), std::string::npos) << text;
        EXPECT_NE(text.find("Contact the system admins of " + host + " for more assistance."),
                  std::string::npos)
            << text;
        EXPECT_EQ(box.buttons, (QStringList{kProceed, kAbort}));
        EXPECT_EQ(box.defaultButton.toStdString(), kAbort);
        EXPECT_EQ(box.escapeButton.toStdString(), kAbort);
        EXPECT_TRUE(box.acted);
        EXPECT_TRUE(QGuiApplication::quitOnLastWindowClosed());
    }

    zultest::TempDir home;
    std::unique_ptr<zultest::TestCertificates> certificates;
    std::unique_ptr<zultest::TestCertificates> otherCertificates;
    zultest::KeyPair pair;
    zultest::KeyPair otherPair;
    ClientWebViewConnect* view = nullptr;
    std::string skipReason;
};

// ---- The certificate box ------------------------------------------------------

struct BoxCase {
    const char* name;
    bool throughBroker; // else through the dialog
    // The broker page's link to the server: "server" (its sign-in page) or
    // "qwkignore" (a qwk link asking, in vain, to ignore certificate errors).
    const char* link;
    // What the user does with the box: a key, or a button's text.
    Qt::Key key;
    const char* button;
    bool proceeds;
};

std::ostream& operator<<(std::ostream& os, const BoxCase& c) {
    return os << c.name;
}

class CertificateBox : public ConnectWindow, public testing::WithParamInterface<BoxCase> {};

// A server whose certificate the web view does not trust: the box names the
// server's host; only Proceed Anyway loads its page.
TEST_P(CertificateBox, NamesTheHostAndOnlyProceedLoads) {
    const BoxCase& c = GetParam();
    if (c.throughBroker && !canUseBrokerPorts()) {
        GTEST_SKIP() << skipReason;
    }
    PageServer server(tlsOn("127.0.0.4", &otherPair));
    server.serverPage("/signin.html");
    server.serverPage("/orvale.html");
    const bool viaLink = std::string(c.link) == "qwkignore";
    const std::string address = server.url(viaLink ? "/orvale.html" : "/signin.html");
    std::unique_ptr<StandInBroker> broker;
    if (c.throughBroker) {
        // The broker over plain http: only the server's certificate is in
        // question.
        StandInBroker::Options options;
        options.serverBase = server.url("");
        options.qwkAuthority = "127.0.0.4:" + std::to_string(server.http().port());
        broker.reset(new StandInBroker(options));
        ASSERT_TRUE(setBrokerURL(broker->httpUrl("/")));
        openMainWindow();
        ASSERT_TRUE(waitLogged("<< handleHTML()")) << dump();
        load(broker->httpUrl("/server.pl"));
        ASSERT_TRUE(connectedToBrokerService());
    } else {
        ASSERT_NE(openDialog(), nullptr);
    }

    std::unique_ptr<zultest::ModalDismisser> dismiss(
        c.button != nullptr ? new zultest::ModalDismisser(c.button) : new zultest::ModalDismisser(c.key));
    capture->channel().clear();
    if (c.throughBroker) {
        clickLink(c.link);
    } else {
        enter(address);
    }
    if (c.proceeds) {
        ASSERT_TRUE(waitLogged("Compatible server found")) << dump();
        EXPECT_EQ(view->page()->url().toString().toStdString(), address);
        EXPECT_EQ(getSessionServerURL().host(), "127.0.0.4");
        EXPECT_TRUE(browserAsked(server.http(), "/signin.html"));
        EXPECT_FALSE(view->connectDialog() != nullptr && view->connectDialog()->isVisible());
    } else if (c.throughBroker) {
        // The failed load sends the window back to its broker.
        ASSERT_TRUE(waitLogged("Reconnecting to broker")) << dump();
        ASSERT_TRUE(waitLogged("<< handleHTML()")) << dump();
        EXPECT_EQ(view->page()->url().host(), "127.0.0.2");
        EXPECT_FALSE(browserAsked(server.http(), "/signin.html"));
        EXPECT_FALSE(browserAsked(server.http(), "/orvale.html"));
    } else {
        // The check passed (OpenSSL trusts the CA), the page did not load:
        // the dialog is back with its message.
        ASSERT_TRUE(waitUntil([&] { return dialogReopened(); })) << dump();
        EXPECT_EQ(dialogMessage().toStdString(), kLoadFailed);
        EXPECT_EQ(combo()->currentText().toStdString(), address);
        EXPECT_FALSE(logged("Compatible server found"));
        EXPECT_FALSE(browserAsked(server.http(), "/signin.html"));
    }
    expectCertificateBox(*dismiss, "127.0.0.4");
    if (viaLink) {
        EXPECT_TRUE(logged("Ignoring 'ignoreSSLError' parameter.")) << dump();
        EXPECT_FALSE(getSessionIgnoreSSLErrors());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CertificateBox,
    testing::Values(BoxCase{"DialogEscape", false, "", Qt::Key_Escape, nullptr, false},
                    BoxCase{"DialogReturn", false, "", Qt::Key_Return, nullptr, false},
                    BoxCase{"DialogProceed", false, "", Qt::Key_Escape, kProceed, true},
                    BoxCase{"BrokerEscape", true, "server", Qt::Key_Escape, nullptr, false},
                    BoxCase{"BrokerProceed", true, "server", Qt::Key_Escape, kProceed, true},
                    // A link cannot switch the checks off: the box comes all the same.
                    BoxCase{"BrokerIgnoringLinkEscape", true, "qwkignore", Qt::Key_Escape, nullptr, false}),
    [](const testing::TestParamInfo<BoxCase>& info) { return std::string(info.param.name); });

// The user's own setting lets every certificate through: no box at all.
TEST_F(ConnectWindow, NoBoxWhenTheUserIgnoresCertificateErrors) {
    zultest::ScopedConfig config;
    config.loadXml("user.xml", "<Client><IgnoreCertificateError>true</IgnoreCertificateError></Client>");
    resetCurrentSession();
    ASSERT_TRUE(getSessionIgnoreSSLErrors());
    PageServer server(tlsOn("127.0.0.4", &otherPair));
    server.serverPage("/signin.html");
    ASSERT_NE(openDialog(), nullptr);
    zultest::ModalDismisser dismiss;
    enter(server.url("/signin.html"));
    ASSERT_TRUE(waitLogged("Compatible server found")) << dump();
    EXPECT_TRUE(logged("Ignoring SSL certificateError"));
    EXPECT_TRUE(dismiss.seen().empty()) << dismiss.seen()[0].title.toStdString();
    EXPECT_TRUE(browserAsked(server.http(), "/signin.html"));
}

// ---- The broker over TLS ------------------------------------------------------

// The broker's page over https on 443 hands the user to the server through
// its qwk link with credentials, "secure" and "global": the link leads to
// the server over https, the server becomes the session server with its
// scheme and port, the link's credentials become the session's and, through
// "global", the broker's; the password reaches no log line.
TEST_F(ConnectWindow, BrokerOverTlsHandsOverThroughTheGlobalLink) {
    if (!canUseBrokerPorts()) {
        GTEST_SKIP() << skipReason;
    }
    PageServer server(tlsOn("127.0.0.3", &pair));
    server.serverPage("/orvale.html");
    const unsigned short port = server.http().port();
    StandInBroker::Options options;
    options.tls = &pair;
    options.serverBase = server.url("");
    options.qwkAuthority = "127.0.0.3:" + std::to_string(port);
    StandInBroker broker(options);
    ASSERT_TRUE(setBrokerURL(broker.httpsUrl("/")));
    ASSERT_TRUE(brokerConnectionSecure());
    zultest::ModalDismisser dismiss;
    openMainWindow();
    ASSERT_TRUE(waitLogged("<< handleHTML()")) << dump();
    ASSERT_TRUE(logged("Connected to broker")) << dump();
    load(broker.httpsUrl("/server.pl"));
    ASSERT_TRUE(connectedToBrokerService());

    capture->channel().clear();
    clickLink("qwk");
    ASSERT_TRUE(waitLogged("Compatible server found")) << dump();
    EXPECT_TRUE(logged("broker -> server, url 'https://127.0.0.3:" + std::to_string(port) + "/orvale.html'"))
        << dump();
    EXPECT_TRUE(logged("Connected to server")) << dump();
    EXPECT_FALSE(connectedToBrokerService());
    EXPECT_TRUE(brokerServiceEnabled());
    EXPECT_EQ(view->page()->url().toString().toStdString(), server.url("/orvale.html"));
    EXPECT_EQ(getSessionServerURLString(), server.url("/orvale.html"));
    EXPECT_TRUE(zul::g_secureConnection.load());
    EXPECT_EQ(zul::g_serverPort.load(), port);
    EXPECT_EQ(getSessionUser(), "demo");
    EXPECT_EQ(getSessionPassword(), "pw");
    EXPECT_EQ(getBrokerUser(), "demo");
    EXPECT_EQ(getBrokerPassword(), "pw");
    EXPECT_FALSE(logged("password=pw")) << dump();
    // The web view trusts the CA: no box on the way.
    EXPECT_TRUE(dismiss.seen().empty());
    EXPECT_TRUE(browserAsked(server.http(), "/orvale.html"));
}

// ---- The dialog and the window ------------------------------------------------

// The typed address redirects to a server on another host: the window
// loads where the redirects ended (the navigation policy would refuse the
// redirect from the typed host); the history keeps what the user typed.
TEST_F(ConnectWindow, TheDialogsFinalAddressIsLoaded) {
    PageServer first;
    PageServer second(tlsOn("127.0.0.3", &pair));
    second.serverPage("/signin.html");
    first.redirect("/moved", 302, second.url("/signin.html"));
    ASSERT_NE(openDialog(), nullptr);
    zultest::ModalDismisser dismiss;
    enter(first.url("/moved"));
    ASSERT_TRUE(waitLogged("Compatible server found")) << dump();
    EXPECT_EQ(view->page()->url().toString().toStdString(), second.url("/signin.html"));
    EXPECT_EQ(getSessionServerURLString(), second.url("/signin.html"));
    EXPECT_FALSE(view->connectDialog()->isVisible());
    EXPECT_FALSE(logged("Invalid navigation request")) << dump();
    // Only the check went to the typed address; the web view never did.
    EXPECT_FALSE(browserAsked(first.http(), "/moved"));
    EXPECT_TRUE(browserAsked(second.http(), "/signin.html"));
    EXPECT_EQ(zultest::readFile(addressHistoryPath().toStdString()), first.url("/moved") + "\n");
    EXPECT_TRUE(dismiss.seen().empty());
}

// The user types a broker; its page fails in the web view (its certificate
// is refused in the box, which names the broker's host although no session
// server exists yet); the dialog is back, the user types a server: the
// server is loaded and no broker is left for a fallback to return to.
TEST_F(ConnectWindow, AFailedBrokerThenATypedServerLeavesNoBroker) {
    if (!canUseBrokerPorts()) {
        GTEST_SKIP() << skipReason;
    }
    StandInBroker::Options options;
    options.tls = &otherPair;
    options.httpPort = 0;
    StandInBroker broker(options);
    PageServer server(tlsOn("127.0.0.3", &pair));
    server.serverPage("/signin.html");
    ASSERT_NE(openDialog(), nullptr);

    auto dismiss = std::make_unique<zultest::ModalDismisser>();
    enter("127.0.0.2");
    ASSERT_TRUE(waitUntil([&] { return dialogReopened(); })) << dump();
    EXPECT_EQ(dialogMessage().toStdString(), kLoadFailed);
    expectCertificateBox(*dismiss, "127.0.0.2");
    EXPECT_TRUE(brokerServiceEnabled());
    EXPECT_TRUE(getSessionServerURL().isEmpty());

    dismiss = std::make_unique<zultest::ModalDismisser>();
    capture->channel().clear();
    enter(server.url("/signin.html"));
    ASSERT_TRUE(waitLogged("Compatible server found")) << dump();
    EXPECT_EQ(view->page()->url().host(), "127.0.0.3");
    EXPECT_FALSE(brokerServiceEnabled());
    EXPECT_FALSE(connectedToBrokerService());
    EXPECT_TRUE(dismiss->seen().empty());
    // A page from elsewhere now is only refused: with a broker left in use
    // the window would go back to it.
    const size_t brokerRequests = broker.requests().size();
    capture->channel().clear();
    evaluate("location.href = 'https://127.0.0.5:1/elsewhere.html'; true");
    ASSERT_TRUE(waitLogged("not leaving the server")) << dump();
    EXPECT_FALSE(logged("reconnecting to broker")) << dump();
    EXPECT_EQ(view->page()->url().host(), "127.0.0.3");
    EXPECT_EQ(broker.requests().size(), brokerRequests);
}

} // namespace
