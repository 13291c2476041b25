// The server connection's shared inputs under concurrent writers: the web
// view rewrites the session cookie and the page handler the CSRF token and
// prefix on their own thread while a connection copies them.
#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/NativeClientServerConnection.h"
#include "common/config/ClientConfig.h"
#include "support/ConfigFixture.h"
#include "support/standin/StandInServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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

} // namespace
