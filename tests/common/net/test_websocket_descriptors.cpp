// The WebSocket wrapper never shuts down a descriptor number it has given
// up: once its socket is closed the number may belong to an unrelated
// connection at once. Two ways it could still reach the number: the watch
// of a TLS send left armed by a send that ended in an exception other than
// the library's, and an abort or interrupt on another thread that checked
// the wrapper open just before a close released the number.
//
// The cases steer the process with two seams of their own, which is why
// they are a program of their own: the program's array allocations can be
// made to fail once (the library's frame buffer), and the close of one
// descriptor can hand its number straight to an unrelated connection (the
// library's threads poll with descriptors of their own, which would take
// a number freed the ordinary way first) and do more on the closing thread
// before the library learns that the close is done.
#include "common/net/ZulWebSocket.h"
#include "platform/Platform.h"
#include "support/LoopbackWebSocketPeer.h"
#include "support/ProcessHelpers.h"
#include "support/TestCertificates.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>

using zul::ZulWebSocket;

namespace {

// The next array allocation of at least this many bytes on the thread that
// set it fails (0: none): the library's frame buffer running out of memory,
// without a frame of gigabytes.
thread_local size_t t_failArrayOf = 0;

// The close of this descriptor (-1: none) runs s_closeInstead on the
// closing thread in place of the close; it must release the number.
std::atomic<int> s_heldClose{-1};
std::function<void()> s_closeInstead;

using CloseFunction = int (*)(int);

CloseFunction nextClose() {
    static std::atomic<CloseFunction> s_next{nullptr};
    CloseFunction next = s_next.load();
    if (next == nullptr) {
        next = reinterpret_cast<CloseFunction>(dlsym(RTLD_NEXT, "close"));
        s_next.store(next);
    }
    return next;
}

} // namespace

// The program's array allocations: the failure above, otherwise as the
// default ones, on malloc.
void* operator new[](std::size_t size) {
    if (t_failArrayOf != 0 && size >= t_failArrayOf) {
        t_failArrayOf = 0;
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}

// Every close of the process, with the replacement above.
extern "C" int close(int fd) {
    int held = fd;
    if (fd >= 0 && s_heldClose.compare_exchange_strong(held, -1)) {
        const int saved = errno;
        s_closeInstead();
        errno = saved;
        return 0;
    }
    return nextClose()(fd);
}

namespace {

// Far more than the loopback connection and the TLS front hold while the
// peer reads nothing: only the deadline ends its send.
constexpr size_t kStalledFrame = 32 * 1024 * 1024;
constexpr int kSendDeadlineMs = 1000;

// An unrelated connection, whose one end can take over a descriptor number.
class UnrelatedConnection {
public:
    UnrelatedConnection() {
        int ends[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
            m_ours = ends[0];
            m_other = ends[1];
        }
    }
    ~UnrelatedConnection() {
        nextClose()(m_ours);
        nextClose()(m_other);
    }
    UnrelatedConnection(const UnrelatedConnection&) = delete;
    UnrelatedConnection& operator=(const UnrelatedConnection&) = delete;

    // Puts the connection's end at number in one step, releasing what was
    // there: the number is never free in between.
    void takeNumber(int number) {
        if (::dup3(m_ours, number, O_CLOEXEC) == number) {
            nextClose()(m_ours);
            m_ours = number;
        }
    }
    int number() const { return m_ours; }

    // Both directions still carry bytes: nothing shut either half down.
    ::testing::AssertionResult intact() const {
        char byte = 0;
        if (::send(m_ours, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
            return ::testing::AssertionFailure() << "can't send: " << std::strerror(errno);
        }
        if (::recv(m_other, &byte, 1, MSG_DONTWAIT) != 1 || byte != 'a') {
            return ::testing::AssertionFailure() << "what was sent did not arrive";
        }
        if (::send(m_other, "b", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
            return ::testing::AssertionFailure() << "can't send to it: " << std::strerror(errno);
        }
        if (::recv(m_ours, &byte, 1, MSG_DONTWAIT) != 1 || byte != 'b') {
            return ::testing::AssertionFailure() << "can't receive";
        }
        return ::testing::AssertionSuccess();
    }

private:
    int m_ours = -1;
    int m_other = -1;
};

// Whether the thread waits for a lock (a futex wait in the kernel).
bool waitsForALock(pid_t thread) {
    std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
    std::string call;
    file >> call;
    return call == std::to_string(SYS_futex);
}

class WebSocketDescriptorReuse : public ::testing::Test {
protected:
    void SetUp() override {
        // As in the program: a TLS connection shut down under the library's
        // feet must not end the process at the library's next write.
        sigaction(SIGPIPE, nullptr, &m_savedPipeAction);
        zul::platform::ignoreBrokenPipe();
    }

    void TearDown() override {
        m_ws.reset();
        m_peer.reset();
        sigaction(SIGPIPE, &m_savedPipeAction, nullptr);
    }

    // The peer, over TLS or plain TCP, and the wrapper on the client side
    // of a connection to it.
    void start(bool tls) {
        zultest::LoopbackWebSocketPeer::Options options;
        if (tls) {
            m_certificates = std::make_unique<zultest::TestCertificates>();
            m_keyPair = m_certificates->signedFor("localhost", {"localhost"}, {"127.0.0.1"});
            options.tls = &m_keyPair;
            m_context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "",
                                               m_certificates->caFile(), Poco::Net::Context::VERIFY_RELAXED);
        }
        m_peer = std::make_unique<zultest::LoopbackWebSocketPeer>(options);
        m_ws = connect(m_server);
        ASSERT_TRUE(m_ws);
        m_fd = m_ws->getWebSocket()->impl()->sockfd();
    }

    std::unique_ptr<ZulWebSocket> connect(std::shared_ptr<zultest::WsPeerConnection>& server) {
        auto pair = m_peer->connectPair("/ws/test", m_context);
        if (!pair.client || !pair.server) {
            return nullptr;
        }
        server = pair.server;
        return std::make_unique<ZulWebSocket>(pair.client.release(), true, false, "label");
    }

    struct sigaction m_savedPipeAction {};
    std::unique_ptr<zultest::TestCertificates> m_certificates;
    zultest::KeyPair m_keyPair;
    Poco::Net::Context::Ptr m_context;
    std::unique_ptr<zultest::LoopbackWebSocketPeer> m_peer;
    std::shared_ptr<zultest::WsPeerConnection> m_server;
    std::unique_ptr<ZulWebSocket> m_ws;
    int m_fd = -1;
};

} // namespace

TEST_F(WebSocketDescriptorReuse, ATlsSendEndedByAnyExceptionLeavesNoWatchOnItsDescriptor) {
    start(true);
    // A second connection, whose stalled frame runs out of time after the
    // first frame's deadline: its end tells that the watch has passed that
    // deadline.
    std::shared_ptr<zultest::WsPeerConnection> laterServer;
    std::unique_ptr<ZulWebSocket> later = connect(laterServer);
    ASSERT_TRUE(later);
    laterServer->pauseReading();

    m_ws->setSendTimeout(kSendDeadlineMs);
    const std::string frame(64 * 1024, 'f');
    t_failArrayOf = frame.size();
    EXPECT_THROW(m_ws->sendBinaryFrame(frame.data(), frame.size()), std::bad_alloc);
    t_failArrayOf = 0;
    // The wrapper's descriptor number goes to an unrelated connection.
    UnrelatedConnection unrelated;
    s_closeInstead = [&] { unrelated.takeNumber(m_fd); };
    s_heldClose.store(m_fd);
    m_ws->close(true);
    s_closeInstead = nullptr;
    ASSERT_EQ(s_heldClose.exchange(-1), -1) << "the wrapper's close did not close its descriptor";
    ASSERT_EQ(unrelated.number(), m_fd);

    later->setSendTimeout(kSendDeadlineMs);
    const std::string stalled(kStalledFrame, 's');
    std::future<std::string> laterSent = std::async(std::launch::async, [&] {
        try {
            return "result " + std::to_string(later->sendBinaryFrame(stalled.data(), stalled.size()));
        } catch (const Poco::TimeoutException&) {
            return std::string("timeout");
        } catch (const Poco::Exception& e) {
            return "exception " + e.displayText();
        }
    });
    // Masking 32 MiB under ThreadSanitizer on loaded cores takes seconds
    // before the deadline's second starts to count.
    const bool ended = laterSent.wait_for(zultest::kHangGuard * 6) == std::future_status::ready;
    if (!ended) {
        later->abortConnection(); // free the sender before failing
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(laterSent.get(), "timeout");

    EXPECT_TRUE(unrelated.intact());
}

// An abort or interrupt on another thread meets a close of the wrapper just
// after the close released the descriptor number and an unrelated
// connection took it: it must leave that connection alone, whether it
// waits for the close to finish or finds the wrapper closed.
struct StopCase {
    const char* name;
    bool tls;
    void (ZulWebSocket::*stop)();
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class WebSocketStopDuringClose : public WebSocketDescriptorReuse,
                                 public ::testing::WithParamInterface<StopCase> {};

TEST_P(WebSocketStopDuringClose, LeavesTheReusedDescriptorAlone) {
    start(GetParam().tls);
    UnrelatedConnection unrelated;
    std::thread stopper;
    std::atomic<pid_t> stopperId{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> settled{false};
    s_closeInstead = [&] {
        unrelated.takeNumber(m_fd);
        stopper = std::thread([&] {
            stopperId.store(gettid());
            (m_ws.get()->*GetParam().stop)();
            stopped.store(true);
        });
        // The stop has done its work, or waits for the close to finish.
        settled.store(zultest::waitUntil([&] {
            const pid_t id = stopperId.load();
            return stopped.load() || (id != 0 && waitsForALock(id));
        }));
    };
    s_heldClose.store(m_fd);
    m_ws->close(true);
    const bool held = s_heldClose.exchange(-1) == -1;
    if (stopper.joinable()) {
        stopper.join();
    }
    s_closeInstead = nullptr;
    ASSERT_TRUE(held) << "the wrapper's close did not close its descriptor";
    EXPECT_TRUE(settled.load());
    EXPECT_TRUE(m_ws->isClosed());
    ASSERT_EQ(unrelated.number(), m_fd);
    EXPECT_TRUE(unrelated.intact());
}

INSTANTIATE_TEST_SUITE_P(Stops, WebSocketStopDuringClose,
                         ::testing::Values(StopCase{"PlainAbort", false, &ZulWebSocket::abortConnection},
                                           StopCase{"PlainInterrupt", false, &ZulWebSocket::interruptReceive},
                                           StopCase{"TlsAbort", true, &ZulWebSocket::abortConnection},
                                           StopCase{"TlsInterrupt", true, &ZulWebSocket::interruptReceive}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                             return std::string(info.param.name);
                         });
