// A scriptable WebSocket peer on 127.0.0.1 for tests: a Poco HTTP server on
// an ephemeral port that accepts WebSocket upgrades and lets the test write
// raw frames of any kind and read what the other side sent.
//
//     zultest::LoopbackWebSocketPeer peer;                 // listening at once
//     auto pair = peer.connectPair("/ws/desktop/native-ctrl/abc");
//     zul::ZulWebSocket ws(pair.client.release(), true, false, "label");
//     pair.server->sendPing("abc");                        // queued, returns at once
//     char buf[64];
//     EXPECT_EQ(ws.receiveFrame(buf, sizeof buf), 0);      // PING answered
//     zultest::WsFrame pong;
//     ASSERT_TRUE(pair.server->readFrame(pong));           // the PONG, unmasked
//     EXPECT_EQ(pong.opcode, zultest::WsFrame::PONG);
//
// Writing: every send* call only queues bytes; a writer thread of the
// connection writes them in order, so a test may queue a 32 MiB frame and
// then receive it on the same thread. flush() waits until the queue is out.
// Server frames are unmasked unless asked otherwise; sendRaw() writes any
// bytes at all (broken headers, a frame split across writes, ...).
//
// Reading: a reader thread of the connection parses every frame the other
// side sends (client frames are masked; the payload comes unmasked) into a
// queue that readFrame() takes from. With setBehaviour() the reader can also
// answer PINGs, answer a CLOSE once, or echo data frames by itself; the
// default is fully scripted (no answers at all, so "CLOSE without answer").
//
// Ending: closeTcp() ends the TCP stream without a CLOSE frame (FIN);
// resetTcp() aborts it (RST). Both act after the writes queued before them.
//
// A server that stops reading: pauseReading() makes the reader leave the
// socket alone (the other side's sends then fill the TCP buffers and
// block) until resumeReading(). readTrickle() makes a slow reader instead,
// one that takes a few bytes now and then and so keeps each of the other
// side's writes going.
//
// TLS: built with Options{&keyPair} (a tests/support/TestCertificates pair)
// clients reach the peer through a TLS front (support/TlsFront.h) at
// port(); connectClient() and connectPair() then need the client's TLS
// context. What one send* call writes goes out in one TLS write, so the
// bytes of one sendRaw() travel in one TLS record when they fit (16 KiB).
// closeTcp() ends the client's TCP stream without TLS close_notify,
// resetTcp() resets it; clientAddress() is then the front's address.
//
// Plain HTTP: setRequestHook() sees every request first; return true when it
// answered the request itself (to serve other paths, or refuse an upgrade).
//
// Every wait takes a deadline; the destructor stops the server and ends
// every connection and thread it started.
#pragma once

#include "support/TestCertificates.h"
#include "support/TlsFront.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/WebSocket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Poco {
class ThreadPool;
namespace Net {
class HTTPServer;
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Net
} // namespace Poco

namespace zultest {

using namespace std::chrono_literals;

// One frame as it was on the wire.
struct WsFrame {
    enum Opcode : int { CONT = 0, TEXT = 1, BINARY = 2, CLOSE = 8, PING = 9, PONG = 10 };
    bool fin = true;
    int opcode = TEXT;
    bool masked = false;
    std::string payload; // unmasked
    // The status of a CLOSE frame, or -1 when its payload holds none.
    int closeStatus() const;
};

// The wire form of one frame (fin, opcode, optional mask, payload).
std::string encodeWsFrame(int opcode, const std::string& payload, bool fin = true, bool mask = false);
// The payload of a CLOSE frame: the status in network order, then reason.
std::string closePayload(int status, const std::string& reason = "");

// What a connection's reader does by itself with the frames it receives.
struct WsPeerBehaviour {
    bool answerPing = false;  // PONG with the same payload
    bool answerClose = false; // one CLOSE echoing the status
    bool echoData = false;    // every text, binary or continuation frame as is
};

class WsPeerConnection {
public:
    WsPeerConnection(const Poco::Net::WebSocket& socket, std::string path,
                     const Poco::Net::NameValueCollection& headers);
    ~WsPeerConnection();
    WsPeerConnection(const WsPeerConnection&) = delete;
    WsPeerConnection& operator=(const WsPeerConnection&) = delete;

    // The request path and headers of the upgrade.
    const std::string& path() const { return m_path; }
    const Poco::Net::NameValueCollection& headers() const { return m_headers; }
    // The other side's address as "host:port".
    std::string clientAddress() const;

    void sendRaw(std::string bytes);
    void sendFrame(int opcode, const std::string& payload, bool fin = true, bool mask = false);
    void sendText(const std::string& payload) { sendFrame(WsFrame::TEXT, payload); }
    void sendBinary(const std::string& payload) { sendFrame(WsFrame::BINARY, payload); }
    void sendPing(const std::string& payload = "") { sendFrame(WsFrame::PING, payload); }
    void sendPong(const std::string& payload = "") { sendFrame(WsFrame::PONG, payload); }
    // A CLOSE with the status (and reason); a negative status sends a CLOSE
    // without payload.
    void sendClose(int status = 1000, const std::string& reason = "");
    // One message in several frames: the first with opcode, the rest as
    // continuation frames, FIN on the last only.
    void sendFragmented(int opcode, const std::vector<std::string>& parts);
    void closeTcp();
    void resetTcp();
    // Waits until every queued write is out; false at the deadline or when
    // a write failed (the other side is gone).
    bool flush(std::chrono::milliseconds timeout = 10s);
    // Waits until fewer than bytes queued bytes are not written yet (for
    // senders that keep a bounded amount in flight); false at the deadline
    // or when a write failed.
    bool waitForQueueBelow(size_t bytes, std::chrono::milliseconds timeout = 10s);

    // Stops and restarts the reader: while paused nothing is read from the
    // socket (and no PING or CLOSE is answered).
    void pauseReading();
    void resumeReading();
    // A peer that reads a trickle: at most bytes every period, until
    // resumeReading() (or pauseReading()).
    void readTrickle(size_t bytes, std::chrono::milliseconds period);
    // Every byte the reader took from the socket so far, and a wait until
    // at least bytes were taken (false at the deadline).
    uint64_t bytesRead() const;
    bool waitForBytesRead(uint64_t bytes, std::chrono::milliseconds timeout = 10s);

    // The next frame the other side sent; false at the deadline or once the
    // stream ended and every frame was taken.
    bool readFrame(WsFrame& frame, std::chrono::milliseconds timeout = 10s);
    // Waits until the other side ended the TCP stream (or reset it).
    bool waitForEnd(std::chrono::milliseconds timeout = 10s);
    bool ended() const;
    void setBehaviour(const WsPeerBehaviour& behaviour);

    // Ends both threads and closes the socket now (also done by the
    // destructor and by the peer's destructor).
    void shutdownNow();

private:
    struct State;
    std::string m_path;
    Poco::Net::NameValueCollection m_headers;
    std::shared_ptr<State> m_state;
};

class LoopbackWebSocketPeer {
public:
    using RequestHook = std::function<bool(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&)>;

    struct Options {
        const KeyPair* tls = nullptr; // TLS with this certificate when set
    };

    LoopbackWebSocketPeer();
    explicit LoopbackWebSocketPeer(const Options& options);
    ~LoopbackWebSocketPeer();
    LoopbackWebSocketPeer(const LoopbackWebSocketPeer&) = delete;
    LoopbackWebSocketPeer& operator=(const LoopbackWebSocketPeer&) = delete;

    uint16_t port() const { return m_port; }
    bool secure() const { return m_tlsFront != nullptr; }
    // "127.0.0.1:<port>".
    std::string address() const;
    void setRequestHook(RequestHook hook);

    // The next accepted WebSocket connection; null at the deadline.
    std::shared_ptr<WsPeerConnection> waitForConnection(std::chrono::milliseconds timeout = 10s);
    // A client-side library WebSocket to this peer, handshake done (the
    // library's exception when the upgrade is refused). A TLS peer needs
    // the client's context (std::invalid_argument without one).
    std::unique_ptr<Poco::Net::WebSocket> connectClient(const std::string& path = "/ws",
                                                        Poco::Net::Context::Ptr clientContext = nullptr);

    struct Pair {
        std::unique_ptr<Poco::Net::WebSocket> client;
        std::shared_ptr<WsPeerConnection> server;
    };
    // connectClient and waitForConnection together; server is null when the
    // peer did not see the connection in time.
    Pair connectPair(const std::string& path = "/ws", Poco::Net::Context::Ptr clientContext = nullptr);

    // Internal: what the server's handler threads share with the peer.
    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<Poco::ThreadPool> m_pool;
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
    uint16_t m_port = 0;
    std::unique_ptr<TlsFront> m_tlsFront;
};

} // namespace zultest
