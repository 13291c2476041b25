// Quitting and ending a session are prompt whatever the peers do. One row
// per peer that stalls (a ticket endpoint that never answers, an upgrade
// never answered, a server that accepts and says nothing, a page, a server,
// a tunnel peer or a local service that stops reading, a silent USB helper)
// and per way the end is asked for: the quit as the main window's clean-up
// runs it, or the page going away. The real native client thread, js-bridge,
// proxy, sessions, tunnel and USB polling run against the stand-ins; each
// row asserts that the end came (under a hang guard), that the client
// closed its connection to the stalled peer, and that no worker thread was
// left behind. How long each end takes is bench_quit's to tell.
#include "support/standin/StalledPeers.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using zultest::SessionEnd;
using zultest::StalledPeer;

// Only a hang guard: the ends take a moment; two busy cores with the
// sanitizers stretch that, never to this.
constexpr std::chrono::seconds kEndGuard{30};

struct QuitRow {
    StalledPeer peer;
    SessionEnd end;
};

void PrintTo(const QuitRow& row, std::ostream* out) {
    *out << zultest::stalledPeerName(row.peer) << "/" << zultest::sessionEndName(row.end);
}

class StalledPeerEnd : public ::testing::TestWithParam<QuitRow> {};

TEST_P(StalledPeerEnd, EndsAtOnceClosesThePeersConnectionAndLeavesNoThread) {
    const QuitRow row = GetParam();
    zultest::StalledPeerRun run(row.peer);
    ASSERT_TRUE(run.reachStall()) << run.why();

    ASSERT_TRUE(run.end(row.end, kEndGuard)) << run.why();
    EXPECT_TRUE(run.peerConnectionClosed()) << run.why();
    // After a quit nothing of the native side runs; after the page went only
    // the native client's own thread, which waits for the next page.
    const std::vector<std::string> expected =
        row.end == SessionEnd::Quit ? std::vector<std::string>{} : std::vector<std::string>{"NativeClient"};
    EXPECT_EQ(zultest::StalledPeerRun::threadsLeft(), expected) << run.log();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StalledPeerEnd,
    ::testing::Values(QuitRow{StalledPeer::TicketEndpointSlow, SessionEnd::Quit},
                      QuitRow{StalledPeer::VideoTicketEndpointSlow, SessionEnd::Quit},
                      QuitRow{StalledPeer::VideoTicketEndpointSlow, SessionEnd::PageGoes},
                      QuitRow{StalledPeer::UpgradeNeverAnswered, SessionEnd::Quit},
                      QuitRow{StalledPeer::ServerSaysNothing, SessionEnd::Quit},
                      QuitRow{StalledPeer::PageStopsReading, SessionEnd::Quit},
                      QuitRow{StalledPeer::ServerStopsReadingControl, SessionEnd::Quit},
                      QuitRow{StalledPeer::ServerStopsReadingControl, SessionEnd::PageGoes},
                      QuitRow{StalledPeer::TunnelPeerStopsReading, SessionEnd::Quit},
                      QuitRow{StalledPeer::TunnelPeerStopsReading, SessionEnd::PageGoes},
                      QuitRow{StalledPeer::LocalServiceStopsReading, SessionEnd::Quit},
                      QuitRow{StalledPeer::UsbHelperSilent, SessionEnd::Quit}),
    [](const ::testing::TestParamInfo<QuitRow>& info) {
        return zultest::stalledPeerName(info.param.peer) + "_" + zultest::sessionEndName(info.param.end);
    });

} // namespace
