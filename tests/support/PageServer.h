// Stand-ins for what the client's page downloader and its server and broker
// probes meet on the network, all on loopback:
//
//   PageServer    canned pages on the shared HTTP(S) core: any status,
//                 headers (Location, Content-Encoding ...), chunked bodies,
//                 server pages carrying the page marker, a route that
//                 trickles its body one byte per interval, and pages held
//                 back until the test opens a gate;
//   RawTcpServer  a TCP server that writes given bytes (a broken status
//                 line, a broken gzip body), optionally one byte per
//                 interval, or accepts and never answers;
//
// A broker answer is a PageServer on the default port of a second loopback
// address (Options{"127.0.0.2", 443, &tls}); binding it needs
// canBindPort443.
#pragma once

#include "support/LoopbackHttpServer.h"
#include "support/LoopbackTcpServices.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zultest {

struct CannedPage {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers; // sent as given, in order
    std::string body;
    bool chunked = false; // chunked transfer encoding instead of a Content-Length
};

// A small HTML page that holds the server page marker.
std::string serverPageHtml();
// text compressed in the gzip format.
std::string gzipped(const std::string& text);
// Whether this process may listen on port 443; reason says why not.
bool canBindPort443(std::string& reason);

class PageServer {
public:
    PageServer();
    explicit PageServer(const LoopbackHttpServer::Options& options);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // Answers the path (exact, whatever the query) with the page.
    void page(const std::string& path, CannedPage page);
    // 200 with serverPageHtml().
    void serverPage(const std::string& path);
    void redirect(const std::string& path, int status, const std::string& location);
    // 200 announcing total bytes, then one byte per interval until the
    // client goes away or the server stops.
    void trickle(const std::string& path, std::chrono::milliseconds interval, size_t total = 1 << 20);
    // Like page(), but a request is answered only once the gate is open
    // (or the server stops, or a minute has passed): a load to the path
    // stays in flight for as long as the test needs. The gate starts shut;
    // once opened it stays open.
    void gatedPage(const std::string& path, CannedPage page);
    void openGate();

    LoopbackHttpServer& http() { return m_http; }
    // baseUrl() + pathAndQuery.
    std::string url(const std::string& pathAndQuery) const { return m_http.baseUrl() + pathAndQuery; }

private:
    std::mutex m_gateMutex; // guards m_gateOpen
    std::condition_variable m_gateChanged;
    bool m_gateOpen = false;
    // Last: its destructor stops the routes still waiting on the gate.
    LoopbackHttpServer m_http;
};

class RawTcpServer {
public:
    // reply is written once a request head has arrived (or at once when the
    // client sends nothing within a moment); with an interval, one byte per
    // interval. holdOpen keeps the connection open afterwards until the
    // server stops; otherwise it is closed.
    explicit RawTcpServer(std::string reply, bool holdOpen = false,
                          std::chrono::milliseconds interval = std::chrono::milliseconds(0));
    ~RawTcpServer();
    RawTcpServer(const RawTcpServer&) = delete;
    RawTcpServer& operator=(const RawTcpServer&) = delete;

    unsigned short port() const { return m_port; }
    std::string url(const std::string& pathAndQuery) const;
    // The request heads received, raw.
    std::vector<std::string> requests() const;

private:
    void serve();
    void handle(Poco::Net::StreamSocket& connection);
    // Waits for the interval; false once the server stops.
    bool pause(std::chrono::milliseconds interval);

    std::string m_reply;
    bool m_holdOpen;
    std::chrono::milliseconds m_interval;
    Poco::Net::ServerSocket m_listener;
    unsigned short m_port = 0;

    mutable std::mutex m_mutex; // guards everything below
    std::condition_variable m_changed;
    bool m_stop = false;
    std::vector<std::string> m_requests;
    Poco::Net::StreamSocket m_current; // the connection being served
    std::thread m_thread;
};

} // namespace zultest
