/*
 * Builds a tunnel connection from an already connected socket; on destruction it logs the traffic
 * counters at debug level and then closes the socket.
 */
#include "common/tunnel/ZulTunnelConnection.h"

#include "common/core/ZulLogger.h"

namespace zul {

// The copy made by the StreamSocket base shares the underlying socket with the one passed in, and
// does not open a new one.
ZulTunnelConnection::ZulTunnelConnection(const Poco::Net::StreamSocket& socket, uint32_t id, std::string name)
    : Poco::Net::StreamSocket(socket), m_id(id), m_name(std::move(name)) {}

ZulTunnelConnection::~ZulTunnelConnection() {
    if (ZulLogger::debugEnabled()) {
        std::string prefix = m_name + "-con-" + std::to_string(m_id);
        ZulLogger::debug(prefix + ": Packet/Bytes received " + std::to_string(m_receivedPackets.load()) +
                         "/" + std::to_string(m_receivedBytes.load()));
        ZulLogger::debug(prefix + ": Packet/Bytes sent " + std::to_string(m_sentPackets.load()) + "/" +
                         std::to_string(m_sentBytes.load()));
    }
    try {
        close();
    } catch (...) {
        // The descriptor is released either way.
    }
}

} // namespace zul
