// The gates and the dispatch table of the relayed control messages, on a
// proxy that is not connected (the handlers run on the test's thread, as
// they would on the proxy's).
#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/NativeClientEvents.h"
#include "client/NativeClient/NativeClientServerProxy.h"
#include "client/NativeClient/NativeClientSession.h"
#include "client/NativeClient/NativeClientVHSupport.h"
#include "common/net/ZulMessage.h"
#include "support/LogCapture.h"
#include "support/standin/ColourCanvas.h"

#include <gtest/gtest.h>

#include <memory>

using namespace zul;

namespace {

// A proxy whose queued events the test can read.
class InspectableProxy : public NativeClientServerProxy {
public:
    // Built for the loopback address and never connected, so sends meet the missing sender and
    // handlers run on whichever thread calls them.
    InspectableProxy() : NativeClientServerProxy("127.0.0.1") {}
    // The server-disconnect events queued so far, oldest first.
    std::vector<const NativeClientServerMessageEvent*> serverMessages() {
        // Holds m_queueMutex while walking m_eventQueue, so a post from another thread cannot
        // change the list during the scan.
        ZulScopedLock lock(&m_queueMutex);
        std::vector<const NativeClientServerMessageEvent*> out;
        for (BaseEvent* event : m_eventQueue) {
            // The cast skips every other queued event, such as the connection error event, so
            // counts taken from this list cover server messages alone. The pointers stay owned by
            // the queue and are valid only while the proxy keeps those events.
            if (auto* message = dynamic_cast<NativeClientServerMessageEvent*>(event)) {
                out.push_back(message);
            }
        }
        return out;
    }
};

class ProxyDispatch : public ::testing::Test {
protected:
    // m_serverParams is static on NativeClient and shared by every test, so a screen count
    // accepted in one test would otherwise carry into the next.
    void SetUp() override { NativeClient::m_serverParams.reset(); }
    // Wraps the text in a ZulMessage and returns the dispatcher's own verdict, so a false result
    // means the message was refused.
    bool process(const std::string& json) {
        return proxy.processServerCtrlMessage(ZulMessage(std::string(json)));
    }

    // Declared before proxy, so the capture exists before the proxy is built and outlives it,
    // because members are destroyed in reverse order; lines logged while the proxy is built or
    // torn down are therefore caught.
    zultest::ScopedLogCapture log;
    InspectableProxy proxy;
};

// Each row is refused at the first check it fails, in this order: type present, type numeric, type
// known, session present, session numeric. The type 12 rows show that the session is checked only
// once the type has passed.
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
    // Cleared per row, so contains() sees only that row's lines and a line from an earlier row
    // cannot satisfy a later one.
    for (const Case& c : cases) {
        log.channel().clear();
        EXPECT_FALSE(process(c.json)) << c.json;
        EXPECT_TRUE(log.channel().contains(c.line)) << c.json << "\n" << log.channel().dump();
    }
    // Statistics requests and control values are too frequent for the
    // processing line; every other type has one.
    log.channel().clear();
    // Both of these are refused here (no session 0; the control value is unused), but neither may
    // write the processing line even so.
    process(R"({"type":122,"session":0})");
    process(R"({"type":156,"KBMCtrlVal":1})");
    EXPECT_FALSE(log.channel().contains(": Processing "));
    process(R"({"type":90})");
    EXPECT_TRUE(log.channel().contains(": Processing {\"type\":90}, type 90"));
}

// Texts that hold no JSON object leave a message without one: refused with
// the gate's line, never an exception, on the proxy and on a screen
// session alike.
TEST_F(ProxyDispatch, AMessageWithoutAJsonObjectIsRefused) {
    NativeClientSession session(&proxy, 0);
    for (const char* text : {"", "not json", "[1,2]", "42", "\"type\"", "null", "{\"type\":"}) {
        log.channel().clear();
        // Preset to true: if the call throws, the assignment never happens and EXPECT_FALSE
        // reports the row as well.
        bool result = true;
        EXPECT_NO_THROW(result = process(text)) << text;
        EXPECT_FALSE(result) << text;
        EXPECT_TRUE(log.channel().contains("Message type missing", Poco::Message::PRIO_CRITICAL))
            << text << "\n"
            << log.channel().dump();
        result = true;
        EXPECT_NO_THROW(result = session.processServerCtrlMessage(ZulMessage(std::string(text)))) << text;
        EXPECT_FALSE(result) << text;
    }
    // Refusing a message posts no event, on either path.
    EXPECT_EQ(proxy.queueSize(), 0u);
}

// A server with major version 5 against a client that supports 4 is refused once, and one error
// event is queued for the whole connection.
TEST_F(ProxyDispatch, AnotherMajorVersionLocksThisConnectionOut) {
    EXPECT_FALSE(process(R"({"type":100,"NetProtVer":"5.0","SvrVer":"15.0.0","ClntID":"c1"})"));
    EXPECT_EQ(proxy.queueSize(), 1u) << "the error event for the whole connection";
    EXPECT_TRUE(log.channel().contains("Updating WebClient, msg '{\"NativeClientFeatures\":528"))
        << "the features still go to the page";
    // The client id in the refused message is not kept.
    EXPECT_EQ(proxy.clientId(), "");
    // The lock-out holds afterwards: a message that needs no version check and a hello that names
    // a matching version are both refused with the same mismatch line.
    for (const char* json : {R"({"type":90})", R"({"type":100,"NetProtVer":"4.3","SvrVer":"14.0.0"})"}) {
        log.channel().clear();
        EXPECT_FALSE(process(json));
        EXPECT_TRUE(
            log.channel().contains("Message format version mismatch, received '5', client supports '4'"));
    }
}

// A bad id is refused and the id already accepted stays in place, so the value is checked before
// it replaces anything.
TEST_F(ProxyDispatch, ClientIdIsCheckedBeforeItIsKept) {
    EXPECT_TRUE(process(R"({"type":100,"NetProtVer":"4.3","SvrVer":"14.0.0","Paused":0,"ClntID":"c1"})"));
    EXPECT_EQ(proxy.clientId(), "c1");
    EXPECT_FALSE(
        process(R"({"type":100,"NetProtVer":"4.3","SvrVer":"14.0.0","Paused":0,"ClntID":"a/../b"})"));
    EXPECT_EQ(proxy.clientId(), "c1");
}

// With no session allocated, screen messages fail: type 12 refuses 1, 40 and -1 as too many, and
// the other screen types find no session 0. Type 90 needs no session and passes.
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
        // No row may create session 0 as a side effect, whether it was accepted or refused.
        EXPECT_EQ(proxy.getClientSession(0), nullptr) << c.json;
    }
    // A server error for no screen only tells the proxy itself.
    size_t queued = proxy.queueSize();
    // Session -1 names no screen, so the error is accepted and queued on the proxy itself, one
    // event more than before.
    EXPECT_TRUE(process(R"({"type":109,"session":-1})"));
    EXPECT_EQ(proxy.queueSize(), queued + 1);
}

// The canvas is registered under index -1 and records what each accepted screen count does to it.
TEST_F(ProxyDispatch, ScreenCountsOutsideOneToThirtyTwoStopTheProxy) {
    ColourCanvas canvas(-1);
    ASSERT_TRUE(NativeClient::addCanvas(&canvas));
    EXPECT_TRUE(process(R"({"type":101,"SvrPNumScrs":2})"));
    EXPECT_EQ(canvas.screenIdx.load(), -42);
    EXPECT_TRUE(process(R"({"type":101,"SvrPNumScrs":1})"));
    EXPECT_EQ(canvas.screenIdx.load(), 0);
    // Counts of 0, -3 and 33 are each refused and leave the last accepted count, 1, in place.
    for (const char* json : {R"({"type":101,"SvrPNumScrs":0})", R"({"type":101,"SvrPNumScrs":-3})",
                             R"({"type":101,"SvrPNumScrs":33})"}) {
        EXPECT_FALSE(process(json)) << json;
        EXPECT_EQ(NativeClient::m_serverParams.numScreens.load(), 1) << json;
    }
    // A refused count does more than fail the message: it also asks the proxy to stop.
    EXPECT_TRUE(proxy.isStopRequested());
    // Out of the registry before it goes out of scope.
    EXPECT_EQ(NativeClient::getCanvas(0, false), &canvas);
}

// Id and command are both required; the command must be an integer, and 2 and -1 are refused by
// value. A valid command 1 still fails without a connected tunnel.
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
    // With forwarding off, the list, address and third USB types are all refused; the list request
    // is still logged by name.
    for (const char* json : {R"({"type":324})", R"({"type":326,"VHDevAddress":1})", R"({"type":327})"}) {
        EXPECT_FALSE(process(json)) << json;
    }
    EXPECT_TRUE(log.channel().contains("Received VirtualHere control message VH_LIST_DEVICES"));
}

// Reads the global under its mutex, so the read does not race a proxy that is registering or
// unregistering.
VHProxyLink* registeredProxy() {
    ZulScopedLock lock(&g_NCVHSupportMutex);
    return g_NativeClientProxy;
}

// The fixture's proxy is registered first; each proxy built afterwards takes the registration
// over.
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
    // Destroying the newest clears the registration even though the fixture's proxy is still
    // alive; it does not fall back.
    EXPECT_EQ(registeredProxy(), nullptr);
}

TEST_F(ProxyDispatch, MessagesForTheServerWithoutASenderShowOnlyTheirLabelWhenSecret) {
    // With the last argument false, only the label reaches the log and the message text, which
    // holds a typed key, never does.
    EXPECT_FALSE(proxy.sendControlMsg(R"({"K":"s","type":2})", "keyEvent", false));
    EXPECT_TRUE(log.channel().contains("Server ctrl send not initialized , keyEvent"));
    EXPECT_FALSE(log.channel().contains("\"K\":\"s\""));
    // With it true, the whole message text is logged in quotes ahead of the label.
    EXPECT_FALSE(proxy.sendControlMsg(R"({"session":0,"type":30})", "Send resync", true));
    EXPECT_TRUE(
        log.channel().contains(R"(Server ctrl send not initialized '{"session":0,"type":30}', Send resync)"));
}

// Each row gives the expected result, text, server screen and flag. Without a screen, the server
// screen is 0; without WarnDispTime, the flag is true.
TEST_F(ProxyDispatch, AServerDisconnectMessageEndsTheConnectionWithItsText) {
    struct Case {
        const char* json;
        bool result;
        const char* text;
        int screen;
        bool flag;
        const char* line;
    } cases[] = {
        {R"({"type":109,"ErrMsg":"Server is shutting down","session":2})", true, "Server is shutting down", 2,
         true, ""},
        {R"({"type":109})", true, "", 0, true, ""},
        // A message meant for display takes its flag from "Paused".
        {R"({"type":109,"ErrMsg":"Paused","WarnDispTime":5000,"Paused":0})", true, "Paused", 0, false, ""},
        {R"({"type":109,"ErrMsg":"Paused","WarnDispTime":5000,"Paused":3})", true, "Paused", 0, true, ""},
        {R"({"type":109,"ErrMsg":"x","session":"two"})", false, "", 0, false,
         "Retrieved invalid value for session (ZUL_MSG_SCREEN_ID)"},
        {R"({"type":109,"ErrMsg":"x","WarnDispTime":5000,"Paused":"no"})", false, "", 0, false,
         "Retrieved invalid value for Paused (ZUL_SVR_VIDEO_PAUSED)"},
        {R"({"type":109,"ErrMsg":"x","WarnDispTime":5000})", false, "", 0, false,
         "Retrieved invalid value for Paused (ZUL_SVR_VIDEO_PAUSED)"},
    };
    for (const Case& c : cases) {
        log.channel().clear();
        // Events build up across rows, so each row compares against its own starting count.
        size_t before = proxy.serverMessages().size();
        EXPECT_EQ(proxy.parseMsgServerError(ZulMessage(std::string(c.json))), c.result) << c.json;
        auto messages = proxy.serverMessages();
        if (!c.result) {
            EXPECT_EQ(messages.size(), before) << "nothing posted for " << c.json;
            EXPECT_TRUE(log.channel().contains(c.line)) << c.json << "\n" << log.channel().dump();
            continue;
        }
        ASSERT_EQ(messages.size(), before + 1) << c.json;
        // The newest event is last, because serverMessages() keeps queue order.
        const NativeClientServerMessageEvent* event = messages.back();
        EXPECT_EQ(event->m_message, c.text) << c.json;
        EXPECT_EQ(event->m_serverScreen, c.screen) << c.json;
        EXPECT_EQ(event->m_flag, c.flag) << c.json;
        // An end for the whole connection, whatever screen the server named.
        EXPECT_EQ(event->m_screen, -1) << c.json;
        EXPECT_TRUE(event->m_connectionWide) << c.json;
        EXPECT_EQ(event->getType(), static_cast<int32_t>(NativeClientEventType::ServerDisconnectMsg));
    }
}

// Type 12 with session 3 makes the session adopt screen 3, which then appears in every request it
// sends.
TEST_F(ProxyDispatch, ASessionsOwnRequestsCarryItsScreenAndOnlyTheSettingsGiven) {
    // A session that has not run: what it sends meets the proxy without a
    // sender, which shows the whole text of messages that may be logged.
    NativeClientSession session(&proxy, 0);
    ASSERT_TRUE(session.processServerCtrlMessage(ZulMessage(std::string(R"({"type":12,"session":3})"))));
    struct Case {
        int frameRate;
        int bitRate;
        int quality;
        const char* spec;
        const char* text;
    } cases[] = {
        {30, 2000, 21, "1,1,8", R"({"ChBr":2000,"ChFr":30,"ChQt":21,"VConf":"1,1,8","session":3,"type":88})"},
        {0, -1, -1, "", R"({"session":3,"type":88})"},
        {-5, 0, 0, "", R"({"ChQt":0,"session":3,"type":88})"},
        {1, 1, -2, "", R"({"ChBr":1,"ChFr":1,"session":3,"type":88})"},
    };
    for (const Case& c : cases) {
        log.channel().clear();
        // The request counts as sent even though the proxy has no sender and only logs it.
        EXPECT_TRUE(session.sendEncodingChangeRequest(c.frameRate, c.bitRate, c.quality, c.spec));
        EXPECT_TRUE(log.channel().contains(std::string("Server ctrl send not initialized '") + c.text +
                                           "', Encoding request change"))
            << c.text << "\n"
            << log.channel().dump();
    }
    log.channel().clear();
    EXPECT_TRUE(session.sendSetup());
    EXPECT_TRUE(log.channel().contains(
        R"(Server ctrl send not initialized '{"session":3,"type":12}', Send Client Setup)"))
        << log.channel().dump();
    EXPECT_TRUE(log.channel().contains(": Sending setup message done"));
}

// Before any frame, the statistics show means of "0.00", spreads of "-1.00" and integer counts of
// 0; the server frame number passed in is echoed as CSSvrFno.
TEST_F(ProxyDispatch, StatisticsAnswersBeforeAnyFrame) {
    NativeClientSession session(&proxy, 0);
    ASSERT_TRUE(session.processServerCtrlMessage(ZulMessage(std::string(R"({"type":12,"session":3})"))));
    // No figure yet: means 0, spreads -1, and the integers 0.
    EXPECT_EQ(
        session.buildStatsMessage(500),
        R"({"CSBlg":0,"CSDas":"0.00","CSDms":"0.00","CSDss":"-1.00","CSFSa":"-1.00","CSFSm":"0",)"
        R"("CSFSs":"-1.00","CSFno":0,"CSFpInt":"0","CSSvrFno":500,"SrvVSCnfNo":-1,"session":3,"type":16})");
    EXPECT_EQ(session.buildStatAckMessage(501), R"({"CSSvrFno":501,"session":3,"type":22})");
    // With debug logging on, every sixth message 16 comes with a report.
    log.channel().clear();
    // Counting the earlier call, these thirteen bring the total to fourteen, which passes the
    // sixth and twelfth messages but not the eighteenth, so exactly two reports are written.
    for (int i = 0; i < 13; ++i) {
        session.buildStatsMessage(-1);
    }
    EXPECT_EQ(log.channel().count("Screen #3: 0 fpi, "), 2u) << log.channel().dump();
}

} // namespace
