/*
 * Support for the tunnel tests: it builds and parses tunnel frames, each an 8-byte header of type
 * and id, both little-endian, followed by the payload and carried in WebSocket binary frames.
 * TunnelTest plays the far end of the tunnel: peer() makes a loopback WebSocket peer once, and
 * connectTunnelSocket uses it to hand the client side to a tunnel role while keeping the server
 * end in server. Tests then send frames with send() and read replies with nextFrame or
 * nextTunnelFrame. framesBeforePong uses a PING with a unique payload as a barrier to collect what
 * the tunnel sent before it. SetUp records threads, started workers and open descriptors, and
 * TearDown releases everything before checking that all three are back to those values.
 */
#include "common/tunnel/TunnelTestSupport.h"

#include "common/config/ClientConfig.h"
#include "common/config/ZulSSLSupport.h"
#include "common/core/ZulThread.h"
#include "common/net/ZulWebSocket.h"
#include "support/ProcessHelpers.h"

#include <pthread.h>
#include <signal.h>

#include <map>
#include <thread>

namespace tunneltest {

namespace {

// Appends the low byte first, so 0x01020304 becomes the bytes 04 03 02 01.
void putLE32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

// Walks from the highest of the four bytes down, so the byte at position at ends up least
// significant; the caller must make sure at + 4 does not pass the end.
uint32_t getLE32(const std::string& in, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<uint8_t>(in[at + static_cast<size_t>(i)]);
    }
    return value;
}

} // namespace

// For example type 2, id 5 and payload "hi" give 02 00 00 00 05 00 00 00 followed by "hi".
std::string tunnelFrame(int type, uint32_t id, const std::string& payload) {
    std::string out;
    putLE32(out, static_cast<uint32_t>(type));
    putLE32(out, id);
    return out + payload;
}

// size is set even when the frame is rejected; a non-binary frame or one shorter than the 8-byte
// header comes back with valid false, and withPayload false avoids copying large payloads.
TunnelFrame parseTunnelFrame(const zultest::WsFrame& frame, bool withPayload) {
    TunnelFrame out;
    out.size = frame.payload.size();
    if (frame.opcode != zultest::WsFrame::BINARY || frame.payload.size() < 8) {
        return out;
    }
    out.type = static_cast<int32_t>(getLE32(frame.payload, 0));
    out.id = getLE32(frame.payload, 4);
    if (withPayload) {
        out.payload = frame.payload.substr(8);
    }
    out.valid = true;
    return out;
}

// Each needle must match a line after the one that matched the needle before it, so a line matches
// at most one needle; the search fails at the first needle not found.
bool linesInOrder(zultest::CaptureChannel& channel, const std::vector<std::string>& needles) {
    auto lines = channel.lines();
    size_t at = 0;
    for (const std::string& needle : needles) {
        while (at < lines.size() && lines[at].text.find(needle) == std::string::npos) {
            ++at;
        }
        if (at == lines.size()) {
            return false;
        }
        ++at;
    }
    return true;
}

// The TLS library reads its settings from the application object, as it
// does in the client.
TlsClientSetup::TlsClientSetup(const zultest::TestCertificates& certificates) {
    // The configuration names the test CA file as the client's caConfig and is loaded into the
    // application object before TLS support is set up.
    std::string path = m_dir.file("user.xml");
    zultest::writeFile(path, "<config><openSSL><client><caConfig>" + certificates.caFile() +
                                 "</caConfig></client></openSSL></config>\n");
    m_app.application().loadConfiguration(path);
    zul::ensureRegistered(zul::s_ignoreCertificateError, 2);
    // A failed set-up throws, so no test runs without a client context.
    if (!zul::initializeSSLSupport(nullptr)) {
        throw std::runtime_error("TLS set-up failed");
    }
    m_context = zul::newClientContext(false);
}

TlsClientSetup::~TlsClientSetup() = default;

void TunnelTest::SetUp() {
    // The owner of a tunnel runs on a library thread, which never takes
    // SIGPIPE; the test's thread plays the owner.
    sigset_t set;
    // Threads started from this thread afterwards inherit the blocked SIGPIPE, as POSIX threads
    // take the creating thread's signal mask.
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Some runtimes (ThreadSanitizer) start a thread of their own with the
    // process's first new thread; let that happen before looking.
    std::thread([] {}).join();
    // The snapshots are taken only after that first thread has run, so TearDown compares against a
    // settled state.
    m_descriptors = zultest::openDescriptorCount();
    m_threadsBefore = zultest::threadIdentities();
    m_workersBefore = zul::ZulThread::startedThreads();
    capture = std::make_unique<zultest::ScopedLogCapture>();
}

void TunnelTest::TearDown() {
    // The tunnel goes first, then the server end, the peer and the client context, and the log
    // capture goes last, after every step that may still log.
    destroyTunnel();
    server.reset();
    m_peer.reset();
    m_clientContext = nullptr;
    releaseExtras();
    capture.reset();
    // Every thread the case started has ended: the tunnel's workers, the
    // peer's and the services' threads. Threads of the process that end
    // meanwhile are no business of the case (the TLS send watch ends when
    // it has been idle a while; the thread joined above may still be
    // listed when SetUp looks), so the threads are compared by identity,
    // not counted.
    std::vector<std::string> left;
    EXPECT_TRUE(zultest::waitUntil([this, &left] {
        left = zultest::threadsNotIn(m_threadsBefore);
        return left.empty();
    })) << "threads the case started still run: "
        << testing::PrintToString(left);
    // And every worker the case started was joined, also one that ended on
    // its own.
    EXPECT_EQ(zul::ZulThread::startedThreads(), m_workersBefore);
    // An unchanged descriptor count shows that no socket or pipe of the case was left open.
    EXPECT_EQ(zultest::openDescriptorCount(), m_descriptors);
}

// The peer is made on the first call only; later calls return it unchanged and ignore their tls
// and clientContext arguments.
zultest::LoopbackWebSocketPeer& TunnelTest::peer(const zultest::KeyPair* tls,
                                                 Poco::Net::Context::Ptr clientContext) {
    if (!m_peer) {
        zultest::LoopbackWebSocketPeer::Options options;
        options.tls = tls;
        m_peer = std::make_unique<zultest::LoopbackWebSocketPeer>(options);
        m_clientContext = clientContext;
    }
    return *m_peer;
}

// For type 0 with ports 8080 and 17574 the path is "/ws/tunnel/abc/0/VHTun-1/8080/17574".
zul::ZulWebSocket* TunnelTest::connectTunnelSocket(int tunnelType, int serverPort, int clientPort) {
    std::string path = "/ws/tunnel/abc/" + std::to_string(tunnelType) + "/VHTun-1/" +
                       std::to_string(serverPort) + "/" + std::to_string(clientPort);
    // A peer made here, with no earlier call to peer(), is a plain peer with the default
    // arguments.
    auto pair = peer().connectPair(path, m_clientContext);
    EXPECT_NE(pair.server, nullptr);
    server = pair.server;
    // The client's descriptor is kept in webSocketFd before the released socket passes to the
    // ZulWebSocket.
    webSocketFd = pair.client->impl()->sockfd();
    auto* webSocket = new zul::ZulWebSocket(pair.client.release(), true, false, "tunnel");
    webSocket->setReceiveTimeout(4000);
    return webSocket;
}

zul::ZulTunnelServerInterface* TunnelTest::startServerRole(uint16_t port) {
    // The server role connects as tunnel type 0 and the client role as type 1; tunnel.reset
    // destroys any tunnel set before.
    auto* role =
        new zul::ZulTunnelServerInterface("abc", "VHTun-1", port, connectTunnelSocket(0, port, 17574));
    tunnel.reset(role);
    return role;
}

zul::ZulTunnelClientInterface* TunnelTest::startClientRole(uint16_t port) {
    auto* role =
        new zul::ZulTunnelClientInterface("abc", "VHTun-1", port, connectTunnelSocket(1, 17570, port));
    tunnel.reset(role);
    return role;
}

void TunnelTest::destroyTunnel() {
    tunnel.reset();
}

zultest::WsFrame TunnelTest::nextFrame(std::chrono::milliseconds timeout) {
    zultest::WsFrame frame;
    // An opcode of -1 marks a frame that was never filled because the read failed.
    frame.opcode = -1;
    EXPECT_TRUE(server->readFrame(frame, timeout)) << "no frame from the tunnel";
    return frame;
}

TunnelFrame TunnelTest::nextTunnelFrame(std::chrono::milliseconds timeout) {
    zultest::WsFrame frame = nextFrame(timeout);
    TunnelFrame parsed = parseTunnelFrame(frame);
    EXPECT_TRUE(parsed.valid) << "opcode " << frame.opcode << ", " << frame.payload.size() << " bytes";
    return parsed;
}

std::vector<zultest::WsFrame> TunnelTest::framesBeforePong(std::chrono::milliseconds timeout) {
    // Each call uses a fresh payload, "barrier-1", then "barrier-2", so a late PONG from an
    // earlier barrier cannot end this one.
    std::string token = "barrier-" + std::to_string(++m_pingCount);
    server->sendPing(token);
    std::vector<zultest::WsFrame> before;
    for (;;) {
        zultest::WsFrame frame;
        if (!server->readFrame(frame, timeout)) {
            ADD_FAILURE() << "no PONG for " << token;
            return before;
        }
        // A PONG with another payload is not the barrier and is returned among the frames.
        if (frame.opcode == zultest::WsFrame::PONG && frame.payload == token) {
            return before;
        }
        before.push_back(frame);
    }
}

void TunnelTest::send(int type, uint32_t id, const std::string& payload) {
    server->sendBinary(tunnelFrame(type, id, payload));
}

void TunnelTest::expectEcho(uint32_t id, const std::string& text) {
    send(kData, id, text);
    TunnelFrame echoed = nextTunnelFrame();
    EXPECT_EQ(echoed.type, kData);
    EXPECT_EQ(echoed.id, id);
    EXPECT_EQ(echoed.payload, text);
}

// Before the barrier exactly one frame must come: a Close for id that carries only the 8-byte
// header.
void TunnelTest::expectOnlyClose(uint32_t id) {
    auto frames = framesBeforePong();
    ASSERT_EQ(frames.size(), 1u);
    TunnelFrame close = parseTunnelFrame(frames[0]);
    EXPECT_EQ(close.type, kClose);
    EXPECT_EQ(close.id, id);
    EXPECT_EQ(close.size, 8u);
}

// The role's own lines come first, then the three shared teardown lines in this order, and after
// them a WebSocket CLOSE with status 1000.
void TunnelTest::expectTeardown(const std::vector<std::string>& roleLines) {
    std::vector<std::string> lines = roleLines;
    lines.insert(lines.end(), {"VHTun-1: ZulTunnelInterface getting deleted",
                               "VHTun-1: Shutting down tunnel connection to 127.0.0.1",
                               "VHTun-1: Peer socket is shutdown"});
    EXPECT_TRUE(linesInOrder(capture->channel(), lines)) << capture->channel().dump();
    zultest::WsFrame close = nextFrame();
    EXPECT_EQ(close.opcode, zultest::WsFrame::CLOSE);
    EXPECT_EQ(close.closeStatus(), 1000);
}

void TunnelTest::expectTwoFramesInOneWriteDelivered(zultest::TcpEchoService& echo) {
    send(kOpen, 1);
    send(kOpen, 2);
    ASSERT_TRUE(echo.waitForOpen(2));
    // Both frames go out in one raw write, so the tunnel must split two frames that arrive in a
    // single read.
    server->sendRaw(zultest::encodeWsFrame(zultest::WsFrame::BINARY, tunnelFrame(kData, 1, "one")) +
                    zultest::encodeWsFrame(zultest::WsFrame::BINARY, tunnelFrame(kData, 2, "two")));
    std::map<uint32_t, std::string> echoed;
    // Echoes may come back in pieces, so frames are gathered until "one" and "two" together reach
    // 6 bytes.
    while (echoed[1].size() + echoed[2].size() < 6) {
        TunnelFrame frame = nextTunnelFrame();
        if (frame.type != kData) {
            ADD_FAILURE() << "frame of type " << frame.type;
            break;
        }
        echoed[frame.id] += frame.payload;
    }
    EXPECT_EQ(echoed, (std::map<uint32_t, std::string>{{1, "one"}, {2, "two"}}));
}

bool TunnelTest::tunnelStopped() const {
    return tunnel->isStopRequested();
}

void TunnelTest::carryEchoStreams(zultest::TcpEchoService& echo, int count, size_t minBytes,
                                  size_t maxBytes) {
    constexpr size_t kMaxPayload = kMaxFrame - 8;
    // Slot 0 is unused so that a connection's id is also its index; count 3 gives 4 slots.
    const size_t ids = static_cast<size_t>(count) + 1;
    for (int id = 1; id <= count; ++id) {
        send(kOpen, static_cast<uint32_t>(id));
    }
    ASSERT_TRUE(echo.waitForOpen(static_cast<size_t>(count)));

    // A fixed seed makes the stream lengths and contents repeat from run to run.
    zultest::RandomBytes random(20240601);
    std::vector<size_t> lengths(ids, 0);
    std::vector<size_t> left(ids, 0);
    for (size_t id = 1; id < ids; ++id) {
        lengths[id] = left[id] = random.pick(minBytes, maxBytes);
    }
    std::vector<zultest::StreamDigest> sent(ids);
    std::vector<zultest::StreamDigest> received(ids);
    std::vector<std::string> problems;
    std::thread reader([&] {
        const auto deadline = std::chrono::steady_clock::now() + 300s;
        size_t complete = 0;
        // complete counts streams whose echoed length has reached the length sent, and the loop
        // ends when all of them have or after 300 seconds.
        while (complete + 1 < ids && std::chrono::steady_clock::now() < deadline) {
            zultest::WsFrame frame;
            // The one-second read limit lets the loop check the deadline and whether the
            // connection ended.
            if (!server->readFrame(frame, 1s)) {
                if (server->ended()) {
                    problems.push_back("the tunnel ended the connection");
                    return;
                }
                continue;
            }
            // The payload is digested where it is.
            TunnelFrame parsed = parseTunnelFrame(frame, false);
            // Data must arrive masked, as RFC 6455 requires of frames sent from the client side of
            // a WebSocket.
            if (!parsed.valid || parsed.type != kData || parsed.id == 0 || parsed.id >= ids ||
                !frame.masked) {
                problems.push_back("unexpected frame: opcode " + std::to_string(frame.opcode) + ", type " +
                                   std::to_string(parsed.type) + ", id " + std::to_string(parsed.id));
                continue;
            }
            if (parsed.size > kMaxFrame) {
                problems.push_back("frame of " + std::to_string(parsed.size) + " bytes");
            }
            zultest::StreamDigest& digest = received[parsed.id];
            // Noting completeness before adding counts each stream once, even if more bytes
            // follow.
            bool wasComplete = digest.length >= lengths[parsed.id];
            digest.add(frame.payload.data() + 8, frame.payload.size() - 8);
            if (!wasComplete && digest.length >= lengths[parsed.id]) {
                ++complete;
            }
        }
    });
    // Round robin over the connections, with a bounded amount queued at the
    // peer; a quarter of the frames carry the largest payload.
    bool more = true;
    while (more) {
        more = false;
        for (size_t id = 1; id < ids; ++id) {
            if (left[id] == 0) {
                continue;
            }
            more = true;
            // One pick in four, on average, uses the largest payload, and the rest use 1 to
            // kMaxPayload bytes; the cap by the bytes left makes a stream's last frame shorter.
            size_t size = random.pick(0, 3) == 0 ? kMaxPayload : random.pick(1, kMaxPayload);
            size = std::min(size, left[id]);
            std::string frame = tunnelFrame(kData, static_cast<uint32_t>(id));
            random.append(frame, size);
            sent[id].add(frame.data() + 8, size);
            left[id] -= size;
            server->sendBinary(frame);
            // No more frames are sent until less than 8 MiB waits at the peer, with up to 300
            // seconds to get there.
            if (!server->waitForQueueBelow(8 * 1024 * 1024, 300s)) {
                ADD_FAILURE() << "the tunnel stopped taking frames";
                more = false;
                break;
            }
        }
    }
    // Joined before problems and received are read, since the reader thread writes them.
    reader.join();
    EXPECT_TRUE(problems.empty()) << problems.size() << " problems, first: " << problems.front();
    for (size_t id = 1; id < ids; ++id) {
        EXPECT_EQ(received[id], sent[id])
            << "connection " << id << ": " << received[id].length << " of " << sent[id].length << " bytes";
    }
    for (int id = 1; id <= count; ++id) {
        send(kClose, static_cast<uint32_t>(id));
    }
    // waitForOpen(0) waits until the echo service has no open connection left.
    EXPECT_TRUE(echo.waitForOpen(0));
    // Nothing answers a Close from the peer.
    EXPECT_TRUE(framesBeforePong().empty());
}

} // namespace tunneltest
