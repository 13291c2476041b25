// The client role: real TCP clients through the tunnel's listener, with the
// loopback WebSocket peer playing the server's end (echoing Data frames
// where a test needs an echo); the process-wide connection ids, the ends of
// local connections, Open frames from the peer, a port that is taken, and a
// server that stops reading.
#include "common/tunnel/TunnelTestSupport.h"

#include "common/net/ZulWebSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <atomic>
#include <future>
#include <map>
#include <ostream>
#include <thread>

namespace {

using namespace tunneltest;
using zultest::WsFrame;

constexpr int kError = 3;
constexpr int kCritical = 2;

class ClientRole : public TunnelTest {
protected:
    zul::ZulTunnelClientInterface* clientRole() {
        return static_cast<zul::ZulTunnelClientInterface*>(tunnel.get());
    }
};

int bindLoopback(uint16_t port, bool reuse) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (reuse) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(ClientRole, TwentyClientsThroughTheListenerArriveByteExact) {
    uint16_t port = zultest::unusedLoopbackPort();
    startClientRole(port);
    ASSERT_TRUE(clientRole()->isConnected());

    std::vector<zultest::EchoStreamResult> results;
    std::thread clients(
        [&] { results = zultest::runEchoStreams(port, 20, kManyStreamsMinBytes, kManyStreamsMaxBytes, 77, 300s); });
    // The peer's end: every Data frame goes back as it came.
    enum { kOpened = 1, kClosed = 2 };
    std::map<uint32_t, int> states;
    std::vector<std::string> problems;
    size_t closed = 0;
    const auto deadline = std::chrono::steady_clock::now() + 330s;
    while (closed < 20 && std::chrono::steady_clock::now() < deadline) {
        WsFrame frame;
        if (!server->readFrame(frame, 1s)) {
            continue;
        }
        TunnelFrame parsed = parseTunnelFrame(frame);
        if (!parsed.valid || parsed.size > kMaxFrame) {
            problems.push_back("frame of " + std::to_string(parsed.size) + " bytes, opcode " +
                               std::to_string(frame.opcode));
            continue;
        }
        int& state = states[parsed.id];
        if (parsed.type == kOpen) {
            if (state != 0) {
                problems.push_back("second Open for " + std::to_string(parsed.id));
            }
            state = kOpened;
        } else if (parsed.type == kData) {
            if (state != kOpened) {
                problems.push_back("Data without Open for " + std::to_string(parsed.id));
            }
            server->sendBinary(frame.payload);
        } else if (parsed.type == kClose) {
            if (state != kOpened) {
                problems.push_back("Close without Open for " + std::to_string(parsed.id));
            }
            state = kClosed;
            ++closed;
        }
    }
    clients.join();
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].error, "") << "client " << i;
    }
    EXPECT_EQ(closed, 20u);
    EXPECT_EQ(states.size(), 20u);
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_FALSE(tunnelStopped());
}

// One counter numbers the connections of every listener of the process;
// two clients that arrive together are both taken, one per cycle.
TEST_F(ClientRole, ConnectionIdsCountAcrossTunnels) {
    // The count goes on from wherever the process's earlier tunnels left it.
    const uint32_t base = zul::s_nextTunnelConnectionId.load();
    uint16_t firstPort = zultest::unusedLoopbackPort();
    startClientRole(firstPort);
    zultest::TcpTestClient a(firstPort);
    zultest::TcpTestClient b(firstPort);
    TunnelFrame first = nextTunnelFrame();
    TunnelFrame second = nextTunnelFrame();
    EXPECT_EQ(first.type, kOpen);
    EXPECT_EQ(second.type, kOpen);
    EXPECT_EQ(std::min(first.id, second.id), base);
    EXPECT_EQ(std::max(first.id, second.id), base + 1);

    uint16_t otherPort = zultest::unusedLoopbackPort();
    auto pair = peer().connectPair("/ws/tunnel/abc/1/VHTun-2/17570/" + std::to_string(otherPort));
    ASSERT_NE(pair.server, nullptr);
    auto* webSocket = new zul::ZulWebSocket(pair.client.release(), true, false, "tunnel");
    auto other = std::make_unique<zul::ZulTunnelClientInterface>("abc", "VHTun-2", otherPort, webSocket);
    zultest::TcpTestClient c(otherPort);
    WsFrame frame;
    ASSERT_TRUE(pair.server->readFrame(frame));
    TunnelFrame third = parseTunnelFrame(frame);
    EXPECT_EQ(third.type, kOpen);
    EXPECT_EQ(third.id, base + 2);
    EXPECT_TRUE(capture->channel().contains("VHTun-2 (Listen): New client connected, id " +
                                            std::to_string(base + 2) + ", peer 127.0.0.1:"));
    other.reset();
    pair.server->shutdownNow();
}

struct LocalEnd {
    const char* name;
    bool reset;
    const char* line;
    bool endsWithId; // the line ends with the connection's id
};

std::ostream& operator<<(std::ostream& os, const LocalEnd& c) {
    return os << c.name;
}

class ClientRoleLocalEnd : public ClientRole, public testing::WithParamInterface<LocalEnd> {};

TEST_P(ClientRoleLocalEnd, SendsExactlyOneClose) {
    uint16_t port = zultest::unusedLoopbackPort();
    startClientRole(port);
    zultest::TcpTestClient client(port);
    TunnelFrame open = nextTunnelFrame();
    ASSERT_EQ(open.type, kOpen);
    ASSERT_TRUE(client.sendAll("abc"));
    TunnelFrame data = nextTunnelFrame();
    EXPECT_EQ(data.type, kData);
    EXPECT_EQ(data.payload, "abc");

    if (GetParam().reset) {
        client.abortiveClose();
    } else {
        client.halfClose();
    }
    TunnelFrame close = nextTunnelFrame();
    EXPECT_EQ(close.type, kClose);
    EXPECT_EQ(close.id, open.id);
    EXPECT_TRUE(framesBeforePong().empty());
    EXPECT_TRUE(capture->channel().contains(std::string("VHTun-1: ") + GetParam().line +
                                            (GetParam().endsWithId ? std::to_string(open.id) : "")))
        << capture->channel().dump();
    if (!GetParam().reset) {
        bool ended = false;
        client.readToEnd(10s, &ended);
        EXPECT_TRUE(ended);
    }
    EXPECT_FALSE(tunnelStopped());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ClientRoleLocalEnd,
    testing::Values(LocalEnd{"HalfClose", false, "Local shutdownd, closing local connection: ", true},
                    LocalEnd{"Reset", true, "Error reading local data: recv returned -1", false}),
    [](const testing::TestParamInfo<LocalEnd>& info) { return std::string(info.param.name); });

// Connecting for the peer would reach this tunnel's own listener.
TEST_F(ClientRole, OpenFromThePeerIsAnsweredWithClose) {
    const uint32_t idsBefore = zul::s_nextTunnelConnectionId.load();
    uint16_t port = zultest::unusedLoopbackPort();
    startClientRole(port);
    send(kOpen, 42);
    expectOnlyClose(42);
    EXPECT_FALSE(capture->channel().contains("New client connected"));
    EXPECT_EQ(zul::s_nextTunnelConnectionId.load(), idsBefore) << "no connection was numbered";
    EXPECT_TRUE(clientRole()->isConnected());
    EXPECT_FALSE(tunnelStopped());
}

TEST_F(ClientRole, PortTakenWithoutReuseLeavesTheTunnelStopped) {
    int holder = bindLoopback(0, false);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    uint16_t port = ntohs(address.sin_port);

    startClientRole(port);
    EXPECT_TRUE(capture->channel().contains("VHTun-1 (Listen): Bind of socket failed '", kError));
    EXPECT_TRUE(
        capture->channel().contains("VHTun-1: Couldn't start listener thread, port blocked ?", kError));
    EXPECT_FALSE(clientRole()->isConnected());
    EXPECT_EQ(tunnel->getState(), zul::ZUL_THREAD_STOPPING);
    EXPECT_FALSE(capture->channel().contains("VHTun-1: Started"));
    WsFrame close = nextFrame();
    EXPECT_EQ(close.opcode, WsFrame::CLOSE);
    EXPECT_TRUE(server->waitForEnd());
    destroyTunnel();
    ::close(holder);
}

TEST_F(ClientRole, NoSecondListenerCanShareThePort) {
    uint16_t port = zultest::unusedLoopbackPort();
    startClientRole(port);
    ASSERT_TRUE(clientRole()->isConnected());
    int intruder = bindLoopback(port, true);
    EXPECT_LT(intruder, 0) << "a second socket took port " << port;
    if (intruder >= 0) {
        ::close(intruder);
    }
}

TEST_F(ClientRole, TeardownStopsListeningFirstAndSendsClose1000) {
    uint16_t port = zultest::unusedLoopbackPort();
    startClientRole(port);
    zultest::TcpTestClient client(port);
    ASSERT_EQ(nextTunnelFrame().type, kOpen);

    destroyTunnel();
    expectTeardown({"Deleting ZulTunnelClientInterface VHTun-1",
                    "Shutting down tunnel listener at port " + std::to_string(port)});
    bool ended = false;
    client.readToEnd(10s, &ended);
    EXPECT_TRUE(ended);
    EXPECT_THROW(zultest::TcpTestClient{port}, std::runtime_error);
}

// A thread of the process that was there at set-up and ends while the case
// runs (the TLS send watch ends once it has been idle a while) is none of
// the case's business: the tear-down passes, and still finds the tunnel's
// threads gone.
class ProcessThreadEndsDuringTheCase : public ClientRole {
protected:
    void SetUp() override {
        m_processThread = std::thread([this] { m_release.get_future().wait(); });
        ClientRole::SetUp();
    }
    void TearDown() override {
        endProcessThread();
        ClientRole::TearDown();
    }
    void endProcessThread() {
        if (m_processThread.joinable()) {
            m_release.set_value();
            m_processThread.join();
        }
    }

private:
    std::promise<void> m_release;
    std::thread m_processThread;
};

TEST_F(ProcessThreadEndsDuringTheCase, TearDownLooksOnlyAtWhatTheCaseStarted) {
    uint16_t port = zultest::unusedLoopbackPort();
    startClientRole(port);
    zultest::TcpTestClient client(port);
    ASSERT_EQ(nextTunnelFrame().type, kOpen);
    endProcessThread();
}

// A local client that keeps sending while the server has stopped reading.
class StalledServer : public ClientRole {
protected:
    void startFlood(uint16_t port) {
        client = std::make_unique<zultest::TcpTestClient>(port);
        ASSERT_EQ(nextTunnelFrame().type, kOpen);
        server->pauseReading();
        writer = std::thread([this] {
            zultest::RandomBytes random(5);
            while (!stop.load()) {
                client->sendAll(random.next(64 * 1024), 200ms);
            }
        });
    }
    void TearDown() override {
        stopFlood();
        ClientRole::TearDown();
    }
    // Floods until the tunnel's worker is blocked in a send to the server,
    // then the owner stops the tunnel (ownersStop) or only destroys it.
    void endDuringABlockedSend(uint16_t port, bool ownersStop) {
        startFlood(port);
        ASSERT_TRUE(zultest::waitUntil([this] { return unsentBytes() > 1024 * 1024 && queueStopsGrowing(); }, 60s));
        if (ownersStop) {
            tunnel->stopThread(true, false);
            EXPECT_EQ(tunnel->getState(), zul::ZUL_THREAD_JOINED);
        }
        destroyTunnel();
    }
    // The flood stops and the server, reading again, sees the tunnel end.
    void expectServerSeesTheEnd() {
        stopFlood();
        server->resumeReading();
        EXPECT_TRUE(server->waitForEnd());
    }
    void stopFlood() {
        stop.store(true);
        if (writer.joinable()) {
            writer.join();
        }
        client.reset();
    }
    // The send queue holds still for a whole period while the flood goes
    // on: the kernel takes no more, so the worker is blocked in its send (a
    // long queue alone is not enough: the kernel grows the send buffer, and
    // a worker between two sends sees the stop at once).
    bool queueStopsGrowing() {
        const int before = unsentBytes();
        std::this_thread::sleep_for(kStillPeriod);
        return unsentBytes() == before;
    }
    static constexpr std::chrono::milliseconds kStillPeriod{200};
    // Bytes the tunnel's WebSocket has not got off its hands.
    int unsentBytes() const {
        int queued = 0;
        ::ioctl(webSocketFd, SIOCOUTQ, &queued);
        return queued;
    }

    // A limit far beyond the test's time-out: whatever ends the case, it is
    // not this limit.
    static constexpr int kFarMs = 600 * 1000;
    std::unique_ptr<zultest::TcpTestClient> client;
    std::atomic<bool> stop{false};
    std::thread writer;
};

// A server that stops reading, or reads a trickle: each keeps a blocking
// write going for ever, but the frame's deadline ends its send.
class StalledOrTricklingServer : public StalledServer, public testing::WithParamInterface<bool> {};

TEST_P(StalledOrTricklingServer, TheTunnelStopsAfterTheSendDeadlineAndIsDestroyed) {
    constexpr int kDeadlineMs = 500;
    uint16_t port = zultest::unusedLoopbackPort();
    startClientRole(port)->setSendTimeoutMs(kDeadlineMs);
    startFlood(port);
    if (GetParam()) {
        server->readTrickle(8 * 1024, 20ms);
    }
    ASSERT_TRUE(capture->channel().waitFor("VHTun-1: Error sending data, peer connection closed, exiting ...",
                                           zultest::kHangGuard));
    EXPECT_TRUE(capture->channel().contains(" bytes not sent within " + std::to_string(kDeadlineMs) +
                                            " ms, closing the connection"));
    EXPECT_TRUE(zultest::waitUntil([this] { return tunnelStopped(); }));
    destroyTunnel();
    // Stopped by its own failure: the owner's join found it ended.
    EXPECT_FALSE(capture->channel().contains("Thread did not end within"));
    expectServerSeesTheEnd();
}

INSTANTIATE_TEST_SUITE_P(Servers, StalledOrTricklingServer, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Trickling" : "Stopped");
                         });

// The owner's join that does not end in time shuts the worker's WebSocket
// down, which ends a send that could otherwise go on while the server takes
// a little now and then.
class StalledServerJoin : public StalledServer, public testing::WithParamInterface<bool> {};

TEST_P(StalledServerJoin, WakesAWorkerThatDoesNotEndInTime) {
    uint16_t port = zultest::unusedLoopbackPort();
    zul::ZulTunnelClientInterface* started = startClientRole(port);
    started->setJoinLimitMs(0);
    // The send's own deadline must not end the blocked send first: on a busy
    // machine filling the queue can take longer than the default deadline.
    started->setSendTimeoutMs(kFarMs);
    ASSERT_NO_FATAL_FAILURE(endDuringABlockedSend(port, GetParam()));
    EXPECT_EQ(capture->channel().count("VHTun-1: Thread did not end within 0 ms, shutting its sockets down",
                                       kCritical),
              1u);
    expectServerSeesTheEnd();
}

INSTANTIATE_TEST_SUITE_P(Joins, StalledServerJoin, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "OwnersStop" : "Destruction");
                         });

// A stop that finds the worker inside a send to a server that stopped
// reading does not wait out the send's deadline nor the join limit: with
// both far beyond the test's time-out, the stop still ends, and without the
// join limit's critical line.
class StalledServerStop : public StalledServer, public testing::WithParamInterface<bool> {};

TEST_P(StalledServerStop, EndsASendThatCannotComplete) {
    uint16_t port = zultest::unusedLoopbackPort();
    zul::ZulTunnelClientInterface* started = startClientRole(port);
    started->setSendTimeoutMs(kFarMs);
    started->setJoinLimitMs(kFarMs);
    ASSERT_NO_FATAL_FAILURE(endDuringABlockedSend(port, GetParam()));
    EXPECT_FALSE(capture->channel().contains("Thread did not end within"));
    expectServerSeesTheEnd();
}

INSTANTIATE_TEST_SUITE_P(Stops, StalledServerStop, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "OwnersStop" : "Destruction");
                         });

} // namespace
