/*
 * Loopback TCP helpers for tests, all on 127.0.0.1. The echo service keeps its first few accepted
 * connections as silent sinks and gives each of the others a reader thread and a writer thread.
 * The client bounds its reads and writes with deadlines. Other helpers give ports that are free,
 * that refuse connections or that have a full accept queue, plus a byte-stream digest and seeded
 * random bytes; runEchoStreams drives many echo streams in parallel and compares their digests.
 * Every blocking step polls in slices of kSliceMs, so stop flags and deadlines are noticed within
 * 50 ms.
 */
#include "support/LoopbackTcpServices.h"

#include "support/ProcessHelpers.h"

#include <arpa/inet.h>
#include <endian.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace zultest {

namespace {

using Clock = std::chrono::steady_clock;
// The longest single poll; it bounds how late a stop flag or a deadline is seen.
constexpr int kSliceMs = 50;

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Waits for the events on fd for at most one slice; true when they came.
bool waitFor(int fd, short events) {
    pollfd p{fd, events, 0};
    // poll also counts an fd with an error or hang-up as ready, so a closed peer gives true and
    // the read that follows reports the end.
    return ::poll(&p, 1, kSliceMs) > 0;
}

// Kept apart from recv's own results: -1 for failure, 0 for the end, a positive count.
constexpr ssize_t kNothingYet = -2;

// Waits at most one slice for bytes on fd and reads what came: the count, 0
// at the end of the stream, -1 on failure, kNothingYet when nothing came.
ssize_t receiveSlice(int fd, char* data, size_t size) {
    if (!waitFor(fd, POLLIN)) {
        return kNothingYet;
    }
    // MSG_DONTWAIT keeps a readiness that vanished between poll and recv from blocking; EAGAIN and
    // EINTR then count as nothing yet.
    ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return kNothingYet;
    }
    return n;
}

// Accepts connections until stopped; hands each to onAccept.
class Acceptor {
public:
    // The thread starts in the body, after m_fd and m_stop are set; it captures this, so the
    // object must not move, and here it is held by unique_ptr.
    template <typename F> Acceptor(int listenFd, F onAccept) : m_fd(listenFd) {
        m_thread = std::thread([this, onAccept] {
            while (!m_stop.load()) {
                if (!waitFor(m_fd, POLLIN)) {
                    continue;
                }
                // The listener is non-blocking (see listenOnLoopback), so a connection that
                // vanished between poll and accept4 gives an error that is skipped instead of a
                // hang; CLOEXEC closes the socket in programs started by exec.
                int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    onAccept(client);
                }
            }
        });
    }
    ~Acceptor() { stop(); }
    // Can be called more than once: TcpEchoService's destructor calls it and this destructor calls
    // it again. The listener is closed only after the thread that polls it has ended.
    void stop() {
        m_stop.store(true);
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

bool sendWithDeadline(int fd, const char* data, size_t size, Clock::time_point deadline,
                      const std::atomic<bool>* stop = nullptr) {
    size_t done = 0;
    while (done < size) {
        if (Clock::now() >= deadline || (stop != nullptr && stop->load())) {
            return false;
        }
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. MSG_DONTWAIT plus the
        // POLLOUT wait below keep each try within a slice, so the deadline and the stop flag are
        // checked between tries; a partial send carries on from done.
        ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            waitFor(fd, POLLOUT);
            continue;
        }
        // Any other error gives up.
        return false;
    }
    return true;
}

} // namespace

// Packs bytes into 64-bit words, first byte lowest, and mixes a whole word at a time, so the
// digest depends only on the bytes and not on how they were cut. Example: 3 bytes then 10 bytes:
// the first call leaves 3 bytes in m_word (length 3); the second fills 5 more, mixes that word at
// length 8 and keeps the last 5 in m_word, just as one call with all 13 bytes would.
void StreamDigest::add(const char* data, size_t size) {
    size_t i = 0;
    // Complete the word an earlier piece began.
    while ((length % 8) != 0 && i < size) {
        m_word |= static_cast<uint64_t>(static_cast<uint8_t>(data[i++])) << (8 * (length % 8));
        if (++length % 8 == 0) {
            mix(m_word);
            m_word = 0;
        }
    }
    for (; i + 8 <= size; i += 8) {
        uint64_t word = 0;
        std::memcpy(&word, data + i, 8);
        // le64toh gives the same little-endian word as the byte-wise shifts around it, on any
        // host.
        mix(le64toh(word));
        length += 8;
    }
    while (i < size) {
        m_word |= static_cast<uint64_t>(static_cast<uint8_t>(data[i++])) << (8 * (length % 8));
        ++length;
    }
}

std::string RandomBytes::next(size_t size) {
    std::string out;
    append(out, size);
    return out;
}

// One engine draw fills 8 bytes; a tail takes the first size mod 8 bytes of one more draw and
// drops the rest. So size 13 costs two draws, and next(13) followed by next(3) does not continue
// the same sequence as next(16).
void RandomBytes::append(std::string& target, size_t size) {
    const size_t start = target.size();
    target.resize(start + size);
    char* out = &target[start];
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word = m_engine();
        std::memcpy(&out[i], &word, 8);
    }
    if (i < size) {
        uint64_t word = m_engine();
        std::memcpy(&out[i], &word, size - i);
    }
}

size_t RandomBytes::pick(size_t low, size_t high) {
    // Both bounds are inclusive: pick(1, 3) returns 1, 2 or 3.
    return std::uniform_int_distribution<size_t>(low, high)(m_engine);
}

// ---------------------------------------------------------------------------
// Echo

namespace {

// One echo connection: a reader that queues what it reads, and a writer
// that writes the queue back; the writer ends the sending side once the
// reader saw the end and the queue is out.
struct EchoConnection {
    explicit EchoConnection(int socket) : fd(socket) {}

    int fd;
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<std::string> queue;
    bool readerDone = false;
    std::atomic<bool> stop{false};
    std::thread reader;
    std::thread writer;

    template <typename OnRead, typename OnEnd> void start(OnRead onRead, OnEnd onEnd) {
        reader = std::thread([this, onRead, onEnd] {
            // Reads up to 256 KiB at a time; onRead sees each count before the bytes are queued.
            std::vector<char> chunk(256 * 1024);
            while (!stop.load()) {
                ssize_t n = receiveSlice(fd, chunk.data(), chunk.size());
                if (n == kNothingYet) {
                    continue;
                }
                // The end of the stream or a failure ends the reader; onEnd runs before readerDone
                // is set, so the service's open count drops before the writer can shut its side.
                if (n <= 0) {
                    break;
                }
                onRead(static_cast<size_t>(n));
                std::lock_guard<std::mutex> lock(mutex);
                queue.emplace_back(chunk.data(), static_cast<size_t>(n));
                cond.notify_all();
            }
            onEnd();
            std::lock_guard<std::mutex> lock(mutex);
            readerDone = true;
            cond.notify_all();
        });
        writer = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex);
            for (;;) {
                // The timed wait rechecks stop at least once a slice, even without a notify.
                cond.wait_for(lock, std::chrono::milliseconds(kSliceMs),
                              [this] { return stop.load() || !queue.empty() || readerDone; });
                if (stop.load()) {
                    return;
                }
                if (queue.empty()) {
                    // The sending side is shut only after every queued byte went out, so the
                    // client reads the whole echo and then its end.
                    if (readerDone) {
                        ::shutdown(fd, SHUT_WR);
                        return;
                    }
                    continue;
                }
                std::string bytes = std::move(queue.front());
                queue.pop_front();
                // Sent without the lock, so the reader can keep queueing; there is no deadline,
                // and only the stop flag ends a send that cannot go on.
                lock.unlock();
                bool ok = sendWithDeadline(fd, bytes.data(), bytes.size(), Clock::time_point::max(), &stop);
                lock.lock();
                // A failed send ends the writer; the reader runs on until the peer ends or finish
                // is called.
                if (!ok) {
                    return;
                }
            }
        });
    }

    // The socket is closed only after both threads have joined, so neither uses a descriptor
    // number the process may hand out again.
    void finish() {
        stop.store(true);
        cond.notify_all();
        reader.join();
        writer.join();
        ::close(fd);
    }
};

} // namespace

struct TcpEchoService::State {
    mutable std::mutex mutex;
    mutable std::condition_variable cond;
    std::vector<std::unique_ptr<EchoConnection>> connections;
    // The first accepted connections, up to the sink count: kept open, never read or answered.
    std::vector<int> sinks;
    size_t sinksLeft = 0;
    // Echo connections whose reader has not ended yet.
    size_t open = 0;
    // Bytes read on all echo connections, counted by the readers without the mutex.
    std::atomic<uint64_t> received{0};
    std::unique_ptr<Acceptor> acceptor;
};

TcpEchoService::TcpEchoService(size_t sinks) : m_state(std::make_shared<State>()) {
    m_state->sinksLeft = sinks;
    int fd = listenOnLoopback(m_port);
    // The raw pointer serves the acceptor's thread, which the destructor stops before anything
    // else.
    State* s = m_state.get();
    // The acceptor's thread runs this with s->mutex held for the whole setup, so the onEnd of a
    // connection that ends at once waits for the lock, and its --open always comes after the
    // ++open below.
    s->acceptor = std::make_unique<Acceptor>(fd, [s](int client) {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->sinksLeft > 0) {
            --s->sinksLeft;
            s->sinks.push_back(client);
            s->cond.notify_all();
            return;
        }
        auto connection = std::make_unique<EchoConnection>(client);
        connection->start([s](size_t n) { s->received.fetch_add(n); },
                          [s] {
                              std::lock_guard<std::mutex> inner(s->mutex);
                              --s->open;
                              s->cond.notify_all();
                          });
        ++s->open;
        s->connections.push_back(std::move(connection));
        s->cond.notify_all();
    });
}

TcpEchoService::~TcpEchoService() {
    // Stopped first, so no connection is added while the list is taken.
    m_state->acceptor->stop();
    std::vector<std::unique_ptr<EchoConnection>> connections;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        connections.swap(m_state->connections);
    }
    // finish runs outside the lock: it joins the reader, whose onEnd takes m_state->mutex.
    for (auto& connection : connections) {
        connection->finish();
    }
    std::lock_guard<std::mutex> lock(m_state->mutex);
    for (int fd : m_state->sinks) {
        ::close(fd);
    }
}

size_t TcpEchoService::acceptedCount() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->connections.size() + m_state->sinks.size();
}

size_t TcpEchoService::openCount() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->open;
}

uint64_t TcpEchoService::receivedBytes() const {
    return m_state->received.load();
}

bool TcpEchoService::waitForAccepted(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return m_state->cond.wait_for(
        lock, timeout, [&] { return m_state->connections.size() + m_state->sinks.size() >= count; });
}

bool TcpEchoService::waitForOpen(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    // Exact equality, so it can also wait for 0 after the clients closed.
    return m_state->cond.wait_for(lock, timeout, [&] { return m_state->open == count; });
}

size_t TcpEchoService::sinksEnded() const {
    std::vector<pollfd> entries;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        for (int fd : m_state->sinks) {
            // POLLRDHUP reports that the peer shut down its sending side or closed; unread data
            // alone does not set it.
            entries.push_back(pollfd{fd, POLLRDHUP, 0});
        }
    }
    // Timeout 0 only looks at the present; no sinks, or no event, gives 0.
    if (entries.empty() || ::poll(entries.data(), entries.size(), 0) <= 0) {
        return 0;
    }
    size_t ended = 0;
    for (const pollfd& entry : entries) {
        // A hang-up or an error also counts as ended.
        ended += (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ? 1 : 0;
    }
    return ended;
}

bool TcpEchoService::waitForSinksEnded(size_t count, std::chrono::milliseconds timeout) const {
    return waitUntil(
        [&] {
            {
                // The client's end comes after what it had sent: drop that.
                std::lock_guard<std::mutex> lock(m_state->mutex);
                char buffer[65536];
                for (int fd : m_state->sinks) {
                    // Reads each sink until it would block, with the mutex held so the list cannot
                    // change meanwhile.
                    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
                    }
                }
            }
            return sinksEnded() >= count;
        },
        timeout);
}

int listenOnLoopback(uint16_t& port) {
    int fd = openLoopbackListener(port);
    if (fd < 0) {
        throw std::runtime_error("listen on 127.0.0.1 failed");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The fd was made non-blocking above, so the Acceptor's accept4 never blocks.
    return fd;
}

int connectToLoopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved around close, so the caller's strerror reports the connect failure; when
        // socket itself failed, -1 comes back with socket's errno.
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

void closeWithReset(int fd) {
    // SO_LINGER on with a timeout of 0 makes close send a reset and drop unsent data instead of
    // ending in order.
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
}

namespace {

// The lowest port the kernel hands out as the local end of an outgoing
// connection.
int firstEphemeralPort() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    // The first number of the range, or 32768 when the file cannot be read.
    return range >> low ? low : 32768;
}

bool bindsOnLoopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address = loopback(port);
    // True only at this moment: the socket is closed at once, so the port can be taken before the
    // caller binds it.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

} // namespace

uint16_t unusedLoopbackPort() {
    // Below the kernel's range for outgoing connections: a port from that
    // range, free when looked at, can be the local end of another test's
    // connection by the time this test listens on it. Other test programs
    // pick here too, each from a place of its own; the USB helper's fixed
    // ports lie below.
    constexpr int kLowest = 20000;
    const int end = firstEphemeralPort();
    // At least 1000 candidate ports are needed below the range.
    if (end - kLowest >= 1000) {
        static std::mutex mutex;
        // Seeded from random_device and the process id so that parallel test programs start apart;
        // the static mutex guards the shared generator across threads.
        static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
        std::lock_guard<std::mutex> lock(mutex);
        for (int attempt = 0; attempt < 1000; ++attempt) {
            // Example: with end 32768 there are 12768 candidates, and pick() % 12768 maps to
            // 20000..32767.
            const auto port = static_cast<uint16_t>(kLowest + pick() % static_cast<unsigned>(end - kLowest));
            if (bindsOnLoopback(port)) {
                return port;
            }
        }
    }
    // No room below that range: one the kernel picks.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("no free port on 127.0.0.1");
    }
    ::close(fd);
    // The port the kernel chose, already released by the close above.
    return ntohs(address.sin_port);
}

// Bound but never listening, so connects to the port are refused, and while the binding is held no
// other socket takes the port.
RefusingPort::RefusingPort() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        throw std::runtime_error("no free port on 127.0.0.1");
    }
    m_port = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
    ::close(m_fd);
}

uint16_t refusingPort() {
    // A function-local static: the first call builds it, and when that throws a later call tries
    // again.
    static RefusingPort* kept = new RefusingPort; // never freed: the port stays refused to the end
    return kept->port();
}

UnansweredConnectPort::UnansweredConnectPort() {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    // A backlog of 0 holds one connection: the kernel counts the queue full
    // once it holds more than the backlog.
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::listen(m_listener, 0) != 0) {
        // The reason is read before close can change errno.
        const std::string why = strerror(errno);
        if (m_listener >= 0) {
            ::close(m_listener);
        }
        throw std::runtime_error("no listener on 127.0.0.1: " + why);
    }
    m_port = ntohs(address.sin_port);
    // This connection is never accepted, so it stays in the listener's queue.
    m_queued = connectToLoopback(m_port);
    // The listener's side queues the connection once the client's last
    // handshake segment has been processed, which may come after the
    // client's connect returned; its queue length tells.
    const bool full = m_queued >= 0 && waitUntil([this] {
                          tcp_info info{};
                          socklen_t size = sizeof info;
                          // For a listening socket, Linux reports the accept queue's length in
                          // tcpi_unacked.
                          return ::getsockopt(m_listener, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
                                 info.tcpi_unacked >= 1;
                      });
    // Both sockets are closed before the throw, since no destructor runs for an object whose
    // constructor failed.
    if (!full) {
        if (m_queued >= 0) {
            ::close(m_queued);
        }
        ::close(m_listener);
        throw std::runtime_error("the listener's queue at 127.0.0.1:" + std::to_string(m_port) +
                                 " did not fill");
    }
}

UnansweredConnectPort::~UnansweredConnectPort() {
    ::close(m_queued);
    ::close(m_listener);
}

// ---------------------------------------------------------------------------
// Client

TcpTestClient::TcpTestClient(uint16_t port) : m_fd(connectToLoopback(port)) {
    // errno still holds connectToLoopback's failure here.
    if (m_fd < 0) {
        throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) +
                                 " failed: " + strerror(errno));
    }
}

TcpTestClient::~TcpTestClient() {
    close();
}

bool TcpTestClient::sendAll(const std::string& bytes, std::chrono::milliseconds timeout) {
    // The deadline counts from this call.
    return sendWithDeadline(m_fd, bytes.data(), bytes.size(), Clock::now() + timeout);
}

std::string TcpTestClient::readExactly(size_t size, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::string out;
    std::vector<char> chunk(64 * 1024);
    while (out.size() < size && Clock::now() < deadline) {
        // Asks for no more than is still missing, so no byte past size is consumed: size 100000
        // reads at most 65536, then at most 34464.
        ssize_t n = receiveSlice(m_fd, chunk.data(), std::min(chunk.size(), size - out.size()));
        if (n == kNothingYet) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        out.append(chunk.data(), static_cast<size_t>(n));
    }
    // Fewer than size bytes when the peer ended, a read failed or the deadline passed; the caller
    // checks the length.
    return out;
}

std::string TcpTestClient::readToEnd(std::chrono::milliseconds timeout, bool* ended) {
    auto deadline = Clock::now() + timeout;
    std::string out;
    std::vector<char> chunk(64 * 1024);
    bool end = false;
    while (!end && Clock::now() < deadline) {
        ssize_t n = receiveSlice(m_fd, chunk.data(), chunk.size());
        if (n == kNothingYet) {
            continue;
        }
        // A failure counts as the end, like 0.
        if (n <= 0) {
            end = true;
            break;
        }
        out.append(chunk.data(), static_cast<size_t>(n));
    }
    // ended stays false when only the deadline stopped the loop.
    if (ended != nullptr) {
        *ended = end;
    }
    return out;
}

// Sends the end of the stream while the socket can still read, for instance the rest of an echo.
void TcpTestClient::halfClose() {
    ::shutdown(m_fd, SHUT_WR);
}

void TcpTestClient::abortiveClose() {
    if (m_fd >= 0) {
        closeWithReset(m_fd);
        // Setting -1 makes the later close in the destructor do nothing.
        m_fd = -1;
    }
}

void TcpTestClient::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

// ---------------------------------------------------------------------------
// Parallel streams

std::vector<EchoStreamResult> runEchoStreams(uint16_t port, int count, size_t minBytes, size_t maxBytes,
                                             uint64_t seed, std::chrono::milliseconds timeout) {
    // One deadline shared by every stream, for its writes and its reads.
    const auto deadline = Clock::now() + timeout;
    std::vector<EchoStreamResult> results(static_cast<size_t>(count));
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        // Each thread writes only its own entry of results, which is sized up front, so the
        // references stay valid without a lock.
        threads.emplace_back([&, i] {
            EchoStreamResult& result = results[static_cast<size_t>(i)];
            std::unique_ptr<TcpTestClient> client;
            try {
                client = std::make_unique<TcpTestClient>(port);
            } catch (const std::exception& e) {
                // A failed connect leaves the error in this stream's entry, and the other streams
                // go on.
                result.error = e.what();
                return;
            }
            // Seeded with seed + i, so a run with the same seed sends the same bytes in the same
            // pieces.
            RandomBytes random(seed + static_cast<uint64_t>(i));
            const size_t length = random.pick(minBytes, maxBytes);
            std::atomic<bool> writeFailed{false};
            // Writing on a thread of its own while this one reads keeps the echo from stalling on
            // a full receive buffer on either side.
            std::thread writer([&] {
                size_t done = 0;
                while (done < length) {
                    // Pieces of 1 to 256 KiB, cut short at the end; each is added to the sent
                    // digest before it goes out.
                    std::string piece = random.next(std::min(length - done, random.pick(1, 256 * 1024)));
                    result.sent.add(piece);
                    if (!sendWithDeadline(client->fd(), piece.data(), piece.size(), deadline)) {
                        writeFailed.store(true);
                        return;
                    }
                    done += piece.size();
                }
            });
            std::vector<char> chunk(256 * 1024);
            // Reads until as many bytes came back as were to be sent, the peer ended or the
            // deadline passed.
            while (result.received.length < length && Clock::now() < deadline) {
                ssize_t n = receiveSlice(client->fd(), chunk.data(), chunk.size());
                if (n == kNothingYet) {
                    continue;
                }
                if (n <= 0) {
                    break;
                }
                result.received.add(chunk.data(), static_cast<size_t>(n));
            }
            // Joined before the result is judged, since the writer fills result.sent.
            writer.join();
            if (writeFailed.load()) {
                result.error = "writing failed";
            } else if (result.received != result.sent) {
                // A short echo reads, for example, "echo differs: 1000 of 4096 bytes".
                result.error = "echo differs: " + std::to_string(result.received.length) + " of " +
                               std::to_string(result.sent.length) + " bytes";
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    return results;
}

} // namespace zultest
