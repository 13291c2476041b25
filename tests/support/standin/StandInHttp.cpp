// The stand-in's HTTP side: the session, the socket paths, held requests and the WebSocket upgrade.
//
// An admitted socket goes to the control recorder, a streamer or the test
// (tunnels).
#include "support/standin/StandInShared.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/NameValueCollection.h>

#include <poll.h>

#include <sstream>

namespace zultest {
namespace standin {

const std::string kCtrlPath = "/ws/desktop/native-ctrl/";
const std::string kScreenPath = "/ws/desktop/screen/";
const std::string kTunnelPath = "/ws/tunnel/";

// An answer without a body, for refusals and the empty ticket reply.
void answerEmpty(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status) {
    response.setStatusAndReason(status);
    response.setContentLength(0);
    response.send();
}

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
} // namespace standin

using standin::answerEmpty;
using standin::isUrlSafe;
using standin::kCtrlPath;
using standin::kScreenPath;
using standin::kTunnelPath;
using standin::splitPath;

std::string StandInServer::Shared::origin() const {
    const bool defaultPort = port == (scheme == "https" ? 443 : 80);
    return scheme + "://" + urlHost + (defaultPort ? "" : ":" + std::to_string(port));
}

bool StandInServer::Shared::holdUnanswered(std::unique_lock<std::mutex>& lock,
                                           Poco::Net::HTTPServerRequest& request, int& holding,
                                           const int& releaseCount) {
    const int fd = static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket().impl()->sockfd();
    const int release = releaseCount;
    ++holding;
    changed.notify_all();
    // The client's end shows as a hang-up on the descriptor; the lock is
    // not held while looking, and the look is short, so a release or the
    // stand-in's end is seen within it.
    constexpr int kLookMs = 20;
    bool ended = false;
    while (!ended && !stopping && releaseCount == release) {
        lock.unlock();
        pollfd entry{fd, POLLRDHUP, 0};
        ended = ::poll(&entry, 1, kLookMs) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        lock.lock();
    }
    --holding;
    if (ended) {
        ++heldClosed;
        changed.notify_all();
        return false;
    }
    return !stopping;
}

void StandInServer::Shared::trickle(Poco::Net::HTTPServerRequest& request,
                                    Poco::Net::HTTPServerResponse& response, const std::string& head) {
    // The bytes go straight to the connection: the library's response
    // would send its head at once. Only the library touches the socket:
    // the connection's last reference may be dropped on the library's
    // acceptor thread, ordered by counts the thread checker cannot see.
    Poco::Net::StreamSocket& socket = static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket();
    response.setKeepAlive(false);
    std::unique_lock<std::mutex> lock(mutex);
    ++trickles;
    changed.notify_all();
    for (size_t next = 0;; ++next) {
        const char byte = next < head.size() ? head[next] : 'x';
        lock.unlock();
        // A client that has gone makes the next send but one fail (its end
        // answers the first with a reset).
        bool gone = false;
        try {
            gone = socket.sendBytes(&byte, 1, MSG_NOSIGNAL) != 1;
        } catch (const Poco::Exception&) {
            gone = true;
        }
        lock.lock();
        if (gone) {
            ++heldClosed;
            changed.notify_all();
            return;
        }
        // The reply's pace; the stand-in's end cuts it short.
        if (changed.wait_for(lock, options.trickleInterval, [this] { return stopping; })) {
            return;
        }
    }
}

void StandInServer::Shared::refuse(const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex);
    refusals.push_back(reason);
    changed.notify_all();
}

// The socket path below the prefix that a "uri" form field names, or
// "" when it names none of this server's sockets.
std::string StandInServer::Shared::socketPathOf(const std::string& uri) const {
    const std::string base = scheme + "://" + urlHost + options.prefix;
    if (uri.compare(0, base.size(), base) != 0) {
        return "";
    }
    const std::string path = uri.substr(base.size());
    return isSocketPath(path) ? path : "";
}

bool StandInServer::Shared::isSocketPath(const std::string& path) const {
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
std::string StandInServer::Shared::checkSession(Poco::Net::HTTPServerRequest& request,
                                                const RecordedRequest& recorded) const {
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

std::string StandInServer::Shared::currentToken() const {
    std::lock_guard<std::mutex> lock(mutex);
    return token;
}

void StandInServer::Shared::upgradeRoute(Poco::Net::HTTPServerRequest& request,
                                         Poco::Net::HTTPServerResponse& response,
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
    bool trickled = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (holdUpgrades && !holdUnanswered(lock, request, heldUpgrades, upgradeReleases)) {
            return;
        }
        trickled = trickleUpgrades;
    }
    if (trickled) {
        trickle(request, response,
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "X-Trickle: ");
        return;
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
void StandInServer::Shared::closeOnThisThread(Poco::Net::WebSocket& socket) {
    try {
        socket.close();
    } catch (const Poco::Exception&) {
    }
}

void StandInServer::setUpgradesHeld(bool held) {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->holdUpgrades = held;
    if (!held) {
        ++m_shared->upgradeReleases;
    }
    m_shared->changed.notify_all();
}

void StandInServer::setUpgradesTrickled(bool trickled) {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->trickleUpgrades = trickled;
}

bool StandInServer::waitForTrickles(int count, std::chrono::milliseconds timeout) {
    return m_shared->waitFor(timeout, [&] { return m_shared->trickles >= count; });
}

bool StandInServer::waitForHeldUpgrade(std::chrono::milliseconds timeout) {
    return m_shared->waitFor(timeout, [&] { return m_shared->heldUpgrades > 0; });
}

bool StandInServer::waitForHeldClosed(int count, std::chrono::milliseconds timeout) {
    return m_shared->waitFor(timeout, [&] { return m_shared->heldClosed >= count; });
}
} // namespace zultest
