// The kernel's table of IPv4 TCP sockets (/proc/net/tcp): who listens on a
// local port. The USB helper channel uses it to make sure the process that
// answers on its loopback port belongs to the same user as the client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zul {
namespace platform {

// One listening socket of the table.
struct TcpListener {
    // The local address as four bytes in network order ("127.0.0.1" is
    // {127, 0, 0, 1}).
    uint8_t address[4];
    uint16_t port;
    unsigned int uid;
};

// 127.0.0.1, and the wildcard address 0.0.0.0.
inline bool isLoopback(const TcpListener& l) {
    return l.address[0] == 127 && l.address[1] == 0 && l.address[2] == 0 && l.address[3] == 1;
}
inline bool isAnyAddress(const TcpListener& l) {
    return l.address[0] == 0 && l.address[1] == 0 && l.address[2] == 0 && l.address[3] == 0;
}

// The LISTEN entries of a /proc/net/tcp text. Lines that do not have the
// table's shape (the heading, a torn last line) are skipped; false when no
// line had it, so an empty or foreign text is told apart from a table
// without listeners.
bool parseTcpListeners(const std::string& table, std::vector<TcpListener>& listeners);

// Reads the table from path (the live one unless a test names another);
// false when it cannot be read or has no table lines.
bool readTcpListeners(std::vector<TcpListener>& listeners, const std::string& path = "/proc/net/tcp");

} // namespace platform
} // namespace zul
