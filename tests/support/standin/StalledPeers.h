// The native side brought to a moment where one of its peers has stalled,
// for the quit and session-end tests and the quit bench: the real native
// client thread, js-bridge, server proxy, sessions, tunnel and USB polling
// against the stand-in server, a scripted page, local TCP services and the
// stand-in USB helper, each made to stall the way a real peer can.
//
//     zultest::StalledPeerRun run(zultest::StalledPeer::UpgradeNeverAnswered);
//     ASSERT_TRUE(run.reachStall()) << run.why();
//     ASSERT_TRUE(run.end(zultest::SessionEnd::Quit, 30s)) << run.why();
//     EXPECT_TRUE(run.peerConnectionClosed()) << run.why();
//
// One run per process: the native client is a process-wide singleton, and
// the USB row runs the native start-up (its helper's port 7679 is fixed, so
// users of this class hold the port7679 resource lock).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace zultest {

enum class StalledPeer {
    TicketEndpointSlow,        // the control socket's ticket request is never answered
    VideoTicketEndpointSlow,   // the same for the video socket, on the proxy thread
    UpgradeNeverAnswered,      // the control socket's upgrade is never answered
    ServerSaysNothing,         // the server accepts TCP and never says a word
    PageStopsReading,          // the page stops reading its bridge socket
    ServerStopsReadingControl, // the server stops reading the control socket
    TunnelPeerStopsReading,    // the server's end of a port tunnel stops reading
    LocalServiceStopsReading,  // the local service behind a tunnel stops reading
    UsbHelperSilent            // the USB helper accepts requests and never answers
};

enum class SessionEnd {
    Quit,    // what the main window's clean-up runs: the native client's stop, then the js-bridge's
    PageGoes // the page closes its bridge socket: the connection ends
};

std::string stalledPeerName(StalledPeer peer);
std::string sessionEndName(SessionEnd end);

class StalledPeerRun {
public:
    explicit StalledPeerRun(StalledPeer peer);
    ~StalledPeerRun();
    StalledPeerRun(const StalledPeerRun&) = delete;
    StalledPeerRun& operator=(const StalledPeerRun&) = delete;

    // Starts the native side, opens the page and brings the connection to
    // the moment the peer stalls; false with why() when it cannot.
    bool reachStall();
    // Asks for the end and returns once the client has carried it out: for
    // a quit, when the stops returned; when the page goes, when the native
    // client reports the connection terminated. False when the guard ran
    // out first (a hang). elapsed receives the time from the request.
    bool end(SessionEnd how, std::chrono::milliseconds guard, std::chrono::microseconds* elapsed = nullptr);
    // Whether the client ended its connection to the stalled peer (within
    // the timeout).
    bool peerConnectionClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The native worker threads still started (not joined).
    static std::vector<std::string> threadsLeft();

    std::string why() const { return m_why; }
    // The native side's log lines so far.
    std::string log() const;

    struct State;

private:
    StalledPeer m_peer;
    std::string m_why;
    std::unique_ptr<State> m_state;
};

} // namespace zultest
