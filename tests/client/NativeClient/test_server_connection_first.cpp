// The connect lines of the process's first server session: only the first
// session the process could make writes them. The process has one first
// session, so this case has a process of its own (CASE_PER_PROCESS).
#include "client/NativeClient/NativeClientServerConnection.h"
#include "client/NativeClient/ServerConnectionTest.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using zul::NativeClientServerConnection;
using zul::ZulWebSocket;

namespace {

using namespace servertest;

// Only the first session the process could make writes its connect lines;
// one that could not be made does not use them up.
TEST_F(ServerConnection, OnlyTheFirstSessionMadeWritesItsConnectLines) {
    setUpTls(false);
    StandInServer::Options options;
    serverKeys = certificates->signedFor("standin", {"localhost"}, {"127.0.0.1"});
    options.tls = &serverKeys;
    startServer(options);
    const std::string where = "server '127.0.0.1' at port " + std::to_string(server->port());
    const std::string ca = application.application().config().getString("openSSL.client.caConfig");
    application.application().config().setString("openSSL.client.caConfig", files.file("missing.pem"));
    NativeClientServerConnection connection("127.0.0.1");
    EXPECT_EQ(connection.connectCtrlSocket("c1"), nullptr);
    EXPECT_EQ(lines("Can't connect securely to " + where, kCritical).size(), 1u) << capture->channel().dump();
    EXPECT_TRUE(capture->channel().contains("Can't establish connection to server", kError));
    EXPECT_TRUE(lines("Connecting securely to ").empty());

    application.application().config().setString("openSSL.client.caConfig", ca);
    std::unique_ptr<ZulWebSocket> first(connection.connectCtrlSocket("c1"));
    ASSERT_TRUE(first);
    std::unique_ptr<ZulWebSocket> second(connection.connectVideoSocket("c1", 0));
    ASSERT_TRUE(second);
    EXPECT_EQ(lines("Connecting securely to "),
              (std::vector<std::string>{"Connecting securely to " + where}));
    EXPECT_EQ(lines("Connected to "), (std::vector<std::string>{"Connected to " + where}));
    first->close(true);
    second->close(true);
}

} // namespace
