// The server role against the loopback WebSocket peer playing the server's
// end, with real local TCP services behind the tunnel's port: streams both
// ways, the Open, Close and Data rules, frames that do not fit, control
// frames, the ends of the peer's connection, a local program that stops
// reading, and the teardown.
#include "common/tunnel/TunnelTestSupport.h"

#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/core/ZulThread.h"
#include "common/tunnel/ZulTunnelConnection.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <map>
#include <ostream>

namespace {

using namespace tunneltest;
using zultest::WsFrame;

constexpr int kNotice = 5;
constexpr int kInformation = 6;
constexpr int kWarning = 4;

// Adds nothing to the fixture; it only gives the server-role cases their own suite name.
class ServerRole : public TunnelTest {};

// Twenty connections, each with its own random stream echoed back. carryEchoStreams does the
// opening, sending, checking and closing; under ThreadSanitizer the streams are shorter.
TEST_F(ServerRole, TwentyConnectionsCarryTheirStreamsBothWaysByteExact) {
    zultest::TcpEchoService echo;
    startServerRole(echo.port());
    carryEchoStreams(echo, 20, kManyStreamsMinBytes, kManyStreamsMaxBytes);
    EXPECT_FALSE(tunnelStopped());
}

// The refusing port has no listener, so the tunnel's local connect for id 7 fails. The only answer
// is one Close; a notice and an information line are logged, and the tunnel keeps running.
TEST_F(ServerRole, OpenToAPortWithoutListenerIsAnsweredWithOneClose) {
    zultest::RefusingPort refused;
    uint16_t port = refused.port();
    startServerRole(port);
    send(kOpen, 7);
    expectOnlyClose(7);
    EXPECT_TRUE(capture->channel().contains(
        "VHTun-1: Can't connect locally to server (127.0.0.1:" + std::to_string(port) + ")", kNotice));
    EXPECT_TRUE(
        capture->channel().contains("VHTun-1: Open tunnel request from 127.0.0.1, id 7", kInformation));
    EXPECT_FALSE(tunnelStopped());
}

// The echo confirms that the connection works before the Close. Afterwards the echo service has no
// open connection left, and no frame comes back before the PONG, so the peer's Close gets no Close
// in reply.
TEST_F(ServerRole, CloseFromThePeerClosesTheLocalSocketAndIsNotAnswered) {
    zultest::TcpEchoService echo;
    startServerRole(echo.port());
    send(kOpen, 1);
    expectEcho(1, "hello");

    send(kClose, 1);
    EXPECT_TRUE(echo.waitForOpen(0));
    EXPECT_TRUE(framesBeforePong().empty());
    EXPECT_TRUE(capture->channel().contains("VHTun-1: Close tunnel cmd from 127.0.0.1, id 1", kInformation));
    EXPECT_FALSE(tunnelStopped());
}

// The peer reused the id: the old local connection is over, and what
// follows goes to the new one only.
TEST_F(ServerRole, DuplicateOpenLeavesExactlyOneWorkingConnection) {
    // Bytes the echo received: "first" (5) plus "second" (6) gives 11.
    zultest::TcpEchoService echo;
    startServerRole(echo.port());
    send(kOpen, 3);
    expectEcho(3, "first");

    send(kOpen, 3);
    // Two connections were accepted in all, but only one is still open: the second Open for id 3
    // closed the first local socket.
    ASSERT_TRUE(echo.waitForAccepted(2));
    EXPECT_TRUE(echo.waitForOpen(1));
    expectEcho(3, "second");
    EXPECT_TRUE(framesBeforePong().empty());
    EXPECT_EQ(echo.openCount(), 1u);
    EXPECT_EQ(echo.receivedBytes(), 11u);
}

// Each of the five frames below is dropped without an answer, a stop or a warning. The final "ok"
// echo proves the tunnel still carries data for id 1.
TEST_F(ServerRole, FramesThatDoNotFitAreIgnored) {
    zultest::TcpEchoService echo;
    startServerRole(echo.port());
    send(kOpen, 1);
    ASSERT_TRUE(echo.waitForOpen(1));

    send(kData, 99, "lost");                                // no such connection
    // Seven bytes, one short of the 8-byte type and id header.
    server->sendBinary(std::string("\0\0\0\0\x01\0\0", 7)); // no whole header
    send(3, 1, "xx");                                       // no such type
    server->sendText("hi");                                 // a short text frame
    send(kData, 1);                                         // no payload
    expectEcho(1, "ok");
    EXPECT_TRUE(framesBeforePong().empty());
    EXPECT_FALSE(tunnelStopped());
    // Only "ok" reached the local side: 2 bytes. The "lost" and "xx" payloads went nowhere.
    EXPECT_EQ(echo.receivedBytes(), 2u);
    for (const auto& line : capture->channel().lines()) {
        // A priority above kWarning means no line of warning level or worse was logged.
        EXPECT_GT(line.priority, kWarning) << line.text;
    }

    destroyTunnel();
    // The empty frame counts as a packet of its connection.
    EXPECT_TRUE(capture->channel().contains("VHTun-1-con-1: Packet/Bytes received 2/2"));
}

// Each PING, with or without payload, must come back as a PONG with the same payload. An unasked
// PONG draws no frame at all.
TEST_F(ServerRole, PingsAndPongsKeepTheTunnelRunning) {
    zultest::TcpEchoService echo;
    startServerRole(echo.port());
    for (const std::string& payload : {std::string("abc"), std::string()}) {
        server->sendPing(payload);
        WsFrame pong = nextFrame();
        EXPECT_EQ(pong.opcode, WsFrame::PONG);
        EXPECT_EQ(pong.payload, payload);
    }
    server->sendPong("unasked");
    EXPECT_TRUE(framesBeforePong().empty());

    send(kOpen, 1);
    expectEcho(1, "still here");
    EXPECT_FALSE(tunnelStopped());
    EXPECT_FALSE(capture->channel().contains("Peer shutdown"));
}

// act does something to the peer's end of the connection. line is the text expected after
// "VHTun-1: ", or nullptr when any failure line will do.
struct PeerEnd {
    const char* name;
    void (*act)(zultest::WsPeerConnection&);
    const char* line; // nullptr: whichever failure line the wrapper's report leads to
};

std::ostream& operator<<(std::ostream& os, const PeerEnd& c) {
    return os << c.name;
}

class ServerRolePeerEnd : public ServerRole, public testing::WithParamInterface<PeerEnd> {};

// Nothing of a frame the tunnel cannot take whole reaches the local side.
TEST_P(ServerRolePeerEnd, StopsTheTunnelWithNothingDeliveredLocally) {
    zultest::TcpEchoService echo;
    startServerRole(echo.port());
    send(kOpen, 1);
    ASSERT_TRUE(echo.waitForOpen(1));

    GetParam().act(*server);
    // The tunnel must stop on its own before destroyTunnel is called, so the stop comes from the
    // peer's action and not from the teardown.
    ASSERT_TRUE(zultest::waitUntil([this] { return tunnelStopped(); }));
    if (GetParam().line != nullptr) {
        EXPECT_TRUE(capture->channel().contains(std::string("VHTun-1: ") + GetParam().line))
            << capture->channel().dump();
    }
    destroyTunnel();
    // The local socket for id 1 is closed, and it received nothing from the frame that ended the
    // tunnel.
    EXPECT_TRUE(echo.waitForOpen(0));
    EXPECT_EQ(echo.receivedBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ServerRolePeerEnd,
    testing::Values(PeerEnd{"EmptyFrame", [](zultest::WsPeerConnection& s) { s.sendBinary(""); },
                            "Peer shutdown, exiting ... "},
                    PeerEnd{"CloseFrame", [](zultest::WsPeerConnection& s) { s.sendClose(1000); },
                            "Peer shutdown, exiting ... "},
                    PeerEnd{"EndOfStream", [](zultest::WsPeerConnection& s) { s.closeTcp(); },
                            "Peer shutdown, exiting ... "},
                    PeerEnd{"Reset", [](zultest::WsPeerConnection& s) { s.resetTcp(); },
                            "Error reading remote data: recv returned "},
                    PeerEnd{"FrameOneByteTooLarge",
                            [](zultest::WsPeerConnection& s) {
                                // The payload is one byte longer than kMaxFrame - 8, so with the
                                // 8-byte header the frame is kMaxFrame + 1 bytes, one byte over
                                // the largest.
                                s.sendBinary(tunnelFrame(kData, 1, std::string(kMaxFrame - 8 + 1, 'x')));
                            },
                            nullptr}),
    [](const testing::TestParamInfo<PeerEnd>& info) { return std::string(info.param.name); });

TEST_F(ServerRole, LargestFrameIsWrittenWhole) {
    zultest::TcpEchoService echo;
    startServerRole(echo.port());
    send(kOpen, 1);
    // kMaxFrame - 8 bytes of payload fill a frame of exactly kMaxFrame bytes. The echo may come
    // back split over several Data frames, so the loop compares digests of the whole stream, not
    // frame by frame.
    std::string payload = zultest::RandomBytes(7).next(kMaxFrame - 8);
    send(kData, 1, payload);
    zultest::StreamDigest expected, received;
    expected.add(payload);
    while (received.length < expected.length) {
        TunnelFrame frame = nextTunnelFrame();
        ASSERT_EQ(frame.type, kData);
        EXPECT_LE(frame.size, kMaxFrame);
        received.add(frame.payload);
    }
    EXPECT_EQ(received, expected);
    EXPECT_EQ(echo.receivedBytes(), payload.size());
    EXPECT_FALSE(tunnelStopped());
}

TEST_F(ServerRole, TwoFramesInOneWriteAreBothDelivered) {
    zultest::TcpEchoService echo;
    startServerRole(echo.port());
    expectTwoFramesInOneWriteDelivered(echo);
}

// A local program that stops reading holds up inbound data only until the
// stall limit: then its connection is closed and the others go on.
TEST_F(ServerRole, StalledLocalConnectionIsClosedAndTheOthersResume) {
    // Connection 1 is accepted before Open 2 is sent, so the ids match the service's connections
    // in order of acceptance.
    zultest::TcpEchoService service(1);
    // After 1000 ms in which local connection 1 takes no data, the tunnel closes that connection.
    startServerRole(service.port())->setStallLimitMs(1000);
    send(kOpen, 1);
    ASSERT_TRUE(service.waitForAccepted(1));
    send(kOpen, 2);
    ASSERT_TRUE(service.waitForOpen(1));

    zultest::RandomBytes random(11);
    // Eight largest frames, 8 MiB, for the stalled connection: more than its local side takes, so
    // the stall limit is reached.
    for (int i = 0; i < 8; ++i) {
        send(kData, 1, random.next(kMaxFrame - 8));
    }
    zultest::StreamDigest sent, received;
    // 32 pieces of 64 KiB (2 MiB) for connection 2; all of it must come back while connection 1 is
    // stalled.
    for (int i = 0; i < 32; ++i) {
        std::string piece = random.next(64 * 1024);
        sent.add(piece);
        send(kData, 2, piece);
    }
    int closes = 0;
    while (received.length < sent.length) {
        TunnelFrame frame = nextTunnelFrame(60s);
        // The Close for 1 can arrive anywhere among connection 2's echo frames. It is counted and
        // must appear exactly once.
        if (frame.type == kClose && frame.id == 1) {
            ++closes;
            continue;
        }
        ASSERT_EQ(frame.type, kData);
        ASSERT_EQ(frame.id, 2u);
        received.add(frame.payload);
    }
    EXPECT_EQ(received, sent);
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(capture->channel().contains("VHTun-1: Local connection 1 took no data for ", kNotice));
    EXPECT_FALSE(tunnelStopped());
}

// Destroying the tunnel must return even while bytes for a local socket that takes no more are
// still queued; the log line confirms that state was reached first.
TEST_F(ServerRole, DestructionWhileBytesWaitForALocalSocketReturns) {
    zultest::TcpEchoService sink(1);
    startServerRole(sink.port());
    send(kOpen, 1);
    ASSERT_TRUE(sink.waitForAccepted(1));
    zultest::RandomBytes random(12);
    for (int i = 0; i < 8; ++i) {
        send(kData, 1, random.next(kMaxFrame - 8));
    }
    ASSERT_TRUE(capture->channel().waitFor("VHTun-1: Local connection 1 takes no more data now, ", 60s));
    destroyTunnel();
    EXPECT_TRUE(capture->channel().contains("VHTun-1: Peer socket is shutdown"));
}

// Teardown logs in order and closes the local sockets; expectTeardown also checks that the peer's
// last frame is CLOSE 1000.
TEST_F(ServerRole, TeardownLogsInOrderClosesLocalSocketsAndSendsClose1000) {
    zultest::TcpEchoService echo;
    startServerRole(echo.port());
    EXPECT_TRUE(capture->channel().contains("VHTun-1: Created ZulTunnelServerInterface"));
    send(kOpen, 1);
    ASSERT_TRUE(echo.waitForOpen(1));
    EXPECT_TRUE(framesBeforePong().empty());

    destroyTunnel();
    expectTeardown({"VHTun-1: Deleted ZulTunnelServerInterface"});
    EXPECT_TRUE(echo.waitForOpen(0));
}

TEST_F(ServerRole, AfterAStopNothingIsScheduled) {
    zultest::TcpEchoService echo;
    startServerRole(echo.port());
    // The owner's stop with join leaves the worker joined, before the calls below.
    tunnel->stopThread(true, false);
    EXPECT_EQ(tunnel->getState(), zul::ZUL_THREAD_JOINED);

    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", echo.port()));
    ASSERT_TRUE(echo.waitForOpen(1));
    // Once the tunnel is stopped, adding connection 9 is only logged, not scheduled.
    tunnel->addConnection(new zul::ZulTunnelConnection(socket, 9, "late"));
    // This drops the test's own handle. The echo then seeing no open connection shows the stopped
    // tunnel kept nothing open.
    socket = Poco::Net::StreamSocket();
    EXPECT_TRUE(echo.waitForOpen(0));
    // Id 4 was never opened; the removal is still only logged as not scheduled.
    tunnel->removeConnection(4);
    EXPECT_TRUE(
        capture->channel().contains("VHTun-1: Shutting down, not scheduling connection 9 to be added"));
    EXPECT_TRUE(
        capture->channel().contains("VHTun-1: Shutting down, not scheduling connection 4 to be removed"));
}

// Selecting extra tunnel lines turns the debug lines into information lines
// with the component's name; lines of a higher level keep their own.
TEST_F(ServerRole, TunnelDebuggingPromotesDebugLinesOnly) {
    // At information level, debug lines show in the capture only when promoted.
    capture->setLevel(kInformation);
    zul::ZulLogger::m_featureDebug.store(zul::ZUL_COMP_VH);
    zultest::RefusingPort refused;
    uint16_t port = refused.port();
    startServerRole(port);
    send(kOpen, 2);
    expectOnlyClose(2);
    zul::ZulLogger::m_featureDebug.store(0);
    EXPECT_TRUE(capture->channel().contains("VH:VHTun-1: Started", kInformation));
    EXPECT_TRUE(capture->channel().contains("VH:VHTun-1: Sending close to peer, connection 2", kInformation));
    // The notice keeps its own level and shows once, without the "VH:" prefix that promoted lines
    // get.
    EXPECT_EQ(
        capture->channel().count(
            "VHTun-1: Can't connect locally to server (127.0.0.1:" + std::to_string(port) + ")", kNotice),
        1u);
    EXPECT_FALSE(capture->channel().contains("VH:VHTun-1: Can't connect"));
}

} // namespace
