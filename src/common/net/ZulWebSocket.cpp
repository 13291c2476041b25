#include "common/net/ZulWebSocket.h"

#include "common/core/ZulLogger.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Timespan.h>

#include <sys/socket.h>

#include <climits>
#include <cstring>

namespace zul {

std::atomic<int> ZulWebSocket::s_socketCount{1};

namespace {

using Poco::Net::WebSocket;

// The largest payload of a control frame.
constexpr int kMaxControlPayload = 125;

bool traceEnabled() {
    return ZulLogger::traceOn(ZulLogger::m_zulPocoLogger);
}

std::string timeoutText(int milliseconds) {
    return std::to_string(milliseconds / 1000) + "s, " + std::to_string((milliseconds % 1000) * 1000) + "us";
}

Poco::Timespan toTimespan(int milliseconds) {
    return Poco::Timespan(milliseconds / 1000, (milliseconds % 1000) * 1000);
}

std::string tooLongText(int length) {
    return "Fragmented message longer than the receive buffer of " + std::to_string(length) + " bytes";
}

} // namespace

ZulWebSocket::ZulWebSocket(Poco::Net::WebSocket* socket, bool clientSide, bool, std::string label)
    : m_name("wSocket_" + std::to_string(s_socketCount.fetch_add(1))), m_socket(socket),
      m_clientSide(clientSide), m_label(std::move(label)) {
    Poco::Net::SocketAddress peer = m_socket->impl()->peerAddress();
    m_address = getAddressString(peer);
    m_host = getHostString(peer);
    m_port = getPortNumber(peer);
}

ZulWebSocket::~ZulWebSocket() {
    if (!m_closed.load()) {
        try {
            m_socket->close();
        } catch (...) {
            // The descriptor is released either way; nothing to report to.
        }
        m_closed.store(true);
    }
}

std::string ZulWebSocket::getAddressString(const Poco::Net::SocketAddress& address) {
    return getHostString(address) + ":" + std::to_string(getPortNumber(address));
}

std::string ZulWebSocket::getHostString(const Poco::Net::SocketAddress& address) {
    static const std::string mapped = "::ffff:";
    std::string host = address.host().toString();
    if (host.compare(0, mapped.size(), mapped) == 0) {
        host.erase(0, mapped.size());
    }
    return host;
}

int ZulWebSocket::getPortNumber(const Poco::Net::SocketAddress& address) {
    return address.port();
}

std::string ZulWebSocket::getName() {
    return m_name;
}

std::string ZulWebSocket::getSocketName() {
    return m_name;
}

std::string ZulWebSocket::getLabel() {
    return m_label;
}

void ZulWebSocket::close(bool withoutShutdown) {
    ZulScopedLock lock(&m_sendMutex);
    if (m_closed.load()) {
        return;
    }
    if (!withoutShutdown && !m_shutdown.load()) {
        try {
            shutdown();
        } catch (...) {
            // A peer that is gone already must not keep the descriptor open.
            m_socket->close();
            m_closed.store(true);
            throw;
        }
    }
    m_socket->close();
    m_closed.store(true);
}

void ZulWebSocket::shutdown() {
    {
        ZulScopedLock lock(&m_sendMutex);
        if (m_shutdown.load() || m_closed.load()) {
            return;
        }
        m_socket->shutdown();
        m_shutdown.store(true);
    }
    ZUL_DEBUG(m_name + ": Shutdown of web socket done");
}

void ZulWebSocket::sendClose(Poco::UInt16 status, bool bestEffort) {
    ZulScopedLock lock(&m_sendMutex);
    if (m_shutdown.load() || m_closed.load()) {
        return;
    }
    try {
        m_socket->shutdown(status);
    } catch (const Poco::Exception& e) {
        if (!bestEffort) {
            throw;
        }
        // The peer is gone already; the connection is over either way.
        ZUL_DEBUG(m_name + ": Can't send CLOSE: " + e.displayText());
    }
    m_shutdown.store(true);
}

void ZulWebSocket::interruptReceive() {
    m_receiveInterrupted.store(true);
    if (m_closed.load()) {
        return;
    }
    ZUL_DEBUG(m_name + ": Interrupting receive");
    ::shutdown(m_socket->impl()->sockfd(), SHUT_RD);
}

void ZulWebSocket::setSendTimeout(int milliseconds) {
    if (traceEnabled()) {
        ZulLogger::trace(m_name + ": Setting send timeout " + timeoutText(milliseconds));
    }
    m_socket->setSendTimeout(toTimespan(milliseconds));
}

void ZulWebSocket::setReceiveTimeout(int milliseconds) {
    ZUL_DEBUG(m_name + ": Setting receive timeout " + timeoutText(milliseconds));
    m_socket->setReceiveTimeout(toTimespan(milliseconds));
}

int ZulWebSocket::sendData(const void* buffer, int length, int flags) {
    ZulScopedLock lock(&m_sendMutex);
    if (m_closed.load() || m_shutdown.load()) {
        return ZUL_WS_CLOSED;
    }
    return m_socket->sendFrame(buffer, length, flags);
}

int ZulWebSocket::sendFrame(const void* buffer, int length) {
    return sendData(buffer, length, WebSocket::FRAME_TEXT);
}

int ZulWebSocket::sendBinaryFrame(const void* buffer, unsigned long length) {
    if (length > static_cast<unsigned long>(INT_MAX)) {
        ZulLogger::error(m_name + ": Can't send a frame of " + std::to_string(length) + " bytes");
        return ZUL_WS_CLOSED;
    }
    return sendData(buffer, static_cast<int>(length), WebSocket::FRAME_BINARY);
}

void ZulWebSocket::sendPong(const void* payload, int length) {
    try {
        ZulScopedLock lock(&m_sendMutex);
        if (m_closed.load() || m_shutdown.load()) {
            return;
        }
        m_socket->sendFrame(payload, length, WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_PONG);
    } catch (const Poco::TimeoutException&) {
        m_timedOut.store(true);
        throw;
    }
    ZUL_DEBUG("Send FRAME_OP_PONG");
}

int ZulWebSocket::peerShutdown(PeerEnd how) {
    if (ZulLogger::debugEnabled()) {
        const char* what = how == PeerEnd::CloseFrame     ? "CLOSE"
                           : how == PeerEnd::EmptyMessage ? "zero length message"
                                                          : "end of stream";
        ZulLogger::debug(m_name + ": Connection shutdown by peer, received: " + what);
    }
    if (how == PeerEnd::CloseFrame) {
        // Complete the closing handshake, once, so the peer need not wait
        // for its own time-out.
        sendClose(WebSocket::WS_NORMAL_CLOSE, true);
    }
    m_shutdown.store(true);
    return ZUL_WS_PEER_SHUTDOWN;
}

int ZulWebSocket::refuse(const std::string& reason, Poco::UInt16 status) {
    ZulLogger::error(m_name + ": " + reason + ", closing the connection");
    sendClose(status, true);
    return ZUL_WS_CLOSED;
}

int ZulWebSocket::receiveFrame(void* buffer, int length) {
    if (m_closed.load() || m_shutdown.load() || m_receiveInterrupted.load()) {
        return ZUL_WS_CLOSED;
    }
    m_timedOut.store(false);
    char* data = static_cast<char*>(buffer);
    // Inside a fragmented message, control frames may arrive between the
    // fragments. When the room left is smaller than a control payload they
    // are read aside, so a PING near the end of the buffer is not taken for
    // an overflow.
    char aside[kMaxControlPayload];
    bool inMessage = false;
    int received = 0;
    for (;;) {
        int room = length - received;
        bool useAside = inMessage && room < kMaxControlPayload;
        char* target = useAside ? aside : data + received;
        int flags = 0;
        int count = 0;
        try {
            count = m_socket->receiveFrame(target, useAside ? kMaxControlPayload : room, flags);
        } catch (const Poco::TimeoutException&) {
            if (inMessage) {
                return refuse("Timeout inside a fragmented message", WebSocket::WS_POLICY_VIOLATION);
            }
            m_timedOut.store(true);
            throw;
        } catch (const Poco::Net::WebSocketException& e) {
            if (inMessage && e.code() == WebSocket::WS_ERR_PAYLOAD_TOO_BIG) {
                return refuse(tooLongText(length), WebSocket::WS_PAYLOAD_TOO_BIG);
            }
            if (m_receiveInterrupted.load()) {
                return ZUL_WS_CLOSED;
            }
            throw;
        } catch (const Poco::Exception&) {
            if (m_receiveInterrupted.load()) {
                return ZUL_WS_CLOSED;
            }
            throw;
        }
        if (count < 0) {
            return ZUL_WS_CLOSED;
        }
        // The library reports the end of the stream as 0 bytes with no
        // flags. (An empty continuation frame that is not the last one looks
        // the same; no sender has a reason to make one.)
        if (count == 0 && flags == 0) {
            return m_receiveInterrupted.load() ? ZUL_WS_CLOSED : peerShutdown(PeerEnd::EndOfStream);
        }
        // The opcode first: an empty PING or PONG is not an empty message.
        switch (flags & WebSocket::FRAME_OP_BITMASK) {
        case WebSocket::FRAME_OP_CLOSE:
            return peerShutdown(PeerEnd::CloseFrame);
        case WebSocket::FRAME_OP_PING:
            sendPong(target, count);
            if (!inMessage) {
                return ZUL_WS_CONTROL_FRAME;
            }
            continue;
        case WebSocket::FRAME_OP_PONG:
            if (traceEnabled()) {
                ZulLogger::trace("Ignoring FRAME_OP_PONG");
            }
            if (!inMessage) {
                return ZUL_WS_CONTROL_FRAME;
            }
            continue;
        case WebSocket::FRAME_OP_CONT:
            if (!inMessage) {
                return refuse("Continuation frame without a message", WebSocket::WS_PROTOCOL_ERROR);
            }
            break;
        case WebSocket::FRAME_OP_TEXT:
        case WebSocket::FRAME_OP_BINARY:
            if (inMessage) {
                return refuse("New message inside a fragmented message", WebSocket::WS_PROTOCOL_ERROR);
            }
            break;
        default:
            // Other opcodes are handed on as they come.
            if (inMessage) {
                return refuse("New message inside a fragmented message", WebSocket::WS_PROTOCOL_ERROR);
            }
            return count == 0 ? peerShutdown(PeerEnd::EmptyMessage) : count;
        }
        if (useAside) {
            if (count > room) {
                return refuse(tooLongText(length), WebSocket::WS_PAYLOAD_TOO_BIG);
            }
            std::memcpy(data + received, aside, static_cast<size_t>(count));
        }
        received += count;
        if ((flags & WebSocket::FRAME_FLAG_FIN) != 0) {
            // An empty message ends the connection, as peers expect of us.
            return received == 0 ? peerShutdown(PeerEnd::EmptyMessage) : received;
        }
        inMessage = true;
    }
}

} // namespace zul
