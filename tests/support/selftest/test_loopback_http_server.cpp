/*
 * Tests LoopbackHttpServer from the outside with Poco HTTP and HTTPS client sessions. It covers
 * exact and prefix routes, the 404 fallback, the record kept of each request, and paths taken from
 * absolute-form targets. It also covers TLS with a certificate signed by the test CA, and refusal
 * of addresses outside loopback or already in use. The fetch helper sends one request on the
 * session it is given and returns the body, with the status written through an out parameter.
 * Because of this, a single keep-alive session can carry several requests one after another.
 */
#include "support/LoopbackHttpServer.h"
#include "support/TestCertificates.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// The whole response body is read before returning, which leaves a keep-alive session ready for
// its next request; status is an out parameter so callers that only check the status can ignore
// the text.
std::string fetch(Poco::Net::HTTPClientSession& session, const std::string& method, const std::string& target,
                  const std::string& body, int& status) {
    Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("X-Test", "one");
    // An empty body gets no Content-Length header at all, so the GET requests below go out without
    // one.
    if (!body.empty()) {
        request.setContentLength(static_cast<std::streamsize>(body.size()));
    }
    // With an empty body nothing follows the header.
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::string text;
    Poco::StreamCopier::copyToString(session.receiveResponse(response), text);
    status = response.getStatus();
    return text;
}

} // namespace

TEST(LoopbackHttpServer, RoutesRecordAndFallBackTo404) {
    zultest::LoopbackHttpServer server;
    // Matched on method and path; the query in /ticket?x=1 does not stop the first request below
    // from reaching this route.
    server.route("POST", "/ticket", [](auto&, auto& response, const zultest::RecordedRequest& r) {
        response.setContentType("text/plain");
        response.send() << "got:" << r.body;
    });
    // Any GET whose path begins with /ws/ lands here and echoes its path, so /ws/desktop/a comes
    // back unchanged.
    server.routePrefix("GET", "/ws/", [](auto&, auto& response, const zultest::RecordedRequest& r) {
        response.send() << r.path();
    });
    Poco::Net::HTTPClientSession session("127.0.0.1", server.port());
    session.setKeepAlive(true);
    int status = 0;
    EXPECT_EQ(fetch(session, "POST", "/ticket?x=1", "abc", status), "got:abc");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(fetch(session, "GET", "/ws/desktop/a", "", status), "/ws/desktop/a");
    fetch(session, "GET", "/nothing", "", status);
    EXPECT_EQ(status, 404);
    fetch(session, "GET", "/ticket", "", status); // right path, wrong method
    EXPECT_EQ(status, 404);

    // Requests are recorded on the server side, possibly after the client already has its answer,
    // so the test waits for all four before reading the record, which is held in a local vector.
    ASSERT_TRUE(server.waitForRequests(4, 10s));
    auto requests = server.requests();
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/ticket?x=1");
    EXPECT_EQ(requests[0].path(), "/ticket");
    EXPECT_EQ(requests[0].header("x-test"), "one");
    EXPECT_EQ(requests[0].body, "abc");
    EXPECT_EQ(requests[0].clientAddress.rfind("127.0.0.1:", 0), 0u);
    // The two 404s carry a length, so the second came on the first's connection.
    EXPECT_EQ(requests[2].clientAddress, requests[3].clientAddress);
}

TEST(LoopbackHttpServer, AbsoluteFormTargetsGiveTheirPath) {
    zultest::RecordedRequest r;
    // An absolute-form target keeps only its path, without scheme, authority or query; with
    // nothing after the authority the path is /.
    r.target = "https://host:443/portal/ws/x?y=1";
    EXPECT_EQ(r.path(), "/portal/ws/x");
    r.target = "http://host";
    EXPECT_EQ(r.path(), "/");
}

TEST(LoopbackHttpServer, ServesTlsWithTheTestCa) {
    zultest::TestCertificates certificates;
    auto pair = certificates.signedFor("localhost", {"localhost"}, {"127.0.0.1"});
    zultest::LoopbackHttpServer::Options options;
    // options.tls points at pair, so pair must outlive the server.
    options.tls = &pair;
    zultest::LoopbackHttpServer server(options);
    server.route("GET", "/", [](auto&, auto& response, const auto&) { response.send() << "secure"; });
    EXPECT_EQ(server.baseUrl(), "https://127.0.0.1:" + std::to_string(server.port()));

    // This context trusts only the test CA file and verifies strictly, so the handshake succeeds
    // against the certificate signed for 127.0.0.1.
    Poco::Net::Context::Ptr trusting = new Poco::Net::Context(
        Poco::Net::Context::TLS_CLIENT_USE, "", "", certificates.caFile(), Poco::Net::Context::VERIFY_STRICT);
    Poco::Net::HTTPSClientSession session("127.0.0.1", server.port(), trusting);
    int status = 0;
    EXPECT_EQ(fetch(session, "GET", "/", "", status), "secure");

    // No CA file and the default CA store disabled by the last argument, so strict verification
    // cannot succeed and fetch throws.
    Poco::Net::Context::Ptr untrusting = new Poco::Net::Context(
        Poco::Net::Context::TLS_CLIENT_USE, "", "", "", Poco::Net::Context::VERIFY_STRICT, 9, false);
    Poco::Net::HTTPSClientSession refused("127.0.0.1", server.port(), untrusting);
    EXPECT_THROW(fetch(refused, "GET", "/", "", status), Poco::Exception);
}

TEST(LoopbackHttpServer, RefusesAddressesOutsideLoopback) {
    zultest::LoopbackHttpServer::Options options;
    options.host = "0.0.0.0";
    EXPECT_THROW(zultest::LoopbackHttpServer{options}, std::invalid_argument);
}

// A fixed address that is taken (by another test process, say) is refused,
// plain or secure, instead of sharing its connections with the holder.
TEST(LoopbackHttpServer, RefusesAnAddressInUse) {
    zultest::TestCertificates certificates;
    auto pair = certificates.signedFor("localhost", {"localhost"}, {"127.0.0.1"});
    zultest::LoopbackHttpServer first;
    zultest::LoopbackHttpServer::Options options;
    // The port the first server holds; both the plain and the TLS constructor must throw rather
    // than bind next to it.
    options.port = first.port();
    EXPECT_THROW(zultest::LoopbackHttpServer{options}, Poco::Exception);
    options.tls = &pair;
    EXPECT_THROW(zultest::LoopbackHttpServer{options}, Poco::Exception);
}
