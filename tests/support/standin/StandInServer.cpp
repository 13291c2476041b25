#include "support/standin/StandInServer.h"

#include "client/NativeClient/NativeClient.h"
#include "common/config/ClientConfig.h"
#include "common/core/ZulMutex.h"
#include "common/core/ZulUtils.h"
#include "common/net/ZulCSCom.h"
#include "common/net/ZulMessage.h"
#include "support/TestCertificates.h"

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/NetException.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <deque>
#include <functional>
#include <random>
#include <sstream>

namespace zultest {

namespace {

// An answer without a body, for refusals and the empty ticket reply.
void answerEmpty(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status) {
    response.setStatusAndReason(status);
    response.setContentLength(0);
    response.send();
}

using Clock = std::chrono::steady_clock;

const std::string kCtrlPath = "/ws/desktop/native-ctrl/";
const std::string kScreenPath = "/ws/desktop/screen/";
const std::string kTunnelPath = "/ws/tunnel/";

// The receive time-out of a socket's first frame, the ticket.
constexpr int kTicketFrameWaitSeconds = 10;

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

bool isUrlSafe(const std::string& text, size_t maxLength) {
    if (text.empty() || text.size() > maxLength) {
        return false;
    }
    for (char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-')) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(path);
    while (std::getline(in, part, '/')) {
        parts.push_back(part);
    }
    return parts;
}

int intMember(const Poco::JSON::Object::Ptr& object, const std::string& key) {
    if (!object || !object->has(key)) {
        return -1;
    }
    try {
        return object->getValue<int>(key);
    } catch (const Poco::Exception&) {
        return -1;
    }
}

// The next text frame from a page or client socket, skipping binary and
// control frames the library does not answer itself; false once the peer
// closes, the connection ends or the socket is shut down.
bool receiveTextFrame(Poco::Net::WebSocket& socket, Poco::Buffer<char>& buffer, std::string& text) {
    for (;;) {
        int flags = 0;
        int n = 0;
        try {
            buffer.resize(0);
            n = socket.receiveFrame(buffer, flags);
        } catch (const Poco::Exception&) {
            return false;
        }
        const int opcode = flags & Poco::Net::WebSocket::FRAME_OP_BITMASK;
        if ((n == 0 && flags == 0) || opcode == Poco::Net::WebSocket::FRAME_OP_CLOSE) {
            return false;
        }
        if (opcode == Poco::Net::WebSocket::FRAME_OP_TEXT) {
            text.assign(buffer.begin(), static_cast<size_t>(n));
            return true;
        }
    }
}

} // namespace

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
    // Held requests whose client ended the connection while they were held.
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

    std::string origin() const {
        const bool defaultPort = port == (scheme == "https" ? 443 : 80);
        return scheme + "://" + urlHost + (defaultPort ? "" : ":" + std::to_string(port));
    }

    // Keeps a request unanswered (with the lock, released while waiting)
    // until released() holds, the stand-in ends or the client ends the
    // connection, which is counted in heldClosed. True when released.
    bool holdUnanswered(std::unique_lock<std::mutex>& lock, Poco::Net::HTTPServerRequest& request,
                        const std::function<bool()>& released) {
        const int fd = static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket().impl()->sockfd();
        // The client's end shows as a hang-up on the descriptor; the lock is
        // not held while looking, and the look is short, so a release or the
        // stand-in's end is seen within it.
        constexpr int kLookMs = 20;
        while (!stopping && !released()) {
            lock.unlock();
            pollfd entry{fd, POLLRDHUP, 0};
            const bool ended =
                ::poll(&entry, 1, kLookMs) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
            lock.lock();
            if (ended) {
                ++heldClosed;
                changed.notify_all();
                return false;
            }
        }
        return !stopping;
    }

    void refuse(const std::string& reason) {
        std::lock_guard<std::mutex> lock(mutex);
        refusals.push_back(reason);
        changed.notify_all();
    }

    // The socket path below the prefix that a "uri" form field names, or
    // "" when it names none of this server's sockets.
    std::string socketPathOf(const std::string& uri) const {
        const std::string base = scheme + "://" + urlHost + options.prefix;
        if (uri.compare(0, base.size(), base) != 0) {
            return "";
        }
        const std::string path = uri.substr(base.size());
        return isSocketPath(path) ? path : "";
    }

    bool isSocketPath(const std::string& path) const {
        if (path == kCtrlPath + options.clientId) {
            return true;
        }
        if (path.compare(0, kScreenPath.size() + options.clientId.size() + 1,
                         kScreenPath + options.clientId + "/") == 0) {
            const std::string screen = path.substr(kScreenPath.size() + options.clientId.size() + 1);
            return screen.size() == 1 && screen[0] >= '0' && screen[0] < '0' + options.screens;
        }
        if (path.compare(0, kTunnelPath.size(), kTunnelPath) == 0) {
            std::vector<std::string> parts = splitPath(path.substr(kTunnelPath.size()));
            if (parts.size() != 5 || parts[0] != options.clientId) {
                return false;
            }
            for (const auto& part : parts) {
                if (!isUrlSafe(part, 32)) {
                    return false;
                }
            }
            return true;
        }
        return false;
    }

    // Why the cookie and the Origin of a request are not this session's;
    // "" when they are.
    std::string checkSession(Poco::Net::HTTPServerRequest& request, const RecordedRequest& recorded) const {
        Poco::Net::NameValueCollection cookies;
        request.getCookies(cookies);
        if (cookies.get(cookieName, "") != cookie) {
            return "cookie " + cookieName + " missing or not the live session's";
        }
        if (recorded.header("Origin") != origin()) {
            return "Origin '" + recorded.header("Origin") + "' is not '" + origin() + "'";
        }
        return "";
    }

    std::string currentToken() const {
        std::lock_guard<std::mutex> lock(mutex);
        return token;
    }

    // The page's test channel: greets, then records what the page relays
    // until the page or the server ends it.
    void channelRoute(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                      const RecordedRequest& recorded) {
        if (recorded.path() != options.prefix + "/test-channel/" + options.clientId) {
            answerEmpty(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
            return;
        }
        std::shared_ptr<Poco::Net::WebSocket> socket;
        try {
            socket = std::make_shared<Poco::Net::WebSocket>(request, response);
        } catch (const Poco::Exception&) {
            if (!response.sent()) {
                answerEmpty(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
            }
            return;
        }
        auto connection = std::make_shared<Connection>(socket->impl()->sockfd());
        const int waker = http->addWaker([connection] { connection->abort(); });
        {
            std::lock_guard<std::mutex> lock(mutex);
            channel = socket;
            ++channelsOpened;
            changed.notify_all();
        }
        if (options.greetPage) {
            for (const auto& text : greeting()) {
                sendChannel(text);
            }
        }
        socket->setReceiveTimeout(Poco::Timespan(0));
        Poco::Buffer<char> buffer(0);
        std::string text;
        while (receiveTextFrame(*socket, buffer, text)) {
            std::lock_guard<std::mutex> lock(mutex);
            channelFrames.push_back(text);
            changed.notify_all();
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (channel == socket) {
                channel.reset();
            }
        }
        {
            std::lock_guard<std::mutex> lock(channelSendMutex);
            connection->closed();
            closeOnThisThread(*socket);
        }
        http->removeWaker(waker);
    }

    bool sendChannel(const std::string& text) {
        std::shared_ptr<Poco::Net::WebSocket> socket;
        {
            std::lock_guard<std::mutex> lock(mutex);
            socket = channel;
        }
        if (!socket) {
            return false;
        }
        std::lock_guard<std::mutex> lock(channelSendMutex);
        try {
            socket->sendFrame(text.data(), static_cast<int>(text.size()), Poco::Net::WebSocket::FRAME_TEXT);
            return true;
        } catch (const Poco::Exception&) {
            return false;
        }
    }

    std::string issueTicket(const std::string& socketPath, const std::string& clientAddress) {
        std::string ticket = ::createZulNonce();
        std::lock_guard<std::mutex> lock(mutex);
        tickets[ticket] =
            Ticket{options.prefix + socketPath, clientAddress, Clock::now() + options.ticketLifetime, false};
        ++issued;
        changed.notify_all();
        return ticket;
    }

    void ticketRoute(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                     const RecordedRequest& recorded) {
        std::string reason;
        std::string socketPath;
        if (recorded.method != "POST") {
            reason = "ticket request method " + recorded.method;
        } else if (recorded.header("Content-Type") != "application/x-www-form-urlencoded") {
            reason = "ticket request content type '" + recorded.header("Content-Type") + "'";
        } else {
            reason = checkSession(request, recorded);
        }
        if (reason.empty()) {
            Poco::Net::HTMLForm form;
            std::istringstream body(recorded.body);
            form.read(body);
            std::vector<std::string> names;
            for (const auto& field : form) {
                names.push_back(field.first);
            }
            if (names != std::vector<std::string>{"uri", "CSRFToken"}) {
                reason = "ticket request fields are not uri, CSRFToken";
            } else if (form.get("CSRFToken") != currentToken()) {
                reason = "ticket request CSRF token is not the page's";
            } else {
                socketPath = socketPathOf(form.get("uri"));
                if (socketPath.empty()) {
                    reason = "ticket request uri '" + form.get("uri") + "' names no socket of this server";
                }
            }
        }
        if (!reason.empty()) {
            refuse(reason);
            answerEmpty(response, Poco::Net::HTTPResponse::HTTP_FORBIDDEN);
            return;
        }

        TicketMode now;
        {
            std::unique_lock<std::mutex> lock(mutex);
            now = mode;
            if (now == TicketMode::Held) {
                const int release = releases;
                ++held;
                ++heldSoFar;
                changed.notify_all();
                const bool released = holdUnanswered(lock, request, [&] { return releases != release; });
                --held;
                if (!released) {
                    return;
                }
            }
        }
        if (now == TicketMode::Forbidden) {
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_FORBIDDEN);
            response.setContentLength(9);
            response.send() << "Forbidden";
            return;
        }
        if (now == TicketMode::EmptyBody) {
            response.setContentLength(0);
            response.send();
            return;
        }
        if (now == TicketMode::Oversize) {
            const std::string body(65537, 't');
            response.setContentLength(static_cast<std::streamsize>(body.size()));
            response.send() << body;
            return;
        }
        const std::string ticket = issueTicket(socketPath, recorded.clientAddress);
        response.setContentType("text/plain");
        if (now == TicketMode::Chunked) {
            response.setChunkedTransferEncoding(true);
        } else if (now == TicketMode::ShortBody) {
            // The connection ends after the ticket, one byte short.
            response.setKeepAlive(false);
            response.setContentLength(static_cast<std::streamsize>(ticket.size() + 1));
        } else {
            response.setContentLength(static_cast<std::streamsize>(ticket.size()));
        }
        response.send() << ticket;
    }

    // Why the first frame does not admit the socket at path; "" when it
    // does (the ticket is then used up).
    std::string checkTicketFrame(Poco::Net::WebSocket& socket, const std::string& path,
                                 const std::string& clientAddress) {
        char buffer[1024];
        int flags = 0;
        int n = 0;
        try {
            socket.setReceiveTimeout(Poco::Timespan(kTicketFrameWaitSeconds, 0));
            n = socket.receiveFrame(buffer, sizeof buffer, flags);
        } catch (const Poco::Exception& e) {
            return "no ticket frame: " + e.displayText();
        }
        if ((flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) != Poco::Net::WebSocket::FRAME_OP_TEXT) {
            return "first frame is not text";
        }
        const std::string text(buffer, static_cast<size_t>(n > 0 ? n : 0));
        std::lock_guard<std::mutex> lock(mutex);
        auto it = tickets.find(text);
        if (it == tickets.end()) {
            return "unknown ticket";
        }
        if (it->second.used) {
            return "ticket reused";
        }
        if (it->second.path != path) {
            return "ticket issued for " + it->second.path;
        }
        if (Clock::now() > it->second.expires) {
            return "ticket expired";
        }
        if (!it->second.clientAddress.empty() && it->second.clientAddress == clientAddress) {
            return "upgrade on the ticket request's connection";
        }
        it->second.used = true;
        return "";
    }

    void upgradeRoute(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                      const RecordedRequest& recorded) {
        const std::string path = recorded.path();
        const std::string socketPath = path.substr(options.prefix.size());
        std::string reason;
        if (recorded.method != "POST" && recorded.method != "GET") {
            reason = "upgrade method " + recorded.method;
        } else if (!isSocketPath(socketPath)) {
            reason = "upgrade for " + path + ", no socket of this server";
        } else if (recorded.target != scheme + "://" + urlHost + path) {
            reason = "upgrade target '" + recorded.target + "' is not the absolute socket URL";
        } else if (recorded.header("Host") != urlHost + ":" + std::to_string(port)) {
            reason = "upgrade Host '" + recorded.header("Host") + "'";
        } else if (recorded.header("Sec-WebSocket-Version") != "13") {
            reason = "upgrade WebSocket version '" + recorded.header("Sec-WebSocket-Version") + "'";
        } else {
            reason = checkSession(request, recorded);
        }
        if (!reason.empty()) {
            refuse(reason);
            answerEmpty(response, Poco::Net::HTTPResponse::HTTP_FORBIDDEN);
            return;
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (holdUpgrades) {
                const int release = upgradeReleases;
                ++heldUpgrades;
                changed.notify_all();
                const bool released =
                    holdUnanswered(lock, request, [&] { return upgradeReleases != release; });
                --heldUpgrades;
                if (!released) {
                    return;
                }
            }
        }
        std::unique_ptr<Poco::Net::WebSocket> socket;
        try {
            socket.reset(new Poco::Net::WebSocket(request, response));
        } catch (const Poco::Exception& e) {
            refuse("upgrade handshake: " + e.displayText());
            if (!response.sent()) {
                answerEmpty(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
            }
            return;
        }
        auto connection = std::make_shared<Connection>(socket->impl()->sockfd());
        const int waker = http->addWaker([connection] { connection->abort(); });
        reason = checkTicketFrame(*socket, path, recorded.clientAddress);
        if (!reason.empty()) {
            refuse(reason);
            try {
                socket->shutdown(Poco::Net::WebSocket::WS_POLICY_VIOLATION, reason);
            } catch (const Poco::Exception&) {
            }
        } else {
            {
                std::lock_guard<std::mutex> lock(mutex);
                admitted.push_back(socketPath);
                changed.notify_all();
            }
            if (socketPath.compare(0, kCtrlPath.size(), kCtrlPath) == 0) {
                recordControl(*socket, connection);
            } else if (socketPath.compare(0, kScreenPath.size(), kScreenPath) == 0) {
                stream(*socket, connection, socketPath.back() - '0');
            } else {
                connection->closed();
                http->removeWaker(waker);
                std::lock_guard<std::mutex> lock(mutex);
                tunnels.push_back(
                    std::unique_ptr<StandInTunnel>(new StandInTunnel(socketPath, std::move(socket))));
                changed.notify_all();
                return;
            }
        }
        connection->closed();
        http->removeWaker(waker);
        closeOnThisThread(*socket);
    }

    // The library's acceptor thread may still hold a reference to an
    // upgraded connection's socket when its handler is done; were the last
    // reference dropped there, the descriptor would be closed on that thread,
    // unordered (for the thread checker) after this one's reads. Closing it
    // here leaves nothing to close.
    static void closeOnThisThread(Poco::Net::WebSocket& socket) {
        try {
            socket.close();
        } catch (const Poco::Exception&) {
        }
    }

    void recordControl(Poco::Net::WebSocket& socket, const std::shared_ptr<Connection>& connection) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            controlConnection = connection;
        }
        socket.setMaxPayloadSize(64 * 1024 * 1024);
        // Without a limit: the destructor and closeControl() end the
        // connection, which ends the receive.
        socket.setReceiveTimeout(Poco::Timespan(0));
        Poco::Buffer<char> buffer(0);
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return stopping || controlReading; });
                if (stopping) {
                    break;
                }
            }
            ControlMessage message;
            if (!receiveTextFrame(socket, buffer, message.text)) {
                break;
            }
            message.received = std::chrono::steady_clock::now();
            try {
                Poco::JSON::Parser parser;
                auto object = parser.parse(message.text).extract<Poco::JSON::Object::Ptr>();
                message.type = intMember(object, "type");
                message.session = intMember(object, "session");
            } catch (const Poco::Exception&) {
            }
            std::lock_guard<std::mutex> lock(mutex);
            control.push_back(message);
            if (message.session >= 0 && message.session < static_cast<int>(screens.size())) {
                if (message.type == zul::ZulCSCom::CLNT_START_VS) {
                    ++screens[message.session].starts;
                } else if (message.type == zul::ZulCSCom::CLNT_RESYNC) {
                    ++screens[message.session].keyFrames;
                }
            }
            changed.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (controlConnection == connection) {
            controlConnection.reset();
        }
        ++controlsEnded;
        changed.notify_all();
    }

    void stream(Poco::Net::WebSocket& socket, const std::shared_ptr<Connection>& connection,
                int screenIndex) {
        socket.setSendTimeout(Poco::Timespan(60, 0));
        int handledStarts = 0;
        int handledKeyFrames = 0;
        int handledSizeChanges = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            Screen& screen = screens[screenIndex];
            screen.connection = connection;
            handledKeyFrames = screen.keyFrames;
            handledSizeChanges = screen.sizeChanges;
            changed.notify_all();
        }
        const int frameRate = options.frameRate;
        const auto period = std::chrono::microseconds(frameRate > 0 ? 1000000 / frameRate : 0);
        std::unique_ptr<SolidColourEncoder> encoder;
        const std::shared_ptr<const std::vector<std::string>> recorded =
            options.recordedUnits && !options.recordedUnits->empty() ? options.recordedUnits : nullptr;
        bool streaming = false;
        Clock::time_point due = Clock::now();
        for (;;) {
            std::string reason;
            int garbage = 0;
            int frameNumber = 0;
            int width = 0;
            int height = 0;
            {
                std::unique_lock<std::mutex> lock(mutex);
                Screen& screen = screens[screenIndex];
                auto ready = [&] {
                    return stopping || connection->aborted.load() ||
                           (!screen.paused &&
                            (screen.starts != handledStarts || (streaming && Clock::now() >= due)));
                };
                if (streaming && !screen.paused) {
                    changed.wait_until(lock, due, ready);
                } else {
                    changed.wait(lock, ready);
                }
                if (stopping || connection->aborted.load()) {
                    break;
                }
                if (screen.paused ||
                    !(screen.starts != handledStarts || (streaming && Clock::now() >= due))) {
                    continue;
                }
                if (screen.starts != handledStarts) {
                    handledStarts = screen.starts;
                    reason = "start";
                    garbage = screen.garbage;
                    screen.garbage = 0;
                    streaming = true;
                    due = Clock::now();
                }
                if (screen.keyFrames != handledKeyFrames) {
                    handledKeyFrames = screen.keyFrames;
                    if (reason.empty()) {
                        reason = "resync";
                    }
                }
                if (screen.sizeChanges != handledSizeChanges) {
                    handledSizeChanges = screen.sizeChanges;
                    if (reason.empty()) {
                        reason = "size";
                    }
                }
                width = screen.width;
                height = screen.height;
                if (recorded && !reason.empty()) {
                    const int pass = static_cast<int>(recorded->size());
                    screen.nextFrame = (screen.nextFrame + pass - 1) / pass * pass;
                }
                frameNumber = screen.nextFrame++;
            }
            try {
                for (int i = 0; i < garbage; ++i) {
                    std::string bytes(64 + nextRandom() % 1400, '\0');
                    for (char& c : bytes) {
                        c = static_cast<char>(nextRandom() & 0xff);
                    }
                    // Recorded first, so that a test holding the frame finds its record.
                    record(screenIndex,
                           SentVideoFrame{-1, false, false, "", width, height, bytes.size(), {}});
                    socket.sendFrame(bytes.data(), static_cast<int>(bytes.size()),
                                     Poco::Net::WebSocket::FRAME_BINARY);
                }
                bool idr = false;
                std::string unit;
                if (recorded) {
                    const size_t index = static_cast<size_t>(frameNumber) % recorded->size();
                    unit = (*recorded)[index];
                    idr = index == 0;
                } else {
                    if (!encoder || encoder->width() != width || encoder->height() != height) {
                        encoder.reset(new SolidColourEncoder(width, height, frameRate));
                    }
                    unit = encoder->encode(colourOf(frameNumber, screenIndex), !reason.empty(), idr);
                }
                if (!unit.empty()) {
                    const bool sps =
                        beginsWithSpsPps(reinterpret_cast<const unsigned char*>(unit.data()), unit.size());
                    record(screenIndex,
                           SentVideoFrame{frameNumber, idr, sps, reason, width, height, unit.size(), {}});
                    socket.sendFrame(unit.data(), static_cast<int>(unit.size()),
                                     Poco::Net::WebSocket::FRAME_BINARY);
                }
            } catch (const std::exception&) {
                break;
            }
            due += period;
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (screens[screenIndex].connection == connection) {
            screens[screenIndex].connection.reset();
        }
    }

    unsigned nextRandom() {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<unsigned>(generator());
    }

    void record(int screenIndex, SentVideoFrame frame) {
        frame.sent = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        screens[screenIndex].sent.push_back(frame);
        changed.notify_all();
    }
};

StandInTunnel::StandInTunnel(std::string tunnelPath, std::unique_ptr<Poco::Net::WebSocket> tunnelSocket)
    : path(std::move(tunnelPath)), socket(std::move(tunnelSocket)) {}

StandInTunnel::~StandInTunnel() {
    if (socket) {
        StandInServer::Shared::closeOnThisThread(*socket);
    }
}

bool StandInTunnel::sendTunnelFrame(int type, uint32_t id, const std::string& payload) {
    std::string bytes(8, '\0');
    const uint32_t fields[2] = {static_cast<uint32_t>(type), id};
    for (int field = 0; field < 2; ++field) {
        for (int i = 0; i < 4; ++i) {
            bytes[static_cast<size_t>(field * 4 + i)] = static_cast<char>((fields[field] >> (8 * i)) & 0xff);
        }
    }
    bytes += payload;
    try {
        return socket->sendFrame(bytes.data(), static_cast<int>(bytes.size()),
                                 Poco::Net::WebSocket::FRAME_BINARY) == static_cast<int>(bytes.size());
    } catch (const Poco::Exception&) {
        return false;
    }
}

int StandInTunnel::nextFrame(Frame& frame, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return -1;
        }
        Poco::Buffer<char> buffer(0);
        int flags = 0;
        int n = 0;
        try {
            socket->setReceiveTimeout(Poco::Timespan(left.count()));
            n = socket->receiveFrame(buffer, flags);
        } catch (const Poco::TimeoutException&) {
            return -1;
        } catch (const Poco::Exception&) {
            return 0;
        }
        const int opcode = flags & Poco::Net::WebSocket::FRAME_OP_BITMASK;
        if (opcode == Poco::Net::WebSocket::FRAME_OP_CLOSE || (n == 0 && flags == 0)) {
            return 0;
        }
        if (opcode == Poco::Net::WebSocket::FRAME_OP_PING) {
            try {
                socket->sendFrame(buffer.begin(), n,
                                  Poco::Net::WebSocket::FRAME_FLAG_FIN | Poco::Net::WebSocket::FRAME_OP_PONG);
            } catch (const Poco::Exception&) {
                return 0;
            }
            continue;
        }
        if (opcode != Poco::Net::WebSocket::FRAME_OP_BINARY || n < 8) {
            frame = Frame();
            frame.payload.assign(buffer.begin(), static_cast<size_t>(n));
            return 1;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.begin());
        uint32_t fields[2] = {0, 0};
        for (int field = 0; field < 2; ++field) {
            for (int i = 0; i < 4; ++i) {
                fields[field] |= static_cast<uint32_t>(bytes[field * 4 + i]) << (8 * i);
            }
        }
        frame.type = static_cast<int>(fields[0]);
        frame.id = fields[1];
        frame.payload.assign(buffer.begin() + 8, static_cast<size_t>(n - 8));
        return 1;
    }
}

bool StandInTunnel::receiveTunnelFrame(Frame& frame, std::chrono::milliseconds timeout) {
    return nextFrame(frame, std::chrono::steady_clock::now() + timeout) == 1 && frame.type >= 0;
}

bool StandInTunnel::waitForClientClose(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Frame frame;
    for (;;) {
        int result = nextFrame(frame, deadline);
        if (result != 1) {
            return result == 0;
        }
    }
}

ScopedSigpipeBlock::ScopedSigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &m_previous);
}

ScopedSigpipeBlock::~ScopedSigpipeBlock() {
    // A SIGPIPE raised meanwhile waits on the thread; taken here, it cannot
    // end the process once the mask is restored.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    const timespec none{0, 0};
    while (sigtimedwait(&set, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
}

StandInServer::StandInServer() : StandInServer(Options{}) {}

StandInServer::StandInServer(const Options& options)
    : m_options(options), m_publicHost(options.publicHost.empty() ? options.host : options.publicHost),
      m_cookie(::createZulNonce()), m_csrfToken(::createZulNonce()), m_shared(std::make_shared<Shared>()) {
    LoopbackHttpServer::Options http;
    http.host = options.host;
    http.port = options.port;
    http.tls = options.tls;
    // A worker for each socket it holds, and some for the requests between.
    http.maxThreads = 16 + 2 * options.screens;
    m_http = std::make_unique<LoopbackHttpServer>(http);

    Shared& shared = *m_shared;
    shared.options = options;
    shared.scheme = m_http->secure() ? "https" : "http";
    shared.urlHost = zul::normalizeIPv6Address(m_publicHost);
    shared.cookieName = cookieName();
    shared.cookie = m_cookie;
    shared.token = m_csrfToken;
    shared.port = m_http->port();
    shared.http = m_http.get();
    shared.screens.resize(static_cast<size_t>(options.screens));
    for (auto& screen : shared.screens) {
        screen.width = options.width;
        screen.height = options.height;
    }
    std::shared_ptr<Shared> state = m_shared;
    m_http->route(
        "*", options.prefix + "/resource-ticket",
        [state](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                const RecordedRequest& recorded) { state->ticketRoute(request, response, recorded); });
    m_http->routePrefix(
        "*", options.prefix + "/ws/",
        [state](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                const RecordedRequest& recorded) { state->upgradeRoute(request, response, recorded); });
    m_http->routePrefix(
        "GET", options.prefix + "/test-channel/",
        [state](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                const RecordedRequest& recorded) { state->channelRoute(request, response, recorded); });
    shared.greeting = [this] {
        // What the server's web client relays at the start: the client id,
        // the number of screens, then each screen's session and stream.
        std::vector<std::string> messages{clientIdMessage(), R"({"type":101,"SvrPNumScrs":)" +
                                                                 std::to_string(m_options.screens) + "}"};
        for (int screen = 0; screen < m_options.screens; ++screen) {
            messages.push_back(R"({"type":12,"session":)" + std::to_string(screen) + "}");
            messages.push_back(videoParamsMessage(screen));
        }
        return messages;
    };

    // The web client's pages: each load carries a new token, which the
    // ticket endpoint then wants, and sets the live session cookie.
    WebClientPages::Options pageOptions;
    pageOptions.prefix = options.prefix;
    pageOptions.clientId = options.clientId;
    pageOptions.newToken = [state] {
        std::string next = ::createZulNonce();
        std::lock_guard<std::mutex> lock(state->mutex);
        state->token = next;
        return next;
    };
    m_pages = std::make_unique<WebClientPages>(*m_http, pageOptions);
    m_pages->setCookies({cookieName() + "=" + m_cookie + "; Path=/"});
}

std::string StandInServer::csrfToken() const {
    return m_shared->currentToken();
}

std::string StandInServer::pageUrl(const std::string& pathAndQuery) const {
    return m_shared->scheme + "://" + m_shared->urlHost + ":" + std::to_string(port()) + m_options.prefix +
           pathAndQuery;
}

std::vector<std::string> StandInServer::channelMessages() const {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->channelFrames;
}

bool StandInServer::waitForChannelMessages(size_t count, std::chrono::milliseconds timeout) {
    return m_shared->waitFor(timeout, [&] { return m_shared->channelFrames.size() >= count; });
}

bool StandInServer::waitForChannel(std::chrono::milliseconds timeout) {
    return m_shared->waitFor(timeout, [&] { return m_shared->channel != nullptr; });
}

bool StandInServer::sendToPage(const std::string& text) {
    return m_shared->sendChannel(text);
}

StandInServer::~StandInServer() {
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->stopping = true;
        m_shared->changed.notify_all();
    }
    // Wakes every socket a handler holds and joins the handlers.
    m_http.reset();
}

std::string StandInServer::origin() const {
    return m_shared->origin();
}

void StandInServer::handToClient() const {
    zul::setCookieValue(m_cookie);
    {
        zul::ZulScopedLock lock(&zul::NativeClient::m_nonceMutex);
        zul::NativeClient::m_serverPathPrefix = m_options.prefix;
        zul::NativeClient::m_csrfToken = csrfToken();
        zul::NativeClient::m_server = m_publicHost;
    }
    zul::g_secureConnection.store(secure());
    zul::g_serverPort.store(port());
}

void StandInServer::setTicketMode(TicketMode mode) {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->mode = mode;
}

void StandInServer::releaseHeldReplies() {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->mode = TicketMode::Issue;
    ++m_shared->releases;
    m_shared->changed.notify_all();
}

bool StandInServer::waitForHeldReply(std::chrono::milliseconds timeout) {
    return m_shared->waitFor(timeout, [&] { return m_shared->heldSoFar > 0; });
}

void StandInServer::setUpgradesHeld(bool held) {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->holdUpgrades = held;
    if (!held) {
        ++m_shared->upgradeReleases;
    }
    m_shared->changed.notify_all();
}

bool StandInServer::waitForHeldUpgrade(std::chrono::milliseconds timeout) {
    return m_shared->waitFor(timeout, [&] { return m_shared->heldUpgrades > 0; });
}

bool StandInServer::waitForHeldClosed(int count, std::chrono::milliseconds timeout) {
    return m_shared->waitFor(timeout, [&] { return m_shared->heldClosed >= count; });
}

size_t StandInServer::controlUnreadBytes() const {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        connection = m_shared->controlConnection;
    }
    return connection ? connection->unread() : 0;
}

bool StandInServer::waitForControlEnded(int count, std::chrono::milliseconds timeout) {
    return m_shared->waitFor(timeout, [&] { return m_shared->controlsEnded >= count; });
}

int StandInServer::ticketsIssued() const {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->issued;
}

std::vector<std::string> StandInServer::issuedTickets() const {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    std::vector<std::string> all;
    for (const auto& ticket : m_shared->tickets) {
        all.push_back(ticket.first);
    }
    return all;
}

std::string StandInServer::issueTicket(const std::string& socketPath) {
    return m_shared->issueTicket(socketPath, "");
}

std::vector<std::string> StandInServer::refusals() const {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->refusals;
}

bool StandInServer::waitForRefusals(size_t count, std::chrono::milliseconds timeout) {
    return m_shared->waitFor(timeout, [&] { return m_shared->refusals.size() >= count; });
}

std::vector<std::string> StandInServer::admittedPaths() const {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->admitted;
}

bool StandInServer::waitForAdmitted(size_t count, std::chrono::milliseconds timeout) {
    return m_shared->waitFor(timeout, [&] { return m_shared->admitted.size() >= count; });
}

std::vector<ControlMessage> StandInServer::controlMessages() const {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->control;
}

bool StandInServer::waitForControlMessage(int type, int session, std::chrono::milliseconds timeout) {
    return m_shared->waitFor(timeout, [&] {
        for (const auto& message : m_shared->control) {
            if (message.type == type && message.session == session) {
                return true;
            }
        }
        return false;
    });
}

bool StandInServer::waitForControlMessages(size_t count, std::chrono::milliseconds timeout) {
    return m_shared->waitFor(timeout, [&] { return m_shared->control.size() >= count; });
}

void StandInServer::closeControl() {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        connection = m_shared->controlConnection;
    }
    if (connection) {
        connection->abort();
    }
}

void StandInServer::setControlReading(bool reading) {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->controlReading = reading;
    m_shared->changed.notify_all();
}

void StandInServer::startStream(int screen) {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    ++m_shared->screens.at(static_cast<size_t>(screen)).starts;
    m_shared->changed.notify_all();
}

void StandInServer::requestKeyFrame(int screen) {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    ++m_shared->screens.at(static_cast<size_t>(screen)).keyFrames;
    m_shared->changed.notify_all();
}

void StandInServer::injectGarbage(int screen, int frames) {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->screens.at(static_cast<size_t>(screen)).garbage = frames;
}

void StandInServer::changeSize(int screen, int width, int height) {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    Shared::Screen& s = m_shared->screens.at(static_cast<size_t>(screen));
    s.width = width;
    s.height = height;
    ++s.sizeChanges;
    m_shared->changed.notify_all();
}

void StandInServer::closeVideo(int screen) {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        connection = m_shared->screens.at(static_cast<size_t>(screen)).connection;
    }
    if (connection) {
        connection->abort();
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->changed.notify_all();
    }
}

void StandInServer::setVideoPaused(int screen, bool paused) {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->screens.at(static_cast<size_t>(screen)).paused = paused;
    m_shared->changed.notify_all();
}

bool StandInServer::waitForVideoConnection(int screen, std::chrono::milliseconds timeout) {
    return m_shared->waitFor(
        timeout, [&] { return m_shared->screens.at(static_cast<size_t>(screen)).connection != nullptr; });
}

bool StandInServer::waitForVideoClosed(int screen, std::chrono::milliseconds timeout) {
    return m_shared->waitFor(
        timeout, [&] { return m_shared->screens.at(static_cast<size_t>(screen)).connection == nullptr; });
}

std::vector<SentVideoFrame> StandInServer::sentFrames(int screen) const {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->screens.at(static_cast<size_t>(screen)).sent;
}

bool StandInServer::waitForSentFrames(int screen, size_t count, std::chrono::milliseconds timeout) {
    return m_shared->waitFor(
        timeout, [&] { return m_shared->screens.at(static_cast<size_t>(screen)).sent.size() >= count; });
}

std::unique_ptr<StandInTunnel> StandInServer::waitForTunnel(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    if (!m_shared->changed.wait_for(lock, timeout, [&] { return !m_shared->tunnels.empty(); })) {
        return nullptr;
    }
    std::unique_ptr<StandInTunnel> tunnel = std::move(m_shared->tunnels.front());
    m_shared->tunnels.pop_front();
    return tunnel;
}

std::string StandInServer::clientIdMessage() const {
    zul::ZulMessage message(static_cast<unsigned>(zul::ZulCSCom::SVR_CLNT_ID));
    message.addField(zul::ZulCSCom::ZUL_SVR_CLNT_ID_STR, m_options.clientId);
    message.addField(zul::ZulCSCom::ZUL_NET_VERSION, std::to_string(zul::ZulCSCom::ZUL_NET_MAJOR) + "." +
                                                         std::to_string(zul::ZulCSCom::ZUL_NET_MINOR));
    message.addField(zul::ZulCSCom::ZUL_SVR_VERSION, zul::versionString());
    return message.toString();
}

std::string StandInServer::videoParamsMessage(int screen) const {
    int width = 0;
    int height = 0;
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        width = m_shared->screens.at(static_cast<size_t>(screen)).width;
        height = m_shared->screens.at(static_cast<size_t>(screen)).height;
    }
    zul::ZulMessage message(static_cast<unsigned>(zul::ZulCSCom::SVR_VS_PARAM));
    message.addField(zul::ZulCSCom::ZUL_MSG_SCREEN_ID, static_cast<long long>(screen));
    message.addField(zul::ZulCSCom::ZUL_SVR_VS_PARAM_WIDTH, static_cast<long long>(width));
    message.addField(zul::ZulCSCom::ZUL_SVR_VS_PARAM_HEIGHT, static_cast<long long>(height));
    message.addField(zul::ZulCSCom::ZUL_SVR_VS_PARAM_SERVER_WIDTH, static_cast<long long>(width));
    message.addField(zul::ZulCSCom::ZUL_SVR_VS_PARAM_SERVER_HEIGHT, static_cast<long long>(height));
    message.addField(zul::ZulCSCom::ZUL_SVR_VS_PARAM_FRAMERATE,
                     static_cast<long long>(m_options.frameRate > 0 ? m_options.frameRate : 30));
    message.addField(zul::ZulCSCom::ZUL_VCONF, std::string("0,0,8"));
    return message.toString();
}

} // namespace zultest
