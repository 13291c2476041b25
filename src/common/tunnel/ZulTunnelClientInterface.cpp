#include "common/tunnel/ZulTunnelClientInterface.h"

#include "common/net/ZulWebSocket.h"
#include "common/tunnel/ZulTunnelLog.h"

#include <Poco/Error.h>
#include <Poco/Exception.h>
#include <Poco/Net/SocketAddress.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace zul {

std::atomic<uint32_t> s_nextTunnelConnectionId{0};

namespace {

// The failure's own description, else the system's text for errno.
std::string failureText(const Poco::Exception& e, int error) {
    std::string text = e.displayText();
    return text.empty() ? Poco::Error::getMessage(error) : text;
}

} // namespace

// ---------------------------------------------------------------------------
// Listener

ZulTunnelClientListener::ZulTunnelClientListener(const std::string& clientId, const std::string& name,
                                                 ZulTunnelClientInterface* owner, int port)
    : ZulThread(false), m_port(port), m_name(name), m_prefix(name.empty() ? std::string() : name + ": "),
      m_clientId(clientId), m_owner(owner) {
    setThreadName(name);
    Poco::Net::ServerSocket* socket = nullptr;
    try {
        socket = new Poco::Net::ServerSocket;
    } catch (const Poco::Exception& e) {
        tunnellog::error(m_prefix, "Create of socket failed '" + failureText(e, errno) + "'");
        return;
    } catch (const std::exception& e) {
        tunnellog::error(m_prefix, std::string("Create of socket failed '") + e.what() + "'");
        return;
    }
    try {
        // Address reuse only: with port reuse a second listener of the same
        // user could bind the port too and take a share of the connections.
        socket->bind(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(m_port)), true, false);
        socket->listen(kBacklog);
        // An accept after poll must not block when the client gave up.
        socket->setBlocking(false);
    } catch (const Poco::Exception& e) {
        int error = errno;
        try {
            socket->close();
        } catch (...) {
            // The descriptor is released either way; the bind failure is what is reported.
        }
        delete socket;
        tunnellog::error(m_prefix, "Bind of socket failed '" + failureText(e, error) + "'");
        return;
    }
    m_listenSocket.store(socket);
    tunnellog::debug(m_prefix, "Listen socket created at port " + std::to_string(m_port));
}

ZulTunnelClientListener::~ZulTunnelClientListener() {
    tunnellog::debug("", "Shutting down tunnel listener at port " + std::to_string(m_port));
    prepareStopThread();
    if (m_started.load()) {
        tunnelBoundedJoin(*this, m_joinLimitMs.load(), m_prefix, [this] {
            std::lock_guard<std::mutex> lock(m_socketMutex);
            if (Poco::Net::ServerSocket* socket = m_listenSocket.load()) {
                ::shutdown(socket->impl()->sockfd(), SHUT_RDWR);
            }
        });
    }
    dropSocket();
}

void ZulTunnelClientListener::dropSocket() {
    std::lock_guard<std::mutex> lock(m_socketMutex);
    Poco::Net::ServerSocket* socket = m_listenSocket.exchange(nullptr);
    if (socket == nullptr) {
        return;
    }
    try {
        socket->close();
    } catch (...) {
        // The descriptor is released either way.
    }
    delete socket;
}

void ZulTunnelClientListener::work() {
    Poco::Net::ServerSocket* socket = m_listenSocket.load();
    if (socket == nullptr) {
        tunnellog::debug(m_prefix, "Setup error, exiting ...");
        prepareStopThread();
        return;
    }
    pollfd ready{socket->impl()->sockfd(), POLLIN | POLLPRI, 0};
    while (getState() == ZUL_THREAD_RUNNING) {
        ready.revents = 0;
        int result = ::poll(&ready, 1, ZulTunnelInterface::kCycleMs);
        int error = errno;
        if (getState() != ZUL_THREAD_RUNNING) {
            break;
        }
        if (result < 0) {
            if (error != EINTR) {
                tunnellog::error(m_prefix, "select socket failed '" + Poco::Error::getMessage(error) + "'");
                prepareStopThread();
            }
            continue;
        }
        if ((ready.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0) {
            dropSocket();
            // Untagged and fatal: the tunnel can take no new connections.
            ZulLogger::fatal(m_prefix + "Listening on socket failed '" + Poco::Error::getMessage(error) +
                             "'");
            prepareStopThread();
            break;
        }
        if ((ready.revents & POLLIN) != 0) {
            // One connection per cycle; others wait in the backlog, which
            // makes the next poll return at once.
            acceptOne(*socket);
        }
    }
}

void ZulTunnelClientListener::acceptOne(Poco::Net::ServerSocket& socket) {
    const uint32_t id = s_nextTunnelConnectionId.fetch_add(1);
    Poco::Net::SocketAddress peer;
    Poco::Net::StreamSocket accepted;
    try {
        accepted = socket.acceptConnection(peer);
    } catch (const Poco::Exception& e) {
        // The client gave up before it was accepted; its id stays used.
        tunnellog::notice(m_prefix, "Accept of connection " + std::to_string(id) + " failed '" +
                                        failureText(e, errno) + "'");
        return;
    }
    tunnellog::information(m_prefix, "New client connected, id " + std::to_string(id) + ", peer " +
                                         ZulWebSocket::getAddressString(peer));
    m_owner->addConnection(new ZulTunnelConnection(accepted, id, m_name));
    tunnellog::debug(m_prefix, "New Connection '" + std::to_string(id) + "'");
}

// ---------------------------------------------------------------------------
// Client role

ZulTunnelClientInterface::ZulTunnelClientInterface(const std::string& clientId, const std::string& name,
                                                   int port, ZulWebSocket* webSocket)
    : ZulTunnelInterface(clientId, name, 0, port, webSocket) {
    m_listener = new ZulTunnelClientListener(clientId, name + " (Listen)", this, port);
    if (m_listener->isListening()) {
        // The worker first, so that a connection accepted at once finds it
        // taking connections instead of being refused.
        startThread(0);
        m_listener->startThread(0);
        return;
    }
    tunnellog::error(prefix(), "Couldn't start listener thread, port blocked ?");
    if (webSocket != nullptr) {
        try {
            webSocket->close(false);
        } catch (...) {
            // Closed either way.
        }
    }
    prepareStopThread();
}

ZulTunnelClientInterface::~ZulTunnelClientInterface() {
    tunnellog::debug("", "Deleting ZulTunnelClientInterface " + getThreadName());
    // No connection may arrive once the worker's teardown has begun.
    delete m_listener;
    m_listener = nullptr;
    teardown();
}

bool ZulTunnelClientInterface::isConnected() const {
    return m_listener != nullptr && m_listener->isListening();
}

} // namespace zul
