/*
 * Implements the scriptable loopback HTTP(S) server on Poco's HTTPServer. The factory makes one
 * RequestHandler per request, and that handler passes the request to serve. serve records the
 * request, picks a route under the mutex and runs it outside the lock. The constructor binds and
 * listens before the server object exists. The destructor sets the stopping flag, calls the
 * wakers, then stops the server and its thread pool, in that order.
 */
#include "support/LoopbackHttpServer.h"

#include "support/TestCertificates.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/ThreadPool.h>
#include <Poco/URI.h>

#include <stdexcept>

namespace zultest {

// Searches in arrival order, so with repeated headers the first wins; Poco::icompare makes
// "content-type" match "Content-Type".
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& h : headers) {
        if (Poco::icompare(h.first, name) == 0) {
            return h.second;
        }
    }
    return "";
}

bool RecordedRequest::hasHeader(const std::string& name) const {
    for (const auto& h : headers) {
        if (Poco::icompare(h.first, name) == 0) {
            return true;
        }
    }
    return false;
}

std::string RecordedRequest::path() const {
    std::string t = target;
    auto scheme = t.find("://");
    if (scheme != std::string::npos && scheme < t.find('/')) {
        auto slash = t.find('/', scheme + 3);
        t = slash == std::string::npos ? "/" : t.substr(slash);
    }
    auto query = t.find_first_of("?#");
    return query == std::string::npos ? t : t.substr(0, query);
}

class LoopbackHttpServer::RequestHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit RequestHandler(LoopbackHttpServer* server) : m_server(server) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        m_server->serve(request, response);
    }

private:
    LoopbackHttpServer* m_server;
};

class LoopbackHttpServer::Factory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit Factory(LoopbackHttpServer* server) : m_server(server) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        // A fresh handler per request; the Poco server deletes it once the request is done.
        return new RequestHandler(m_server);
    }

private:
    LoopbackHttpServer* m_server;
};

LoopbackHttpServer::LoopbackHttpServer() : LoopbackHttpServer(Options{}) {}

LoopbackHttpServer::LoopbackHttpServer(const Options& options) : m_host(options.host), m_secure(options.tls) {
    Poco::Net::SocketAddress address(options.host, options.port);
    // SocketAddress resolves the host; a name or address off the loopback interface is refused
    // before anything is bound.
    if (!address.host().isLoopback()) {
        throw std::invalid_argument("LoopbackHttpServer: not a loopback address: " + options.host);
    }
    // Bound without SO_REUSEPORT (which the library's plain constructors
    // set): a fixed address that another test process holds must fail here,
    // not share the connections with it.
    Poco::Net::ServerSocket socket;
    try {
        if (options.tls) {
            // VERIFY_NONE: the server asks for no client certificate.
            Poco::Net::Context::Ptr context =
                new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, options.tls->key,
                                       options.tls->certificate, "", Poco::Net::Context::VERIFY_NONE);
            Poco::Net::SecureServerSocket secure(context);
            secure.bind(address, true, false);
            secure.listen(64);
            // The plain ServerSocket shares the secure socket's implementation, so the connections
            // the server accepts through it speak TLS.
            socket = secure;
        } else {
            socket.bind(address, true, false);
            socket.listen(64);
        }
    } catch (const Poco::Exception& e) {
        // Which address, for a test that finds a fixed one taken.
        throw Poco::Net::NetException("cannot listen on " + address.toString() + ": " + e.displayText());
    }
    // Read back from the bound socket, so port 0 in the options yields the port the kernel chose.
    m_port = socket.address().port();
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(options.maxThreads);
    params->setMaxQueued(64);
    params->setKeepAlive(options.keepAlive);
    // On stop the library wakes one idle connection thread; any other waits
    // out its idle time before the pool can join it, which would make a
    // teardown after two overlapping connections take the default 10 s.
    params->setThreadIdleTime(Poco::Timespan(0, 100 * 1000));
    // The server's accepting loop takes a thread from this pool as well as the connections, so the
    // capacity leaves room beyond maxThreads.
    m_pool = std::make_unique<Poco::ThreadPool>(1, options.maxThreads + 2);
    m_server = std::make_unique<Poco::Net::HTTPServer>(new Factory(this), *m_pool, socket, params);
    m_server->start();
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // Set first, so a long-running route that polls stopping() ends by itself once it is woken.
    m_stopping = true;
    std::vector<std::function<void()>> wakers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& w : m_wakers) {
            wakers.push_back(w.second);
        }
        m_changed.notify_all();
    }
    // Wakers are copied under the lock and called outside it, so a waker, or the route it wakes,
    // may call removeWaker, which takes m_mutex.
    for (auto& w : wakers) {
        w();
    }
    // Closes the listener and aborts the connections still open.
    m_server->stopAll(true);
    // The server object goes before the pool it runs on.
    m_server.reset();
    // A connection accepted just before the stop may have handed the
    // server's dispatcher to a pool thread that has not run it yet;
    // stopping that thread now would drop the dispatcher's reference
    // unrun. Let every started task finish first (a stopped dispatcher
    // returns within the pool's idle time), then end the threads.
    m_pool->joinAll();
    m_pool->stopAll();
    m_pool.reset();
}

std::string LoopbackHttpServer::baseUrl() const {
    std::string host = m_host.find(':') != std::string::npos ? "[" + m_host + "]" : m_host;
    return std::string(m_secure ? "https" : "http") + "://" + host + ":" + std::to_string(m_port);
}

void LoopbackHttpServer::route(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Routes keep the order they were added in and serve takes the first match, so a later route
    // for the same path never replaces an earlier one.
    m_routes.push_back(Route{method, path, false, std::move(handler)});
}

void LoopbackHttpServer::routePrefix(const std::string& method, const std::string& prefix, Handler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_routes.push_back(Route{method, prefix, true, std::move(handler)});
}

void LoopbackHttpServer::setFallback(Handler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fallback = std::move(handler);
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void LoopbackHttpServer::clearRequests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

bool LoopbackHttpServer::waitForRequests(size_t count, std::chrono::milliseconds deadline) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Counts every request recorded since construction or the last clearRequests, including those
    // that came before the call.
    return m_changed.wait_for(lock, deadline, [&] { return m_requests.size() >= count; });
}

int LoopbackHttpServer::addWaker(std::function<void()> waker) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Ids start at 1 and are not reused; removeWaker with an unknown id does nothing.
    int id = ++m_nextWaker;
    m_wakers.emplace_back(id, std::move(waker));
    return id;
}

void LoopbackHttpServer::removeWaker(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_wakers.begin(); it != m_wakers.end(); ++it) {
        if (it->first == id) {
            m_wakers.erase(it);
            return;
        }
    }
}

void LoopbackHttpServer::serve(Poco::Net::HTTPServerRequest& request,
                               Poco::Net::HTTPServerResponse& response) {
    RecordedRequest recorded;
    recorded.method = request.getMethod();
    recorded.target = request.getURI();
    recorded.version = request.getVersion();
    for (const auto& h : request) {
        recorded.headers.emplace_back(h.first, h.second);
    }
    recorded.clientAddress = request.clientAddress().toString();
    recorded.secure = m_secure;
    // An upgrade hands the connection to the route; its body is the
    // WebSocket stream, never read here.
    bool upgrade = Poco::icompare(request.get("Upgrade", ""), "websocket") == 0;
    // Without Content-Length or chunked encoding the body stays empty.
    if (!upgrade && (request.hasContentLength() || request.getChunkedTransferEncoding())) {
        Poco::StreamCopier::copyToString(request.stream(), recorded.body);
    }

    Handler handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The request is recorded and announced before the route runs, so waitForRequests can
        // return while the handler is still answering.
        m_requests.push_back(recorded);
        m_changed.notify_all();
        std::string path = recorded.path();
        for (const auto& r : m_routes) {
            bool methodMatches = r.method == "*" || r.method == recorded.method;
            // A prefix compares only its own length: prefix "/api" takes "/api/x" and also
            // "/apix".
            bool pathMatches = r.prefix ? path.compare(0, r.path.size(), r.path) == 0 : path == r.path;
            if (methodMatches && pathMatches) {
                handler = r.handler;
                break;
            }
        }
        if (!handler) {
            handler = m_fallback;
        }
    }
    // The copied handler runs without the lock, so a slow or connection-holding route does not
    // keep other requests from being recorded, and a route may call route() or requests() itself.
    if (handler) {
        handler(request, response, recorded);
        return;
    }
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
    response.setContentLength(0);
    response.send();
}

} // namespace zultest
