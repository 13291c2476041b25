// The stand-in server's private state (one mutex guards it) and the helpers its files share.
//
// The concerns: StandInHttp.cpp (session, socket paths, upgrades, held
// requests), StandInTickets.cpp, StandInControl.cpp (control recorder and
// the page's test channel), StandInVideo.cpp (the streamers) and
// StandInTunnels.cpp; StandInServer.cpp sets them up and tears them down.
#pragma once

#include "support/standin/StandInServer.h"

#include <Poco/Buffer.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <deque>
#include <functional>
#include <random>

namespace zultest {
namespace standin {

using Clock = std::chrono::steady_clock;

extern const std::string kCtrlPath;
extern const std::string kScreenPath;
extern const std::string kTunnelPath;

// The receive time-out of a socket's first frame, the ticket.
constexpr int kTicketFrameWaitSeconds = 10;

// An answer without a body, for refusals and the empty ticket reply.
void answerEmpty(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status);

// A socket's connection as other threads may end it: they only shut the
// descriptor down; the handler that owns the socket closes it, after
// marking it closed here.
struct Connection {
    explicit Connection(int descriptor) : fd(descriptor) {}
    // Bytes the client sent that wait unread in this side's buffer.
    size_t unread() {
        std::lock_guard<std::mutex> lock(mutex);
        int bytes = 0;
        return open && ::ioctl(fd, FIONREAD, &bytes) == 0 && bytes > 0 ? static_cast<size_t>(bytes) : 0;
    }
    void abort() {
        aborted.store(true);
        std::lock_guard<std::mutex> lock(mutex);
        if (open) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    void closed() {
        std::lock_guard<std::mutex> lock(mutex);
        open = false;
    }
    std::mutex mutex;
    const int fd;
    bool open = true; // guarded by mutex
    std::atomic<bool> aborted{false};
};

bool isUrlSafe(const std::string& text, size_t maxLength);
std::vector<std::string> splitPath(const std::string& path);
// The integer member key of object; -1 when absent or not an integer.
int intMember(const Poco::JSON::Object::Ptr& object, const std::string& key);
// The next text frame from a page or client socket, skipping binary and
// control frames the library does not answer itself; false once the peer
// closes, the connection ends or the socket is shut down.
bool receiveTextFrame(Poco::Net::WebSocket& socket, Poco::Buffer<char>& buffer, std::string& text);

} // namespace standin

using standin::Clock;
using standin::Connection;

struct StandInServer::Shared {
    struct Ticket {
        std::string path; // prefix included
        std::string clientAddress;
        Clock::time_point expires;
        bool used = false;
    };
    struct Screen {
        int starts = 0;
        int keyFrames = 0;
        int garbage = 0;
        int width = 0;
        int height = 0;
        int sizeChanges = 0;
        bool paused = false;
        int nextFrame = 0;
        std::shared_ptr<Connection> connection;
        std::vector<SentVideoFrame> sent;
    };

    Options options;
    std::string scheme;  // "https" or "http"
    std::string urlHost; // the public host, IPv6 in brackets
    std::string cookieName;
    std::string cookie;
    std::string token;
    unsigned short port = 0;
    LoopbackHttpServer* http = nullptr;

    mutable std::mutex mutex; // guards everything below
    std::condition_variable changed;
    // Waits, with the lock, until done() holds or the time is up.
    template <class Done> bool waitFor(std::chrono::milliseconds timeout, Done done) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, done);
    }
    bool stopping = false;
    TicketMode mode = TicketMode::Issue;
    int held = 0;
    int heldSoFar = 0;
    int releases = 0;
    bool holdUpgrades = false;
    int heldUpgrades = 0;
    int upgradeReleases = 0;
    bool trickleUpgrades = false;
    // Trickled replies begun so far.
    int trickles = 0;
    // Held or trickled requests whose client ended the connection
    // meanwhile.
    int heldClosed = 0;
    // Control connections whose receive ended.
    int controlsEnded = 0;
    int issued = 0;
    std::map<std::string, Ticket> tickets;
    std::vector<std::string> refusals;
    std::vector<std::string> admitted;
    std::vector<ControlMessage> control;
    bool controlReading = true;
    std::shared_ptr<Connection> controlConnection;
    std::vector<Screen> screens;
    std::deque<std::unique_ptr<StandInTunnel>> tunnels;
    std::mt19937 generator{4711};
    // The page's test channel (the open one, if any) and what it relayed.
    std::shared_ptr<Poco::Net::WebSocket> channel;
    int channelsOpened = 0;
    std::vector<std::string> channelFrames;
    // Serialises the frames sent on the channel; taken after mutex, never
    // before it.
    std::mutex channelSendMutex;
    // The messages a page gets when it opens the channel.
    std::function<std::vector<std::string>()> greeting;

    // ---- The session and the socket paths (StandInHttp.cpp)
    std::string origin() const;
    // Keeps a request unanswered (with the lock, released while waiting),
    // counted in holding meanwhile, until releaseCount moves on, the
    // stand-in ends or the client ends the connection, which is counted in
    // heldClosed. True when released.
    bool holdUnanswered(std::unique_lock<std::mutex>& lock, Poco::Net::HTTPServerRequest& request,
                        int& holding, const int& releaseCount);
    // Answers a request with head and then filler, one byte per trickle
    // interval, and never finishes; returns once the client ends the
    // connection (counted in heldClosed) or the stand-in ends.
    void trickle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                 const std::string& head);
    void refuse(const std::string& reason);
    // The socket path below the prefix that a "uri" form field names, or
    // "" when it names none of this server's sockets.
    std::string socketPathOf(const std::string& uri) const;
    bool isSocketPath(const std::string& path) const;
    // Why the cookie and the Origin of a request are not this session's;
    // "" when they are.
    std::string checkSession(Poco::Net::HTTPServerRequest& request, const RecordedRequest& recorded) const;
    std::string currentToken() const;

    // ---- Tickets (StandInTickets.cpp)
    std::string issueTicket(const std::string& socketPath, const std::string& clientAddress);
    void ticketRoute(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                     const RecordedRequest& recorded);
    // Why the first frame does not admit the socket at path; "" when it
    // does (the ticket is then used up).
    std::string checkTicketFrame(Poco::Net::WebSocket& socket, const std::string& path,
                                 const std::string& clientAddress);

    // ---- Upgrades (StandInHttp.cpp)
    void upgradeRoute(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                      const RecordedRequest& recorded);
    // The library's acceptor thread may still hold a reference to an
    // upgraded connection's socket when its handler is done; were the last
    // reference dropped there, the descriptor would be closed on that thread,
    // unordered (for the thread checker) after this one's reads. Closing it
    // here leaves nothing to close.
    static void closeOnThisThread(Poco::Net::WebSocket& socket);

    // ---- Control recorder and the page's channel (StandInControl.cpp)
    // The page's test channel: greets, then records what the page relays
    // until the page or the server ends it.
    void channelRoute(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                      const RecordedRequest& recorded);
    bool sendChannel(const std::string& text);
    void recordControl(Poco::Net::WebSocket& socket, const std::shared_ptr<Connection>& connection);

    // ---- Streamers (StandInVideo.cpp)
    void stream(Poco::Net::WebSocket& socket, const std::shared_ptr<Connection>& connection, int screenIndex);
    unsigned nextRandom();
    void record(int screenIndex, SentVideoFrame frame);
};

} // namespace zultest
