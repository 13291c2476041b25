// The server connection against the stand-in workstation server on
// 127.0.0.1 (and ::1 where the machine has it), over HTTP and HTTPS with
// certificates made by openssl at test time: what the ticket request and
// the upgrade carry, every way the ticket can fail, ids that must never
// reach a request, and the TLS rules. The connect lines of the process's
// first session are test_server_connection_first.cpp's.
#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/NativeClientServerConnection.h"
#include "client/NativeClient/ServerConnectionTest.h"
#include "common/config/ClientConfig.h"
#include "common/config/ZulSSLSupport.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"
#include "support/TestCertificates.h"
#include "support/standin/StandInServer.h"

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/X509Certificate.h>
#include <Poco/Util/Application.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using zul::NativeClientServerConnection;
using zul::ZulWebSocket;
using zultest::StandInServer;

namespace {

using namespace servertest;

// ---- Texts of the procedure ---------------------------------------------------

struct UrlCase {
    bool secure;
    const char* host;
    int port;
    const char* origin;
    const char* socketUrl; // for the prefix "/a/b" and the control socket of "c1"
};

TEST(ServerConnectionTexts, OriginCarriesOnlyAPortThatIsNotTheSchemesAndTheSocketUrlNone) {
    // The origin drops the port only when it is the scheme's default, 443 for https and 80 for
    // http, so 443 over http stays; IPv6 hosts are bracketed; the socket URL never carries a port.
    const UrlCase cases[] = {
        {true, "ws.example.test", 443, "https://ws.example.test",
         "https://ws.example.test/a/b/ws/desktop/native-ctrl/c1"},
        {false, "ws.example.test", 80, "http://ws.example.test",
         "http://ws.example.test/a/b/ws/desktop/native-ctrl/c1"},
        {true, "ws.example.test", 8443, "https://ws.example.test:8443",
         "https://ws.example.test/a/b/ws/desktop/native-ctrl/c1"},
        {false, "ws.example.test", 443, "http://ws.example.test:443",
         "http://ws.example.test/a/b/ws/desktop/native-ctrl/c1"},
        {true, "fd00::7", 443, "https://[fd00::7]", "https://[fd00::7]/a/b/ws/desktop/native-ctrl/c1"},
        {false, "::1", 8080, "http://[::1]:8080", "http://[::1]/a/b/ws/desktop/native-ctrl/c1"},
    };
    for (const UrlCase& c : cases) {
        // Both helpers are static and pure, so no server is needed here.
        EXPECT_EQ(NativeClientServerConnection::originOf(c.secure, c.host, c.port), c.origin);
        EXPECT_EQ(
            NativeClientServerConnection::socketUrlOf(c.secure, c.host, "/a/b/ws/desktop/native-ctrl/c1"),
            c.socketUrl);
    }
}

// ---- The procedure against the stand-in ------------------------------------------

struct ProcedureCase {
    const char* name;
    bool secure;
    const char* prefix;
};

std::ostream& operator<<(std::ostream& os, const ProcedureCase& c) {
    return os << c.name;
}

class TicketProcedure : public ServerConnection, public ::testing::WithParamInterface<ProcedureCase> {};

TEST_P(TicketProcedure, OpensControlVideoAndTunnelSockets) {
    const ProcedureCase& c = GetParam();
    StandInServer::Options options;
    // The prefix goes before every path: the ticket target and the socket URL sent in the form.
    options.prefix = c.prefix;
    if (c.secure) {
        setUpTls(false);
        serverKeys = certificates->signedFor("standin", {"localhost"}, {"127.0.0.1"});
        options.tls = &serverKeys;
    }
    startServer(options);
    const std::string host = "127.0.0.1";
    const std::string port = std::to_string(server->port());
    // The test port is never a scheme default, so the origin carries it while the control URL does
    // not.
    const std::string origin = scheme() + "://127.0.0.1:" + port;
    const std::string ctrlUrl = scheme() + "://127.0.0.1" + c.prefix + "/ws/desktop/native-ctrl/c1";
    // Kept to show later that the connection's own TLS context left the global handler in place.
    auto handler = Poco::Net::SSLManager::instance().clientCertificateHandler();

    NativeClientServerConnection connection(host);
    // A single call runs both the ticket request and the upgrade, returning the control socket or
    // null.
    std::unique_ptr<ZulWebSocket> ctrl(connection.connectCtrlSocket("c1"));
    ASSERT_TRUE(ctrl) << capture->channel().dump();
    EXPECT_EQ(ctrl->getLabel(), "c1");
    EXPECT_TRUE(ctrl->isClientSide());
    // Admission on the server side can lag the socket's return to the client, hence the wait.
    ASSERT_TRUE(server->waitForAdmitted(1));
    EXPECT_EQ(server->admittedPaths(), (std::vector<std::string>{"/ws/desktop/native-ctrl/c1"}));
    // The streamed refusal is only built when the check fails, that is, when the vector is not
    // empty.
    EXPECT_TRUE(server->refusals().empty()) << server->refusals()[0];

    std::vector<zultest::RecordedRequest> requests = server->http().requests();
    // Exactly two requests: the ticket request, then the upgrade.
    ASSERT_EQ(requests.size(), 2u);
    const zultest::RecordedRequest& ticket = requests[0];
    EXPECT_EQ(ticket.method, "POST");
    EXPECT_EQ(ticket.target, std::string(c.prefix) + "/resource-ticket");
    EXPECT_EQ(ticket.version, "HTTP/1.1");
    EXPECT_EQ(ticket.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(ticket.header("Content-Length"), std::to_string(ticket.body.size()));
    // The cookie's name depends on the scheme: SID over https and httpSID over http.
    EXPECT_EQ(ticket.header("Cookie"), std::string(c.secure ? "SID=" : "httpSID=") + server->cookieValue());
    EXPECT_EQ(ticket.header("Origin"), origin);
    Poco::Net::HTMLForm form;
    std::istringstream body(ticket.body);
    form.read(body);
    // Copying the parsed form keeps field order, so the body must hold uri first, CSRFToken second
    // and nothing else.
    std::vector<std::pair<std::string, std::string>> fields(form.begin(), form.end());
    EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{{"uri", ctrlUrl},
                                                                        {"CSRFToken", server->csrfToken()}}));

    const zultest::RecordedRequest& upgrade = requests[1];
    EXPECT_EQ(upgrade.method, "POST");
    EXPECT_EQ(upgrade.target, ctrlUrl);
    // The upgrade's target is the absolute URL without a port, while Host carries host and port.
    EXPECT_EQ(upgrade.header("Host"), host + ":" + port);
    EXPECT_EQ(upgrade.header("Cookie"), ticket.header("Cookie"));
    EXPECT_EQ(upgrade.header("Origin"), origin);
    EXPECT_EQ(upgrade.header("Sec-WebSocket-Version"), "13");
    // Different client addresses show that the upgrade used a new TCP connection, not the
    // ticket's.
    EXPECT_NE(upgrade.clientAddress, ticket.clientAddress);

    EXPECT_EQ(lines("Requesting authToken for URI "),
              (std::vector<std::string>{"Requesting authToken for URI '" + ctrlUrl + "', origin " + origin}));
    EXPECT_TRUE(capture->channel().contains("Control connection request to server (127.0.0.1)"));
    EXPECT_TRUE(capture->channel().contains("Connecting websocket to " + ctrlUrl));
    EXPECT_TRUE(capture->channel().contains("WebSocket " + ctrlUrl + " connected"));
    // The control socket gets a 4 s receive timeout.
    EXPECT_TRUE(capture->channel().contains(ctrl->getName() + ": Setting receive timeout 4s, 0us"));

    // The control socket carries messages; the 14 starts screen 0's stream.
    const std::string start = R"({"session":0,"type":14})";
    // The type-14 message for session 0 must reach the server before the video socket is asked
    // for.
    ASSERT_EQ(ctrl->sendFrame(start.data(), static_cast<int>(start.size())), static_cast<int>(start.size()));
    ASSERT_TRUE(server->waitForControlMessage(14, 0));
    // A second ticket request and upgrade run here, for screen 0's video.
    std::unique_ptr<ZulWebSocket> video(connection.connectVideoSocket("c1", 0));
    ASSERT_TRUE(video) << capture->channel().dump();
    EXPECT_TRUE(
        capture->channel().contains("Video connection request to server (127.0.0.1) for session '0'"));
    // 1 MiB and 10 s leave room for the first video frame, which must begin with SPS and PPS.
    std::vector<char> frame(1 << 20);
    video->setReceiveTimeout(10000);
    const int n = video->receiveFrame(frame.data(), static_cast<int>(frame.size()));
    ASSERT_GT(n, 0);
    EXPECT_TRUE(
        zultest::beginsWithSpsPps(reinterpret_cast<unsigned char*>(frame.data()), static_cast<size_t>(n)));

    // The arguments become path segments in order: client id, type 0, tunnel id, server port 17570
    // and client port 17574.
    std::unique_ptr<ZulWebSocket> tunnel(connection.connectTunnelSocket("c1", 0, "VHTun-1", 17570, 17574));
    ASSERT_TRUE(tunnel) << capture->channel().dump();
    EXPECT_TRUE(capture->channel().contains("Tunnel connection request to server"));
    std::unique_ptr<zultest::StandInTunnel> far = server->waitForTunnel();
    ASSERT_TRUE(far);
    EXPECT_EQ(far->path, "/ws/tunnel/c1/0/VHTun-1/17570/17574");
    // Eight bytes sent as a binary frame must arrive unchanged at the far end.
    const std::string data("\x01\x00\x00\x00\x05\x00\x00\x00", 8);
    ASSERT_EQ(tunnel->sendBinaryFrame(data.data(), data.size()), 8);
    char got[16];
    int flags = 0;
    far->socket->setReceiveTimeout(Poco::Timespan(10, 0));
    ASSERT_EQ(far->socket->receiveFrame(got, sizeof got, flags), 8);
    EXPECT_EQ(std::string(got, 8), data);

    // Three sockets cost three tickets, because each socket runs its own ticket request.
    EXPECT_EQ(server->ticketsIssued(), 3);
    EXPECT_TRUE(server->refusals().empty());
    // Secrets stay out of the log.
    EXPECT_FALSE(capture->channel().contains(server->cookieValue()));
    EXPECT_FALSE(capture->channel().contains(server->csrfToken()));
    if (c.secure) {
        // A context of the connection's own, host names checked, and the
        // TLS set-up's certificate handler still the only one.
        ASSERT_TRUE(connection.m_context);
        // Extended verification means the certificate's host name is checked against the server
        // address.
        EXPECT_TRUE(connection.m_context->extendedCertificateVerificationEnabled());
        // The connection's context is not the default client context.
        EXPECT_NE(connection.m_context.get(), Poco::Net::SSLManager::instance().defaultClientContext().get());
        EXPECT_EQ(Poco::Net::SSLManager::instance().clientCertificateHandler().get(), handler.get());
    } else {
        EXPECT_FALSE(connection.m_context);
    }
    // Each socket is closed with close(true), the last one opened first.
    tunnel->close(true);
    video->close(true);
    ctrl->close(true);
}

// Every pairing of http or https with no prefix or /portal.
INSTANTIATE_TEST_SUITE_P(
    Cases, TicketProcedure,
    ::testing::Values(ProcedureCase{"Http", false, ""}, ProcedureCase{"HttpPortal", false, "/portal"},
                      ProcedureCase{"Https", true, ""}, ProcedureCase{"HttpsPortal", true, "/portal"}),
    [](const ::testing::TestParamInfo<ProcedureCase>& info) { return std::string(info.param.name); });

TEST_F(ServerConnection, IPv6ServerIsWrittenInBracketsInUrlsButNotInTheSession) {
    try {
        // Binding ::1 on port 0 probes for an IPv6 loopback; without one the test is skipped.
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("::1", 0));
    } catch (const Poco::Exception&) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    StandInServer::Options options;
    options.host = "::1";
    startServer(options);
    // The connection is given the bare address, with no brackets.
    NativeClientServerConnection connection("::1");
    std::unique_ptr<ZulWebSocket> ctrl(connection.connectCtrlSocket("c1"));
    ASSERT_TRUE(ctrl) << capture->channel().dump();
    ASSERT_TRUE(server->waitForAdmitted(1));
    std::vector<zultest::RecordedRequest> requests = server->http().requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string port = std::to_string(server->port());
    EXPECT_EQ(requests[0].header("Origin"), "http://[::1]:" + port);
    // The form-encoded uri holds the bracketed host without a port, as socketUrlOf builds it.
    EXPECT_NE(requests[0].body.find("uri=http%3A%2F%2F%5B%3A%3A1%5D%2Fws%2Fdesktop%2Fnative-ctrl%2Fc1"),
              std::string::npos)
        << requests[0].body;
    EXPECT_EQ(requests[1].target, "http://[::1]/ws/desktop/native-ctrl/c1");
    // Host brackets the address and adds the port.
    EXPECT_EQ(requests[1].header("Host"), "[::1]:" + port);
    ctrl->close(true);
}

// ---- Ticket failures ---------------------------------------------------------------

struct TicketFailure {
    const char* name;
    StandInServer::TicketMode mode;
    void (*spoil)(); // what the native side holds that the server refuses
    const char* line;
    const char* refusal; // the stand-in's reason, "" when it refused nothing itself
};

std::ostream& operator<<(std::ostream& os, const TicketFailure& c) {
    return os << c.name;
}

class TicketFailures : public ServerConnection, public ::testing::WithParamInterface<TicketFailure> {};

// A refused ticket request ends the attempt: no upgrade, a null socket.
TEST_P(TicketFailures, EndTheAttemptWithTheirLine) {
    const TicketFailure& c = GetParam();
    startServer();
    server->setTicketMode(c.mode);
    if (c.spoil != nullptr) {
        // The spoil changes state the client sends with its request, before the connection is
        // made.
        c.spoil();
    }
    NativeClientServerConnection connection("127.0.0.1");
    // A refused ticket gives a null control socket.
    EXPECT_EQ(connection.connectCtrlSocket("c1"), nullptr);
    // Exactly one notice line, with the status and the length the client saw; -1 appears where no
    // Content-Length came.
    EXPECT_EQ(lines("status during authTokenRequest", kNotice), (std::vector<std::string>{c.line}));
    // Only the ticket request reached the server; no upgrade followed and no path was admitted.
    EXPECT_EQ(server->http().requests().size(), 1u);
    EXPECT_TRUE(server->admittedPaths().empty());
    if (c.refusal[0] != '\0') {
        ASSERT_EQ(server->refusals().size(), 1u);
        EXPECT_NE(server->refusals()[0].find(c.refusal), std::string::npos) << server->refusals()[0];
    }
}

// A 403, replies whose length the client will not take (0, none, 65537, or a body cut short), and
// a stale cookie, CSRF token or path prefix each end at the ticket.
INSTANTIATE_TEST_SUITE_P(
    Cases, TicketFailures,
    ::testing::Values(
        TicketFailure{"Forbidden", StandInServer::TicketMode::Forbidden, nullptr,
                      "Received 403 status during authTokenRequest, response length: 9", ""},
        TicketFailure{"EmptyBody", StandInServer::TicketMode::EmptyBody, nullptr,
                      "Received 200 status during authTokenRequest, response length: 0", ""},
        TicketFailure{"NoContentLength", StandInServer::TicketMode::Chunked, nullptr,
                      "Received 200 status during authTokenRequest, response length: -1", ""},
        TicketFailure{"LongerThanATicket", StandInServer::TicketMode::Oversize, nullptr,
                      "Received 200 status during authTokenRequest, response length: 65537", ""},
        TicketFailure{"BodyCutShort", StandInServer::TicketMode::ShortBody, nullptr,
                      "Received 200 status during authTokenRequest, response length: 44", ""},
        TicketFailure{"StaleCookie", StandInServer::TicketMode::Issue, [] { zul::setCookieValue("stale"); },
                      "Received 403 status during authTokenRequest, response length: 0", "cookie"},
        TicketFailure{"StaleToken", StandInServer::TicketMode::Issue,
                      [] {
                          // The static token and prefix are changed under m_nonceMutex.
                          zul::ZulScopedLock lock(&zul::NativeClient::m_nonceMutex);
                          zul::NativeClient::m_csrfToken = "stale";
                      },
                      "Received 403 status during authTokenRequest, response length: 0", "CSRF token"},
        TicketFailure{"OtherPrefix", StandInServer::TicketMode::Issue,
                      [] {
                          zul::ZulScopedLock lock(&zul::NativeClient::m_nonceMutex);
                          zul::NativeClient::m_serverPathPrefix = "/elsewhere";
                      },
                      "Received 404 status during authTokenRequest, response length: 0", ""}),
    [](const ::testing::TestParamInfo<TicketFailure>& info) { return std::string(info.param.name); });

TEST_F(ServerConnection, TicketReplyThatNeverComesEndsAtTheTimeOut) {
    startServer();
    server->setTicketMode(StandInServer::TicketMode::Held);
    NativeClientServerConnection connection("127.0.0.1");
    // 300 ms for the ticket reply. The held reply never comes, so the attempt ends on this timeout
    // with one critical line.
    connection.setTicketTimeout(300);
    EXPECT_EQ(connection.connectCtrlSocket("c1"), nullptr);
    EXPECT_EQ(lines("Error retrieving authToken from server: ", kCritical).size(), 1u)
        << capture->channel().dump();
    // The held reply is released only after the client gave up, so that the server thread can
    // finish.
    ASSERT_TRUE(server->waitForHeldReply());
    server->releaseHeldReplies();
    EXPECT_EQ(server->http().requests().size(), 1u);
    EXPECT_TRUE(server->admittedPaths().empty());
}

// A server that answers one byte at a time never lets a time-out of one
// receive fire: the ticket request and the upgrade each end at their one
// deadline for the whole step, with their failure line, and the client
// leaves the trickling connection.
struct TrickleCase {
    const char* name;
    bool ticket; // the ticket reply trickles; otherwise the upgrade's
    const char* line;
};

std::ostream& operator<<(std::ostream& os, const TrickleCase& c) {
    return os << c.name;
}

class TrickledReplies : public ServerConnection, public ::testing::WithParamInterface<TrickleCase> {};

// Long enough for a loaded machine to reach the trickle before it passes;
// the trickle itself would go on for ever.
constexpr int kTrickledStepDeadlineMs = 2000;

TEST_P(TrickledReplies, EndAtTheStepsDeadline) {
    const TrickleCase& c = GetParam();
    startServer();
    NativeClientServerConnection connection("127.0.0.1");
    // Only the trickling step's deadline is short; the other step keeps its
    // own.
    if (c.ticket) {
        server->setTicketMode(StandInServer::TicketMode::Trickled);
        connection.setTicketTimeout(kTrickledStepDeadlineMs);
    } else {
        server->setUpgradesTrickled(true);
        connection.setUpgradeTimeout(kTrickledStepDeadlineMs);
    }
    // The attempt runs on another thread, so a trickle that outlives its deadline is caught by
    // kHangGuard.
    std::future<ZulWebSocket*> attempt =
        std::async(std::launch::async, [&connection] { return connection.connectCtrlSocket("c1"); });
    const bool ended = attempt.wait_for(zultest::kHangGuard) == std::future_status::ready;
    if (!ended) {
        // Ends the attempt, so that the case can finish and say so.
        connection.abort();
    }
    // get is called whether or not the attempt ended, and its result is owned, so any socket
    // returned is closed.
    std::unique_ptr<ZulWebSocket> socket(attempt.get());
    ASSERT_TRUE(ended) << "the trickle held the attempt beyond its deadline";
    EXPECT_FALSE(socket);
    // Exactly one critical line, the trickling step's own, carrying the step's deadline in ms.
    EXPECT_EQ(lines("", kCritical), std::vector<std::string>{c.line}) << capture->channel().dump();
    // The step ended in the trickle, not before the server had its request.
    EXPECT_TRUE(server->waitForTrickles(1));
    // One request when the ticket reply trickles; two when the ticket succeeded and the upgrade
    // trickles.
    EXPECT_EQ(server->http().requests().size(), c.ticket ? 1u : 2u);
    // The server must see the client close the trickling connection.
    EXPECT_TRUE(server->waitForHeldClosed(1)) << "the client kept the trickling connection";
    EXPECT_TRUE(server->admittedPaths().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, TrickledReplies,
    ::testing::Values(
        TrickleCase{"TicketRequest", true,
                    "Error retrieving authToken from server: \"Timeout: no complete answer within 2000 ms\""},
        TrickleCase{"Upgrade", false,
                    "Can't establish network connection to server: \"Timeout: no complete answer within 2000 "
                    "ms\""}),
    [](const ::testing::TestParamInfo<TrickleCase>& info) { return std::string(info.param.name); });

TEST_F(ServerConnection, NoServerAtThePortMeansNoSocket) {
    startServer();
    // The port is read and then the server destroyed, so nothing listens there.
    const unsigned short port = server->port();
    server.reset();
    // g_serverPort points the connection at that empty port.
    zul::g_serverPort.store(port);
    NativeClientServerConnection connection("127.0.0.1");
    EXPECT_EQ(connection.connectCtrlSocket("c1"), nullptr);
    std::vector<std::string> failures = lines("Error retrieving authToken from server: ", kCritical);
    // The failed ticket request gives one critical line and a null socket.
    ASSERT_EQ(failures.size(), 1u);
}

// ---- Ids that must never reach a request --------------------------------------------

TEST_F(ServerConnection, UnsafeClientIdsAreRefusedBeforeAnyRequest) {
    startServer();
    NativeClientServerConnection connection("127.0.0.1");
    // The refused ids are: empty, 33 characters, slash, query, encoded slash, space, CR LF, hash,
    // non-ASCII, and dots.
    const std::string ids[] = {"",    std::string(33, 'a'), "a/b", "a?b",      "c1%2F..",
                               "a b", "a\r\nb: x",          "c1#", "\xc3\xa9", ".."};
    for (const std::string& id : ids) {
        EXPECT_EQ(connection.connectCtrlSocket(id), nullptr) << id;
        // Video and tunnel sockets check the id just as the control socket does.
        EXPECT_EQ(connection.connectVideoSocket(id, 0), nullptr) << id;
        EXPECT_EQ(connection.connectTunnelSocket(id, 0, "VHTun-1", 17570, 17574), nullptr) << id;
    }
    // Three refusals for each of the 10 ids gives 30 lines, and not one request.
    EXPECT_EQ(lines("Refusing a client id of ", kError).size(), 3 * (sizeof ids / sizeof ids[0]));
    EXPECT_TRUE(server->http().requests().empty());
    // The longest id that may pass does.
    std::unique_ptr<ZulWebSocket> longest(connection.connectCtrlSocket(std::string(32, 'a')));
    EXPECT_EQ(server->http().requests().size(), 1u);
}

struct TunnelCase {
    const char* name;
    int type;
    const char* tunnelId;
    int serverPort;
    int clientPort;
};

TEST_F(ServerConnection, UnsafeTunnelPathsAreRefusedBeforeAnyRequest) {
    startServer();
    NativeClientServerConnection connection("127.0.0.1");
    // Each case is refused: bad tunnel ids (slash, dots, query, CR LF, or 9 characters where
    // VHTun-1 has 7), type 2, and ports 0 and 65536.
    const TunnelCase cases[] = {
        {"slash", 0, "a/b", 1, 2},
        {"dots", 0, "..", 1, 2},
        {"query", 0, "a?b=1", 1, 2},
        {"newline", 0, "a\r\nb", 1, 2},
        {"nine characters", 0, "VHTun-123", 1, 2},
        {"type 2", 2, "VHTun-1", 1, 2},
        {"port 0", 0, "VHTun-1", 0, 2},
        {"port 65536", 1, "VHTun-1", 1, 65536},
    };
    for (const TunnelCase& c : cases) {
        EXPECT_EQ(connection.connectTunnelSocket("c1", c.type, c.tunnelId, c.serverPort, c.clientPort),
                  nullptr)
            << c.name;
    }
    // One refusal line per case, and no request.
    EXPECT_EQ(lines("Refusing tunnel connection request", kError).size(), sizeof cases / sizeof cases[0]);
    EXPECT_TRUE(server->http().requests().empty());
}

// ---- TLS ----------------------------------------------------------------------------

TEST_F(ServerConnection, UntrustedCertificateIsRefused) {
    setUpTls(false);
    StandInServer::Options options;
    // Self-signed, so not issued by the trusted test authority.
    serverKeys = certificates->selfSigned("rogue", {"localhost"}, {"127.0.0.1"});
    options.tls = &serverKeys;
    startServer(options);
    NativeClientServerConnection connection("127.0.0.1");
    // The failing handshake gives a null socket.
    EXPECT_EQ(connection.connectCtrlSocket("c1"), nullptr);
    EXPECT_EQ(lines("Error retrieving authToken from server: ", kCritical).size(), 1u)
        << capture->channel().dump();
    // The handshake fails before any HTTP request reaches the server.
    EXPECT_TRUE(server->http().requests().empty());
}

TEST_F(ServerConnection, UntrustedCertificateIsAcceptedWhileTheUserIgnoresErrors) {
    // true ignores certificate errors, so the self-signed server is admitted.
    setUpTls(true);
    StandInServer::Options options;
    serverKeys = certificates->selfSigned("rogue", {"localhost"}, {"127.0.0.1"});
    options.tls = &serverKeys;
    startServer(options);
    NativeClientServerConnection connection("127.0.0.1");
    std::unique_ptr<ZulWebSocket> ctrl(connection.connectCtrlSocket("c1"));
    ASSERT_TRUE(ctrl) << capture->channel().dump();
    ASSERT_TRUE(server->waitForAdmitted(1));
    // While errors are ignored a name mismatch is ignored as well.
    ASSERT_TRUE(connection.m_context);
    EXPECT_FALSE(connection.m_context->extendedCertificateVerificationEnabled());
    ctrl->close(true);
}

// A certificate made out to another host is refused, also from a server on
// a loopback address (a local port forward), for which the library would
// leave the host-name check out below strict verification.
TEST_F(ServerConnection, CertificateForAnotherHostIsRefused) {
    setUpTls(false);
    StandInServer::Options options;
    // Signed by the trusted authority, but only for another host name and with no IP address.
    serverKeys = certificates->signedFor("other", {"other.orvale.test"}, {});
    options.tls = &serverKeys;
    startServer(options);
    NativeClientServerConnection connection("127.0.0.1");
    // The chain is trusted, so only the host-name check can refuse this server.
    EXPECT_EQ(connection.connectCtrlSocket("c1"), nullptr);
    ASSERT_TRUE(connection.m_context);
    // Strict host checking stays on even for a loopback address.
    EXPECT_TRUE(connection.m_context->extendedCertificateVerificationEnabled());
    EXPECT_TRUE(server->admittedPaths().empty());
    // The certificate checks out for its own name and not for another, which shows the refusal
    // comes from the host-name check.
    Poco::Net::X509Certificate presented(serverKeys.certificate);
    EXPECT_TRUE(Poco::Net::X509Certificate::verify(presented, "other.orvale.test"));
    EXPECT_FALSE(Poco::Net::X509Certificate::verify(presented, "workstation.orvale.test"));
}

// ---- Downloads -------------------------------------------------------------------

struct DownloadCase {
    const char* name;
    zultest::LoopbackHttpServer::Handler reply;
    bool ok;
    const char* line; // the warning, "" when none
};

std::ostream& operator<<(std::ostream& os, const DownloadCase& c) {
    return os << c.name;
}

class Downloads : public ServerConnection, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(Downloads, TakeOnlyWhatTheServerAnnouncedAndSent) {
    const DownloadCase& c = GetParam();
    startServer();
    server->http().route("GET", "/blob", c.reply);
    NativeClientServerConnection connection("127.0.0.1");
    // A non-null buffer and length -1 on entry show that a failure resets them to null and 0.
    uint8_t* buffer = reinterpret_cast<uint8_t*>(1);
    int length = -1;
    EXPECT_EQ(connection.downloadBinaryResource("/blob", buffer, length), c.ok);
    if (c.ok) {
        ASSERT_EQ(length, 5);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "hello");
        // On success the buffer belongs to the caller, who frees it with delete[].
        delete[] buffer;
    } else {
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(length, 0);
        EXPECT_EQ(lines("Can't access /blob, ").size(), 1u) << capture->channel().dump();
        EXPECT_TRUE(capture->channel().contains(std::string("Can't access /blob, ") + c.line))
            << capture->channel().dump();
    }
    std::vector<zultest::RecordedRequest> requests = server->http().requests();
    ASSERT_EQ(requests.size(), 1u);
    // Downloads send no cookie.
    EXPECT_FALSE(requests[0].hasHeader("Cookie"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Downloads,
    ::testing::Values(DownloadCase{"Whole",
                                   [](auto&, Poco::Net::HTTPServerResponse& response, const auto&) {
                                       response.setContentLength(5);
                                       response.send() << "hello";
                                   },
                                   true, ""},
                      DownloadCase{"NotFound",
                                   [](auto&, Poco::Net::HTTPServerResponse& response, const auto&) {
                                       response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
                                       response.setContentLength(0);
                                       response.send();
                                   },
                                   false, "reason Not Found"},
                      DownloadCase{"NoContentLength",
                                   [](auto&, Poco::Net::HTTPServerResponse& response, const auto&) {
                                       response.setChunkedTransferEncoding(true);
                                       response.send() << "hello";
                                   },
                                   false, "content length -1 not accepted"},
                      DownloadCase{"MoreThanAFrame",
                                   [](auto&, Poco::Net::HTTPServerResponse& response, const auto&) {
                                       // With keep-alive off, the server closes the connection
                                       // once the handler returns.
                                       response.setKeepAlive(false);
                                       response.setContentLength64(33554433);
                                       response.send().flush();
                                   },
                                   false, "content length 33554433 not accepted"},
                      DownloadCase{"ShortBody",
                                   [](auto&, Poco::Net::HTTPServerResponse& response, const auto&) {
                                       response.setKeepAlive(false);
                                       // The closed connection leaves the client 5 of the 100
                                       // announced bytes.
                                       response.setContentLength(100);
                                       response.send() << "hello";
                                   },
                                   false, "received 5 of 100 bytes"}),
    [](const ::testing::TestParamInfo<DownloadCase>& info) { return std::string(info.param.name); });

} // namespace
