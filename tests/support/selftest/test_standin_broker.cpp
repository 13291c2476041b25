// The stand-in broker and the stand-in xdg-open, as the client's tests rely
// on them: the broker's probe, its pages, its sign-in answers (counted
// with their fields), and the record of what would have opened in the
// browser.
#include "support/PageServer.h"
#include "support/ProcessHelpers.h"
#include "support/StandInBroker.h"
#include "support/StandInXdgOpen.h"
#include "support/TestCertificates.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using zultest::StandInBroker;

// The parts of a response the broker tests compare: status, the Location header (empty when
// absent) and the full body.
struct Answer {
    int status = 0;
    std::string location;
    std::string body;
};

// Sends one request and reads the full answer; the 10-second timeout keeps a silent server from
// hanging the test. A POST is sent form-encoded with an exact Content-Length, even when form is
// empty.
Answer exchange(Poco::Net::HTTPClientSession& session, const std::string& method, const std::string& target,
                const std::string& form = "") {
    session.setTimeout(Poco::Timespan(10, 0));
    Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    if (method == "POST") {
        request.setContentType("application/x-www-form-urlencoded");
        request.setContentLength(static_cast<std::streamsize>(form.size()));
    }
    session.sendRequest(request) << form;
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    Answer answer;
    answer.status = response.getStatus();
    answer.location = response.get("Location", "");
    Poco::StreamCopier::copyToString(in, answer.body);
    return answer;
}

class Broker : public testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        // The broker needs privileged ports; where they cannot be bound the test is skipped with
        // the reason rather than failed.
        if (!zultest::canBindPort443(reason)) {
            GTEST_SKIP() << reason;
        }
        // Fields are destroyed in reverse order, so broker goes before the pair it points at and
        // the certificates that signed it.
        pair = zultest::loopbackServersKeyPair(certificates);
        StandInBroker::Options options;
        options.tls = &pair;
        broker.reset(new StandInBroker(options));
    }
    // A new session per call, so each request gets its own connection.
    Answer http(const std::string& method, const std::string& target, const std::string& form = "") {
        Poco::Net::HTTPClientSession session("127.0.0.2", 80);
        return exchange(session, method, target, form);
    }

    zultest::TestCertificates certificates;
    zultest::KeyPair pair;
    std::unique_ptr<StandInBroker> broker;
};

TEST_F(Broker, ProbeAnswersAsSwitched) {
    // The default probe answer is the literal CB_IS_OKAY; each setProbeAnswer switch applies from
    // the next probe on.
    EXPECT_EQ(http("GET", "/index.pl?action=is_alive").body, "CB_IS_OKAY");
    broker->setProbeAnswer(StandInBroker::ProbeAnswer::ProductNameOnly);
    Answer named = http("GET", "/index.pl?action=is_alive");
    EXPECT_EQ(named.status, 200);
    EXPECT_NE(named.body.find("Leostream"), std::string::npos);
    EXPECT_EQ(named.body.find("CB_IS_OKAY"), std::string::npos);
    broker->setProbeAnswer(StandInBroker::ProbeAnswer::NotFound);
    EXPECT_EQ(http("GET", "/index.pl?action=is_alive").status, 404);
    broker->setProbeAnswer(StandInBroker::ProbeAnswer::ServerError);
    EXPECT_EQ(http("GET", "/index.pl?action=is_alive").status, 500);
}

// The https side answers with a certificate of the test CA.
TEST_F(Broker, SignInPageOverHttps) {
    Poco::Net::Context::Ptr context(new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "",
                                                           certificates.caFile(),
                                                           Poco::Net::Context::VERIFY_STRICT));
    Poco::Net::HTTPSClientSession session("127.0.0.2", 443, context);
    Answer page = exchange(session, "GET", "/");
    EXPECT_EQ(page.status, 200);
    for (const char* part :
         {"<title>Leostream", "name=\"user\" id=\"user\"", "name=\"password\" id=\"password\"",
          "type=\"password\"", "type=\"submit\" name=\"submit\" id=\"submit\""}) {
        EXPECT_NE(page.body.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(page.body.find("Invalid"), std::string::npos);
    // /?r=1 is where a wrong password is sent by default, as the sign-in test shows; the page then
    // carries an error text.
    Answer failed = exchange(session, "GET", "/?r=1");
    EXPECT_NE(failed.body.find("Invalid"), std::string::npos);
}

TEST_F(Broker, SignInsAreCountedAndAnswered) {
    // Three sign-ins: the right password, a wrong one written with percent and plus encoding, then
    // a wrong one again after the wrong-password answer is switched from /?r=1 to the bare sign-in
    // page.
    Answer right = http("POST", "/index.pl", "user=demo&password=pw&submit=Sign+in");
    EXPECT_EQ(right.status, 302);
    EXPECT_EQ(right.location, "/server.pl");
    Answer wrong = http("POST", "/index.pl", "user=demo&password=a%26b+c");
    EXPECT_EQ(wrong.location, "/?r=1");
    broker->setWrongPassword(StandInBroker::WrongPassword::SignInPage);
    EXPECT_EQ(http("POST", "/index.pl", "user=demo&password=x").location, "/");
    ASSERT_TRUE(broker->waitForSignIns(3, std::chrono::seconds(10)));
    auto signIns = broker->signIns();
    ASSERT_EQ(signIns.size(), 3u);
    EXPECT_EQ(signIns[1].user, "demo");
    // The recorded password is form-decoded, so %26 becomes & and + becomes a space; secure is
    // false because this sign-in came over plain HTTP.
    EXPECT_EQ(signIns[1].password, "a&b c");
    EXPECT_FALSE(signIns[1].secure);
}

TEST_F(Broker, MainPageLinksAndRedirects) {
    Answer main = http("GET", "/server.pl");
    // Each part must appear verbatim in the main page; the qwk links come from the broker itself,
    // and the exact form of two of them is pinned just below.
    for (const std::string& part :
         {std::string("https://127.0.0.3:8443/signin.html"), std::string("href=\"/go\""),
          broker->qwkSecureLink(), broker->qwkPort80Link(), broker->qwkIgnoreSslLink(),
          std::string("href=\"/logout.pl\""),
          std::string("<iframe id=\"frame\" src=\"https://127.0.0.5:8443/plain.html\"")}) {
        EXPECT_NE(main.body.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(broker->qwkSecureLink(),
              "qwk://127.0.0.3:8443/orvale.html?user=demo&password=pw&secure&global");
    EXPECT_EQ(broker->qwkPort80Link(), "qwk://127.0.0.3:80/orvale.html?user=demo&password=pw");
    Answer go = http("GET", "/go");
    EXPECT_EQ(go.status, 302);
    EXPECT_EQ(go.location, "https://127.0.0.3:8443/signin.html");
    // All three log-out spellings must answer 200.
    for (const char* path : {"/logout.pl", "/userlogout", "/Logout.pl"}) {
        EXPECT_EQ(http("GET", path).status, 200) << path;
    }
}

// xdg-open is looked up through PATH by env, as a program would start it, and the call is recorded
// by the StandInXdgOpen object. The test waits for the call because it may be recorded after env
// exits. The URL with a space must come back as one unchanged argument.
TEST(XdgOpen, RecordsWhatWouldHaveOpened) {
    zultest::StandInXdgOpen browser;
    zultest::ProgramRun run =
        zultest::runProgram("/usr/bin/env", {"env", "xdg-open", "https://127.0.0.5:8443/a b"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    ASSERT_TRUE(browser.waitForCalls(1, std::chrono::seconds(10)));
    EXPECT_EQ(browser.calls(), (std::vector<std::string>{"https://127.0.0.5:8443/a b"}));
}

} // namespace
