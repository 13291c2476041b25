// The server's session messages as the native side reads them (100, 101,
// 102, 156) with their range checks, and the messages it writes itself
// (960, 2, 108, 30).
#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/NativeClientServerParams.h"
#include "common/net/ZulMessage.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <Poco/JSON/Parser.h>

using namespace zul;

namespace {

// Wraps one case's JSON text in a ZulMessage, the type every parse function under test takes.
ZulMessage message(const std::string& json) {
    ZulMessage m{std::string(json)};
    return m;
}

// Parses JSON written by the code under test into a Poco object, so members are checked by name
// and the checks do not depend on the order the members were written in.
Poco::JSON::Object::Ptr parsed(const std::string& json) {
    return Poco::JSON::Parser().parse(json).extract<Poco::JSON::Object::Ptr>();
}

// Moves fields away from their starting values first, so each check shows reset itself restored
// them: protocol 4.0, server major 0, one screen, no features and all four flags off.
TEST(ServerParams, ResetRestoresTheInitialRecord) {
    ServerParams params;
    params.netMajor = 5;
    params.numScreens = 2;
    params.inputControl = params.localCursor = params.kbmControl = params.videoPaused = true;
    params.features = 7;
    params.reset();
    EXPECT_EQ(params.netMajor, 4);
    EXPECT_EQ(params.netMinor, 0);
    EXPECT_EQ(params.serverMajor, 0);
    EXPECT_EQ(params.numScreens.load(), 1);
    EXPECT_EQ(params.features, 0);
    EXPECT_FALSE(params.inputControl || params.localCursor || params.kbmControl || params.videoPaused);
}

// One row of the client-id table: the message, the USB switch before parsing, and the result,
// protocol major, id, host flag and USB switch the parse must leave behind.
struct ClientIdCase {
    const char* json;
    bool usbBefore;
    ClientIdResult result;
    int netMajor;
    const char* clientId; // after; "old" was there before
    bool clientIsHost;
    bool usbAfter;
    const char* line;   // a line that must be logged ("" for none)
    const char* absent; // a line that must not be logged ("" for none)
};

TEST(ClientIdMessage, VersionsIdsAndUsbSwitch) {
    // Row 2 reads the upper-case keys NETPROT and SRVVER, and ClntIsHost 2 gives false, as 0 does
    // in the last row; rows without the flag give true. Row 4 (protocol 5.0) and row 3 (no
    // version) are Incompatible and keep the old id.
    const ClientIdCase cases[] = {
        {R"({"type":100,"NetProtVer":"4.3","SvrVer":"14.0.0","Paused":0,"ClntID":"c7"})", true,
         ClientIdResult::Accepted, 4, "c7", true, true, "Protocol versions: client 4.3, server: 4.3",
         "Connected to server with version"},
        {R"({"type":100,"NETPROT":"4.3","SRVVER":"13.2.1","Paused":1,"ClntID":"c7","ClntIsHost":2})", false,
         ClientIdResult::Accepted, 4, "c7", false, false, "Connected to server with version 13.2.1", ""},
        {R"({"type":100,"Paused":0,"ClntID":"c7"})", false, ClientIdResult::Incompatible, -1, "old", true,
         false, "Protocol version missing in message", ""},
        {R"({"type":100,"NetProtVer":"5.0","SvrVer":"15.0.0","ClntID":"c7"})", true,
         ClientIdResult::Incompatible, 5, "old", true, true,
         "Server version \"15.0.0\" is not compatible with client version \"14.0.0\"", ""},
        {R"({"type":100,"NetProtVer":"4.2","SvrVer":"13.0.0","Paused":0,"ClntID":"c7"})", true,
         ClientIdResult::Accepted, 4, "c7", true, false, "Disabling USB integration", ""},
        {R"({"type":100,"NetProtVer":"4.2","SvrVer":"13.0.0","Paused":0,"ClntID":"c7"})", false,
         ClientIdResult::Accepted, 4, "c7", true, false, "", "Disabling USB integration"},
        // The build only while debug lines are written (as here), the OS always.
        {R"({"type":100,"NetProtVer":"4.3","SvrVer":"14.0.0","Paused":0,"ClntID":"c7","ClntSvrBldOS":"b42"})",
         false, ClientIdResult::Accepted, 4, "c7", true, false, "Server build 'b42'", ""},
        // Ids go into request paths: anything but the plain alphabet is refused.
        {R"({"type":100,"NetProtVer":"4.3","SvrVer":"14.0.0","Paused":0,"ClntID":"../x?y"})", false,
         ClientIdResult::Refused, 4, "old", true, false, "Refusing client id", ""},
        {R"({"type":100,"NetProtVer":"4.3","SvrVer":"14.0.0","Paused":0,"ClntID":""})", false,
         ClientIdResult::Refused, 4, "old", true, false, "Refusing client id", ""},
        {R"({"type":100,"NetProtVer":"4.3","SvrVer":"14.0.0","Paused":"yes","ClntID":"c7"})", false,
         ClientIdResult::Refused, 4, "old", true, false,
         "Retrieved invalid value for Paused (ZUL_SVR_VIDEO_PAUSED)", ""},
        {R"({"type":100,"NetProtVer":"4.3","SvrVer":"14.0.0","ClntIsHost":0})", false,
         ClientIdResult::Accepted, 4, "old", false, false, "ClientID missing in message", ""},
    };
    // Each row gets fresh params, fields and log capture, so nothing one row sets or logs can
    // satisfy a later row's checks.
    for (const ClientIdCase& c : cases) {
        zultest::ScopedLogCapture log;
        ServerParams params;
        ClientIdFields fields;
        // Preset so the rows that refuse the message or lack ClntID show the id was left as it
        // was.
        fields.clientId = "old";
        std::atomic<bool> usb{c.usbBefore};
        bool usbDisabled = false;
        ZulMessage m = message(c.json);
        EXPECT_EQ(parseMsgClientID(m, "Session 1", params, fields, usb, usbDisabled), c.result) << c.json;
        EXPECT_EQ(params.netMajor, c.netMajor) << c.json;
        EXPECT_EQ(fields.clientId, c.clientId) << c.json;
        EXPECT_EQ(fields.clientIsHost, c.clientIsHost) << c.json;
        EXPECT_EQ(usb.load(), c.usbAfter) << c.json;
        // Derived from the row: the flag must be set exactly when the switch went from on to off.
        // Row 5 gives true && !false = true; row 6 starts off, so false.
        EXPECT_EQ(usbDisabled, c.usbBefore && !c.usbAfter) << c.json;
        // An empty text has a null first character, so the check is skipped for rows that name no
        // line.
        if (*c.line) {
            EXPECT_TRUE(log.channel().contains(c.line)) << c.json << "\n" << log.channel().dump();
        }
        if (*c.absent) {
            EXPECT_FALSE(log.channel().contains(c.absent)) << c.json;
        }
    }
}

// An unreadable host flag escapes as a Poco::Exception instead of coming back as a ClientIdResult,
// so the caller has to catch it.
TEST(ClientIdMessage, UnreadableHostFlagThrowsToTheDispatcher) {
    ServerParams params;
    ClientIdFields fields;
    std::atomic<bool> usb{false};
    bool usbDisabled = false;
    ZulMessage m =
        message(R"({"type":100,"NetProtVer":"4.3","SvrVer":"14.0.0","Paused":0,"ClntIsHost":"x"})");
    EXPECT_THROW(parseMsgClientID(m, "", params, fields, usb, usbDisabled), Poco::Exception);
}

// Screens start at 3, so a refused value shows as 3, left unchanged. 2147483648 is one past the
// largest 32-bit int, so an overflowing count is refused like 0, 33 or a string.
TEST(ServerParamMessage, ScreenCountMustBeOneToThirtyTwo) {
    struct Case {
        const char* value;
        bool ok;
        int screens;
    } cases[] = {{"1", true, 1},   {"32", true, 32}, {"2", true, 2},        {"0", false, 3},
                 {"-1", false, 3}, {"33", false, 3}, {"\"two\"", false, 3}, {"2147483648", false, 3}};
    for (const Case& c : cases) {
        zultest::ScopedLogCapture log;
        ServerParams params;
        params.numScreens = 3;
        UsbDeviceFilter filter;
        // SvrPKBM and SvrPLCrs come before the screen count and SvrPFeatures after it; the checks
        // below rely on that order.
        ZulMessage m = message(std::string(R"({"type":101,"SvrPKBM":1,"SvrPLCrs":1,"SvrPNumScrs":)") +
                               c.value + R"(,"SvrPFeatures":9})");
        EXPECT_EQ(parseMsgServerParams(m, "Session 1", params, filter), c.ok) << c.value;
        EXPECT_EQ(params.numScreens.load(), c.screens) << c.value;
        // What came before the refused member stays; what follows is not read.
        EXPECT_TRUE(params.inputControl);
        EXPECT_TRUE(params.localCursor);
        // Features are 9 only when the count is accepted. Otherwise they stay at the default 0,
        // which shows the parse stopped at the refused member.
        EXPECT_EQ(params.features, c.ok ? 9 : 0) << c.value;
        EXPECT_EQ(log.channel().contains(
                      "Session 1: Retrieved invalid value for SvrPNumScrs (ZUL_SVR_PARAM_NUM_SCREENS)"),
                  !c.ok)
            << c.value;
    }
}

// A boolean counts only as exactly 1, so SvrPKBM 2 leaves inputControl false, while any non-zero
// SrvShowAllUSBDevs turns showAll on.
TEST(ServerParamMessage, BooleansAreOneOnlyButShowAllIsNonZero) {
    ServerParams params;
    UsbDeviceFilter filter;
    ZulMessage m = message(R"({"type":101,"SvrPKBM":2,"SrvShowAllUSBDevs":2,"SrvAllowedUSBDevs":"a,b"})");
    EXPECT_TRUE(parseMsgServerParams(m, "", params, filter));
    EXPECT_FALSE(params.inputControl);
    EXPECT_TRUE(filter.hasShowAll && filter.showAll);
    EXPECT_TRUE(filter.hasAllowList);
    EXPECT_EQ(filter.allowList, "a,b");
    // A member missing from the message keeps the record's value; here the starting single screen.
    EXPECT_EQ(params.numScreens.load(), 1) << "absent: unchanged";

    // A fresh filter, because an empty message still parses and must not set either has-flag.
    UsbDeviceFilter none;
    ZulMessage empty = message(R"({"type":101})");
    EXPECT_TRUE(parseMsgServerParams(empty, "", params, none));
    EXPECT_FALSE(none.hasAllowList || none.hasShowAll);
}

TEST(ControlRequestMessage, ReadsTheControlValue) {
    ServerParams params;
    ZulMessage on = message(R"({"type":156,"KBMCtrlVal":1})");
    // Only a numeric KBMCtrlVal is accepted. A missing or string value returns false.
    EXPECT_TRUE(parseMsgCrtlRequest(on, params));
    EXPECT_TRUE(params.kbmControl);
    ZulMessage missing = message(R"({"type":156})");
    EXPECT_FALSE(parseMsgCrtlRequest(missing, params));
    ZulMessage bad = message(R"({"type":156,"KBMCtrlVal":"x"})");
    EXPECT_FALSE(parseMsgCrtlRequest(bad, params));
    // Still true from the first message: a failed parse leaves the earlier value alone and does
    // not clear it.
    EXPECT_TRUE(params.kbmControl);
}

// From the rows: with only a session id the defaults are 24 fps at 400 by 400, and the missing
// width is logged. Frame rates 1 to 1000 and sizes up to 8192 pass. 0, 1001, negative, 8193 and
// non-numeric values are refused.
TEST(SessionParamMessage, DefaultsRangesAndStreamSpec) {
    struct Case {
        const char* json;
        bool ok;
        int frameRate, width, height;
        // The stream spec starts as 0,0,8 and changes only for a VConf that reads as three
        // numbers, as 6,6,8 does.
        const char* spec; // after, from 0,0,8
        const char* line;
    } cases[] = {
        {R"({"type":102,"session":0})", true, 24, 400, 400, "0,0,8",
         "ZUL_SVR_VS_PARAM_WIDTH missing in session"},
        {R"({"type":102,"session":1,"SrvVSFr":30,"SrvVSWth":1920,"SrvVSHgt":1080,"VConf":"6,6,8"})", true, 30,
         1920, 1080, "6,6,8", ""},
        {R"({"type":102,"session":1,"SrvVSWth":8192,"SrvVSHgt":1,"SrvVSFr":1000})", true, 1000, 8192, 1,
         "0,0,8", ""},
        {R"({"type":102})", false, 0, 0, 0, "0,0,8",
         "Retrieved invalid value for session (ZUL_MSG_SCREEN_ID)"},
        {R"({"type":102,"session":1,"SrvVSFr":0})", false, 0, 0, 0, "0,0,8",
         "Retrieved invalid value for SrvVSFr (ZUL_SVR_VS_PARAM_FRAMERATE)"},
        {R"({"type":102,"session":1,"SrvVSFr":1001})", false, 0, 0, 0, "0,0,8", "SrvVSFr"},
        {R"({"type":102,"session":1,"SrvVSWth":-640})", false, 0, 0, 0, "0,0,8",
         "Retrieved invalid value for SrvVSWth (ZUL_SVR_VS_PARAM_WIDTH)"},
        {R"({"type":102,"session":1,"SrvVSHgt":8193})", false, 0, 0, 0, "0,0,8", "SrvVSHgt"},
        {R"({"type":102,"session":1,"SrvVSOWth":0})", false, 0, 0, 0, "0,0,8", "SrvVSOWth"},
        {R"({"type":102,"session":1,"SrvVSOHgt":"tall"})", false, 0, 0, 0, "0,0,8", "SrvVSOHgt"},
        {R"({"type":102,"session":1,"VConf":"six,6,8"})", false, 0, 0, 0, "0,0,8",
         "Retrieved invalid value for VConf (ZUL_VCONF)"},
    };
    for (const Case& c : cases) {
        zultest::ScopedLogCapture log;
        SessionParams params;
        ZulMessage m = message(c.json);
        // ASSERT stops the loop at the first wrong result, with the log dump attached, before
        // later rows can add confusing failures.
        ASSERT_EQ(parseMsgSessionParams(m, "Session 1", params), c.ok) << c.json << "\n"
                                                                       << log.channel().dump();
        EXPECT_EQ(params.streamSpec.toConfigString(), c.spec) << c.json;
        // Sizes are compared only on success; the zeros in the failing rows are never checked.
        if (c.ok) {
            EXPECT_EQ(params.frameRate, c.frameRate) << c.json;
            EXPECT_EQ(params.width, c.width) << c.json;
            EXPECT_EQ(params.height, c.height) << c.json;
        }
        if (*c.line) {
            EXPECT_TRUE(log.channel().contains(c.line)) << c.json << "\n" << log.channel().dump();
        }
    }
}

// The expected texts list their keys in alphabetical order, so these exact string compares also
// fix the builders' key order.
TEST(OwnMessages, ResyncWarningAndKeyTexts) {
    EXPECT_EQ(buildResyncMessage(0), R"({"session":0,"type":30})");
    EXPECT_EQ(buildResyncMessage(3), R"({"session":3,"type":30})");

    struct WarningCase {
        uint32_t bits;
        bool any;
        int code;
        std::string text;
    } warnings[] = {
        {0, false, 0, ""},
        {1, true, 1, "Update Orvale Client USB Module to version 14.0.0 to enable USB Forwarding."},
        {3, true, 1, "Update Orvale Client USB Module to version 14.0.0 to enable USB Forwarding."},
        {2, true, 2, "Orvale must be updated to version 13.1 or later to enable USB Forwarding"},
        {4, false, 0, ""},
    };
    for (const WarningCase& w : warnings) {
        int code = 0;
        std::string text;
        EXPECT_EQ(chooseClientWarning(w.bits, code, text), w.any) << w.bits;
        EXPECT_EQ(code, w.code);
        EXPECT_EQ(text, w.text);
    }
    EXPECT_EQ(buildClientWarningMessage(2, "Update", 6000),
              R"({"WarnCode":2,"WarnDispTime":6000,"WarnMsg":"Update","WarnSet":1,"type":108})");

    // In these two calls the first flag chooses keydown (false) or keyup (true), and the other
    // four combine into Mods: 12 for the first call, 3 for the second. The OS member is the same
    // in both.
    EXPECT_EQ(buildKeyMessage("Lang1", "KanjiMode", false, true, false, false, true),
              R"({"C":"Lang1","Evt":"keydown","K":"KanjiMode","KU16":0,"Mods":12,"OS":"MacOS","type":2})");
    EXPECT_EQ(buildKeyMessage("KeyA", "a", true, false, true, true, false),
              R"({"C":"KeyA","Evt":"keyup","K":"a","KU16":0,"Mods":3,"OS":"MacOS","type":2})");
}

// 528 without USB, 64 more with it (592). 1 more in the rows whose list holds a spec other than
// 0,0,8, so {9,125,8} with USB gives 593. An empty list keeps 528.
TEST(OwnMessages, FeaturesListTheDecodersAndTheBits) {
    struct Case {
        std::list<ZulVideoStreamSpec> specs;
        bool usb;
        int features;
    } cases[] = {
        {{{0, 0, 8}}, false, 528},  {{{0, 0, 8}}, true, 592}, {{{0, 0, 8}, {6, 6, 8}}, false, 529},
        {{{9, 125, 8}}, true, 593}, {{}, false, 528},
    };
    for (const Case& c : cases) {
        zultest::ScopedLogCapture log;
        auto json = parsed(buildFeaturesMessage(c.specs, c.usb, "0,0,8"));
        EXPECT_EQ(json->getValue<int>("type"), 960);
        EXPECT_EQ(json->getValue<int>("NativeClientFeatures"), c.features);
        EXPECT_EQ(json->getValue<std::string>("VConf"), "0,0,8");
        auto list = json->getArray("VConfList");
        ASSERT_TRUE(list);
        // VConfList has one entry per spec, in list order, each in its config-string form.
        ASSERT_EQ(list->size(), c.specs.size());
        size_t i = 0;
        for (const auto& spec : c.specs) {
            EXPECT_EQ(list->getElement<std::string>(static_cast<unsigned>(i++)), spec.toConfigString());
        }
        // The disabled line is logged exactly when USB is off.
        EXPECT_EQ(log.channel().contains("NativeClient feature: VirtualHere integration (disabled)"), !c.usb);
    }
}

// The error is a single stored code: setting a new one replaces the old, and 0 clears it. The test
// ends at 0 so the shared static state is left clear for later tests.
TEST(NativeClientErrors, SetErrorReplacesTheCode) {
    NativeClient::setError(1);
    EXPECT_TRUE(NativeClient::hasError(1));
    NativeClient::setError(2);
    EXPECT_FALSE(NativeClient::hasError(1));
    EXPECT_TRUE(NativeClient::hasError(2));
    EXPECT_TRUE(NativeClient::hasError());
    EXPECT_EQ(NativeClient::getError(), 2u);
    NativeClient::setError(0);
    EXPECT_FALSE(NativeClient::hasError());
}

} // namespace
