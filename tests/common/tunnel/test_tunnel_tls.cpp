// The server role over TLS: the peer on a secure server socket with a
// certificate of the test CA for 127.0.0.1, the tunnel's WebSocket on a
// client context made by the program's TLS set-up (chain and host name
// verified). Bytes the TLS library has decrypted already are invisible to
// poll, so frames that arrive in one record must be taken without waiting
// for more traffic.
#include "common/tunnel/TunnelTestSupport.h"

namespace {

using namespace tunneltest;

class TlsTunnel : public TunnelTest {
protected:
    void SetUp() override {
        TunnelTest::SetUp();
        m_certificates = std::make_unique<zultest::TestCertificates>();
        m_keyPair = m_certificates->signedFor("peer", {"localhost"}, {"127.0.0.1"});
        m_tls = std::make_unique<TlsClientSetup>(*m_certificates);
        // The application object gave every logger a console channel.
        capture.reset();
        capture = std::make_unique<zultest::ScopedLogCapture>();
        ASSERT_TRUE(peer(&m_keyPair, m_tls->context()).secure());
    }
    void releaseExtras() override {
        m_tls.reset();
        m_certificates.reset();
    }

private:
    std::unique_ptr<zultest::TestCertificates> m_certificates;
    zultest::KeyPair m_keyPair;
    std::unique_ptr<TlsClientSetup> m_tls;
};

TEST_F(TlsTunnel, TwoFramesInOneRecordAreBothDeliveredWithoutFurtherTraffic) {
    zultest::TcpEchoService echo;
    startServerRole(echo.port());
    // One TLS write: the record holds both frames.
    expectTwoFramesInOneWriteDelivered(echo);
}

TEST_F(TlsTunnel, ConnectionsCarryTheirStreamsBothWaysByteExact) {
    zultest::TcpEchoService echo;
    startServerRole(echo.port());
    carryEchoStreams(echo, 4, 1024 * 1024, 3 * 1024 * 1024);
    EXPECT_FALSE(tunnelStopped());
}

TEST_F(TlsTunnel, TeardownSendsClose1000) {
    zultest::TcpEchoService echo;
    startServerRole(echo.port());
    EXPECT_TRUE(framesBeforePong().empty());
    destroyTunnel();
    expectTeardown({"VHTun-1: Deleted ZulTunnelServerInterface"});
}

} // namespace
