/*
 * Serves the web client's test pages as the HTTP core's fallback handler and collects the JSON
 * reports those pages POST back. The constructor puts options into a Shared state and hands the
 * fallback a lambda that holds its own shared_ptr to it. Shared::serve routes each request by
 * path: prefix check, the report POST, other methods, the cookie setter, the download, then the
 * two page names. One mutex guards the token, cookie, password and report lists. takeReport
 * notifies a condition variable after each report, and both waitForReport overloads sleep on it.
 */
#include "support/WebClientPages.h"

#include "client/gui/shell/ClientPageMarker.h"
#include "common/core/ZulUtils.h"

#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPResponse.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef ORVALE_TEST_PAGES_DIR
#error "ORVALE_TEST_PAGES_DIR must name tests/support/pages"
#endif

namespace zultest {

namespace {

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    std::string::size_type at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Continuing after the inserted text keeps a replacement that itself contains the
        // placeholder from being expanded again.
        at += to.size();
    }
}

// Splits on '/' and drops empty pieces: "/a//b/" gives {"a", "b"}, and "" gives none. The <= lets
// a last segment without a trailing slash be taken.
std::vector<std::string> segmentsOf(const std::string& path) {
    std::vector<std::string> segments;
    std::string::size_type start = 0;
    while (start <= path.size()) {
        std::string::size_type slash = path.find('/', start);
        if (slash == std::string::npos) {
            slash = path.size();
        }
        if (slash > start) {
            segments.push_back(path.substr(start, slash - start));
        }
        start = slash + 1;
    }
    return segments;
}

void sendText(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
              const std::string& contentType, const std::string& body) {
    response.setStatusAndReason(status);
    response.setContentType(contentType);
    // no-store keeps the browser from reusing a cached copy, so every load reaches serve and gets
    // its own token.
    response.set("Cache-Control", "no-store");
    response.setContentLength64(static_cast<Poco::Int64>(body.size()));
    response.send() << body;
}

} // namespace

std::string webClientPagesDir() {
    return ORVALE_TEST_PAGES_DIR;
}

std::string webClientPage(const std::string& name, const std::string& csrfToken, bool withMarker,
                          const std::string& prefix, const std::string& clientId) {
    // Throws when the file cannot be opened; serve turns that into a 500 carrying the message.
    std::ifstream in(webClientPagesDir() + "/" + name, std::ios::binary);
    if (!in) {
        throw std::runtime_error("no test page " + name);
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string page = text.str();
    replaceAll(page, "{{PAGE_MARKER}}", withMarker ? kServerPageMarker : "");
    replaceAll(page, "{{CSRF_TOKEN}}", csrfToken);
    replaceAll(page, "{{PREFIX}}", prefix);
    replaceAll(page, "{{CLIENT_ID}}", clientId);
    return page;
}

struct WebClientPages::Shared {
    Options options;
    mutable std::mutex mutex; // guards everything below
    std::condition_variable changed;
    std::vector<std::string> setCookies;
    std::vector<std::string> tokens;
    std::vector<Poco::JSON::Object::Ptr> reports;
    std::string signInPassword; // "" accepts every password

    void serve(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
               const RecordedRequest& recorded) {
        const std::string path = recorded.path();
        // An empty prefix matches every path.
        if (path.compare(0, options.prefix.size(), options.prefix) != 0) {
            sendText(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND, "text/plain", "not found");
            return;
        }
        // Segments come from the path after the prefix, so "/portal/nocanvas/orvale.html" with
        // prefix "/portal" gives {"nocanvas", "orvale.html"}.
        const std::vector<std::string> segments = segmentsOf(path.substr(options.prefix.size()));
        const std::string last = segments.empty() ? "" : segments.back();
        // Only "<prefix>/report" counts as a report, not a deeper path that ends in "report".
        if (recorded.method == "POST" && segments.size() == 1 && last == "report") {
            takeReport(response, recorded.body);
            return;
        }
        if (recorded.method != "GET" && recorded.method != "HEAD") {
            // Other methods answer as the server core answers an unknown
            // route (an empty 404), so that what tests of the ticket and
            // socket endpoints see of a wrong path does not depend on
            // whether the pages are served too.
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
            response.setContentLength(0);
            response.send();
            return;
        }
        if (segments.size() == 3 && segments[0] == "cookie") {
            // "/cookie/sid/-" sends "sid=gone; Max-Age=0; Path=/", expiring the cookie; any other
            // value is set as given.
            const std::string value = segments[2] == "-" ? "gone; Max-Age=0" : segments[2];
            response.add("Set-Cookie", segments[1] + "=" + value + "; Path=/");
            sendText(response, Poco::Net::HTTPResponse::HTTP_OK, "text/plain", "cookie");
            return;
        }
        // Any GET or HEAD path whose last segment is download.bin answers 4096 bytes of 'd' as an
        // attachment.
        if (last == "download.bin") {
            response.set("Content-Disposition", "attachment; filename=\"download.bin\"");
            sendText(response, Poco::Net::HTTPResponse::HTTP_OK, "application/octet-stream",
                     std::string(4096, 'd'));
            return;
        }
        if (last != "orvale.html" && last != "signin.html") {
            sendText(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND, "text/plain", "not found");
            return;
        }
        bool withMarker = true;
        bool screenWindow = false;
        // The flags may come from any segment, so "/screen/nomarker/orvale.html" sets both.
        for (const auto& segment : segments) {
            if (segment == "nomarker") {
                withMarker = false;
            }
            screenWindow = screenWindow || segment == "screen";
        }
        // A screen window's page belongs to the session of the page that
        // opened it: it keeps that page's token.
        std::string token;
        // With no page served yet, token stays empty and a fresh one is made below.
        if (screenWindow) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!tokens.empty()) {
                token = tokens.back();
            }
        }
        if (token.empty()) {
            // A test's newToken, when set, replaces the random nonce so tokens can be predicted.
            token = options.newToken ? options.newToken() : ::createZulNonce();
        }
        std::string page;
        try {
            page = webClientPage(last, token, withMarker, options.prefix, options.clientId);
        } catch (const std::exception& e) {
            sendText(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, "text/plain", e.what());
            return;
        }
        {
            // The token is recorded only once the page was built, so a missing page file adds
            // nothing to tokens.
            std::lock_guard<std::mutex> lock(mutex);
            tokens.push_back(token);
            // Read under the lock because setCookies may replace the list from the test's thread.
            for (const auto& cookie : setCookies) {
                response.add("Set-Cookie", cookie);
            }
        }
        (void)request;
        sendText(response, Poco::Net::HTTPResponse::HTTP_OK, "text/html; charset=utf-8", page);
    }

    void takeReport(Poco::Net::HTTPServerResponse& response, const std::string& body) {
        Poco::JSON::Object::Ptr object;
        try {
            Poco::JSON::Parser parser;
            // A body that fails to parse, or whose top level is not an object, ends up null and is
            // answered 400 without being recorded.
            object = parser.parse(body).extract<Poco::JSON::Object::Ptr>();
        } catch (const Poco::Exception&) {
            object = nullptr;
        }
        if (object.isNull()) {
            sendText(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, "text/plain", "not a JSON object");
            return;
        }
        // A sign-in's answer is the page the server sends the browser to:
        // its main page, or its sign-in page again for a wrong password.
        std::string answer = "ok";
        {
            std::lock_guard<std::mutex> lock(mutex);
            reports.push_back(object);
            if (object->optValue<std::string>("kind", "") == "signin") {
                const bool accepted =
                    signInPassword.empty() || object->optValue<std::string>("password", "") == signInPassword;
                answer = accepted ? "orvale.html" : "signin.html?error=1";
            }
            // Notified while still holding the lock, after the push, so a waiter that wakes finds
            // the new report.
            changed.notify_all();
        }
        sendText(response, Poco::Net::HTTPResponse::HTTP_OK, "text/plain", answer);
    }
};

WebClientPages::WebClientPages(LoopbackHttpServer& http) : WebClientPages(http, Options{}) {}

WebClientPages::WebClientPages(LoopbackHttpServer& http, Options options)
    : m_http(http), m_shared(std::make_shared<Shared>()) {
    m_shared->options = std::move(options);
    std::shared_ptr<Shared> shared = m_shared;
    // The lambda keeps Shared alive for as long as the server holds the fallback, independent of
    // this object's lifetime.
    m_http.setFallback(
        [shared](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                 const RecordedRequest& recorded) { shared->serve(request, response, recorded); });
}

WebClientPages::~WebClientPages() {
    // The handler holds the shared state: requests after this still work.
}

// With prefix "/portal", url("/orvale.html") gives the base URL followed by "/portal/orvale.html".
std::string WebClientPages::url(const std::string& pathAndQuery) const {
    return m_http.baseUrl() + m_shared->options.prefix + pathAndQuery;
}

// Replaces the whole list; pages already served keep what they got.
void WebClientPages::setCookies(std::vector<std::string> setCookieHeaders) {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->setCookies = std::move(setCookieHeaders);
}

void WebClientPages::setSignInPassword(const std::string& password) {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->signInPassword = password;
}

std::vector<std::string> WebClientPages::tokens() const {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->tokens;
}

std::vector<Poco::JSON::Object::Ptr> WebClientPages::reports() const {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->reports;
}

std::vector<Poco::JSON::Object::Ptr> WebClientPages::reports(const std::string& kind) const {
    std::vector<Poco::JSON::Object::Ptr> matching;
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    for (const auto& report : m_shared->reports) {
        if (report->optValue<std::string>("kind", "") == kind) {
            matching.push_back(report);
        }
    }
    return matching;
}

// The predicate is checked before any sleep, so a report already present returns at once; null
// after the timeout. from indexes the current list, which clearReports resets.
Poco::JSON::Object::Ptr WebClientPages::waitForReport(const std::string& kind,
                                                      std::chrono::milliseconds timeout, size_t from) {
    Poco::JSON::Object::Ptr found;
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    m_shared->changed.wait_for(lock, timeout, [&] {
        for (size_t i = from; i < m_shared->reports.size(); ++i) {
            if (m_shared->reports[i]->optValue<std::string>("kind", "") == kind) {
                found = m_shared->reports[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

// match runs with the mutex held, so it must not call back into this object; it sees reports in
// arrival order.
Poco::JSON::Object::Ptr
WebClientPages::waitForReport(const std::function<bool(const Poco::JSON::Object::Ptr&)>& match,
                              std::chrono::milliseconds timeout) {
    Poco::JSON::Object::Ptr found;
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    m_shared->changed.wait_for(lock, timeout, [&] {
        for (const auto& report : m_shared->reports) {
            if (match(report)) {
                found = report;
                return true;
            }
        }
        return false;
    });
    return found;
}

size_t WebClientPages::reportCount() const {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->reports.size();
}

// Arrival indices restart at zero, so a from taken from reportCount before clearing would skip
// that many new reports.
void WebClientPages::clearReports() {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->reports.clear();
}

} // namespace zultest
