// Reading the kernel's TCP table: listening sockets with their address,
// port and owner, from fixed table text and from the live table.
#include "platform/TcpTable.h"
#include "support/ProcessHelpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zp = zul::platform;

namespace {

// Heading line of the table text; the second test shows that this line with no rows below it
// yields false.
const char* const kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// Builds one row in the kernel's layout: slot, local and remote address as hex address:port, hex
// state, fixed queue and timer fields, the uid, and fixed trailing fields with inode 4711.
std::string row(int slot, const char* local, const char* remote, const char* state, const char* uid) {
    return "  " + std::to_string(slot) + ": " + local + " " + remote + " " + state +
           " 00000000:00000000 00:00000000 00000000  " + uid +
           "        0 4711 1 0000000000000000 100 0 0 10 0\n";
}

// Prints each listener as dotted address, port and uid, one per line, with address[0] first, so a
// failed comparison shows the whole list.
std::string describe(const std::vector<zp::TcpListener>& listeners) {
    std::string out;
    for (const zp::TcpListener& l : listeners) {
        out += std::to_string(l.address[0]) + "." + std::to_string(l.address[1]) + "." +
               std::to_string(l.address[2]) + "." + std::to_string(l.address[3]) + ":" +
               std::to_string(l.port) + " uid " + std::to_string(l.uid) + "\n";
    }
    return out;
}

TEST(TcpTable, ListsTheListenersWithAddressPortAndOwner) {
    std::string table = kHeading;
    table += row(0, "0100007F:1DFF", "00000000:0000", "0A", "1000");
    table += row(1, "00000000:0016", "00000000:0000", "0A", "0");
    table += row(2, "0100007F:1DFF", "0100007F:C350", "01", "1001"); // a connection, not a listener
    // Lower-case state 0a still counts as listening, and uid 4294967294 must come through as an
    // unsigned 32-bit value.
    table += row(3, "0201A8C0:01BB", "00000000:0000", "0a", "4294967294");
    // A line with too few fields is skipped without failing the whole table.
    table += "  4: torn line\n";
    std::vector<zp::TcpListener> listeners;
    ASSERT_TRUE(zp::parseTcpListeners(table, listeners));
    EXPECT_EQ(describe(listeners), "127.0.0.1:7679 uid 1000\n"
                                   "0.0.0.0:22 uid 0\n"
                                   "192.168.1.2:443 uid 4294967294\n");
}

TEST(TcpTable, TextWithoutTableLinesIsNoTable) {
    std::vector<zp::TcpListener> listeners;
    EXPECT_FALSE(zp::parseTcpListeners("", listeners));
    EXPECT_FALSE(zp::parseTcpListeners(kHeading, listeners));
    EXPECT_FALSE(zp::parseTcpListeners("garbage\n0: 1 2 3 4 5 6 7\n", listeners));
    EXPECT_FALSE(zp::parseTcpListeners(row(0, "0100007F:1DFF", "00000000:0000", "0A", "-1"), listeners))
        << "a uid that is no number";
    EXPECT_FALSE(zp::readTcpListeners(listeners, "/nonexistent/tcp"));
}

TEST(TcpTable, FindsALiveListenerOfThisUser) {
    uint16_t port = 0;
    int fd = zultest::openLoopbackListener(port);
    ASSERT_GE(fd, 0);

    std::vector<zp::TcpListener> listeners;
    ASSERT_TRUE(zp::readTcpListeners(listeners));
    bool found = false;
    for (const zp::TcpListener& l : listeners) {
        // Only the loopback entry on the port just opened counts, and its owner must be the user
        // running the test.
        if (l.port == port && zp::isLoopback(l)) {
            found = true;
            EXPECT_EQ(l.uid, getuid());
        }
    }
    EXPECT_TRUE(found) << describe(listeners);
    close(fd);
}

} // namespace
