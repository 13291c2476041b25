// The worker of one port tunnel: it owns the tunnel's WebSocket to the
// server and every local TCP connection forwarded over it, and one thread
// that waits on all of them at once, turns local reads into Data frames and
// Data frames into local writes, and keeps the connections in step with the
// peer through Open and Close frames (see ZulTunnelPacket.h).
//
// The two roles (ZulTunnelServerInterface, ZulTunnelClientInterface) differ
// only in where connections come from: Open frames from the peer, which the
// server role connects to 127.0.0.1 at the tunnel's port, or a listener that
// hands accepted connections over with addConnection().
//
// Nothing here waits without a limit:
//  - local sockets are non-blocking; what a local socket does not take at
//    once waits on its connection, and while any connection has waiting
//    bytes no further frame is taken from the peer (local reads and stop
//    requests go on). A connection whose waiting bytes make no progress for
//    the stall limit is closed, so one local program that stops reading
//    holds up inbound data for at most that long;
//  - the WebSocket gets a send time-out (kSendTimeoutMs), one deadline for
//    each whole frame however little the server takes at a time; a send
//    that fails or comes back short stops the tunnel;
//  - the wait on the sockets lasts at most kCycleMs, so a stop request is
//    seen within one cycle, or within the send time-out while a send runs;
//  - the owner's join (stopThread with join, and teardown) waits for at
//    most the join limit; a worker still running then has its WebSocket
//    shut down, which wakes it.
//
// Threads. The worker alone runs the cycle and alone touches the active
// connections, the frame buffer and the WebSocket while it runs. A
// listener thread calls addConnection(); the owner's thread constructs,
// stops and destroys the tunnel. Shared between them: the state word (an
// atomic of the thread base) and the pending lists, under m_mutex. The
// worker takes the pending lists out under m_mutex and applies them
// outside it, so no network send happens under m_mutex; only the logger's
// own lock is taken inside it.
#pragma once

#include "common/core/ZulMutex.h"
#include "common/core/ZulThread.h"
#include "common/tunnel/ZulTunnelConnection.h"
#include "common/tunnel/ZulTunnelPacket.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace zul {

class ZulWebSocket;

// Joins a started thread for at most limitMs; when it has not ended then,
// logs a critical line behind prefix, calls wake (which shuts down the
// sockets the thread waits on) and joins again. When inSend is given and
// the thread is still inside a send to its peer after a short grace, it is
// woken at once instead: a stopping tunnel does not wait out a send to a
// peer that stopped reading.
void tunnelBoundedJoin(ZulThread& thread, int limitMs, const std::string& prefix,
                       const std::function<void()>& wake, const std::function<bool()>& inSend = {});

class ZulTunnelInterface : public ZulThread {
public:
    static constexpr int kCycleMs = 125;
    static constexpr int kSendTimeoutMs = 5000;
    static constexpr int kLocalConnectTimeoutMs = 25;
    static constexpr int kDefaultStallLimitMs = 10000;
    static constexpr int kDefaultJoinLimitMs = 6000;

    // Builds the worker, not started (the roles start it). Takes ownership
    // of webSocket and gives it the send time-out. serverRole: 1 connects
    // the peer's Open frames to 127.0.0.1:port, 0 refuses them (the client
    // role's connections come from its listener).
    ZulTunnelInterface(const std::string& clientId, const std::string& name, int serverRole, int port,
                       ZulWebSocket* webSocket);
    // Stops and joins the worker (bounded), destroys every connection and
    // closes the WebSocket.
    ~ZulTunnelInterface() override;

    // Takes ownership. Scheduled for the next cycle while the worker is
    // starting or running; destroyed at once otherwise. Any thread.
    void addConnection(ZulTunnelConnection* connection);
    // Schedules the removal of the connection with that id for the next
    // cycle while the worker is starting or running. Any thread.
    void removeConnection(uint32_t id);
    // Sends one header-only frame (Open or Close); stops the tunnel when it
    // does not go out whole. Worker thread only.
    void sendPeerUpdate(int type, uint32_t id);

    void work() override;
    // The thread's stop; a join waits at most the join limit, then wakes a
    // worker still inside a send by shutting its WebSocket down (a send
    // ends by itself within its deadline, but an owner with a shorter join
    // limit need not wait for that) and joins it.
    void stopThread(bool join, bool logUnnamed) override;

    int getPort() const { return m_port; }

    // How long waiting bytes may make no progress before their connection
    // is closed, and how long teardown waits for the worker; tests shorten
    // them. Set before the traffic that should see them.
    void setStallLimitMs(int ms) { m_stallLimitMs.store(ms); }
    // The WebSocket's send deadline (kSendTimeoutMs unless a test shortens
    // it); set before the traffic that should see it.
    void setSendTimeoutMs(int ms);
    void setJoinLimitMs(int ms) { m_joinLimitMs.store(ms); }

protected:
    // The teardown of the destructor. The most-derived destructor calls it
    // first, so that the worker has ended before any part of the object is
    // destroyed; later calls do nothing.
    void teardown();

    // "<name>: ", the start of every line of the worker.
    const std::string& prefix() const { return m_prefix; }

private:
    using Clock = std::chrono::steady_clock;

    void applyPending();
    // One cycle after the pending changes: wait, then serve what is ready.
    void serveCycle();
    // Receives and handles one frame; false when the tunnel must stop.
    bool receiveFromPeer();
    void handleFrame(int length);
    void handleOpen(uint32_t id);
    void handleData(uint32_t id, const char* payload, size_t length);
    void readLocal(ZulTunnelConnection* connection);
    // Writes waiting bytes; closes the connection when the socket failed.
    void writeWaiting(ZulTunnelConnection* connection);
    // Sends Close for the connection and schedules its removal, once.
    void closeConnection(ZulTunnelConnection* connection);
    ZulTunnelConnection* findActive(uint32_t id) const;
    bool anyWaitingBytes() const;
    void stopWorker();
    // Shuts the WebSocket down under a worker that does not end in time.
    void wakeWorker();
    // Writes to the local socket without blocking: the count it took (0
    // when it takes nothing now), or -1 when the connection failed.
    static long sendLocal(ZulTunnelConnection* connection, const char* data, size_t length);

    const std::string m_clientId;
    const int m_serverRole;
    const int m_port;
    const std::string m_prefix;
    ZulWebSocket* m_webSocket;

    // The worker's own (and the destructor's once the worker was joined).
    std::list<ZulTunnelConnection*> m_active;
    std::unique_ptr<char[]> m_buffer;
    std::vector<pollfd> m_pollSet;
    // The connection of each m_pollSet entry after the first (the
    // WebSocket); null once it was destroyed during the cycle.
    std::vector<ZulTunnelConnection*> m_pollConnections;

    ZulMutex m_mutex;
    std::list<ZulTunnelConnection*> m_pendingAdditions; // guarded by m_mutex
    std::list<uint32_t> m_pendingRemovals;              // guarded by m_mutex

    // A send failed or came back short: a frame may have gone out in part,
    // so the stream must not carry a closing handshake any more.
    std::atomic<bool> m_streamBroken{false};
    // The worker is inside a frame send to the peer.
    std::atomic<bool> m_inSend{false};
    std::atomic<int> m_stallLimitMs{kDefaultStallLimitMs};
    std::atomic<int> m_joinLimitMs{kDefaultJoinLimitMs};
    bool m_tornDown = false; // owner's thread only
};

} // namespace zul
