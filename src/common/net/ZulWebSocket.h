// The owner of one open WebSocket: a name for log lines ("wSocket_<n>"), the
// peer as text, text and binary sends, time-outs in milliseconds, receives
// whose results tell data, a handled control frame, a closed wrapper and a
// peer that ended the connection apart, the answer to the peer's PING and
// CLOSE frames, and the closing handshake sent once.
//
// Threads. One thread receives while others send: every frame this wrapper
// writes (data, PONG, CLOSE) goes out under one send mutex, so frames never
// interleave. close() must not race a receive on another thread (on Linux
// closing a descriptor does not wake a blocked reader, and the number may be
// reused at once): stop the reader first (interruptReceive() wakes it, then
// join it), then close and delete the wrapper.
#pragma once

#include "common/core/ZulMutex.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/WebSocket.h>

#include <atomic>
#include <memory>
#include <string>

namespace zul {

class ZulWebSocket {
public:
    // Results of receiveFrame besides a payload length.
    static constexpr int ZUL_WS_CONTROL_FRAME = 0;  // a PING or PONG was handled
    static constexpr int ZUL_WS_CLOSED = -1;        // closed or shut down before the call, or refused
    static constexpr int ZUL_WS_PEER_SHUTDOWN = -2; // CLOSE, an empty message or the end of the stream

    // Takes ownership of the connected socket, also when the constructor
    // throws (a socket whose peer address cannot be read throws the
    // library's exception after the socket was deleted). clientSide: this
    // side opened the connection. The third argument is not used.
    ZulWebSocket(Poco::Net::WebSocket* socket, bool clientSide, bool unused, std::string label);
    // Closes a socket that is still open, without the closing handshake.
    virtual ~ZulWebSocket();
    ZulWebSocket(const ZulWebSocket&) = delete;
    ZulWebSocket& operator=(const ZulWebSocket&) = delete;

    // "host:port"; an IPv4 address mapped into IPv6 loses its "::ffff:".
    static std::string getAddressString(const Poco::Net::SocketAddress& address);
    static std::string getHostString(const Poco::Net::SocketAddress& address);
    static int getPortNumber(const Poco::Net::SocketAddress& address);

    virtual std::string getName();
    // Nothing when closed already. Unless withoutShutdown or shut down
    // already, sends the closing handshake first; then closes the socket.
    // When the handshake cannot be sent (the peer is gone) the socket is
    // closed all the same and the library's exception passes.
    virtual void close(bool withoutShutdown);
    // Whole seconds and microseconds of the milliseconds. 0 means no
    // time-out at all: a receive then blocks until a frame arrives.
    virtual void setSendTimeout(int milliseconds);
    virtual void setReceiveTimeout(int milliseconds);
    // Receives one message into the buffer (at most length bytes):
    //  > 0  the length of one complete payload (text or binary; a message
    //       sent in fragments is put together up to its final fragment);
    //    0  a PING (answered with a PONG of the same payload) or a PONG was
    //       handled, nothing is delivered;
    //   -1  closed or shut down before the call, receiving interrupted, or
    //       the connection refused (a fragmented message longer than the
    //       buffer, a broken fragment sequence, a time-out inside a
    //       fragmented message): logged, and a CLOSE with the reason sent;
    //   -2  the peer sent CLOSE (answered once with a CLOSE of our own), an
    //       empty message, or ended the TCP stream; the wrapper is then shut
    //       down.
    // A receive time-out sets the timed-out flag and throws
    // Poco::TimeoutException (by value); the wrapper stays usable. Other
    // library exceptions (a single frame longer than the buffer, a broken
    // connection) pass unchanged.
    virtual int receiveFrame(void* buffer, int length);
    // -1 when closed or shut down; otherwise one final text frame, and the
    // payload count the library reports. Library exceptions pass.
    virtual int sendFrame(const void* buffer, int length);
    // The same as one binary frame; -1 also for a length above INT_MAX.
    virtual int sendBinaryFrame(const void* buffer, unsigned long length);
    virtual std::string getSocketName();
    virtual std::string getLabel();
    // Nothing when shut down already. Sends the closing handshake (CLOSE,
    // status 1000) and marks the wrapper shut down: later sends and
    // receives return -1.
    virtual void shutdown();

    // Wakes a thread blocked in receiveFrame at once, without closing the
    // descriptor: the receiving half of the TCP connection is shut down, so
    // that receive (and every later one) returns -1. Sending, and the closing
    // handshake of a later close(false), still work. Never blocks.
    void interruptReceive();
    // Ends the TCP connection in both directions at once, without waiting
    // for the send mutex, so that a thread blocked in a send to a peer that
    // stopped reading (or in a receive) fails at once. Later sends and
    // receives return -1; close() then skips the closing handshake. The
    // descriptor stays open until close(). Never blocks.
    void abortConnection();

    // The wrapped library socket (for wait sets); owned by the wrapper.
    Poco::Net::WebSocket* getWebSocket() { return m_socket.get(); }
    std::string getAddress() const { return m_address; }
    std::string getHost() const { return m_host; }
    int getPort() const { return m_port; }
    bool isClientSide() const { return m_clientSide; }
    bool isTimedOut() const { return m_timedOut.load(); }
    bool isShutdown() const { return m_shutdown.load(); }
    bool isClosed() const { return m_closed.load(); }

    // Numbers the wrappers of the process; the first is 1.
    static std::atomic<int> s_socketCount;

protected:
    const std::string m_name;
    std::string m_address;
    std::string m_host;
    int m_port = 0;
    std::unique_ptr<Poco::Net::WebSocket> m_socket;
    const bool m_clientSide;
    const std::string m_label;
    // The last receiveFrame ended in a time-out.
    std::atomic<bool> m_timedOut{false};
    // The closing handshake was sent or the peer ended the connection.
    std::atomic<bool> m_shutdown{false};
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_receiveInterrupted{false};

private:
    enum class PeerEnd { CloseFrame, EmptyMessage, EndOfStream };

    int peerShutdown(PeerEnd how);
    int refuse(const std::string& reason, Poco::UInt16 status);
    // Answers a PING; under the send mutex and only while open.
    void sendPong(const void* payload, int length);
    // Sends a CLOSE unless shut down or closed; marks the wrapper shut down.
    // With bestEffort, library failures are logged at debug and swallowed.
    void sendClose(Poco::UInt16 status, bool bestEffort);
    int sendData(const void* buffer, int length, int flags);

    // Serialises every frame written to the socket, and close().
    ZulMutex m_sendMutex;
};

} // namespace zul
