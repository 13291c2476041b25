// Server and broker recognition against loopback page servers. A broker
// answers on the default port of its own loopback address (each case takes
// a different one, so cases may run side by side); binding port 443 or 80
// needs root or a low unprivileged-port start, and those cases skip
// otherwise.
#include "client/gui/shell/ClientServerRecognition.h"
#include "client/gui/shell/ClientSession.h"
#include "client/gui/shell/ShellTest.h"
#include "common/config/ClientConfig.h"
#include "support/PageServer.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ostream>

using zultest::CannedPage;
using zultest::PageServer;

namespace {

using shelltest::kError;
using shelltest::kWarning;

using Recognition = shelltest::SessionTest;

// ---- Server pages -------------------------------------------------------------------

TEST_F(Recognition, ServerPageIsKnownByItsMarker) {
    std::string marker = kServerPageMarker;
    ASSERT_EQ(marker.size(), 53u);
    std::string oneDigitLowered = marker;
    oneDigitLowered[oneDigitLowered.find('E')] = 'e';

    PageServer server;
    std::string page = "<html>" + marker + "</html>";
    EXPECT_TRUE(isServerURL(server.url("/"), page));
    page = "<html>" + oneDigitLowered + "</html>";
    EXPECT_FALSE(isServerURL(server.url("/"), page));
    // A page in hand is never fetched again.
    EXPECT_TRUE(server.http().requests().empty());

    EXPECT_TRUE(isServerURL(QString::fromStdString("<p>" + marker)));
    EXPECT_FALSE(isServerURL(QString::fromStdString(oneDigitLowered)));
    EXPECT_FALSE(isBrokerURL(QString("CB_IS_OKAY Leostream")));
}

TEST_F(Recognition, EmptyPageIsFetchedFirst) {
    PageServer server;
    server.serverPage("/desk/");
    std::string page;
    EXPECT_TRUE(isServerURL(server.url("/desk/"), page)) << dump();
    EXPECT_EQ(page, zultest::serverPageHtml());

    std::string missing;
    EXPECT_FALSE(isServerURL(server.url("/nothing"), missing));
    EXPECT_EQ(missing, "");
}

// ---- Broker probe ----------------------------------------------------------------------

struct ProbeCase {
    const char* name;
    int slot; // the case's own loopback address
    int status;
    const char* answer;
    bool broker;
    bool warned; // "not operational" warning
};

std::ostream& operator<<(std::ostream& os, const ProbeCase& c) {
    return os << c.name;
}

class Broker : public Recognition {
protected:
    void SetUp() override {
        std::string reason;
        if (!zultest::canBindPort443(reason)) {
            GTEST_SKIP() << reason;
        }
        Recognition::SetUp();
        certificates = &shelltest::trustedTestAuthority();
    }
    static std::string address(int slot) { return "127.0.15." + std::to_string(20 + slot); }
    zultest::TestCertificates* certificates = nullptr;
};

class BrokerProbe : public Broker, public testing::WithParamInterface<ProbeCase> {};

// Only the probe's answer counts: the page the caller already holds mentions
// the broker product, which must not make the address a broker.
TEST_P(BrokerProbe, AnswerDecides) {
    const ProbeCase& c = GetParam();
    const std::string host = address(c.slot);
    zultest::KeyPair pair = certificates->signedFor("broker", {"localhost"}, {host});
    PageServer broker(zultest::LoopbackHttpServer::Options{host, 443, &pair});
    broker.page("/index.pl", CannedPage{c.status, {}, c.answer, false});

    std::string page = "<html>Sign in with your leostream account</html>";
    const std::string before = page;
    // The address's own port is not where the probe goes.
    EXPECT_EQ(isBrokerURL("https://" + host + ":8443/portal/", page), c.broker) << dump();
    auto requests = broker.http().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/index.pl?action=is_alive");
    if (c.status == 200) {
        EXPECT_EQ(page, before + c.answer);
    }
    EXPECT_EQ(logged("Broker is not operational, still allowing connection", kWarning), c.warned) << dump();
    if (c.status == 404) {
        EXPECT_TRUE(
            logged("Can't access potential broker url: https://" + host + "/index.pl?action=is_alive"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokerProbe,
    testing::Values(ProbeCase{"Okay", 0, 200, "CB_IS_OKAY", true, false},
                    ProbeCase{"ProductName", 1, 200, "<title>Leostream Connect</title>", true, true},
                    ProbeCase{"ProductNameLowerCase", 2, 200, "powered by leostream", true, true},
                    ProbeCase{"OkayAndName", 3, 200, "CB_IS_OKAY Leostream", true, false},
                    ProbeCase{"Forbidden", 4, 403, "CB_IS_OKAY", true, false},
                    ProbeCase{"Neither", 5, 200, "<html>hello</html>", false, false},
                    ProbeCase{"NotFound", 6, 404, "CB_IS_OKAY", false, false}),
    [](const testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

TEST_F(Broker, AddressWithoutSchemeIsProbedOverHttps) {
    const std::string host = address(10);
    zultest::KeyPair pair = certificates->signedFor("broker", {"localhost"}, {host});
    PageServer broker(zultest::LoopbackHttpServer::Options{host, 443, &pair});
    broker.page("/index.pl", CannedPage{200, {}, "CB_IS_OKAY", false});
    std::string page;
    EXPECT_TRUE(isBrokerURL(host + "/portal", page)) << dump();
    EXPECT_TRUE(logged("Defaulting URL to 'https://', please specify protocol next time."));
    EXPECT_EQ(page, "CB_IS_OKAY");
}

TEST_F(Broker, HttpAddressIsProbedOnPort80) {
    const std::string host = address(11);
    PageServer broker(zultest::LoopbackHttpServer::Options{host, 80, nullptr});
    broker.page("/index.pl", CannedPage{200, {}, "CB_IS_OKAY", false});
    std::string page;
    EXPECT_TRUE(isBrokerURL("http://" + host + ":9090/", page)) << dump();
    EXPECT_EQ(broker.http().requests().size(), 1u);
}

// A broker host that trickles its answer cannot hold the caller: the whole
// probe has a limit (small here; the test's time-out is the hang guard).
TEST_F(Broker, TricklingBrokerIsGivenUp) {
    const std::string host = address(12);
    zultest::KeyPair pair = certificates->signedFor("broker", {"localhost"}, {host});
    PageServer broker(zultest::LoopbackHttpServer::Options{host, 443, &pair});
    broker.trickle("/index.pl", std::chrono::milliseconds(100));
    DownloadLimits limits;
    limits.total = std::chrono::milliseconds(1500);
    std::string page;
    EXPECT_FALSE(isBrokerURL("https://" + host + "/", page, limits));
    EXPECT_EQ(page, "");
    EXPECT_TRUE(logged("Can't access potential broker url: https://" + host + "/index.pl?action=is_alive"))
        << dump();
}

TEST_F(Recognition, UnusableAddressIsNoBroker) {
    std::string page;
    EXPECT_FALSE(isBrokerURL("ftp://bob:s3cret@broker.example/", page));
    EXPECT_TRUE(logged(
        "Can't validate url ftp://broker.example/, error Only https and http URLs are supported.", kError))
        << dump();
    EXPECT_FALSE(logged("s3cret"));
}

// ---- Broker host -------------------------------------------------------------------

struct HostCase {
    const char* url;
    bool brokerHost;
};

std::ostream& operator<<(std::ostream& os, const HostCase& c) {
    return os << c.url;
}

class BrokerHost : public Recognition, public testing::WithParamInterface<HostCase> {};

TEST_P(BrokerHost, BrokerPagesAreTheBrokersAndServerPagesTheServers) {
    ASSERT_TRUE(setBrokerURL("https://broker.example/portal/"));
    QUrl url(QString(GetParam().url));
    EXPECT_EQ(isBrokerHost(url), GetParam().brokerHost);
    EXPECT_EQ(navigationRequestValidBroker(url), GetParam().brokerHost);
    EXPECT_EQ(logged("Allowing navigation.  Url from broker server: broker.example"), GetParam().brokerHost);
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokerHost,
                         testing::Values(HostCase{"https://broker.example/", true},
                                         HostCase{"https://broker.example:8443/any/page.html", true},
                                         HostCase{"https://broker.example/signin.html.old", true},
                                         HostCase{"https://broker.example/signin.html", false},
                                         HostCase{"https://broker.example/x/y/signout.html", false},
                                         HostCase{"https://broker.example/orvale.html", false},
                                         HostCase{"https://other.example/", false}, HostCase{"", false}));

TEST_F(Recognition, NoBrokerHostWithoutABroker) {
    EXPECT_FALSE(isBrokerHost(QUrl(QString("https://broker.example/"))));
    EXPECT_FALSE(navigationRequestValidBroker(QUrl(QString("https://broker.example/"))));
}

TEST_F(Recognition, SpecPageOfAUrlIsJudgedOnItsDecodedPath) {
    EXPECT_TRUE(pathNamesPage(QUrl(QString("https://h/a/signin.html?x=1")), "signin.html"));
    EXPECT_TRUE(pathNamesPage(QUrl(QString("https://h/a%2Fsignin.html")), "signin.html"));
    EXPECT_FALSE(pathNamesPage(QUrl(QString("https://h/a/signin.html/")), "signin.html"));
}

} // namespace
