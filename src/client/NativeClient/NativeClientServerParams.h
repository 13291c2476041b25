// What the server tells a connection about itself, read out of the relayed
// control messages, and the few messages the native side writes itself:
// the client features (960), key messages (2), warnings for the page (108)
// and the resync request (30).
//
// Every reader logs behind the name it is given (a proxy's or a session's
// thread name) and returns false on a value it cannot use; a value outside
// its range is refused like one that is not a number.
#pragma once

#include "common/net/ZulMessage.h"
#include "common/video/ZulColorFormat.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

namespace zul {

// The server's parameters of the current connection. Written by the proxy
// thread only; numScreens is also read by screen sessions, hence atomic.
struct ServerParams {
    ServerParams() { reset(); }
    ServerParams(const ServerParams&) = delete;
    ServerParams& operator=(const ServerParams&) = delete;

    // The values before any server spoke: a new connection starts from here,
    // so one incompatible or many-screen server does not shape the next.
    void reset();

    int32_t netMajor;
    int32_t netMinor;
    int32_t serverMajor;
    int32_t serverMinor;
    bool inputControl;
    bool localCursor;
    std::atomic<int32_t> numScreens;
    int32_t features;
    bool kbmControl;
    bool videoPaused;
};

// The most screens a server may report; the proxy's session table has as
// many slots.
constexpr int kMaxScreens = 32;

// A screen's stream parameters from message 102.
struct SessionParams {
    int screenId = 0;
    int frameRate = 0;
    int quality = 0;
    int configNo = -1; // no parameters yet
    int serverHeight = 0;
    int serverWidth = 0;
    int width = 0;
    int height = 0;
    ZulVideoStreamSpec streamSpec{0, 0, 8};
};

// What the client-id message (100) may change besides the record.
struct ClientIdFields {
    std::string clientId;
    bool clientIsHost = true;
};

enum class ClientIdResult {
    Accepted,     // compatible; every readable member taken over
    Incompatible, // another major network-protocol version: the connection ends
    Refused,      // a member could not be used; what came before it was taken
};

// The USB device filter carried by message 101; stored by USB forwarding.
struct UsbDeviceFilter {
    bool hasAllowList = false;
    std::string allowList; // comma-separated
    bool hasShowAll = false;
    bool showAll = false;
};

// Message 100. Writes the versions and "Paused" into params; "ClntID" only
// when it passes the client-id check (the previous id stays otherwise, and
// the result is Refused). usbEnabled is cleared (and error bit 2 reported
// through usbDisabled) when the server speaks another minor version while
// USB forwarding is on.
ClientIdResult parseMsgClientID(ZulMessage& message, const std::string& name, ServerParams& params,
                                ClientIdFields& fields, std::atomic<bool>& usbEnabled, bool& usbDisabled);

// Message 101. The screen count must be 1 to kMaxScreens.
bool parseMsgServerParams(ZulMessage& message, const std::string& name, ServerParams& params,
                          UsbDeviceFilter& filter);

// Message 156: "KBMCtrlVal" into kbmControl.
bool parseMsgCrtlRequest(ZulMessage& message, ServerParams& params);

// Message 102 into params: "session" required, defaults for absent members,
// sizes 1 to 8192, frame rate 1 to 1000, a "VConf" that parses. On false,
// params may hold part of the message: parse into a scratch record.
bool parseMsgSessionParams(ZulMessage& message, const std::string& name, SessionParams& params);

// Message 30 asking the server to resynchronise a screen.
std::string buildResyncMessage(int screen);

// The warning for the page that the error code calls for: bit 1 (USB
// module version) before bit 2 (server protocol). False when neither is set.
bool chooseClientWarning(uint32_t errorCode, int& code, std::string& text);

// Message 108 for the page.
std::string buildClientWarningMessage(int code, const std::string& text, int displayTime);

// Message 2 for one key.
std::string buildKeyMessage(const std::string& code, const std::string& key, bool keyUp, bool shift,
                            bool control, bool alt, bool meta);

// Message 960: the stream configurations the decoders offer, the configured
// one, and the feature bits (0x210, 0x40 with USB forwarding, 0x1 with a
// lossless configuration).
std::string buildFeaturesMessage(const std::list<ZulVideoStreamSpec>& supported, bool usbEnabled,
                                 const std::string& configuredEncoding);

} // namespace zul
