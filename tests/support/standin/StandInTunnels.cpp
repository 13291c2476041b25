// Tunnel sockets the client opened, handed to the test, which plays the server's end on them.
#include "support/standin/StandInShared.h"

#include <Poco/Exception.h>

namespace zultest {

// Takes ownership of the socket; the tunnel is the only holder of it from here on.
StandInTunnel::StandInTunnel(std::string tunnelPath, std::unique_ptr<Poco::Net::WebSocket> tunnelSocket)
    : path(std::move(tunnelPath)), socket(std::move(tunnelSocket)) {}

StandInTunnel::~StandInTunnel() {
    if (socket) {
        // A tunnel whose socket is null is skipped, so destroying one never touches a missing
        // socket.
        StandInServer::Shared::closeOnThisThread(*socket);
    }
}

// Frames are an 8-byte header, the type and then the id as 32-bit little-endian values, followed
// by the payload. For example, type 2 and id 0x0102 give 02 00 00 00 02 01 00 00. Returns true
// only when the whole frame went out, and false on a short send or any Poco exception.
bool StandInTunnel::sendTunnelFrame(int type, uint32_t id, const std::string& payload) {
    std::string bytes(8, '\0');
    const uint32_t fields[2] = {static_cast<uint32_t>(type), id};
    for (int field = 0; field < 2; ++field) {
        for (int i = 0; i < 4; ++i) {
            bytes[static_cast<size_t>(field * 4 + i)] = static_cast<char>((fields[field] >> (8 * i)) & 0xff);
        }
    }
    bytes += payload;
    try {
        return socket->sendFrame(bytes.data(), static_cast<int>(bytes.size()),
                                 Poco::Net::WebSocket::FRAME_BINARY) == static_cast<int>(bytes.size());
    } catch (const Poco::Exception&) {
        return false;
    }
}

// Returns -1 when the deadline passes, 0 when the peer closed or the socket failed, and 1 with
// frame filled in. Pings are answered and swallowed, so the caller never sees them.
int StandInTunnel::nextFrame(Frame& frame, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Recomputed on every pass, so time spent answering pings counts against the same
        // deadline.
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return -1;
        }
        Poco::Buffer<char> buffer(0);
        int flags = 0;
        int n = 0;
        try {
            // Timespan takes microseconds here, so each read waits only as long as the deadline
            // still allows.
            socket->setReceiveTimeout(Poco::Timespan(left.count()));
            n = socket->receiveFrame(buffer, flags);
        } catch (const Poco::TimeoutException&) {
            return -1;
        } catch (const Poco::Exception&) {
            return 0;
        }
        const int opcode = flags & Poco::Net::WebSocket::FRAME_OP_BITMASK;
        // A zero-length read with no flags means the peer shut the connection. It is treated like
        // a close frame.
        if (opcode == Poco::Net::WebSocket::FRAME_OP_CLOSE || (n == 0 && flags == 0)) {
            return 0;
        }
        if (opcode == Poco::Net::WebSocket::FRAME_OP_PING) {
            try {
                // The pong echoes the ping's payload, then the loop reads again under the same
                // deadline.
                socket->sendFrame(buffer.begin(), n,
                                  Poco::Net::WebSocket::FRAME_FLAG_FIN | Poco::Net::WebSocket::FRAME_OP_PONG);
            } catch (const Poco::Exception&) {
                return 0;
            }
            continue;
        }
        // A non-binary frame, or a binary one shorter than the header, comes back whole as payload
        // in a default Frame. receiveTunnelFrame accepts it only if Frame's default type is
        // non-negative.
        if (opcode != Poco::Net::WebSocket::FRAME_OP_BINARY || n < 8) {
            frame = Frame();
            frame.payload.assign(buffer.begin(), static_cast<size_t>(n));
            return 1;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.begin());
        uint32_t fields[2] = {0, 0};
        for (int field = 0; field < 2; ++field) {
            for (int i = 0; i < 4; ++i) {
                // Mirrors the encoding in sendTunnelFrame, low byte first.
                fields[field] |= static_cast<uint32_t>(bytes[field * 4 + i]) << (8 * i);
            }
        }
        // A negative type sent by sendTunnelFrame round-trips through the unsigned field and comes
        // back negative here.
        frame.type = static_cast<int>(fields[0]);
        frame.id = fields[1];
        frame.payload.assign(buffer.begin() + 8, static_cast<size_t>(n - 8));
        return 1;
    }
}

// Timeout, close, error and negative-typed frames all give false.
bool StandInTunnel::receiveTunnelFrame(Frame& frame, std::chrono::milliseconds timeout) {
    return nextFrame(frame, std::chrono::steady_clock::now() + timeout) == 1 && frame.type >= 0;
}

// Frames arriving before the close are read and thrown away. The result is true on close or error,
// and false only when the deadline passes first.
bool StandInTunnel::waitForClientClose(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Frame frame;
    for (;;) {
        int result = nextFrame(frame, deadline);
        if (result != 1) {
            return result == 0;
        }
    }
}

// Tunnels are handed out first-in first-out, and each one to a single caller, who takes ownership.
// On timeout the result is nullptr and the queue is left as it was.
std::unique_ptr<StandInTunnel> StandInServer::waitForTunnel(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    if (!m_shared->changed.wait_for(lock, timeout, [&] { return !m_shared->tunnels.empty(); })) {
        return nullptr;
    }
    std::unique_ptr<StandInTunnel> tunnel = std::move(m_shared->tunnels.front());
    m_shared->tunnels.pop_front();
    return tunnel;
}
} // namespace zultest
