// A qwk link on the command line, as the desktop hands one over: it opens
// the server it names with the options its query carries, and an item that
// would switch certificate checks off is refused: the connection still
// verifies the server's certificate.
#include "support/E2ESession.h"
#include "support/ProcessHelpers.h"
#include "support/standin/StandInServer.h"

#include <gtest/gtest.h>

#include <ostream>

#ifndef ORVALE_CLIENT_PROGRAM
#error "ORVALE_CLIENT_PROGRAM must name the client program"
#endif

namespace {

using namespace std::chrono_literals;

const char* const kRefusal = "Setting 'ignoreSSLError' with the URI is not currently supported.  Ignoring.";
const char* const kIgnoreWarning =
    "Warning: Client is ignoring SSL Certificate errors.  The connection may be insecure.";

bool isOpenBridge(const Poco::JSON::Object::Ptr& report) {
    return report->getValue<std::string>("kind") == "bridge" &&
           report->getValue<std::string>("outcome") == "open";
}

struct LinkCase {
    const char* name;
    bool trustedCertificate; // else from a CA the machine does not trust
};

std::ostream& operator<<(std::ostream& os, const LinkCase& c) {
    return os << c.name;
}

class CommandLineLink : public testing::TestWithParam<LinkCase> {};

TEST_P(CommandLineLink, OpensItsServerAndKeepsCertificateChecks) {
    const LinkCase& c = GetParam();
    zultest::E2ESession session(ORVALE_CLIENT_PROGRAM);
    ASSERT_TRUE(session.ready()) << session.error();
    std::string error;
    ASSERT_TRUE(session.trustTestCa(error)) << error;
    zultest::TestCertificates otherCa;
    const zultest::KeyPair pair = c.trustedCertificate
                                      ? session.serverKeyPair()
                                      : otherCa.signedFor("localhost", {"localhost"}, {"127.0.0.1"});
    zultest::StandInServer::Options options;
    options.tls = &pair;
    zultest::StandInServer server(options);
    // The password comes from the user's file: a link may not carry one.
    session.writeUserConfig("<Username>file-user</Username><Password>file-pw</Password>");
    const std::string authority = "127.0.0.1:" + std::to_string(server.port());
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
        EXPECT_NE(session.log().find(":DD:"), std::string::npos) << "the link's logLevel was not taken";
    } else {
        const std::string refusal =
            "Error connecting to 'https://" + authority +
            "/signin.html': SSL Exception: error:0A000086:SSL routines::certificate verify failed";
        ASSERT_TRUE(zultest::waitUntil([&] { return session.log().find(refusal) != std::string::npos; },
                                       zultest::kProgramStartGuard))
            << session.log();
        EXPECT_NE(session.log().find("Received invalid ssl certificate notification"), std::string::npos);
        EXPECT_TRUE(server.pages().reports().empty());
        EXPECT_EQ(server.ticketsIssued(), 0);
    }
    EXPECT_NE(client.err().find(kRefusal), std::string::npos) << client.err();
    EXPECT_EQ(session.log().find(kIgnoreWarning), std::string::npos);
    EXPECT_EQ(session.log().find("Ignoring SSL certificateError"), std::string::npos);
    int exitCode = -1;
    EXPECT_TRUE(session.running()) << client.err();
    EXPECT_TRUE(session.stop(exitCode));
}

INSTANTIATE_TEST_SUITE_P(Certificate, CommandLineLink,
                         testing::Values(LinkCase{"Trusted", true}, LinkCase{"FromAnUntrustedCa", false}),
                         [](const testing::TestParamInfo<LinkCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
