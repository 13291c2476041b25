// USB forwarding end to end through the real program, with the stand-ins of
// the USB-sharing software: the module library and the helper "vhproxy"
// beside a copy of the program (whose directory is where it looks for
// them), the sharing server's program under the install root. The helper's
// port 7679 is fixed: these tests hold the port7679 resource lock, and
// every helper started is ended by its pid.
#include "e2e/ClientUnderTest.h"

#include "support/LoopbackTcpServices.h"
#include "support/VHTestSupport.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zultest::ClientUnderTest;
using zultest::StandInTunnel;

constexpr auto device = &zultest::vhHelperDevice;

// One list reply of the helper that stays.
std::string listReply(const std::vector<std::string>& devices) {
    return zultest::vhHelperListReply(devices);
}
std::string scenario(const std::string& list, const std::string& extra = "") {
    return zultest::vhHelperScenario({list}, extra);
}

Poco::JSON::Object::Ptr parse(const std::string& text) {
    try {
        return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
    } catch (const Poco::Exception&) {
        return nullptr;
    }
}

// The program copied beside the helper stand-in and the module library, the
// sharing server's program under an install root, and the user's settings
// that switch forwarding on.
class UsbForwarding : public testing::Test {
protected:
    void SetUp() override {
        m_program =
            zultest::copyProgram(ClientUnderTest::builtProgram(), m_sandbox.appDir(), "orvale-client");
        zultest::copyProgram(zultest::vhModuleDir("full") + "/libVirtualHereServer.so", m_sandbox.appDir(),
                             "libVirtualHereServer.so", 0755);
        m_installRoot = m_dir.makeDir("Applications");
        zultest::copyProgram(zultest::standInProgram(),
                             m_dir.makeDir("Applications/KestovaServerUniversal.app/Contents/MacOS"),
                             "vhusbdosx");
    }

    ClientUnderTest::Options options(uint16_t serverPort) {
        ClientUnderTest::Options options;
        options.program = m_program;
        options.clientSettings = "<VirtualHere><Enabled>true</Enabled><InstallRoot>" + m_installRoot +
                                 "</InstallRoot><ServerPort>" + std::to_string(serverPort) +
                                 "</ServerPort><ClientPort>17571</ClientPort></VirtualHere>";
        return options;
    }

    size_t helperRequests(int type) {
        size_t n = 0;
        for (const std::string& request : m_sandbox.requests()) {
            n += request.find("\"type\":" + std::to_string(type)) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    // What the page relayed from the bridge, of one type.
    static std::vector<std::string> fromBridge(zultest::StandInServer& server, int type) {
        std::vector<std::string> found;
        for (const std::string& text : server.channelMessages()) {
            Poco::JSON::Object::Ptr message = parse(text);
            if (message && message->optValue<int>("type", -1) == type) {
                found.push_back(text);
            }
        }
        return found;
    }

    zultest::VHHelperSandbox m_sandbox;
    zultest::TempDir m_dir;
    std::string m_program;
    std::string m_installRoot;
};

TEST_F(UsbForwarding, DevicesReachThePageAndABindReachesTheServerInOrder) {
    // The local sharing server's port, reached through the USB tunnel.
    zultest::TcpEchoService echo;
    m_sandbox.setScenario(scenario(listReply({device("a.1", "Key A", 0), device("b.2", "Key B", 1)})));
    ClientUnderTest run(options(echo.port()));
    ASSERT_TRUE(run.start()) << run.diagnostics();
    zultest::StandInServer& server = run.server();
    const Poco::JSON::Object::Ptr agent = server.pages().waitForReport("useragent", 1s);
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->getValue<std::string>("usb"), "USB") << agent->getValue<std::string>("userAgent");
    EXPECT_NE(run.log().find("VirtualHere USB integration enabled"), std::string::npos) << run.diagnostics();

    // The client-id message opens the USB tunnel; the helper hears of it.
    std::unique_ptr<StandInTunnel> tunnel = server.waitForTunnel(30s);
    ASSERT_TRUE(tunnel) << run.diagnostics();
    EXPECT_EQ(tunnel->path,
              "/ws/tunnel/" + server.clientId() + "/0/VHTun-1/" + std::to_string(echo.port()) + "/17571");
    EXPECT_TRUE(zultest::waitUntil([&] { return helperRequests(334) == 1; }, 30s)) << run.diagnostics();

    // The device lists reach the page.
    ASSERT_TRUE(zultest::waitUntil([&] { return fromBridge(server, 325).size() >= 2; }, 30s))
        << run.diagnostics();
    for (const std::string& list : fromBridge(server, 325)) {
        EXPECT_NE(list.find("\"VHDevAddress\":\"a.1\""), std::string::npos) << list;
        EXPECT_NE(list.find("\"VHDevAddress\":\"b.2\""), std::string::npos) << list;
    }

    // The page binds a key; the helper answers with the updated list, then
    // reports it bound: the server hears the bind, then that it is bound.
    m_sandbox.setScenario(
        scenario(listReply({device("a.1", "Key A", 1), device("b.2", "Key B", 1)}),
                 R"("bind":)" + listReply({device("a.1", "Key A", 3), device("b.2", "Key B", 1)})));
    ASSERT_TRUE(server.sendToPage(R"({"type":326,"VHDevAddress":"a.1"})"));
    ASSERT_TRUE(server.waitForControlMessage(326, -1, 30s)) << run.diagnostics();
    m_sandbox.setScenario(scenario(listReply({device("a.1", "Key A", 2), device("b.2", "Key B", 1)})));
    ASSERT_TRUE(server.waitForControlMessage(332, -1, 30s)) << run.diagnostics();
    std::vector<int> order;
    for (const zultest::ControlMessage& message : server.controlMessages()) {
        if (message.type == 326 || message.type == 332) {
            Poco::JSON::Object::Ptr object = parse(message.text);
            ASSERT_TRUE(object) << message.text;
            EXPECT_EQ(object->optValue<std::string>("VHDevAddress", ""), "a.1") << message.text;
            EXPECT_EQ(object->optValue<std::string>("VHDevPrettyName", ""), "Key A") << message.text;
            order.push_back(message.type);
        }
    }
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), 326);
    EXPECT_EQ(order.back(), 332);
    EXPECT_TRUE(fromBridge(server, 326).size() >= 1u) << "the page gets the bind's reply";
    // The session goes on.
    ASSERT_TRUE(server.waitForVideoConnection(0, 30s));
    const size_t frames = server.sentFrames(0).size();
    EXPECT_TRUE(server.waitForSentFrames(0, frames + 10, 30s));
}

TEST_F(UsbForwarding, ASilentHelperEndsInUsbReportedUnavailableWhileTheSessionGoesOn) {
    // The helper takes every request and never answers: every exchange
    // with it runs into its time limit.
    m_sandbox.setScenario(
        scenario(listReply({device("a.1", "Key A", 0)}), R"("misbehave":{"*":{"mode":"noReply"}})"));
    // The half minute of the helper's time limits needs the stream only to
    // go on: a few pictures a second.
    ClientUnderTest::Options slow = options(17570);
    slow.frameRate = 4;
    ClientUnderTest run(slow);
    ASSERT_TRUE(run.start()) << run.diagnostics();
    zultest::StandInServer& server = run.server();
    ASSERT_TRUE(server.waitForVideoConnection(0, 60s)) << run.diagnostics();

    // After its relaunches the client gives up on the helper and tells the
    // page; a hang guard ten times above the half minute that takes.
    const std::string unavailable = "Please restart the client to reenable USB support.";
    ASSERT_TRUE(zultest::waitUntil(
        [&] {
            for (const std::string& text : server.channelMessages()) {
                if (text.find(unavailable) != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        300s))
        << run.diagnostics();
    EXPECT_NE(run.log().find("vhproxy stopped, disabling VirtualHere support."), std::string::npos)
        << run.diagnostics();
    for (const std::string& list : fromBridge(server, 325)) {
        EXPECT_EQ(list.find("VHDevList"), std::string::npos) << "a silent helper lists no device: " << list;
    }

    // The session went on all along and still does.
    constexpr int kCentreX = zultest::TestPageLayout::kCanvasCentreX;
    constexpr int kCentreY = zultest::TestPageLayout::kCanvasCentreY;
    EXPECT_TRUE(run.waitForChangingStream(0, kCentreX, kCentreY))
        << run.savePicture("silenthelper") << run.diagnostics();
    EXPECT_EQ(server.pages().reports("bridge").size(), 1u) << "the connection never dropped";
    int exitCode = 0;
    EXPECT_FALSE(run.program().waitExit(exitCode, 10ms)) << "ended with " << exitCode;
}

} // namespace
