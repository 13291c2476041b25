// The client role of a port tunnel: connections start on this machine. A
// listener thread accepts them on 127.0.0.1 at the tunnel's port, numbers
// them from one counter of the process and hands them to the worker, which
// announces each to the peer with an Open frame. Open frames from the peer
// are refused with Close.
#pragma once

#include "common/core/ZulThread.h"
#include "common/tunnel/ZulTunnelInterface.h"

#include <Poco/Net/ServerSocket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace zul {

class ZulTunnelClientInterface;

// The id of the next connection any listener of the process accepts. Each
// accept attempt takes one, also one that fails.
extern std::atomic<uint32_t> s_nextTunnelConnectionId;

class ZulTunnelClientListener : public ZulThread {
public:
    static constexpr int kBacklog = 12;

    // Sets up the listen socket (127.0.0.1:port, address reuse without port
    // reuse, so that no second listener can share the port); the thread is
    // not started. Without a socket, isListening() is false.
    ZulTunnelClientListener(const std::string& clientId, const std::string& name,
                            ZulTunnelClientInterface* owner, int port);
    // Stops and joins the thread (bounded), then closes the listen socket.
    ~ZulTunnelClientListener() override;

    void work() override;

    bool isListening() const { return m_listenSocket.load() != nullptr; }
    int getPort() const { return m_port; }
    // Teardown's join limit; tests shorten it.
    void setJoinLimitMs(int ms) { m_joinLimitMs.store(ms); }

private:
    void acceptOne(Poco::Net::ServerSocket& socket);
    void dropSocket();

    const int m_port;
    const std::string m_name;
    const std::string m_prefix;
    const std::string m_clientId;
    ZulTunnelClientInterface* const m_owner;
    // Written by the constructor, by the thread when listening fails, and by
    // the destructor; read by isListening() on any thread. Closing it and
    // the destructor's wake-up of a stuck thread hold m_socketMutex.
    std::atomic<Poco::Net::ServerSocket*> m_listenSocket{nullptr};
    std::mutex m_socketMutex;
    std::atomic<int> m_joinLimitMs{ZulTunnelInterface::kDefaultJoinLimitMs};
};

class ZulTunnelClientInterface : public ZulTunnelInterface {
public:
    // Takes ownership of webSocket. Starts the worker and the listener; when
    // the port cannot be listened on, closes the WebSocket and leaves the
    // tunnel stopped without starting anything.
    ZulTunnelClientInterface(const std::string& clientId, const std::string& name, int port,
                             ZulWebSocket* webSocket);
    ~ZulTunnelClientInterface() override;

    // True while the listener holds its listen socket.
    bool isConnected() const;

private:
    ZulTunnelClientListener* m_listener = nullptr; // owned
};

} // namespace zul
