// The test pages of the server's web client (tests/support/pages/), served
// on the shared HTTP core: orvale.html (the main page with the js-bridge
// logic) and signin.html, each under any path that ends in its name, so
// that variants go by path (".../nocanvas/orvale.html"), never by query.
//
//     zultest::LoopbackHttpServer http;
//     zultest::WebClientPages pages(http);
//     view->loadPage(QUrl(QString::fromStdString(pages.url("/orvale.html"))));
//     auto ua = pages.waitForReport("useragent");
//     ASSERT_TRUE(ua);
//     EXPECT_EQ(ua->getValue<std::string>("decoder"), "Native");
//
// At serve time a page gets the server page marker (from the client's own
// constant, compiled in; none under a path segment "nomarker"), a fresh
// CSRF token per load (a screen window's page, under a path segment
// "screen", keeps the token of the page served before it), the path prefix and the client id. The pages
// report what they observe as JSON to POST <prefix>/report; the reports are kept in order and read with a
// bounded wait. Pages may be served with Set-Cookie headers (setCookies), and GET
// <prefix>/cookie/<name>/<value> sets a cookie ("-" as the value expires it). ".../download.bin" answers a
// few bytes for the download tests. Every request is recorded by the HTTP core (http.requests()).
//
// The pages take the HTTP core's fallback: routes the test or a stand-in
// sets on the core take precedence.
#pragma once

#include "support/LoopbackHttpServer.h"

#include <Poco/JSON/Object.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zultest {

// Where the page files are.
std::string webClientPagesDir();
// A page file with its placeholders filled in.
std::string webClientPage(const std::string& name, const std::string& csrfToken, bool withMarker,
                          const std::string& prefix, const std::string& clientId);

class WebClientPages {
public:
    struct Options {
        std::string prefix;          // "" or a path such as "/portal"
        std::string clientId = "c1"; // the client id the page puts in the bridge path
        // Called for every page served: the token the page carries. Default:
        // a fresh random token per load.
        std::function<std::string()> newToken;
    };

    explicit WebClientPages(LoopbackHttpServer& http);
    WebClientPages(LoopbackHttpServer& http, Options options);
    ~WebClientPages();
    WebClientPages(const WebClientPages&) = delete;
    WebClientPages& operator=(const WebClientPages&) = delete;

    // The core's base URL + prefix + pathAndQuery.
    std::string url(const std::string& pathAndQuery) const;

    // Set-Cookie header values sent with every page from now on.
    void setCookies(std::vector<std::string> setCookieHeaders);

    // The one password the sign-in page accepts from now on ("" = any): a
    // sign-in with another password is sent back to "signin.html?error=1"
    // instead of the main page. Each sign-in is a report of kind "signin"
    // with the "username" and "password" the page was given.
    void setSignInPassword(const std::string& password);

    // The CSRF tokens of the pages served so far, in order.
    std::vector<std::string> tokens() const;

    // The reports so far, in arrival order (each a JSON object with at least
    // "kind", "page" and "seq").
    std::vector<Poco::JSON::Object::Ptr> reports() const;
    std::vector<Poco::JSON::Object::Ptr> reports(const std::string& kind) const;
    // The first report of that kind whose arrival index is at least from
    // (waiting for it), or null.
    Poco::JSON::Object::Ptr waitForReport(const std::string& kind,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                          size_t from = 0);
    // The first report for which match holds (waiting for it), or null.
    Poco::JSON::Object::Ptr waitForReport(const std::function<bool(const Poco::JSON::Object::Ptr&)>& match,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(20));
    size_t reportCount() const;
    void clearReports();

    // Internal state the handlers share with the object.
    struct Shared;

private:
    LoopbackHttpServer& m_http;
    std::shared_ptr<Shared> m_shared;
};

} // namespace zultest
