#include "support/PageServer.h"

#include "support/ProcessHelpers.h"

#include "client/gui/shell/ClientPageMarker.h"

#include <Poco/DeflatingStream.h>
#include <Poco/Net/NetException.h>
#include <Poco/Timespan.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zultest {

// The marker string in the head lets a test tell this page apart from a client page.
std::string serverPageHtml() {
    return std::string("<!DOCTYPE html>\n<html><head><title>Sign in</title>") + kServerPageMarker +
           "</head><body><form id=\"signin\"></form></body></html>\n";
}

std::string gzipped(const std::string& text) {
    std::ostringstream out;
    Poco::DeflatingOutputStream deflater(out, Poco::DeflatingStreamBuf::STREAM_GZIP);
    deflater << text;
    // close() writes the rest of the gzip stream and its trailer; without it out.str() would be
    // cut short.
    deflater.close();
    return out.str();
}

// Returns true for an effective root user, or when the sysctl value is at most 443. For example, a
// value of 80 passes, while the default 1024 fails and the message reports 1024. If the file
// cannot be read, start stays 1024 and the check fails.
bool canBindPort443(std::string& reason) {
    if (geteuid() == 0) {
        return true;
    }
    std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int start = 1024;
    if (in >> start && start <= 443) {
        return true;
    }
    reason = "port 443 needs root or net.ipv4.ip_unprivileged_port_start at most 443 (it is " +
             std::to_string(start) + ")";
    return false;
}

// ---- PageServer ------------------------------------------------------------------

PageServer::PageServer() : PageServer(LoopbackHttpServer::Options{}) {}

PageServer::PageServer(const LoopbackHttpServer::Options& options) : m_http(options) {}

PageServer::~PageServer() = default;

namespace {

void sendCanned(Poco::Net::HTTPServerResponse& response, const CannedPage& page) {
    // add() rather than set(), so a header listed twice in page.headers is sent twice.
    response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(page.status));
    for (const auto& header : page.headers) {
        response.add(header.first, header.second);
    }
    // A chunked page sends no Content-Length; otherwise the length is the exact body size.
    if (page.chunked) {
        response.setChunkedTransferEncoding(true);
    } else {
        response.setContentLength64(static_cast<Poco::Int64>(page.body.size()));
    }
    response.send() << page.body;
}

// A gated request waits at most this long: a hang guard far above any
// test's own wait.
constexpr std::chrono::seconds kGateHangGuard(60);

} // namespace

void PageServer::page(const std::string& path, CannedPage page) {
    m_http.route("*", path,
                 [page](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response,
                        const RecordedRequest&) { sendCanned(response, page); });
}

// Each request waits until openGate(), a server stop, or the 60 s guard, whichever comes first. It
// then sends the page in every case. Once opened, the gate stays open for all later requests.
void PageServer::gatedPage(const std::string& path, CannedPage page) {
    m_http.route("*", path,
                 [this, page](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response,
                              const RecordedRequest&) {
                     // The server marks itself stopping before it calls the
                     // wakers: the waker only has to wake the wait.
                     const int waker = m_http.addWaker([this] {
                         std::lock_guard<std::mutex> lock(m_gateMutex);
                         m_gateChanged.notify_all();
                     });
                     {
                         std::unique_lock<std::mutex> lock(m_gateMutex);
                         m_gateChanged.wait_for(lock, kGateHangGuard,
                                                [this] { return m_gateOpen || m_http.stopping(); });
                     }
                     // The waker is removed before sending, so a later stop no longer touches this
                     // request.
                     m_http.removeWaker(waker);
                     try {
                         // The write can fail if the client closed the connection during the wait;
                         // such a failure is swallowed.
                         sendCanned(response, page);
                     } catch (const Poco::Exception&) {
                         // The client gave the request up while it waited.
                     }
                 });
}

void PageServer::openGate() {
    std::lock_guard<std::mutex> lock(m_gateMutex);
    m_gateOpen = true;
    m_gateChanged.notify_all();
}

void PageServer::serverPage(const std::string& path) {
    CannedPage canned;
    canned.headers = {{"Content-Type", "text/html"}};
    canned.body = serverPageHtml();
    page(path, canned);
}

void PageServer::redirect(const std::string& path, int status, const std::string& location) {
    CannedPage canned;
    canned.status = status;
    canned.headers = {{"Location", location}};
    canned.body = "moved";
    page(path, canned);
}

// Declares Content-Length total and then writes one 'x' per interval. For example, interval 100 ms
// and total 5 finish after about 500 ms. A stop ends the loop early, so the client sees a body
// shorter than announced.
void PageServer::trickle(const std::string& path, std::chrono::milliseconds interval, size_t total) {
    LoopbackHttpServer* http = &m_http;
    m_http.route("*", path,
                 [http, interval, total](Poco::Net::HTTPServerRequest&,
                                         Poco::Net::HTTPServerResponse& response, const RecordedRequest&) {
                     std::mutex mutex;
                     std::condition_variable wake;
                     bool stop = false;
                     // The waker captures the loop's locals by reference, so it must be removed
                     // before this handler returns.
                     int waker = http->addWaker([&] {
                         std::lock_guard<std::mutex> lock(mutex);
                         stop = true;
                         wake.notify_all();
                     });
                     try {
                         response.setContentLength64(static_cast<Poco::Int64>(total));
                         std::ostream& out = response.send();
                         // The flush sends the headers at once, before the first wait.
                         out.flush();
                         for (size_t sent = 0; sent < total && out; ++sent) {
                             std::unique_lock<std::mutex> lock(mutex);
                             if (wake.wait_for(lock, interval, [&] { return stop; })) {
                                 break;
                             }
                             lock.unlock();
                             // The flush sends each byte as its own write; a failed write leaves
                             // out false and ends the loop.
                             out << 'x' << std::flush;
                         }
                     } catch (const Poco::Exception&) {
                         // The client went away.
                     }
                     http->removeWaker(waker);
                 });
}

// ---- RawTcpServer ------------------------------------------------------------------

RawTcpServer::RawTcpServer(std::string reply, bool holdOpen, std::chrono::milliseconds interval)
    : m_reply(std::move(reply)), m_holdOpen(holdOpen), m_interval(interval),
      m_listener(Poco::Net::SocketAddress("127.0.0.1", 0)) {
    // Port 0 lets the system pick a free port; this reads back the chosen one. The thread starts
    // last, once every member it uses is set.
    m_port = m_listener.address().port();
    m_thread = std::thread([this] { serve(); });
}

RawTcpServer::~RawTcpServer() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_changed.notify_all();
        try {
            // Shutting down the connection being served unblocks a receive or send in handle();
            // the serve loop then sees m_stop.
            m_current.shutdown();
        } catch (const Poco::Exception&) {
        }
    }
    m_thread.join();
    m_listener.close();
}

std::string RawTcpServer::url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + pathAndQuery;
}

std::vector<std::string> RawTcpServer::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

// Returns true when the whole interval passed without a stop. pause(0) is thus a plain stop check.
bool RawTcpServer::pause(std::chrono::milliseconds interval) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_changed.wait_for(lock, interval, [this] { return m_stop; });
}

void RawTcpServer::serve() {
    while (true) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop) {
                return;
            }
        }
        // Polls the listener so that a stop is seen within a moment.
        if (!m_listener.poll(Poco::Timespan(0, 100 * 1000), Poco::Net::Socket::SELECT_READ)) {
            continue;
        }
        Poco::Net::StreamSocket connection;
        try {
            connection = m_listener.acceptConnection();
        } catch (const Poco::Exception&) {
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // m_current is published under the mutex so that the destructor can shut it down.
            m_current = connection;
        }
        try {
            handle(connection);
        } catch (const Poco::Exception&) {
            // The client went away.
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_current = Poco::Net::StreamSocket();
        connection.close();
    }
}

void RawTcpServer::handle(Poco::Net::StreamSocket& connection) {
    // The request head, as far as it comes within a few seconds.
    std::string head;
    // Up to 50 receives of 100 ms each, so the head is read for about 5 s at most. If no blank
    // line arrives in that time, whatever came is recorded anyway.
    connection.setReceiveTimeout(Poco::Timespan(0, 100 * 1000));
    for (int i = 0; i < 50 && head.find("\r\n\r\n") == std::string::npos; ++i) {
        char buffer[1024];
        try {
            int n = connection.receiveBytes(buffer, sizeof buffer);
            // Zero means the client closed its side; the head read so far is kept.
            if (n <= 0) {
                break;
            }
            head.append(buffer, static_cast<size_t>(n));
        } catch (const Poco::TimeoutException&) {
            if (!pause(std::chrono::milliseconds(0))) {
                return;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(head);
    }
    // A positive interval sends the reply one byte per interval and stops at once on a stop.
    // Otherwise the whole reply goes out in one send.
    if (m_interval.count() > 0) {
        for (char c : m_reply) {
            if (!pause(m_interval)) {
                return;
            }
            connection.sendBytes(&c, 1);
        }
    } else if (!m_reply.empty()) {
        connection.sendBytes(m_reply.data(), static_cast<int>(m_reply.size()));
    }
    // A held connection stays open with nothing more written until the destructor sets m_stop.
    if (m_holdOpen) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_stop; });
    }
}

} // namespace zultest
