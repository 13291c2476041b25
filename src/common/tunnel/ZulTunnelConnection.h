// One TCP connection forwarded through a port tunnel: the local end's
// socket, the id the frames carry, counters of what went each way, and the
// bytes from the peer that the local socket has not taken yet.
//
// Only the tunnel's worker touches a connection once it is in service (the
// listener builds it and hands it over); the counters are atomics so that
// the owner may read them for its reports.
#pragma once

#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace zul {

class ZulTunnelConnection : public Poco::Net::StreamSocket {
public:
    // socket: connected; name: the thread that made the connection, for
    // the connection's own log lines.
    ZulTunnelConnection(const Poco::Net::StreamSocket& socket, uint32_t id, std::string name);
    // Logs the counters and closes the socket.
    ~ZulTunnelConnection() override;
    ZulTunnelConnection(const ZulTunnelConnection&) = delete;
    ZulTunnelConnection& operator=(const ZulTunnelConnection&) = delete;

    uint32_t getId() const { return m_id; }
    const std::string& getName() const { return m_name; }

    // Reads from the local socket, read by the peer as Data frames.
    std::atomic<uint64_t> m_sentPackets{0};
    std::atomic<uint64_t> m_sentBytes{0};
    // Data frames from the peer, and their payload bytes.
    std::atomic<uint64_t> m_receivedPackets{0};
    std::atomic<uint64_t> m_receivedBytes{0};

    // --- The worker's own bookkeeping ------------------------------------
    // Bytes from the peer waiting for the local socket to take them, from
    // m_waitingOffset on; the worker takes no frame from the peer while any
    // connection has some.
    std::vector<char> m_waiting;
    size_t m_waitingOffset = 0;
    // Tick of the last write that made progress on the waiting bytes.
    uint64_t m_lastProgress = 0;
    // Close was sent and the removal is scheduled: nothing more is read from
    // or written to the socket.
    bool m_closing = false;

    bool hasWaitingBytes() const { return m_waitingOffset < m_waiting.size(); }

private:
    const uint32_t m_id;
    const std::string m_name;
};

} // namespace zul
