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
    // The send time-out is one deadline for each whole frame this wrapper
    // writes (data, PONG, CLOSE): header and payload, all partial writes
    // together, from the first byte to the last. A peer that stops reading
    // or takes a trickle cannot stretch it. When it passes, the send throws
    // Poco::TimeoutException after one error line, and the connection is
    // over: it is shut down in both directions (as abortConnection), so
    // the thread receiving on it sees the end too, and later sends and
    // receives return -1. 0: no limit. A new wrapper starts with the
    // socket's own send time-out (none for an accepted socket).
    virtual void setSendTimeout(int milliseconds);
    virtual void setReceiveTimeout(int milliseconds);
    // The longest time one frame may take from its first byte to its last.
    // Negative (the default): the receive time-out; 0: no limit.
    void setFrameDeadline(int milliseconds);
    // Receives one message into the buffer (at most length bytes):
    //  > 0  the length of one complete payload (text or binary; a message
    //       sent in fragments is put together up to its final fragment);
    //    0  a PING (answered with a PONG of the same payload) or a PONG was
    //       handled, nothing is delivered;
    //   -1  closed or shut down before the call, receiving interrupted, or
    //       the connection failed (see below);
    //   -2  the peer sent CLOSE (answered once with a CLOSE of our own), an
    //       empty message, or ended the TCP stream (also inside a frame);
    //       the wrapper is then shut down.
    // A receive time-out that passes before the first byte of a frame sets
    // the timed-out flag and throws Poco::TimeoutException (by value); the
    // wrapper stays usable. Once a frame has begun the stream is in step
    // only when the frame is read to its end, so a frame must complete
    // within the frame deadline. When it does not, or it breaks the protocol
    // (reserved bits, a control frame above 125 bytes, a broken fragment
    // sequence), or a message does not fit the buffer, or a text message is
    // not valid UTF-8, the connection is failed: one error line, a CLOSE
    // with the reason (1008, 1002, 1009, 1007), the socket shut down, -1;
    // later receives return -1 and no byte of that frame is ever returned.
    // A single frame longer than the buffer fails the connection the same
    // way and then throws Poco::Net::WebSocketException (payload too big),
    // as the library did. Other library exceptions (a reset connection)
    // pass unchanged; inside a frame they also end the wrapper.
    virtual int receiveFrame(void* buffer, int length);
    // -1 when closed or shut down; otherwise one final text frame, and the
    // payload length once the whole frame is out. A send past the send
    // time-out throws (see setSendTimeout); a failed write throws the
    // library's exception for the error, and when part of the frame went
    // out already the wrapper is shut down, since the stream is out of
    // step.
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
    // handshake of a later close(false), still work. Never blocks (a close
    // under way on another thread is waited for only while it releases the
    // descriptor; after that there is nothing to wake). May be called while
    // another thread closes the wrapper, not once it is deleted.
    void interruptReceive();
    // Ends the TCP connection in both directions at once, without waiting
    // for the send mutex, so that a thread blocked in a send to a peer that
    // stopped reading (or in a receive) fails at once. Later sends and
    // receives return -1; close() then skips the closing handshake. The
    // descriptor stays open until close(). Never blocks, and may meet a
    // close on another thread, as interruptReceive().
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
    // How a read of a frame's bytes ended.
    enum class ReadEnd { Complete, EndOfStream, Deadline, Interrupted };
    struct FrameHeader;
    class DeadlineGuard;

    int peerShutdown(PeerEnd how);
    // Fails the connection: logs reason, sends a CLOSE with status, shuts
    // the socket down; -1.
    int failConnection(const std::string& reason, Poco::UInt16 status);
    // How a frame that did not complete ends the wrapper.
    int frameBroken(ReadEnd end, const DeadlineGuard& deadline);
    // A library failure inside a frame: the wrapper ends, nothing is sent.
    void failAfterError(const Poco::Exception& e);
    // Up to size bytes of the stream (the bytes the handshake read ahead
    // first); 0 at its end. Library exceptions pass.
    int readSome(char* target, int size);
    // Exactly size bytes of a frame that has begun, within its deadline.
    ReadEnd readFully(char* target, size_t size, DeadlineGuard& deadline);
    // Reads the header of the next frame into frame; false with the result
    // receiveFrame returns when there is no frame to go on with.
    bool readHeader(FrameHeader& frame, DeadlineGuard& deadline, bool inMessage, int& result);
    // Answers a PING; under the send mutex and only while open.
    void sendPong(const void* payload, int length);
    // Sends a CLOSE unless shut down or closed; marks the wrapper shut down.
    // With bestEffort, library failures are logged at debug and swallowed.
    void sendClose(Poco::UInt16 status, bool bestEffort);
    int sendData(const void* buffer, int length, int flags);
    // Writes one whole frame within the send time-out; the caller holds the
    // send mutex and has checked that the wrapper is open.
    void writeFrame(const void* payload, size_t length, int flags);
    // The plain-TCP frame writer: non-blocking writes and waits for room
    // with the time that is left.
    void writePlainFrame(const std::string& header, const char* payload, size_t length, int limitMs);
    // A TLS frame goes through the library's TLS stream under a watch that
    // shuts the connection down at the deadline.
    void writeTlsFrame(const void* payload, size_t length, int flags, int limitMs);
    // The frame (of payloadSize bytes) did not go out within limitMs: ends
    // the connection, throws.
    [[noreturn]] void sendDeadlinePassed(size_t payloadSize, int limitMs);

    // What setReceiveTimeout asked for, restored after a frame that needed
    // its own deadline.
    std::atomic<int> m_receiveTimeoutMs{0};
    std::atomic<int> m_frameDeadlineMs{-1};
    // The deadline of one frame send; 0: none.
    std::atomic<int> m_sendTimeoutMs{0};

    // Closes the socket and marks the wrapper closed; the caller holds the
    // send mutex.
    void closeSocket();

    // Lock order: m_sendMutex before m_descriptorMutex (close() takes
    // both); abortConnection() and interruptReceive() take only the second.
    // Serialises every frame written to the socket, and close().
    ZulMutex m_sendMutex;
    // Guards the descriptor's lifetime, nothing else: close() holds it
    // while it releases the descriptor (never while it writes to the
    // peer), abortConnection() and interruptReceive() while they check
    // that the wrapper is open and shut the descriptor down, so they never
    // reach a number that a close on another thread has just freed for
    // reuse. They must never wait for the send mutex, which a send to a
    // peer that stopped reading holds up to its deadline; shutting a
    // descriptor down never blocks.
    ZulMutex m_descriptorMutex;
};

} // namespace zul
