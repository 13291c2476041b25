// Forwarding end to end through the real program: a port tunnel that the
// server asks for carries checksummed multi-MiB streams both ways between
// the server's end and a local TCP service.
#include "e2e/ClientUnderTest.h"

#include "support/LoopbackTcpServices.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using namespace std::chrono_literals;
using zultest::ClientUnderTest;
using zultest::StandInTunnel;

// Sizes of the server's data frames, in turn: one byte, a frame's most
// (1 MiB), and sizes that straddle the client's buffers.
const size_t kPieceSizes[] = {1, 1024 * 1024, 4093, 65536, 300001, 7};

TEST(PortTunnel, CarriesMebibytesBothWaysToALocalService) {
    zultest::TcpEchoService echo;
    ClientUnderTest::Options options;
    options.clientSettings = "<VirtualHere><ServerPort>" + std::to_string(echo.port()) +
                             "</ServerPort><ClientPort>17571</ClientPort></VirtualHere>";
    ClientUnderTest run(options);
    ASSERT_TRUE(run.start()) << run.diagnostics();
    zultest::StandInServer& server = run.server();
    ASSERT_TRUE(server.waitForVideoConnection(0, 60s)) << run.diagnostics();

    // The server asks for a tunnel through its web client.
    ASSERT_TRUE(server.sendToPage(R"({"type":300,"TunnelId":"t1","TunnelCmd":0})"));
    std::unique_ptr<StandInTunnel> tunnel = server.waitForTunnel(30s);
    ASSERT_TRUE(tunnel) << run.diagnostics();
    EXPECT_EQ(tunnel->path,
              "/ws/tunnel/" + server.clientId() + "/0/t1/" + std::to_string(echo.port()) + "/17571");

    // Two connections at once, 3 MiB and 2 MiB, in interleaved pieces; at
    // most a mebibyte each on the way, so that this one thread can both send
    // and read on the TLS socket.
    const std::map<uint32_t, size_t> sizes = {{1, 3 * 1024 * 1024 + 17}, {2, 2 * 1024 * 1024}};
    std::map<uint32_t, zultest::RandomBytes> sources;
    std::map<uint32_t, zultest::StreamDigest> sent;
    std::map<uint32_t, zultest::StreamDigest> echoed;
    for (const auto& connection : sizes) {
        sources.emplace(connection.first, zultest::RandomBytes(connection.first * 7919));
        ASSERT_TRUE(tunnel->sendTunnelFrame(StandInTunnel::kOpen, connection.first));
    }
    ASSERT_TRUE(echo.waitForAccepted(2, 30s)) << run.diagnostics();
    auto readBack = [&](size_t allowedOnTheWay) {
        for (;;) {
            uint64_t onTheWay = 0;
            for (const auto& connection : sizes) {
                onTheWay += sent[connection.first].length - echoed[connection.first].length;
            }
            if (onTheWay <= allowedOnTheWay) {
                return true;
            }
            StandInTunnel::Frame frame;
            if (!tunnel->receiveTunnelFrame(frame, 30s)) {
                ADD_FAILURE() << "no tunnel frame, " << onTheWay << " bytes on the way";
                return false;
            }
            if (frame.type != StandInTunnel::kData || sizes.count(frame.id) == 0) {
                ADD_FAILURE() << "unexpected tunnel frame " << frame.type << " for " << frame.id;
                return false;
            }
            echoed[frame.id].add(frame.payload);
        }
    };
    size_t round = 0;
    for (bool more = true; more; ++round) {
        more = false;
        for (const auto& connection : sizes) {
            const uint32_t id = connection.first;
            const size_t left = connection.second - sent[id].length;
            if (left == 0) {
                continue;
            }
            const std::string piece = sources.at(id).next(
                std::min(left, kPieceSizes[(round + id) % (sizeof kPieceSizes / sizeof(size_t))]));
            ASSERT_TRUE(tunnel->sendTunnelFrame(StandInTunnel::kData, id, piece));
            sent[id].add(piece);
            more = more || sent[id].length < connection.second;
            ASSERT_TRUE(readBack(2 * 1024 * 1024));
        }
    }
    ASSERT_TRUE(readBack(0)) << run.diagnostics();
    for (const auto& connection : sizes) {
        EXPECT_EQ(sent[connection.first].length, connection.second);
        EXPECT_TRUE(echoed[connection.first] == sent[connection.first])
            << "connection " << connection.first << " came back altered: " << echoed[connection.first].length
            << " of " << sent[connection.first].length << " bytes";
    }

    // The server closes one connection: the service sees it end; the other
    // and the session go on.
    ASSERT_TRUE(tunnel->sendTunnelFrame(StandInTunnel::kClose, 1));
    EXPECT_TRUE(echo.waitForOpen(1, 30s));
    const std::string last = "the last bytes";
    ASSERT_TRUE(tunnel->sendTunnelFrame(StandInTunnel::kData, 2, last));
    // (The client may confirm connection 1's end on the way.)
    StandInTunnel::Frame frame;
    do {
        ASSERT_TRUE(tunnel->receiveTunnelFrame(frame, 30s)) << run.diagnostics();
    } while (frame.type == StandInTunnel::kClose && frame.id == 1);
    EXPECT_EQ(frame.type, StandInTunnel::kData);
    EXPECT_EQ(frame.id, 2u);
    EXPECT_EQ(frame.payload, last);

    // The server's close command ends the tunnel and its connections, not
    // the session.
    ASSERT_TRUE(server.sendToPage(R"({"type":300,"TunnelId":"t1","TunnelCmd":1})"));
    EXPECT_TRUE(tunnel->waitForClientClose(30s)) << run.diagnostics();
    EXPECT_TRUE(echo.waitForOpen(0, 30s));
    const size_t frames = server.sentFrames(0).size();
    EXPECT_TRUE(server.waitForSentFrames(0, frames + 10, 30s));
    EXPECT_TRUE(server.refusals().empty()) << server.refusals().front();
    int exitCode = 0;
    EXPECT_FALSE(run.program().waitExit(exitCode, 10ms)) << "ended with " << exitCode;
}

} // namespace
