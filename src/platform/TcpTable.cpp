/*
 * Turns the text of /proc/net/tcp into the list of listening IPv4 sockets. readTcpListeners loads
 * the whole file, and parseTcpListeners splits it into lines and whitespace-separated fields. The
 * hex and decimal helpers validate each field, so a malformed line is skipped instead of failing
 * the whole table. Only lines that parse fully count as table lines, and of those only LISTEN
 * entries are kept.
 */
#include "platform/TcpTable.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace zul {
namespace platform {

namespace {

// The kernel's LISTEN state (TCP_LISTEN) as the table prints it.
constexpr unsigned long kStateListen = 0x0A;

// At most 16 hex digits fit in 64 bits, so the sum cannot wrap before the limit check. The check
// then rejects values too wide for the field, e.g. "10000" for a port, since 0x10000 > 0xFFFF.
bool parseHex(const std::string& text, unsigned long long limit, unsigned long long& value) {
    if (text.empty() || text.size() > 16) {
        return false;
    }
    value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            return false;
        }
        value = value * 16 + static_cast<unsigned long long>(digit);
    }
    return value <= limit;
}

// Ten digits keep the value below 10^10, well inside 64 bits, before the 32-bit limit is checked.
bool parseDecimal(const std::string& text, unsigned long long& value) {
    if (text.empty() || text.size() > 10) {
        return false;
    }
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned long long>(c - '0');
    }
    return value <= 0xFFFFFFFFULL;
}

// "0100007F:1DFF": the address is the 32-bit value as it lies in memory,
// printed as a native integer, so copying the parsed integer back into
// memory restores the network-order bytes on any host.
bool parseEndpoint(const std::string& text, uint8_t address[4], uint16_t& port) {
    // The colon must sit at position 8, so the address is exactly eight hex digits. Example: on a
    // little-endian host, "0100007F" parses to 0x0100007F, whose memory bytes are 7F 00 00 01,
    // that is 127.0.0.1.
    size_t colon = text.find(':');
    unsigned long long addr = 0;
    unsigned long long p = 0;
    if (colon != 8 || !parseHex(text.substr(0, colon), 0xFFFFFFFFULL, addr) ||
        !parseHex(text.substr(colon + 1), 0xFFFFULL, p)) {
        return false;
    }
    uint32_t raw = static_cast<uint32_t>(addr);
    std::memcpy(address, &raw, 4);
    port = static_cast<uint16_t>(p);
    return true;
}

} // namespace

bool parseTcpListeners(const std::string& table, std::vector<TcpListener>& listeners) {
    listeners.clear();
    std::istringstream lines(table);
    std::string line;
    bool sawTableLine = false;
    while (std::getline(lines, line)) {
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        // Eight fields are required. The inode and later fields are never read, so a line cut
        // short after the uid still parses.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
            continue;
        }
        if (slot.empty() || slot.back() != ':') {
            continue; // the heading
        }
        TcpListener entry;
        uint8_t remoteAddress[4];
        uint16_t remotePort = 0;
        unsigned long long st = 0;
        unsigned long long owner = 0;
        // The remote endpoint is parsed only to check the line's shape, then dropped.
        if (!parseEndpoint(local, entry.address, entry.port) ||
            !parseEndpoint(remote, remoteAddress, remotePort) || !parseHex(state, 0xFFULL, st) ||
            !parseDecimal(uid, owner)) {
            continue;
        }
        // A well-formed line in any state proves the text is a table, even when it adds no
        // listener.
        sawTableLine = true;
        if (st != kStateListen) {
            continue;
        }
        entry.uid = static_cast<unsigned int>(owner);
        listeners.push_back(entry);
    }
    return sawTableLine;
}

// The list is cleared first, so a failed read never leaves an earlier result behind. file.bad()
// catches a read error partway through the file.
bool readTcpListeners(std::vector<TcpListener>& listeners, const std::string& path) {
    listeners.clear();
    std::ifstream file(path);
    if (!file) {
        return false;
    }
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad()) {
        return false;
    }
    return parseTcpListeners(content.str(), listeners);
}

} // namespace platform
} // namespace zul
