// The js-bridge on 127.0.0.1 against a real WebSocket client playing the
// page: the request filter, the single-use nonce, the server path prefix,
// the client-id check, and the socket that reaches the native side.
#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/SimpleWebSocketServer.h"
#include "common/net/ZulWebSocket.h"
#include "support/BridgePage.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

using namespace zul;
using namespace std::chrono_literals;

namespace {

// Collects what the bridge hands to the native side.
class Sink {
public:
    // The bridge calls this lambda from its own threads, so each push happens under the mutex and
    // wakes waitFor. The lambda captures this, which works because the fixture declares m_sink
    // before m_server: the sink is built first and destroyed after the server that holds the
    // callback.
    BridgeConnectionSink function() {
        return [this](ZulWebSocket* socket, const std::string& clientId) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_accepted.push_back({socket, clientId});
            m_cond.notify_all();
        };
    }
    // The sink owns every socket it was handed and deletes them here. In the fixture the server
    // has already been destroyed by then, so no callback can add an entry during this loop.
    ~Sink() {
        for (auto& entry : m_accepted) {
            delete entry.first;
        }
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_accepted.size();
    }
    // n is the total count since the sink was made, not new arrivals, which is why callers pass
    // ++n. The predicate is checked first, so sockets that arrived before the call count. Returns
    // false after 10 s without reaching n.
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, 10s, [&] { return m_accepted.size() >= n; });
    }
    // Returns a copy of the pair under the lock; at() throws std::out_of_range for an index that
    // has not arrived yet.
    std::pair<ZulWebSocket*, std::string> at(size_t i) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_accepted.at(i);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::pair<ZulWebSocket*, std::string>> m_accepted;
};

// The nonce, the prefix and the bridge port are statics of NativeClient, so they carry over from
// one test to the next. Each test therefore starts from a cleared state with a freshly started
// server.
class JsBridge : public ::testing::Test {
protected:
    void SetUp() override {
        {
            // The same mutex guards the nonce in the bridge. Clearing both values means no nonce
            // or prefix left by an earlier test can open a socket here or show up in an assertion.
            ZulScopedLock lock(&NativeClient::m_nonceMutex);
            NativeClient::m_currentNonce.clear();
            NativeClient::m_serverPathPrefix.clear();
        }
        ASSERT_TRUE(m_server.start());
        // The port is read only after start(); a zero port means the server did not bind.
        m_port = SimpleWebSocketServer::m_webBridgePort;
        ASSERT_NE(m_port, 0);
    }
    // The page's turn after a load: a fresh nonce, and the copy it injects.
    std::string rotate() {
        // Each call makes the previous nonce stale, and NonceOpensOneConnectionOnly relies on
        // that.
        NativeClient::updateCurrentNonce();
        return NativeClient::getCurrentNonce();
    }
    // Opens the page socket; true when the bridge accepted it.
    bool opens(const std::string& path) {
        // openBridgeSocket throws on a refused handshake. An accepted page socket is kept in
        // m_pages so the page side stays open until the fixture ends.
        try {
            m_pages.push_back(zultest::openBridgeSocket(m_port, path));
            return true;
        } catch (const Poco::Exception&) {
            return false;
        }
    }

    // Members are destroyed in reverse order, so the log capture outlives the server and still
    // records its shutdown lines.
    zultest::ScopedLogCapture m_log;
    Sink m_sink;
    SimpleWebSocketServer m_server{m_sink.function()};
    uint16_t m_port = 0;
    std::vector<std::unique_ptr<Poco::Net::WebSocket>> m_pages;
};

// Depth is the number of path segments before the "ws" that is followed by exactly three segments,
// counted after "." and ".." segments and empty segments are dropped. For example, "/a/b/ws/x/7/N"
// splits into a, b, ws, x, 7, N, and its "ws" at index 2 gives depth 2. When no "ws" fits, the
// depth is -1.
TEST(JsBridgePath, WsPositionNeedsTwoDirectoriesAndAFileAfterIt) {
    struct Case {
        const char* path;
        int depth;
    } cases[] = {
        {"/ws/x/7/N", 0},
        {"/a/b/ws/x/7/N", 2},
        {"/ws/x/ws/7/N", 0}, // the later "ws" has too few segments after it
        {"/ws/x/7/N/", 0},
        {"/ws/ws/ws/x/7/N", 2},
        {"/ws/x/7", -1},
        {"/x/y/z/N", -1},
        {"", -1},
        {"/a/../ws/./x//7/N", 0},
        {"/a/b/../../../ws/x/7/N", 0},
        {"~/ws/x/7/N", 1}, // no home-directory expansion: "~" is an ordinary segment
    };
    for (const Case& c : cases) {
        EXPECT_EQ(getServerPathPrefixDepth(c.path), c.depth) << c.path;
    }
    // The method check is case-sensitive: "get" is refused, and so is "OPTIONS".
    EXPECT_TRUE(isEnabledHTTPMethod("GET"));
    EXPECT_TRUE(isEnabledHTTPMethod("POST"));
    EXPECT_TRUE(isEnabledHTTPMethod("HEAD"));
    EXPECT_FALSE(isEnabledHTTPMethod("get"));
    EXPECT_FALSE(isEnabledHTTPMethod("OPTIONS"));
}

TEST(JsBridgePath, LoopbackPeersOnly) {
    struct Case {
        const char* address;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true}, {"127.200.3.4", true},      {"::1", true},  {"::ffff:127.0.0.1", true},
        {"10.0.0.1", false}, {"::ffff:10.0.0.1", false}, {"::2", false}, {"0.0.0.0", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isLoopbackPeer(Poco::Net::IPAddress(c.address)), c.loopback) << c.address;
    }
}

// A request as the HTTP server hands it to the factory, from any address.
class FakeRequest : public Poco::Net::HTTPServerRequest {
public:
    // Lets the factory be called with any peer address and no real socket. response() throws, so
    // any code path that reached for it would fail the test.
    FakeRequest(const std::string& method, const std::string& uri, const std::string& client)
        : m_client(client), m_server("127.0.0.1:1"), m_params(new Poco::Net::HTTPServerParams) {
        setMethod(method);
        setURI(uri);
    }
    std::istream& stream() override { return m_in; }
    const Poco::Net::SocketAddress& clientAddress() const override { return m_client; }
    const Poco::Net::SocketAddress& serverAddress() const override { return m_server; }
    const Poco::Net::HTTPServerParams& serverParams() const override { return *m_params; }
    Poco::Net::HTTPServerResponse& response() const override { throw Poco::NotImplementedException(); }
    bool secure() const override { return false; }

private:
    std::istringstream m_in;
    Poco::Net::SocketAddress m_client;
    Poco::Net::SocketAddress m_server;
    Poco::Net::HTTPServerParams::Ptr m_params;
};

// Records whether send() was called and keeps the body written to it, so the JSON error text can
// be compared.
class FakeResponse : public Poco::Net::HTTPServerResponse {
public:
    void sendContinue() override {}
    std::ostream& send() override {
        m_sent = true;
        return m_out;
    }
    void sendFile(const std::string&, const std::string&) override {}
    void sendBuffer(const void*, std::size_t) override {}
    void redirect(const std::string&, HTTPStatus) override {}
    void requireAuthentication(const std::string&) override {}
    bool sent() const override { return m_sent; }
    std::string body() const { return m_out.str(); }

private:
    bool m_sent = false;
    std::ostringstream m_out;
};

// The rows show the order of the checks. A PUT from a remote peer gets 405, not 403, and a remote
// "/nothing" gets 403, not 400. The logged URI shows the nonce segment as eight stars, with any
// query kept. The factory lambda deletes the socket itself because no sink owns it here.
TEST(JsBridgeFilter, RefusesMethodThenPeerThenPath) {
    zultest::ScopedLogCapture log;
    RequestHandlerFactory factory([](ZulWebSocket* socket, const std::string&) { delete socket; });
    struct Case {
        const char* method;
        const char* uri;
        const char* client;
        int status; // 0: the WebSocket handler
        const char* reason;
        const char* logged; // the URI as the warning shows it: the nonce masked
    } cases[] = {
        {"PUT", "/ws/x/7/Nonce", "10.1.2.3:5000", 405, "Method Not Allowed",
         "/ws/x/7/********"}, // method first
        {"GET", "/ws/x/7/Nonce", "10.1.2.3:5000", 403, "Forbidden", "/ws/x/7/********"},
        {"GET", "/nothing", "10.1.2.3:5000", 403, "Forbidden", "/nothing"}, // peer before path
        {"POST", "/ws/x/7/Nonce?q", "[::ffff:192.168.1.2]:5000", 403, "Forbidden", "/ws/x/7/********?q"},
        {"GET", "/nothing", "127.0.0.1:5000", 400, "Bad Request", "/nothing"},
        {"GET", "/ws/x/7/Nonce", "127.0.0.1:5000", 0, "", ""},
        {"HEAD", "/ws/x/7/Nonce", "[::1]:5000", 0, "", ""},
        {"GET", "/ws/x/7/Nonce", "[::ffff:127.0.0.1]:5000", 0, "", ""},
    };
    for (const Case& c : cases) {
        FakeRequest request(c.method, c.uri, c.client);
        std::unique_ptr<Poco::Net::HTTPRequestHandler> handler(factory.createRequestHandler(request));
        ASSERT_TRUE(handler) << c.uri;
        // Requests that pass the filter only get the WebSocket handler type checked. It is never
        // run, because FakeRequest has no socket to upgrade.
        if (c.status == 0) {
            EXPECT_NE(dynamic_cast<WebSocketRequestHandler*>(handler.get()), nullptr)
                << c.method << " " << c.client;
            continue;
        }
        FakeResponse response;
        handler->handleRequest(request, response);
        EXPECT_EQ(static_cast<int>(response.getStatus()), c.status) << c.method << " " << c.client;
        EXPECT_EQ(response.body(), std::string("{\"success\": false, \"error\": \"") + c.reason + "\"}");
        EXPECT_EQ(response.getContentType(), "application/json");
        EXPECT_TRUE(log.channel().contains(std::string("Blocking HTTP ") + c.method + " request from: '" +
                                           c.logged + "', Status: " + std::to_string(c.status)));
    }
}

// The same refusals over a real connection: each one ends with the JSON body, and then the bridge
// closes the connection.
TEST_F(JsBridge, FilterAnswersOverTheWireWithJsonAndCloses) {
    auto put = zultest::bridgeRequest(m_port, "PUT", "/ws/x/7/N", true);
    EXPECT_EQ(put.status, 405);
    EXPECT_EQ(put.body, "{\"success\": false, \"error\": \"Method Not Allowed\"}");
    EXPECT_TRUE(put.closedAfter);
    auto path = zultest::bridgeRequest(m_port, "GET", "/ws/x/7", true);
    EXPECT_EQ(path.status, 400);
    EXPECT_EQ(path.body, "{\"success\": false, \"error\": \"Bad Request\"}");
    EXPECT_TRUE(path.closedAfter);
}

TEST_F(JsBridge, ListensOnlyOn127001) {
    Poco::Net::StreamSocket other;
    EXPECT_THROW(other.connect(Poco::Net::SocketAddress("127.0.0.2", m_port), Poco::Timespan(10, 0)),
                 Poco::Net::NetException);
}

// SetUp left the nonce empty, so even a request with an empty nonce segment must not match it.
// Refused requests store no prefix.
TEST_F(JsBridge, RefusesEverythingWhileNoNonceWasSet) {
    // Before the first page load: an empty nonce in the path, and a path
    // whose later "ws" would have made the empty file name the nonce.
    for (const char* path : {"/ws/x/7/", "/ws/x/ws/7/N", "/ws/x/7/N"}) {
        auto answer = zultest::bridgeRequest(m_port, "GET", path, true);
        EXPECT_EQ(answer.status, 403) << path;
        EXPECT_EQ(answer.body, "{\"success\": false, \"error\": \"Forbidden\"}");
        EXPECT_TRUE(answer.closedAfter) << path;
    }
    EXPECT_EQ(m_sink.count(), 0u);
    EXPECT_EQ(NativeClient::getServerPathPrefix(), "");
    EXPECT_TRUE(m_log.channel().contains("Received invalid WS request (nonce outdated)"));
}

TEST_F(JsBridge, NonceOpensOneConnectionOnly) {
    // Rotating twice makes stale a nonce that was once valid but has since been replaced.
    std::string stale = rotate();
    std::string nonce = rotate();
    ASSERT_EQ(nonce.size(), 43u);
    std::string forged = nonce;
    forged.back() = forged.back() == 'A' ? 'B' : 'A';

    // The truncated and the extended copies show the nonce must match whole, not as a prefix. None
    // of these refusals uses up the current nonce.
    for (const std::string& bad : {stale, forged, nonce.substr(0, 42), nonce + "A"}) {
        auto answer = zultest::bridgeRequest(m_port, "GET", "/ws/desktop/7/" + bad, true);
        EXPECT_EQ(answer.status, 403);
        EXPECT_TRUE(answer.closedAfter);
        EXPECT_EQ(NativeClient::getCurrentNonce(), nonce) << "a refusal leaves the nonce";
    }
    EXPECT_TRUE(opens("/ws/desktop/7/" + nonce));
    ASSERT_TRUE(m_sink.waitFor(1));
    // The client id is the segment just before the nonce.
    EXPECT_EQ(m_sink.at(0).second, "7");
    EXPECT_NE(NativeClient::getCurrentNonce(), nonce) << "used up at once";
    EXPECT_FALSE(opens("/ws/desktop/7/" + nonce)) << "a second use";
    std::string fresh = NativeClient::getCurrentNonce();
    EXPECT_TRUE(opens("/ws/desktop/8/" + fresh));
    ASSERT_TRUE(m_sink.waitFor(2));
    EXPECT_EQ(m_sink.at(1).second, "8");

    // No log line shows a nonce, offered or current.
    for (const auto& line : m_log.channel().lines()) {
        for (const std::string& secret : {stale, nonce, forged, fresh}) {
            EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
        }
    }
}

// Six pages race with one nonce and exactly one handshake succeeds. The check and the use of the
// nonce must therefore happen as one step. Each page socket closes when its lambda ends, but the
// sink keeps its own socket for the one that was accepted.
TEST_F(JsBridge, RacingRequestsWithOneNonceOpenOneSocket) {
    std::string nonce = rotate();
    std::vector<std::thread> pages;
    std::atomic<int> accepted{0};
    for (int i = 0; i < 6; ++i) {
        pages.emplace_back([&, i] {
            try {
                auto socket =
                    zultest::openBridgeSocket(m_port, "/ws/desktop/" + std::to_string(i) + "/" + nonce);
                ++accepted;
            } catch (const Poco::Exception&) {
            }
        });
    }
    for (auto& page : pages) {
        page.join();
    }
    EXPECT_EQ(accepted.load(), 1);
    ASSERT_TRUE(m_sink.waitFor(1));
    EXPECT_EQ(m_sink.count(), 1u);
}

// Each accepted connection replaces the stored prefix. A root path after "/a/b" leaves it empty
// rather than stale, and "%62" is stored decoded, as "b".
TEST_F(JsBridge, StoresThePrefixOfEachConnection) {
    struct Case {
        const char* before; // path up to the nonce
        const char* after;  // after the nonce
        const char* clientId;
        const char* prefix;
    } cases[] = {
        {"/a/b/ws/x/7/", "", "7", "/a/b"},
        {"/ws/x/9/", "", "9", ""}, // at the root after a prefixed server: no stale prefix
        {"/portal/ws/desktop/c-1_2/", "", "c-1_2", "/portal"},
        {"/ws/x/7/", "/more", "7", ""}, // a segment after the nonce is ignored
        {"/a/%62/ws/x/7/", "", "7", "/a/b"},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        std::string nonce = rotate();
        ASSERT_TRUE(opens(c.before + nonce + c.after)) << c.before;
        ASSERT_TRUE(m_sink.waitFor(++n));
        EXPECT_EQ(m_sink.at(n - 1).second, c.clientId);
        EXPECT_EQ(NativeClient::getServerPathPrefix(), c.prefix) << c.before;
    }
}

// The accepted request is logged as it came (its query and encoding kept),
// with the nonce masked however it was written; the prefix line only when
// the path had a prefix.
TEST_F(JsBridge, LogsTheRequestUriWithTheNonceMaskedAndOnlyABuiltPrefix) {
    struct Case {
        const char* before; // path up to the nonce
        bool encodeNonce;   // the nonce's first character percent-encoded
        const char* after;  // after the nonce
        const char* uri;    // the logged URI, "*" standing for the masked nonce
        const char* clientId;
        const char* prefixLine; // "" for none
    } cases[] = {
        {"/a/b/ws/x/7/", false, "", "/a/b/ws/x/7/*", "7", "Received server pathPrefix: '/a/b'"},
        {"/ws/x/9/", false, "", "/ws/x/9/*", "9", ""},
        {"/portal/ws/desktop/c1/", false, "?lang=en", "/portal/ws/desktop/c1/*?lang=en", "c1",
         "Received server pathPrefix: '/portal'"},
        {"/a/%62/ws/x/7/", false, "", "/a/%62/ws/x/7/*", "7", "Received server pathPrefix: '/a/b'"},
        {"/ws/x/8/", true, "/more", "/ws/x/8/*/more", "8", ""},
    };
    // The log is cleared for each case so that matching() sees only this connection's lines.
    size_t n = 0;
    for (const Case& c : cases) {
        m_log.channel().clear();
        const std::string nonce = rotate();
        std::string written = nonce;
        if (c.encodeNonce) {
            char hex[4];
            // Writes the first character as "%" plus two hex digits, three characters and a NUL in
            // the 4-byte buffer. A nonce starting with 'Q' (0x51), for example, is sent as "%51"
            // followed by the rest.
            std::snprintf(hex, sizeof(hex), "%%%02X", static_cast<unsigned char>(nonce[0]));
            written = hex + nonce.substr(1);
        }
        ASSERT_TRUE(opens(c.before + written + c.after)) << c.before;
        ASSERT_TRUE(m_sink.waitFor(++n));
        std::string uri = c.uri;
        // The single "*" in the expected URI becomes the eight-star mask the bridge writes.
        uri.replace(uri.find('*'), 1, "********");
        EXPECT_EQ(m_log.channel().matching("Got URI "),
                  std::vector<std::string>{"Got URI " + uri + ", client id " + c.clientId})
            << c.before;
        if (*c.prefixLine) {
            EXPECT_EQ(m_log.channel().matching("Received server pathPrefix"),
                      std::vector<std::string>{c.prefixLine})
                << c.before;
        } else {
            EXPECT_FALSE(m_log.channel().contains("Received server pathPrefix")) << c.before;
        }
        // Neither the decoded nonce nor its percent-encoded form may appear in any line.
        for (const auto& line : m_log.channel().lines()) {
            EXPECT_EQ(line.text.find(nonce), std::string::npos) << line.text;
            EXPECT_EQ(line.text.find(written), std::string::npos) << line.text;
        }
    }
}

// Refused ids: an encoded "?", "#", "/" or space, a dot, and a 33-character id. Such a refusal
// leaves the nonce unused and stores no "/p" prefix. The closing open() shows that a 32-character
// id is accepted with that same nonce.
TEST_F(JsBridge, UnsafeClientIdIsRefusedAndLeavesTheNonce) {
    std::string nonce = rotate();
    for (const char* id : {"a%3Fb", "a%23b", "a.b", "a%2Fb", "a%20b", "123456789012345678901234567890123"}) {
        auto answer = zultest::bridgeRequest(m_port, "GET", std::string("/p/ws/x/") + id + "/" + nonce, true);
        EXPECT_EQ(answer.status, 403) << id;
        EXPECT_TRUE(answer.closedAfter) << id;
        EXPECT_EQ(NativeClient::getCurrentNonce(), nonce) << id;
    }
    EXPECT_EQ(NativeClient::getServerPathPrefix(), "");
    EXPECT_TRUE(opens("/ws/x/12345678901234567890123456789012/" + nonce));
}

TEST_F(JsBridge, MissingHandshakeAfterTheNonceGets400AndUsesTheNonce) {
    std::string nonce = rotate();
    // false sends a plain GET without the upgrade handshake. The nonce check passes and uses up
    // the nonce, and the request still fails with 400, unlike the 403 refusals, which leave it.
    auto answer = zultest::bridgeRequest(m_port, "GET", "/ws/x/7/" + nonce, false);
    EXPECT_EQ(answer.status, 400);
    EXPECT_NE(NativeClient::getCurrentNonce(), nonce);
    EXPECT_EQ(m_sink.count(), 0u);
}

TEST_F(JsBridge, AcceptedSocketCarriesThePagesFrames) {
    std::string nonce = rotate();
    ASSERT_TRUE(opens("/ws/desktop/7/" + nonce));
    ASSERT_TRUE(m_sink.waitFor(1));
    ZulWebSocket* native = m_sink.at(0).first;
    // A receive timeout lets the read below fail instead of hanging if the frame never arrives.
    native->setReceiveTimeout(10000);
    const std::string text = "{\"type\":100}";
    m_pages[0]->sendFrame(text.data(), static_cast<int>(text.size()));
    char buffer[64] = {};
    int got = native->receiveFrame(buffer, sizeof(buffer));
    ASSERT_EQ(got, static_cast<int>(text.size()));
    EXPECT_EQ(std::string(buffer, got), text);
    const std::string back = "{\"type\":960}";
    ASSERT_EQ(native->sendFrame(back.data(), static_cast<int>(back.size())), static_cast<int>(back.size()));
    int flags = 0;
    got = m_pages[0]->receiveFrame(buffer, sizeof(buffer), flags);
    EXPECT_EQ(std::string(buffer, got), back);
}

TEST_F(JsBridge, ShutdownStopsAcceptingButKeepsHandedOverSockets) {
    std::string nonce = rotate();
    ASSERT_TRUE(opens("/ws/desktop/7/" + nonce));
    ASSERT_TRUE(m_sink.waitFor(1));
    EXPECT_TRUE(m_server.shutdown());
    EXPECT_TRUE(m_log.channel().contains("JsBridge: Shutting down"));
    ZulWebSocket* native = m_sink.at(0).first;
    const std::string back = "still here";
    EXPECT_EQ(native->sendFrame(back.data(), static_cast<int>(back.size())), static_cast<int>(back.size()));
    // rotate() supplies a valid nonce, so a missing answer can only come from the shutdown. Status
    // 0 means no HTTP answer came back within 2 s.
    auto after = zultest::bridgeRequest(m_port, "GET", "/ws/desktop/7/" + rotate(), true, 2s);
    EXPECT_EQ(after.status, 0);
}

} // namespace
