// The server connection's shared inputs under concurrent writers: the web
// view rewrites the session cookie and the page handler the CSRF token and
// prefix on their own thread while a connection copies them. And the
// owner's abort from another thread, which ends the step under way.
#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/NativeClientServerConnection.h"
#include "common/config/ClientConfig.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"
#include "support/standin/StandInServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

namespace {

TEST(ServerConnectionThreads, CookieAndTokenRewrittenWhileTheConnectionCopiesThem) {
    zultest::ScopedSigpipeBlock sigpipe;
    zultest::ScopedConfig config;
    zultest::StandInServer server;
    server.handToClient();
    std::atomic<bool> done{false};
    std::atomic<long> rewrites{0};
    std::thread writer([&] {
        while (!done.load()) {
            zul::setCookieValue(server.cookieValue());
            {
                zul::ZulScopedLock lock(&zul::NativeClient::m_nonceMutex);
                zul::NativeClient::m_csrfToken = server.csrfToken();
                zul::NativeClient::m_serverPathPrefix = server.prefix();
            }
            ++rewrites;
            std::this_thread::yield();
        }
    });
    zul::NativeClientServerConnection connection(server.publicHost());
    for (int i = 0; i < 5; ++i) {
        std::unique_ptr<zul::ZulWebSocket> socket(connection.connectCtrlSocket(server.clientId()));
        EXPECT_TRUE(socket) << "attempt " << i;
        if (socket) {
            socket->close(true);
        }
    }
    done.store(true);
    writer.join();
    EXPECT_GT(rewrites.load(), 0);
    EXPECT_TRUE(server.waitForAdmitted(5));
    EXPECT_TRUE(server.refusals().empty());
}

// A step whose server trickles its answer (with its own deadline far off)
// ends at once when the owner aborts the connection from another thread,
// without a failure line: the owner is going away.
struct AbortedStep {
    const char* name;
    bool ticket; // the ticket reply trickles; otherwise the upgrade's
};

std::ostream& operator<<(std::ostream& os, const AbortedStep& c) {
    return os << c.name;
}

class AbortedSteps : public ::testing::TestWithParam<AbortedStep> {};

TEST_P(AbortedSteps, EndAtTheOwnersAbort) {
    const AbortedStep& c = GetParam();
    constexpr int kCritical = 2;
    zultest::ScopedSigpipeBlock sigpipe;
    zultest::ScopedConfig config;
    zultest::ScopedLogCapture capture;
    auto server = std::make_unique<zultest::StandInServer>();
    server->handToClient();
    if (c.ticket) {
        server->setTicketMode(zultest::StandInServer::TicketMode::Trickled);
    } else {
        server->setUpgradesTrickled(true);
    }
    zul::NativeClientServerConnection connection(server->publicHost());
    // Ten times the hang guard: only the abort can end the step in time.
    connection.setTicketTimeout(10 * 10000);
    connection.setUpgradeTimeout(10 * 10000);
    const std::string clientId = server->clientId();
    std::future<zul::ZulWebSocket*> attempt = std::async(
        std::launch::async, [&connection, clientId] { return connection.connectCtrlSocket(clientId); });
    ASSERT_TRUE(server->waitForTrickles(1));
    connection.abort();
    const bool ended = attempt.wait_for(zultest::kHangGuard) == std::future_status::ready;
    if (!ended) {
        // The stand-in's end stops the trickle, so that the case can finish.
        server.reset();
    }
    std::unique_ptr<zul::ZulWebSocket> socket(attempt.get());
    ASSERT_TRUE(ended) << "the abort did not reach the step";
    EXPECT_FALSE(socket);
    EXPECT_TRUE(capture.channel().matching("", kCritical).empty()) << capture.channel().dump();
    EXPECT_TRUE(server->waitForHeldClosed(1)) << "the client kept the trickling connection";
    // Later attempts of the aborted connection fail at once.
    EXPECT_EQ(connection.connectCtrlSocket(clientId), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Steps, AbortedSteps,
                         ::testing::Values(AbortedStep{"TicketRequest", true}, AbortedStep{"Upgrade", false}),
                         [](const ::testing::TestParamInfo<AbortedStep>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
