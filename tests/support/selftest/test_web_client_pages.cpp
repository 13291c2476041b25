// The web client's test pages as the servers hand them out: placeholders
// filled, the marker only where wanted, a new token per load, cookies, and
// the reports the pages post.
#include "support/LoopbackHttpServer.h"
#include "support/WebClientPages.h"

#include "client/gui/shell/ClientPageMarker.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Result of one request: the status, the body read to its end, and every Set-Cookie header value
// in the order the response lists them.
struct Answer {
    int status = 0;
    std::string body;
    std::vector<std::string> setCookies;
};

// Opens a new session for each call, so no connection or cookie carries over from one request to
// the next.
Answer fetch(const zultest::LoopbackHttpServer& server, const std::string& method, const std::string& target,
             const std::string& body = "") {
    Poco::Net::HTTPClientSession session(server.host(), server.port());
    Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    // A content type and length are set only for a non-empty body, so a GET goes out with neither.
    if (!body.empty()) {
        request.setContentType("application/json");
        request.setContentLength(static_cast<std::streamsize>(body.size()));
    }
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    Answer answer;
    // Reads the body to its end before taking the status, so every body in the tests is the
    // complete page or answer.
    Poco::StreamCopier::copyToString(session.receiveResponse(response), answer.body);
    answer.status = response.getStatus();
    // Every header is walked rather than looked up once, so a response carrying several Set-Cookie
    // headers keeps all of them.
    for (const auto& header : response) {
        if (header.first == "Set-Cookie") {
            answer.setCookies.push_back(header.second);
        }
    }
    return answer;
}

} // namespace

// With prefix "/portal", pages are served only below it, and both the report address and the
// client id written into them come from the options.
TEST(WebClientPages, PagesCarryMarkerTokenPrefixAndClientId) {
    zultest::LoopbackHttpServer http;
    zultest::WebClientPages::Options options;
    options.prefix = "/portal";
    options.clientId = "c7";
    zultest::WebClientPages pages(http, options);

    const Answer first = fetch(http, "GET", "/portal/orvale.html");
    const Answer second = fetch(http, "GET", "/portal/nocanvas/orvale.html");
    const Answer unmarked = fetch(http, "GET", "/portal/nomarker/orvale.html");
    const Answer signin = fetch(http, "GET", "/portal/signin.html");
    ASSERT_EQ(first.status, 200);
    ASSERT_EQ(second.status, 200);
    ASSERT_EQ(signin.status, 200);
    EXPECT_NE(first.body.find(kServerPageMarker), std::string::npos);
    // The nomarker variant of the page must not carry this placeholder text.
    EXPECT_EQ(unmarked.body.find("MY_UUID"), std::string::npos);
    EXPECT_NE(signin.body.find(kServerPageMarker), std::string::npos);
    // No "{{" may be left, so every placeholder in the page was filled.
    EXPECT_EQ(first.body.find("{{"), std::string::npos);
    EXPECT_NE(first.body.find("'/portal/report'"), std::string::npos);
    EXPECT_NE(first.body.find("'c7'"), std::string::npos);
    for (const char* id : {"inputUsername", "inputPassword", "signin-btn"}) {
        EXPECT_NE(signin.body.find(std::string("id=\"") + id + "\""), std::string::npos) << id;
    }

    // Four page loads came before this point, and the test expects one token for each, kept in
    // load order: first, second, unmarked, signin.
    const auto tokens = pages.tokens();
    ASSERT_EQ(tokens.size(), 4u);
    // The first two loads must get different tokens, not one token reused.
    EXPECT_NE(tokens[0], tokens[1]);
    EXPECT_NE(first.body.find("<meta name=\"CSRFToken\" content=\"" + tokens[0] + "\">"), std::string::npos);
    EXPECT_NE(second.body.find("content=\"" + tokens[1] + "\""), std::string::npos);

    // An unknown page below the prefix and a known page outside it both get 404.
    EXPECT_EQ(fetch(http, "GET", "/portal/other.html").status, 404);
    EXPECT_EQ(fetch(http, "GET", "/orvale.html").status, 404);
}

// Five posts go in: two "a" reports, one "b" report, and two refused with 400, one not JSON and
// one a JSON array instead of an object.
TEST(WebClientPages, ReportsAreKeptInOrderAndBadOnesRefused) {
    zultest::LoopbackHttpServer http;
    zultest::WebClientPages pages(http);
    EXPECT_EQ(fetch(http, "POST", "/report", "{\"kind\":\"a\",\"n\":1}").status, 200);
    EXPECT_EQ(fetch(http, "POST", "/report", "not json").status, 400);
    EXPECT_EQ(fetch(http, "POST", "/report", "[1,2]").status, 400);
    EXPECT_EQ(fetch(http, "POST", "/report", "{\"kind\":\"b\"}").status, 200);
    EXPECT_EQ(fetch(http, "POST", "/report", "{\"kind\":\"a\",\"n\":2}").status, 200);

    // Index 1 asks for the second "a" report; n == 2 shows that reports of one kind keep the order
    // they were posted in.
    auto second = pages.waitForReport("a", 10s, 1);
    ASSERT_FALSE(second.isNull());
    EXPECT_EQ(second->getValue<int>("n"), 2);
    EXPECT_EQ(pages.reports("a").size(), 2u);
    // Only the three accepted reports count; the two refused posts are not kept.
    EXPECT_EQ(pages.reportCount(), 3u);
    // With no report of that kind, the wait gives up after 50 ms and returns null.
    EXPECT_TRUE(pages.waitForReport("never", 50ms).isNull());
    // Every request is on the core's record, the refused ones too.
    EXPECT_EQ(http.requests().size(), 5u);
}

TEST(WebClientPages, CookiesOnPagesAndOnRequest) {
    zultest::LoopbackHttpServer http;
    zultest::WebClientPages pages(http);
    pages.setCookies({"SID=abc; Path=/"});
    // A cookie set with setCookies comes back on the page load.
    EXPECT_EQ(fetch(http, "GET", "/orvale.html").setCookies, std::vector<std::string>{"SID=abc; Path=/"});
    // /cookie/<name>/<value> sets that cookie with Path=/.
    EXPECT_EQ(fetch(http, "GET", "/cookie/httpSID/xyz").setCookies,
              std::vector<std::string>{"httpSID=xyz; Path=/"});
    // A value of "-" expires the cookie: it is sent as "gone" with Max-Age=0.
    EXPECT_EQ(fetch(http, "GET", "/cookie/SID/-").setCookies,
              std::vector<std::string>{"SID=gone; Max-Age=0; Path=/"});
}

TEST(WebClientPages, RoutesOfTheTestTakePrecedence) {
    zultest::LoopbackHttpServer http;
    zultest::WebClientPages pages(http);
    // This route is added after the pages were attached to the server, and it replaces their
    // answer for this path.
    http.route("GET", "/orvale.html", [](auto&, auto& response, const auto&) { response.send() << "mine"; });
    EXPECT_EQ(fetch(http, "GET", "/orvale.html").body, "mine");
    // A path the test's route does not match is still served by the pages.
    EXPECT_EQ(fetch(http, "GET", "/x/orvale.html").status, 200);
}
