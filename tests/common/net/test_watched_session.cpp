// Watched HTTP(S) sessions on loopback: each wait of a session is bounded by
// the time-out the library gives it (the connect by the connection
// time-out, the reads by the receive time-out), and a watch that cannot be
// set up says why.
#include "common/net/ZulSocketAborter.h"
#include "common/net/ZulWatchedSession.h"
#include "support/LoopbackTcpServices.h"
#include "support/ProcessHelpers.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <ostream>
#include <string>

using namespace std::chrono_literals;

namespace {

// Far above any wait of a case: a time-out that applies where it must not
// shows as a wait this long.
constexpr std::chrono::hours kLong{1};
constexpr std::chrono::milliseconds kShort{200};

Poco::Timespan span(std::chrono::milliseconds ms) {
    return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(ms.count()) * 1000);
}

Poco::Net::Context::Ptr clientContext(bool secure) {
    if (!secure) {
        return nullptr;
    }
    return new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, Poco::Net::Context::Params());
}

// ---- Which time-out bounds which wait ----------------------------------------

enum class Peer {
    ConnectNeverAnswered, // the connect waits
    SaysNothing           // connected; the handshake or the reply waits
};

struct BoundCase {
    const char* name;
    bool secure;
    Peer peer;
    std::chrono::milliseconds connection;
    std::chrono::milliseconds receive;
};

std::ostream& operator<<(std::ostream& os, const BoundCase& c) {
    return os << c.name;
}

class WatchedSessionBounds : public ::testing::TestWithParam<BoundCase> {};

// The short time-out ends the request by itself; the long one, were it the
// one that applied, would hold it past the hang guard.
TEST_P(WatchedSessionBounds, EachWaitEndsAtItsOwnTimeOut) {
    const BoundCase& c = GetParam();
    std::unique_ptr<zultest::UnansweredConnectPort> unanswered;
    uint16_t port = 0;
    int listener = -1;
    if (c.peer == Peer::ConnectNeverAnswered) {
        unanswered.reset(new zultest::UnansweredConnectPort);
        port = unanswered->port();
    } else {
        // Connections wait in its queue; it never accepts, so never says a
        // word.
        listener = zultest::openLoopbackListener(port);
        ASSERT_GE(listener, 0);
    }
    zul::ZulSocketAborter aborter;
    std::unique_ptr<Poco::Net::HTTPClientSession> session(
        zul::newWatchedSession("127.0.0.1", port, c.secure, clientContext(c.secure), aborter));
    session->setTimeout(span(c.connection), span(kLong), span(c.receive));
    auto request = std::async(std::launch::async, [&session]() -> std::string {
        try {
            Poco::Net::HTTPRequest get(Poco::Net::HTTPRequest::HTTP_GET, "/",
                                       Poco::Net::HTTPMessage::HTTP_1_1);
            session->sendRequest(get);
            Poco::Net::HTTPResponse response;
            session->receiveResponse(response);
            return "answered";
        } catch (const Poco::Exception& e) {
            return e.displayText();
        }
    });
    const bool ended = request.wait_for(zultest::kHangGuard) == std::future_status::ready;
    if (!ended) {
        // Ends the request, so that the case can finish and say so.
        aborter.abort();
    }
    const std::string outcome = request.get();
    if (listener >= 0) {
        ::close(listener);
    }
    ASSERT_TRUE(ended) << "the wait outlived its time-out";
    EXPECT_NE(outcome, "answered");
    if (c.peer == Peer::ConnectNeverAnswered) {
        EXPECT_EQ(outcome.rfind("Timeout: connect timed out", 0), 0u) << outcome;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchedSessionBounds,
    ::testing::Values(
        BoundCase{"ConnectByConnectionTimeOut", false, Peer::ConnectNeverAnswered, kShort, kLong},
        BoundCase{"SecureConnectByConnectionTimeOut", true, Peer::ConnectNeverAnswered, kShort, kLong},
        BoundCase{"ReplyByReceiveTimeOut", false, Peer::SaysNothing, kLong, kShort},
        BoundCase{"HandshakeByReceiveTimeOut", true, Peer::SaysNothing, kLong, kShort}),
    [](const ::testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

// ---- A watch that cannot be set up ----------------------------------------------

// What a session's request reports when its socket cannot be watched.
std::string refusedRequest(zul::ZulSocketAborter& aborter, uint16_t port) {
    std::unique_ptr<Poco::Net::HTTPClientSession> session(
        zul::newWatchedSession("127.0.0.1", port, false, nullptr, aborter));
    try {
        Poco::Net::HTTPRequest get(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
        session->sendRequest(get);
        return "sent";
    } catch (const Poco::Exception& e) {
        return e.displayText();
    }
}

// Fills the descriptor table but for one slot, which the session's socket
// then takes, so that its watch finds no descriptor for its duplicate.
std::string requestWithAFullDescriptorTable(uint16_t port) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return std::string("getrlimit: ") + std::strerror(errno);
    }
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, zultest::openDescriptorCount() + 64);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return std::string("setrlimit: ") + std::strerror(errno);
    }
    int last = -1;
    for (int fd = ::dup(STDERR_FILENO); fd >= 0; fd = ::dup(STDERR_FILENO)) {
        last = fd;
    }
    if (errno != EMFILE || last < 0) {
        return std::string("the table did not fill: ") + std::strerror(errno);
    }
    ::close(last);
    zul::ZulSocketAborter aborter;
    return refusedRequest(aborter, port);
}

TEST(WatchRefusals, SayWhyTheSocketCannotBeWatched) {
    const uint16_t port = zultest::refusingPort();
    zul::ZulSocketAborter aborted;
    aborted.abort();
    EXPECT_EQ(refusedRequest(aborted, port), "Net Exception: Connection aborted");
    // In a copy of the test process, whose descriptor table the case may
    // fill.
    EXPECT_EQ(zultest::runInChild([port] { return requestWithAFullDescriptorTable(port); }),
              std::string("Net Exception: Can't watch the socket for aborting: ") + std::strerror(EMFILE));
}

} // namespace
