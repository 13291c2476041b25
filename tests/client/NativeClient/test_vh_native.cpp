// USB forwarding's messages pinned on their text, the allow-list tags,
// and which server connection the messages go to as connections come and
// go. Nothing here talks to the helper. The initialisation's verdict is
// test_vh_init.cpp's.
#include "client/NativeClient/NativeClientVHMessages.h"
#include "client/NativeClient/NativeClientVHSupport.h"
#include "common/virtualhere/VHSupport.h"
#include "common/virtualhere/VHUsbEntry.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"
#include "support/VHRecordingProxy.h"
#include "support/VHTestSupport.h"

#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using zul::NativeClientVHSupport;
using zul::ZulCSCom;
using zultest::VHRecordingProxy;

namespace {

// Log priorities passed to the capture's contains and count, so a line matches only when it was
// logged at that level.
constexpr int kWarning = Poco::Message::PRIO_WARNING;
constexpr int kError = Poco::Message::PRIO_ERROR;

// Builds a one-entry device list the way the forwarding code stores an entry; the ids 0x46d and
// 0xc52b come back as the decimal 1133 and 50475 in the DeviceList case below.
Poco::JSON::Array::Ptr oneDevice() {
    zul::VHUsbEntry entry(0x46d, 0xc52b, "host.11", "Receiver", "1");
    entry.m_path = "/usb/1-1";
    Poco::JSON::Object::Ptr object(new Poco::JSON::Object);
    entry.storeJSONData(object);
    Poco::JSON::Array::Ptr array(new Poco::JSON::Array);
    array->add(object);
    return array;
}

// Each message serialises with no spaces and its keys in alphabetical order, "type" last, as every
// expected text shows; a change in key order or spacing fails here.
TEST(VHMessages, TextsAreCompactAndSorted) {
    struct Case {
        const char* name;
        zul::ZulMessage message;
        std::string text;
    };
    // Shared with the InternalError case, where it is spliced between raw strings as VHErrMsg.
    const std::string restart = "Internal error occured.  Please restart the client to reenable USB support.";
    Case cases[] = {
        {"StatusRequest", zul::ZulMessage(static_cast<unsigned int>(ZulCSCom::VH_PROXY_STATUS_REQUEST)),
         R"({"type":328})"},
        {"ForceBindWithoutName", zul::vhForceBindRequest(""), R"({"VHSvrName":"","type":330})"},
        {"ForceBind", zul::vhForceBindRequest("MacOS-1a2b3c4d"),
         R"({"VHSvrName":"MacOS-1a2b3c4d","type":330})"},
        {"BindToServer", zul::vhServerDeviceMessage(ZulCSCom::VH_CONNECT_DEVICE, "host.11", "Receiver", ""),
         R"({"VHDevAddress":"host.11","VHDevPrettyName":"Receiver","VHSvrName":"","type":326})"},
        {"ReleaseToServer",
         zul::vhServerDeviceMessage(ZulCSCom::VH_DISCONNECT_DEVICE, "host.11", "Receiver", "srv"),
         R"({"VHDevAddress":"host.11","VHDevPrettyName":"Receiver","VHSvrName":"srv","type":327})"},
        {"Connected", zul::vhServerDeviceMessage(ZulCSCom::VH_DEVICE_CONNECTED, "host.11", "Receiver", "srv"),
         R"({"VHDevAddress":"host.11","VHDevPrettyName":"Receiver","VHSvrName":"srv","type":332})"},
        {"UnpluggedWhileBound",
         zul::vhServerDeviceMessage(ZulCSCom::VH_DEVICE_DISCONNECTED, "", "Receiver", "srv"),
         R"({"VHDevAddress":"","VHDevPrettyName":"Receiver","VHSvrName":"srv","type":333})"},
        {"BindToHelper", zul::vhHelperDeviceRequest(ZulCSCom::VH_CONNECT_DEVICE, "host.11", "Receiver"),
         R"({"VHDevAddress":"host.11","VHDevPrettyName":"Receiver","type":326})"},
        {"InternalError", zul::vhInternalErrorMessage(restart),
         R"({"VHErrCode":999,"VHErrMsg":")" + restart + R"(","VHErrType":4,"type":325})"},
        {"EmptyList", zul::vhDeviceListMessage(new Poco::JSON::Array),
         R"({"VHDevList":[],"VHErrCode":0,"VHErrMsg":"","VHErrType":0,"type":325})"},
        {"DeviceList", zul::vhDeviceListMessage(oneDevice()),
         R"({"VHDevList":[{"VHDevAddress":"host.11","VHDevEnabled":1,"VHDevPath":"/usb/1-1",)"
         R"("VHDevPrettyName":"Receiver","VHDevProductId":50475,"VHDevState":0,"VHDevVendorId":1133}],)"
         R"("VHErrCode":0,"VHErrMsg":"","VHErrType":0,"type":325})"},
    };
    // The case name is streamed into the failure, so a mismatch names the message it came from.
    for (Case& c : cases) {
        EXPECT_EQ(c.message.toString(), c.text) << c.name;
    }
}

// The tags are copied before unregistering because unregistering empties the allow list, as
// BelongsToOneConnection shows; reading them afterwards would always give an empty vector.
std::vector<std::string> tagsOf(const std::string& list) {
    VHRecordingProxy proxy;
    NativeClientVHSupport::registerServerProxy(&proxy);
    NativeClientVHSupport::applyServerParameters(list, false);
    std::vector<std::string> tags = zul::s_allowedUsbDeviceNameTags;
    NativeClientVHSupport::unregisterServerProxy(&proxy);
    return tags;
}

// Items are split on commas, trimmed of spaces, tabs, CR and LF, and dropped when nothing is left,
// so " , ,\t," gives no tags and inner spaces such as "Yubi Key" survive.
TEST(VHAllowList, TagsAreTrimmedUpperCasedItems) {
    struct Case {
        std::string list;
        std::vector<std::string> tags;
    };
    const Case cases[] = {
        {" abc,Def,, ghi ", {"ABC", "DEF", "GHI"}},
        {"", {}},
        {" , ,\t,", {}},
        {"Yubi Key,\tlogitech\r\n", {"YUBI KEY", "LOGITECH"}},
        // Only ASCII letters change; other bytes stay as they are.
        {"caf\xc3\xa9-1", {"CAF\xc3\xa9-1"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tagsOf(c.list), c.tags) << "'" << c.list << "'";
    }
}

// The server parameters belong to the proxy that received them: a new connection must not inherit
// the previous one's tags, device list or show-all flag.
TEST(VHAllowList, BelongsToOneConnection) {
    zultest::ScopedLogCapture capture;
    VHRecordingProxy first;
    VHRecordingProxy second;
    NativeClientVHSupport::registerServerProxy(&first);
    NativeClientVHSupport::applyServerParameters("abc", true);
    EXPECT_EQ(zul::s_allowedUsbDeviceNameTags, std::vector<std::string>{"ABC"});

    NativeClientVHSupport::unregisterServerProxy(&first);
    NativeClientVHSupport::registerServerProxy(&second);
    {
        // The shared statics are read under the support mutex so that all four checks see one
        // state.
        zul::ZulScopedLock lock(&zul::g_NCVHSupportMutex);
        EXPECT_TRUE(zul::s_allowedUsbDeviceNameTags.empty());
        EXPECT_TRUE(NativeClientVHSupport::s_usbDevicesAllowedToConnect.empty());
        EXPECT_FALSE(NativeClientVHSupport::s_usbShowAllDevices);
        EXPECT_FALSE(NativeClientVHSupport::s_serverParamsReceived);
    }
    // Parameters for the second connection fill the list afresh and mark it as received.
    NativeClientVHSupport::applyServerParameters("def", false);
    EXPECT_EQ(zul::s_allowedUsbDeviceNameTags, std::vector<std::string>{"DEF"});
    EXPECT_TRUE(NativeClientVHSupport::s_serverParamsReceived);
    EXPECT_TRUE(capture.channel().contains("Adding allow list USB entry DEF"));
    NativeClientVHSupport::unregisterServerProxy(&second);
}

// A stale proxy unregistering late, even twice, must not detach the proxy that replaced it.
TEST(VHRegistration, AnOldProxyLeavingDoesNotSilenceTheNewOne) {
    zultest::ScopedLogCapture capture;
    VHRecordingProxy old;
    VHRecordingProxy current;
    NativeClientVHSupport::registerServerProxy(&old);
    // Registering over a proxy that was never unregistered replaces it and only warns.
    NativeClientVHSupport::registerServerProxy(&current);
    EXPECT_TRUE(capture.channel().contains(
        "NativeClientVHSupport: RegisterServerProxy, previous instance might not have been unregistered",
        kWarning));

    // The old proxy's end phase and its destructor both unregister.
    NativeClientVHSupport::unregisterServerProxy(&old);
    NativeClientVHSupport::unregisterServerProxy(&old);
    // Both calls must land on current alone: the request to the server is labelled "VH Request"
    // and logged, while the page update passed false is not logged.
    NativeClientVHSupport::sendRequestToServer(R"({"type":330})");
    NativeClientVHSupport::updateWebClient(R"({"type":325})", false);
    EXPECT_TRUE(old.all().empty());
    ASSERT_EQ(current.toServer().size(), 1u);
    EXPECT_EQ(current.toServer()[0].label, "VH Request");
    EXPECT_TRUE(current.toServer()[0].log);
    ASSERT_EQ(current.toPage().size(), 1u);
    EXPECT_FALSE(current.toPage()[0].log);

    // With no proxy registered, all three calls are dropped: current keeps its two earlier
    // entries, and each call logs one error, so the page message appears twice (the update and the
    // error).
    NativeClientVHSupport::unregisterServerProxy(&current);
    NativeClientVHSupport::sendRequestToServer(R"({"type":330})");
    NativeClientVHSupport::updateWebClient(R"({"type":325})", true);
    NativeClientVHSupport::sendErrorWebClient("gone");
    EXPECT_EQ(current.all().size(), 2u);
    EXPECT_EQ(capture.channel().count("Can't update server, not connected", kError), 1u);
    EXPECT_EQ(capture.channel().count("Can't update WebClient, not connected", kError), 2u);
}

// Registering a proxy clears the pass counter and any pending connect request left by the previous
// connection, and makes the proxy the current one.
TEST(VHRegistration, RegisteringStartsTheConnectStateAfresh) {
    VHRecordingProxy proxy;
    // The stale values are set first so that the reset can be seen.
    NativeClientVHSupport::m_iterationCount.store(7);
    {
        zul::ZulScopedLock lock(&zul::g_NCVHSupportMutex);
        NativeClientVHSupport::m_connectRequested = true;
    }
    NativeClientVHSupport::registerServerProxy(&proxy);
    EXPECT_EQ(NativeClientVHSupport::m_iterationCount.load(), 0u);
    zul::ZulScopedLock lock(&zul::g_NCVHSupportMutex);
    EXPECT_FALSE(NativeClientVHSupport::m_connectRequested);
    EXPECT_EQ(zul::g_NativeClientProxy, &proxy);
    NativeClientVHSupport::unregisterServerProxy(&proxy);
}

TEST(VHPolling, NothingHappensWhileForwardingIsOff) {
    // No helper is asked (not even whether one runs) and nobody hears
    // anything.
    zultest::ScopedLogCapture capture;
    VHRecordingProxy proxy;
    NativeClientVHSupport::registerServerProxy(&proxy);
    // Parameters are received so that polling is held back only by the disabled flag.
    NativeClientVHSupport::applyServerParameters("", false);
    // Cleared after registration, so the check covers forwarding being off while a connection
    // exists.
    zul::g_bVirtualHereCurrentlyEnabled.store(false);
    // Several passes, so that any pass number a periodic step might wait for is reached.
    for (uint32_t p = 1; p <= 5; ++p) {
        NativeClientVHSupport::pollPass(p);
    }
    EXPECT_TRUE(proxy.all().empty());
    EXPECT_FALSE(capture.channel().contains("VHProxy is currently not connected"));
    // No line naming that loopback address appears, so no pass tried to reach it.
    EXPECT_FALSE(capture.channel().contains("127.0.0.1:7679"));
    NativeClientVHSupport::unregisterServerProxy(&proxy);
}

} // namespace
