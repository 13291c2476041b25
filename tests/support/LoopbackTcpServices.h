// Local TCP services and clients on 127.0.0.1 for tests that carry TCP
// connections through something (port tunnels):
//
//   zultest::TcpEchoService echo;          // listening at once
//   zultest::TcpTestClient client(echo.port());
//   client.sendAll("abc");
//   EXPECT_EQ(client.readExactly(3), "abc");
//
// - TcpEchoService: writes back what it reads. Each connection reads and
//   writes on separate threads with a queue between them, so it keeps
//   reading while its own writes wait, and never waits on itself. Its
//   first connections may be sinks instead: accepted and never read (a
//   local program that stopped reading), for tests that need both behind
//   one port.
// - unusedLoopbackPort(): a port where nothing listens, free for a test
//   to listen on;
// - refusingPort(): a port that refuses every connection while the test
//   process runs; UnansweredConnectPort: one where a connect is never
//   answered.
// - TcpTestClient: one connection with the closes a test needs (normal,
//   half-close, abortive with a reset).
// - runEchoStreams(): clients in parallel, each writing its own random
//   stream while a second thread reads the echo, checked by length and
//   checksum.
//
// Every wait takes a deadline; destructors end every connection and thread
// they started.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace zultest {

using namespace std::chrono_literals;

// Length and an FNV-style 64-bit hash of a byte stream fed in pieces of any
// size: the stream is taken in 8-byte words, so the result depends only on
// the bytes and their order (and the sanitizer builds look at an eighth of
// the accesses a byte-wise hash makes).
struct StreamDigest {
    uint64_t length = 0;
    uint64_t hash = 14695981039346656037ull;

    void add(const char* data, size_t size);
    void add(const std::string& bytes) { add(bytes.data(), bytes.size()); }
    bool operator==(const StreamDigest& other) const {
        return length == other.length && hash == other.hash && m_word == other.m_word;
    }
    bool operator!=(const StreamDigest& other) const { return !(*this == other); }

private:
    void mix(uint64_t word) { hash = (hash ^ word) * 1099511628211ull; }
    uint64_t m_word = 0; // the bytes of an unfinished word
};

// A reproducible stream of random bytes.
class RandomBytes {
public:
    explicit RandomBytes(uint64_t seed) : m_engine(seed) {}
    std::string next(size_t size);
    // Appends size random bytes to out.
    void append(std::string& out, size_t size);
    // A size in [low, high].
    size_t pick(size_t low, size_t high);

private:
    std::mt19937_64 m_engine;
};

class TcpEchoService {
public:
    // The first sinks accepted connections are never read.
    explicit TcpEchoService(size_t sinks = 0);
    ~TcpEchoService();
    TcpEchoService(const TcpEchoService&) = delete;
    TcpEchoService& operator=(const TcpEchoService&) = delete;

    uint16_t port() const { return m_port; }
    // Connections accepted so far (sinks included), and the echo
    // connections whose client has not ended its side yet.
    size_t acceptedCount() const;
    size_t openCount() const;
    // Bytes read from all connections.
    uint64_t receivedBytes() const;
    bool waitForAccepted(size_t count, std::chrono::milliseconds timeout = 10s) const;
    bool waitForOpen(size_t count, std::chrono::milliseconds timeout = 10s) const;
    // Sink connections whose client has ended them, and a wait for their
    // number. The end shows only once what the client sent before it was
    // read: the wait reads and drops it (a sink reads only then).
    size_t sinksEnded() const;
    bool waitForSinksEnded(size_t count, std::chrono::milliseconds timeout = 10s) const;

    struct State;

private:
    std::shared_ptr<State> m_state;
    uint16_t m_port = 0;
};

// A port on 127.0.0.1 that nothing listens on (it was free a moment ago),
// for a test that will listen on it itself; outside the ports the kernel
// gives outgoing connections, so no other test's connection takes it.
uint16_t unusedLoopbackPort();

// A port on 127.0.0.1 that refuses connections while this object lives: it
// stays bound without listening, so no other program takes it, and a
// connect to it can never meet itself (the kernel does not hand out a
// bound port as a connection's own port).
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// The port of a RefusingPort kept for the rest of the process.
uint16_t refusingPort();

// A port on 127.0.0.1 where a connect is never answered while this object
// lives: its listener never accepts and its queue is full (one connection
// waits in it), so the kernel drops every further connect's SYN and the
// connecting side waits until its own time-out or its retries run out.
class UnansweredConnectPort {
public:
    // std::runtime_error when the queue cannot be filled.
    UnansweredConnectPort();
    ~UnansweredConnectPort();
    UnansweredConnectPort(const UnansweredConnectPort&) = delete;
    UnansweredConnectPort& operator=(const UnansweredConnectPort&) = delete;
    uint16_t port() const { return m_port; }

private:
    int m_listener = -1;
    int m_queued = -1; // the connection that fills the queue
    uint16_t m_port = 0;
};
// A non-blocking listening socket on 127.0.0.1 at an ephemeral port, whose
// number goes to port; std::runtime_error when that fails.
int listenOnLoopback(uint16_t& port);
// A blocking socket connected to 127.0.0.1:port, or -1 (errno set).
int connectToLoopback(uint16_t port);
// Closes with SO_LINGER 0, so that the other side sees a reset.
void closeWithReset(int fd);

class TcpTestClient {
public:
    // Connects to 127.0.0.1:port; std::runtime_error when that fails.
    explicit TcpTestClient(uint16_t port);
    ~TcpTestClient();
    TcpTestClient(const TcpTestClient&) = delete;
    TcpTestClient& operator=(const TcpTestClient&) = delete;

    int fd() const { return m_fd; }
    // False at the deadline or when the connection failed.
    bool sendAll(const std::string& bytes, std::chrono::milliseconds timeout = 10s);
    // Exactly size bytes, or what arrived before the end or the deadline.
    std::string readExactly(size_t size, std::chrono::milliseconds timeout = 10s);
    // Everything until the other side ends the connection; ended tells
    // whether it did (by a FIN or a reset) before the deadline.
    std::string readToEnd(std::chrono::milliseconds timeout = 10s, bool* ended = nullptr);
    // Ends the sending side (FIN); reading goes on.
    void halfClose();
    // Closes with SO_LINGER 0, so the other side sees a reset.
    void abortiveClose();
    void close();

private:
    int m_fd = -1;
};

struct EchoStreamResult {
    StreamDigest sent;
    StreamDigest received;
    std::string error; // empty when the whole echo arrived
};

// Runs count clients against 127.0.0.1:port at once. Client i writes a
// random stream of minBytes to maxBytes (seeded with seed + i) in pieces of
// random size, while a second thread reads until as many bytes came back;
// then it closes. Returns when every client ended, or at the deadline.
std::vector<EchoStreamResult> runEchoStreams(uint16_t port, int count, size_t minBytes, size_t maxBytes,
                                             uint64_t seed, std::chrono::milliseconds timeout = 60s);

} // namespace zultest
