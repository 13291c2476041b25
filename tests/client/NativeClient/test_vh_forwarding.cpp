// USB forwarding in the native client against the stand-in helper "vhproxy"
// (its device-list sequences, misbehaviours and request log) and a
// recording server proxy: the polling thread and its passes, the relaunch
// sequence, the device-list changes the server hears of, the page's
// requests, the allow list, and registration while the helper is slow.
#include "client/NativeClient/NativeClientVHSupport.h"
#include "common/core/ZulUtils.h"
#include "common/net/ZulMessage.h"
#include "common/virtualhere/VHProxySupport.h"
#include "common/virtualhere/VHSupport.h"
#include "common/virtualhere/VHUsbEntry.h"
#include "common/virtualhere/VHWComm.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"
#include "support/VHRecordingProxy.h"
#include "support/VHTestSupport.h"

#include <Poco/Message.h>

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using zul::NativeClientVHSupport;
using zul::ZulCSCom;
using zultest::VHHelperSandbox;
using zultest::VHRecordingProxy;
using Sent = zultest::VHRecordingProxy::Sent;
using namespace std::chrono_literals;

namespace {

constexpr int kDebug = Poco::Message::PRIO_DEBUG;
constexpr int kWarning = Poco::Message::PRIO_WARNING;
constexpr int kError = Poco::Message::PRIO_ERROR;
constexpr int kCritical = Poco::Message::PRIO_CRITICAL;

const std::string kStatus = zultest::vhHelperStatus();
constexpr auto device = &zultest::vhHelperDevice;

// A device as the page sees it (members sorted).
std::string shown(const std::string& address, const std::string& name, int state, bool enabled = true) {
    return R"({"VHDevAddress":")" + address + R"(","VHDevEnabled":)" + (enabled ? "1" : "0") +
           R"(,"VHDevPath":"/usb/)" + address + R"(","VHDevPrettyName":")" + name +
           R"(","VHDevProductId":50475,"VHDevState":)" + std::to_string(state) + R"(,"VHDevVendorId":1133})";
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        out += (out.empty() ? "" : ",") + item;
    }
    return out;
}

std::string listReply(const std::vector<std::string>& devices, int type = 0, int code = 0,
                      const std::string& text = "") {
    return zultest::vhHelperListReply(devices, type, code, text);
}

// A list reply in the helper's turn that misbehaves instead.
std::string misbehaving(const std::string& mode) {
    return R"({"misbehave":{"mode":")" + mode + R"("}})";
}

// The page's device list.
std::string pageList(const std::vector<std::string>& devices) {
    return R"({"VHDevList":[)" + joined(devices) +
           R"(],"VHErrCode":0,"VHErrMsg":"","VHErrType":0,"type":325})";
}

std::string scenario(const std::vector<std::string>& lists, const std::string& extra = "") {
    return zultest::vhHelperScenario(lists, extra);
}

std::string serverDevice(int type, const std::string& address, const std::string& name,
                         const std::string& serverName = "") {
    return R"({"VHDevAddress":")" + address + R"(","VHDevPrettyName":")" + name + R"(","VHSvrName":")" +
           serverName + R"(","type":)" + std::to_string(type) + "}";
}

zul::ZulMessage pageRequest(int type, const std::string& address = "") {
    zul::ZulMessage message(static_cast<unsigned int>(type));
    if (!address.empty()) {
        message.addField(ZulCSCom::ZUL_MSG_VH_DEV_ADDRESS, address);
    }
    return message;
}

// The requests a pass repeats go out after the page's list of that pass,
// so the k-th list opens pass k. (Change reports and connect requests go
// out before the list; the scenarios that use this have none.)
std::vector<std::vector<Sent>> repeatsByPass(const std::vector<Sent>& sent) {
    std::vector<std::vector<Sent>> passes;
    for (const Sent& s : sent) {
        if (s.to == Sent::PAGE && s.type() == ZulCSCom::VH_DEVICE_LIST) {
            passes.emplace_back();
        } else if (s.to == Sent::SERVER && !passes.empty()) {
            passes.back().push_back(s);
        }
    }
    return passes;
}

// USB forwarding's process-wide state as a process starts with it: no
// server name from the helper, no devices known, no helper seen running or
// relaunched. (Registering a connection starts its own state afresh.)
void forgetForwardingState() {
    {
        zul::ZulScopedLock lock(&zul::g_NCVHSupportMutex);
        zul::g_vhServerName.clear();
    }
    {
        zul::VHUsbEntryList& list = zul::VHGlobalUsbEntryList::m_usbDevList;
        zul::ZulScopedLock lock(&list.mutex());
        for (zul::VHUsbEntry* entry : list.entries()) {
            delete entry;
        }
        list.entries().clear();
    }
    zul::s_vhProxyRunning.store(false);
    zul::s_vhProxyRelaunchCount.store(0);
}

class VHForwarding : public ::testing::Test {
protected:
    void SetUp() override {
        forgetForwardingState();
        zul::g_bVirtualHereCurrentlyEnabled.store(true);
        NativeClientVHSupport::setPollPeriodMs(100);
        NativeClientVHSupport::setLaunchChecks(zultest::kPatientLaunchChecks);
        sandbox.setScenario(scenario({listReply({})}));
    }
    void TearDown() override {
        NativeClientVHSupport::stop();
        NativeClientVHSupport::unregisterServerProxy(&proxy);
        NativeClientVHSupport::setLaunchChecks(0);
        forgetForwardingState();
    }

    // The product's own launch checks (three), for the cases about helpers
    // that do not answer.
    static void useProductLaunchChecks() { NativeClientVHSupport::setLaunchChecks(0); }

    // The registered connection with its server parameters.
    void connect(const std::string& allowList = "", bool showAll = false) {
        NativeClientVHSupport::registerServerProxy(&proxy);
        NativeClientVHSupport::applyServerParameters(allowList, showAll);
    }

    // The helper's requests of that type.
    size_t helperRequests(int type) {
        size_t n = 0;
        for (const std::string& request : sandbox.requests()) {
            if (request.find("\"type\":" + std::to_string(type)) != std::string::npos) {
                ++n;
            }
        }
        return n;
    }

    void setServerName(const std::string& name) {
        zul::ZulScopedLock lock(&zul::g_NCVHSupportMutex);
        zul::g_vhServerName = name;
    }

    void runPasses(uint32_t from, uint32_t to) {
        for (uint32_t p = from; p <= to; ++p) {
            NativeClientVHSupport::pollPass(p);
        }
    }

    // What one pass sent, in order.
    std::vector<Sent> pass(uint32_t p) {
        proxy.clear();
        NativeClientVHSupport::pollPass(p);
        return proxy.all();
    }

    VHHelperSandbox sandbox;
    zultest::ScopedLogCapture capture;
    VHRecordingProxy proxy;
};

// ---- The polling thread ---------------------------------------------------------

TEST_F(VHForwarding, TheFirstPassComesAPeriodAfterTheStart) {
    NativeClientVHSupport::setPollPeriodMs(1200);
    connect();
    const auto started = std::chrono::steady_clock::now();
    NativeClientVHSupport::start();
    ASSERT_TRUE(proxy.waitForCount(Sent::PAGE, ZulCSCom::VH_DEVICE_LIST, 1)) << capture.channel().dump();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1200ms);
    // The helper was launched by start and checked; the thread only asks
    // for lists.
    EXPECT_EQ(sandbox.startedPids().size(), 1u);
    EXPECT_TRUE(capture.channel().contains("Starting VirtualHere Support"));
    EXPECT_TRUE(capture.channel().contains("Launching vhproxy"));
}

TEST_F(VHForwarding, PendingRequestsAreRepeatedOnEveryFifthPass) {
    sandbox.setScenario(scenario({listReply({device("a.1", "Key A", 3), device("b.2", "Key B", 4)})}));
    setServerName("vhproxy-test");
    connect();
    NativeClientVHSupport::start();
    ASSERT_TRUE(proxy.waitForCount(Sent::PAGE, ZulCSCom::VH_DEVICE_LIST, 11)) << capture.channel().dump();
    NativeClientVHSupport::stop();

    const auto passes = repeatsByPass(proxy.all());
    ASSERT_GE(passes.size(), 11u);
    for (size_t k = 1; k <= 10; ++k) {
        const std::vector<Sent>& sent = passes[k - 1];
        if (k % 5 != 0) {
            EXPECT_TRUE(sent.empty()) << "pass " << k << "\n" << capture.channel().dump();
            continue;
        }
        ASSERT_EQ(sent.size(), 2u) << "pass " << k << "\n" << capture.channel().dump();
        EXPECT_EQ(sent[0].json, serverDevice(326, "a.1", "Key A", "vhproxy-test"));
        EXPECT_EQ(sent[0].label, "Bind request");
        EXPECT_EQ(sent[1].json, serverDevice(327, "b.2", "Key B", "vhproxy-test"));
        EXPECT_EQ(sent[1].label, "Release request");
    }
}

TEST_F(VHForwarding, StartingTwiceStartsOneThreadAndStopWithoutOneDoesNothing) {
    NativeClientVHSupport::stop();
    connect();
    NativeClientVHSupport::start();
    zul::NativeClientVHThread* thread = zul::g_nativeClientVHThread;
    ASSERT_NE(thread, nullptr);
    NativeClientVHSupport::start();
    EXPECT_EQ(zul::g_nativeClientVHThread, thread);
    EXPECT_EQ(sandbox.startedPids().size(), 1u);
    NativeClientVHSupport::stop();
    EXPECT_EQ(zul::g_nativeClientVHThread, nullptr);
    NativeClientVHSupport::stop();
    // The helper outlives the polling.
    EXPECT_TRUE(zul::checkVHProxyRunning(false));
}

// ---- Passes ------------------------------------------------------------------------

TEST_F(VHForwarding, AnUnchangedListGoesToThePageOnEveryPassAndToTheServerNever) {
    sandbox.setScenario(scenario({listReply({device("a.1", "Key A", 1)})}));
    ASSERT_TRUE(sandbox.startHelper());
    connect();
    runPasses(1, 4);
    const std::string list = pageList({shown("a.1", "Key A", 1)});
    const std::vector<Sent> page = proxy.toPage();
    ASSERT_EQ(page.size(), 4u);
    for (const Sent& sent : page) {
        EXPECT_EQ(sent.json, list);
        EXPECT_FALSE(sent.log);
    }
    EXPECT_TRUE(proxy.toServer().empty());
    EXPECT_EQ(helperRequests(324), 4u);
}

// A helper that reports one address twice: its first report is listed,
// and the same reply on the next passes is no change, so the list is not
// rebuilt on every pass.
TEST_F(VHForwarding, AnAddressTheHelperRepeatsIsLoadedOnce) {
    sandbox.setScenario(scenario({listReply({device("a.1", "Key A", 1), device("a.1", "Key A", 3)})}));
    ASSERT_TRUE(sandbox.startHelper());
    connect();
    runPasses(1, 4);
    EXPECT_EQ(capture.channel().count(": Received new device list"), 1u) << capture.channel().dump();
    EXPECT_EQ(capture.channel().count(": Loaded new device list"), 1u);
    const std::vector<Sent> page = proxy.toPage();
    ASSERT_EQ(page.size(), 4u);
    for (const Sent& sent : page) {
        EXPECT_EQ(sent.json, pageList({shown("a.1", "Key A", 1)}));
    }
    EXPECT_TRUE(proxy.toServer().empty());
}

TEST_F(VHForwarding, NothingIsAskedForBeforeTheServerParameters) {
    ASSERT_TRUE(sandbox.startHelper());
    NativeClientVHSupport::registerServerProxy(&proxy);
    runPasses(1, 3);
    zul::ZulMessage list = pageRequest(ZulCSCom::VH_LIST_DEVICES);
    zul::ZulMessage bind = pageRequest(ZulCSCom::VH_CONNECT_DEVICE, "a.1");
    zul::ZulMessage release = pageRequest(ZulCSCom::VH_DISCONNECT_DEVICE, "a.1");
    EXPECT_FALSE(NativeClientVHSupport::processVHMessage(list));
    EXPECT_FALSE(NativeClientVHSupport::processVHMessage(bind));
    EXPECT_FALSE(NativeClientVHSupport::processVHMessage(release));
    // Only the check whether a helper runs reached it.
    EXPECT_EQ(helperRequests(324) + helperRequests(326) + helperRequests(327), 0u);
    EXPECT_TRUE(proxy.all().empty());

    NativeClientVHSupport::applyServerParameters("", false);
    runPasses(4, 4);
    EXPECT_EQ(helperRequests(324), 1u);
    EXPECT_EQ(proxy.toPage().size(), 1u);
}

TEST_F(VHForwarding, WithoutAProxyTheHelperIsNotAsked) {
    ASSERT_TRUE(sandbox.startHelper());
    runPasses(1, 2);
    EXPECT_EQ(helperRequests(324), 0u);
    EXPECT_TRUE(capture.channel().contains("Client not connected to server at the moment"));
}

TEST_F(VHForwarding, ClientDisconnectedAsksTheServerToConnectEvenAfterTheFirstRequest) {
    const std::string discovered = listReply({device("a.1", "Key A", 0)});
    const std::string exported = listReply({device("a.1", "Key A", 1)});
    sandbox.setScenario(scenario(
        {discovered, discovered, discovered, exported, listReply({device("a.1", "Key A", 1)}, 0, 23)}));
    ASSERT_TRUE(sandbox.startHelper());
    connect();
    const std::string forceBind = R"({"VHSvrName":"","type":330})";
    auto types = [](const std::vector<Sent>& sent) {
        std::vector<std::pair<Sent::To, int>> out;
        for (const Sent& s : sent) {
            out.emplace_back(s.to, s.type());
        }
        return out;
    };
    using Seen = std::vector<std::pair<Sent::To, int>>;
    const std::pair<Sent::To, int> list{Sent::PAGE, 325};
    const std::pair<Sent::To, int> connectRequest{Sent::SERVER, 330};

    EXPECT_EQ(types(pass(1)), Seen{list});
    EXPECT_EQ(types(pass(2)), Seen{list});
    // The first request of the connection, on the third pass, because a
    // device waits discovered.
    std::vector<Sent> third = pass(3);
    EXPECT_EQ(types(third), (Seen{connectRequest, list}));
    EXPECT_EQ(third[0].json, forceBind);
    EXPECT_EQ(third[0].label, "VH Request");
    EXPECT_EQ(types(pass(4)), Seen{list});

    // Code 23: another request, the devices waiting again, no list for the
    // page in that pass.
    std::vector<Sent> fifth = pass(5);
    EXPECT_EQ(types(fifth), Seen{connectRequest});
    EXPECT_EQ(fifth[0].json, forceBind);
    EXPECT_EQ(zul::VHGlobalUsbEntryList::getCountByState(zul::VHDeviceState::discovered), 1);
    EXPECT_TRUE(capture.channel().contains("requestDeviceList(): Client disconnected"));
}

TEST_F(VHForwarding, NoDeviceWaitingMeansNoConnectRequestForThisConnection) {
    sandbox.setScenario(
        scenario({listReply({device("a.1", "Key A", 1)}), listReply({device("a.1", "Key A", 1)}),
                  listReply({device("a.1", "Key A", 1)}), listReply({device("a.1", "Key A", 0)})}));
    ASSERT_TRUE(sandbox.startHelper());
    connect();
    runPasses(1, 6);
    EXPECT_TRUE(proxy.toServer().empty());

    // A new connection starts counting again.
    NativeClientVHSupport::registerServerProxy(&proxy);
    NativeClientVHSupport::applyServerParameters("", false);
    runPasses(7, 9);
    ASSERT_EQ(proxy.toServer().size(), 1u);
    EXPECT_EQ(proxy.toServer()[0].json, R"({"VHSvrName":"","type":330})");
}

TEST_F(VHForwarding, TheServerHearsOfUnplugsReleasesAndBindsInOrder) {
    sandbox.setScenario(scenario(
        {listReply({device("a.1", "Key A", 2), device("b.2", "Key B", 1), device("c.3", "Key C", 2)}),
         listReply({device("b.2", "Key B", 2), device("c.3", "Key C", 1)})}));
    ASSERT_TRUE(sandbox.startHelper());
    connect();
    runPasses(1, 1);
    EXPECT_TRUE(proxy.toServer().empty());
    proxy.clear();
    runPasses(2, 2);

    const std::vector<Sent> sent = proxy.all();
    ASSERT_EQ(sent.size(), 5u);
    // Disconnects (the unplugged device without its address), connects,
    // then the release of the unplugged device, then the page's list.
    EXPECT_EQ(sent[0].json, serverDevice(333, "", "Key A"));
    EXPECT_EQ(sent[0].label, "Disconnect notification");
    EXPECT_EQ(sent[1].json, serverDevice(333, "c.3", "Key C"));
    EXPECT_EQ(sent[1].label, "Disconnect notification");
    EXPECT_EQ(sent[2].json, serverDevice(332, "b.2", "Key B"));
    EXPECT_EQ(sent[2].label, "Connect notification");
    EXPECT_EQ(sent[3].json, serverDevice(327, "a.1", "Key A"));
    EXPECT_EQ(sent[3].label, "VH Request");
    EXPECT_EQ(sent[4].to, Sent::PAGE);
    EXPECT_EQ(sent[4].json, pageList({shown("b.2", "Key B", 2), shown("c.3", "Key C", 1)}));
    EXPECT_TRUE(capture.channel().contains("Device unplugged Key A @ 'a.1'"));
}

// ---- Reply forms ---------------------------------------------------------------------

TEST_F(VHForwarding, ListRepliesByErrorType) {
    ASSERT_TRUE(sandbox.startHelper());
    connect();
    struct Case {
        const char* name;
        std::string reply;
        bool result;
        std::vector<std::string> page;
        std::string line;
        int level;
    };
    const std::string a = device("a.1", "Key A", 1);
    const std::string list = pageList({shown("a.1", "Key A", 1)});
    const Case cases[] = {
        {"Plain", listReply({a}), true, {list}, "", 0},
        {"Message", listReply({a}, 1, 5, "note"), true, {list}, "Message: (5) 'note'", kDebug},
        {"Error",
         R"({"VHErrType":2,"VHErrCode":7,"VHErrMsg":"bad","Extra":"x"})",
         true,
         {R"({"Extra":"x","VHErrCode":7,"VHErrMsg":"bad","VHErrType":2,"type":324})"},
         "Error: (7) bad",
         kError},
        {"Critical",
         R"({"VHErrType":4,"VHErrCode":8,"VHErrMsg":"worse"})",
         true,
         {R"({"VHErrCode":8,"VHErrMsg":"worse","VHErrType":4,"type":324})"},
         "Error: (8) worse",
         kCritical},
        {"ErrorWithClientGone",
         R"({"VHErrType":2,"VHErrCode":23,"VHErrMsg":"gone"})",
         true,
         {R"({"VHErrCode":23,"VHErrMsg":"gone","VHErrType":2,"type":324})"},
         "Error: (23) gone",
         kError},
        {"NoAction", listReply({a}, 3), true, {}, "", 0},
        {"Unknown", listReply({a}, 7), true, {}, "", 0},
        {"NoType",
         R"({"VHErrCode":0,"VHDevList":[]})",
         true,
         {},
         "Unsupported version of vhproxy running, please update installation",
         kCritical},
        {"NullCode",
         R"({"VHErrType":0,"VHErrCode":null,"VHDevList":[]})",
         true,
         {},
         "Unsupported version of vhproxy running, please update installation",
         kCritical},
        {"TypeNotANumber",
         R"({"VHErrType":"zero","VHErrCode":0,"VHDevList":[]})",
         true,
         {},
         "Unsupported version of vhproxy running, please update installation",
         kCritical},
    };
    for (const Case& c : cases) {
        proxy.clear();
        capture.channel().clear();
        sandbox.setScenario(scenario({c.reply}));
        zul::ZulMessage request = pageRequest(ZulCSCom::VH_LIST_DEVICES);
        EXPECT_EQ(NativeClientVHSupport::processVHMessage(request), c.result) << c.name;
        std::vector<std::string> page;
        for (const Sent& sent : proxy.toPage()) {
            page.push_back(sent.json);
        }
        EXPECT_EQ(page, c.page) << c.name;
        EXPECT_TRUE(proxy.toServer().empty()) << c.name;
        if (!c.line.empty()) {
            EXPECT_TRUE(capture.channel().contains(c.line, c.level)) << c.name << "\n"
                                                                     << capture.channel().dump();
        }
    }
}

// A list reply this client does not know the form of is no answer: false,
// the line that names the helper, nothing for the page or the server, and
// nothing thrown at the caller.
TEST_F(VHForwarding, AListReplyOfAnUnknownFormIsNoAnswer) {
    ASSERT_TRUE(sandbox.startHelper());
    connect();
    struct Case {
        const char* name;
        std::string reply;
    };
    const Case cases[] = {
        {"TypeText", R"({"VHErrType":"zero","VHErrCode":0,"VHDevList":[]})"},
        {"CodeText", R"({"VHErrType":0,"VHErrCode":"none","VHDevList":[]})"},
        {"TypeArray", R"({"VHErrType":[0],"VHErrCode":0,"VHDevList":[]})"},
        {"CodeObject", R"({"VHErrType":0,"VHErrCode":{"a":1},"VHDevList":[]})"},
        {"TypeBeyondInt", R"({"VHErrType":4294967296,"VHErrCode":0,"VHDevList":[]})"},
        {"NoCode", R"({"VHErrType":0,"VHDevList":[]})"},
    };
    for (const Case& c : cases) {
        proxy.clear();
        capture.channel().clear();
        sandbox.setScenario(scenario({c.reply}));
        bool answered = true;
        EXPECT_NO_THROW(answered = NativeClientVHSupport::requestDeviceList()) << c.name;
        EXPECT_FALSE(answered) << c.name;
        EXPECT_TRUE(capture.channel().contains(
            "Unsupported version of vhproxy running, please update installation", kCritical))
            << c.name << "\n"
            << capture.channel().dump();
        EXPECT_TRUE(proxy.all().empty()) << c.name;
    }
    // A reply of the known form still answers.
    sandbox.setScenario(scenario({listReply({device("a.1", "Key A", 1)})}));
    EXPECT_TRUE(NativeClientVHSupport::requestDeviceList());
    EXPECT_EQ(proxy.toPage().size(), 1u);
}

// ---- A helper that misbehaves or goes away -----------------------------------------------

class VHMisbehavingHelper : public VHForwarding, public ::testing::WithParamInterface<const char*> {};

TEST_P(VHMisbehavingHelper, FailsOnePassAndPollingGoesOn) {
    // The channel's own limits: the relaunch's checks of the good helper go
    // over the same channel as the bad reply, and a limit short enough to end
    // the silent mode quickly also failed those checks on loaded cores under
    // ThreadSanitizer (a second helper was started).
    zul::setVHChannelLimits(zul::VHChannelLimits());
    const std::string good = listReply({device("a.1", "Key A", 1)});
    sandbox.setScenario(scenario({good, misbehaving(GetParam()), good}));
    connect();
    NativeClientVHSupport::start();
    ASSERT_TRUE(proxy.waitForCount(Sent::PAGE, ZulCSCom::VH_DEVICE_LIST, 2)) << capture.channel().dump();

    EXPECT_EQ(capture.channel().count("requestDeviceList() unsuccessful"), 1u);
    EXPECT_EQ(capture.channel().count("Trying to relaunch vhproxy", kWarning), 1u);
    // The helper answered the relaunch's checks: nothing was started anew,
    // and the count began again with the next good list.
    EXPECT_EQ(sandbox.startedPids().size(), 1u);
    EXPECT_EQ(zul::s_vhProxyRelaunchCount.load(), 0);
    EXPECT_TRUE(zul::g_bVirtualHereCurrentlyEnabled.load());
    EXPECT_TRUE(zul::g_nativeClientVHThread->isRunningState());
    for (const Sent& sent : proxy.toPage()) {
        EXPECT_EQ(sent.json, pageList({shown("a.1", "Key A", 1)}));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, VHMisbehavingHelper,
                         ::testing::Values("notJson", "hugeLength", "noReply", "closeAfterRead",
                                           "zeroLength"));

TEST_F(VHForwarding, AHelperGoneForGoodSwitchesForwardingOffAfterTwoRelaunches) {
    connect();
    NativeClientVHSupport::start();
    ASSERT_TRUE(proxy.waitForCount(Sent::PAGE, ZulCSCom::VH_DEVICE_LIST, 1));
    // No helper will answer the relaunches.
    useProductLaunchChecks();
    ASSERT_EQ(unlink(sandbox.helperPath().c_str()), 0);
    sandbox.endHelpers();

    const std::string error = R"({"VHErrCode":999,"VHErrMsg":"Internal error occured.  Please restart the )"
                              R"(client to reenable USB support.","VHErrType":4,"type":325})";
    ASSERT_TRUE(proxy.waitFor(
        [&](const std::vector<Sent>& sent) { return !sent.empty() && sent.back().json == error; }, 60s))
        << capture.channel().dump();
    EXPECT_TRUE(proxy.toPage().back().log);
    EXPECT_EQ(capture.channel().count("Trying to relaunch vhproxy", kWarning), 2u);
    EXPECT_EQ(capture.channel().count("Not restarting vhproxy, tried it 3 times", kWarning), 1u);
    EXPECT_TRUE(
        capture.channel().contains("Service vhproxy stopped, disabling VirtualHere support.", kWarning));
    EXPECT_FALSE(zul::g_bVirtualHereCurrentlyEnabled.load());
    EXPECT_FALSE(zul::s_vhProxyRunning.load());

    // Later passes say nothing to anybody.
    const size_t before = proxy.all().size();
    const uint64_t passes = NativeClientVHSupport::m_iterationCount.load();
    ASSERT_TRUE(
        zultest::waitUntil([&] { return NativeClientVHSupport::m_iterationCount.load() >= passes + 3; }));
    EXPECT_EQ(proxy.all().size(), before);
    EXPECT_EQ(capture.channel().count("Not restarting vhproxy"), 1u);
    EXPECT_TRUE(zul::g_nativeClientVHThread->isRunningState());
}

TEST_F(VHForwarding, AGoodListBetweenFailuresStartsTheCountAgain) {
    const std::string good = listReply({});
    const std::string bad = misbehaving("closeAfterRead");
    sandbox.setScenario(scenario({good, bad, bad, good, bad, bad, good}));
    connect();
    NativeClientVHSupport::start();
    ASSERT_TRUE(proxy.waitForCount(Sent::PAGE, ZulCSCom::VH_DEVICE_LIST, 3)) << capture.channel().dump();
    EXPECT_EQ(capture.channel().count("Trying to relaunch vhproxy", kWarning), 4u);
    EXPECT_FALSE(capture.channel().contains("Not restarting vhproxy"));
    EXPECT_TRUE(zul::g_bVirtualHereCurrentlyEnabled.load());
}

TEST_F(VHForwarding, RegistrationDoesNotWaitForARelaunch) {
    // Each exchange may take long here, so that a relaunch stuck in one
    // stays stuck until the test lets it go.
    zul::setVHChannelLimits(zultest::vhLimitsOf(30000));
    connect();
    NativeClientVHSupport::start();
    ASSERT_TRUE(proxy.waitForCount(Sent::PAGE, ZulCSCom::VH_DEVICE_LIST, 1));
    // A helper slow to start may already have been relaunched once by now:
    // what follows counts from here.
    const size_t statusRequests = helperRequests(328);
    const size_t relaunches = capture.channel().count("Trying to relaunch vhproxy");
    const size_t notResponding = capture.channel().count("is not responding");
    // The stop at the end comes in the middle of the relaunch's checks,
    // which then fail at once and wait out their spacing: the product's three.
    useProductLaunchChecks();
    // The next list fails; the relaunch's status request gets no answer.
    sandbox.setScenario(
        scenario({misbehaving("closeAfterRead")}, R"("misbehave":{"328":{"mode":"noReply"}})"));
    // The relaunch asks for the helper's status next and waits.
    ASSERT_TRUE(zultest::waitUntil([&] { return helperRequests(328) > statusRequests; }, 20s))
        << capture.channel().dump();
    ASSERT_GT(capture.channel().count("Trying to relaunch vhproxy"), relaunches);

    VHRecordingProxy next;
    NativeClientVHSupport::unregisterServerProxy(&proxy);
    NativeClientVHSupport::registerServerProxy(&next);
    NativeClientVHSupport::unregisterServerProxy(&next);
    NativeClientVHSupport::registerServerProxy(&proxy);
    // The relaunch has not got past its first question to the helper.
    EXPECT_EQ(capture.channel().count("is not responding"), notResponding) << capture.channel().dump();

    // Let it go: a helper that answers again, the silent one ended.
    sandbox.setScenario(scenario({listReply({})}));
    const int silent = sandbox.currentPid();
    ASSERT_GT(silent, 0);
    ASSERT_EQ(kill(silent, SIGTERM), 0);
    ASSERT_TRUE(zultest::waitUntil([&] { return capture.channel().count("is not responding") > notResponding; }, 20s))
        << capture.channel().dump();
    NativeClientVHSupport::stop();
}

// ---- The helper process ----------------------------------------------------------------------

TEST_F(VHForwarding, ALaunchedHelperThatNeverAnswersIsStillCountedAsRunning) {
    useProductLaunchChecks();
    zul::setVHChannelLimits(zultest::vhLimitsOf(100));
    sandbox.setScenario(scenario({listReply({})}, R"("misbehave":{"328":{"mode":"noReply"}})"));
    EXPECT_FALSE(NativeClientVHSupport::isVHProxyRunning());
    EXPECT_FALSE(NativeClientVHSupport::launchVHProxy());
    // Three checks, none answered, and still counted as running.
    EXPECT_EQ(capture.channel().count("Can't reach vhproxy", kError), 3u) << capture.channel().dump();
    EXPECT_TRUE(zul::s_vhProxyRunning.load());
    ASSERT_TRUE(sandbox.waitForStarted(1));
    ASSERT_TRUE(sandbox.settle());
    // A helper slow to start misses the checks made before it listened.
    const size_t heard = helperRequests(328);
    EXPECT_LE(heard, 3u);
    // No further question until the helper is declared unreachable.
    EXPECT_TRUE(NativeClientVHSupport::isVHProxyRunning());
    ASSERT_TRUE(sandbox.settle());
    EXPECT_EQ(helperRequests(328), heard);
    EXPECT_EQ(capture.channel().count("Can't reach vhproxy", kError), 3u);
}

TEST_F(VHForwarding, ARunningHelperIsFoundWithoutALaunch) {
    ASSERT_TRUE(sandbox.startHelper());
    EXPECT_TRUE(NativeClientVHSupport::isVHProxyRunning());
    EXPECT_TRUE(capture.channel().contains("VHProxy process is running"));
    EXPECT_TRUE(zul::s_vhProxyRunning.load());
    EXPECT_EQ(sandbox.startedPids().size(), 1u);
}

TEST_F(VHForwarding, TheTunnelStateGoesToTheHelper) {
    ASSERT_TRUE(sandbox.startHelper());
    NativeClientVHSupport::setTunnelEstablished();
    NativeClientVHSupport::cleanVHProxyConnectedState();
    EXPECT_EQ(helperRequests(334), 1u);
    EXPECT_EQ(helperRequests(331), 1u);
    EXPECT_TRUE(capture.channel().contains("NativeClientVHSupport: Signaled tunnel has started"));
    EXPECT_TRUE(capture.channel().contains("NativeClientVHSupport: Cleaned proxy state"));
}

// ---- The page's requests ------------------------------------------------------------------------

TEST_F(VHForwarding, AnAcceptedBindReachesThePageBeforeTheServer) {
    // The helper's flag arrives as a JSON boolean here.
    const std::string status =
        R"({"VHSvrRunning":true,"VHProxyVersion":"14.0.0","VHSvrName":"vhproxy-test"})";
    const std::string bound = listReply({device("a.1", "Key A", 3)});
    sandbox.setScenario(R"({"status":)" + status + R"(,"deviceLists":[)" +
                        listReply({device("a.1", "Key A", 1)}) + R"(],"bind":)" + bound + "}");
    ASSERT_TRUE(sandbox.startHelper());
    connect();
    zul::ZulMessage list = pageRequest(ZulCSCom::VH_LIST_DEVICES);
    ASSERT_TRUE(NativeClientVHSupport::processVHMessage(list));
    proxy.clear();

    zul::ZulMessage bind = pageRequest(ZulCSCom::VH_CONNECT_DEVICE, "a.1");
    EXPECT_TRUE(NativeClientVHSupport::processVHMessage(bind));
    const std::vector<Sent> sent = proxy.all();
    ASSERT_EQ(sent.size(), 2u) << capture.channel().dump();
    EXPECT_EQ(sent[0].to, Sent::PAGE);
    // The helper's reply, written again in the sorted form.
    EXPECT_EQ(sent[0].json,
              R"({"VHDevList":[{"VHDevAddress":"a.1","VHDevPath":"/usb/a.1","VHDevPrettyName":"Key A",)"
              R"("VHDevProductId":50475,"VHDevState":3,"VHDevVendorId":1133}],"VHErrCode":0,)"
              R"("VHErrMsg":"","VHErrType":0,"type":326})");
    EXPECT_TRUE(sent[0].log);
    EXPECT_EQ(sent[1].to, Sent::SERVER);
    EXPECT_EQ(sent[1].json, serverDevice(326, "a.1", "Key A", "vhproxy-test"));
    EXPECT_EQ(sent[1].label, "VH Request");

    const std::vector<std::string> requests = sandbox.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1], R"({"type":328})");
    EXPECT_EQ(requests[2], R"({"VHDevAddress":"a.1","VHDevPrettyName":"Key A","type":326})");
    {
        zul::ZulScopedLock lock(&zul::g_NCVHSupportMutex);
        EXPECT_EQ(zul::g_vhServerName, "vhproxy-test");
    }
    EXPECT_EQ(zul::VHGlobalUsbEntryList::getCountByState(zul::VHDeviceState::bind_requested), 1);

    // The name is known now: a release asks the helper only for the release.
    sandbox.setScenario(R"({"status":)" + status + R"(,"deviceLists":[)" + listReply({}) + R"(],"release":)" +
                        listReply({device("a.1", "Key A", 4)}) + "}");
    zul::ZulMessage release = pageRequest(ZulCSCom::VH_DISCONNECT_DEVICE, "a.1");
    EXPECT_TRUE(NativeClientVHSupport::processVHMessage(release));
    EXPECT_EQ(helperRequests(328), 1u);
    EXPECT_EQ(proxy.toServer().back().json, serverDevice(327, "a.1", "Key A", "vhproxy-test"));
}

TEST_F(VHForwarding, RefusedRequestsReachNeitherHelperNorServer) {
    sandbox.setScenario(scenario({listReply({device("m.1", "Mouse", 1), device("k.1", "Keyboard", 1),
                                             R"({"VHDevAddress":"n.1","VHDevState":1})"})},
                                 R"("bind":{"VHErrType":2,"VHErrCode":5,"VHErrMsg":"device busy"})"));
    ASSERT_TRUE(sandbox.startHelper());
    connect("keyboard", true);
    zul::ZulMessage list = pageRequest(ZulCSCom::VH_LIST_DEVICES);
    ASSERT_TRUE(NativeClientVHSupport::processVHMessage(list));
    // Shown, because the server shows everything, but not allowed.
    EXPECT_NE(proxy.toPage()[0].json.find(shown("m.1", "Mouse", 1, false)), std::string::npos)
        << proxy.toPage()[0].json;
    proxy.clear();

    struct Case {
        const char* name;
        zul::ZulMessage request;
        bool result;
        std::string line;
        int level;
    };
    zul::ZulMessage noAddress = pageRequest(ZulCSCom::VH_CONNECT_DEVICE);
    const Case cases[] = {
        {"NeverReported", pageRequest(ZulCSCom::VH_CONNECT_DEVICE, "x.9"), true,
         "NativeClientVHSupport: VH entry not found for address x.9", kWarning},
        {"NotAllowed", pageRequest(ZulCSCom::VH_CONNECT_DEVICE, "m.1"), true,
         "NativeClientVHSupport: VH entry not allowed for address m.1", kWarning},
        {"NoName", pageRequest(ZulCSCom::VH_CONNECT_DEVICE, "n.1"), true,
         "NativeClientVHSupport: VH entry name not set for address n.1", kWarning},
        {"NoAddress", noAddress, false,
         R"(NativeClientVHSupport: ZUL_MSG_VH_DEV_ADDRESS value missing, {"type":326})", kCritical},
        {"ControlInAddress", pageRequest(ZulCSCom::VH_CONNECT_DEVICE, "k.1\n"), false,
         "invalid character at postion 3, argument: dev-address", kError},
        {"OtherType", pageRequest(ZulCSCom::VH_SERVER_EVENT), false,
         "NativeClientVHSupport: Request type 322 not handled", kError},
        {"HelperRefuses", pageRequest(ZulCSCom::VH_CONNECT_DEVICE, "k.1"), true,
         "NativeClientVHSupport: Error connecting VH device: device busy", kError},
    };
    for (const Case& c : cases) {
        zul::ZulMessage request = c.request;
        EXPECT_EQ(NativeClientVHSupport::processVHMessage(request), c.result) << c.name;
        EXPECT_TRUE(capture.channel().contains(c.line, c.level)) << c.name << "\n"
                                                                 << capture.channel().dump();
    }
    EXPECT_TRUE(proxy.all().empty());
    // Only the refusal of the helper itself was asked of it.
    EXPECT_EQ(helperRequests(326), 1u);
    EXPECT_NE(sandbox.requests().back().find("k.1"), std::string::npos);
}

TEST_F(VHForwarding, ADisabledDeviceCanStillBeGivenBack) {
    sandbox.setScenario(scenario({listReply({device("m.1", "Mouse", 2)})},
                                 R"("release":)" + listReply({device("m.1", "Mouse", 4)})));
    ASSERT_TRUE(sandbox.startHelper());
    connect("keyboard");
    zul::ZulMessage list = pageRequest(ZulCSCom::VH_LIST_DEVICES);
    ASSERT_TRUE(NativeClientVHSupport::processVHMessage(list));
    EXPECT_EQ(proxy.toPage()[0].json, pageList({}));
    zul::ZulMessage release = pageRequest(ZulCSCom::VH_DISCONNECT_DEVICE, "m.1");
    EXPECT_TRUE(NativeClientVHSupport::processVHMessage(release));
    EXPECT_EQ(helperRequests(327), 1u);
    ASSERT_FALSE(proxy.toServer().empty());
    EXPECT_EQ(proxy.toServer().back().json, serverDevice(327, "m.1", "Mouse", "vhproxy-test"));
}

TEST_F(VHForwarding, EachConnectionFiltersWithItsOwnAllowList) {
    sandbox.setScenario(scenario({listReply({device("m.1", "Mouse", 1), device("k.1", "Keyboard", 1)})}));
    ASSERT_TRUE(sandbox.startHelper());
    connect("mouse");
    zul::ZulMessage list = pageRequest(ZulCSCom::VH_LIST_DEVICES);
    ASSERT_TRUE(NativeClientVHSupport::processVHMessage(list));
    EXPECT_EQ(proxy.toPage().back().json, pageList({shown("m.1", "Mouse", 1)}));

    // The next connection allows the other device. Its parameters take
    // effect at once, before the (unchanged) list is seen again.
    VHRecordingProxy next;
    NativeClientVHSupport::unregisterServerProxy(&proxy);
    NativeClientVHSupport::registerServerProxy(&next);
    NativeClientVHSupport::applyServerParameters(" Keyboard ", false);
    zul::ZulMessage bindMouse = pageRequest(ZulCSCom::VH_CONNECT_DEVICE, "m.1");
    EXPECT_TRUE(NativeClientVHSupport::processVHMessage(bindMouse));
    EXPECT_TRUE(capture.channel().contains("VH entry not allowed for address m.1", kWarning));
    EXPECT_EQ(helperRequests(326), 0u);

    ASSERT_TRUE(NativeClientVHSupport::processVHMessage(list));
    ASSERT_EQ(next.toPage().size(), 1u);
    EXPECT_EQ(next.toPage()[0].json, pageList({shown("k.1", "Keyboard", 1)}));
    EXPECT_EQ(proxy.toPage().size(), 1u);
    NativeClientVHSupport::unregisterServerProxy(&next);
}

// ---- Threads ----------------------------------------------------------------------------------------

TEST_F(VHForwarding, PagesOfThePollingThreadAndTheProxyThreadDoNotInterleave) {
    // The page asks for lists from another thread while the polling thread
    // runs: every list the page gets is whole and the helper saw every
    // request.
    sandbox.setScenario(scenario({listReply({device("a.1", "Key A", 1)})}));
    connect();
    NativeClientVHSupport::start();
    for (int i = 0; i < 20; ++i) {
        zul::ZulMessage list = pageRequest(ZulCSCom::VH_LIST_DEVICES);
        EXPECT_TRUE(NativeClientVHSupport::processVHMessage(list));
    }
    ASSERT_TRUE(proxy.waitForCount(Sent::PAGE, ZulCSCom::VH_DEVICE_LIST, 23));
    NativeClientVHSupport::stop();
    for (const Sent& sent : proxy.toPage()) {
        EXPECT_EQ(sent.json, pageList({shown("a.1", "Key A", 1)}));
    }
    EXPECT_EQ(helperRequests(324), proxy.toPage().size());
}

} // namespace
