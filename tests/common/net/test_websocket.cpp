/*
 * Tests a ZulWebSocket wrapper on the client end of a loopback WebSocket connection whose server
 * end, a WsPeerConnection, the case drives: the peer writes frames or raw bytes, the wrapper's
 * receiveFrame returns a payload length, 0 for a control frame, -2 for a shutdown by the peer or
 * -1 once the wrapper is over, and the peer then reads back what the wrapper sent.
 * ZulWebSocketTest makes one such pair per case and captures the log down to trace priority, so
 * cases check log lines prefixed by the wrapper's name. ZulWebSocketSendDeadline builds its own
 * pair, over plain TCP or TLS, with a receiving thread and the program's SIGPIPE policy in force.
 * The last two cases check the loopback peer's own answers and hook.
 */
#include "common/net/ZulWebSocket.h"
#include "platform/Platform.h"
#include "support/LogCapture.h"
#include "support/LoopbackWebSocketPeer.h"
#include "support/ProcessHelpers.h"
#include "support/TestCertificates.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <atomic>
#include <climits>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using zul::ZulWebSocket;
using zultest::WsFrame;
using zultest::WsPeerConnection;

namespace {

// Text whose bytes cycle through 23 values from the seed, e.g. pattern(3) is "abc" and byte 23 is
// 'a' again, so a payload that arrives shifted, cut or changed compares unequal.
std::string pattern(size_t size, char seed = 'a') {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        // The offset is 0 to 22, so for the letter seeds used here every byte stays ASCII and a
        // text frame of this payload passes a UTF-8 check.
        text[i] = static_cast<char>(seed + static_cast<char>(i % 23));
    }
    return text;
}

// The frame with reserved bits set in its first byte.
std::string withBits(std::string frame, int bits) {
    // The first header byte holds FIN, the three reserved bits and the opcode; or-ing 0x40, 0x20
    // or 0x10 sets RSV1, RSV2 or RSV3 and leaves the rest. The frame must not be empty.
    frame[0] = static_cast<char>(frame[0] | bits);
    return frame;
}

} // namespace

// A wrapper on the client side of a connection to the loopback peer.
class ZulWebSocketTest : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, so no case runs without both ends of the
    // connection.
    void SetUp() override {
        auto pair = m_peer.connectPair("/ws/test");
        ASSERT_TRUE(pair.client);
        ASSERT_TRUE(pair.server);
        m_server = pair.server;
        // release hands the library socket to the wrapper, which from here on is the only owner;
        // the client pointer in the pair is left empty.
        m_ws = std::make_unique<ZulWebSocket>(pair.client.release(), true, false, "label");
        // Bounds every receive of a test that goes wrong.
        m_ws->setReceiveTimeout(10000);
        // Drops the lines logged while connecting and setting the time-out, so each case finds
        // only the lines its own steps produced.
        m_capture.channel().clear();
    }

    // A log line of this wrapper: its name (numbered from the process's
    // first wrapper, so not the same in every case), then the text.
    std::string logged(const std::string& text) const { return m_ws->getName() + ": " + text; }

    // With no length the whole 2 MiB buffer is offered; a case passes a smaller length to give the
    // wrapper less room, e.g. 100 bytes for a 200-byte frame.
    int receive(int length = -1) {
        return m_ws->receiveFrame(m_buffer.data(), length < 0 ? static_cast<int>(m_buffer.size()) : length);
    }
    // Only meaningful for a non-negative result of receive; the bytes are copied out of the shared
    // buffer, so the next receive does not change the string.
    std::string received(int length) const {
        return std::string(m_buffer.data(), static_cast<size_t>(length));
    }

    // The next frame the peer got from the wrapper.
    WsFrame nextFrame() {
        // EXPECT rather than ASSERT: a missing frame records a failure and returns a default
        // frame, whose fields then fail the caller's own checks.
        WsFrame frame;
        EXPECT_TRUE(m_server->readFrame(frame)) << "no frame from the wrapper";
        return frame;
    }
    // Proves that the wrapper wrote nothing before: the next frame the peer
    // sees is a marker sent now.
    void expectNothingSentBefore() {
        // The peer reads frames in the order they were sent, so anything the wrapper wrote earlier
        // would come out ahead of the marker.
        ASSERT_GT(m_ws->sendFrame("marker", 6), 0);
        WsFrame frame = nextFrame();
        EXPECT_EQ(frame.opcode, WsFrame::TEXT);
        EXPECT_EQ(frame.payload, "marker");
    }
    // The wrapper answered with exactly one CLOSE of status 1000.
    void expectOneClose(int status = 1000) {
        // Most callers pass the status the wrapper should have refused with: 1009, 1002, 1007 or
        // 1008.
        WsFrame frame = nextFrame();
        EXPECT_EQ(frame.opcode, WsFrame::CLOSE);
        EXPECT_EQ(frame.closeStatus(), status);
        // A client's frames are always masked on the wire.
        EXPECT_TRUE(frame.masked);
        // After close the peer sees the end of the TCP stream; a read with no wait then proves no
        // second CLOSE, or any other frame, was queued behind the first.
        m_ws->close(false);
        EXPECT_TRUE(m_server->waitForEnd());
        EXPECT_FALSE(m_server->readFrame(frame, 0ms)) << "second frame, opcode " << frame.opcode;
    }

    // Declared first, so it is built before the wrapper and destroyed after it, and still captures
    // what the wrapper logs while it is destroyed.
    zultest::ScopedLogCapture m_capture{Poco::Message::PRIO_TRACE};
    zultest::LoopbackWebSocketPeer m_peer;
    std::shared_ptr<WsPeerConnection> m_server;
    std::unique_ptr<ZulWebSocket> m_ws;
    // The size of the largest data case, so a 2 MiB frame fits when receive is given no length.
    std::vector<char> m_buffer = std::vector<char>(2 * 1024 * 1024);
};

TEST_F(ZulWebSocketTest, NamesAndPeerText) {
    // Wrappers are numbered in the order they are made, from the process's
    // first.
    const std::string name = m_ws->getName();
    // rfind from position 0 is a prefix test: it returns 0 only when the name starts with
    // "wSocket_".
    ASSERT_EQ(name.rfind("wSocket_", 0), 0u) << name;
    // Skips the 8 characters of "wSocket_"; stoi throws, ending the case with an error, when no
    // digits follow.
    const int number = std::stoi(name.substr(8));
    EXPECT_GE(number, 1);
    // stoi stops at the first non-digit, so rebuilding the name proves nothing trails the number,
    // e.g. "wSocket_12x" would fail here.
    EXPECT_EQ(name, "wSocket_" + std::to_string(number));
    EXPECT_EQ(m_ws->getSocketName(), name);
    EXPECT_EQ(m_ws->getLabel(), "label");
    EXPECT_EQ(m_ws->getHost(), "127.0.0.1");
    EXPECT_EQ(m_ws->getPort(), m_peer.port());
    EXPECT_EQ(m_ws->getAddress(), m_peer.address());
    EXPECT_TRUE(m_ws->isClientSide());

    // No other wrapper is made between the two, so the second must get the very next number.
    auto second = m_peer.connectPair();
    ZulWebSocket other(second.client.release(), false, false, "");
    EXPECT_EQ(other.getName(), "wSocket_" + std::to_string(number + 1));
}

// The address given to IPAddress, the host the wrapper should report for it and the host:port text
// it should build.
struct HostCase {
    const char* address;
    const char* host;
    const char* text;
};

// Lets gtest name each case by its address instead of printing the struct's bytes.
void PrintTo(const HostCase& c, std::ostream* os) {
    *os << c.address;
}

class ZulWebSocketHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(ZulWebSocketHost, MappedIPv4LosesItsPrefix) {
    // Port 8443 is arbitrary; the static helpers are checked on an address that no socket holds.
    Poco::Net::SocketAddress address(Poco::Net::IPAddress(GetParam().address), 8443);
    EXPECT_EQ(ZulWebSocket::getHostString(address), GetParam().host);
    EXPECT_EQ(ZulWebSocket::getAddressString(address), GetParam().text);
    EXPECT_EQ(ZulWebSocket::getPortNumber(address), 8443);
}

// Only the IPv4-mapped form changes, to its plain IPv4 text; real IPv6 addresses keep their text
// and get the port appended without brackets, e.g. "::1:8443".
INSTANTIATE_TEST_SUITE_P(Cases, ZulWebSocketHost,
                         ::testing::Values(HostCase{"127.0.0.1", "127.0.0.1", "127.0.0.1:8443"},
                                           HostCase{"::ffff:127.0.0.1", "127.0.0.1", "127.0.0.1:8443"},
                                           HostCase{"::1", "::1", "::1:8443"},
                                           HostCase{"fe80::1:2", "fe80::1:2", "fe80::1:2:8443"}));

TEST(ZulWebSocketConstruction, UnconnectedSocketThrowsAndIsReleased) {
    // A library WebSocket that never connected has no peer address.
    zultest::LoopbackWebSocketPeer peer;
    // The peer accepts the connection, but the client side is closed before the wrapper ever sees
    // it, so the wrapper cannot read a peer address from it.
    auto pair = peer.connectPair();
    pair.client->close();
    // The constructor was handed ownership by release, so the throw is the only way out of it.
    EXPECT_THROW(ZulWebSocket(pair.client.release(), true, false, ""), Poco::Exception);
}

// ---------------------------------------------------------------------------
// Data frames.

struct DataCase {
    // A WebSocket opcode, with the constants taken from WsFrame.
    int opcode;
    size_t size;
    bool masked = false; // as a browser sends to the js-bridge server
};

// Names each case by mask, kind and size in gtest's output.
void PrintTo(const DataCase& c, std::ostream* os) {
    *os << (c.masked ? "masked " : "") << (c.opcode == WsFrame::TEXT ? "text " : "binary ") << c.size;
}

class ZulWebSocketData : public ZulWebSocketTest, public ::testing::WithParamInterface<DataCase> {};

// The payload goes out once from the peer, so the first receive must return it whole, and again
// from the wrapper, so the peer must get the same bytes back.
TEST_P(ZulWebSocketData, OneFrameIsOnePayloadBothWays) {
    std::string payload = pattern(GetParam().size);
    m_server->sendFrame(GetParam().opcode, payload, true, GetParam().masked);
    // The default length offers the whole buffer, which every size here fits into.
    int n = receive();
    ASSERT_EQ(n, static_cast<int>(payload.size()));
    EXPECT_EQ(received(n), payload);
    // And back in the same length form, masked as a client's frames are.
    int sent = GetParam().opcode == WsFrame::TEXT ? m_ws->sendFrame(payload.data(), n)
                                                  : m_ws->sendBinaryFrame(payload.data(), payload.size());
    EXPECT_EQ(sent, n);
    WsFrame frame = nextFrame();
    EXPECT_EQ(frame.opcode, GetParam().opcode);
    EXPECT_TRUE(frame.fin);
    EXPECT_TRUE(frame.masked);
    // EXPECT_TRUE on == keeps a failure from printing payloads of up to 2 MiB.
    EXPECT_TRUE(frame.payload == payload) << "the frame arrived changed";
}

// The sizes sit on both sides of each length form of a frame header: 125 is the largest 7-bit
// length, 126 the first with a 16-bit extended length, 65535 the largest 16-bit one and 65536 the
// first with a 64-bit length.
INSTANTIATE_TEST_SUITE_P(Sizes, ZulWebSocketData,
                         ::testing::Values(DataCase{WsFrame::TEXT, 1}, DataCase{WsFrame::BINARY, 1},
                                           DataCase{WsFrame::TEXT, 125}, DataCase{WsFrame::TEXT, 126},
                                           DataCase{WsFrame::BINARY, 65535}, DataCase{WsFrame::BINARY, 65536},
                                           DataCase{WsFrame::BINARY, 2 * 1024 * 1024},
                                           DataCase{WsFrame::TEXT, 5, true},
                                           DataCase{WsFrame::TEXT, 126, true},
                                           DataCase{WsFrame::BINARY, 65536, true},
                                           DataCase{WsFrame::BINARY, 2 * 1024 * 1024, true}));

TEST_F(ZulWebSocketTest, SendsFinalTextAndBinaryFrames) {
    // One MiB and 8 bytes needs the 64-bit length form.
    std::string big = pattern(1024 * 1024 + 8);
    // Ten bytes is the length of {"type":0} exactly.
    EXPECT_EQ(m_ws->sendFrame("{\"type\":0}", 10), 10);
    EXPECT_EQ(m_ws->sendBinaryFrame(big.data(), big.size()), static_cast<int>(big.size()));
    // The peer reads in send order, so the text frame must come first.
    WsFrame text = nextFrame();
    EXPECT_TRUE(text.fin);
    EXPECT_TRUE(text.masked);
    EXPECT_EQ(text.opcode, WsFrame::TEXT);
    EXPECT_EQ(text.payload, "{\"type\":0}");
    WsFrame binary = nextFrame();
    EXPECT_TRUE(binary.fin);
    EXPECT_EQ(binary.opcode, WsFrame::BINARY);
    EXPECT_EQ(binary.payload, big);
}

TEST_F(ZulWebSocketTest, RefusesABinaryLengthBeyondInt) {
    char byte = 0;
    // INT_MAX + 1 is 2147483648, which the int result cannot carry; only one byte of real storage
    // backs the call, so the case relies on the length being refused before the payload is
    // touched.
    EXPECT_EQ(m_ws->sendBinaryFrame(&byte, static_cast<unsigned long>(INT_MAX) + 1), -1);
    EXPECT_TRUE(m_capture.channel().contains(logged("Can't send a frame of 2147483648 bytes"),
                                             Poco::Message::PRIO_ERROR));
    expectNothingSentBefore();
}

// A 200-byte frame is offered 100 bytes of room; the text frame behind it must never be delivered.
TEST_F(ZulWebSocketTest, SingleFrameLongerThanTheBufferPassesTheLibraryError) {
    m_server->sendBinary(pattern(200));
    m_server->sendText("next");
    // The library's exception reaches the caller instead of a result.
    EXPECT_THROW(receive(100), Poco::Net::WebSocketException);
    // The stream stands inside that frame: the wrapper is over, and neither
    // its payload nor the frame behind it is ever read as a message.
    EXPECT_TRUE(m_capture.channel().contains(
        logged("Frame of 200 bytes longer than the receive buffer of 100 bytes, closing the connection"),
        Poco::Message::PRIO_ERROR));
    // Every receive after the refusal returns -1, and the CLOSE the wrapper sent carries 1009, the
    // status for a message too big.
    EXPECT_EQ(receive(), -1);
    expectOneClose(1009);
}

// ---------------------------------------------------------------------------
// Control frames: looked at before the length, so empty ones are harmless.

struct ControlCase {
    // PING or PONG, and the payload length; 125 is the most a control frame may carry.
    int opcode;
    size_t size;
};

void PrintTo(const ControlCase& c, std::ostream* os) {
    *os << (c.opcode == WsFrame::PING ? "PING " : "PONG ") << c.size;
}

class ZulWebSocketControl : public ZulWebSocketTest, public ::testing::WithParamInterface<ControlCase> {};

// Each control frame is followed by a text frame, so the case sees both the control frame's result
// and that the connection still delivers data.
TEST_P(ZulWebSocketControl, IsHandledAndTheConnectionGoesOn) {
    std::string payload = pattern(GetParam().size, 'A');
    m_server->sendFrame(GetParam().opcode, payload);
    m_server->sendText("after");
    // A control frame makes receive return 0, with nothing placed in the buffer for the caller.
    EXPECT_EQ(receive(), 0);
    if (GetParam().opcode == WsFrame::PING) {
        // A PING is answered by a final PONG carrying the same payload, even an empty one.
        WsFrame pong = nextFrame();
        EXPECT_EQ(pong.opcode, WsFrame::PONG);
        EXPECT_TRUE(pong.fin);
        EXPECT_EQ(pong.payload, payload);
        EXPECT_TRUE(m_capture.channel().contains("Send FRAME_OP_PONG", Poco::Message::PRIO_DEBUG));
    } else {
        // A PONG is only logged; the marker proves the wrapper wrote nothing in answer.
        EXPECT_TRUE(m_capture.channel().contains("Ignoring FRAME_OP_PONG", Poco::Message::PRIO_TRACE));
        expectNothingSentBefore();
    }
    // Five bytes, the length of "after".
    int n = receive();
    ASSERT_EQ(n, 5);
    EXPECT_EQ(received(n), "after");
    EXPECT_FALSE(m_ws->isShutdown());
}

INSTANTIATE_TEST_SUITE_P(Kinds, ZulWebSocketControl,
                         ::testing::Values(ControlCase{WsFrame::PING, 0}, ControlCase{WsFrame::PING, 3},
                                           ControlCase{WsFrame::PING, 125}, ControlCase{WsFrame::PONG, 0},
                                           ControlCase{WsFrame::PONG, 3}));

// ---------------------------------------------------------------------------
// The end of a connection.

TEST_F(ZulWebSocketTest, PeerCloseIsAnsweredOnceAndReportedAsShutdown) {
    // The peer ends with status 1001 and a reason.
    m_server->sendClose(1001, "going away");
    // -2 marks a shutdown by the peer, as against -1 for a wrapper already over.
    EXPECT_EQ(receive(), -2);
    EXPECT_TRUE(m_ws->isShutdown());
    EXPECT_TRUE(m_capture.channel().contains(logged("Connection shutdown by peer, received: CLOSE"),
                                             Poco::Message::PRIO_DEBUG));
    // After the shutdown every receive and every send returns -1.
    EXPECT_EQ(receive(), -1);
    EXPECT_EQ(m_ws->sendFrame("x", 1), -1);
    EXPECT_EQ(m_ws->sendBinaryFrame("x", 1), -1);
    // A shutdown of the wrapper's own adds no second CLOSE; expectOneClose proves the answer went
    // out once and carries 1000, not the peer's 1001.
    m_ws->shutdown();
    expectOneClose();
}

TEST_F(ZulWebSocketTest, PeerCloseWithoutStatusIsAnsweredToo) {
    // -1 asks the peer for a CLOSE that carries no status.
    m_server->sendClose(-1);
    EXPECT_EQ(receive(), -2);
    expectOneClose();
}

// The peer's CLOSE is followed at once by a TCP reset, so the wrapper's answer meets a dead
// connection.
TEST_F(ZulWebSocketTest, AnAnswerThatCannotBeSentStillEndsTheConnection) {
    m_server->sendClose(1000);
    m_server->resetTcp();
    // flush makes sure both the CLOSE and the reset are on the wire before the wrapper reads.
    ASSERT_TRUE(m_server->flush());
    // The failed answer does not turn into an exception: the peer's CLOSE still reads as a peer
    // shutdown.
    EXPECT_EQ(receive(), -2);
    EXPECT_TRUE(m_ws->isShutdown());
}

// The reset is already with the client before close tries to send its CLOSE.
TEST_F(ZulWebSocketTest, CloseReleasesTheSocketWhenTheHandshakeCannotBeSent) {
    m_server->resetTcp();
    ASSERT_TRUE(m_server->flush());
    // Whether close throws here depends on when the reset is noticed, so either outcome is
    // allowed.
    try {
        m_ws->close(false);
    } catch (const Poco::Exception&) {
        // The CLOSE met the reset; what matters is what close leaves behind.
    }
    // Whatever happened to the CLOSE, the wrapper is closed and its descriptor has been given up.
    EXPECT_TRUE(m_ws->isClosed());
    EXPECT_EQ(m_ws->getWebSocket()->impl()->sockfd(), POCO_INVALID_SOCKET);
    EXPECT_EQ(m_ws->sendFrame("x", 1), -1);
    EXPECT_EQ(receive(), -1);
}

// The parameter is the opcode of the empty message.
class ZulWebSocketEmpty : public ZulWebSocketTest, public ::testing::WithParamInterface<int> {};

// A data message with no payload counts as the peer ending the connection.
TEST_P(ZulWebSocketEmpty, EmptyDataMessageEndsTheConnection) {
    m_server->sendFrame(GetParam(), "");
    EXPECT_EQ(receive(), -2);
    EXPECT_TRUE(m_ws->isShutdown());
    EXPECT_TRUE(m_capture.channel().contains(
        logged("Connection shutdown by peer, received: zero length message"), Poco::Message::PRIO_DEBUG));
    // Shut down without a handshake of its own: close sends nothing.
    m_ws->close(false);
    EXPECT_TRUE(m_server->waitForEnd());
    WsFrame frame;
    EXPECT_FALSE(m_server->readFrame(frame, 0ms));
}

INSTANTIATE_TEST_SUITE_P(Opcodes, ZulWebSocketEmpty, ::testing::Values(WsFrame::TEXT, WsFrame::BINARY));

// The text arrives before the end of the stream, so the first receive still returns it.
TEST_F(ZulWebSocketTest, EndOfTheTcpStreamIsAPeerShutdown) {
    m_server->sendText("last");
    m_server->closeTcp();
    // Four bytes, the length of "last"; the end of the stream is reported by the next call.
    EXPECT_EQ(receive(), 4);
    EXPECT_EQ(receive(), -2);
    EXPECT_TRUE(m_capture.channel().contains(logged("Connection shutdown by peer, received: end of stream")));
    EXPECT_EQ(receive(), -1);
}

// A reset with no CLOSE before it is not a peer shutdown: the library's NetException reaches the
// caller.
TEST_F(ZulWebSocketTest, ResetConnectionPassesTheLibraryError) {
    m_server->resetTcp();
    ASSERT_TRUE(m_server->flush());
    EXPECT_THROW(receive(), Poco::Net::NetException);
}

// The wrapper's own shutdown sends a CLOSE and logs; sends and receives after it return -1.
TEST_F(ZulWebSocketTest, OwnShutdownSendsOneCloseAndEndsSendAndReceive) {
    m_ws->shutdown();
    EXPECT_TRUE(
        m_capture.channel().contains(logged("Shutdown of web socket done"), Poco::Message::PRIO_DEBUG));
    EXPECT_EQ(m_ws->sendFrame("x", 1), -1);
    EXPECT_EQ(receive(), -1);
    // A second shutdown sends nothing: expectOneClose finds only the first CLOSE.
    m_ws->shutdown();
    expectOneClose();
}

// close(false) sends a CLOSE of 1000 before it ends the stream.
TEST_F(ZulWebSocketTest, CloseWithHandshakeSendsCloseThenEndsTheStream) {
    m_ws->close(false);
    EXPECT_TRUE(m_ws->isClosed());
    EXPECT_EQ(m_ws->sendFrame("x", 1), -1);
    EXPECT_EQ(receive(), -1);
    // Later calls of close, with either argument, send nothing more: the peer finds the one CLOSE
    // and then the end.
    m_ws->close(false);
    m_ws->close(true);
    WsFrame frame = nextFrame();
    EXPECT_EQ(frame.opcode, WsFrame::CLOSE);
    EXPECT_EQ(frame.closeStatus(), 1000);
    EXPECT_TRUE(m_server->waitForEnd());
    EXPECT_FALSE(m_server->readFrame(frame, 0ms));
}

TEST_F(ZulWebSocketTest, CloseWithoutHandshakeAndDestructorSendNothing) {
    // close(true) ends the stream with no CLOSE at all.
    m_ws->close(true);
    EXPECT_TRUE(m_server->waitForEnd());
    WsFrame frame;
    EXPECT_FALSE(m_server->readFrame(frame, 0ms));

    // A second connection checks the destructor: a wrapper destroyed unclosed also ends the stream
    // without a frame.
    auto pair = m_peer.connectPair();
    { ZulWebSocket other(pair.client.release(), true, false, ""); }
    EXPECT_TRUE(pair.server->waitForEnd());
    EXPECT_FALSE(pair.server->readFrame(frame, 0ms));
}

// ---------------------------------------------------------------------------
// Messages in several frames.

TEST_F(ZulWebSocketTest, FragmentsArePutTogetherWithControlFramesBetween) {
    // Empty fragments are fine wherever they come.
    const std::string message = "{\"type\":12,\"K\":1}";
    // The message is 17 bytes, split 8 and 9; an empty first TEXT, an empty CONT and an empty
    // final CONT sit among the pieces, with a PING and an empty PONG between them.
    m_server->sendRaw(
        zultest::encodeWsFrame(WsFrame::TEXT, "", false) + zultest::encodeWsFrame(WsFrame::PING, "p1") +
        zultest::encodeWsFrame(WsFrame::CONT, message.substr(0, 8), false) +
        zultest::encodeWsFrame(WsFrame::CONT, "", false) + zultest::encodeWsFrame(WsFrame::PONG, "") +
        zultest::encodeWsFrame(WsFrame::CONT, message.substr(8), false) +
        zultest::encodeWsFrame(WsFrame::CONT, "", true));
    // A single receive returns the whole 17 bytes; the control frames between fragments are
    // handled on the way and do not end the call with 0.
    int n = receive();
    ASSERT_EQ(n, static_cast<int>(message.size()));
    EXPECT_EQ(received(n), message);
    // Only the PING is answered; the empty PONG draws no frame.
    WsFrame pong = nextFrame();
    EXPECT_EQ(pong.opcode, WsFrame::PONG);
    EXPECT_EQ(pong.payload, "p1");
}

TEST_F(ZulWebSocketTest, FragmentedMessageMayFillTheBufferExactly) {
    // 950 plus 50 bytes fill the 1000-byte room exactly.
    std::string message = pattern(1000);
    // A PING arrives when less room is left than a control payload may need.
    m_server->sendRaw(zultest::encodeWsFrame(WsFrame::BINARY, message.substr(0, 950), false) +
                      zultest::encodeWsFrame(WsFrame::PING, pattern(125, 'P')) +
                      zultest::encodeWsFrame(WsFrame::CONT, message.substr(950), true));
    // When the PING arrives only 50 bytes of room are left, fewer than its 125-byte payload; the
    // case checks that the PING does not count against the message's room.
    int n = receive(1000);
    ASSERT_EQ(n, 1000);
    EXPECT_EQ(received(n), message);
    // The PONG behind the message carries the PING's payload.
    EXPECT_EQ(nextFrame().payload, pattern(125, 'P'));
}

TEST_F(ZulWebSocketTest, FragmentedMessageOfOnlyEmptyFramesIsAnEmptyMessage) {
    // Two empty fragments make an empty message, which reads as a peer shutdown like a single
    // empty frame.
    m_server->sendFragmented(WsFrame::TEXT, {"", ""});
    EXPECT_EQ(receive(), -2);
    EXPECT_TRUE(m_capture.channel().contains("received: zero length message"));
}

TEST_F(ZulWebSocketTest, Utf8IsCheckedOnTheWholeTextMessageOnly) {
    // A character split between two fragments is whole once they are put
    // together; binary payloads are never checked.
    m_server->sendRaw(zultest::encodeWsFrame(WsFrame::TEXT, "Gr\xc3", false) +
                      zultest::encodeWsFrame(WsFrame::CONT, "\xbc\xc3\x9f", false) +
                      zultest::encodeWsFrame(WsFrame::CONT, "e \xf0\x9f\x98\x80", true));
    // Bytes that are not valid UTF-8, sent as binary, where no check applies.
    m_server->sendBinary("\xff\xfe\xc0\xaf");
    int n = receive();
    // 12 bytes, the three fragments of 3, 3 and 6 bytes put together.
    ASSERT_EQ(n, 12);
    EXPECT_EQ(received(n), "Gr\xc3\xbc\xc3\x9f"
                           "e \xf0\x9f\x98\x80");
    n = receive();
    ASSERT_EQ(n, 4);
    EXPECT_EQ(received(n), "\xff\xfe\xc0\xaf");
}

struct RefusalCase {
    // The case's name, the raw bytes the peer sends in order, the room given to receive (-1 for
    // the whole buffer), the status the wrapper's CLOSE must carry and the log text before ",
    // closing the connection".
    const char* name;
    std::vector<std::string> frames; // wire bytes, in order
    int bufferSize;
    int status;
    const char* logged;
};

// Names each refusal case in gtest's output.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class ZulWebSocketRefusal : public ZulWebSocketTest, public ::testing::WithParamInterface<RefusalCase> {};

// Each refusal returns -1 rather than -2: the wrapper, not the peer, ends the connection, logs why
// at error priority and answers with one CLOSE of the case's status.
TEST_P(ZulWebSocketRefusal, LogsClosesWithAReasonAndEndsTheWrapper) {
    for (const std::string& bytes : GetParam().frames) {
        m_server->sendRaw(bytes);
    }
    EXPECT_EQ(receive(GetParam().bufferSize), -1);
    EXPECT_TRUE(m_capture.channel().contains(
        logged(std::string(GetParam().logged) + ", closing the connection"), Poco::Message::PRIO_ERROR))
        << m_capture.channel().dump();
    EXPECT_TRUE(m_ws->isShutdown());
    EXPECT_EQ(receive(), -1);
    EXPECT_EQ(m_ws->sendFrame("x", 1), -1);
    expectOneClose(GetParam().status);
}

// Statuses: 1009 for too big, 1002 for a protocol error, 1007 for invalid text. Both length cases
// total 1001 bytes for 1000 of room, once crossing in the second fragment and once with 10 bytes
// left. In the length case the header's 0x7f announces a 64-bit length whose top byte is 0x80; the
// string gets its 13 bytes explicitly because the zero bytes would end a plain literal. The last
// UTF-8 case leaves a character unfinished at the final, empty fragment.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZulWebSocketRefusal,
    ::testing::Values(RefusalCase{"LongerThanTheBuffer",
                                  {zultest::encodeWsFrame(WsFrame::TEXT, pattern(600), false),
                                   zultest::encodeWsFrame(WsFrame::CONT, pattern(401), true)},
                                  1000,
                                  1009,
                                  "Fragmented message longer than the receive buffer of 1000 bytes"},
                      RefusalCase{"LongerByAFewBytesNearTheEnd",
                                  {zultest::encodeWsFrame(WsFrame::TEXT, pattern(990), false),
                                   zultest::encodeWsFrame(WsFrame::CONT, pattern(11), true)},
                                  1000,
                                  1009,
                                  "Fragmented message longer than the receive buffer of 1000 bytes"},
                      RefusalCase{"ContinuationWithoutAMessage",
                                  {zultest::encodeWsFrame(WsFrame::CONT, "abc", true)},
                                  -1,
                                  1002,
                                  "Continuation frame without a message"},
                      RefusalCase{"NewMessageInsideAFragmentedOne",
                                  {zultest::encodeWsFrame(WsFrame::TEXT, "abc", false),
                                   zultest::encodeWsFrame(WsFrame::TEXT, "def", true)},
                                  -1,
                                  1002,
                                  "New message inside a fragmented message"},
                      // No extension is negotiated, so no reserved bit may be set.
                      RefusalCase{"Rsv1",
                                  {withBits(zultest::encodeWsFrame(WsFrame::TEXT, "abc"), 0x40)},
                                  -1,
                                  1002,
                                  "Frame with reserved bits set"},
                      RefusalCase{"Rsv2OnAPing",
                                  {withBits(zultest::encodeWsFrame(WsFrame::PING, "abc"), 0x20)},
                                  -1,
                                  1002,
                                  "Frame with reserved bits set"},
                      RefusalCase{"Rsv3OnAFragment",
                                  {zultest::encodeWsFrame(WsFrame::BINARY, "abc", false),
                                   withBits(zultest::encodeWsFrame(WsFrame::CONT, "def"), 0x10)},
                                  -1,
                                  1002,
                                  "Frame with reserved bits set"},
                      RefusalCase{"ControlFrameAbove125Bytes",
                                  {zultest::encodeWsFrame(WsFrame::PING, pattern(126))},
                                  -1,
                                  1002,
                                  "Control frame longer than 125 bytes"},
                      RefusalCase{"LengthWithItsTopBitSet",
                                  {std::string("\x82\x7f\x80\0\0\0\0\0\0\x03"
                                               "abc",
                                               13)},
                                  -1,
                                  1002,
                                  "Frame length out of range"},
                      RefusalCase{"InvalidUtf8Byte",
                                  {zultest::encodeWsFrame(WsFrame::TEXT, "caf\xe9")},
                                  -1,
                                  1007,
                                  "Text message is not valid UTF-8"},
                      RefusalCase{"OverlongUtf8",
                                  {zultest::encodeWsFrame(WsFrame::TEXT, "\xc0\xaf")},
                                  -1,
                                  1007,
                                  "Text message is not valid UTF-8"},
                      RefusalCase{"Utf8Surrogate",
                                  {zultest::encodeWsFrame(WsFrame::TEXT, "\xed\xa0\x80")},
                                  -1,
                                  1007,
                                  "Text message is not valid UTF-8"},
                      RefusalCase{"Utf8AboveTheLastCodePoint",
                                  {zultest::encodeWsFrame(WsFrame::TEXT, "\xf4\x90\x80\x80")},
                                  -1,
                                  1007,
                                  "Text message is not valid UTF-8"},
                      RefusalCase{"Utf8CutOffAtTheEndOfTheMessage",
                                  {zultest::encodeWsFrame(WsFrame::TEXT, "ab\xe2\x82", false),
                                   zultest::encodeWsFrame(WsFrame::CONT, "", true)},
                                  -1,
                                  1007,
                                  "Text message is not valid UTF-8"}));

// A CLOSE inside a fragmented message ends it as a peer shutdown, not as a refusal, and is
// answered with one CLOSE of 1000.
TEST_F(ZulWebSocketTest, FragmentedMessageInterruptedByCloseIsAPeerShutdown) {
    m_server->sendRaw(zultest::encodeWsFrame(WsFrame::TEXT, "abc", false));
    m_server->sendClose(1000);
    EXPECT_EQ(receive(), -2);
    expectOneClose();
}

TEST_F(ZulWebSocketTest, TimeoutInsideAFragmentedMessageRefusesTheConnection) {
    // Only the first fragment ever comes; the rest of the message never does.
    m_server->sendRaw(zultest::encodeWsFrame(WsFrame::TEXT, "abc", false));
    // The first fragment is here before the short time-out begins.
    ASSERT_TRUE(m_server->flush());
    // Set after the flush, so the 200 ms run while the wrapper waits in the middle of the message.
    m_ws->setReceiveTimeout(200);
    // A time-out inside a message is not the plain time-out between messages: no exception, the
    // time-out flag stays unset, the wrapper is over and answers with 1008.
    EXPECT_EQ(receive(), -1);
    EXPECT_FALSE(m_ws->isTimedOut());
    expectOneClose(1008);
}

// A frame cut short at each point of its reading: the header's first byte,
// its length, its mask, a data payload, a control payload.
struct PartialFrameCase {
    // The case's name, every byte of the frame, and how many of them the peer sends.
    const char* name;
    std::string frame; // the whole frame on the wire
    size_t sent;       // how much of it arrives
};

// Names each point in gtest's output.
void PrintTo(const PartialFrameCase& c, std::ostream* os) {
    *os << c.name;
}

class ZulWebSocketPartialFrame : public ZulWebSocketTest,
                                 public ::testing::WithParamInterface<PartialFrameCase> {
protected:
    // The flush puts the part with the client before the deadline is set; a fatal failure here
    // returns only from this helper, not from the case.
    void sendPart() {
        m_server->sendRaw(GetParam().frame.substr(0, GetParam().sent));
        ASSERT_TRUE(m_server->flush());
    }
};

// Once the deadline runs out the wrapper fails the connection with -1, sets no time-out flag and
// logs the frame's deadline.
TEST_P(ZulWebSocketPartialFrame, NotCompleteWithinTheFrameDeadlineFailsTheConnection) {
    sendPart();
    m_ws->setFrameDeadline(100);
    EXPECT_EQ(receive(), -1);
    EXPECT_FALSE(m_ws->isTimedOut());
    EXPECT_TRUE(m_capture.channel().contains(
        logged("Frame not complete within 100 ms, closing the connection"), Poco::Message::PRIO_ERROR))
        << m_capture.channel().dump();
    // The rest of the frame, and a message behind it, come too late.
    m_server->sendRaw(GetParam().frame.substr(GetParam().sent) +
                      zultest::encodeWsFrame(WsFrame::TEXT, "after"));
    EXPECT_EQ(receive(), -1);
    expectOneClose(1008);
}

// The stream ends with the frame unfinished: a peer shutdown, but logged as an error.
TEST_P(ZulWebSocketPartialFrame, StreamEndingInsideItIsAPeerShutdown) {
    sendPart();
    m_server->closeTcp();
    EXPECT_EQ(receive(), -2);
    EXPECT_TRUE(m_ws->isShutdown());
    EXPECT_TRUE(m_capture.channel().contains(logged("Connection ended by peer inside a frame"),
                                             Poco::Message::PRIO_ERROR));
    EXPECT_EQ(receive(), -1);
}

// Header sizes set the cut points: a 300-byte payload has a 4-byte header with a 16-bit length, so
// 3 bytes stop inside it; a masked 3-byte frame has 2 header bytes and a 4-byte key, so 4 stop
// inside the key; 70000 bytes take a 10-byte header, so 40000 stop in the payload; the 6-byte
// PING's 2-byte header leaves 3 of its payload.
INSTANTIATE_TEST_SUITE_P(
    Points, ZulWebSocketPartialFrame,
    ::testing::Values(PartialFrameCase{"HeaderFirstByte", zultest::encodeWsFrame(WsFrame::BINARY, "abc"), 1},
                      PartialFrameCase{"Length", zultest::encodeWsFrame(WsFrame::BINARY, pattern(300)), 3},
                      PartialFrameCase{"Mask", zultest::encodeWsFrame(WsFrame::BINARY, "abc", true, true), 4},
                      PartialFrameCase{"DataPayload", zultest::encodeWsFrame(WsFrame::BINARY, pattern(70000)),
                                       40000},
                      PartialFrameCase{"PingPayload", zultest::encodeWsFrame(WsFrame::PING, "abcdef"), 5}));

TEST_F(ZulWebSocketTest, FrameDeadlineFollowsTheReceiveTimeoutUnlessSet) {
    // Four bytes: the 2-byte header and 2 of the 6 payload bytes.
    m_server->sendRaw(zultest::encodeWsFrame(WsFrame::BINARY, "abcdef").substr(0, 4));
    ASSERT_TRUE(m_server->flush());
    // No frame deadline is set, so the 150 ms receive time-out bounds the frame, and the log names
    // 150 ms.
    m_ws->setReceiveTimeout(150);
    EXPECT_EQ(receive(), -1);
    EXPECT_TRUE(m_capture.channel().contains(logged("Frame not complete within 150 ms")));
    expectOneClose(1008);
}

// ---------------------------------------------------------------------------
// Time-outs.

TEST_F(ZulWebSocketTest, ReceiveTimeoutThrowsAndLeavesTheWrapperUsable) {
    // Nothing is sent, so the receive waits out its 100 ms between messages.
    m_ws->setReceiveTimeout(100);
    // This time-out throws, sets the flag and leaves the wrapper usable.
    EXPECT_THROW(receive(), Poco::TimeoutException);
    EXPECT_TRUE(m_ws->isTimedOut());
    EXPECT_FALSE(m_ws->isShutdown());
    m_server->sendText("later");
    m_ws->setReceiveTimeout(10000);
    // A later successful receive returns the message and clears the time-out flag.
    EXPECT_EQ(receive(), 5);
    EXPECT_FALSE(m_ws->isTimedOut());
}

struct TimeoutCase {
    // Receive or send time-out, the milliseconds given, the seconds and microseconds expected, and
    // the log text.
    bool receive;
    int milliseconds;
    long seconds;
    long microseconds;
    const char* logged;
};

// Names each case by kind and milliseconds.
void PrintTo(const TimeoutCase& c, std::ostream* os) {
    *os << (c.receive ? "receive " : "send ") << c.milliseconds;
}

class ZulWebSocketTimeouts : public ZulWebSocketTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ZulWebSocketTimeouts, SplitIntoSecondsAndMicroseconds) {
    const TimeoutCase& c = GetParam();
    Poco::Timespan span;
    if (c.receive) {
        m_ws->setReceiveTimeout(c.milliseconds);
        span = m_ws->getWebSocket()->getReceiveTimeout();
    } else {
        m_ws->setSendTimeout(c.milliseconds);
        span = m_ws->getWebSocket()->getSendTimeout();
    }
    // The kernel keeps socket time-outs in clock ticks (a few ms).
    EXPECT_NEAR(static_cast<double>(span.totalMicroseconds()),
                static_cast<double>(c.seconds * 1000000 + c.microseconds), 10000.0);
    // Receive time-outs are logged at debug priority, send time-outs at trace.
    EXPECT_TRUE(m_capture.channel().contains(logged(c.logged), c.receive ? Poco::Message::PRIO_DEBUG
                                                                         : Poco::Message::PRIO_TRACE))
        << m_capture.channel().dump();
}

// 1500 ms splits into 1 s and 500000 µs; 999 ms into 0 s and 999000 µs; 0 is logged as 0 s, 0 µs.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZulWebSocketTimeouts,
    ::testing::Values(TimeoutCase{true, 4000, 4, 0, "Setting receive timeout 4s, 0us"},
                      TimeoutCase{true, 1500, 1, 500000, "Setting receive timeout 1s, 500000us"},
                      TimeoutCase{true, 0, 0, 0, "Setting receive timeout 0s, 0us"},
                      TimeoutCase{false, 999, 0, 999000, "Setting send timeout 0s, 999000us"}));

// ---------------------------------------------------------------------------
// Two threads on one wrapper.

TEST_F(ZulWebSocketTest, PongAnswersAndSendsNeverInterleave) {
    // The receiving thread answers large PINGs while this thread sends large
    // frames; each frame must reach the peer whole.
    constexpr int kPings = 300;
    // 300 PINGs of 125 bytes against 300 frames of 100000 bytes, so PONGs and large sends overlap
    // on the socket.
    constexpr int kSends = 300;
    std::string ping = pattern(125, 'P');
    for (int i = 0; i < kPings; ++i) {
        m_server->sendPing(ping);
    }
    // "done" ends the receiving thread's loop: any result but 0 breaks it.
    m_server->sendText("done");
    std::atomic<int> pings{0};
    std::thread receiver([&] {
        std::vector<char> buffer(1024);
        for (;;) {
            int n = m_ws->receiveFrame(buffer.data(), static_cast<int>(buffer.size()));
            // 0 marks a control frame; counting them proves every PING was handled before "done".
            if (n == 0) {
                ++pings;
                continue;
            }
            break;
        }
    });
    std::string big = pattern(100000, 'B');
    for (int i = 0; i < kSends; ++i) {
        // ASSERT here returns from the test body with the receiver still running; it ends on
        // "done" anyway, and a joinable std::thread destroyed unjoined would call std::terminate.
        ASSERT_EQ(m_ws->sendBinaryFrame(big.data(), big.size()), static_cast<int>(big.size()));
    }
    receiver.join();
    EXPECT_EQ(pings.load(), kPings);
    int pongs = 0;
    int binaries = 0;
    // 600 frames in all; any interleaving of a PONG into a binary frame's bytes would break the
    // framing and fail the opcode or payload checks.
    for (int i = 0; i < kPings + kSends; ++i) {
        WsFrame frame;
        ASSERT_TRUE(m_server->readFrame(frame)) << i;
        if (frame.opcode == WsFrame::PONG) {
            EXPECT_EQ(frame.payload, ping);
            ++pongs;
        } else {
            ASSERT_EQ(frame.opcode, WsFrame::BINARY);
            EXPECT_EQ(frame.payload, big);
            ++binaries;
        }
    }
    EXPECT_EQ(pongs, kPings);
    EXPECT_EQ(binaries, kSends);
}

TEST_F(ZulWebSocketTest, InterruptReceiveWakesABlockedReaderAndKeepsSending) {
    // With 0 the receive has no time-out, so only the interrupt can end it.
    m_ws->setReceiveTimeout(0); // no time-out: only the interrupt can end the wait
    std::promise<int> result;
    std::thread reader([&] {
        try {
            // The promise carries either the result or the exception, so the main thread sees
            // whichever ended the reader.
            result.set_value(receive());
        } catch (...) {
            result.set_exception(std::current_exception());
        }
    });
    // The reader is in its receive once the peer has nothing to read yet;
    // the interrupt works whether or not it got there first.
    m_ws->interruptReceive();
    auto future = result.get_future();
    bool woke = future.wait_for(10s) == std::future_status::ready;
    if (!woke) {
        // Ending the stream frees a reader the interrupt missed, so join cannot hang.
        m_server->closeTcp(); // free the reader before failing
    }
    reader.join();
    ASSERT_TRUE(woke);
    // get rethrows anything the reader caught; the interrupted receive returns -1 and is not
    // logged as a shutdown by the peer.
    EXPECT_EQ(future.get(), -1);
    EXPECT_FALSE(m_capture.channel().contains("Connection shutdown by peer"));
    EXPECT_EQ(receive(), -1);
    // The owner's closing handshake still goes out.
    m_ws->close(false);
    WsFrame frame = nextFrame();
    EXPECT_EQ(frame.opcode, WsFrame::CLOSE);
    EXPECT_EQ(frame.closeStatus(), 1000);
}

// ---------------------------------------------------------------------------
// The send time-out: one deadline for the whole frame, whatever the peer
// takes of it on the way.

namespace {

// Far more than the loopback connection (and a TLS front) holds while the
// peer reads nothing or a trickle: at 8 KiB each 20 ms the frame would take
// more than a minute, so only the deadline can end its send in time.
constexpr size_t kStalledFrame = 32 * 1024 * 1024;
// One second for the whole 32 MiB frame.
constexpr int kSendDeadlineMs = 1000;

struct StallCase {
    // The case's name, whether the connection runs over TLS, and whether the peer reads a trickle
    // or nothing.
    const char* name;
    bool tls;
    bool trickle; // the peer takes a little now and then instead of nothing
};

// Names each stall case in gtest's output.
void PrintTo(const StallCase& c, std::ostream* os) {
    *os << c.name;
}

// A wrapper on the client side of a connection to the loopback peer, over
// plain TCP or TLS.
class ZulWebSocketSendDeadline : public ::testing::TestWithParam<StallCase> {
protected:
    void SetUp() override {
        // The cases run as the program does: SIGPIPE with its default
        // disposition and unblocked, then the program's own signal policy.
        // A TLS frame that runs out of time ends with its connection shut
        // down under the TLS library, whose next write on it (the rest of
        // the frame, the close alert) raises the signal on the writing
        // thread: without the policy the process would end there.
        struct sigaction byDefault {};
        // The previous disposition is saved into m_savedPipeAction and the previous mask into
        // m_savedSignals; TearDown puts both back.
        byDefault.sa_handler = SIG_DFL;
        sigemptyset(&byDefault.sa_mask);
        sigaction(SIGPIPE, &byDefault, &m_savedPipeAction);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_UNBLOCK, &set, &m_savedSignals);
        // Then the platform's own policy is applied, as the program applies it at start.
        zul::platform::ignoreBrokenPipe();
        zultest::LoopbackWebSocketPeer::Options options;
        Poco::Net::Context::Ptr context;
        if (GetParam().tls) {
            m_certificates = std::make_unique<zultest::TestCertificates>();
            m_keyPair = m_certificates->signedFor("localhost", {"localhost"}, {"127.0.0.1"});
            options.tls = &m_keyPair;
            context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "",
                                             m_certificates->caFile(), Poco::Net::Context::VERIFY_RELAXED);
        }
        m_peer = std::make_unique<zultest::LoopbackWebSocketPeer>(options);
        auto pair = m_peer->connectPair("/ws/test", context);
        ASSERT_TRUE(pair.client);
        ASSERT_TRUE(pair.server);
        m_server = pair.server;
        // The descriptor is read before release hands the socket to the wrapper; unsentBytes
        // queries it.
        m_fd = pair.client->impl()->sockfd();
        m_ws = std::make_unique<ZulWebSocket>(pair.client.release(), true, false, "label");
        // With 0 the receiving thread waits with no time-out, so only the end of the connection
        // ends it.
        m_ws->setReceiveTimeout(0); // only the end of the connection ends a receive
        m_capture.channel().clear();
    }

    void TearDown() override {
        // A receiver still blocked is freed by aborting the connection; a joinable std::thread
        // destroyed unjoined would call std::terminate.
        if (m_receiver.joinable()) {
            m_ws->abortConnection();
            m_receiver.join();
        }
        // The next case in this process meets the signal state it began
        // with, once nothing of this one can write any more.
        m_ws.reset();
        m_server.reset();
        m_peer.reset();
        sigaction(SIGPIPE, &m_savedPipeAction, nullptr);
        pthread_sigmask(SIG_SETMASK, &m_savedSignals, nullptr);
    }

    // A thread blocked in a receive on the wrapper, as the owners have.
    void startReceiver() {
        // The loop goes on through data and control frames, 0 or above, and stops on the first
        // negative result; an exception is reported as -3.
        m_receiver = std::thread([this] {
            std::vector<char> buffer(1024);
            int n = 0;
            do {
                try {
                    n = m_ws->receiveFrame(buffer.data(), static_cast<int>(buffer.size()));
                } catch (const Poco::Exception&) {
                    n = -3;
                }
            } while (n >= 0);
            // The promise is set once, after the loop, with the result that ended it.
            m_received.set_value(n);
        });
    }

    // Sends one frame of size bytes on a thread of its own: "sent",
    // "timeout", or what else ended it.
    std::future<std::string> sendAsync(size_t size) {
        // The frame is kept in the fixture, so it outlives the async task and the peer's copy can
        // be compared with it.
        m_frame = pattern(size, 'S');
        return std::async(std::launch::async, [this] {
            try {
                int sent = m_ws->sendBinaryFrame(m_frame.data(), m_frame.size());
                // A count other than the frame's size is reported as "result N", so a partial send
                // does not pass as "sent".
                return sent == static_cast<int>(m_frame.size()) ? std::string("sent")
                                                                : "result " + std::to_string(sent);
            } catch (const Poco::TimeoutException&) {
                return std::string("timeout");
            } catch (const Poco::Exception& e) {
                return "exception " + e.displayText();
            }
        });
    }

    // Bytes the client's socket has not got off its hands.
    int unsentBytes() const {
        // SIOCOUTQ gives the bytes still in the socket's send queue, not yet acknowledged; if the
        // ioctl fails the count stays 0.
        int queued = 0;
        ::ioctl(m_fd, SIOCOUTQ, &queued);
        return queued;
    }

    // Declared first, so it outlives the wrapper and captures what the wrapper logs as it is
    // destroyed.
    zultest::ScopedLogCapture m_capture{Poco::Message::PRIO_TRACE};
    std::unique_ptr<zultest::TestCertificates> m_certificates;
    zultest::KeyPair m_keyPair;
    struct sigaction m_savedPipeAction {};
    sigset_t m_savedSignals{};
    std::unique_ptr<zultest::LoopbackWebSocketPeer> m_peer;
    std::shared_ptr<WsPeerConnection> m_server;
    int m_fd = -1;
    std::unique_ptr<ZulWebSocket> m_ws;
    std::string m_frame;
    // Joined in the case or in TearDown, never left joinable at destruction.
    std::thread m_receiver;
    std::promise<int> m_received;
};

} // namespace

TEST_P(ZulWebSocketSendDeadline, APeerThatStopsOrTricklesCostsOneDeadlineAndEndsTheConnection) {
    // The deadline covers the whole frame, not each wait for room.
    m_ws->setSendTimeout(kSendDeadlineMs);
    startReceiver();
    if (GetParam().trickle) {
        // The peer takes 8 KiB each 20 ms, so 32 MiB would need 4096 reads, about 82 s, far past
        // the deadline.
        m_server->readTrickle(8 * 1024, 20ms);
        // The trickle reaches the peer (through the TLS front too).
        const std::string first = pattern(64 * 1024, 'F');
        // A first 64 KiB frame reaching the peer proves the trickle runs end to end, through the
        // TLS front too.
        ASSERT_EQ(m_ws->sendBinaryFrame(first.data(), first.size()), static_cast<int>(first.size()));
        ASSERT_TRUE(m_server->waitForBytesRead(first.size())) << m_server->bytesRead();
    } else {
        m_server->pauseReading();
    }
    std::future<std::string> sent = sendAsync(kStalledFrame);
    // Masking 32 MiB under ThreadSanitizer on loaded cores takes seconds
    // before the deadline's second starts to count.
    bool ended = sent.wait_for(zultest::kHangGuard * 6) == std::future_status::ready;
    if (!ended) {
        // Aborting frees a sender still blocked, so the future's destructor does not hang the
        // case.
        m_ws->abortConnection(); // free the sender before failing
    }
    ASSERT_TRUE(ended) << "the frame's send outlived its deadline";
    EXPECT_EQ(sent.get(), "timeout");
    EXPECT_TRUE(m_capture.channel().contains(m_ws->getName() + ": Frame of " + std::to_string(kStalledFrame) +
                                                 " bytes not sent within " + std::to_string(kSendDeadlineMs) +
                                                 " ms, closing the connection",
                                             Poco::Message::PRIO_ERROR))
        << m_capture.channel().dump();
    // The connection is over for the receiving thread too, and for later
    // sends; the peer sees it end.
    auto received = m_received.get_future();
    // The receiving thread must end with a negative result once the send has ended the connection.
    ASSERT_EQ(received.wait_for(zultest::kHangGuard), std::future_status::ready);
    EXPECT_LT(received.get(), 0);
    m_receiver.join();
    EXPECT_TRUE(m_ws->isShutdown());
    EXPECT_EQ(m_ws->sendFrame("after", 5), -1);
    // Reading again lets the peer take what is queued and see the connection end.
    m_server->resumeReading();
    EXPECT_TRUE(m_server->waitForEnd());
    m_ws->close(false);
    EXPECT_TRUE(m_ws->isClosed());
}

// The same fixture and setup, under its own suite, with the transports as its only parameters.
class ZulWebSocketSendRoom : public ZulWebSocketSendDeadline {};

TEST_P(ZulWebSocketSendRoom, AFrameThatFindsRoomWithinItsDeadlineGoesOutWhole) {
    // Far beyond what the frame needs once the peer reads again, even
    // through the TLS front of a sanitizer build.
    m_ws->setSendTimeout(600000);
    m_server->pauseReading();
    std::future<std::string> sent = sendAsync(16 * 1024 * 1024);
    // The send waits for room once the connection's buffers are full.
    ASSERT_TRUE(zultest::waitUntil([this] { return unsentBytes() > 256 * 1024; }));
    m_server->resumeReading();
    ASSERT_EQ(sent.wait_for(zultest::kHangGuard * 6), std::future_status::ready);
    EXPECT_EQ(sent.get(), "sent");
    WsFrame frame;
    // The peer unmasks 16 MiB, under ThreadSanitizer slowly.
    ASSERT_TRUE(m_server->readFrame(frame, zultest::kHangGuard * 6));
    EXPECT_EQ(frame.opcode, WsFrame::BINARY);
    EXPECT_TRUE(frame.masked);
    // EXPECT_TRUE on == keeps a failure from printing 16 MiB.
    EXPECT_TRUE(frame.payload == m_frame) << "the frame arrived changed";
    // A send that finished within its deadline leaves the wrapper usable, and close still sends a
    // CLOSE of 1000.
    EXPECT_FALSE(m_ws->isShutdown());
    m_ws->close(false);
    ASSERT_TRUE(m_server->readFrame(frame));
    EXPECT_EQ(frame.opcode, WsFrame::CLOSE);
    EXPECT_EQ(frame.closeStatus(), 1000);
}

// The deadline suite takes all four stall cases; its name generator gives each case its name.
INSTANTIATE_TEST_SUITE_P(
    Peers, ZulWebSocketSendDeadline,
    ::testing::Values(StallCase{"PlainStopped", false, false}, StallCase{"PlainTrickle", false, true},
                      StallCase{"TlsStopped", true, false}, StallCase{"TlsTrickle", true, true}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });
// The room suite needs only a stopped peer, once over each transport.
INSTANTIATE_TEST_SUITE_P(Transports, ZulWebSocketSendRoom,
                         ::testing::Values(StallCase{"Plain", false, false}, StallCase{"Tls", true, false}),
                         [](const ::testing::TestParamInfo<StallCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// The loopback peer's own answers and hook, which later tests rely on.

TEST(LoopbackWebSocketPeer, AnswersPingAndCloseAndEchoesWhenAsked) {
    zultest::LoopbackWebSocketPeer peer;
    auto pair = peer.connectPair("/echo?x=1");
    ASSERT_TRUE(pair.server);
    // The peer keeps the request's path with its query and the request's headers.
    EXPECT_EQ(pair.server->path(), "/echo?x=1");
    EXPECT_EQ(pair.server->headers().get("Upgrade", ""), "websocket");
    // With all three set, the peer answers a PING, echoes data and answers a CLOSE, which the rest
    // of the case checks.
    pair.server->setBehaviour({true, true, true});
    Poco::Net::WebSocket& client = *pair.client;
    client.setReceiveTimeout(Poco::Timespan(10, 0));
    char buffer[256];
    int flags = 0;

    client.sendFrame("abc", 3, Poco::Net::WebSocket::FRAME_FLAG_FIN | Poco::Net::WebSocket::FRAME_OP_PING);
    int n = client.receiveFrame(buffer, sizeof buffer, flags);
    // The low four bits of the flags are the opcode.
    EXPECT_EQ(flags & 0x0f, WsFrame::PONG);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "abc");

    client.sendFrame("hello", 5, Poco::Net::WebSocket::FRAME_TEXT);
    n = client.receiveFrame(buffer, sizeof buffer, flags);
    // The echo comes back as a single final text frame, so the flags equal FRAME_TEXT exactly.
    EXPECT_EQ(flags, Poco::Net::WebSocket::FRAME_TEXT);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "hello");

    client.shutdown(Poco::Net::WebSocket::WS_ENDPOINT_GOING_AWAY);
    n = client.receiveFrame(buffer, sizeof buffer, flags);
    EXPECT_EQ(flags & 0x0f, WsFrame::CLOSE);
    ASSERT_EQ(n, 2);
    // The CLOSE payload starts with the status in two bytes, high byte first; the peer answers
    // with the client's 1001.
    EXPECT_EQ((static_cast<uint8_t>(buffer[0]) << 8) | static_cast<uint8_t>(buffer[1]), 1001);
    WsFrame frame;
    // The peer also recorded every frame it got, in order: the PING, the text and the CLOSE.
    for (int opcode : {WsFrame::PING, WsFrame::TEXT, WsFrame::CLOSE}) {
        ASSERT_TRUE(pair.server->readFrame(frame));
        EXPECT_EQ(frame.opcode, opcode);
    }
}

TEST(LoopbackWebSocketPeer, HookAnswersPlainRequestsAndCanRefuseUpgrades) {
    zultest::LoopbackWebSocketPeer peer;
    // The hook returns true once it has answered the request itself; returning false lets the
    // upgrade go on.
    peer.setRequestHook([](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
        if (request.getURI() == "/ws/allowed") {
            return false;
        }
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_FORBIDDEN);
        response.send() << "no";
        return true;
    });
    // A refused upgrade reaches the client as a WebSocketException.
    EXPECT_THROW(peer.connectClient("/ws/refused"), Poco::Net::WebSocketException);
    auto pair = peer.connectPair("/ws/allowed");
    EXPECT_TRUE(pair.server);
    // Nothing is left waiting: the refused request made no connection, and connectPair already
    // took the allowed one.
    EXPECT_EQ(peer.waitForConnection(0ms), nullptr);
}
