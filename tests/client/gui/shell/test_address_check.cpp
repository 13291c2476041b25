// The connect dialog's address check against loopback servers: the
// server's own page, a broker, neither, nothing, and a check cancelled
// while its server keeps silent. Broker cases use the stand-in broker on
// 127.0.0.2's default ports and skip without the right to bind them.
#include "client/gui/shell/ClientAddressCheck.h"
#include "client/gui/shell/ClientSession.h"
#include "client/gui/shell/ShellTest.h"
#include "support/LoopbackTcpServices.h"
#include "support/PageServer.h"
#include "support/StandInBroker.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

using zultest::CannedPage;
using zultest::PageServer;

namespace {

using shelltest::kWarning;

class AddressCheck : public shelltest::SessionTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        pair = zultest::loopbackServersKeyPair(shelltest::trustedTestAuthority());
    }
    void startBroker() {
        std::string reason;
        if (!zultest::canBindPort443(reason)) {
            GTEST_SKIP() << reason;
        }
        zultest::StandInBroker::Options options;
        options.tls = &pair;
        broker.reset(new zultest::StandInBroker(options));
    }
    zultest::KeyPair pair;
    std::unique_ptr<zultest::StandInBroker> broker;
};

TEST_F(AddressCheck, ServerPageIsAServerWhereTheRedirectsEnded) {
    PageServer first;
    PageServer second(zultest::LoopbackHttpServer::Options{"127.0.0.3", 0, &pair});
    second.serverPage("/signin.html");
    first.redirect("/moved", 302, second.url("/signin.html"));
    AddressCheckResult result = checkAddress(first.url("/moved"), DownloadLimits());
    EXPECT_EQ(result.kind, AddressCheckResult::Server) << dump();
    EXPECT_EQ(result.finalAddress, second.url("/signin.html"));
    // The check leaves the session record to the dialog.
    EXPECT_TRUE(getSessionServerURL().isEmpty());
}

TEST_F(AddressCheck, PageWithoutMarkerAndNoBrokerIsNeither) {
    PageServer server;
    server.page("/plain.html", CannedPage{200, {}, "<html>plain</html>", false});
    AddressCheckResult result = checkAddress(server.url("/plain.html"), DownloadLimits());
    EXPECT_EQ(result.kind, AddressCheckResult::Neither) << dump();
    EXPECT_TRUE(logged("URL is not a Orvale server URL")) << dump();
}

TEST_F(AddressCheck, NothingThereIsUnreachable) {
    zultest::RefusingPort refusing;
    AddressCheckResult result =
        checkAddress("http://127.0.0.1:" + std::to_string(refusing.port()) + "/", DownloadLimits());
    EXPECT_EQ(result.kind, AddressCheckResult::Unreachable);
    EXPECT_EQ(result.finalAddress, "");
}

TEST_F(AddressCheck, CancelEndsACheckWhoseServerIsSilent) {
    zultest::RawTcpServer silent("", true);
    DownloadCanceller canceller;
    DownloadLimits limits;
    limits.stepTimeout = std::chrono::minutes(10);
    limits.total = std::chrono::minutes(10);
    limits.canceller = &canceller;
    std::thread cancel([&] {
        for (int i = 0; i < 1000 && silent.requests().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        canceller.cancel();
    });
    AddressCheckResult result = checkAddress(silent.url("/"), limits);
    cancel.join();
    EXPECT_EQ(result.kind, AddressCheckResult::Cancelled);
}

struct BrokerCase {
    const char* name;
    zultest::StandInBroker::ProbeAnswer probe;
    AddressCheckResult::Kind kind;
    bool warned;
};

std::ostream& operator<<(std::ostream& os, const BrokerCase& c) {
    return os << c.name;
}

class BrokerCheck : public AddressCheck, public testing::WithParamInterface<BrokerCase> {};

TEST_P(BrokerCheck, ProbeAnswerDecides) {
    const BrokerCase& c = GetParam();
    startBroker();
    if (IsSkipped()) {
        return;
    }
    broker->setProbeAnswer(c.probe);
    AddressCheckResult result = checkAddress("127.0.0.2", DownloadLimits());
    EXPECT_EQ(result.kind, c.kind) << dump();
    EXPECT_EQ(result.finalAddress, "https://127.0.0.2:443/");
    EXPECT_EQ(logged("Broker is not operational, still allowing connection", kWarning), c.warned);
    // The sign-in page, then the probe; nothing is signed in.
    EXPECT_TRUE(broker->signIns().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokerCheck,
    testing::Values(BrokerCase{"Okay", zultest::StandInBroker::ProbeAnswer::Okay, AddressCheckResult::Broker,
                               false},
                    BrokerCase{"ProductNameOnly", zultest::StandInBroker::ProbeAnswer::ProductNameOnly,
                               AddressCheckResult::Broker, true},
                    BrokerCase{"NotFound", zultest::StandInBroker::ProbeAnswer::NotFound,
                               AddressCheckResult::Neither, false},
                    BrokerCase{"ServerError", zultest::StandInBroker::ProbeAnswer::ServerError,
                               AddressCheckResult::Neither, false}),
    [](const testing::TestParamInfo<BrokerCase>& info) { return std::string(info.param.name); });

} // namespace
