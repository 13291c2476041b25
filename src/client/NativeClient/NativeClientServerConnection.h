// The native side's connections to the workstation server: HTTP(S) client
// sessions, and the WebSockets the server admits only with a one-time
// ticket. Every server WebSocket (control, one per screen for video, port
// tunnels) is opened the same way: POST <prefix>/resource-ticket returns the
// ticket, then a second connection performs the upgrade and sends the ticket
// as the socket's first text frame.
//
// The scheme, port, session cookie, server path prefix and CSRF token are
// not kept here: each call reads what the web view, the js-bridge and the
// native client hold at that moment (g_secureConnection, g_serverPort,
// g_cookieValue, NativeClient::m_serverPathPrefix and m_csrfToken).
//
// One thread at a time uses a connection (the native-client thread while a
// proxy connects its control socket, then the proxy's own thread); abort()
// may come from any thread and ends what that thread waits for at once.
#pragma once

#include "common/net/ZulSocketAborter.h"
#include "common/net/ZulSocketDeadline.h"
#include "common/net/ZulWebSocket.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace zul {

// Whether a client id may go into a server path or form field: 1 to 32
// ASCII letters, digits, "_" or "-". Ids arrive from the page and from
// relayed server messages; anything else could change the request it is
// pasted into, so it is refused with an error line.
bool isValidClientId(const std::string& clientId);

class NativeClientServerConnection {
public:
    // The ticket request's time-out: one deadline for the whole request,
    // which also bounds each of its connect, send and receive.
    static constexpr int kTicketTimeoutMs = 20000;
    // One deadline for the whole upgrade, the ticket frame included: the
    // library's default time-out of one receive. The upgrade's connect,
    // send and receive keep the library's default time-outs.
    static constexpr int kUpgradeTimeoutMs = 60000;
    // The receive time-out every new server WebSocket starts with.
    static constexpr int kSocketReceiveTimeoutMs = 4000;
    // The send deadline of each whole frame every new server WebSocket
    // starts with (the ticket, PONG and CLOSE answers; the control sender
    // and the tunnels set their own).
    static constexpr int kSocketSendTimeoutMs = 5000;
    // A ticket is a short token; a longer reply is not one.
    static constexpr long long kMaxTicketLength = 65536;
    // The largest resource downloadBinaryResource accepts.
    static constexpr long long kMaxResourceLength = 33554432;

    // host: the server's name or address (IPv6 without brackets).
    explicit NativeClientServerConnection(std::string host);
    ~NativeClientServerConnection();
    NativeClientServerConnection(const NativeClientServerConnection&) = delete;
    NativeClientServerConnection& operator=(const NativeClientServerConnection&) = delete;

    // A new HTTP or HTTPS session to the host (not connected yet), owned by
    // the caller; null after a critical line when it cannot be made.
    Poco::Net::HTTPClientSession* connectSession();
    // The ticket procedure for path (below the server path prefix); the new
    // socket belongs to the caller and carries label. Null after the line
    // that says why.
    ZulWebSocket* connectWebSocket(const std::string& label, const std::string& path);
    ZulWebSocket* connectVideoSocket(const std::string& clientId, int screen);
    ZulWebSocket* connectCtrlSocket(const std::string& clientId);
    ZulWebSocket* connectTunnelSocket(const std::string& clientId, int tunnelType,
                                      const std::string& tunnelId, int serverPort, int clientPort);
    // GET path into a new block (the caller frees it with delete[]). False,
    // with nothing allocated, for any failure: no session, a status other
    // than 200, a reply without a content length or above
    // kMaxResourceLength, a body shorter than announced.
    bool downloadBinaryResource(const std::string& path, uint8_t*& buffer, int& length);

    // "https://host" or "http://host" (IPv6 in brackets), with ":port" only
    // when port is not the scheme's default.
    static std::string originOf(bool secure, const std::string& host, int port);
    // The socket URL the ticket is bound to: scheme, host (IPv6 in
    // brackets), then prefixAndPath; never a port.
    static std::string socketUrlOf(bool secure, const std::string& host, const std::string& prefixAndPath);

    // Any thread, returns at once: shuts down the connection a ticket
    // request or an upgrade is waiting on, and makes every later attempt of
    // this object fail at once. For the end of the connection's owner.
    void abort();
    bool aborted() const { return m_aborter.aborted(); }

    // Tests shorten the ticket request's and the upgrade's deadlines.
    void setTicketTimeout(int milliseconds) { m_ticketTimeoutMs = milliseconds; }
    void setUpgradeTimeout(int milliseconds) { m_upgradeTimeoutMs = milliseconds; }

    const std::string m_host;
    // The context of the latest secure session; sessions made from an older
    // one keep theirs alive.
    Poco::Net::Context::Ptr m_context;

private:
    class Step;

    Poco::Net::HTTPClientSession* connectSession(bool secure, int port, ZulSocketAborter& aborter);
    // The ticket for socketUrl, or false after the line that says why.
    bool requestTicket(Poco::Net::HTTPClientSession& session, Step& step, const std::string& prefix,
                       const std::string& socketUrl, const std::string& origin, const std::string& cookieName,
                       const std::string& cookieValue, const std::string& csrfToken, std::string& ticket);

    // Logs why a step failed: critical, or debug when abort() ended it.
    void logFailure(const std::string& text);

    int m_ticketTimeoutMs = kTicketTimeoutMs;
    int m_upgradeTimeoutMs = kUpgradeTimeoutMs;
    // Watches the sockets of the sessions connectSession() hands out, and
    // tells whether abort() was called.
    ZulSocketAborter m_aborter;
    // The ticket request and the upgrade each watch their sockets with a
    // deadline of their own, which abort() fires while the step runs.
    std::mutex m_stepMutex; // guards m_step; taken before any aborter's lock
    ZulSocketDeadline* m_step = nullptr;

    // Set by the first session of the process that could be made; until
    // then each attempt writes its connect lines.
    static std::atomic<bool> s_sessionMade;
};

} // namespace zul
