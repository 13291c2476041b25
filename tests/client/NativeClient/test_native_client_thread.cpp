// The native client thread: one proxy at a time, proxies that finish after
// they were replaced, the reset of the server parameters for every new
// connection, key events that never wait for a proxy's teardown, and the
// stop on quit. Proxies here are small stand-ins that record what reaches
// them; the real bridge hands them its socket. One case takes the real
// server proxy against the stand-in workstation server.
#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/NativeClientEvents.h"
#include "client/NativeClient/NativeClientProxyInterface.h"
#include "client/NativeClient/NativeClientServerProxy.h"
#include "client/NativeClient/SimpleWebSocketServer.h"
#include "common/net/ZulWebSocket.h"
#include "support/BridgePage.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"
#include "support/standin/StandInServer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>
#include <vector>

using namespace zul;
using namespace std::chrono_literals;

namespace {

// What the stand-in proxies saw, shared with the test.
struct Record {
    std::mutex mutex;
    std::condition_variable cond;
    int created = 0;
    std::vector<std::string> deleted;
    std::vector<std::string> keys; // label + text
    std::vector<int> closedScreens;
    std::vector<std::string> clientIds;
    std::vector<int> netMajorAtCreation;
    std::vector<int> screensAtCreation;
    bool connectResult = true;
    // A teardown that waits until the test opens the gate.
    bool blockTeardown = false;
    bool teardownEntered = false;
    bool gateOpen = false;
    // A real server proxy made by makeHeldServerProxy, and whether its loop
    // waits at the gate.
    NativeClientServerProxy* serverProxy = nullptr;
    bool loopHeld = false;

    template <class F> bool waitFor(F condition) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, 10s, condition);
    }
};
Record* s_record = nullptr;

class StandInProxy : public NativeClientProxyInterface {
public:
    explicit StandInProxy(int number) { setThreadName("Session " + std::to_string(number)); }
    ~StandInProxy() override {
        {
            std::unique_lock<std::mutex> lock(s_record->mutex);
            s_record->teardownEntered = true;
            s_record->cond.notify_all();
            if (s_record->blockTeardown) {
                s_record->cond.wait_for(lock, 20s, [] { return s_record->gateOpen; });
            }
        }
        stopThread();
        delete m_socket;
        std::lock_guard<std::mutex> lock(s_record->mutex);
        s_record->deleted.push_back(getThreadName());
        s_record->cond.notify_all();
    }
    bool connectServerProxyToServer(ZulWebSocket* socket, const std::string& clientId) override {
        m_socket = socket;
        std::lock_guard<std::mutex> lock(s_record->mutex);
        s_record->clientIds.push_back(clientId);
        s_record->cond.notify_all();
        return s_record->connectResult;
    }
    bool sendControlMsg(const std::string& text, const std::string& label, bool log) override {
        std::lock_guard<std::mutex> lock(s_record->mutex);
        s_record->keys.push_back(label + (log ? " log " : " nolog ") + text);
        s_record->cond.notify_all();
        return true;
    }
    bool sendClientInfo(int, const std::string&, int) override { return true; }
    void work() override {
        BaseEvent* event = nullptr;
        while (waitForEvent(event)) {
            if (auto* closed = dynamic_cast<NativeClientScreenClosedEvent*>(event)) {
                std::lock_guard<std::mutex> lock(s_record->mutex);
                s_record->closedScreens.push_back(closed->screen());
                s_record->cond.notify_all();
            }
            event->release();
        }
    }

private:
    ZulWebSocket* m_socket = nullptr;
};

// The real server proxy, whose loop waits until the test opens the gate:
// events posted to it meanwhile stay unhandled.
class HeldServerProxy : public NativeClientServerProxy {
public:
    explicit HeldServerProxy(const std::string& host) : NativeClientServerProxy(host) {}
    // Joins the loop before this class's part goes, so that the loop
    // never meets a half-destroyed object; the proxy's own teardown follows.
    ~HeldServerProxy() override { ZulEventThread::stopThread(); }
    void work() override {
        {
            std::unique_lock<std::mutex> lock(s_record->mutex);
            s_record->loopHeld = true;
            s_record->cond.notify_all();
            s_record->cond.wait_for(lock, 20s, [] { return s_record->gateOpen; });
        }
        NativeClientServerProxy::work();
    }
};

NativeClientProxyInterface* makeHeldServerProxy(const std::string& host) {
    auto* proxy = new HeldServerProxy(host);
    std::lock_guard<std::mutex> lock(s_record->mutex);
    s_record->serverProxy = proxy;
    ++s_record->created;
    s_record->cond.notify_all();
    return proxy;
}

NativeClientProxyInterface* makeStandIn(const std::string&) {
    std::lock_guard<std::mutex> lock(s_record->mutex);
    s_record->netMajorAtCreation.push_back(NativeClient::m_serverParams.netMajor);
    s_record->screensAtCreation.push_back(NativeClient::m_serverParams.numScreens.load());
    auto* proxy = new StandInProxy(++s_record->created);
    s_record->cond.notify_all();
    return proxy;
}

class NativeClientThread : public ::testing::Test {
protected:
    void SetUp() override {
        s_record = &m_record;
        NativeClient::setProxyFactory(makeStandIn);
        m_client = NativeClient::getInstance();
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(m_record.mutex);
            m_record.gateOpen = true;
            m_record.cond.notify_all();
        }
        NativeClient::stopNativeClient();
        NativeClient::setProxyFactory(nullptr);
    }
    void connect(const std::string& clientId) {
        ASSERT_TRUE(m_client->addEvent(new NativeClientWebSocketEvent(nullptr, clientId)));
    }
    void finished(const std::string& reason, const std::string& proxyName) {
        ASSERT_TRUE(m_client->addEvent(new NativeClientServerSessionFinishedEvent(reason, proxyName)));
    }
    // Waits until the native client thread has handled everything posted so
    // far: the line of a marker event comes after them.
    void drain() {
        std::string marker = "marker-" + std::to_string(++m_markers);
        finished("", marker);
        ASSERT_TRUE(m_log.channel().waitFor("ServerProxy '" + marker + "' shutdown requested"));
    }

    zultest::ScopedLogCapture m_log;
    Record m_record;
    NativeClient* m_client = nullptr;
    int m_markers = 0;
};

TEST(NativeClientSingleton, ConcurrentFirstCallsBuildOneInstance) {
    std::vector<std::future<NativeClient*>> calls;
    for (int i = 0; i < 8; ++i) {
        calls.push_back(std::async(std::launch::async, [] { return NativeClient::getInstance(); }));
    }
    std::set<NativeClient*> seen;
    for (auto& call : calls) {
        seen.insert(call.get());
    }
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ((*seen.begin())->getThreadName(), "NativeClient");
}

TEST(NativeClientSingleton, StopBeforeStartOnlyLogs) {
    zultest::ScopedLogCapture log;
    NativeClient::stopNativeClient();
    EXPECT_TRUE(log.channel().contains("Stopping NativeClient"));
    EXPECT_EQ(NativeClient::getInstance()->queueSize(), 1u) << "the exit request stays queued";
}

TEST_F(NativeClientThread, EventsPostedBeforeTheStartWaitInTheQueue) {
    connect("early");
    ASSERT_TRUE(m_client->startThread(-1));
    ASSERT_TRUE(m_record.waitFor([&] { return m_record.created == 1; }));
    drain();
    EXPECT_EQ(m_record.clientIds, std::vector<std::string>{"early"});
}

TEST_F(NativeClientThread, ANewConnectionReplacesTheProxyAndResetsTheServerParameters) {
    ASSERT_TRUE(m_client->startThread(-1));
    connect("a");
    drain();
    // What the first server left behind: another major version, two screens.
    NativeClient::m_serverParams.netMajor = 5;
    NativeClient::m_serverParams.numScreens = 2;
    connect("b");
    drain();
    {
        std::lock_guard<std::mutex> lock(m_record.mutex);
        EXPECT_EQ(m_record.created, 2);
        EXPECT_EQ(m_record.deleted, std::vector<std::string>{"Session 1"});
        EXPECT_EQ(m_record.netMajorAtCreation, (std::vector<int>{4, 4}));
        EXPECT_EQ(m_record.screensAtCreation, (std::vector<int>{1, 1}));
    }
    EXPECT_TRUE(m_log.channel().contains("NativeClient: ServerProxy 'Session 1' shutdown"));

    // The replaced proxy's late end notice leaves the current one running.
    finished("Connection closed", "Session 1");
    drain();
    EXPECT_TRUE(m_log.channel().contains(
        "ServerProxy 'Session 1' shutdown requested, ServerProxy 'Session 2' running"));
    // An empty name with another reason names no proxy.
    finished("odd", "");
    drain();
    EXPECT_TRUE(NativeClient::sendKeyEvent("KeyA", "a", false, false, false, false, false));
    ASSERT_TRUE(m_record.waitFor([&] { return m_record.keys.size() == 1; }));

    finished("Server closed", "Session 2");
    ASSERT_TRUE(
        m_log.channel().waitFor("NativeClient: Session Session 2 terminated, reason \"Server closed\""));
    EXPECT_FALSE(NativeClient::sendKeyEvent("KeyA", "a", false, false, false, false, false));
    EXPECT_TRUE(m_log.channel().contains("Not sending key, client not connected"));
}

TEST_F(NativeClientThread, KeyMessagesGoThroughTheProxyWithoutTheirText) {
    ASSERT_TRUE(m_client->startThread(-1));
    EXPECT_FALSE(NativeClient::sendKeyEvent("KeyA", "a", false, false, false, false, false));
    connect("a");
    drain();
    EXPECT_TRUE(NativeClient::sendKeyEvent("Lang1", "KanjiMode", true, true, false, false, true));
    std::lock_guard<std::mutex> lock(m_record.mutex);
    ASSERT_EQ(m_record.keys.size(), 1u);
    EXPECT_EQ(
        m_record.keys[0],
        R"(keyEvent nolog {"C":"Lang1","Evt":"keyup","K":"KanjiMode","KU16":0,"Mods":12,"OS":"MacOS","type":2})");
}

TEST_F(NativeClientThread, KeyEventDuringATeardownReturnsAtOnce) {
    ASSERT_TRUE(m_client->startThread(-1));
    connect("a");
    drain();
    {
        std::lock_guard<std::mutex> lock(m_record.mutex);
        m_record.blockTeardown = true;
    }
    finished("bye", "Session 1");
    ASSERT_TRUE(m_record.waitFor([&] { return m_record.teardownEntered; }));
    // The teardown is stuck until the gate opens; the key must not wait.
    auto key = std::async(std::launch::async, [] {
        return NativeClient::sendKeyEvent("KeyA", "a", false, false, false, false, false);
    });
    ASSERT_EQ(key.wait_for(10s), std::future_status::ready) << "the key event waited for the teardown";
    EXPECT_FALSE(key.get());
    {
        std::lock_guard<std::mutex> lock(m_record.mutex);
        m_record.gateOpen = true;
        m_record.cond.notify_all();
    }
    ASSERT_TRUE(m_record.waitFor([&] { return m_record.deleted.size() == 1; }));
}

TEST_F(NativeClientThread, ClosedScreensReachTheCurrentProxyOnly) {
    ASSERT_TRUE(m_client->startThread(-1));
    NativeClient::setScreenClosed(1); // no proxy: dropped
    drain();
    connect("a");
    NativeClient::setScreenClosed(2);
    ASSERT_TRUE(m_record.waitFor([&] { return !m_record.closedScreens.empty(); }));
    std::lock_guard<std::mutex> lock(m_record.mutex);
    EXPECT_EQ(m_record.closedScreens, std::vector<int>{2});
}

// Ways a proxy ends: it is gone (deleted) afterwards, and the log says why.
struct ProxyEndCase {
    const char* name;
    bool connectResult;
    bool stopClient;
    const char* logLine;
};

std::ostream& operator<<(std::ostream& os, const ProxyEndCase& c) {
    return os << c.name;
}

class NativeClientThreadProxyEnd : public NativeClientThread,
                                   public ::testing::WithParamInterface<ProxyEndCase> {};

TEST_P(NativeClientThreadProxyEnd, TheProxyIsDeleted) {
    const ProxyEndCase& c = GetParam();
    ASSERT_TRUE(m_client->startThread(-1));
    m_record.connectResult = c.connectResult;
    connect("a");
    drain();
    if (c.stopClient) {
        NativeClient::stopNativeClient();
    }
    EXPECT_TRUE(m_log.channel().contains(c.logLine));
    std::lock_guard<std::mutex> lock(m_record.mutex);
    EXPECT_EQ(m_record.deleted, std::vector<std::string>{"Session 1"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NativeClientThreadProxyEnd,
    ::testing::Values(ProxyEndCase{"FailedConnectionDropsTheProxy", false, false,
                                   "Can't connect incoming request, ignoring it"},
                      // Whether the loop took the exit request or met the
                      // stopping state first, the proxy is gone when the
                      // stop returns.
                      ProxyEndCase{"StopShutsTheProxyDown", true, true, "NativeClient: Exit main loop"}),
    [](const ::testing::TestParamInfo<ProxyEndCase>& info) { return std::string(info.param.name); });

// A send that failed ends the sender at once; its failure event reaches the
// proxy's loop only later. Meanwhile messages for the server, typed keys
// among them, are refused instead of queued where nothing sends them.
TEST_F(NativeClientThread, MessagesForAnEndedSenderAreRefusedBeforeTheProxyHearsOfIt) {
    zultest::ScopedSigpipeBlock sigpipe;
    zultest::StandInServer server;
    server.handToClient();
    NativeClient::setProxyFactory(makeHeldServerProxy);
    ASSERT_TRUE(m_client->startThread(-1));
    connect(server.clientId());
    ASSERT_TRUE(m_record.waitFor([&] { return m_record.loopHeld; })) << m_log.channel().dump();
    NativeClientServerProxy* proxy = m_record.serverProxy;
    ASSERT_TRUE(server.waitForAdmitted(1));
    ASSERT_TRUE(NativeClient::sendKeyEvent("KeyA", "a", false, false, false, false, false));
    ASSERT_TRUE(server.waitForControlMessages(1));

    server.closeControl();
    ASSERT_TRUE(server.waitForControlEnded(1));
    // The first sends after the server's end may still leave; one of the
    // next fails, and the sender posts its failure to the held loop.
    ASSERT_TRUE(zultest::waitUntil([&] {
        (void)NativeClient::sendKeyEvent("KeyB", "b", false, false, false, false, false);
        return proxy->queueSize() > 0;
    })) << m_log.channel().dump();

    EXPECT_FALSE(NativeClient::sendKeyEvent("KeyC", "c", false, false, false, false, false));
    EXPECT_FALSE(proxy->sendControlMsg(R"({"session":0,"type":30})", "Send resync", true));
    EXPECT_TRUE(m_log.channel().contains(
        proxy->getThreadName() +
        R"(: Server ctrl sender has ended, not sending '{"session":0,"type":30}', Send resync)"));
    EXPECT_TRUE(m_log.channel().contains(proxy->getThreadName() +
                                         ": Server ctrl sender has ended, not sending , keyEvent"));
    EXPECT_FALSE(m_log.channel().contains("KeyC"));
    EXPECT_EQ(proxy->queueSize(), 1u) << "the failure was handled already";

    // The loop then ends the connection.
    const std::string name = proxy->getThreadName();
    {
        std::lock_guard<std::mutex> lock(m_record.mutex);
        m_record.gateOpen = true;
        m_record.cond.notify_all();
    }
    EXPECT_TRUE(m_log.channel().waitFor("NativeClient: ServerProxy '" + name + "' shutdown"))
        << m_log.channel().dump();
}

TEST_F(NativeClientThread, TheBridgeHandsThePageSocketToANewProxy) {
    ASSERT_TRUE(m_client->startThread(-1));
    SimpleWebSocketServer bridge;
    ASSERT_TRUE(bridge.start());
    NativeClient::updateCurrentNonce();
    auto page = zultest::openBridgeSocket(SimpleWebSocketServer::m_webBridgePort,
                                          "/portal/ws/desktop/c42/" + NativeClient::getCurrentNonce());
    ASSERT_TRUE(m_record.waitFor([&] { return m_record.clientIds.size() == 1; }));
    std::lock_guard<std::mutex> lock(m_record.mutex);
    EXPECT_EQ(m_record.clientIds[0], "c42");
    EXPECT_EQ(NativeClient::getServerPathPrefix(), "/portal");
}

} // namespace
