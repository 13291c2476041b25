// The WebSocket wrapper against a peer that is not ours: a script on the
// websockets library of Python (tests/support/ws_scripted_peer.py), over
// plain TCP and over TLS. Each case checks what the wrapper returns and
// what the peer saw of it (its PONGs, its CLOSE and status).
#include "common/net/ZulWebSocket.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"
#include "support/ScriptedWebSocketPeer.h"
#include "support/TestCertificates.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;
using zul::ZulWebSocket;

namespace {

const char* transportName(bool tls) {
    return tls ? "Tls" : "Plain";
}

// A wrapper on the client side of a connection to the scripted peer.
class ThirdPartyPeer {
protected:
    void start(bool tls) {
        // The client's threads are Poco threads, which block SIGPIPE; this
        // test's main thread is not, and TLS writes to a peer that reset
        // the connection raise it.
        ::signal(SIGPIPE, SIG_IGN);
        zultest::ScriptedWebSocketPeer::Options options;
        if (tls) {
            m_certificates = std::make_unique<zultest::TestCertificates>();
            m_keyPair = m_certificates->signedFor("localhost", {"localhost"}, {"127.0.0.1"});
            options.tls = &m_keyPair;
            options.caFile = m_certificates->caFile();
        }
        m_peer = std::make_unique<zultest::ScriptedWebSocketPeer>(options);
    }

    // Connects to the case and waits until the script has taken it.
    void connect(const std::string& caseName, const std::string& query = "") {
        m_case = caseName;
        m_ws = std::make_unique<ZulWebSocket>(m_peer->connect("/" + caseName + query).release(), true, false,
                                              "third-party");
        // Bounds every receive of a test that goes wrong.
        m_ws->setReceiveTimeout(10000);
        ASSERT_TRUE(m_peer->waitEvent(m_case, "connected")) << m_peer->output();
        m_capture.channel().clear();
    }

    void expectEvent(const std::string& event) {
        EXPECT_TRUE(m_peer->waitEvent(m_case, event)) << "no \"" << event << "\"\n" << m_peer->output();
    }

    // The status of the CLOSE the peer got; -1 when it got none.
    int closeStatusSeen() {
        Poco::JSON::Object::Ptr close = m_peer->waitEvent(m_case, "close-received");
        if (!close) {
            ADD_FAILURE() << "the peer got no CLOSE\n" << m_peer->output();
            return -1;
        }
        return close->getValue<int>("code");
    }

    int receive() { return m_ws->receiveFrame(m_buffer.data(), static_cast<int>(m_buffer.size())); }
    std::string received(int length) const {
        return std::string(m_buffer.data(), static_cast<size_t>(length));
    }

    zultest::ScopedLogCapture m_capture{Poco::Message::PRIO_TRACE};
    std::unique_ptr<zultest::TestCertificates> m_certificates;
    zultest::KeyPair m_keyPair;
    std::unique_ptr<zultest::ScriptedWebSocketPeer> m_peer;
    std::string m_case;
    std::unique_ptr<ZulWebSocket> m_ws;
    std::vector<char> m_buffer = std::vector<char>(1024 * 1024);
};

class ThirdPartyWebSocket : public ThirdPartyPeer, public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { start(GetParam()); }
};

std::string transportCase(const ::testing::TestParamInfo<bool>& info) {
    return transportName(info.param);
}

} // namespace

TEST_P(ThirdPartyWebSocket, PingMidStreamIsAnsweredBetweenMessages) {
    connect("ping-mid-stream");
    int n = receive();
    ASSERT_EQ(n, 5);
    EXPECT_EQ(received(n), "first");
    EXPECT_EQ(receive(), 0);
    n = receive();
    ASSERT_EQ(n, 6);
    EXPECT_EQ(received(n), "second");
    expectEvent("pong");
    m_ws->close(false);
    EXPECT_EQ(closeStatusSeen(), 1000);
}

TEST_P(ThirdPartyWebSocket, PingBetweenFragmentsIsAnsweredAndTheTextPutTogether) {
    connect("fragmented-ping");
    int n = receive();
    ASSERT_GT(n, 0);
    EXPECT_EQ(received(n), "Gr\xc3\xbc\xc3\x9f"
                           "e, in Teilen");
    expectEvent("pong");
    m_ws->close(false);
    EXPECT_EQ(closeStatusSeen(), 1000);
}

TEST_P(ThirdPartyWebSocket, CloseWithAReasonIsAnsweredOnce) {
    connect("close-1001");
    EXPECT_EQ(receive(), -2);
    EXPECT_TRUE(m_ws->isShutdown());
    EXPECT_EQ(closeStatusSeen(), 1000);
    EXPECT_EQ(receive(), -1);
    m_ws->close(false);
}

TEST_P(ThirdPartyWebSocket, TimeoutBeforeAFrameLeavesTheStreamInStep) {
    connect("echo");
    m_ws->setReceiveTimeout(100);
    EXPECT_THROW(receive(), Poco::TimeoutException);
    EXPECT_TRUE(m_ws->isTimedOut());
    m_ws->setReceiveTimeout(10000);
    // A large message crosses many reads (and TLS records) in both ways.
    std::string big(3 * 1024 * 1024 / 2, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 7 + i / 4096);
    }
    ASSERT_EQ(m_ws->sendFrame("after the time-out", 18), 18);
    ASSERT_EQ(m_ws->sendBinaryFrame(big.data(), big.size()), static_cast<int>(big.size()));
    std::vector<char> large(2 * 1024 * 1024);
    int n = receive();
    ASSERT_EQ(n, 18);
    EXPECT_EQ(received(n), "after the time-out");
    n = m_ws->receiveFrame(large.data(), static_cast<int>(large.size()));
    ASSERT_EQ(n, static_cast<int>(big.size()));
    EXPECT_TRUE(std::equal(big.begin(), big.end(), large.begin()));
    EXPECT_FALSE(m_ws->isTimedOut());
    m_ws->close(false);
    EXPECT_EQ(closeStatusSeen(), 1000);
}

TEST_P(ThirdPartyWebSocket, FrameLargerThanTheBufferEndsTheConnectionWith1009) {
    connect("oversize");
    expectEvent("sent");
    EXPECT_THROW(receive(), Poco::Net::WebSocketException);
    EXPECT_TRUE(m_ws->isShutdown());
    EXPECT_TRUE(m_capture.channel().contains(
        m_ws->getName() + ": Frame of 41943040 bytes longer than the receive buffer of "
                          "1048576 bytes, closing the connection",
        Poco::Message::PRIO_ERROR))
        << m_capture.channel().dump();
    EXPECT_EQ(receive(), -1);
    EXPECT_EQ(closeStatusSeen(), 1009);
    m_ws->close(false);
}

TEST_P(ThirdPartyWebSocket, ResetConnectionPassesTheLibraryError) {
    connect("reset");
    ASSERT_EQ(m_ws->sendFrame("reset", 5), 5);
    expectEvent("reset");
    EXPECT_THROW(receive(), Poco::Net::NetException);
    EXPECT_FALSE(m_ws->isTimedOut());
}

TEST_P(ThirdPartyWebSocket, FrameThatCompletesAfterTheReceiveTimeoutArrivesWhole) {
    // The receive time-out bounds the wait for a frame; the frame itself has
    // the frame deadline.
    connect("half-then-rest", "?delay_ms=400");
    expectEvent("sent-half");
    m_ws->setReceiveTimeout(100);
    m_ws->setFrameDeadline(10000);
    int n = receive();
    ASSERT_EQ(n, 20) << m_capture.channel().dump();
    EXPECT_EQ(received(n), "0123456789\x81\x08INJECTED");
    m_ws->setReceiveTimeout(10000);
    n = receive();
    ASSERT_EQ(n, 5);
    EXPECT_EQ(received(n), "after");
    m_ws->close(false);
    EXPECT_EQ(closeStatusSeen(), 1000);
}

TEST_P(ThirdPartyWebSocket, APeerThatStopsReadingCostsOneSendDeadline) {
    // Hang guard: masking the frame alone can take seconds in a sanitizer build.
    constexpr std::chrono::seconds kSlowSendGuard{60};
    // The peer reads again only well after the deadline (also after the
    // time a sanitizer build on a loaded machine takes to mask the frame:
    // more than six seconds has been seen under ThreadSanitizer), and then
    // tells how the connection ended.
    connect("stall", "?resume_after_ms=15000");
    expectEvent("paused");
    m_ws->setSendTimeout(500);
    // Far more than the connection holds while nobody reads.
    const std::string big(32 * 1024 * 1024, 'x');
    auto sent = std::async(std::launch::async, [&]() -> std::string {
        try {
            int n = m_ws->sendBinaryFrame(big.data(), big.size());
            return "result " + std::to_string(n);
        } catch (const Poco::TimeoutException&) {
            return "timeout";
        } catch (const Poco::Exception& e) {
            return "exception " + e.displayText();
        }
    });
    ASSERT_EQ(sent.wait_for(kSlowSendGuard), std::future_status::ready);
    EXPECT_EQ(sent.get(), "timeout");
    EXPECT_TRUE(m_ws->isShutdown());
    EXPECT_EQ(m_ws->sendFrame("after", 5), -1);
    Poco::JSON::Object::Ptr closed = m_peer->waitEvent(m_case, "closed", kSlowSendGuard);
    ASSERT_TRUE(closed) << m_peer->output();
    EXPECT_TRUE(closed->isNull("code")) << "the connection ended with a CLOSE, in the middle of a frame";
    m_ws->close(false);
}

INSTANTIATE_TEST_SUITE_P(Transports, ThirdPartyWebSocket, ::testing::Values(false, true), transportCase);

// ---------------------------------------------------------------------------
// Streams that must fail the connection: -1, one error line, the peer gets a
// CLOSE with the reason, and nothing of the broken frame is ever returned.

struct FailureCase {
    const char* name;
    const char* target;    // the case and its query
    const char* sentEvent; // reported once the bytes are out
    int receiveTimeoutMs;  // before the first byte of a frame
    int frameDeadlineMs;   // -1: the receive time-out
    int status;            // of the CLOSE the peer gets
    const char* logged;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class ThirdPartyFailure : public ThirdPartyPeer,
                          public ::testing::TestWithParam<std::tuple<bool, FailureCase>> {
protected:
    void SetUp() override { start(std::get<0>(GetParam())); }
};

TEST_P(ThirdPartyFailure, EndsTheConnectionWithAReasonAndNoForeignBytes) {
    const FailureCase& c = std::get<1>(GetParam());
    std::string target = c.target;
    size_t query = target.find('?');
    connect(target.substr(0, query), query == std::string::npos ? "" : target.substr(query));
    // The bytes are in this side's socket before the receive begins, so the
    // first byte of the frame always comes before the receive time-out.
    expectEvent(c.sentEvent);
    m_ws->setReceiveTimeout(c.receiveTimeoutMs);
    m_ws->setFrameDeadline(c.frameDeadlineMs);
    EXPECT_EQ(receive(), -1);
    EXPECT_FALSE(m_ws->isTimedOut());
    EXPECT_TRUE(m_ws->isShutdown());
    EXPECT_EQ(m_capture.channel().count(", closing the connection", Poco::Message::PRIO_ERROR), 1u)
        << m_capture.channel().dump();
    EXPECT_TRUE(m_capture.channel().contains(m_ws->getName() + ": " + c.logged + ", closing the connection",
                                             Poco::Message::PRIO_ERROR))
        << m_capture.channel().dump();
    EXPECT_EQ(closeStatusSeen(), c.status);
    if (std::string(c.target) == "half-then-rest") {
        // Whatever of the frame still comes never makes a message.
        expectEvent("rest");
    }
    EXPECT_EQ(receive(), -1);
    EXPECT_EQ(m_ws->sendFrame("x", 1), -1);
    m_ws->close(false);
}

std::string failureCase(const ::testing::TestParamInfo<std::tuple<bool, FailureCase>>& info) {
    return std::string(transportName(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThirdPartyFailure,
    ::testing::Combine(
        ::testing::Values(false, true),
        ::testing::Values(FailureCase{"HalfAFrameThenSilence", "half-frame", "sent-half", 10000, 200, 1008,
                                      "Frame not complete within 200 ms"},
                          FailureCase{"HalfAFrameWithTheReceiveTimeoutAsDeadline", "half-frame", "sent-half",
                                      300, -1, 1008, "Frame not complete within 300 ms"},
                          FailureCase{"HalfAFrameThenTheRestAfterTheTimeout", "half-then-rest", "sent-half",
                                      10000, 200, 1008, "Frame not complete within 200 ms"},
                          FailureCase{"InvalidUtf8Text", "invalid-utf8", "sent", 10000, -1, 1007,
                                      "Text message is not valid UTF-8"},
                          FailureCase{"ReservedBitSet", "reserved-bit", "sent", 10000, -1, 1002,
                                      "Frame with reserved bits set"})),
    failureCase);
