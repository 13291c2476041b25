// How long a quit or a session end takes while a peer stalls: the rows of
// the quit test (test_quit_stalled_peers), each run in a process of its own
// (the native client is a process-wide singleton), timed from the request
// to the end, printed beside the goal of 2 s.
//
//     build/normal/bench/bench_quit [runs per row, default 3]
#include "support/ProcessHelpers.h"
#include "support/standin/StalledPeers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using zultest::SessionEnd;
using zultest::StalledPeer;
using namespace std::chrono_literals;

namespace {

constexpr double kGoalMs = 2000.0;

struct Row {
    StalledPeer peer;
    SessionEnd end;
};

const Row kRows[] = {
    {StalledPeer::TicketEndpointSlow, SessionEnd::Quit},
    {StalledPeer::VideoTicketEndpointSlow, SessionEnd::Quit},
    {StalledPeer::VideoTicketEndpointSlow, SessionEnd::PageGoes},
    {StalledPeer::UpgradeNeverAnswered, SessionEnd::Quit},
    {StalledPeer::ServerSaysNothing, SessionEnd::Quit},
    {StalledPeer::PageStopsReading, SessionEnd::Quit},
    {StalledPeer::ServerStopsReadingControl, SessionEnd::Quit},
    {StalledPeer::ServerStopsReadingControl, SessionEnd::PageGoes},
    {StalledPeer::TunnelPeerStopsReading, SessionEnd::Quit},
    {StalledPeer::TunnelPeerStopsReading, SessionEnd::PageGoes},
    {StalledPeer::LocalServiceStopsReading, SessionEnd::Quit},
    {StalledPeer::UsbHelperSilent, SessionEnd::Quit},
};

// The child: one row, one line "ms <milliseconds>" or "failed <why>".
int runRow(size_t index) {
    const Row& row = kRows[index];
    zultest::StalledPeerRun run(row.peer);
    if (!run.reachStall()) {
        std::printf("failed %s\n", run.why().substr(0, 400).c_str());
        return 1;
    }
    std::chrono::microseconds elapsed{0};
    // Far above the goal: a row that hangs shows as this much.
    if (!run.end(row.end, 30s, &elapsed)) {
        std::printf("failed did not end within 30 s\n");
        return 1;
    }
    std::printf("ms %.1f\n", static_cast<double>(elapsed.count()) / 1000.0);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--row") == 0) {
        return runRow(static_cast<size_t>(std::atoi(argv[2])));
    }
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::printf("Quit and session end while a peer stalls (%d runs per row, each in its own process)\n",
                runs);
    std::printf("%-28s %-9s %10s %10s %10s  %s\n", "peer", "end", "median ms", "max ms", "goal ms", "");
    for (size_t index = 0; index < sizeof kRows / sizeof kRows[0]; ++index) {
        std::vector<double> times;
        std::string failure;
        for (int run = 0; run < runs; ++run) {
            zultest::ProgramRun child =
                zultest::runProgram("/proc/self/exe", {argv[0], "--row", std::to_string(index)}, {}, 180s);
            const std::string out = child.out;
            const size_t at = out.rfind("ms ");
            if (child.finished && child.exitCode == 0 && at != std::string::npos) {
                times.push_back(std::strtod(out.c_str() + at + 3, nullptr));
            } else {
                failure = out.empty() ? child.err.substr(0, 200) : out.substr(0, 200);
            }
        }
        const Row& row = kRows[index];
        const std::string peer = zultest::stalledPeerName(row.peer);
        const std::string end = zultest::sessionEndName(row.end);
        if (times.empty()) {
            std::printf("%-28s %-9s %10s %10s %10.0f  failed: %s\n", peer.c_str(), end.c_str(), "-", "-",
                        kGoalMs, failure.c_str());
            continue;
        }
        std::sort(times.begin(), times.end());
        const double median = times[times.size() / 2];
        const double worst = times.back();
        std::printf("%-28s %-9s %10.1f %10.1f %10.0f  %s\n", peer.c_str(), end.c_str(), median, worst,
                    kGoalMs, worst < kGoalMs ? "below the goal" : "ABOVE THE GOAL");
    }
    return 0;
}
