/*
 * Tests how ZulReceiveThread starts and stops a receive loop over a ZulWebSocket connected to a
 * loopback WebSocket peer. `Receiver` runs the loop in `work`. It counts each receive it enters,
 * keeps text frames, and records a negative result or an exception text, all under one mutex with
 * a condition variable the test waits on. Each test calls addSocket, then startThread, then
 * stopThread, and the fixture's `stopWithin` turns a hung stop into a failure. The cases cover
 * waking a receive with no time limit, a stop that comes right after start, a close from the peer,
 * and stopping a thread that never ran.
 */
#include "common/net/ZulReceiveThread.h"
#include "support/LogCapture.h"
#include "support/LoopbackWebSocketPeer.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using zul::ZulWebSocket;
using zultest::WsFrame;

namespace {

// The shape of the client's receive loops: receive until a stop request or
// the end of the connection; time-outs only bound how long a stop waits.
class Receiver : public zul::ZulReceiveThread {
public:
    Receiver() { setThreadName("Receiver"); }
    // Stopping in the destructor joins the thread before the members it uses are destroyed.
    ~Receiver() override { stopThread(); }

    void work() override {
        std::vector<char> buffer(4096);
        while (isRunningState()) {
            // Counted once the loop is committed to this receive: a stop
            // from now on must end it.
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Counted before receiveFrame is entered. waitForReceives(2) therefore proves the
                // loop has gone past the first frame and into its second receive.
                ++m_receives;
            }
            m_cond.notify_all();
            try {
                int n = m_webSocket->receiveFrame(buffer.data(), static_cast<int>(buffer.size()));
                // n of 0 just loops again. A negative n ends the loop: -1 after a stop request,
                // and -2 when the peer sends a close frame, as the tests below expect.
                if (n > 0) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_frames.emplace_back(buffer.data(), static_cast<size_t>(n));
                } else if (n < 0) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_result = n;
                    break;
                }
            } catch (const Poco::TimeoutException&) {
                // A time-out only counts and loops again, so isRunningState is checked between
                // receives.
                ++m_timeouts;
            } catch (const Poco::Exception& e) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_error = e.displayText();
                break;
            }
            m_cond.notify_all();
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Set under the mutex before the notify, so a waitForEnd that checks its predicate
            // cannot miss the end.
            m_ended = true;
        }
        m_cond.notify_all();
    }

    bool waitForFrames(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Each wait gives up after 10 s and returns false, so the test fails instead of hanging.
        return m_cond.wait_for(lock, 10s, [&] { return m_frames.size() >= count; });
    }
    bool waitForReceives(int count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, 10s, [&] { return m_receives >= count; });
    }
    bool waitForEnd() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, 10s, [&] { return m_ended; });
    }
    ZulWebSocket* socket() { return m_webSocket; }
    bool stopRequested() const { return m_stopRequested.load(); }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::string> m_frames;
    int m_result = 0;
    std::string m_error;
    bool m_ended = false;
    // Atomic because it is updated outside the mutex.
    std::atomic<int> m_timeouts{0};
    int m_receives = 0;
};

class ZulReceiveThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto pair = m_peer.connectPair();
        ASSERT_TRUE(pair.server);
        m_server = pair.server;
        m_ws = std::make_unique<ZulWebSocket>(pair.client.release(), true, false, "");
    }

    // Runs the receiver's stop with a deadline; on a hang the peer ends the
    // connection, so the test fails instead of hanging.
    bool stopWithin(Receiver& receiver, std::chrono::seconds limit) {
        // The stop runs on its own thread so the test can time it.
        auto stopped = std::async(std::launch::async, [&receiver] { receiver.stopThread(); });
        if (stopped.wait_for(limit) == std::future_status::ready) {
            return true;
        }
        // Closing the peer's TCP connection ends a receive that the stop failed to wake, so the
        // wait below returns.
        m_server->closeTcp();
        stopped.wait();
        return false;
    }

    zultest::ScopedLogCapture m_capture;
    zultest::LoopbackWebSocketPeer m_peer;
    std::shared_ptr<zultest::WsPeerConnection> m_server;
    std::unique_ptr<ZulWebSocket> m_ws;
};

} // namespace

TEST_F(ZulReceiveThreadTest, KeepsTheFirstSocket) {
    auto other = m_peer.connectPair();
    ZulWebSocket second(other.client.release(), true, false, "");
    Receiver receiver;
    // addSocket refuses null and any second socket; the first one stays.
    EXPECT_FALSE(receiver.addSocket(nullptr));
    EXPECT_TRUE(receiver.addSocket(m_ws.get()));
    EXPECT_FALSE(receiver.addSocket(&second));
    EXPECT_EQ(receiver.socket(), m_ws.get());
}

TEST_F(ZulReceiveThreadTest, StopWakesAReceiveThatHasNoTimeLimit) {
    // A time-out of 0 leaves the receive with no time limit, so only the stop can wake it.
    m_ws->setReceiveTimeout(0);
    Receiver receiver;
    ASSERT_TRUE(receiver.addSocket(m_ws.get()));
    ASSERT_TRUE(receiver.startThread(-1));
    m_server->sendText("one");
    ASSERT_TRUE(receiver.waitForFrames(1));
    // The stop must find the loop inside its next receive, not between two.
    ASSERT_TRUE(receiver.waitForReceives(2));

    ASSERT_TRUE(stopWithin(receiver, 10s));
    EXPECT_TRUE(receiver.stopRequested());
    EXPECT_EQ(receiver.getState(), zul::ZUL_THREAD_JOINED);
    // The woken receive returns -1 rather than throwing, so no error text is recorded.
    EXPECT_EQ(receiver.m_result, -1);
    EXPECT_EQ(receiver.m_error, "");
    EXPECT_EQ(receiver.m_frames, std::vector<std::string>{"one"});

    // The owner closes its socket afterwards, with the closing handshake.
    m_ws->close(false);
    WsFrame frame;
    ASSERT_TRUE(m_server->readFrame(frame));
    EXPECT_EQ(frame.opcode, WsFrame::CLOSE);
    EXPECT_EQ(frame.closeStatus(), 1000);
}

TEST_F(ZulReceiveThreadTest, StopRightAfterStartIsNotLost) {
    // Repeated twenty times to catch a stop that arrives before the loop reaches its first
    // receive.
    for (int i = 0; i < 20; ++i) {
        auto pair = m_peer.connectPair();
        ZulWebSocket ws(pair.client.release(), true, false, "");
        ws.setReceiveTimeout(0);
        Receiver receiver;
        ASSERT_TRUE(receiver.addSocket(&ws));
        ASSERT_TRUE(receiver.startThread(-1));
        ASSERT_TRUE(stopWithin(receiver, 10s)) << i;
    }
}

TEST_F(ZulReceiveThreadTest, LoopEndsByItselfWhenThePeerCloses) {
    m_ws->setReceiveTimeout(10000);
    Receiver receiver;
    ASSERT_TRUE(receiver.addSocket(m_ws.get()));
    ASSERT_TRUE(receiver.startThread(-1));
    m_server->sendClose(1000);
    ASSERT_TRUE(receiver.waitForEnd());
    // A close frame from the peer yields -2 and ends the loop without any stop request. A later
    // stopThread must still return.
    EXPECT_EQ(receiver.m_result, -2);
    EXPECT_FALSE(receiver.stopRequested());
    ASSERT_TRUE(stopWithin(receiver, 10s));
}

TEST_F(ZulReceiveThreadTest, StoppingAThreadThatNeverRanLeavesTheSocketAlone) {
    Receiver receiver;
    ASSERT_TRUE(receiver.addSocket(m_ws.get()));
    receiver.stopThread();
    m_ws->setReceiveTimeout(10000);
    m_server->sendText("still here");
    char buffer[64];
    // Stopping a thread that never started must neither close nor drain the socket, so the 10-byte
    // "still here" frame is still received.
    EXPECT_EQ(m_ws->receiveFrame(buffer, sizeof buffer), 10);
}
