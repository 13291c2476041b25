// qwk links: on the command line, as the desktop hands one over, and inside
// the web view, from a broker's page. A link opens the server it names
// with the options its query carries; an item that would switch
// certificate checks off is refused, and the connection still verifies the
// server's certificate.
#include "support/E2ESession.h"
#include "support/PageServer.h"
#include "support/ProcessHelpers.h"
#include "support/StandInBroker.h"
#include "support/standin/StandInServer.h"

#include <gtest/gtest.h>

#include <ostream>

#ifndef ORVALE_CLIENT_PROGRAM
#error "ORVALE_CLIENT_PROGRAM must name the client program"
#endif

namespace {

using namespace std::chrono_literals;

// The command-line test expects this message on the program's error output whenever the link's
// query carries ignoreSSLError, whichever certificate the server has.
const char* const kRefusal = "Setting 'ignoreSSLError' with the URI is not currently supported.  Ignoring.";
// Both tests require that this line never appears in the log: the refused item must not turn
// certificate checks off.
const char* const kIgnoreWarning =
    "Warning: Client is ignoring SSL Certificate errors.  The connection may be insecure.";

// Both tests use this as the predicate for waitForReport in their trusted case: a page report
// whose kind is "bridge" and whose outcome is "open".
bool isOpenBridge(const Poco::JSON::Object::Ptr& report) {
    return report->getValue<std::string>("kind") == "bridge" &&
           report->getValue<std::string>("outcome") == "open";
}

// One certificate case. Both suites run each case by name.
struct LinkCase {
    const char* name;
    bool trustedCertificate; // else from a CA the machine does not trust
};

std::ostream& operator<<(std::ostream& os, const LinkCase& c) {
    return os << c.name;
}

// Each case starts the client with one qwk link on its command line, the way the desktop hands one
// over.
class CommandLineLink : public testing::TestWithParam<LinkCase> {};

TEST_P(CommandLineLink, OpensItsServerAndKeepsCertificateChecks) {
    const LinkCase& c = GetParam();
    zultest::E2ESession session(ORVALE_CLIENT_PROGRAM);
    ASSERT_TRUE(session.ready()) << session.error();
    std::string error;
    // Once the test CA is trusted, session.serverKeyPair() passes verification; a pair signed by
    // otherCa does not.
    ASSERT_TRUE(session.trustTestCa(error)) << error;
    zultest::TestCertificates otherCa;
    const zultest::KeyPair pair = c.trustedCertificate
                                      ? session.serverKeyPair()
                                      : otherCa.signedFor("localhost", {"localhost"}, {"127.0.0.1"});
    zultest::StandInServer::Options options;
    // Locals are destroyed in reverse order of declaration, so pair, declared first, outlives the
    // server that points to it.
    options.tls = &pair;
    zultest::StandInServer server(options);
    // The password comes from the user's file: a link may not carry one.
    session.writeUserConfig("<Username>file-user</Username><Password>file-pw</Password>");
    const std::string authority = "127.0.0.1:" + std::to_string(server.port());
    // The link carries a user, a log level and ignoreSSLError. The trusted case checks that the
    // first two are taken; both cases check that the last is refused.
    const std::string link =
        "qwk://" + authority + "/signin.html?secure=true&user=link-user&logLevel=debug&ignoreSSLError";
    zultest::BackgroundProgram& client = session.start({link});
    ASSERT_TRUE(client.started());

    if (c.trustedCertificate) {
        // The server the link names, with the link's user and log level.
        Poco::JSON::Object::Ptr signIn = server.pages().waitForReport("signin", zultest::kProgramStartGuard);
        ASSERT_TRUE(signIn) << client.err() << session.log();
        EXPECT_EQ(signIn->getValue<std::string>("username"), "link-user");
        EXPECT_EQ(signIn->getValue<std::string>("password"), "file-pw");
        ASSERT_TRUE(server.pages().waitForReport(isOpenBridge, 30s)) << session.log();
        EXPECT_TRUE(server.waitForVideoConnection(0, 30s)) << session.log();
        // This test takes ":DD:" in the log as proof that the link's debug level took effect.
        EXPECT_NE(session.log().find(":DD:"), std::string::npos) << "the link's logLevel was not taken";
    } else {
        // With the check kept on, the connection to the link's server fails at certificate
        // verification, and the log is expected to show this exact error.
        const std::string refusal =
            "Error connecting to 'https://" + authority +
            "/signin.html': SSL Exception: error:0A000086:SSL routines::certificate verify failed";
        ASSERT_TRUE(zultest::waitUntil([&] { return session.log().find(refusal) != std::string::npos; },
                                       zultest::kProgramStartGuard))
            << session.log();
        EXPECT_NE(session.log().find("Received invalid ssl certificate notification"), std::string::npos);
        // Neither a page report nor a ticket shows that nothing of the untrusted server was used.
        EXPECT_TRUE(server.pages().reports().empty());
        EXPECT_EQ(server.ticketsIssued(), 0);
    }
    EXPECT_NE(client.err().find(kRefusal), std::string::npos) << client.err();
    EXPECT_EQ(session.log().find(kIgnoreWarning), std::string::npos);
    EXPECT_EQ(session.log().find("Ignoring SSL certificateError"), std::string::npos);
    int exitCode = -1;
    // A refused or failed connection must not end the program; stop() then ends it.
    EXPECT_TRUE(session.running()) << client.err();
    EXPECT_TRUE(session.stop(exitCode));
}

INSTANTIATE_TEST_SUITE_P(Certificate, CommandLineLink,
                         testing::Values(LinkCase{"Trusted", true}, LinkCase{"FromAnUntrustedCa", false}),
                         [](const testing::TestParamInfo<LinkCase>& info) {
                             return std::string(info.param.name);
                         });

// ------------------------------------------------------ a link in the web view

const char* const kWebViewBox = "Security Warning!  Your Connection is Not Private";

class LinkInTheBrokerPage : public testing::TestWithParam<LinkCase> {};

TEST_P(LinkInTheBrokerPage, MayNotSwitchCertificateChecksOff) {
    const LinkCase& c = GetParam();
    std::string reason;
    // The test binds port 443, and where it cannot, it is skipped with the reason.
    if (!zultest::canBindPort443(reason)) {
        GTEST_SKIP() << reason;
    }
    zultest::E2ESession session(ORVALE_CLIENT_PROGRAM);
    ASSERT_TRUE(session.ready()) << session.error();
    std::string error;
    ASSERT_TRUE(session.trustTestCa(error)) << error;
    zultest::TestCertificates otherCa;
    const zultest::KeyPair pair = c.trustedCertificate
                                      ? session.serverKeyPair()
                                      : otherCa.signedFor("localhost", {"localhost"}, {"127.0.0.1"});
    zultest::StandInServer::Options serverOptions;
    serverOptions.tls = &pair;
    zultest::StandInServer server(serverOptions);
    zultest::StandInBroker::Options brokerOptions;
    // The broker always has the trusted pair, so it loads in either case; only the server its link
    // names changes certificate.
    brokerOptions.tls = &session.serverKeyPair();
    brokerOptions.serverBase = server.pageUrl("");
    brokerOptions.qwkAuthority = "127.0.0.1:" + std::to_string(server.port());
    zultest::StandInBroker broker(brokerOptions);
    session.writeUserConfig("<Broker><Username>demo</Username><Password>pw</Password></Broker>");
    zultest::BackgroundProgram& client = session.start({"--logLevel=debug", broker.httpsUrl("/")});
    ASSERT_TRUE(client.started());
    // The keys are only sent after the broker has seen the sign-in and the log shows its main page
    // loaded.
    ASSERT_TRUE(broker.waitForSignIns(1, zultest::kProgramStartGuard)) << session.log();
    ASSERT_TRUE(
        zultest::waitUntil([&] { return zultest::StandInBroker::mainPageLoadedIn(session.log()); }, 30s))
        << session.log();

    // The user follows the main page's fifth link, the one that asks for
    // certificate errors to be ignored.
    const std::string refusal = "Ignoring 'ignoreSSLError' parameter.";
    zultest::xdotool(session.x(),
                     {"search", "--onlyvisible", "--name", "Orvale Client", "windowfocus", "--sync", "%1"});
    // Each try clicks at 1000,700, tabs five times to the fifth link and presses Return, then
    // waits 2 s for the refusal. Tries repeat for up to 60 s, until the log shows it.
    ASSERT_TRUE(zultest::waitUntil(
        [&] {
            zultest::xdotool(session.x(), {"mousemove", "1000", "700", "click", "1", "key", "Tab", "Tab",
                                           "Tab", "Tab", "Tab", "Return"});
            return zultest::waitUntil([&] { return session.log().find(refusal) != std::string::npos; }, 2s);
        },
        60s))
        << session.log();

    if (c.trustedCertificate) {
        // In the trusted case the link still opens its server; the refused item changes nothing
        // else.
        ASSERT_TRUE(server.pages().waitForReport(isOpenBridge, 30s)) << session.log();
    } else {
        // The web view asks as for any untrusted certificate; its default
        // answer aborts, and nothing of the server is used.
        EXPECT_TRUE(zultest::dismissBox(session.x(), kWebViewBox, [&] {
            const std::vector<std::string> titles = session.windowTitles();
            return std::find(titles.begin(), titles.end(), kWebViewBox) == titles.end() &&
                   session.log().find("SSL certificateError") != std::string::npos;
        })) << session.log();
        EXPECT_TRUE(server.pages().reports().empty());
        EXPECT_EQ(server.ticketsIssued(), 0);
    }
    // In both cases the log must not show the client ignoring certificate errors.
    EXPECT_EQ(session.log().find(kIgnoreWarning), std::string::npos);
    EXPECT_EQ(session.log().find("Ignoring SSL certificateError"), std::string::npos);
    int exitCode = -1;
    EXPECT_TRUE(session.running()) << client.err();
    EXPECT_TRUE(session.stop(exitCode));
}

INSTANTIATE_TEST_SUITE_P(Certificate, LinkInTheBrokerPage,
                         testing::Values(LinkCase{"Trusted", true}, LinkCase{"FromAnUntrustedCa", false}),
                         [](const testing::TestParamInfo<LinkCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
