// The port probe against real listeners on 127.0.0.1: an HTTP server, an
// HTTPS server whose certificate nobody trusts, and a listener that never
// answers.
#include "common/net/ZulPortProbe.h"
#include "support/LogCapture.h"
#include "support/LoopbackHttpServer.h"
#include "support/ProcessHelpers.h"
#include "support/TestCertificates.h"

#include <Poco/Message.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/ServerSocket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;

unsigned short freePort() {
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    unsigned short port = socket.address().port();
    socket.close();
    return port;
}

std::string usedLine(unsigned short port) {
    return "Port '" + std::to_string(port) + "' already used by other application.";
}

// An HTTPS server with a self-signed certificate for 127.0.0.1.
class SecureServer {
public:
    SecureServer() : m_keys(m_certificates.selfSigned("localhost", {"localhost"}, {"127.0.0.1"})) {
        zultest::LoopbackHttpServer::Options options;
        options.tls = &m_keys;
        m_server = std::make_unique<zultest::LoopbackHttpServer>(options);
    }
    unsigned short port() const { return m_server->port(); }

private:
    zultest::TestCertificates m_certificates;
    zultest::KeyPair m_keys;
    std::unique_ptr<zultest::LoopbackHttpServer> m_server;
};

TEST(PortProbe, AFreePortIsFreeAndQuiet) {
    unsigned short port = freePort();
    zultest::ScopedLogCapture capture;
    EXPECT_TRUE(zul::testPortAvailable(port, "127.0.0.1", false, false));
    EXPECT_TRUE(zul::testPortAvailable(port, "127.0.0.1", true, true));
    EXPECT_TRUE(capture.channel().lines().empty()) << capture.channel().dump();
}

TEST(PortProbe, AnHttpServerUsesThePort) {
    zultest::LoopbackHttpServer server;
    zultest::ScopedLogCapture capture;
    EXPECT_FALSE(zul::testPortAvailable(server.port(), "127.0.0.1", false, false));
    EXPECT_TRUE(capture.channel().contains(usedLine(server.port()), Poco::Message::PRIO_ERROR));
    ASSERT_TRUE(server.waitForRequests(1, zultest::kHangGuard));
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_EQ(server.requests()[0].target, "test-if-port-is-available.html");

    capture.channel().clear();
    EXPECT_FALSE(zul::testPortAvailable(server.port(), "127.0.0.1", false, true));
    EXPECT_TRUE(capture.channel().contains(usedLine(server.port()), Poco::Message::PRIO_CRITICAL));
    // Whatever the protocol, a listener that accepts means the port is taken.
    EXPECT_FALSE(zul::testPortAvailable(server.port(), "127.0.0.1", true, false));
}

TEST(PortProbe, AnHttpsServerUsesThePortEvenWhenItsCertificateDoesNotVerify) {
    SecureServer server;
    zultest::ScopedLogCapture capture;
    EXPECT_FALSE(zul::testPortAvailable(server.port(), "127.0.0.1", true, false));
    EXPECT_TRUE(capture.channel().contains(usedLine(server.port()), Poco::Message::PRIO_ERROR));
    EXPECT_FALSE(zul::testPortAvailable(server.port(), "127.0.0.1", false, false));
}

// Listening, never accepting, never answering: the kernel completes the
// connection and the TLS handshake never comes. The probe gives up at its
// limit, set small here, and still reports the port as used.
TEST(PortProbe, ASilentListenerUsesThePortAndTheProbeGivesUpAtItsLimit) {
    Poco::Net::ServerSocket silent(Poco::Net::SocketAddress("127.0.0.1", 0), 16);
    const unsigned short port = silent.address().port();
    for (bool secure : {false, true}) {
        zultest::ScopedLogCapture capture;
        bool available = true;
        ASSERT_TRUE(zultest::finishesWithin([&] {
            available = zul::testPortAvailable(port, "127.0.0.1", secure, false, 20);
        })) << secure;
        EXPECT_FALSE(available) << secure;
        EXPECT_TRUE(capture.channel().contains(usedLine(port), Poco::Message::PRIO_ERROR)) << secure;
        if (secure) {
            // The handshake waited for an answer and timed out.
            EXPECT_TRUE(capture.channel().contains(
                "Port probe of 127.0.0.1:" + std::to_string(port) + ": Timeout", Poco::Message::PRIO_DEBUG))
                << capture.channel().dump();
        }
    }
}

TEST(PortProbe, ASecureProbeLeavesTheProcessWideTlsSetUpAlone) {
    SecureServer server;
    Poco::Net::SSLManager& manager = Poco::Net::SSLManager::instance();
    ASSERT_TRUE(manager.ClientVerificationError.empty());
    EXPECT_FALSE(zul::testPortAvailable(server.port(), "127.0.0.1", true, false));
    EXPECT_TRUE(manager.ClientVerificationError.empty()) << "no certificate handler was installed";
}

} // namespace
