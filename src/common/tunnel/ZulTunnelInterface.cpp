/*
 * Runs the worker of one port tunnel. The owner's thread builds and tears it down, and other
 * threads queue connection additions and removals under m_mutex. The worker's loop applies those
 * queues before each poll cycle. A cycle polls the WebSocket and each local socket that is not
 * closing, handles urgent conditions, takes at most one peer frame (Data, Open or Close), writes
 * waiting bytes, reads local sockets into Data frames and then closes connections whose waiting
 * bytes stalled. A failed send to the peer moves the state to stopping, which ends the loop; a
 * short one also marks the stream broken. Teardown then joins with a bound, deletes the
 * connections and closes the WebSocket.
 */
#include "common/tunnel/ZulTunnelInterface.h"

#include "common/net/ZulWebSocket.h"
#include "common/tunnel/ZulTunnelLog.h"

#include <Poco/Error.h>
#include <Poco/Exception.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace zul {

namespace {

std::string errorText(int error) {
    return Poco::Error::getMessage(error);
}

std::string idText(uint32_t id) {
    return std::to_string(id);
}

// Reads the steady clock, so the stall checks do not jump with changes to the wall clock; only the
// difference between two readings is used.
uint64_t nowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Gives the raw descriptor behind a Poco socket, for the poll, send, recv and shutdown calls made
// directly on it.
int socketOf(const Poco::Net::Socket& socket) {
    return socket.impl()->sockfd();
}

} // namespace

// An empty name gives an empty log prefix. A failed time-out setting is only logged, and
// construction goes on.
ZulTunnelInterface::ZulTunnelInterface(const std::string& clientId, const std::string& name, int serverRole,
                                       int port, ZulWebSocket* webSocket)
    : ZulThread(false), m_clientId(clientId), m_serverRole(serverRole), m_port(port),
      m_prefix(name.empty() ? std::string() : name + ": "), m_webSocket(webSocket) {
    setThreadName(name);
    if (m_webSocket != nullptr) {
        try {
            // Bounds every send of the worker, so that a server that stops
            // reading stops the tunnel instead of holding its thread.
            m_webSocket->setSendTimeout(kSendTimeoutMs);
        } catch (const Poco::Exception& e) {
            tunnellog::error(m_prefix, "Can't set the send timeout: " + e.displayText());
        }
    }
}

// Changes the deadline for later sends only; without a WebSocket it does nothing.
void ZulTunnelInterface::setSendTimeoutMs(int ms) {
    if (m_webSocket != nullptr) {
        m_webSocket->setSendTimeout(ms);
    }
}

// Runs teardown here as well, for the case where no derived destructor did; after a first call,
// m_tornDown makes this one return at once.
ZulTunnelInterface::~ZulTunnelInterface() {
    teardown();
}

namespace {

// Marks the worker as inside a send for as long as it lives.
struct SendMark {
    // The flag is cleared in the destructor, so it goes back to false even when the send throws.
    explicit SendMark(std::atomic<bool>& flag) : m_flag(flag) { m_flag.store(true); }
    ~SendMark() { m_flag.store(false); }
    std::atomic<bool>& m_flag;
};

} // namespace

// Example with the default limit of 6000 ms: grace is min(6000, 2 * 125) = 250 ms. A thread that
// ends within that returns at once. One still inside a send is woken and joined again. Otherwise
// the join waits the remaining 5750 ms before waking it. A limit of zero or less, or no inSend,
// skips the grace step.
void tunnelBoundedJoin(ZulThread& thread, int limitMs, const std::string& prefix,
                       const std::function<void()>& wake, const std::function<bool()>& inSend) {
    if (inSend && limitMs > 0) {
        // Long enough for a worker between sends to see the stop on its
        // next cycle, or for a send to a peer that reads to complete.
        const int grace = std::min(limitMs, 2 * ZulTunnelInterface::kCycleMs);
        if (thread.joinThread(grace, false)) {
            return;
        }
        // Checked only after the grace: a thread still sending then waits on a peer that is not
        // reading, so waiting out the rest of the limit would gain nothing.
        if (inSend()) {
            tunnellog::debug(prefix, "Stopping during a send to the peer, shutting the tunnel's socket down");
            wake();
            thread.joinThread(-1, false);
            return;
        }
        limitMs -= grace;
    }
    if (thread.joinThread(limitMs, false)) {
        return;
    }
    tunnellog::critical(prefix, "Thread did not end within " + std::to_string(limitMs) +
                                    " ms, shutting its sockets down");
    wake();
    // Every socket call of the thread now returns at once.
    thread.joinThread(-1, false);
}

// The order matters: the worker uses the connections and the WebSocket, so it must have ended
// before either is deleted.
void ZulTunnelInterface::teardown() {
    if (m_tornDown) {
        return;
    }
    m_tornDown = true;
    tunnellog::debug(m_prefix, "ZulTunnelInterface getting deleted");
    // Only a starting or running thread is told to stop; the base stop is asked not to join,
    // because the bounded join follows.
    if (isRunningState()) {
        ZulThread::stopThread(false, false);
    }
    // A worker that was never started has nothing to join.
    if (m_started.load()) {
        tunnelBoundedJoin(
            *this, m_joinLimitMs.load(), m_prefix, [this] { wakeWorker(); }, [this] { return m_inSend.load(); });
    }
    // Additions still queued were never announced to the peer. This object owns them, so they are
    // deleted with the active ones.
    std::list<ZulTunnelConnection*> waiting;
    {
        ZulScopedLock lock(&m_mutex);
        m_pendingRemovals.clear();
        waiting.swap(m_pendingAdditions);
    }
    for (ZulTunnelConnection* connection : m_active) {
        delete connection;
    }
    m_active.clear();
    for (ZulTunnelConnection* connection : waiting) {
        delete connection;
    }
    if (m_webSocket != nullptr) {
        tunnellog::information(m_prefix, "Shutting down tunnel connection to " + m_webSocket->getHost());
        try {
            // After a broken send the peer may be inside a frame of ours: a
            // CLOSE now would be read as its payload.
            m_webSocket->close(m_streamBroken.load());
        } catch (...) {
            // The socket is closed either way; the peer is gone.
        }
    }
    tunnellog::debug(m_prefix, "Peer socket is shutdown");
    // The WebSocket is deleted whether or not close threw. The null pointer that follows makes
    // wakeWorker and setSendTimeoutMs do nothing afterwards.
    delete m_webSocket;
    m_webSocket = nullptr;
}

// Unlike the base stop, the join goes through tunnelBoundedJoin, so that a worker stuck in a send
// can be woken.
void ZulTunnelInterface::stopThread(bool join, bool logUnnamed) {
    ZulThread::stopThread(false, logUnnamed);
    if (join) {
        tunnelBoundedJoin(
            *this, m_joinLimitMs.load(), m_prefix, [this] { wakeWorker(); }, [this] { return m_inSend.load(); });
    }
}

// Shutting down both directions of the descriptor makes a poll, receive or send blocked on it
// return.
void ZulTunnelInterface::wakeWorker() {
    if (m_webSocket != nullptr) {
        // A send cut short leaves part of a frame on the stream.
        m_streamBroken.store(true);
        ::shutdown(socketOf(*m_webSocket->getWebSocket()), SHUT_RDWR);
    }
}

// The state is checked under the same lock that teardown takes to empty the pending list. A
// connection is therefore either in that list or deleted here, and is not left unowned.
void ZulTunnelInterface::addConnection(ZulTunnelConnection* connection) {
    {
        ZulScopedLock lock(&m_mutex);
        if (isRunningState()) {
            tunnellog::debug(m_prefix,
                             "Scheduling connection " + idText(connection->getId()) + " to be added");
            m_pendingAdditions.push_back(connection);
            return;
        }
    }
    tunnellog::debug(m_prefix, "Shutting down, not scheduling connection " + idText(connection->getId()) +
                                   " to be added");
    // Deleting closes the local socket, so the accepted client sees its connection end.
    delete connection;
}

// Only the id is queued. applyPending matches it against the active list, and an id it does not
// find is ignored.
void ZulTunnelInterface::removeConnection(uint32_t id) {
    ZulScopedLock lock(&m_mutex);
    if (isRunningState()) {
        tunnellog::debug(m_prefix, "Scheduling connection " + idText(id) + " to be removed");
        m_pendingRemovals.push_back(id);
    } else {
        tunnellog::debug(m_prefix,
                         "Shutting down, not scheduling connection " + idText(id) + " to be removed");
    }
}

// Sends a header-only frame of TunnelPacketHeader::kSize bytes. A short count marks the stream
// broken, because part of the frame went out. A negative count with no exception only stops the
// worker.
void ZulTunnelInterface::sendPeerUpdate(int type, uint32_t id) {
    if (type == static_cast<int>(TunnelPacketType::Open)) {
        tunnellog::debug(m_prefix, "Sending open to peer, connection " + idText(id));
    } else if (type == static_cast<int>(TunnelPacketType::Close)) {
        tunnellog::debug(m_prefix, "Sending close to peer, connection " + idText(id));
    } else {
        tunnellog::debug(m_prefix, "Sending " + std::to_string(type) + " to peer, connection " + idText(id));
    }
    if (m_streamBroken.load()) {
        // The tunnel is stopping already; nothing more can go out.
        return;
    }
    char header[TunnelPacketHeader::kSize];
    TunnelPacketHeader{type, id}.encode(header);
    int sent = -1;
    try {
        SendMark mark(m_inSend);
        sent = m_webSocket->sendBinaryFrame(header, sizeof header);
    } catch (const Poco::Exception&) {
        m_streamBroken.store(true);
    }
    if (sent != static_cast<int>(sizeof header)) {
        if (sent >= 0) {
            m_streamBroken.store(true);
        }
        tunnellog::error(m_prefix, "Can't send packet to peer, exiting ...");
        stopWorker();
    }
}

// Called from the worker itself and does not join. A retry of the compare-exchange reloads the
// current state, so a value stored meanwhile by another thread is not overwritten with a stale
// one. The loop in work() sees the stop after the current cycle.
void ZulTunnelInterface::stopWorker() {
    int state = m_state.load();
    while ((state & 3) != 0 && !m_state.compare_exchange_weak(state, ZUL_THREAD_STOPPING)) {
    }
}

void ZulTunnelInterface::work() {
    tunnellog::debug(m_prefix, "Started");
    if (m_webSocket == nullptr) {
        tunnellog::error(m_prefix, "No web socket, exiting ...");
        stopWorker();
        return;
    }
    // The frame buffer exists only while the loop runs. It holds one peer frame, or one outgoing
    // Data frame built in place.
    m_buffer.reset(new char[TunnelPacketHeader::kMaxFrame]);
    while (getState() == ZUL_THREAD_RUNNING) {
        // Pending changes are applied before each wait, so a change made by another thread is seen
        // within one cycle.
        applyPending();
        serveCycle();
    }
    m_buffer.reset();
    tunnellog::debug(m_prefix, "Shutdown done");
}

void ZulTunnelInterface::applyPending() {
    // Taken out under the mutex and applied outside it: sending an Open may
    // wait for the server, and a listener handing over a connection must
    // not wait for that.
    std::list<uint32_t> removals;
    std::list<ZulTunnelConnection*> additions;
    {
        ZulScopedLock lock(&m_mutex);
        removals.swap(m_pendingRemovals);
        additions.swap(m_pendingAdditions);
    }
    // Removals run before additions. An id that is removed and re-added in the same batch
    // therefore keeps the new connection.
    for (uint32_t id : removals) {
        for (auto it = m_active.begin(); it != m_active.end(); ++it) {
            if ((*it)->getId() == id) {
                tunnellog::debug(m_prefix, "Removing connection " + idText(id));
                ZulTunnelConnection* connection = *it;
                m_active.erase(it);
                delete connection;
                break;
            }
        }
    }
    for (ZulTunnelConnection* connection : additions) {
        tunnellog::debug(m_prefix, "Adding connection " + idText(connection->getId()));
        // Open goes out before the connection is first polled, so the peer knows the id before any
        // Data frame for it. If the send fails, the connection is still kept, and teardown deletes
        // it.
        sendPeerUpdate(static_cast<int>(TunnelPacketType::Open), connection->getId());
        m_active.push_front(connection);
        try {
            connection->setBlocking(false);
        } catch (const Poco::Exception&) {
            // A socket that cannot be switched fails its first read.
        }
    }
}

// A connection marked closing by the peer's Close can still hold waiting bytes; it is skipped so
// that it does not hold up the peer's frames.
bool ZulTunnelInterface::anyWaitingBytes() const {
    for (const ZulTunnelConnection* connection : m_active) {
        if (!connection->m_closing && connection->hasWaitingBytes()) {
            return true;
        }
    }
    return false;
}

ZulTunnelConnection* ZulTunnelInterface::findActive(uint32_t id) const {
    for (ZulTunnelConnection* connection : m_active) {
        if (connection->getId() == id) {
            return connection;
        }
    }
    return nullptr;
}

void ZulTunnelInterface::serveCycle() {
    Poco::Net::WebSocket& webSocket = *m_webSocket->getWebSocket();
    // While bytes from the peer wait for a local socket, no further frame
    // is taken: the peer's data stays in the WebSocket's stream instead of
    // piling up here. Local reads go on.
    const bool holding = anyWaitingBytes();
    // Bytes already inside the library (the handshake's read-ahead, or TLS
    // records decrypted with the last frame) are invisible to poll: while
    // there are some, poll only looks and the next frame is taken at once.
    bool buffered = false;
    if (!holding) {
        try {
            buffered = webSocket.available() > 0;
        } catch (const Poco::Exception&) {
            buffered = false;
        }
    }

    // Entry 0 of m_pollSet is the WebSocket, and m_pollSet[i] belongs to m_pollConnections[i - 1].
    // While holding, POLLIN is left off the WebSocket so that poll does not wake for data that
    // will not be read.
    m_pollSet.clear();
    m_pollConnections.clear();
    m_pollSet.push_back(
        pollfd{socketOf(webSocket), static_cast<short>(holding ? POLLPRI : POLLIN | POLLPRI), 0});
    for (ZulTunnelConnection* connection : m_active) {
        if (connection->m_closing) {
            continue;
        }
        short events = POLLIN | POLLPRI;
        if (connection->hasWaitingBytes()) {
            events |= POLLOUT;
        }
        m_pollSet.push_back(pollfd{socketOf(*connection), events, 0});
        m_pollConnections.push_back(connection);
    }
    // With library-buffered bytes the wait is 0 ms, so the frame is taken in this cycle; otherwise
    // the wait is at most kCycleMs. errno is saved at once, before any other call can change it.
    int ready = ::poll(m_pollSet.data(), m_pollSet.size(), buffered ? 0 : kCycleMs);
    int waitError = errno;
    // A stop during the wait ends the cycle before anything is served.
    if (getState() != ZUL_THREAD_RUNNING) {
        return;
    }
    if (ready < 0) {
        // EINTR only means a signal cut the wait short; the next cycle polls again.
        if (waitError != EINTR) {
            tunnellog::error(m_prefix,
                             "Select on sockets failed '" + errorText(waitError) + "', exiting ...");
            stopWorker();
        }
        return;
    }

    // Exceptional conditions (urgent data) first.
    for (size_t i = 0; i < m_pollSet.size(); ++i) {
        if ((m_pollSet[i].revents & POLLPRI) == 0) {
            continue;
        }
        tunnellog::debug(m_prefix, "Select returned exception " + std::to_string(i) + ", ret val =  " +
                                       std::to_string(ready) + ", '" + errorText(errno) + "'");
        // Urgent data on the WebSocket stops the tunnel. The break also skips the local entries,
        // since the worker is stopping.
        if (i == 0) {
            tunnellog::error(m_prefix, "Connection to peer closed, exiting");
            stopWorker();
            break;
        }
        ZulTunnelConnection* connection = m_pollConnections[i - 1];
        if (!connection->m_closing) {
            tunnellog::debug(m_prefix, "Local connection closed: " + idText(connection->getId()));
            closeConnection(connection);
        }
    }

    // The peer's frame next, handled at once: local reads reuse the buffer.
    const short wsReady = m_pollSet[0].revents;
    const bool peerHungUp = (wsReady & (POLLERR | POLLHUP)) != 0;
    // The frame is read when the library holds buffered bytes, when the WebSocket reported an
    // error or hang-up (the receive then ends the tunnel), or when it is readable and nothing is
    // holding. At most one frame is taken per cycle.
    if (buffered || peerHungUp || (!holding && (wsReady & POLLIN) != 0)) {
        if (!receiveFromPeer()) {
            return;
        }
    }

    for (size_t i = 1; i < m_pollSet.size(); ++i) {
        if (getState() != ZUL_THREAD_RUNNING) {
            // Nothing more may go out once the tunnel stops.
            break;
        }
        ZulTunnelConnection* connection = m_pollConnections[i - 1];
        // An entry is null when handleOpen replaced that connection during this cycle, and closing
        // after urgent data or a peer Close.
        if (connection == nullptr || connection->m_closing) {
            continue;
        }
        const short events = m_pollSet[i].revents;
        // POLLERR and POLLHUP also trigger the write and the read, so a failed socket shows up as
        // -1 or 0 there and gets closed.
        if (connection->hasWaitingBytes() && (events & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            writeWaiting(connection);
        }
        if (!connection->m_closing && (events & (POLLIN | POLLERR | POLLHUP)) != 0) {
            readLocal(connection);
        }
    }

    // With the default of 10000 ms, waiting bytes that last progressed at tick 5000 close their
    // connection in the first cycle at tick 15000 or later. The clock starts when the bytes first
    // begin to wait.
    const uint64_t now = nowMs();
    const uint64_t stallLimit = static_cast<uint64_t>(m_stallLimitMs.load());
    for (ZulTunnelConnection* connection : m_active) {
        if (!connection->m_closing && connection->hasWaitingBytes() &&
            now - connection->m_lastProgress >= stallLimit) {
            tunnellog::notice(m_prefix,
                              "Local connection " + idText(connection->getId()) + " took no data for " +
                                  std::to_string(now - connection->m_lastProgress) + " ms, closing");
            closeConnection(connection);
        }
    }
}

// Any std::exception stops the tunnel. A Poco exception gives its display text, and any other
// exception gives what().
bool ZulTunnelInterface::receiveFromPeer() {
    int received = 0;
    try {
        received = m_webSocket->receiveFrame(m_buffer.get(), static_cast<int>(TunnelPacketHeader::kMaxFrame));
    } catch (const std::exception& e) {
        const auto* poco = dynamic_cast<const Poco::Exception*>(&e);
        tunnellog::debug(m_prefix, "Error reading remote data: recv returned -1, reason ('" +
                                       (poco != nullptr ? poco->displayText() : std::string(e.what())) +
                                       "'), exiting. ");
        stopWorker();
        return false;
    }
    // errno is taken right after the receive, for the log lines of a failed or ended read.
    const int error = errno;
    if (received > 0) {
        handleFrame(received);
        return true;
    }
    if (received == ZulWebSocket::ZUL_WS_CONTROL_FRAME) {
        // A PING (answered by the wrapper) or a PONG: nothing for us.
        return true;
    }
    if (received == ZulWebSocket::ZUL_WS_PEER_SHUTDOWN) {
        tunnellog::debug(m_prefix, "Peer shutdown, exiting ... '" + errorText(error) + "'");
    } else {
        tunnellog::debug(m_prefix, "Error reading remote data: recv returned " + std::to_string(received) +
                                       ", reason ('" + errorText(error) + "'), exiting. ");
    }
    stopWorker();
    return false;
}

void ZulTunnelInterface::handleFrame(int length) {
    // A frame shorter than a header is dropped without notice, and so is a frame of an unknown
    // type.
    if (length < static_cast<int>(TunnelPacketHeader::kSize)) {
        return;
    }
    const TunnelPacketHeader header = TunnelPacketHeader::decode(m_buffer.get());
    const uint32_t id = header.connectionId;
    switch (header.type) {
    case static_cast<int32_t>(TunnelPacketType::Data):
        handleData(id, m_buffer.get() + TunnelPacketHeader::kSize,
                   static_cast<size_t>(length) - TunnelPacketHeader::kSize);
        break;
    case static_cast<int32_t>(TunnelPacketType::Open):
        tunnellog::information(m_prefix,
                               "Open tunnel request from " + m_webSocket->getHost() + ", id " + idText(id));
        handleOpen(id);
        break;
    case static_cast<int32_t>(TunnelPacketType::Close): {
        tunnellog::information(m_prefix,
                               "Close tunnel cmd from " + m_webSocket->getHost() + ", id " + idText(id));
        // The peer's end is gone: nothing more goes to it for this id, not
        // even a Close of ours.
        if (ZulTunnelConnection* connection = findActive(id)) {
            connection->m_closing = true;
        }
        // closeConnection is not called, so no Close goes back. Marking the connection closing
        // makes any later closeConnection for it return at once.
        removeConnection(id);
        break;
    }
    default:
        break;
    }
}

void ZulTunnelInterface::handleOpen(uint32_t id) {
    if (m_serverRole == 0) {
        // This side's connections come from its own listener; connecting to
        // it for the peer would loop back into this tunnel.
        tunnellog::debug(m_prefix, "Refusing open request in client role, connection " + idText(id));
        sendPeerUpdate(static_cast<int>(TunnelPacketType::Close), id);
        return;
    }
    if (ZulTunnelConnection* old = findActive(id)) {
        // The peer reused the id, so its old connection is over: no Close
        // for it, and no removal scheduled for the old one may hit the new.
        tunnellog::debug(m_prefix, "Replacing connection " + idText(id));
        // This cycle's poll list still points at the old connection. Nulling those entries makes
        // the serving loop that follows receiveFromPeer skip them instead of touching freed
        // memory.
        m_active.remove(old);
        for (ZulTunnelConnection*& polled : m_pollConnections) {
            if (polled == old) {
                polled = nullptr;
            }
        }
        delete old;
        // The lock covers only this list edit and is released at the end of the block, before the
        // connect.
        ZulScopedLock lock(&m_mutex);
        m_pendingRemovals.remove(id);
    }
    const Poco::UInt16 port = static_cast<Poco::UInt16>(m_port);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    try {
        Poco::Net::StreamSocket socket;
        // The Timespan is given in microseconds, so kLocalConnectTimeoutMs * 1000 bounds the
        // connect at 25 ms.
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", port),
                       Poco::Timespan(0, kLocalConnectTimeoutMs * 1000));
        tunnellog::debug(m_prefix, "Connected " + idText(id) + " to local socket " + address);
        auto* connection = new ZulTunnelConnection(socket, id, getThreadName());
        connection->setBlocking(false);
        m_active.push_front(connection);
    } catch (const Poco::Exception&) {
        tunnellog::notice(m_prefix, "Can't connect locally to server (" + address + ")");
        // The Close lets the peer drop its end of an id that could not be connected.
        sendPeerUpdate(static_cast<int>(TunnelPacketType::Close), id);
    }
}

long ZulTunnelInterface::sendLocal(ZulTunnelConnection* connection, const char* data, size_t length) {
    for (;;) {
        // MSG_NOSIGNAL makes a write to a closed local end fail with -1 instead of raising
        // SIGPIPE. MSG_DONTWAIT keeps the call non-blocking even when setBlocking failed.
        ssize_t sent = ::send(socketOf(*connection), data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            return static_cast<long>(sent);
        }
        if (errno == EINTR) {
            continue;
        }
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
}

// Data for an unknown id is dropped. The counters count each Data frame for a known id, even an
// empty one or one for a closing connection, which is then dropped. Example: 1000 bytes with 300
// taken leave 700 waiting from offset 0.
void ZulTunnelInterface::handleData(uint32_t id, const char* payload, size_t length) {
    ZulTunnelConnection* connection = findActive(id);
    if (connection == nullptr) {
        return;
    }
    connection->m_receivedPackets.fetch_add(1);
    connection->m_receivedBytes.fetch_add(length);
    if (length == 0 || connection->m_closing) {
        return;
    }
    if (connection->hasWaitingBytes()) {
        // Keeps the order behind what waits already.
        connection->m_waiting.insert(connection->m_waiting.end(), payload, payload + length);
        return;
    }
    long sent = sendLocal(connection, payload, length);
    if (sent < 0) {
        closeConnection(connection);
        return;
    }
    if (static_cast<size_t>(sent) < length) {
        connection->m_waiting.assign(payload + sent, payload + length);
        connection->m_waitingOffset = 0;
        connection->m_lastProgress = nowMs();
        if (ZulLogger::traceTaggedOn(ZUL_COMP_VH)) {
            ZulLogger::traceTagged(ZUL_COMP_VH,
                                   m_prefix + "Local connection " + idText(id) + " takes no more data now, " +
                                       std::to_string(length - static_cast<size_t>(sent)) + " bytes wait");
        }
    }
}

void ZulTunnelInterface::writeWaiting(ZulTunnelConnection* connection) {
    const size_t left = connection->m_waiting.size() - connection->m_waitingOffset;
    // Example: 700 waiting at offset 0, 200 taken: the offset becomes 200 and 500 remain. A count
    // of 0 leaves m_lastProgress as it is, so the stall clock keeps running.
    long sent = sendLocal(connection, connection->m_waiting.data() + connection->m_waitingOffset, left);
    if (sent < 0) {
        closeConnection(connection);
        return;
    }
    if (sent == 0) {
        return;
    }
    connection->m_lastProgress = nowMs();
    connection->m_waitingOffset += static_cast<size_t>(sent);
    if (!connection->hasWaitingBytes()) {
        // The room stays for the next time this socket falls behind.
        connection->m_waiting.clear();
        connection->m_waitingOffset = 0;
    }
}

void ZulTunnelInterface::readLocal(ZulTunnelConnection* connection) {
    // The payload is read into the buffer after room for the header. The header is then written in
    // front of it and the whole frame goes out in one call.
    char* payload = m_buffer.get() + TunnelPacketHeader::kSize;
    ssize_t count = 0;
    do {
        count = ::recv(socketOf(*connection), payload, TunnelPacketHeader::kMaxPayload, 0);
    } while (count < 0 && errno == EINTR);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
    }
    if (count < 0) {
        tunnellog::debug(m_prefix, "Error reading local data: recv returned " + std::to_string(count));
        closeConnection(connection);
        return;
    }
    // A count of 0 means the local program closed its end, which is forwarded to the peer as
    // Close.
    if (count == 0) {
        tunnellog::debug(m_prefix,
                         "Local shutdownd, closing local connection: " + idText(connection->getId()));
        closeConnection(connection);
        return;
    }
    connection->m_sentPackets.fetch_add(1);
    connection->m_sentBytes.fetch_add(static_cast<uint64_t>(count));
    TunnelPacketHeader{static_cast<int32_t>(TunnelPacketType::Data), connection->getId()}.encode(
        m_buffer.get());
    // Example: 100 bytes read give a frame of 100 + TunnelPacketHeader::kSize bytes.
    const unsigned long frame = static_cast<unsigned long>(count) + TunnelPacketHeader::kSize;
    int sent = -1;
    try {
        SendMark mark(m_inSend);
        sent = m_webSocket->sendBinaryFrame(m_buffer.get(), frame);
    } catch (const Poco::Exception&) {
        m_streamBroken.store(true);
    }
    if (sent != static_cast<int>(frame)) {
        if (sent >= 0) {
            m_streamBroken.store(true);
        }
        tunnellog::debug(m_prefix, "Error sending data, peer connection closed, exiting ...");
        stopWorker();
    }
}

// Deleting is left to the next applyPending, so pointers held by this cycle stay valid. Swapping
// with an empty vector frees the storage of the waiting bytes, which clear() would keep.
void ZulTunnelInterface::closeConnection(ZulTunnelConnection* connection) {
    if (connection->m_closing) {
        return;
    }
    connection->m_closing = true;
    std::vector<char>().swap(connection->m_waiting);
    connection->m_waitingOffset = 0;
    sendPeerUpdate(static_cast<int>(TunnelPacketType::Close), connection->getId());
    removeConnection(connection->getId());
}

} // namespace zul
