// USB forwarding as the native start-up brings it up: the test module
// library in the application directory and the stand-in helper "vhproxy"
// beside it, the start-up's verdict on the module, and then the whole path
// through the real js-bridge, native client and server proxy against the
// stand-in workstation server: the USB tunnel, the device lists for the
// page, the server's notifications and requests, bytes through the tunnel,
// and a quit while the helper has gone silent.
//
// One start-up per test process; the helper's port 7679 is held under the
// port7679 resource lock, and every helper started is ended by its pid.
#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/NativeClientVHSupport.h"
#include "client/NativeClient/SimpleWebSocketServer.h"
#include "common/config/ZulBaseConfig.h"
#include "common/virtualhere/VHSupport.h"
#include "support/LogCapture.h"
#include "support/LoopbackTcpServices.h"
#include "support/ProcessHelpers.h"
#include "support/ScriptedPage.h"
#include "support/VHTestSupport.h"
#include "support/standin/StandInServer.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using zul::NativeClientVHSupport;
using zultest::StandInServer;
using zultest::StandInTunnel;
using namespace std::chrono_literals;

namespace {

const std::string kStatus = zultest::vhHelperStatus();
constexpr auto device = &zultest::vhHelperDevice;

// One list reply of the helper that stays.
std::string listReply(const std::vector<std::string>& devices) {
    return zultest::vhHelperListReply(devices);
}
std::string scenario(const std::string& list, const std::string& extra = "") {
    return zultest::vhHelperScenario({list}, extra);
}

Poco::JSON::Object::Ptr parse(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

class VHStartup : public ::testing::Test {
protected:
    void SetUp() override {
        home = dir.makeDir("home");
        setenv("HOME", home.c_str(), 1);
        logFile = dir.file("client.log");
        // The sharing server's program, which the module's initialisation
        // looks for under the install root.
        installRoot = dir.makeDir("Applications");
        zultest::copyProgram(zultest::standInProgram(),
                             dir.makeDir("Applications/KestovaServerUniversal.app/Contents/MacOS"),
                             "vhusbdosx");
        zultest::copyProgram(zultest::vhModuleDir("full") + "/libVirtualHereServer.so", sandbox.appDir(),
                             "libVirtualHereServer.so", 0755);
        sandbox.setScenario(scenario(listReply({})));
        NativeClientVHSupport::setPollPeriodMs(150);
        NativeClientVHSupport::setLaunchChecks(zultest::kPatientLaunchChecks);
    }
    void TearDown() override {
        NativeClientVHSupport::stop();
        NativeClientVHSupport::setLaunchChecks(0);
        unsetenv("FAKE_VH_VERSION");
    }

    // The user's configuration file: forwarding switched on or off, the
    // install root, and more settings of the VirtualHere group.
    void userFile(bool enabled, const std::string& more = "") {
        zultest::writeFile(home + "/orvale-client.xml",
                           std::string("<config><Client><VirtualHere><Enabled>") +
                               (enabled ? "true" : "false") + "</Enabled><InstallRoot>" + installRoot +
                               "</InstallRoot>" + more + "</VirtualHere></Client></config>\n");
    }
    // The native start-up with the sandbox as the application directory.
    bool start() {
        args = {"orvale-client", "--logFile=" + logFile, "--logLevel=debug"};
        argv.clear();
        for (std::string& arg : args) {
            argv.push_back(&arg[0]);
        }
        argv.push_back(nullptr);
        return zul::NativeClient::initializeInstance("Orvale Client test started", "orvale-client",
                                                     sandbox.appDir(), static_cast<int>(args.size()),
                                                     argv.data());
    }
    std::string log() { return zultest::readFile(logFile); }
    size_t logged(const std::string& text) {
        size_t n = 0;
        for (const std::string& line : zultest::splitLines(log())) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    size_t helperRequests(int type) {
        size_t n = 0;
        for (const std::string& request : sandbox.requests()) {
            n += request.find("\"type\":" + std::to_string(type)) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    zultest::VHHelperSandbox sandbox;
    zultest::TempDir dir;
    std::string home;
    std::string installRoot;
    std::string logFile;
    std::vector<std::string> args;
    std::vector<char*> argv;
};

// ---- The start-up's USB step ----------------------------------------------------------

struct StepCase {
    const char* name;
    bool enabled;        // Client.VirtualHere.Enabled
    const char* version; // the module's version, "" for the default 14.0.0
    bool forwardingOn;   // expected: forwarding runs, the helper started once
    const char* line;    // expected line
    uint32_t error;      // expected error code of the native client
};

void PrintTo(const StepCase& c, std::ostream* out) {
    *out << c.name;
}

class VHStartupStep : public VHStartup, public ::testing::WithParamInterface<StepCase> {};

TEST_P(VHStartupStep, DecidesOnTheModuleAndStartsTheHelperOnce) {
    const StepCase& c = GetParam();
    if (*c.version) {
        setenv("FAKE_VH_VERSION", c.version, 1);
    }
    // The setting is kept for stored files; the version rule holds whatever
    // it says.
    userFile(c.enabled, "<IgnoreVersionMismatch>true</IgnoreVersionMismatch>");
    ASSERT_TRUE(start()) << log();

    EXPECT_EQ(logged(c.line), 1u) << log();
    EXPECT_EQ(zul::g_bVirtualHereCurrentlyEnabled.load(), c.forwardingOn);
    EXPECT_EQ(zul::NativeClient::getError(), c.error);
    // Registered only once forwarding came up in the initialisation.
    EXPECT_EQ(zul::ZulBaseConfig::getConfigEntry("Client.VirtualHere.IgnoreVersionMismatch") != nullptr,
              c.enabled)
        << log();
    {
        zul::ZulScopedLock lock(&zul::s_vhThreadMutex);
        EXPECT_EQ(zul::g_nativeClientVHThread != nullptr, c.forwardingOn) << "the polling thread";
    }
    if (c.forwardingOn) {
        EXPECT_EQ(logged("VirtualHere USB integration enabled"), 1u);
        ASSERT_TRUE(sandbox.waitForStarted(1)) << log();
        // The start-up launched and checked it; nothing launched a second.
        EXPECT_EQ(sandbox.startedPids().size(), 1u);
        EXPECT_EQ(logged("Launching vhproxy"), 1u) << log();
        // A second start would have looked for the running helper again.
        EXPECT_EQ(logged("Found running vhproxy"), 0u) << log();
    } else {
        EXPECT_EQ(logged("VirtualHere USB integration enabled"), 0u);
        EXPECT_TRUE(sandbox.startedPids().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VHStartupStep,
    ::testing::Values(StepCase{"SwitchedOff", false, "", false, "VirtualHere USB integration not enabled", 0},
                      StepCase{"OtherMinorVersion", true, "14.1.0", false,
                               "Library mismatch: Disabling VirtualHere integration", 1},
                      StepCase{"OtherMajorVersion", true, "13.0.0", false,
                               "Library mismatch: Disabling VirtualHere integration", 1},
                      StepCase{"LaterPatchLevel", true, "14.0.9", true, "VirtualHere USB integration enabled",
                               0}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

TEST_F(VHStartup, ALibraryMismatchIsAWarningForTheVHComponent) {
    setenv("FAKE_VH_VERSION", "13.2.0", 1);
    userFile(true);
    ASSERT_TRUE(start());
    std::string line;
    for (const std::string& each : zultest::splitLines(log())) {
        if (each.find("Library mismatch: Disabling VirtualHere integration") != std::string::npos) {
            line = each;
        }
    }
    ASSERT_FALSE(line.empty()) << log();
    EXPECT_NE(line.find(":WW:"), std::string::npos) << "a warning: " << line;
    EXPECT_TRUE(zul::NativeClient::hasError(1));
}

// ---- End to end through the real proxy ---------------------------------------------------

TEST_F(VHStartup, UsbForwardingEndToEndThroughTheRealProxy) {
    zultest::ScopedSigpipeBlock sigpipe;
    // The local sharing server's port, reached through the USB tunnel.
    zultest::TcpEchoService echo;
    const std::string serverPort = std::to_string(echo.port());
    userFile(true, "<ServerPort>" + serverPort + "</ServerPort><ClientPort>17571</ClientPort>");
    sandbox.setScenario(scenario(
        listReply({device("a.1", "Key A", 0), device("b.2", "Key B", 1), device("m.1", "Mouse", 1)})));
    ASSERT_TRUE(start()) << log();
    ASSERT_EQ(logged("VirtualHere USB integration enabled"), 1u) << log();

    zultest::ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    ASSERT_TRUE(zul::NativeClient::getInstance()->startThread(-1));
    zul::SimpleWebSocketServer bridge;
    ASSERT_TRUE(bridge.start());
    std::unique_ptr<StandInServer> server(new StandInServer());
    server->handToClient();
    zul::NativeClient::setServer(server->publicHost());
    zul::NativeClient::updateCurrentNonce();
    std::unique_ptr<zultest::ScriptedPage> page(new zultest::ScriptedPage(
        zul::SimpleWebSocketServer::m_webBridgePort,
        "/ws/desktop/" + server->clientId() + "/" + zul::NativeClient::getCurrentNonce()));

    // The client-id message (this client is host) opens the USB tunnel, and
    // the helper hears that it stands.
    ASSERT_TRUE(page->send(server->clientIdMessage()));
    auto features = page->waitForType(960);
    ASSERT_TRUE(features) << capture.channel().dump();
    EXPECT_NE(features->getValue<int>("NativeClientFeatures") & 0x40, 0) << "USB forwarding is offered";
    std::unique_ptr<StandInTunnel> tunnel = server->waitForTunnel();
    ASSERT_TRUE(tunnel) << capture.channel().dump();
    EXPECT_EQ(tunnel->path, "/ws/tunnel/" + server->clientId() + "/0/VHTun-1/" + serverPort + "/17571");
    EXPECT_TRUE(zultest::waitUntil([&] { return helperRequests(334) == 1; })) << capture.channel().dump();

    // Bytes the server's end sends through the tunnel reach the local
    // service and come back unchanged.
    std::string bytes;
    for (int i = 0; i < 3000; ++i) {
        bytes += static_cast<char>(i * 7 + i / 256);
    }
    ASSERT_TRUE(tunnel->sendTunnelFrame(StandInTunnel::kOpen, 7));
    ASSERT_TRUE(tunnel->sendTunnelFrame(StandInTunnel::kData, 7, bytes.substr(0, 1000)));
    ASSERT_TRUE(tunnel->sendTunnelFrame(StandInTunnel::kData, 7, bytes.substr(1000)));
    std::string echoed;
    while (echoed.size() < bytes.size()) {
        StandInTunnel::Frame frame;
        ASSERT_TRUE(tunnel->receiveTunnelFrame(frame)) << echoed.size() << " bytes back";
        ASSERT_EQ(frame.type, StandInTunnel::kData);
        ASSERT_EQ(frame.id, 7u);
        echoed += frame.payload;
    }
    EXPECT_TRUE(echoed == bytes) << "the tunnel altered the bytes";

    // The server's parameters bring the allow list: the page's lists show
    // the keys, never the mouse.
    ASSERT_TRUE(page->send(R"({"type":101,"SvrPNumScrs":1,"SrvAllowedUSBDevs":"key"})"));
    auto lists = [&] {
        std::vector<std::string> out;
        for (const std::string& frame : page->received()) {
            if (frame.find("\"type\":325") != std::string::npos) {
                out.push_back(frame);
            }
        }
        return out;
    };
    ASSERT_TRUE(zultest::waitUntil([&] { return lists().size() >= 3; })) << capture.channel().dump();
    for (const std::string& list : lists()) {
        EXPECT_NE(list.find("\"VHDevAddress\":\"a.1\""), std::string::npos) << list;
        EXPECT_NE(list.find("\"VHDevAddress\":\"b.2\""), std::string::npos) << list;
        EXPECT_EQ(list.find("Mouse"), std::string::npos) << list;
    }
    // A device waits discovered: the server is asked to connect to it.
    ASSERT_TRUE(server->waitForControlMessage(330, -1)) << capture.channel().dump();

    // The page binds (the helper answers with the updated list): first the mouse, which the allow list keeps
    // out, then a key. The helper hears only of the key, the page gets its reply, and the server learns of it
    // with the helper's server name.
    sandbox.setScenario(scenario(
        listReply({device("a.1", "Key A", 1), device("b.2", "Key B", 1), device("m.1", "Mouse", 1)}),
        R"("bind":)" +
            listReply({device("a.1", "Key A", 3), device("b.2", "Key B", 1), device("m.1", "Mouse", 1)})));
    ASSERT_TRUE(page->send(R"({"type":326,"VHDevAddress":"m.1"})"));
    ASSERT_TRUE(page->send(R"({"type":326,"VHDevAddress":"a.1"})"));
    ASSERT_TRUE(server->waitForControlMessage(326, -1)) << capture.channel().dump();
    auto reply = page->waitForType(326);
    ASSERT_TRUE(reply);
    for (const std::string& request : sandbox.requests()) {
        EXPECT_EQ(request.find("m.1"), std::string::npos) << request;
    }
    auto firstOf = [&](int type) -> Poco::JSON::Object::Ptr {
        for (const auto& message : server->controlMessages()) {
            if (message.type == type) {
                return parse(message.text);
            }
        }
        return nullptr;
    };
    auto bind = firstOf(326);
    ASSERT_TRUE(bind);
    EXPECT_EQ(bind->getValue<std::string>("VHDevAddress"), "a.1");
    EXPECT_EQ(bind->getValue<std::string>("VHDevPrettyName"), "Key A");
    EXPECT_EQ(bind->getValue<std::string>("VHSvrName"), "vhproxy-test");

    // The key becomes bound: the server hears 332 for it.
    sandbox.setScenario(scenario(
        listReply({device("a.1", "Key A", 2), device("b.2", "Key B", 1), device("m.1", "Mouse", 1)}),
        R"("release":)" +
            listReply({device("a.1", "Key A", 2), device("b.2", "Key B", 4), device("m.1", "Mouse", 1)})));
    ASSERT_TRUE(server->waitForControlMessage(332, -1)) << capture.channel().dump();
    auto bound = firstOf(332);
    EXPECT_EQ(bound->getValue<std::string>("VHDevAddress"), "a.1");
    EXPECT_EQ(bound->getValue<std::string>("VHDevPrettyName"), "Key A");

    // The page releases the other key.
    ASSERT_TRUE(page->send(R"({"type":327,"VHDevAddress":"b.2"})"));
    ASSERT_TRUE(server->waitForControlMessage(327, -1)) << capture.channel().dump();
    auto release = firstOf(327);
    EXPECT_EQ(release->getValue<std::string>("VHDevAddress"), "b.2");
    EXPECT_EQ(release->getValue<std::string>("VHDevPrettyName"), "Key B");
    EXPECT_EQ(release->getValue<std::string>("VHSvrName"), "vhproxy-test");

    // The bound key is unplugged: a disconnect notice without its address,
    // then its release.
    sandbox.setScenario(scenario(listReply({device("b.2", "Key B", 1), device("m.1", "Mouse", 1)})));
    ASSERT_TRUE(server->waitForControlMessage(333, -1)) << capture.channel().dump();
    ASSERT_TRUE(zultest::waitUntil([&] {
        size_t releases = 0;
        for (const auto& message : server->controlMessages()) {
            releases += message.type == 327 ? 1 : 0;
        }
        return releases >= 2;
    })) << capture.channel().dump();
    std::vector<zultest::ControlMessage> messages = server->controlMessages();
    size_t unplugged = messages.size();
    for (size_t i = 0; i < messages.size(); ++i) {
        auto object = parse(messages[i].text);
        if (messages[i].type == 333 && object->getValue<std::string>("VHDevPrettyName") == "Key A") {
            EXPECT_EQ(object->getValue<std::string>("VHDevAddress"), "");
            unplugged = i;
        }
    }
    ASSERT_LT(unplugged, messages.size());
    bool releasedAfter = false;
    for (size_t i = unplugged + 1; i < messages.size(); ++i) {
        auto object = parse(messages[i].text);
        releasedAfter = releasedAfter ||
                        (messages[i].type == 327 && object->getValue<std::string>("VHDevAddress") == "a.1");
    }
    EXPECT_TRUE(releasedAfter) << "the unplugged key's release follows its disconnect notice";

    // The helper goes silent; the quit and the proxy's teardown still end.
    sandbox.setScenario(R"({"status":)" + kStatus + R"(,"misbehave":{"*":{"mode":"noReply"}}})");
    const size_t before = sandbox.requests().size();
    ASSERT_TRUE(zultest::waitUntil([&] { return sandbox.requests().size() > before; }));
    EXPECT_TRUE(zultest::finishesWithin([] { zul::NativeClient::stopNativeClient(); }, 60s))
        << capture.channel().dump();
    EXPECT_TRUE(capture.channel().contains(" terminated")) << capture.channel().dump();
    EXPECT_TRUE(tunnel->waitForClientClose());
    EXPECT_TRUE(page->waitForClosed());
    {
        zul::ZulScopedLock lock(&zul::s_vhThreadMutex);
        EXPECT_EQ(zul::g_nativeClientVHThread, nullptr);
    }
    // Only the helper is left running; the sandbox ends it by its pid.
    const int pid = sandbox.currentPid();
    EXPECT_TRUE(pid > 0 && sandbox.isHelper(pid));
    page.reset();
    bridge.shutdown();
    server.reset();
}

} // namespace
