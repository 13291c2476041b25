// Certificates as a user meets them: the program is started with the
// address of a server whose certificate names another host, or comes from a
// CA that the machine (or only its web engine) does not trust. The native
// side (the start-up's look at the address, the server connection) and the
// web view each refuse it with their messages, and nothing of the server
// is used; with the user's own Client.IgnoreCertificateError the connection
// goes through to the stream.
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

enum class ServerCertificate {
    OtherHost,   // from the test CA, for other.orvale.test only
    UntrustedCa, // for localhost and 127.0.0.1, from a CA nobody was told to trust
    Good         // from the test CA, for localhost and 127.0.0.1
};
enum class Outcome { NativeRefuses, WebViewRefuses, Proceeds };

struct CertificateCase {
    const char* name;
    ServerCertificate certificate;
    bool webEngineTrustsTestCa; // the NSS database in HOME
    bool userIgnoresErrors;     // Client.IgnoreCertificateError in the user's file
    Outcome outcome;
};

std::ostream& operator<<(std::ostream& os, const CertificateCase& c) {
    return os << c.name;
}

const char* const kIgnoreWarning =
    "Warning: Client is ignoring SSL Certificate errors.  The connection may be insecure.";
const char* const kWebViewBox = "Security Warning!  Your Connection is Not Private";

bool isOpenBridge(const Poco::JSON::Object::Ptr& report) {
    return report->getValue<std::string>("kind") == "bridge" &&
           report->getValue<std::string>("outcome") == "open";
}

// Requests the web engine made (the start-up's own look at the address is
// no browser).
size_t browserRequests(zultest::StandInServer& server) {
    size_t count = 0;
    for (const zultest::RecordedRequest& request : server.http().requests()) {
        if (request.header("User-Agent").rfind("OrvaleClient/", 0) == 0) {
            ++count;
        }
    }
    return count;
}

class Certificates : public testing::TestWithParam<CertificateCase> {};

TEST_P(Certificates, AreCheckedOnBothSides) {
    const CertificateCase& c = GetParam();
    zultest::E2ESession session(ORVALE_CLIENT_PROGRAM);
    ASSERT_TRUE(session.ready()) << session.error();
    std::string error;
    if (c.webEngineTrustsTestCa) {
        ASSERT_TRUE(session.trustTestCa(error)) << error;
    } else {
        // Only the native side trusts the test CA.
        session.setEnvironment("SSL_CERT_FILE", session.certificates().caFile());
    }
    zultest::TestCertificates otherCa;
    zultest::KeyPair pair;
    switch (c.certificate) {
    case ServerCertificate::OtherHost:
        pair = session.certificates().signedFor("other", {"other.orvale.test"}, {});
        break;
    case ServerCertificate::UntrustedCa:
        pair = otherCa.signedFor("localhost", {"localhost"}, {"127.0.0.1"});
        break;
    case ServerCertificate::Good:
        pair = session.certificates().signedFor("localhost", {"localhost"}, {"127.0.0.1"});
        break;
    }
    zultest::StandInServer::Options options;
    options.tls = &pair;
    zultest::StandInServer server(options);
    session.writeUserConfig(
        std::string("<Username>u</Username><Password>p</Password>") +
        (c.userIgnoresErrors ? "<IgnoreCertificateError>true</IgnoreCertificateError>" : ""));
    const std::string address = server.pageUrl("/signin.html");
    zultest::BackgroundProgram& client = session.start({"--logLevel=debug", address});
    ASSERT_TRUE(client.started());

    switch (c.outcome) {
    case Outcome::NativeRefuses: {
        // The start-up's look at the address fails the handshake; the
        // connect dialog opens instead and the web engine never asks the
        // server for anything.
        // The library's text: the host-name check, or the chain.
        const std::string refusal =
            "Error connecting to '" + address + "': " +
            (c.certificate == ServerCertificate::OtherHost
                 ? "Certificate validation error: Unacceptable certificate"
                 : "SSL Exception: error:0A000086:SSL routines::certificate verify failed");
        ASSERT_TRUE(zultest::waitUntil([&] { return session.log().find(refusal) != std::string::npos; },
                                       zultest::kProgramStartGuard))
            << session.log();
        ASSERT_TRUE(zultest::waitUntil(
            [&] { return session.log().find("Showing connect dialog") != std::string::npos; }, 30s))
            << session.log();
        EXPECT_EQ(browserRequests(server), 0u);
        EXPECT_EQ(server.ticketsIssued(), 0);
        if (c.certificate == ServerCertificate::UntrustedCa) {
            EXPECT_NE(session.log().find("Received invalid ssl certificate notification"), std::string::npos);
        }
        break;
    }
    case Outcome::WebViewRefuses: {
        // The web view asks; the box's default answer is to abort, and the
        // page is not shown.
        int exitCode = 0;
        EXPECT_TRUE(zultest::dismissBox(session.x(), kWebViewBox, [&] {
            const std::vector<std::string> titles = session.windowTitles();
            return std::find(titles.begin(), titles.end(), kWebViewBox) == titles.end() &&
                   session.log().find("SSL certificateError") != std::string::npos;
        })) << session.log();
        EXPECT_FALSE(server.pages().waitForReport("signin", 3s));
        EXPECT_TRUE(server.pages().reports("bridge").empty());
        EXPECT_EQ(server.ticketsIssued(), 0);
        EXPECT_FALSE(client.waitExit(exitCode, 10ms)) << exitCode;
        break;
    }
    case Outcome::Proceeds: {
        ASSERT_TRUE(server.pages().waitForReport(isOpenBridge, zultest::kProgramStartGuard)) << session.log();
        ASSERT_TRUE(server.waitForVideoConnection(0, 30s)) << session.log();
        zultest::XwdImage screen;
        int frame = -1;
        EXPECT_TRUE(session.waitForStream(0, screen, frame)) << zultest::savePicture(screen, "no-stream");
        EXPECT_NE(session.log().find(kIgnoreWarning), std::string::npos);
        break;
    }
    }
    if (c.outcome != Outcome::Proceeds) {
        EXPECT_EQ(session.log().find(kIgnoreWarning), std::string::npos);
    }
    int exitCode = -1;
    EXPECT_TRUE(session.running()) << client.err();
    EXPECT_TRUE(session.stop(exitCode));
}

INSTANTIATE_TEST_SUITE_P(
    Server, Certificates,
    testing::Values(
        CertificateCase{"OtherHostName", ServerCertificate::OtherHost, true, false, Outcome::NativeRefuses},
        CertificateCase{"UntrustedCa", ServerCertificate::UntrustedCa, true, false, Outcome::NativeRefuses},
        CertificateCase{"CaUntrustedByTheWebEngine", ServerCertificate::Good, false, false,
                        Outcome::WebViewRefuses},
        CertificateCase{"OtherHostNameIgnoredByTheUser", ServerCertificate::OtherHost, true, true,
                        Outcome::Proceeds},
        CertificateCase{"UntrustedCaIgnoredByTheUser", ServerCertificate::UntrustedCa, false, true,
                        Outcome::Proceeds}),
    [](const testing::TestParamInfo<CertificateCase>& info) { return std::string(info.param.name); });

} // namespace
