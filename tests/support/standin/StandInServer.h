// A stand-in workstation server on a loopback address, for the native and
// end-to-end tests: the ticket endpoint and the ticket-checked WebSockets
// the client opens (control, one video stream per screen, port tunnels), on
// the shared HTTP core (LoopbackHttpServer), over HTTP or HTTPS.
//
//     zultest::StandInServer server;                  // 127.0.0.1, plain HTTP
//     server.handToClient();                          // cookie, token, prefix, scheme, port
//     zul::NativeClientServerConnection connection(server.publicHost());
//     std::unique_ptr<zul::ZulWebSocket> ctrl(connection.connectCtrlSocket(server.clientId()));
//     ... send {"session":0,"type":14} on ctrl ...
//     ASSERT_TRUE(server.waitForControlMessage(14, 0));
//
// It holds one live session cookie and one CSRF token. POST
// <prefix>/resource-ticket checks what the client sends (form content
// type, the cookie named for the scheme, the fields "uri" then "CSRFToken",
// the token, "Origin" as scheme://host[:port] with the port only when it is
// not the scheme's default, "uri" as scheme://host + prefix + a socket path
// of this server, without a port) and answers 200 with a fresh ticket bound
// to that path (single use, valid ticketLifetime); a failed check answers
// 403 and records why.
//
// An upgrade (POST or GET) must name the socket in absolute form
// (scheme://host + prefix + path, no port), carry "Host: host:port", the
// cookie and the Origin, and come on a TCP connection other than its
// ticket's; its first frame must be a text frame holding an unused ticket
// issued for that path. Otherwise the socket is closed (1008) and the
// refusal recorded.
//
// <prefix>/ws/desktop/native-ctrl/<clientId>: the control recorder. It never
// sends; it records every text frame, and {"session":n,"type":14} (re)starts
// the stream of screen n, {"session":n,"type":30} makes its next frame an
// IDR.
// <prefix>/ws/desktop/screen/<clientId>/<n>: the streamer of screen n: one
// H.264 access unit per binary frame (SolidColourEncoder), each (re)start
// beginning with an IDR that begins with SPS and PPS.
// <prefix>/ws/tunnel/...: handed to the test as an open socket.
//
// The server's web client: the test pages (WebClientPages) under the prefix,
// each load with a new CSRF token (the one the ticket endpoint then wants)
// and the session cookie set; the pages' reports are read through pages().
// <prefix>/test-channel/<clientId>: the page's line to the server. The page
// relays between it and the js-bridge; on open the stand-in sends the
// client-id message and the stream parameters of every screen (unless
// greetPage is off), and it records every frame the page relays back.
//
// Every wait takes a deadline; the destructor ends every connection and
// thread within a bounded time.
#pragma once

#include "support/LoopbackHttpServer.h"
#include "support/WebClientPages.h"
#include "support/standin/SolidColourEncoder.h"

#include <Poco/Net/WebSocket.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zultest {

using namespace std::chrono_literals;

struct KeyPair;

// One text frame the control recorder received, with the members the
// stand-in reads (-1 when absent or not an integer).
struct ControlMessage {
    std::string text;
    int type = -1;
    int session = -1;
    std::chrono::steady_clock::time_point received; // when the frame was read, for latency figures
};

// One frame a streamer sent.
struct SentVideoFrame {
    int frameNumber = -1; // -1 for injected random bytes
    bool idr = false;
    bool startsWithSps = false; // 00 00 00 01 67, then a PPS before the slice
    std::string reason;         // why it is an IDR: "start", "resync", "size", "" otherwise
    int width = 0;
    int height = 0;
    size_t bytes = 0;
    std::chrono::steady_clock::time_point sent; // just before the frame went out
};

// A tunnel socket the client opened, now the test's; closed with the
// object. The test plays the server's end of the tunnel on it: every tunnel
// message is one binary frame, an 8-byte header (type, then connection id,
// both little-endian) and, for Data, the bytes of that connection.
struct StandInTunnel {
    enum FrameType { kData = 0, kOpen = 1, kClose = 2 };
    struct Frame {
        int type = -1;
        uint32_t id = 0;
        std::string payload;
    };

    StandInTunnel(std::string tunnelPath, std::unique_ptr<Poco::Net::WebSocket> tunnelSocket);
    ~StandInTunnel();
    StandInTunnel(const StandInTunnel&) = delete;
    StandInTunnel& operator=(const StandInTunnel&) = delete;

    // One tunnel message; false when the socket refused it.
    bool sendTunnelFrame(int type, uint32_t id, const std::string& payload = "");
    // The next tunnel message (pings are answered on the way); false at the
    // deadline, when the client closed the socket, or on a frame that is no
    // tunnel message.
    bool receiveTunnelFrame(Frame& frame, std::chrono::milliseconds timeout = 10s);
    // Whether the client closed the tunnel (a CLOSE frame or the end of the
    // connection) within the deadline; tunnel messages meanwhile are
    // dropped.
    bool waitForClientClose(std::chrono::milliseconds timeout = 10s);

    std::string path; // below the prefix
    std::unique_ptr<Poco::Net::WebSocket> socket;

private:
    // The next frame of any kind: 1 for a tunnel message, 0 for the
    // client's close or a broken connection, -1 at the deadline.
    int nextFrame(Frame& frame, std::chrono::steady_clock::time_point deadline);
};

// The client's native threads never take SIGPIPE (the thread library blocks
// it in each of them); a test thread that talks to a server through client
// code blocks it the same way for its lifetime.
class ScopedSigpipeBlock {
public:
    ScopedSigpipeBlock();
    ~ScopedSigpipeBlock();
    ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
    ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

private:
    sigset_t m_previous;
};

class StandInServer {
public:
    struct Options {
        std::string host = "127.0.0.1"; // the loopback address it listens on
        unsigned short port = 0;        // 0: a port the system picks
        std::string publicHost;         // the host the client is told ("" = host)
        const KeyPair* tls = nullptr;   // HTTPS with this certificate when set
        std::string prefix;             // "" or a path such as "/portal"
        std::string clientId = "c1";
        int screens = 1;
        int width = 320;
        int height = 240;
        int frameRate = 30; // 0: as fast as the socket takes
        std::chrono::milliseconds ticketLifetime = 30s;
        // The pace of a trickled reply (TicketMode::Trickled,
        // setUpgradesTrickled): one byte per interval.
        std::chrono::milliseconds trickleInterval = 50ms;
        // Send the client-id and stream-parameter messages when a page opens
        // the test channel.
        bool greetPage = true;
        // Access units coded beforehand (Annex B, the first an IDR with SPS
        // and PPS, picture i in the colour of frame i), sent in a loop in
        // place of the live encoder's, so that the rate does not hang on the
        // encoder's speed. Their number is a multiple of kFrameCodes, so the
        // colours go on counting across the loop; a start, a resync or a
        // size change moves on to the next pass, which begins with the IDR.
        std::shared_ptr<const std::vector<std::string>> recordedUnits;
    };

    enum class TicketMode {
        Issue,     // check and issue
        Forbidden, // 403 whatever was sent
        EmptyBody, // 200 with an empty body
        Chunked,   // 200 with a ticket, chunked (no Content-Length)
        Oversize,  // 200 with a 65,537-byte body, more than a ticket may be
        ShortBody, // 200 announcing one byte more than the ticket, then closed
        Held,      // checked and issued once releaseHeldReplies() is called; a held
                   // request whose client goes is counted (waitForHeldClosed)
        Trickled   // checked, then a 200 announcing a ticket-sized body, sent one byte
                   // per trickle interval and never finished; a client that goes is
                   // counted (waitForHeldClosed)
    };

    StandInServer();
    explicit StandInServer(const Options& options);
    ~StandInServer();
    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    unsigned short port() const { return m_http->port(); }
    bool secure() const { return m_http->secure(); }
    const std::string& publicHost() const { return m_publicHost; }
    const std::string& prefix() const { return m_options.prefix; }
    const std::string& clientId() const { return m_options.clientId; }
    const std::string& cookieValue() const { return m_cookie; }
    // The token of the page served last (the first one before any page).
    std::string csrfToken() const;
    // "SID" over HTTPS, "httpSID" over HTTP.
    std::string cookieName() const { return secure() ? "SID" : "httpSID"; }
    // scheme://host (IPv6 in brackets), with ":port" unless it is the
    // scheme's default.
    std::string origin() const;
    // Every request as it arrived (request line, headers, body, TCP
    // connection).
    LoopbackHttpServer& http() { return *m_http; }

    // Gives the native side what the web view and the page give it for this
    // server: the cookie value, the CSRF token, the server path prefix, the
    // scheme and the port.
    void handToClient() const;

    // ---- Tickets ----------------------------------------------------------
    void setTicketMode(TicketMode mode);
    void releaseHeldReplies();
    // Waits until a ticket request has been held (its client may have gone
    // since).
    bool waitForHeldReply(std::chrono::milliseconds timeout = 10s);
    // Upgrades (checked as usual) left unanswered while held, as a server
    // that never answers them; false answers the held ones and the next.
    void setUpgradesHeld(bool held);
    bool waitForHeldUpgrade(std::chrono::milliseconds timeout = 10s);
    // Upgrades (checked as usual) answered one byte per trickle interval,
    // a switch of protocols whose header never ends; a client that goes is
    // counted (waitForHeldClosed). Applies to upgrades that come later.
    void setUpgradesTrickled(bool trickled);
    // Waits until count trickled replies (tickets or upgrades) have begun.
    bool waitForTrickles(int count, std::chrono::milliseconds timeout = 10s);
    // Waits until the client has ended count connections of held or
    // trickled ticket requests or upgrades while they were held or
    // trickled.
    bool waitForHeldClosed(int count, std::chrono::milliseconds timeout = 10s);
    int ticketsIssued() const;
    // Every ticket issued so far (used or not), for the secrets checks.
    std::vector<std::string> issuedTickets() const;
    // A ticket for a socket path below the prefix, issued as the endpoint
    // issues one (for tests that upgrade by hand).
    std::string issueTicket(const std::string& socketPath);
    // Why each refused ticket request or upgrade was refused, in order.
    std::vector<std::string> refusals() const;
    bool waitForRefusals(size_t count, std::chrono::milliseconds timeout = 10s);
    // Sockets that passed the ticket check, by path below the prefix.
    std::vector<std::string> admittedPaths() const;
    bool waitForAdmitted(size_t count, std::chrono::milliseconds timeout = 10s);

    // ---- Control recorder --------------------------------------------------
    std::vector<ControlMessage> controlMessages() const;
    bool waitForControlMessage(int type, int session, std::chrono::milliseconds timeout = 10s);
    bool waitForControlMessages(size_t count, std::chrono::milliseconds timeout = 10s);
    // Failure injection: end the control socket's connection; stop reading
    // it (the client's sends then back up), and read again.
    void closeControl();
    void setControlReading(bool reading);
    // Waits until count control connections have ended (the client closed
    // them, or closeControl()); a recorder that does not read sees the end
    // only once reading again.
    bool waitForControlEnded(int count, std::chrono::milliseconds timeout = 10s);
    // Bytes the client sent on the control socket that wait unread (while
    // the recorder does not read).
    size_t controlUnreadBytes() const;

    // ---- Streamers ---------------------------------------------------------
    // The same as a {"session":screen,"type":14} / {..."type":30} on the
    // control socket.
    void startStream(int screen);
    void requestKeyFrame(int screen);
    // Failure injection: frames of random bytes before the next (re)start's
    // IDR; a new picture size from the next frame on (that frame an IDR);
    // ending the video socket's connection; pausing and resuming.
    void injectGarbage(int screen, int frames);
    void changeSize(int screen, int width, int height);
    void closeVideo(int screen);
    void setVideoPaused(int screen, bool paused);
    bool waitForVideoConnection(int screen, std::chrono::milliseconds timeout = 10s);
    // The video socket of the screen is gone (the client closed it, or it
    // never came).
    bool waitForVideoClosed(int screen, std::chrono::milliseconds timeout = 10s);
    // One record per frame, written just before the frame goes out.
    std::vector<SentVideoFrame> sentFrames(int screen) const;
    bool waitForSentFrames(int screen, size_t count, std::chrono::milliseconds timeout = 10s);

    // ---- Tunnels -----------------------------------------------------------
    std::unique_ptr<StandInTunnel> waitForTunnel(std::chrono::milliseconds timeout = 10s);

    // ---- The web client's pages and test channel ------------------------------
    WebClientPages& pages() { return *m_pages; }
    // "<scheme>://<public host>:<port><prefix>" + pathAndQuery.
    std::string pageUrl(const std::string& pathAndQuery) const;
    // Frames the page relayed from the js-bridge, in order.
    std::vector<std::string> channelMessages() const;
    bool waitForChannelMessages(size_t count, std::chrono::milliseconds timeout = 10s);
    bool waitForChannel(std::chrono::milliseconds timeout = 10s);
    // A text frame to the page (which relays it to the js-bridge); false
    // without an open channel.
    bool sendToPage(const std::string& text);

    // ---- Relayed messages ---------------------------------------------------
    // The client-id message (100) with this server's client id, and the
    // stream parameters (102) of a screen, as the web client relays them.
    std::string clientIdMessage() const;
    std::string videoParamsMessage(int screen) const;

    // Internal state the request handlers share with the object.
    struct Shared;

private:
    Options m_options;
    std::string m_publicHost;
    std::string m_cookie;
    std::string m_csrfToken;
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<WebClientPages> m_pages;
    // Last: destroyed first, so no handler outlives the state it uses.
    std::unique_ptr<LoopbackHttpServer> m_http;
};

} // namespace zultest
