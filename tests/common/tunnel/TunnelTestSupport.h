// What the tunnel tests share: tunnel frames written and read byte by byte
// (independently of the code under test), and a fixture that plays the
// server's end with the loopback WebSocket peer, hands the tunnel the
// client side of a real WebSocket, and checks that the test left no thread
// or descriptor behind.
#pragma once

#include "common/tunnel/ZulTunnelClientInterface.h"
#include "common/tunnel/ZulTunnelServerInterface.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/LoopbackTcpServices.h"
#include "support/LoopbackWebSocketPeer.h"
#include "support/Sanitizers.h"
#include "support/TestCertificates.h"

#include <Poco/AutoPtr.h>
#include <Poco/Net/Context.h>
#include <Poco/Util/Application.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tunneltest {

using namespace std::chrono_literals;

constexpr int kData = 0;
constexpr int kOpen = 1;
constexpr int kClose = 2;
constexpr size_t kMaxFrame = 8 + 1024 * 1024;

// What each of the twenty connections of the many-streams cases carries:
// several frames, a quarter of them of the largest payload, round robin
// with the others. Under ThreadSanitizer, where every copied byte costs
// many times more, the streams are shorter: what the sanitizer checks is
// the hand-over between the connections' threads, which two to four frames
// per connection, the largest among them, reach as well; the other builds
// carry the full volume.
constexpr size_t kManyStreamsMinBytes = zultest::kThreadSanitizer ? 1024 * 1024 + 1 : 2 * 1024 * 1024;
constexpr size_t kManyStreamsMaxBytes = zultest::kThreadSanitizer ? 2 * 1024 * 1024 : 5 * 1024 * 1024;

// The payload of a tunnel frame: type and id little-endian, then payload.
std::string tunnelFrame(int type, uint32_t id, const std::string& payload = "");

struct TunnelFrame {
    int type = -1;
    uint32_t id = 0;
    std::string payload;
    size_t size = 0;    // the whole WebSocket payload
    bool valid = false; // a binary frame of at least 8 bytes
};
// withPayload false leaves payload empty (for callers that read it from
// the frame itself).
TunnelFrame parseTunnelFrame(const zultest::WsFrame& frame, bool withPayload = true);

// The lines of the capture, in order, that contain one of the needles;
// each needle is looked for from the line after the previous match.
bool linesInOrder(zultest::CaptureChannel& channel, const std::vector<std::string>& needles);

// A client TLS context made the client's way (the TLS set-up of the
// program, then its context factory, chain and host name verified) that
// trusts the test CA. Its application object gives every logger a console
// channel: install a log capture after it.
class TlsClientSetup {
public:
    explicit TlsClientSetup(const zultest::TestCertificates& certificates);
    ~TlsClientSetup();
    Poco::Net::Context::Ptr context() const { return m_context; }

private:
    zultest::TempDir m_dir;
    zultest::ScopedApplication m_app;
    Poco::Net::Context::Ptr m_context;
};

class TunnelTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Called by TearDown after the tunnel and the peer are gone and before
    // it counts threads and descriptors: a subclass frees its own there.
    virtual void releaseExtras() {}

    // Builds the peer (TLS with tls set) once.
    zultest::LoopbackWebSocketPeer& peer(const zultest::KeyPair* tls = nullptr,
                                         Poco::Net::Context::Ptr clientContext = nullptr);
    // A WebSocket to the peer under the tunnel path, wrapped as the server
    // connection wraps it (client side, receive time-out 4000 ms); the
    // peer's end becomes server.
    zul::ZulWebSocket* connectTunnelSocket(int tunnelType, int serverPort, int clientPort);
    zul::ZulTunnelServerInterface* startServerRole(uint16_t port);
    zul::ZulTunnelClientInterface* startClientRole(uint16_t port);
    // Destroys the tunnel under test (the owner's destruction).
    void destroyTunnel();

    // The next frame the tunnel sent; fails the test at the deadline.
    zultest::WsFrame nextFrame(std::chrono::milliseconds timeout = 10s);
    TunnelFrame nextTunnelFrame(std::chrono::milliseconds timeout = 10s);
    // Sends a PING and returns every frame the tunnel sent before its PONG:
    // whatever the worker sent while handling what the peer sent before
    // the PING. Fails the test when the PONG does not come.
    std::vector<zultest::WsFrame> framesBeforePong(std::chrono::milliseconds timeout = 10s);
    void send(int type, uint32_t id, const std::string& payload = "");
    // Sends text as Data for id and expects it back as the next frame (the
    // echo service behind the tunnel's port).
    void expectEcho(uint32_t id, const std::string& text);
    // Expects that all the tunnel answered to what the peer sent so far is
    // one Close for id.
    void expectOnlyClose(uint32_t id);
    // After destroyTunnel(): the role's own lines (given), then the worker's
    // teardown lines, in that order; the peer's last frame is CLOSE 1000.
    void expectTeardown(const std::vector<std::string>& roleLines);
    // Server role in front of echo: Data frames for two connections in one
    // write of the peer both come back, with no further traffic.
    void expectTwoFramesInOneWriteDelivered(zultest::TcpEchoService& echo);

    bool tunnelStopped() const;

    // Server role: opens count connections (ids 1 to count) to the echo
    // service behind the tunnel, sends each its own random stream of
    // minBytes to maxBytes in Data frames of random size up to the largest
    // (some exactly that), and checks that the echo comes back byte-exact
    // in Data frames no larger than the largest frame; then closes them.
    void carryEchoStreams(zultest::TcpEchoService& echo, int count, size_t minBytes, size_t maxBytes);

    std::unique_ptr<zultest::ScopedLogCapture> capture;
    std::unique_ptr<zultest::LoopbackWebSocketPeer> m_peer;
    Poco::Net::Context::Ptr m_clientContext;
    std::shared_ptr<zultest::WsPeerConnection> server;
    // The descriptor of the tunnel's WebSocket, for looking at its queues.
    int webSocketFd = -1;
    std::unique_ptr<zul::ZulTunnelInterface> tunnel;

private:
    size_t m_descriptors = 0;
    // The process's threads, and its started worker threads, at SetUp.
    std::set<std::string> m_threadsBefore;
    std::vector<std::string> m_workersBefore;
    int m_pingCount = 0;
};

} // namespace tunneltest
