// The gates and the dispatch table of the relayed control messages, on a
// proxy that is not connected (the handlers run on the test's thread, as
// they would on the proxy's).
#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/NativeClientServerProxy.h"
#include "client/NativeClient/NativeClientVHSupport.h"
#include "common/net/ZulMessage.h"
#include "support/LogCapture.h"
#include "support/standin/ColourCanvas.h"

#include <gtest/gtest.h>

#include <memory>

using namespace zul;

namespace {

class ProxyDispatch : public ::testing::Test {
protected:
    void SetUp() override { NativeClient::m_serverParams.reset(); }
    bool process(const std::string& json) {
        return proxy.processServerCtrlMessage(ZulMessage(std::string(json)));
    }

    zultest::ScopedLogCapture log;
    NativeClientServerProxy proxy{"127.0.0.1"};
};

TEST_F(ProxyDispatch, GatesComeFirst) {
    struct Case {
        const char* json;
        const char* line;
    } cases[] = {
        {R"({"session":0})", "Message type missing, {\"session\":0}"},
        {R"({"type":"twelve"})", "Retrieved invalid value for type (ZUL_MSG_TYPE)"},
        {R"({"type":325})", "Message (type '325' not handled {\"type\":325}"},
        {R"({"type":12})", "Session id missing: {\"type\":12}"},
        {R"({"type":12,"session":"x"})", "Retrieved invalid value for session (ZUL_MSG_SCREEN_ID)"},
    };
    for (const Case& c : cases) {
        log.channel().clear();
        EXPECT_FALSE(process(c.json)) << c.json;
        EXPECT_TRUE(log.channel().contains(c.line)) << c.json << "\n" << log.channel().dump();
    }
    // Statistics requests and control values are too frequent for the
    // processing line; every other type has one.
    log.channel().clear();
    process(R"({"type":122,"session":0})");
    process(R"({"type":156,"KBMCtrlVal":1})");
    EXPECT_FALSE(log.channel().contains(": Processing "));
    process(R"({"type":90})");
    EXPECT_TRUE(log.channel().contains(": Processing {\"type\":90}, type 90"));
}

TEST_F(ProxyDispatch, AnotherMajorVersionLocksThisConnectionOut) {
    EXPECT_FALSE(process(R"({"type":100,"NetProtVer":"5.0","SvrVer":"15.0.0","ClntID":"c1"})"));
    EXPECT_EQ(proxy.queueSize(), 1u) << "the error event for the whole connection";
    EXPECT_TRUE(log.channel().contains("Updating WebClient, msg '{\"NativeClientFeatures\":528"))
        << "the features still go to the page";
    EXPECT_EQ(proxy.clientId(), "");
    for (const char* json : {R"({"type":90})", R"({"type":100,"NetProtVer":"4.3","SvrVer":"14.0.0"})"}) {
        log.channel().clear();
        EXPECT_FALSE(process(json));
        EXPECT_TRUE(
            log.channel().contains("Message format version mismatch, received '5', client supports '4'"));
    }
}

TEST_F(ProxyDispatch, ClientIdIsCheckedBeforeItIsKept) {
    EXPECT_TRUE(process(R"({"type":100,"NetProtVer":"4.3","SvrVer":"14.0.0","Paused":0,"ClntID":"c1"})"));
    EXPECT_EQ(proxy.clientId(), "c1");
    EXPECT_FALSE(
        process(R"({"type":100,"NetProtVer":"4.3","SvrVer":"14.0.0","Paused":0,"ClntID":"a/../b"})"));
    EXPECT_EQ(proxy.clientId(), "c1");
}

TEST_F(ProxyDispatch, ScreenMessagesNeedTheirSession) {
    struct Case {
        const char* json;
        bool result;
        const char* line;
    } cases[] = {
        {R"({"type":12,"session":1})", false, "Too many sessions allocated, current request: 1"},
        {R"({"type":12,"session":40})", false, "Too many sessions allocated, current request: 40"},
        {R"({"type":12,"session":-1})", false, "Too many sessions allocated, current request: -1"},
        {R"({"type":102,"session":0})", false, "Can't find session 0"},
        {R"({"type":122,"session":0})", false, "Couldn't find session 0"},
        {R"({"type":109,"session":0})", false, "Can't find session 0"},
        {R"({"type":90})", true, ""},
    };
    for (const Case& c : cases) {
        log.channel().clear();
        EXPECT_EQ(process(c.json), c.result) << c.json;
        if (*c.line) {
            EXPECT_TRUE(log.channel().contains(c.line)) << c.json << "\n" << log.channel().dump();
        }
        EXPECT_EQ(proxy.getClientSession(0), nullptr) << c.json;
    }
    // A server error for no screen only tells the proxy itself.
    size_t queued = proxy.queueSize();
    EXPECT_TRUE(process(R"({"type":109,"session":-1})"));
    EXPECT_EQ(proxy.queueSize(), queued + 1);
}

TEST_F(ProxyDispatch, ScreenCountsOutsideOneToThirtyTwoStopTheProxy) {
    ColourCanvas canvas(-1);
    ASSERT_TRUE(NativeClient::addCanvas(&canvas));
    EXPECT_TRUE(process(R"({"type":101,"SvrPNumScrs":2})"));
    EXPECT_EQ(canvas.screenIdx.load(), -42);
    EXPECT_TRUE(process(R"({"type":101,"SvrPNumScrs":1})"));
    EXPECT_EQ(canvas.screenIdx.load(), 0);
    for (const char* json : {R"({"type":101,"SvrPNumScrs":0})", R"({"type":101,"SvrPNumScrs":-3})",
                             R"({"type":101,"SvrPNumScrs":33})"}) {
        EXPECT_FALSE(process(json)) << json;
        EXPECT_EQ(NativeClient::m_serverParams.numScreens.load(), 1) << json;
    }
    EXPECT_TRUE(proxy.isStopRequested());
    // Out of the registry before it goes out of scope.
    EXPECT_EQ(NativeClient::getCanvas(0, false), &canvas);
}

TEST_F(ProxyDispatch, TunnelControlChecksCommandAndId) {
    struct Case {
        const char* json;
        const char* line;
    } cases[] = {
        {R"({"type":300,"TunnelCmd":0})", "ZUL_TUN_ID value missing"},
        {R"({"type":300,"TunnelId":"t1"})", "ZUL_TUN_CMD value missing"},
        {R"({"type":300,"TunnelId":"t1","TunnelCmd":"x"})",
         "Retrieved invalid value for TunnelCmd (ZUL_TUN_CMD)"},
        {R"({"type":300,"TunnelId":"t1","TunnelCmd":2})",
         "Retrieved invalid value 2 for TunnelCmd (ZUL_TUN_CMD)"},
        {R"({"type":300,"TunnelId":"t1","TunnelCmd":-1})",
         "Retrieved invalid value -1 for TunnelCmd (ZUL_TUN_CMD)"},
        {R"({"type":300,"TunnelId":"t1","TunnelCmd":1})", "Tunnel not connected"},
        // The id goes into the tunnel's request path.
        {R"({"type":300,"TunnelId":"../x?y","TunnelCmd":0})", "Refusing tunnel id"},
        {R"({"type":300,"TunnelId":"","TunnelCmd":0})", "Refusing tunnel id"},
        {R"({"type":300,"TunnelId":"123456789","TunnelCmd":0})", "Refusing tunnel id"},
    };
    for (const Case& c : cases) {
        log.channel().clear();
        EXPECT_FALSE(process(c.json)) << c.json;
        EXPECT_TRUE(log.channel().contains(c.line)) << c.json << "\n" << log.channel().dump();
    }
}

TEST_F(ProxyDispatch, UsbMessagesAreRefusedWhileForwardingIsOff) {
    for (const char* json : {R"({"type":324})", R"({"type":326,"VHDevAddress":1})", R"({"type":327})"}) {
        EXPECT_FALSE(process(json)) << json;
    }
    EXPECT_TRUE(log.channel().contains("Received VirtualHere control message VH_LIST_DEVICES"));
}

VHProxyLink* registeredProxy() {
    ZulScopedLock lock(&g_NCVHSupportMutex);
    return g_NativeClientProxy;
}

TEST_F(ProxyDispatch, EachProxyRegistersForUsbAndAnOlderOneNeverUnregistersANewerOne) {
    EXPECT_EQ(registeredProxy(), static_cast<VHProxyLink*>(&proxy));
    auto older = std::make_unique<NativeClientServerProxy>("127.0.0.1");
    auto newer = std::make_unique<NativeClientServerProxy>("127.0.0.1");
    VHProxyLink* newerLink = newer.get();
    EXPECT_EQ(registeredProxy(), newerLink);
    // The older connection going away late leaves USB with the newer one.
    older.reset();
    EXPECT_EQ(registeredProxy(), newerLink);
    newer.reset();
    EXPECT_EQ(registeredProxy(), nullptr);
}

TEST_F(ProxyDispatch, MessagesForTheServerWithoutASenderShowOnlyTheirLabelWhenSecret) {
    EXPECT_FALSE(proxy.sendControlMsg(R"({"K":"s","type":2})", "keyEvent", false));
    EXPECT_TRUE(log.channel().contains("Server ctrl send not initialized , keyEvent"));
    EXPECT_FALSE(log.channel().contains("\"K\":\"s\""));
    EXPECT_FALSE(proxy.sendControlMsg(R"({"session":0,"type":30})", "Send resync", true));
    EXPECT_TRUE(
        log.channel().contains(R"(Server ctrl send not initialized '{"session":0,"type":30}', Send resync)"));
}

} // namespace
