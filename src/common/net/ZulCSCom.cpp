/*
 * Turns message-type values into text and dotted version strings into numbers.
 * zulMessageTypeToString gives each enumerator's identifier, while zulMessageTypeToShortString
 * gives short words for the input and clipboard types and a numbered fallback for the rest.
 * parseZulVersion and parseNetVersion share readPart and majorEnd. Both first set every output to
 * -1, so a part that was not read, or could not be, is left at -1 even when the call fails midway.
 */
#include "common/net/ZulCSCom.h"

#include <Poco/NumberParser.h>

namespace zul {

std::string ZulCSCom::zulMessageTypeToString(ZulMessageType type) {
    switch (type) {
// The long name is the enumerator's own identifier.
#define ZUL_TYPE_NAME(name)                                                                                  \
    case name:                                                                                               \
        return #name;
        // Each line expands to a case label that returns the identifier as written, for example
        // "CLNT_KEY".
        ZUL_TYPE_NAME(NONE)
        ZUL_TYPE_NAME(CLNT_HEARTBEAT)
        ZUL_TYPE_NAME(CLNT_MOUSE)
        ZUL_TYPE_NAME(CLNT_KEY)
        ZUL_TYPE_NAME(CLNT_FOCUS)
        ZUL_TYPE_NAME(CLNT_BLUR)
        ZUL_TYPE_NAME(CLNT_CTRLALTDEL)
        ZUL_TYPE_NAME(CLNT_INFO)
        ZUL_TYPE_NAME(CLNT_VIDEO_SETUP)
        ZUL_TYPE_NAME(CLNT_START_VS)
        ZUL_TYPE_NAME(CLNT_STOP_VS)
        ZUL_TYPE_NAME(CLNT_STATS)
        ZUL_TYPE_NAME(CLNT_ACK_STAT)
        ZUL_TYPE_NAME(CLNT_RESYNC)
        ZUL_TYPE_NAME(MU_CLNT_CREATE_INVITE)
        ZUL_TYPE_NAME(MU_CLNT_REMOVE_INVITE)
        ZUL_TYPE_NAME(MU_CLNT_REMOVE_ALL_INVITES)
        ZUL_TYPE_NAME(MU_CLNT_CONFIRM_INVITE)
        ZUL_TYPE_NAME(MU_CLNT_KBM_CTRL)
        ZUL_TYPE_NAME(MU_CLNT_DISCONNECT_CLIENT)
        ZUL_TYPE_NAME(MU_CLNT_DISCONNECT_GUESTS)
        ZUL_TYPE_NAME(MU_CLNT_PAUSE_GUESTS)
        ZUL_TYPE_NAME(MU_CLNT_START_GUESTS)
        ZUL_TYPE_NAME(SVR_CLNT_PING)
        ZUL_TYPE_NAME(CLNT_PARAM_CHANGE)
        ZUL_TYPE_NAME(CLNT_SIGNOUT)
        ZUL_TYPE_NAME(CLNT_CLOSE)
        ZUL_TYPE_NAME(SVR_CLNT_ID)
        ZUL_TYPE_NAME(SVR_SERVER_PARAM)
        ZUL_TYPE_NAME(SVR_VS_PARAM)
        ZUL_TYPE_NAME(SVR_SERVER_INFO)
        ZUL_TYPE_NAME(SVR_KB_LAYOUT_CHANGE)
        ZUL_TYPE_NAME(CLNT_PASTE)
        ZUL_TYPE_NAME(CLNT_COPY_REQ)
        ZUL_TYPE_NAME(SVR_WARNING)
        ZUL_TYPE_NAME(SVR_ERROR)
        ZUL_TYPE_NAME(SVR_VIDEOWS_CONNECTED)
        ZUL_TYPE_NAME(SVR_LOCALCURSOR)
        ZUL_TYPE_NAME(SVR_STAT_REQUEST)
        ZUL_TYPE_NAME(MU_SVR_ERROR)
        ZUL_TYPE_NAME(MU_SVR_CREATE_INVITE)
        ZUL_TYPE_NAME(MU_SVR_CONFIRM_INVITE)
        ZUL_TYPE_NAME(MU_SVR_CLNT_STATUS)
        ZUL_TYPE_NAME(MU_SVR_KBM_CTRL)
        ZUL_TYPE_NAME(MU_SVR_VIDEO_PAUSE)
        ZUL_TYPE_NAME(MU_SVR_VIDEO_PAUSE_STATE)
        ZUL_TYPE_NAME(MU_SVR_GUEST_SIGNIN)
        ZUL_TYPE_NAME(SVR_AS_STATUS)
        ZUL_TYPE_NAME(CLNT_AUDIO_SETUP)
        ZUL_TYPE_NAME(CLNT_START_AS)
        ZUL_TYPE_NAME(CLNT_STOP_AS)
        ZUL_TYPE_NAME(SVR_PASTE_ACK)
        ZUL_TYPE_NAME(SVR_COPY_DATA)
        ZUL_TYPE_NAME(SVR_COPY_ERROR)
        ZUL_TYPE_NAME(SVR_AUDIOWS_CONNECTED)
        ZUL_TYPE_NAME(TUN_CTRL)
        ZUL_TYPE_NAME(VH_SERVER_EVENT)
        ZUL_TYPE_NAME(VH_LIST_DEVICES)
        ZUL_TYPE_NAME(VH_DEVICE_LIST)
        ZUL_TYPE_NAME(VH_CONNECT_DEVICE)
        ZUL_TYPE_NAME(VH_DISCONNECT_DEVICE)
        ZUL_TYPE_NAME(VH_PROXY_STATUS_REQUEST)
        ZUL_TYPE_NAME(VH_CLIENT_FORCE_BIND_REQUEST)
        ZUL_TYPE_NAME(VH_PROXY_STATUS_TUNNEL_DISCONNECTED)
        ZUL_TYPE_NAME(VH_DEVICE_CONNECTED)
        ZUL_TYPE_NAME(VH_DEVICE_DISCONNECTED)
        ZUL_TYPE_NAME(VH_PROXY_STATUS_TUNNEL_CONNECTED)
        ZUL_TYPE_NAME(NATIVE_CLIENT_FEATURES)
        ZUL_TYPE_NAME(HTTP_SERVERINFO)
        ZUL_TYPE_NAME(NATIVE_VS_RESET)
#undef ZUL_TYPE_NAME
    }
    // Reached by a value no case names, such as one cast from a number outside the enumeration.
    return "TYPE_NOT_MAPPED";
}

std::string ZulCSCom::zulMessageTypeToShortString(ZulMessageType type) {
    switch (type) {
    case CLNT_MOUSE:
        return "mouse";
    case CLNT_KEY:
        return "keyboard";
    case CLNT_FOCUS:
        return "focus";
    case CLNT_BLUR:
        return "blur";
    case CLNT_CTRLALTDEL:
        return "ctrlaltdel";
    case CLNT_PASTE:
        return "paste";
    case CLNT_COPY_REQ:
        return "copy";
    case SVR_PASTE_ACK:
        return "paste, ack";
    case SVR_COPY_DATA:
        return "copy, data";
    default:
        break;
    }
    // Every other type gives "MessageType " followed by its numeric value.
    return "MessageType " + std::to_string(static_cast<int32_t>(type));
}

namespace {

// One part of a version text, read as a whole.
bool readPart(const std::string& text, int& part) {
    int value = 0;
    // The whole text must read as an int; on failure part keeps its value.
    if (!Poco::NumberParser::tryParse(text, value)) {
        return false;
    }
    part = value;
    return true;
}

// Where the major number ends: the first '.' at index 1 or later; npos when
// there is none or the text is too short to hold a version.
std::string::size_type majorEnd(const std::string& version) {
    // Example "1.2" gives 1. ".5" gives npos, because the search starts at index 1.
    return version.size() < 2 ? std::string::npos : version.find('.', 1);
}

} // namespace

bool ZulCSCom::parseZulVersion(std::string version, int& major, int& minor, int& patch) {
    major = -1;
    minor = -1;
    patch = -1;
    std::string::size_type first = majorEnd(version);
    if (first == std::string::npos) {
        return false;
    }
    // Example "14.0.0": first is 2 and second is 4, so the parts are "14", "0" and "0".
    std::string::size_type second = version.find('.', first + 1);
    if (!readPart(version.substr(0, first), major)) {
        return false;
    }
    if (second == std::string::npos) {
        // With only two parts, patch stays -1 and the result is whether the minor number was read.
        // "14.2" gives 14, 2 and -1.
        return readPart(version.substr(first + 1), minor);
    }
    return readPart(version.substr(first + 1, second - first - 1), minor) &&
           readPart(version.substr(second + 1), patch);
}

bool ZulCSCom::parseNetVersion(std::string version, int& major, int& minor) {
    major = -1;
    minor = -1;
    // Only two parts are accepted: for "2.5.1" the minor text "5.1" fails and major stays -1. For
    // "x.3" the minor number 3 is read, but the call still returns false.
    std::string::size_type dot = majorEnd(version);
    if (dot == std::string::npos) {
        return false;
    }
    // The minor number is read first, so "x.3" still yields it.
    return readPart(version.substr(dot + 1), minor) && readPart(version.substr(0, dot), major);
}

} // namespace zul
