// A scriptable HTTP(S) server on a loopback address for tests: the one HTTP
// core under every stand-in of the suite (workstation server, page server,
// broker). A test sets routes; the server records every request before the
// route sees it.
//
//     zultest::LoopbackHttpServer server;                    // 127.0.0.1, ephemeral port
//     server.route("GET", "/index.pl", [](auto& request, auto& response, const auto&) {
//         response.send() << "CB_IS_OKAY";
//     });
//     ... client work against server.baseUrl() ...
//     ASSERT_TRUE(server.waitForRequests(1, 10s));
//     EXPECT_EQ(server.requests()[0].target, "/index.pl?action=is_alive");
//
// TLS: pass a key pair (tests/support/TestCertificates) in the options.
// Routes match the path of the request target (without the query) exactly,
// or by prefix; the first route set that matches wins; a request no route
// takes is answered 404. A route may take over the connection (a WebSocket
// upgrade): it then runs on the server's worker thread for as long as it
// likes, and must end when the server stops (see stopping()).
//
// Every wait takes a deadline; the destructor stops the server, aborts the
// connections still open and joins every thread it started.
#pragma once

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Poco {
class ThreadPool;
namespace Net {
class HTTPServer;
}
} // namespace Poco

namespace zultest {

struct KeyPair;

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string target; // as sent: origin form, or absolute form
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers; // in order
    std::string body;          // empty for an upgrade request (the route reads the socket)
    std::string clientAddress; // host:port of the TCP connection
    bool secure = false;

    // The first header of that name (case-insensitive), or "".
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
    // The path of the target: for the absolute form the part after the
    // authority; without the query either way.
    std::string path() const;
};

class LoopbackHttpServer {
public:
    using Handler = std::function<void(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&,
                                       const RecordedRequest&)>;

    struct Options {
        std::string host = "127.0.0.1"; // a loopback address (127.0.0.0/8 or ::1)
        unsigned short port = 0;        // 0: an ephemeral port
        const KeyPair* tls = nullptr;   // HTTPS with this certificate when set
        int maxThreads = 16;
        bool keepAlive = true;
    };

    LoopbackHttpServer();
    explicit LoopbackHttpServer(const Options& options);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    unsigned short port() const { return m_port; }
    const std::string& host() const { return m_host; }
    bool secure() const { return m_secure; }
    // "http://127.0.0.1:4711" (IPv6 hosts in brackets).
    std::string baseUrl() const;

    // method "*" matches every method.
    void route(const std::string& method, const std::string& path, Handler handler);
    void routePrefix(const std::string& method, const std::string& prefix, Handler handler);
    // Taken when no route matches (default: 404 with an empty body).
    void setFallback(Handler handler);

    std::vector<RecordedRequest> requests() const;
    void clearRequests();
    // Waits until at least count requests were recorded.
    bool waitForRequests(size_t count, std::chrono::milliseconds deadline) const;

    // True once the destructor began; long-running routes poll it.
    bool stopping() const { return m_stopping.load(); }

    // Routes that hold a connection register a function that wakes them
    // (shuts their socket down); the destructor calls every one still
    // registered before it joins the workers.
    int addWaker(std::function<void()> waker);
    void removeWaker(int id);

private:
    struct Route {
        std::string method;
        std::string path;
        bool prefix;
        Handler handler;
    };
    class Factory;
    class RequestHandler;
    friend class RequestHandler;

    void serve(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

    std::string m_host;
    unsigned short m_port = 0;
    bool m_secure = false;
    std::atomic<bool> m_stopping{false};

    mutable std::mutex m_mutex; // guards everything below
    mutable std::condition_variable m_changed;
    std::vector<Route> m_routes;
    Handler m_fallback;
    std::vector<RecordedRequest> m_requests;
    std::vector<std::pair<int, std::function<void()>>> m_wakers;
    int m_nextWaker = 0;

    std::unique_ptr<Poco::ThreadPool> m_pool;
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
};

} // namespace zultest
