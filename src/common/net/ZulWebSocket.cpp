#include "common/net/ZulWebSocket.h"

#include "common/core/ZulLogger.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocketImpl.h>
#include <Poco/Timespan.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace zul {

std::atomic<int> ZulWebSocket::s_socketCount{1};

namespace {

using Poco::Net::WebSocket;

// The largest payload of a control frame, and of a frame header.
constexpr size_t kMaxControlPayload = 125;
constexpr size_t kMaxHeader = 14;
constexpr unsigned kRsvBits = 0x70;
constexpr unsigned kMaskBit = 0x80;

// The library's frame reader cannot resume a frame it has begun, so the
// wrapper parses frames itself. It reads through the library's own byte
// source, which hands out the bytes the handshake read ahead before those
// of the connection, plain or TLS.
struct ByteSource : Poco::Net::WebSocketImpl {
    using Reader = int (Poco::Net::WebSocketImpl::*)(char*, int);
    static Reader reader() { return &ByteSource::receiveSomeBytes; }
};

// The library's exception for a socket error code, as its own sends throw.
struct SocketError : Poco::Net::SocketImpl {
    [[noreturn]] static void raise(int code) {
        error(code);
        throw Poco::Net::NetException("socket error", code);
    }
};

// Ends TLS frame sends that outlive their deadline. The library's TLS
// write goes on over partial writes with a time-out per write, and its
// TLS state cannot be driven from outside, so a TLS frame is bounded from
// this one thread: at the deadline it shuts the connection down, which
// fails the write at once. The descriptor stays valid while its send is
// watched, since the wrapper's close waits for the send mutex and a send
// ends its watch (Watched) on every way out before it lets go of that
// mutex. The thread ends when it has had nothing to watch for a while, and
// comes back with the next watched send.
class TlsSendWatch {
public:
    using Clock = std::chrono::steady_clock;

    static TlsSendWatch& instance() {
        static TlsSendWatch watch;
        return watch;
    }

    uint64_t arm(int fd, Clock::time_point end) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running) {
            if (m_thread.joinable()) {
                // It has left its loop for good; this only collects it.
                m_thread.join();
            }
            m_running = true;
            m_thread = std::thread([this] { run(); });
        }
        uint64_t id = m_next++;
        m_entries[id] = Entry{fd, end, false};
        m_wake.notify_all();
        return id;
    }

    // True when the deadline passed and the connection was shut down.
    bool disarm(uint64_t id) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(id);
        if (it == m_entries.end()) {
            return false;
        }
        bool fired = it->second.fired;
        m_entries.erase(it);
        m_wake.notify_all();
        return fired;
    }

    ~TlsSendWatch() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    // One watched send: armed for its lifetime. An entry left behind by a
    // send that ended in anything but a library exception (the library's
    // frame buffer that cannot be allocated) would shut down, at the old
    // deadline, whatever socket has taken the descriptor number by then.
    class Watched {
    public:
        Watched(int fd, Clock::time_point end) : m_id(instance().arm(fd, end)) {}
        ~Watched() {
            if (m_id != 0) {
                instance().disarm(m_id);
            }
        }
        Watched(const Watched&) = delete;
        Watched& operator=(const Watched&) = delete;

        // Ends the watch; true when the deadline passed and the connection
        // was shut down.
        bool end() {
            const uint64_t id = m_id;
            m_id = 0;
            return instance().disarm(id);
        }

    private:
        uint64_t m_id;
    };

private:
    struct Entry {
        int fd;
        Clock::time_point end;
        bool fired;
    };

    static constexpr std::chrono::milliseconds kIdle{500};

    TlsSendWatch() = default;

    void run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop) {
            const Clock::time_point now = Clock::now();
            Clock::time_point next = Clock::time_point::max();
            for (auto& item : m_entries) {
                Entry& entry = item.second;
                if (entry.fired) {
                    continue;
                }
                if (entry.end <= now) {
                    ::shutdown(entry.fd, SHUT_RDWR);
                    entry.fired = true;
                } else {
                    next = std::min(next, entry.end);
                }
            }
            if (m_entries.empty()) {
                if (!m_wake.wait_for(lock, kIdle, [this] { return m_stop || !m_entries.empty(); })) {
                    break;
                }
            } else if (next == Clock::time_point::max()) {
                m_wake.wait(lock);
            } else {
                m_wake.wait_until(lock, next);
            }
        }
        m_running = false;
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::map<uint64_t, Entry> m_entries;
    uint64_t m_next = 1;
    bool m_stop = false;
    bool m_running = false;
    std::thread m_thread;
};

uint32_t newMaskKey() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<uint32_t>(generator());
}

bool isControl(int opcode) {
    return opcode == WebSocket::FRAME_OP_CLOSE || opcode == WebSocket::FRAME_OP_PING ||
           opcode == WebSocket::FRAME_OP_PONG;
}

// The payload masked with the key into out, eight bytes at a time: a
// frame of a megabyte is masked for each send.
void maskCopy(char* out, const char* in, size_t size, const unsigned char mask[4]) {
    const unsigned char key8[8] = {mask[0], mask[1], mask[2], mask[3], mask[0], mask[1], mask[2], mask[3]};
    uint64_t key = 0;
    std::memcpy(&key, key8, sizeof key);
    size_t i = 0;
    for (; i + sizeof key <= size; i += sizeof key) {
        uint64_t word = 0;
        std::memcpy(&word, in + i, sizeof word);
        word ^= key;
        std::memcpy(out + i, &word, sizeof word);
    }
    for (; i < size; ++i) {
        out[i] = static_cast<char>(static_cast<unsigned char>(in[i]) ^ mask[i & 3]);
    }
}

void unmask(char* data, size_t size, const unsigned char mask[4]) {
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>(static_cast<unsigned char>(data[i]) ^ mask[i & 3]);
    }
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no sequence cut off at the end.
bool isValidUtf8(const char* text, size_t size) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < size) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) {
            length = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3;
            low = c == 0xe0 ? 0xa0 : 0x80;
            high = c == 0xed ? 0x9f : 0xbf;
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4;
            low = c == 0xf0 ? 0x90 : 0x80;
            high = c == 0xf4 ? 0x8f : 0xbf;
        } else {
            return false;
        }
        if (size - i < length || p[i + 1] < low || p[i + 1] > high) {
            return false;
        }
        for (size_t k = 2; k < length; ++k) {
            if ((p[i + k] & 0xc0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

bool traceEnabled() {
    return ZulLogger::traceOn(ZulLogger::m_zulPocoLogger);
}

std::string timeoutText(int milliseconds) {
    return std::to_string(milliseconds / 1000) + "s, " + std::to_string((milliseconds % 1000) * 1000) + "us";
}

Poco::Timespan toTimespan(int milliseconds) {
    return Poco::Timespan(milliseconds / 1000, (milliseconds % 1000) * 1000);
}

std::string tooLongText(int length) {
    return "Fragmented message longer than the receive buffer of " + std::to_string(length) + " bytes";
}

} // namespace

ZulWebSocket::ZulWebSocket(Poco::Net::WebSocket* socket, bool clientSide, bool, std::string label)
    : m_name("wSocket_" + std::to_string(s_socketCount.fetch_add(1))), m_socket(socket),
      m_clientSide(clientSide), m_label(std::move(label)) {
    Poco::Net::SocketAddress peer = m_socket->impl()->peerAddress();
    m_address = getAddressString(peer);
    m_host = getHostString(peer);
    m_port = getPortNumber(peer);
    m_receiveTimeoutMs.store(static_cast<int>(m_socket->getReceiveTimeout().totalMilliseconds()));
    m_sendTimeoutMs.store(static_cast<int>(m_socket->getSendTimeout().totalMilliseconds()));
}

ZulWebSocket::~ZulWebSocket() {
    if (!m_closed.load()) {
        try {
            closeSocket();
        } catch (...) {
            // The descriptor is released either way; nothing to report to.
        }
        m_closed.store(true);
    }
}

std::string ZulWebSocket::getAddressString(const Poco::Net::SocketAddress& address) {
    return getHostString(address) + ":" + std::to_string(getPortNumber(address));
}

std::string ZulWebSocket::getHostString(const Poco::Net::SocketAddress& address) {
    static const std::string mapped = "::ffff:";
    std::string host = address.host().toString();
    if (host.compare(0, mapped.size(), mapped) == 0) {
        host.erase(0, mapped.size());
    }
    return host;
}

int ZulWebSocket::getPortNumber(const Poco::Net::SocketAddress& address) {
    return address.port();
}

std::string ZulWebSocket::getName() {
    return m_name;
}

std::string ZulWebSocket::getSocketName() {
    return m_name;
}

std::string ZulWebSocket::getLabel() {
    return m_label;
}

void ZulWebSocket::close(bool withoutShutdown) {
    ZulScopedLock lock(&m_sendMutex);
    if (m_closed.load()) {
        return;
    }
    if (!withoutShutdown && !m_shutdown.load()) {
        try {
            shutdown();
        } catch (...) {
            // A peer that is gone already must not keep the descriptor open.
            closeSocket();
            throw;
        }
    }
    closeSocket();
}

void ZulWebSocket::closeSocket() {
    if (m_socket->impl()->secure()) {
        // The library's close of a TLS socket first writes the TLS close
        // alert, which waits for room while the peer reads nothing: it goes
        // out here, where abortConnection() can still end it. The close
        // below then only releases the descriptor.
        try {
            m_socket->impl()->shutdown();
        } catch (const Poco::Exception& e) {
            ZUL_DEBUG(m_name + ": Can't end the TLS connection: " + e.displayText());
        }
    }
    ZulScopedLock lock(&m_descriptorMutex);
    m_socket->close();
    m_closed.store(true);
}

void ZulWebSocket::shutdown() {
    {
        ZulScopedLock lock(&m_sendMutex);
        if (m_shutdown.load() || m_closed.load()) {
            return;
        }
        const char normal[2] = {static_cast<char>(WebSocket::WS_NORMAL_CLOSE >> 8),
                                static_cast<char>(WebSocket::WS_NORMAL_CLOSE & 0xff)};
        writeFrame(normal, sizeof normal, WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_CLOSE);
        m_shutdown.store(true);
    }
    ZUL_DEBUG(m_name + ": Shutdown of web socket done");
}

void ZulWebSocket::sendClose(Poco::UInt16 status, bool bestEffort) {
    ZulScopedLock lock(&m_sendMutex);
    if (m_shutdown.load() || m_closed.load()) {
        return;
    }
    try {
        const char payload[2] = {static_cast<char>(status >> 8), static_cast<char>(status & 0xff)};
        writeFrame(payload, sizeof payload, WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_CLOSE);
    } catch (const Poco::Exception& e) {
        if (!bestEffort) {
            throw;
        }
        // The peer is gone already; the connection is over either way.
        ZUL_DEBUG(m_name + ": Can't send CLOSE: " + e.displayText());
    }
    m_shutdown.store(true);
}

void ZulWebSocket::interruptReceive() {
    m_receiveInterrupted.store(true);
    ZulScopedLock lock(&m_descriptorMutex);
    if (m_closed.load()) {
        return;
    }
    ZUL_DEBUG(m_name + ": Interrupting receive");
    ::shutdown(m_socket->impl()->sockfd(), SHUT_RD);
}

void ZulWebSocket::abortConnection() {
    m_receiveInterrupted.store(true);
    m_shutdown.store(true);
    ZulScopedLock lock(&m_descriptorMutex);
    if (m_closed.load()) {
        return;
    }
    ZUL_DEBUG(m_name + ": Aborting connection");
    ::shutdown(m_socket->impl()->sockfd(), SHUT_RDWR);
}

void ZulWebSocket::setSendTimeout(int milliseconds) {
    if (traceEnabled()) {
        ZulLogger::trace(m_name + ": Setting send timeout " + timeoutText(milliseconds));
    }
    m_sendTimeoutMs.store(std::max(0, milliseconds));
    m_socket->setSendTimeout(toTimespan(milliseconds));
}

void ZulWebSocket::setReceiveTimeout(int milliseconds) {
    ZUL_DEBUG(m_name + ": Setting receive timeout " + timeoutText(milliseconds));
    m_receiveTimeoutMs.store(milliseconds);
    m_socket->setReceiveTimeout(toTimespan(milliseconds));
}

void ZulWebSocket::setFrameDeadline(int milliseconds) {
    m_frameDeadlineMs.store(milliseconds);
}

int ZulWebSocket::sendData(const void* buffer, int length, int flags) {
    ZulScopedLock lock(&m_sendMutex);
    if (m_closed.load() || m_shutdown.load()) {
        return ZUL_WS_CLOSED;
    }
    writeFrame(buffer, length > 0 ? static_cast<size_t>(length) : 0, flags);
    return length;
}

void ZulWebSocket::writeFrame(const void* payload, size_t length, int flags) {
    const int limitMs = m_sendTimeoutMs.load();
    if (m_socket->impl()->secure()) {
        writeTlsFrame(payload, length, flags, limitMs);
        return;
    }
    // The frame as the library writes it: flags byte, length, the mask key
    // and a masked payload on the client side.
    if (flags == 0) {
        flags = WebSocket::FRAME_BINARY;
    }
    const bool masked = static_cast<Poco::Net::WebSocketImpl*>(m_socket->impl())->mustMaskPayload();
    const char maskBit = static_cast<char>(masked ? kMaskBit : 0);
    std::string header;
    header.reserve(kMaxHeader);
    header.push_back(static_cast<char>(flags & 0xff));
    if (length < 126) {
        header.push_back(static_cast<char>(maskBit | static_cast<char>(length)));
    } else if (length <= 0xffff) {
        header.push_back(static_cast<char>(maskBit | 126));
        header.push_back(static_cast<char>((length >> 8) & 0xff));
        header.push_back(static_cast<char>(length & 0xff));
    } else {
        header.push_back(static_cast<char>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            header.push_back(static_cast<char>((static_cast<uint64_t>(length) >> shift) & 0xff));
        }
    }
    const char* data = static_cast<const char*>(payload);
    std::unique_ptr<char[]> maskedCopy;
    if (masked) {
        const uint32_t key = newMaskKey();
        unsigned char mask[4] = {static_cast<unsigned char>(key >> 24), static_cast<unsigned char>(key >> 16),
                                 static_cast<unsigned char>(key >> 8), static_cast<unsigned char>(key)};
        header.append(reinterpret_cast<const char*>(mask), sizeof mask);
        maskedCopy.reset(new char[std::max<size_t>(length, 1)]);
        maskCopy(maskedCopy.get(), data, length, mask);
        data = maskedCopy.get();
    }
    writePlainFrame(header, data, length, limitMs);
}

void ZulWebSocket::writePlainFrame(const std::string& header, const char* payload, size_t length,
                                   int limitMs) {
    using Clock = std::chrono::steady_clock;
    const int fd = m_socket->impl()->sockfd();
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(limitMs);
    const size_t total = header.size() + length;
    size_t done = 0;
    while (done < total) {
        // Never a blocking write: a blocking one waits for all its bytes
        // with a fresh time-out, which a trickle renews for ever.
        iovec parts[2];
        int count = 0;
        if (done < header.size()) {
            parts[count++] = {const_cast<char*>(header.data()) + done, header.size() - done};
            if (length > 0) {
                parts[count++] = {const_cast<char*>(payload), length};
            }
        } else {
            parts[count++] = {const_cast<char*>(payload) + (done - header.size()), total - done};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        int error = n < 0 ? errno : EPIPE;
        if (error == EINTR) {
            continue;
        }
        if (error != EAGAIN && error != EWOULDBLOCK) {
            if (done > 0) {
                // Part of the frame is on the stream: nothing can follow it.
                m_shutdown.store(true);
            }
            SocketError::raise(error);
        }
        int waitMs = -1;
        if (limitMs > 0) {
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now()).count();
            if (left <= 0) {
                sendDeadlinePassed(length, limitMs);
            }
            waitMs = static_cast<int>(std::min<long long>((left + 999) / 1000, INT_MAX));
        }
        pollfd room{fd, POLLOUT, 0};
        if (::poll(&room, 1, waitMs) < 0 && errno != EINTR) {
            if (done > 0) {
                m_shutdown.store(true);
            }
            SocketError::raise(errno);
        }
        // Room, an error the next write reports, or the time is up, which
        // the next turn finds.
    }
}

void ZulWebSocket::writeTlsFrame(const void* payload, size_t length, int flags, int limitMs) {
    if (limitMs <= 0) {
        m_socket->sendFrame(payload, static_cast<int>(length), flags);
        return;
    }
    TlsSendWatch::Watched watched(m_socket->impl()->sockfd(),
                                  TlsSendWatch::Clock::now() + std::chrono::milliseconds(limitMs));
    try {
        m_socket->sendFrame(payload, static_cast<int>(length), flags);
    } catch (const Poco::Exception&) {
        if (watched.end()) {
            sendDeadlinePassed(length, limitMs);
        }
        // How much of the TLS record went out is unknown: nothing can
        // follow it.
        m_shutdown.store(true);
        throw;
    }
    if (watched.end()) {
        // The frame went out just as its time ran out; the connection was
        // shut down all the same.
        sendDeadlinePassed(length, limitMs);
    }
}

void ZulWebSocket::sendDeadlinePassed(size_t payloadSize, int limitMs) {
    ZulLogger::error(m_name + ": Frame of " + std::to_string(payloadSize) + " bytes not sent within " +
                     std::to_string(limitMs) + " ms, closing the connection");
    abortConnection();
    throw Poco::TimeoutException(m_name + ": Frame not sent within " + std::to_string(limitMs) + " ms");
}

int ZulWebSocket::sendFrame(const void* buffer, int length) {
    return sendData(buffer, length, WebSocket::FRAME_TEXT);
}

int ZulWebSocket::sendBinaryFrame(const void* buffer, unsigned long length) {
    if (length > static_cast<unsigned long>(INT_MAX)) {
        ZulLogger::error(m_name + ": Can't send a frame of " + std::to_string(length) + " bytes");
        return ZUL_WS_CLOSED;
    }
    return sendData(buffer, static_cast<int>(length), WebSocket::FRAME_BINARY);
}

void ZulWebSocket::sendPong(const void* payload, int length) {
    try {
        ZulScopedLock lock(&m_sendMutex);
        if (m_closed.load() || m_shutdown.load()) {
            return;
        }
        writeFrame(payload, static_cast<size_t>(length),
                   WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_PONG);
    } catch (const Poco::TimeoutException&) {
        m_timedOut.store(true);
        throw;
    }
    ZUL_DEBUG("Send FRAME_OP_PONG");
}

int ZulWebSocket::peerShutdown(PeerEnd how) {
    if (ZulLogger::debugEnabled()) {
        const char* what = how == PeerEnd::CloseFrame     ? "CLOSE"
                           : how == PeerEnd::EmptyMessage ? "zero length message"
                                                          : "end of stream";
        ZulLogger::debug(m_name + ": Connection shutdown by peer, received: " + what);
    }
    if (how == PeerEnd::CloseFrame) {
        // Complete the closing handshake, once, so the peer need not wait
        // for its own time-out.
        sendClose(WebSocket::WS_NORMAL_CLOSE, true);
    }
    m_shutdown.store(true);
    return ZUL_WS_PEER_SHUTDOWN;
}

int ZulWebSocket::failConnection(const std::string& reason, Poco::UInt16 status) {
    ZulLogger::error(m_name + ": " + reason + ", closing the connection");
    ZulScopedLock lock(&m_sendMutex);
    sendClose(status, true);
    if (!m_closed.load() && !m_socket->impl()->secure()) {
        // Only the sending half: the peer gets its end of stream behind the
        // CLOSE. A receiving half shut down would make the kernel answer the
        // peer's further data (the rest of a frame too large) with a reset,
        // which can destroy the CLOSE before the peer has read it; this side
        // reads nothing more anyway. A TLS socket has no half-close (its
        // shutdown closes both halves), so there the CLOSE alone tells the
        // peer, and close() adds the TLS close and the end of stream.
        try {
            m_socket->impl()->shutdownSend();
        } catch (const Poco::Exception& e) {
            ZUL_DEBUG(m_name + ": Can't shut the socket down: " + e.displayText());
        }
    }
    return ZUL_WS_CLOSED;
}

// Bounds the reads of one frame: from its first byte the frame has the
// frame deadline to complete. The socket's receive time-out is set to what
// is left before each read and set back to the caller's when the frame is
// done.
class ZulWebSocket::DeadlineGuard {
public:
    using Clock = std::chrono::steady_clock;

    explicit DeadlineGuard(ZulWebSocket& ws) : m_ws(ws) {}
    ~DeadlineGuard() { restore(); }
    DeadlineGuard(const DeadlineGuard&) = delete;
    DeadlineGuard& operator=(const DeadlineGuard&) = delete;

    // The first byte of the frame has arrived.
    void start() {
        int limit = m_ws.m_frameDeadlineMs.load();
        m_limitMs = limit < 0 ? m_ws.m_receiveTimeoutMs.load() : limit;
        m_end = Clock::now() + std::chrono::milliseconds(m_limitMs);
    }
    int limitMs() const { return m_limitMs; }

    // Before a read: false when the deadline has passed.
    bool arm() {
        if (m_limitMs <= 0) {
            // No limit: a read waits for as long as it takes.
            if (!m_armed && m_ws.m_receiveTimeoutMs.load() != 0) {
                m_ws.m_socket->impl()->setReceiveTimeout(Poco::Timespan(0));
                m_armed = true;
            }
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(m_end - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        // A zero time-out would mean none at all.
        m_ws.m_socket->impl()->setReceiveTimeout(
            Poco::Timespan(std::max<Poco::Timespan::TimeDiff>(left, 1000)));
        m_armed = true;
        return true;
    }

    void restore() {
        if (!m_armed) {
            return;
        }
        m_armed = false;
        try {
            m_ws.m_socket->impl()->setReceiveTimeout(toTimespan(m_ws.m_receiveTimeoutMs.load()));
        } catch (const Poco::Exception&) {
            // The connection is gone already; the next receive will say so.
        }
    }

private:
    ZulWebSocket& m_ws;
    int m_limitMs = 0;
    Clock::time_point m_end;
    bool m_armed = false;
};

struct ZulWebSocket::FrameHeader {
    bool fin = false;
    int opcode = 0;
    bool masked = false;
    unsigned char mask[4] = {0, 0, 0, 0};
    uint64_t length = 0;
};

int ZulWebSocket::readSome(char* target, int size) {
    auto* impl = static_cast<Poco::Net::WebSocketImpl*>(m_socket->impl());
    return (impl->*ByteSource::reader())(target, size);
}

ZulWebSocket::ReadEnd ZulWebSocket::readFully(char* target, size_t size, DeadlineGuard& deadline) {
    size_t done = 0;
    while (done < size) {
        if (!deadline.arm()) {
            return ReadEnd::Deadline;
        }
        int n = 0;
        try {
            n = readSome(target + done, static_cast<int>(std::min<size_t>(size - done, INT_MAX)));
        } catch (const Poco::TimeoutException&) {
            return ReadEnd::Deadline;
        } catch (const Poco::Exception& e) {
            if (m_receiveInterrupted.load()) {
                return ReadEnd::Interrupted;
            }
            failAfterError(e);
            throw;
        }
        if (n <= 0) {
            return m_receiveInterrupted.load() ? ReadEnd::Interrupted : ReadEnd::EndOfStream;
        }
        done += static_cast<size_t>(n);
    }
    return ReadEnd::Complete;
}

void ZulWebSocket::failAfterError(const Poco::Exception& e) {
    // The stream is out of step and most likely gone; nothing is sent.
    ZulLogger::error(m_name + ": " + e.displayText() + " inside a frame, closing the connection");
    m_shutdown.store(true);
}

int ZulWebSocket::frameBroken(ReadEnd end, const DeadlineGuard& deadline) {
    switch (end) {
    case ReadEnd::Deadline:
        return failConnection("Frame not complete within " + std::to_string(deadline.limitMs()) + " ms",
                              WebSocket::WS_POLICY_VIOLATION);
    case ReadEnd::EndOfStream:
        ZulLogger::error(m_name + ": Connection ended by peer inside a frame");
        m_shutdown.store(true);
        return ZUL_WS_PEER_SHUTDOWN;
    default:
        return ZUL_WS_CLOSED;
    }
}

bool ZulWebSocket::readHeader(FrameHeader& frame, DeadlineGuard& deadline, bool inMessage, int& result) {
    unsigned char head[kMaxHeader];
    int n = 0;
    try {
        n = readSome(reinterpret_cast<char*>(head), 2);
    } catch (const Poco::TimeoutException&) {
        // Nothing of a frame was read: the stream is still in step.
        if (inMessage) {
            result = failConnection("Timeout inside a fragmented message", WebSocket::WS_POLICY_VIOLATION);
            return false;
        }
        m_timedOut.store(true);
        throw;
    } catch (const Poco::Exception&) {
        if (m_receiveInterrupted.load()) {
            result = ZUL_WS_CLOSED;
            return false;
        }
        throw;
    }
    if (n < 0) {
        result = ZUL_WS_CLOSED;
        return false;
    }
    if (n == 0) {
        result = m_receiveInterrupted.load() ? ZUL_WS_CLOSED : peerShutdown(PeerEnd::EndOfStream);
        return false;
    }
    deadline.start();
    ReadEnd end = n < 2 ? readFully(reinterpret_cast<char*>(head) + n, 2 - static_cast<size_t>(n), deadline)
                        : ReadEnd::Complete;
    if (end != ReadEnd::Complete) {
        result = frameBroken(end, deadline);
        return false;
    }
    if ((head[0] & kRsvBits) != 0) {
        // No extension is ever negotiated, so no bit may be set.
        result = failConnection("Frame with reserved bits set", WebSocket::WS_PROTOCOL_ERROR);
        return false;
    }
    frame.fin = (head[0] & WebSocket::FRAME_FLAG_FIN) != 0;
    frame.opcode = head[0] & WebSocket::FRAME_OP_BITMASK;
    frame.masked = (head[1] & kMaskBit) != 0;
    unsigned lengthCode = head[1] & 0x7f;
    size_t lengthBytes = lengthCode == 126 ? 2 : lengthCode == 127 ? 8 : 0;
    size_t rest = lengthBytes + (frame.masked ? sizeof frame.mask : 0);
    end = readFully(reinterpret_cast<char*>(head) + 2, rest, deadline);
    if (end != ReadEnd::Complete) {
        result = frameBroken(end, deadline);
        return false;
    }
    frame.length = lengthCode;
    if (lengthBytes > 0) {
        frame.length = 0;
        for (size_t i = 0; i < lengthBytes; ++i) {
            frame.length = (frame.length << 8) | head[2 + i];
        }
        if ((frame.length >> 63) != 0) {
            result = failConnection("Frame length out of range", WebSocket::WS_PROTOCOL_ERROR);
            return false;
        }
    }
    if (frame.masked) {
        std::memcpy(frame.mask, head + 2 + lengthBytes, sizeof frame.mask);
    }
    return true;
}

int ZulWebSocket::receiveFrame(void* buffer, int length) {
    if (m_closed.load() || m_shutdown.load() || m_receiveInterrupted.load()) {
        return ZUL_WS_CLOSED;
    }
    m_timedOut.store(false);
    char* data = static_cast<char*>(buffer);
    // The opcode of the first frame of a fragmented message being put
    // together; -1 between messages.
    int messageOpcode = -1;
    size_t received = 0;
    size_t capacity = length > 0 ? static_cast<size_t>(length) : 0;
    for (;;) {
        bool inMessage = messageOpcode >= 0;
        DeadlineGuard deadline(*this);
        FrameHeader frame;
        int result = 0;
        if (!readHeader(frame, deadline, inMessage, result)) {
            return result;
        }

        if (isControl(frame.opcode)) {
            // Control frames may come between the fragments of a message;
            // their payload never touches the caller's buffer.
            if (frame.length > kMaxControlPayload) {
                return failConnection("Control frame longer than 125 bytes", WebSocket::WS_PROTOCOL_ERROR);
            }
            char control[kMaxControlPayload];
            size_t size = static_cast<size_t>(frame.length);
            ReadEnd end = readFully(control, size, deadline);
            if (end != ReadEnd::Complete) {
                return frameBroken(end, deadline);
            }
            if (frame.masked) {
                unmask(control, size, frame.mask);
            }
            deadline.restore();
            if (frame.opcode == WebSocket::FRAME_OP_CLOSE) {
                return peerShutdown(PeerEnd::CloseFrame);
            }
            if (frame.opcode == WebSocket::FRAME_OP_PING) {
                sendPong(control, static_cast<int>(size));
            } else if (traceEnabled()) {
                ZulLogger::trace("Ignoring FRAME_OP_PONG");
            }
            if (!inMessage) {
                return ZUL_WS_CONTROL_FRAME;
            }
            continue;
        }

        bool known = frame.opcode == WebSocket::FRAME_OP_CONT || frame.opcode == WebSocket::FRAME_OP_TEXT ||
                     frame.opcode == WebSocket::FRAME_OP_BINARY;
        if (frame.opcode == WebSocket::FRAME_OP_CONT && !inMessage) {
            return failConnection("Continuation frame without a message", WebSocket::WS_PROTOCOL_ERROR);
        }
        if (frame.opcode != WebSocket::FRAME_OP_CONT && inMessage) {
            return failConnection("New message inside a fragmented message", WebSocket::WS_PROTOCOL_ERROR);
        }
        if (frame.length > capacity - received) {
            if (!inMessage && (frame.fin || !known)) {
                // One frame that does not fit: the caller gets the library's
                // exception as before, but the connection is over.
                failConnection("Frame of " + std::to_string(frame.length) +
                                   " bytes longer than the receive buffer of " + std::to_string(length) +
                                   " bytes",
                               WebSocket::WS_PAYLOAD_TOO_BIG);
                throw Poco::Net::WebSocketException("Insufficient buffer for payload size " +
                                                        std::to_string(frame.length),
                                                    WebSocket::WS_ERR_PAYLOAD_TOO_BIG);
            }
            return failConnection(tooLongText(length), WebSocket::WS_PAYLOAD_TOO_BIG);
        }
        size_t size = static_cast<size_t>(frame.length);
        ReadEnd end = readFully(data + received, size, deadline);
        if (end != ReadEnd::Complete) {
            return frameBroken(end, deadline);
        }
        if (frame.masked) {
            unmask(data + received, size, frame.mask);
        }
        received += size;
        if (!known) {
            // Other opcodes are handed on as they come.
            return received == 0 ? peerShutdown(PeerEnd::EmptyMessage) : static_cast<int>(received);
        }
        if (!frame.fin) {
            if (!inMessage) {
                messageOpcode = frame.opcode;
            }
            continue;
        }
        if (received == 0) {
            // An empty message ends the connection, as peers expect of us.
            return peerShutdown(PeerEnd::EmptyMessage);
        }
        int opcode = inMessage ? messageOpcode : frame.opcode;
        if (opcode == WebSocket::FRAME_OP_TEXT && !isValidUtf8(data, received)) {
            return failConnection("Text message is not valid UTF-8", WebSocket::WS_MALFORMED_PAYLOAD);
        }
        return static_cast<int>(received);
    }
}

} // namespace zul
