/*
 * Reads the server's control messages into the connection's records and builds the few messages
 * the client writes itself. Most readers check each optional member with isNotNull and read it
 * through readBool or readBounded. A value that throws or falls outside its range logs one
 * invalid-value line, and the reader then returns false at once, leaving the members read before
 * it already written. prefixed puts the caller's name in front of log lines. Each builder fills
 * one ZulMessage and returns its text; buildFeaturesMessage also derives the feature bits from the
 * decoders' stream configurations.
 */
#include "client/NativeClient/NativeClientServerParams.h"

#include "client/NativeClient/NativeClientServerConnection.h"
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/core/ZulUtils.h"
#include "common/net/ZulCSCom.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>

namespace zul {

using C = ZulCSCom;

void ServerParams::reset() {
    // netMajor starts at the client's own major rather than 0; parseMsgClientID overwrites it with
    // the server's.
    netMajor = C::ZUL_NET_MAJOR;
    netMinor = 0;
    serverMajor = 0;
    serverMinor = 0;
    inputControl = false;
    localCursor = false;
    // The count before any 101 arrives is one screen, not zero.
    numScreens = 1;
    features = 0;
    kbmControl = false;
    videoPaused = false;
}

namespace {

std::string prefixed(const std::string& name, const std::string& text) {
    // For example ("Session 0", "x") gives "Session 0: x"; an empty name, which several readers
    // pass, leaves the text bare.
    return name.empty() ? text : name + ": " + text;
}

void invalidValue(const std::string& name, const std::string& member, const std::string& constant) {
    ZulLogger::error(prefixed(name, "Retrieved invalid value for " + member + " (" + constant + ")"));
}

// An integer member within [low, high]; false (after the invalid-value
// line) when it is not an integer or lies outside.
bool readBounded(ZulMessage& message, const std::string& name, const char* key, const char* constant, int low,
                 int high, int& out) {
    int value = 0;
    try {
        value = message.getIntValue(key);
    } catch (const Poco::Exception&) {
        invalidValue(name, key, constant);
        return false;
    }
    if (value < low || value > high) {
        invalidValue(name, key, constant);
        return false;
    }
    // out is written only after both checks pass, so a refused value leaves the caller's field as
    // it was: a screen count of 33 against a high of 32 logs the invalid line and returns false
    // with out untouched.
    out = value;
    return true;
}

bool readBool(ZulMessage& message, const std::string& name, const char* key, const char* constant,
              bool& out) {
    try {
        // The assignment happens only if the read returns, so on a throw out keeps its previous
        // value.
        out = message.getIntBoolValue(key);
        return true;
    } catch (const Poco::Exception&) {
        invalidValue(name, key, constant);
        return false;
    }
}

// The version text of a client-id message: the current member, else the
// first protocol's, else "-1.-1" after a critical line.
std::string versionText(ZulMessage& message, const std::string& name, const char* key, const char* fallback,
                        const std::string& missing) {
    if (message.isNotNull(key)) {
        return message.getStringValue(key);
    }
    if (message.isNotNull(fallback)) {
        return message.getStringValue(fallback);
    }
    // The whole message goes into the line, so the log shows what the server sent instead.
    ZulLogger::critical(prefixed(name, missing + ", " + message.toString()));
    return "-1.-1";
}

} // namespace

ClientIdResult parseMsgClientID(ZulMessage& message, const std::string& name, ServerParams& params,
                                ClientIdFields& fields, std::atomic<bool>& usbEnabled, bool& usbDisabled) {
    // Cleared first, so a call that returns early never leaves a true from an earlier message.
    usbDisabled = false;
    std::string netVersion =
        versionText(message, name, C::ZUL_NET_VERSION, ZulCSComComp::ZUL_NET_PROT_VERSION_V1,
                    "Protocol version missing in message");
    int major = -1;
    int minor = -1;
    C::parseNetVersion(netVersion, major, minor);
    // Versions are stored before the compatibility check, so even an Incompatible result leaves
    // the server's numbers in params.
    params.netMajor = major;
    params.netMinor = minor;
    std::string serverVersion =
        versionText(message, name, C::ZUL_SVR_VERSION, ZulCSComComp::ZUL_NET_SVR_VERSION_V1,
                    "Server version missing in message");
    int serverMajor = -1;
    int serverMinor = -1;
    int patch = -1;
    C::parseZulVersion(serverVersion, serverMajor, serverMinor, patch);
    params.serverMajor = serverMajor;
    params.serverMinor = serverMinor;

    std::string clientNumber = versionString();
    // Keeps the text before the first space; with no space, find returns npos and substr keeps the
    // whole string.
    clientNumber = clientNumber.substr(0, clientNumber.find(' '));
    // Only the major must match here; a different minor is handled below.
    if (params.netMajor != C::ZUL_NET_MAJOR) {
        ZulLogger::critical(prefixed(name, "Server version \"" + serverVersion +
                                               "\" is not compatible with client version \"" + clientNumber +
                                               "\""));
        ZulLogger::debug(prefixed(name, "Server network protocol version \"" + netVersion +
                                            "\" is not compatible with client network protocol version \"" +
                                            std::to_string(C::ZUL_NET_MAJOR) + "." +
                                            std::to_string(C::ZUL_NET_MINOR) + "\""));
        return ClientIdResult::Incompatible;
    }
    // With USB forwarding off, a minor mismatch changes nothing and logs nothing; with it on, the
    // atomic is cleared for the threads reading it, and usbDisabled tells the caller it happened
    // in this call.
    if (params.netMinor == C::ZUL_NET_MINOR) {
        ZulLogger::trace("Protocol versions: client " + std::to_string(params.netMajor) + "." +
                         std::to_string(params.netMinor) + ", server: " + std::to_string(params.netMajor) +
                         "." + std::to_string(params.netMinor));
    } else if (usbEnabled.load()) {
        ZulLogger::warning("Protocol version mismatch client: " + std::to_string(C::ZUL_NET_MAJOR) + "." +
                           std::to_string(C::ZUL_NET_MINOR) + ", server " + netVersion + ", server version " +
                           serverVersion);
        ZulLogger::warning("Disabling USB integration");
        usbEnabled = false;
        usbDisabled = true;
    }
    // Compares against the full version text, including any part after a space, unlike
    // clientNumber above, so a suffix alone brings this notice.
    if (serverVersion != versionString()) {
        ZulLogger::notice("Connected to server with version " + serverVersion);
    }
    // Checking the debug level first spares building the string when debug lines are off.
    if (message.isNotNull(C::ZUL_SVR_CLNT_SVR_BUILD_OS) && ZulLogger::debugEnabled()) {
        ZulLogger::debug("Server build '" + message.getStringValue(C::ZUL_SVR_CLNT_SVR_BUILD_OS) + "'");
    }
    if (message.isNotNull(C::ZUL_SVR_CLNT_SVR_OS)) {
        ZulLogger::notice("Server OS '" + message.getStringValue(C::ZUL_SVR_CLNT_SVR_OS) + "'");
    }
    if (message.isNotNull(C::ZUL_SVR_VIDEO_PAUSED)) {
        // Refusing here returns before the id is read, so clientId and clientIsHost keep their
        // previous values, while params already holds the versions.
        if (!readBool(message, "", C::ZUL_SVR_VIDEO_PAUSED, "ZUL_SVR_VIDEO_PAUSED", params.videoPaused)) {
            return ClientIdResult::Refused;
        }
    } else {
        // A missing paused state is logged but not refused; videoPaused keeps its previous value.
        ZulLogger::critical("Information about video state (video paused?) missing in message, " +
                            message.toString());
    }
    bool idAccepted = true;
    if (message.isNotNull(C::ZUL_SVR_CLNT_ID_STR)) {
        // The id goes into the server's video and tunnel paths.
        std::string id = message.getStringValue(C::ZUL_SVR_CLNT_ID_STR);
        // A refused id does not stop the parse: the host flag is still read, and only the result
        // reports the refusal.
        if (isValidClientId(id)) {
            fields.clientId = id;
        } else {
            ZulLogger::error(
                prefixed(name, "Refusing client id of the client-id message, keeping the previous one"));
            idAccepted = false;
        }
    } else {
        ZulLogger::critical("ClientID missing in message, " + message.toString());
    }
    if (message.isNotNull(C::ZUL_SVR_CLNT_ID_HOST)) {
        // An unreadable value throws on to the dispatcher's catch-all.
        fields.clientIsHost = message.getIntBoolValue(C::ZUL_SVR_CLNT_ID_HOST);
    }
    // At this point Refused can only come from the id check; a bad paused value returned earlier.
    return idAccepted ? ClientIdResult::Accepted : ClientIdResult::Refused;
}

bool parseMsgServerParams(ZulMessage& message, const std::string& name, ServerParams& params,
                          UsbDeviceFilter& filter) {
    ZulLogger::debug("Parsing server parameter message");
    // Members are read in a fixed order; the first failure returns false with earlier members
    // already stored in params or filter.
    if (message.isNotNull(C::ZUL_SVR_PARAM_INPUT_CONTROL)) {
        if (!readBool(message, name, C::ZUL_SVR_PARAM_INPUT_CONTROL, "ZUL_SVR_PARAM_INPUT_CONTROL",
                      params.inputControl)) {
            return false;
        }
    } else {
        ZulLogger::debug(prefixed(name, "Server 'ZUL_SVR_PARAM_INPUT_CONTROL' parameter missing"));
    }
    if (message.isNotNull(C::ZUL_SVR_PARAM_LOCALCURSOR)) {
        if (!readBool(message, name, C::ZUL_SVR_PARAM_LOCALCURSOR, "ZUL_SVR_PARAM_LOCALCURSOR",
                      params.localCursor)) {
            return false;
        }
    }
    if (message.isNotNull(C::ZUL_SVR_PARAM_NUM_SCREENS)) {
        int screens = 0;
        if (!readBounded(message, name, C::ZUL_SVR_PARAM_NUM_SCREENS, "ZUL_SVR_PARAM_NUM_SCREENS", 1,
                         kMaxScreens, screens)) {
            return false;
        }
        // Stored only after the range check, so screen sessions reading the atomic never see 0 or
        // more than kMaxScreens.
        params.numScreens = screens;
        ZulLogger::debug(
            prefixed(name, "Server has " + std::to_string(screens) + " screen currently configured"));
    } else {
        ZulLogger::debug(prefixed(name, "Server 'ZUL_SVR_PARAM_NUM_SCREENS' parameter missing"));
    }
    if (message.isNotNull(C::ZUL_SVR_PARAM_ALLOWED_USBDEVS)) {
        // Set before the text is read, so a present but empty list still counts as an allow list.
        filter.hasAllowList = true;
        filter.allowList = message.getStringValue(C::ZUL_SVR_PARAM_ALLOWED_USBDEVS);
        ZulLogger::debug(
            prefixed(name, "Server allows devices in this list to connect '" + filter.allowList + "'"));
    } else {
        ZulLogger::traceTagged(ZUL_COMP_VH,
                               prefixed(name, "Server 'ZUL_SVR_PARAM_ALLOWED_USBDEVS' not defined, no "
                                              "device allow list filter enabled"));
    }
    if (message.isNotNull(C::ZUL_SVR_PARAM_SHOW_ALL_USBDEVS)) {
        try {
            // Any non-zero integer counts as true; hasShowAll is set only after the read succeeds,
            // so a throw leaves it unchanged.
            filter.showAll = message.getIntValue(C::ZUL_SVR_PARAM_SHOW_ALL_USBDEVS) != 0;
            filter.hasShowAll = true;
        } catch (const Poco::Exception&) {
            invalidValue(name, C::ZUL_SVR_PARAM_SHOW_ALL_USBDEVS, "ZUL_SVR_PARAM_SHOW_ALL_USBDEVS");
            return false;
        }
    }
    if (message.isNotNull(C::ZUL_SVR_PARAM_FEATURES)) {
        try {
            // No range check: the value is stored as sent.
            params.features = message.getIntValue(C::ZUL_SVR_PARAM_FEATURES);
        } catch (const Poco::Exception&) {
            invalidValue(name, C::ZUL_SVR_PARAM_FEATURES, "ZUL_SVR_PARAM_FEATURES");
            return false;
        }
    } else {
        ZulLogger::debug(prefixed(name, "Server 'ZUL_SVR_PARAM_FEATURES' parameter missing"));
    }
    return true;
}

bool parseMsgCrtlRequest(ZulMessage& message, ServerParams& params) {
    // Unlike the optional members of the other readers, a missing value here is a refusal.
    if (!message.isNotNull(C::ZUL_MU_SVR_KBM_CTRL_VAL)) {
        ZulLogger::critical("ControlRequest value missing, " + message.toString());
        return false;
    }
    return readBool(message, "", C::ZUL_MU_SVR_KBM_CTRL_VAL, "ZUL_MU_SVR_KBM_CTRL_VAL", params.kbmControl);
}

bool parseMsgSessionParams(ZulMessage& message, const std::string& name, SessionParams& params) {
    try {
        // screenId is required: a throw returns before the defaults below, so params keeps
        // everything it held.
        params.screenId = message.getIntValue(C::ZUL_MSG_SCREEN_ID);
    } catch (const Poco::Exception&) {
        invalidValue("", C::ZUL_MSG_SCREEN_ID, "ZUL_MSG_SCREEN_ID");
        return false;
    }
    // Defaults are set before the loop, so an absent member keeps them; configNo becomes 0 here,
    // replacing the record's initial -1.
    params.frameRate = 24;
    params.quality = 21;
    params.configNo = 0;
    params.serverHeight = 400;
    params.serverWidth = 400;
    params.width = 400;
    params.height = 400;
    struct Member {
        const char* key;
        const char* constant;
        int* field;
        int low;
        int high;
    };
    // Written as -2147483647 - 1 because 2147483648 does not fit in int as a literal; with the
    // full int range, configNo and quality are checked only for being integers.
    constexpr int kInt32Min = -2147483647 - 1;
    constexpr int kInt32Max = 2147483647;
    const Member members[] = {
        {C::ZUL_SVR_VS_PARAM_CONFIG_NO, "ZUL_SVR_VS_PARAM_CONFIG_NO", &params.configNo, kInt32Min, kInt32Max},
        {C::ZUL_SVR_VS_PARAM_FRAMERATE, "ZUL_SVR_VS_PARAM_FRAMERATE", &params.frameRate, 1, 1000},
        {C::ZUL_SVR_VS_PARAM_QUALITY, "ZUL_SVR_VS_PARAM_QUALITY", &params.quality, kInt32Min, kInt32Max},
        {C::ZUL_SVR_VS_PARAM_WIDTH, "ZUL_SVR_VS_PARAM_WIDTH", &params.width, 1, 8192},
        {C::ZUL_SVR_VS_PARAM_HEIGHT, "ZUL_SVR_VS_PARAM_HEIGHT", &params.height, 1, 8192},
        {C::ZUL_SVR_VS_PARAM_SERVER_WIDTH, "ZUL_SVR_VS_PARAM_SERVER_WIDTH", &params.serverWidth, 1, 8192},
        {C::ZUL_SVR_VS_PARAM_SERVER_HEIGHT, "ZUL_SVR_VS_PARAM_SERVER_HEIGHT", &params.serverHeight, 1, 8192},
    };
    // Table order is read order: a frame rate of 0 returns false after configNo has already been
    // written.
    for (const Member& member : members) {
        if (!message.isNotNull(member.key)) {
            ZulLogger::debug(prefixed(name, std::string(member.constant) + " missing in session parameter"));
            continue;
        }
        if (!readBounded(message, "", member.key, member.constant, member.low, member.high, *member.field)) {
            return false;
        }
    }
    if (message.isNotNull(C::ZUL_VCONF)) {
        // A stream configuration the client cannot read leaves the message unparsed:
        // starting a decoder for a guessed stream would show garbage.
        if (!params.streamSpec.fromString(message.getStringValue(C::ZUL_VCONF))) {
            invalidValue("", C::ZUL_VCONF, "ZUL_VCONF");
            return false;
        }
    } else {
        ZulLogger::debug(prefixed(name, "ZUL_VCONF missing in session parameter"));
    }
    return true;
}

std::string buildResyncMessage(int screen) {
    ZulMessage message(static_cast<unsigned int>(C::CLNT_RESYNC));
    // The screen is widened to long long for addField.
    message.addField(C::ZUL_MSG_SCREEN_ID, static_cast<long long>(screen));
    return message.toString();
}

bool chooseClientWarning(uint32_t errorCode, int& code, std::string& text) {
    // At most one warning is chosen: error code 3 has both bits set and yields code 1 only.
    if ((errorCode & 1u) != 0) {
        code = 1;
        text = "Update Orvale Client USB Module to version " + versionString() + " to enable USB Forwarding.";
        return true;
    }
    if ((errorCode & 2u) != 0) {
        code = 2;
        text = "Orvale must be updated to version 13.1 or later to enable USB Forwarding";
        return true;
    }
    return false;
}

std::string buildClientWarningMessage(int code, const std::string& text, int displayTime) {
    ZulMessage message(static_cast<unsigned int>(C::SVR_WARNING));
    message.addField(C::ZUL_SVR_WARNING_CODE, static_cast<long long>(code));
    message.addField(C::ZUL_SVR_WARNING_DISPLAYTIME, static_cast<long long>(displayTime));
    message.addField(C::ZUL_SVR_WARNING_MSG, text);
    // The set member is always 1 in this builder.
    message.addField(C::ZUL_SVR_WARNING_SET, 1LL);
    return message.toString();
}

std::string buildKeyMessage(const std::string& code, const std::string& key, bool keyUp, bool shift,
                            bool control, bool alt, bool meta) {
    ZulMessage message(static_cast<unsigned int>(C::CLNT_KEY));
    message.addField(C::ZUL_CLNT_KEY_KEY, key);
    // The UTF-16 member is always 0; the key travels only as text in the key member.
    message.addField(C::ZUL_CLNT_KEY_KEY_UFT16, 0LL);
    message.addField(C::ZUL_CLNT_KEY_CODE, code);
    message.addField(C::ZUL_CLNT_KEY_EVT, keyUp ? "keyup" : "keydown");
    // Servers tell the client's platform by this text; they know no other.
    message.addField(C::ZUL_CLNT_OS, "MacOS");
    // Shift with alt gives ZUL_CLNT_KBM_SHIFT | ZUL_CLNT_KBM_ALT; with no modifiers the field is
    // 0.
    long long mods = (shift ? C::ZUL_CLNT_KBM_SHIFT : 0) | (control ? C::ZUL_CLNT_KBM_CTRL : 0) |
                     (alt ? C::ZUL_CLNT_KBM_ALT : 0) | (meta ? C::ZUL_CLNT_KBM_META : 0);
    message.addField(C::ZUL_CLNT_KEY_MOD, mods);
    return message.toString();
}

std::string buildFeaturesMessage(const std::list<ZulVideoStreamSpec>& supported, bool usbEnabled,
                                 const std::string& configuredEncoding) {
    Poco::SharedPtr<Poco::JSON::Array> list = new Poco::JSON::Array;
    // Bits start at 0x210; USB forwarding adds 0x40 to give 0x250, and a matching configuration
    // then adds 0x1 to give 0x251.
    long long features = 0x210;
    for (const ZulVideoStreamSpec& spec : supported) {
        std::string text = spec.toConfigString();
        list->add(text);
        // An exact text comparison with each spec's configuration string; several matching specs
        // set the same bit once.
        if (text == "9,125,8" || text == "6,6,8") {
            features |= 0x1;
        }
    }
    if ((features & 0x1) != 0) {
        ZulLogger::debugTagged(ZUL_COMP_LOSSLESS, "NativeClient feature: lossless");
    }
    if (usbEnabled) {
        ZulLogger::debugTagged(ZUL_COMP_VH, "NativeClient feature: VirtualHere integration");
        features |= 0x40;
    } else {
        ZulLogger::logTagged(ZUL_PRIO_WARNING, ZUL_COMP_VH,
                             "NativeClient feature: VirtualHere integration (disabled)");
    }
    ZulMessage message(static_cast<unsigned int>(C::NATIVE_CLIENT_FEATURES));
    // The array keeps the order of the supported list.
    message.addArray(C::ZUL_VCONF_LIST, list);
    message.addField(C::ZUL_VCONF, configuredEncoding);
    message.addField(C::ZUL_NATIVE_CLIENT_FEATURES, features);
    std::string text = message.toString();
    ZulLogger::debug("Supported features/encodings: " + text);
    return text;
}

} // namespace zul
