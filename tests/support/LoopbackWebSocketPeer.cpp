#include "support/LoopbackWebSocketPeer.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/String.h>
#include <Poco/ThreadPool.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace zultest {

namespace {

// The longest the reader and writer go without looking at the stop, pause and trickle flags again;
// it is also the reader's poll time-out.
constexpr auto kSlice = 50ms;

// Parses one complete frame from buffer at offset, and moves offset behind
// it; false when more bytes are needed.
bool takeFrame(const std::string& buffer, size_t& offset, WsFrame& frame) {
    // Callers only move offset past complete frames, so offset never exceeds the buffer size. Two
    // bytes are the shortest header; a 7-bit length of 126 means a 16-bit length in bytes 2 and 3
    // (4-byte header), and 127 means a 64-bit length in bytes 2 to 9 (10-byte header).
    const size_t available = buffer.size() - offset;
    if (available < 2) {
        return false;
    }
    auto byte = [&](size_t i) { return static_cast<uint8_t>(buffer[offset + i]); };
    size_t pos = 2;
    // The low seven bits of the second byte; the top bit is the mask flag read below.
    uint64_t length = byte(1) & 0x7f;
    if (length == 126) {
        if (available < 4) {
            return false;
        }
        length = (uint64_t(byte(2)) << 8) | byte(3);
        pos = 4;
    } else if (length == 127) {
        if (available < 10) {
            return false;
        }
        length = 0;
        for (size_t i = 2; i < 10; ++i) {
            length = (length << 8) | byte(i);
        }
        pos = 10;
    }
    bool masked = (byte(1) & 0x80) != 0;
    uint8_t mask[4] = {0, 0, 0, 0};
    if (masked) {
        if (available < pos + 4) {
            return false;
        }
        for (int i = 0; i < 4; ++i) {
            mask[i] = byte(pos + i);
        }
        pos += 4;
    }
    // Subtracting on the left avoids pos + length overflowing for a huge 64-bit length; pos never
    // exceeds available here because every header step checked it.
    if (available - pos < length) {
        return false;
    }
    frame.fin = (byte(0) & 0x80) != 0;
    frame.opcode = byte(0) & 0x0f;
    frame.masked = masked;
    // The payload is copied out and unmasked in the copy, so the buffer itself stays as received.
    frame.payload.assign(buffer, offset + pos, length);
    if (masked) {
        // Eight bytes at a time: the tests send large frames.
        uint8_t key8[8];
        // The 4-byte mask repeated twice: every word starts at a multiple of 8, so byte k of the
        // word always meets mask[k % 4]. memcpy in and out keeps this right whatever the machine's
        // byte order.
        for (int i = 0; i < 8; ++i) {
            key8[i] = mask[i % 4];
        }
        uint64_t key = 0;
        std::memcpy(&key, key8, 8);
        size_t i = 0;
        for (; i + 8 <= frame.payload.size(); i += 8) {
            uint64_t word = 0;
            std::memcpy(&word, &frame.payload[i], 8);
            word ^= key;
            std::memcpy(&frame.payload[i], &word, 8);
        }
        // The tail starts at a multiple of 8, so i % 4 still lines up with the mask position.
        for (; i < frame.payload.size(); ++i) {
            frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
        }
    }
    // The caller loops on takeFrame and then erases everything up to offset in one step.
    offset += pos + length;
    return true;
}

} // namespace

// The status is the big-endian first two payload bytes, e.g. 0x03 0xE8 gives 1000; -1 when the
// payload is too short to carry one.
int WsFrame::closeStatus() const {
    if (payload.size() < 2) {
        return -1;
    }
    return (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
}

// Picks the shortest length form: under 126 goes in the second byte, up to 65535 takes 126 plus
// two bytes (300 gives 126, 0x01, 0x2C), larger takes 127 plus eight bytes. A masked frame gets a
// fresh 4-byte key after the length, and the payload is XORed with it.
std::string encodeWsFrame(int opcode, const std::string& payload, bool fin, bool mask) {
    std::string out;
    out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0f)));
    uint8_t maskBit = mask ? 0x80 : 0x00;
    uint64_t length = payload.size();
    if (length < 126) {
        out.push_back(static_cast<char>(maskBit | length));
    } else if (length <= 0xffff) {
        out.push_back(static_cast<char>(maskBit | 126));
        out.push_back(static_cast<char>(length >> 8));
        out.push_back(static_cast<char>(length & 0xff));
    } else {
        out.push_back(static_cast<char>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>((length >> shift) & 0xff));
        }
    }
    if (!mask) {
        return out + payload;
    }
    std::random_device random;
    uint8_t key[4];
    for (auto& k : key) {
        k = static_cast<uint8_t>(random());
    }
    out.append(reinterpret_cast<const char*>(key), 4);
    size_t start = out.size();
    out += payload;
    for (size_t i = 0; i < payload.size(); ++i) {
        out[start + i] = static_cast<char>(out[start + i] ^ key[i % 4]);
    }
    return out;
}

// Big-endian status followed by the reason text as it stands.
std::string closePayload(int status, const std::string& reason) {
    std::string out;
    out.push_back(static_cast<char>((status >> 8) & 0xff));
    out.push_back(static_cast<char>(status & 0xff));
    return out + reason;
}

// ---------------------------------------------------------------------------

struct WsPeerConnection::State {
    // Bytes sends data, EndTcp sends a FIN, ResetTcp closes with a reset. The writer runs them in
    // queue order, so a FIN or reset always goes after every write queued before it.
    enum class Kind { Bytes, EndTcp, ResetTcp };
    struct Action {
        Kind kind;
        std::string bytes;
    };

    // The descriptor is read once here, so the reader and writer threads work on it with plain
    // poll, recv, send and shutdown.
    explicit State(const Poco::Net::WebSocket& ws) : socket(ws), fd(ws.impl()->sockfd()) {}

    Poco::Net::WebSocket socket;
    const int fd;

    std::mutex mutex;
    std::condition_variable cond;
    std::deque<Action> writes;
    // True while the writer runs an action outside the lock, so flush waits for this as well as
    // for an empty queue.
    bool writing = false;
    // Sticky: once any action fails, flush and waitForQueueBelow report failure from then on.
    bool writeFailed = false;
    std::deque<WsFrame> frames;
    // Set by the reader when its loop ends for any reason, including a stop; readFrame and
    // waitForEnd watch it.
    bool ended = false;
    // Makes sure only the first CLOSE frame gets an answer.
    bool closeAnswered = false;
    WsPeerBehaviour behaviour;
    bool stopping = false;
    // Stops only the reader, which a reset needs; stopping stops both threads.
    bool stopReader = false;
    bool paused = false;
    size_t trickleBytes = 0; // 0: read as fast as the bytes come
    std::chrono::milliseconds tricklePeriod{0};
    uint64_t bytesRead = 0;
    size_t queued = 0;   // bytes queued and not written yet
    bool closed = false; // the descriptor is closed (guarded by mutex)

    std::thread reader;
    std::thread writer;

    // The byte count and the queue change together under the lock, so waitForQueueBelow never sees
    // one without the other.
    void queue(Kind kind, std::string bytes = std::string()) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            queued += bytes.size();
            writes.push_back(Action{kind, std::move(bytes)});
        }
        cond.notify_all();
    }

    // Loops over partial sends and retries EINTR. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of SIGPIPE. A zero or failed send gives false.
    bool sendAll(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    void readLoop() {
        std::string buffer;
        // Up to 256 KiB per recv when not trickling.
        std::vector<char> chunk(256 * 1024);
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (stopping || stopReader) {
                    break;
                }
                // While paused nothing is read, so the sender's bytes stay in the socket buffers
                // until those fill.
                if (paused) {
                    cond.wait_for(lock, kSlice);
                    continue;
                }
            }
            size_t want = chunk.size();
            std::chrono::milliseconds rest{0};
            {
                std::lock_guard<std::mutex> lock(mutex);
                // With trickling, e.g. 1024 bytes every 100 ms, each pass reads at most 1024 bytes
                // and then waits 100 ms, so the peer drains about 10 KiB per second.
                if (trickleBytes > 0) {
                    want = std::min(want, trickleBytes);
                    rest = tricklePeriod;
                }
            }
            pollfd p{fd, POLLIN, 0};
            // Polling with a short time-out lets a stop, pause or trickle change take effect
            // within one slice even when no bytes come.
            int ready = ::poll(&p, 1, static_cast<int>(kSlice.count()));
            if (ready <= 0) {
                continue;
            }
            ssize_t n = ::recv(fd, chunk.data(), want, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            // Zero is the other side's FIN; any other error, a reset included, also ends reading.
            if (n <= 0) {
                break;
            }
            {
                std::unique_lock<std::mutex> lock(mutex);
                // Counts raw TCP bytes, frame headers included, before any parsing.
                bytesRead += static_cast<uint64_t>(n);
                cond.notify_all();
                if (rest.count() > 0) {
                    // The peer's pace, not the test's synchronisation.
                    cond.wait_for(lock, rest, [this] { return stopping || stopReader || trickleBytes == 0; });
                }
            }
            buffer.append(chunk.data(), static_cast<size_t>(n));
            WsFrame frame;
            size_t offset = 0;
            // Parses every complete frame that has arrived; an unfinished one stays in the buffer
            // until more bytes come.
            while (takeFrame(buffer, offset, frame)) {
                handle(std::move(frame));
            }
            buffer.erase(0, offset);
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            ended = true;
        }
        cond.notify_all();
    }

    // Behaviour is copied under the lock, so a setBehaviour call takes effect from the next frame
    // on.
    void handle(WsFrame&& frame) {
        std::unique_lock<std::mutex> lock(mutex);
        WsPeerBehaviour b = behaviour;
        bool answerClose = frame.opcode == WsFrame::CLOSE && b.answerClose && !closeAnswered;
        if (answerClose) {
            closeAnswered = true;
        }
        lock.unlock();
        // The answer is made before the frame moves to the queue.
        std::string answer;
        if (frame.opcode == WsFrame::PING && b.answerPing) {
            answer = encodeWsFrame(WsFrame::PONG, frame.payload);
        } else if (answerClose) {
            int status = frame.closeStatus();
            // The answer repeats the status but drops the reason; a close without a status is
            // answered with an empty payload.
            answer = encodeWsFrame(WsFrame::CLOSE, status < 0 ? "" : closePayload(status));
        } else if (b.echoData && (frame.opcode == WsFrame::TEXT || frame.opcode == WsFrame::BINARY ||
                                  frame.opcode == WsFrame::CONT)) {
            // Data is echoed with the same opcode and FIN bit, so fragments come back as
            // fragments, unmasked.
            answer = encodeWsFrame(frame.opcode, frame.payload, frame.fin);
        }
        lock.lock();
        // The frame is queued for readFrame before its answer is queued for the writer.
        frames.push_back(std::move(frame));
        lock.unlock();
        // Only frames that need no answer leave this empty; even a pong with an empty payload is a
        // two-byte frame.
        if (!answer.empty()) {
            queue(Kind::Bytes, std::move(answer));
        }
        cond.notify_all();
    }

    // The lock is held except while an action runs. Once stopping is set the loop ends, and
    // actions still in the queue are never carried out.
    void writeLoop() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            cond.wait_for(lock, kSlice, [this] { return stopping || !writes.empty(); });
            if (stopping) {
                break;
            }
            if (writes.empty()) {
                continue;
            }
            Action action = std::move(writes.front());
            writes.pop_front();
            writing = true;
            // The lock is released during the action so that a send blocked on a full socket holds
            // up neither the reader nor the test's calls.
            lock.unlock();
            bool ok = perform(action);
            lock.lock();
            // queued drops only after the bytes have gone out (or failed), so waitForQueueBelow
            // counts bytes in flight.
            queued -= action.bytes.size();
            writing = false;
            writeFailed = writeFailed || !ok;
            cond.notify_all();
        }
    }

    bool perform(const Action& action) {
        switch (action.kind) {
        case Kind::Bytes:
            return sendAll(action.bytes);
        case Kind::EndTcp:
            // Only the sending side ends; the reader keeps going until the other side ends too.
            return ::shutdown(fd, SHUT_WR) == 0;
        case Kind::ResetTcp: {
            // The reader must be gone before the descriptor is closed.
            {
                std::lock_guard<std::mutex> lock(mutex);
                stopReader = true;
            }
            if (reader.joinable()) {
                // The reader sees stopReader within one slice and leaves; the writer thread joins
                // it here.
                reader.join();
            }
            // closed is set under the lock, so shutdownNow either sees the descriptor gone or
            // closes it itself, never both.
            std::lock_guard<std::mutex> lock(mutex);
            try {
                // Linger on with zero time makes the close send a reset instead of a FIN.
                socket.setLinger(true, 0);
                socket.close();
            } catch (...) {
                return false;
            }
            closed = true;
            return true;
        }
        }
        return false;
    }

    // Safe to call more than once: only the first call does anything.
    void shutdownNow() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) {
                return;
            }
            stopping = true;
            if (!closed) {
                // Wakes a writer blocked on a full socket.
                ::shutdown(fd, SHUT_RDWR);
            }
        }
        cond.notify_all();
        // Both threads leave within one slice of stopping being set; only after both are joined
        // may the descriptor be closed.
        if (writer.joinable()) {
            writer.join();
        }
        if (reader.joinable()) {
            reader.join();
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (!closed) {
            try {
                socket.close();
            } catch (...) {
            }
            closed = true;
        }
    }
};

// The threads hold a raw State pointer. The destructor joins them through shutdownNow before
// m_state can go away.
WsPeerConnection::WsPeerConnection(const Poco::Net::WebSocket& socket, std::string path,
                                   const Poco::Net::NameValueCollection& headers)
    : m_path(std::move(path)), m_headers(headers), m_state(std::make_shared<State>(socket)) {
    State* s = m_state.get();
    s->reader = std::thread([s] { s->readLoop(); });
    s->writer = std::thread([s] { s->writeLoop(); });
}

WsPeerConnection::~WsPeerConnection() {
    shutdownNow();
}

std::string WsPeerConnection::clientAddress() const {
    return m_state->socket.peerAddress().toString();
}

// Bytes go out exactly as given, so tests can send malformed or partial frames.
void WsPeerConnection::sendRaw(std::string bytes) {
    m_state->queue(State::Kind::Bytes, std::move(bytes));
}

void WsPeerConnection::sendFrame(int opcode, const std::string& payload, bool fin, bool mask) {
    sendRaw(encodeWsFrame(opcode, payload, fin, mask));
}

void WsPeerConnection::sendClose(int status, const std::string& reason) {
    sendFrame(WsFrame::CLOSE, status < 0 ? std::string() : closePayload(status, reason));
}

// The first part carries the opcode, the rest are CONT, and only the last has FIN set:
// {"a","b","c"} gives TEXT, CONT, CONT+FIN. All parts form one action, so no other queued write
// can land between them.
void WsPeerConnection::sendFragmented(int opcode, const std::vector<std::string>& parts) {
    std::string bytes;
    for (size_t i = 0; i < parts.size(); ++i) {
        bytes += encodeWsFrame(i == 0 ? opcode : WsFrame::CONT, parts[i], i + 1 == parts.size());
    }
    sendRaw(std::move(bytes));
}

// Queued like data, so the FIN follows every earlier write.
void WsPeerConnection::closeTcp() {
    m_state->queue(State::Kind::EndTcp);
}

// Queued too; once it runs the reader has stopped, and the connection counts as ended.
void WsPeerConnection::resetTcp() {
    m_state->queue(State::Kind::ResetTcp);
}

// True only when the queue has drained within the timeout and no action has failed since the
// connection began.
bool WsPeerConnection::flush(std::chrono::milliseconds timeout) {
    State& s = *m_state;
    std::unique_lock<std::mutex> lock(s.mutex);
    bool done = s.cond.wait_for(lock, timeout, [&s] { return s.writes.empty() && !s.writing; });
    return done && !s.writeFailed;
}

// Returns early on a write failure or a stop, but reports those as false.
bool WsPeerConnection::waitForQueueBelow(size_t bytes, std::chrono::milliseconds timeout) {
    State& s = *m_state;
    std::unique_lock<std::mutex> lock(s.mutex);
    bool done = s.cond.wait_for(lock, timeout,
                                [&s, bytes] { return s.queued < bytes || s.writeFailed || s.stopping; });
    return done && !s.writeFailed && !s.stopping;
}

// Takes effect at the reader's next pass; a recv already under way still finishes.
void WsPeerConnection::pauseReading() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->paused = true;
}

// Also ends trickling. The notify wakes a reader waiting in its pause slice or in a trickle pause.
void WsPeerConnection::resumeReading() {
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->paused = false;
        m_state->trickleBytes = 0;
    }
    m_state->cond.notify_all();
}

// Leaves pause if set; the reader picks up the new size and period on its next pass.
void WsPeerConnection::readTrickle(size_t bytes, std::chrono::milliseconds period) {
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->paused = false;
        m_state->trickleBytes = bytes;
        m_state->tricklePeriod = period;
    }
    m_state->cond.notify_all();
}

uint64_t WsPeerConnection::bytesRead() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->bytesRead;
}

bool WsPeerConnection::waitForBytesRead(uint64_t bytes, std::chrono::milliseconds timeout) {
    State& s = *m_state;
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.cond.wait_for(lock, timeout, [&s, bytes] { return s.bytesRead >= bytes; });
}

// Frames received before the end can still be read after it; false only when none is left at the
// deadline or at the end.
bool WsPeerConnection::readFrame(WsFrame& frame, std::chrono::milliseconds timeout) {
    State& s = *m_state;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.cond.wait_for(lock, timeout, [&s] { return !s.frames.empty() || s.ended; });
    if (s.frames.empty()) {
        return false;
    }
    frame = std::move(s.frames.front());
    s.frames.pop_front();
    return true;
}

bool WsPeerConnection::waitForEnd(std::chrono::milliseconds timeout) {
    State& s = *m_state;
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.cond.wait_for(lock, timeout, [&s] { return s.ended; });
}

bool WsPeerConnection::ended() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->ended;
}

void WsPeerConnection::setBehaviour(const WsPeerBehaviour& behaviour) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->behaviour = behaviour;
}

void WsPeerConnection::shutdownNow() {
    m_state->shutdownNow();
}

// ---------------------------------------------------------------------------

struct LoopbackWebSocketPeer::Shared {
    // One lock and condition variable for the server threads handing over connections and for
    // waitForConnection.
    std::mutex mutex;
    std::condition_variable cond;
    // pending holds connections not yet taken by waitForConnection, oldest first; all keeps every
    // connection so the destructor can stop them.
    std::deque<std::shared_ptr<WsPeerConnection>> pending;
    std::vector<std::shared_ptr<WsPeerConnection>> all;
    RequestHook hook;
    bool stopping = false;

    // Runs on a server thread for each request.
    void handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
        RequestHook current;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) {
                response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
                response.send();
                return;
            }
            // The hook is copied under the lock and called outside it, so a hook may block or call
            // back into the peer.
            current = hook;
        }
        // A hook that returns true has answered the request itself.
        if (current && current(request, response)) {
            return;
        }
        // Case-insensitive check of the Upgrade header; any other request gets 404.
        if (Poco::icompare(request.get("Upgrade", ""), "websocket") != 0) {
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
            response.send();
            return;
        }
        std::shared_ptr<WsPeerConnection> connection;
        try {
            // Poco's WebSocket constructor checks the request and sends the handshake response,
            // throwing when the request is not a valid upgrade.
            Poco::Net::WebSocket socket(request, response);
            Poco::Net::NameValueCollection headers;
            for (const auto& header : request) {
                headers.add(header.first, header.second);
            }
            connection = std::make_shared<WsPeerConnection>(socket, request.getURI(), headers);
        } catch (const Poco::Exception&) {
            // 400 only when the handshake did not already send a response.
            if (!response.sent()) {
                response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
                response.send();
            }
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            // After the destructor has begun, a new connection is not registered. It is shut down
            // below because the destructor will never see it.
            if (!stopping) {
                pending.push_back(connection);
                all.push_back(connection);
                connection = nullptr;
            }
        }
        cond.notify_all();
        if (connection) {
            connection->shutdownNow();
        }
    }
};

namespace {

// Forwards each request to Shared; the shared_ptr keeps Shared alive for as long as a handler
// exists.
class PeerHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit PeerHandler(std::shared_ptr<LoopbackWebSocketPeer::Shared> shared)
        : m_shared(std::move(shared)) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        m_shared->handle(request, response);
    }

private:
    std::shared_ptr<LoopbackWebSocketPeer::Shared> m_shared;
};

class PeerHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit PeerHandlerFactory(std::shared_ptr<LoopbackWebSocketPeer::Shared> shared)
        : m_shared(std::move(shared)) {}
    // One handler per request, all sharing the same Shared.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new PeerHandler(m_shared);
    }

private:
    std::shared_ptr<LoopbackWebSocketPeer::Shared> m_shared;
};

} // namespace

LoopbackWebSocketPeer::LoopbackWebSocketPeer() : LoopbackWebSocketPeer(Options()) {}

LoopbackWebSocketPeer::LoopbackWebSocketPeer(const Options& options) : m_shared(std::make_shared<Shared>()) {
    // Port 0 lets the kernel pick a free port, which is read back here.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    m_port = socket.address().port();
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(8);
    params->setMaxQueued(32);
    // Keep-alive off: each TCP connection carries one request.
    params->setKeepAlive(false);
    m_pool = std::make_unique<Poco::ThreadPool>(1, 8);
    m_server =
        std::make_unique<Poco::Net::HTTPServer>(new PeerHandlerFactory(m_shared), *m_pool, socket, params);
    m_server->start();
    // With TLS, m_port becomes the front's port, so address and connectClient go through it.
    if (options.tls != nullptr) {
        // Clients reach the server through the TLS front only.
        m_tlsFront = std::make_unique<TlsFront>(*options.tls, m_port);
        m_port = m_tlsFront->port();
    }
}

// The TLS front goes first so no new client comes in through it. stopping is set and the
// connection lists are taken under the lock, so any request still in handle shuts its own
// connection down. Only then are the server stopped and the connections' threads joined.
LoopbackWebSocketPeer::~LoopbackWebSocketPeer() {
    m_tlsFront.reset();
    std::vector<std::shared_ptr<WsPeerConnection>> all;
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->stopping = true;
        all.swap(m_shared->all);
        m_shared->pending.clear();
    }
    m_server->stopAll(true);
    for (auto& connection : all) {
        connection->shutdownNow();
    }
    m_server.reset();
    // Joins the server's threads.
    m_pool->stopAll();
    m_pool.reset();
}

std::string LoopbackWebSocketPeer::address() const {
    return "127.0.0.1:" + std::to_string(m_port);
}

void LoopbackWebSocketPeer::setRequestHook(RequestHook hook) {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->hook = std::move(hook);
}

// Connections come out in arrival order; nullptr at the deadline.
std::shared_ptr<WsPeerConnection>
LoopbackWebSocketPeer::waitForConnection(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    if (!m_shared->cond.wait_for(lock, timeout, [this] { return !m_shared->pending.empty(); })) {
        return nullptr;
    }
    auto connection = m_shared->pending.front();
    m_shared->pending.pop_front();
    return connection;
}

// A TLS peer needs the client's context, otherwise std::invalid_argument. Poco's WebSocket
// constructor runs the handshake within the 10-second time-out and throws when it fails.
std::unique_ptr<Poco::Net::WebSocket>
LoopbackWebSocketPeer::connectClient(const std::string& path, Poco::Net::Context::Ptr clientContext) {
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTTPResponse response;
    if (secure()) {
        if (clientContext.isNull()) {
            throw std::invalid_argument("a TLS peer needs the client's TLS context");
        }
        Poco::Net::HTTPSClientSession session("127.0.0.1", m_port, clientContext);
        session.setTimeout(Poco::Timespan(10, 0));
        return std::make_unique<Poco::Net::WebSocket>(session, request, response);
    }
    Poco::Net::HTTPClientSession session("127.0.0.1", m_port);
    session.setTimeout(Poco::Timespan(10, 0));
    return std::make_unique<Poco::Net::WebSocket>(session, request, response);
}

// Takes the oldest pending connection, which is this client's only when no other connection is
// pending or arriving at the same time; server is null if none shows up before waitForConnection's
// default deadline.
LoopbackWebSocketPeer::Pair LoopbackWebSocketPeer::connectPair(const std::string& path,
                                                               Poco::Net::Context::Ptr clientContext) {
    Pair pair;
    pair.client = connectClient(path, clientContext);
    pair.server = waitForConnection();
    return pair;
}

} // namespace zultest
