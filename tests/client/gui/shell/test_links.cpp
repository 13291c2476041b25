// Links in the product's own scheme as the web view's handler reads them:
// the server address they lead to, what they store in the session record,
// and what they are refused.
#include "client/gui/shell/ClientLinkMapping.h"
#include "client/gui/shell/ClientSession.h"
#include "client/gui/shell/ShellTest.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using shelltest::kError;
using shelltest::kWarning;

class Links : public shelltest::ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        setCurrentUsername("old-user");
        setCurrentPassword("old-pw");
        setBrokerUsername("old-broker-user");
        setBrokerPassword("old-broker-pw");
        setCurrentSessionIgnoreSSLErrorFlag(false);
    }
};

struct TargetCase {
    const char* name;
    const char* link;
    const char* target;
};

std::ostream& operator<<(std::ostream& os, const TargetCase& c) {
    return os << c.name;
}

class LinkTarget : public Links, public testing::WithParamInterface<TargetCase> {};

// The address carries scheme, host, port and path; never the link's query,
// user information or fragment.
TEST_P(LinkTarget, LeadsToTheServerAddress) {
    const TargetCase& c = GetParam();
    const QwkRequestDecision decision = decideQwkRequest(QUrl(c.link), "GET");
    ASSERT_EQ(decision.outcome, QwkRequestOutcome::Redirect) << dump();
    EXPECT_EQ(decision.target.toString(QUrl::FullyEncoded).toStdString(), c.target);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkTarget,
    testing::Values(
        TargetCase{"SecureWithPort", "qwk://host:8443/orvale.html?user=demo&secure&global",
                   "https://host:8443/orvale.html"},
        TargetCase{"NoSecureOtherPortIsHttps", "qwk://host:8443/orvale.html?user=demo",
                   "https://host:8443/orvale.html"},
        TargetCase{"NoPortIsHttps", "qwk://host/x", "https://host/x"},
        TargetCase{"Port80IsHttp", "qwk://host:80/x", "http://host:80/x"},
        TargetCase{"SecureFalseIsStillHttps", "qwk://host:80/x?secure=false", "https://host:80/x"},
        TargetCase{"NothingButTheAddress", "qwk://bob:pw@host:8443/a/b.html?user=u&x=1#frag",
                   "https://host:8443/a/b.html"},
        TargetCase{"EscapedPathStaysOnePath", "qwk://host/a%20b/c.html", "https://host/a%20b/c.html"}),
    [](const testing::TestParamInfo<TargetCase>& info) { return std::string(info.param.name); });

TEST_F(Links, UserBeforeUsernameAndTheFirstOfRepeatedItems) {
    decideQwkRequest(QUrl("qwk://host/?username=second&user=first&user=again&broker-user=b1&broker-user=b2"),
                     "GET");
    EXPECT_EQ(getSessionUser(), "first");
    EXPECT_EQ(getBrokerUser(), "b1");
    decideQwkRequest(QUrl("qwk://host/?username=only"), "GET");
    EXPECT_EQ(getSessionUser(), "only");
}

// "global" copies the session credentials as they stand after the link's
// own items, including those that were there before.
TEST_F(Links, GlobalCopiesTheSessionCredentials) {
    decideQwkRequest(QUrl("qwk://host/?global"), "GET");
    EXPECT_EQ(getBrokerUser(), "old-user");
    EXPECT_EQ(getBrokerPassword(), "old-pw");
    decideQwkRequest(QUrl("qwk://host/?user=demo&global"), "GET");
    EXPECT_EQ(getBrokerUser(), "demo");
    EXPECT_EQ(getBrokerPassword(), "old-pw");
}

struct PasswordCase {
    const char* name;
    const char* broker; // "" for none
    const char* link;
    bool accepted;
};

std::ostream& operator<<(std::ostream& os, const PasswordCase& c) {
    return os << c.name;
}

class LinkPassword : public Links, public testing::WithParamInterface<PasswordCase> {};

// A password from a link travels only where it cannot be read on the way:
// from an https broker's page to an https server.
TEST_P(LinkPassword, OnlyFromAnHttpsBrokerToAnHttpsServer) {
    const PasswordCase& c = GetParam();
    if (*c.broker != '\0') {
        ASSERT_TRUE(setBrokerURL(c.broker));
    }
    const QwkRequestDecision decision = decideQwkRequest(QUrl(c.link), "GET");
    // The rest of the link applies and the redirect happens either way.
    ASSERT_EQ(decision.outcome, QwkRequestOutcome::Redirect);
    EXPECT_EQ(getSessionUser(), "demo");
    EXPECT_EQ(getSessionPassword(), c.accepted ? "pw" : "old-pw");
    EXPECT_EQ(getBrokerPassword(), c.accepted ? "bpw" : "old-broker-pw");
    for (const char* item : {"password", "broker-password"}) {
        EXPECT_EQ(logged(std::string("Broker URL defines '") + item +
                             "' parameter, which is only accepted over https client/broker connection.",
                         kError),
                  !c.accepted);
        EXPECT_EQ(logged(std::string("Ignoring '") + item + "' parameter.", kError), !c.accepted);
    }
    EXPECT_EQ(logged("Setting user password in query"), c.accepted);
    // The values themselves never reach the log.
    EXPECT_FALSE(logged("=pw")) << dump();
    EXPECT_FALSE(logged("bpw")) << dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkPassword,
    testing::Values(PasswordCase{"NoBroker", "",
                                 "qwk://host:8443/x?user=demo&password=pw&broker-password=bpw&secure", false},
                    PasswordCase{"HttpBroker", "http://broker.example/",
                                 "qwk://host:8443/x?user=demo&password=pw&broker-password=bpw&secure", false},
                    PasswordCase{"HttpsBrokerHttpTarget", "https://broker.example/",
                                 "qwk://host:80/x?user=demo&password=pw&broker-password=bpw", false},
                    PasswordCase{"HttpsBrokerHttpsTarget", "https://broker.example/",
                                 "qwk://host:80/x?user=demo&password=pw&broker-password=bpw&secure", true},
                    PasswordCase{"HttpsBrokerDefaultHttps", "https://broker.example/",
                                 "qwk://host/x?user=demo&password=pw&broker-password=bpw", true}),
    [](const testing::TestParamInfo<PasswordCase>& info) { return std::string(info.param.name); });

// Values arrive as typed: "%", "+" and "&" are not left half-decoded.
TEST_F(Links, ValuesAreReadFullyDecoded) {
    ASSERT_TRUE(setBrokerURL("https://broker.example/"));
    decideQwkRequest(QUrl("qwk://host/x?user=a+b%20c&password=a%26b%25c%2Bd"), "GET");
    EXPECT_EQ(getSessionUser(), "a+b c");
    EXPECT_EQ(getSessionPassword(), "a&b%c+d");
}

// Only the user's own setting switches certificate checks off.
TEST_F(Links, IgnoreSSLErrorChangesNothing) {
    for (const char* link :
         {"qwk://host/?ignoreSSLError", "qwk://host/?ignoreSSLError=0", "qwk://host/?ignoreSSLError=true"}) {
        capture->channel().clear();
        ASSERT_EQ(decideQwkRequest(QUrl(link), "GET").outcome, QwkRequestOutcome::Redirect);
        EXPECT_FALSE(getSessionIgnoreSSLErrors()) << link;
        EXPECT_TRUE(logged("Ignoring 'ignoreSSLError' parameter.", kWarning)) << dump();
    }
}

struct RefusedCase {
    const char* name;
    const char* url;
    const char* method;
    QwkRequestOutcome outcome;
    const char* line; // expected error line, or ""
};

std::ostream& operator<<(std::ostream& os, const RefusedCase& c) {
    return os << c.name;
}

class LinkRefused : public Links, public testing::WithParamInterface<RefusedCase> {};

TEST_P(LinkRefused, ChangesNothing) {
    const RefusedCase& c = GetParam();
    ASSERT_TRUE(setBrokerURL("https://broker.example/"));
    const QwkRequestDecision decision = decideQwkRequest(QUrl(c.url), c.method);
    EXPECT_EQ(decision.outcome, c.outcome);
    EXPECT_TRUE(decision.target.isEmpty());
    EXPECT_EQ(getSessionUser(), "old-user");
    EXPECT_EQ(getSessionPassword(), "old-pw");
    EXPECT_EQ(getBrokerUser(), "old-broker-user");
    if (*c.line != '\0') {
        EXPECT_TRUE(logged(c.line, kError)) << dump();
    }
    EXPECT_FALSE(logged("secret")) << dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkRefused,
    testing::Values(RefusedCase{"Post", "qwk://host/x?user=u&password=secret&global", "POST",
                                QwkRequestOutcome::RequestDenied, ""},
                    RefusedCase{"Head", "qwk://host/x?user=u&password=secret", "HEAD",
                                QwkRequestOutcome::RequestDenied, ""},
                    RefusedCase{
                        "OtherScheme", "https://host/x?user=u&password=secret", "GET",
                        QwkRequestOutcome::UrlNotFound,
                        "ProtocolHandler: Unsupported scheme 'https://host/x?user=-----&password=-----'"},
                    RefusedCase{"Invalid", "qwk://ho st/x?user=u&password=secret", "GET",
                                QwkRequestOutcome::UrlNotFound, "ProtocolHandler: Invalid URL '"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

} // namespace
