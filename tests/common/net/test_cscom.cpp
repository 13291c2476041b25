/*
 * Checks the ZulCSCom protocol definitions with GoogleTest: message-type numbers and their long
 * and short names, the exact text of every key constant, a few numeric constants, and the two
 * version-string parsers. Two tables, kTypes and kKeys, list the expected values, and loops
 * compare each row against the library. The version parsers are driven by parameterised suites
 * whose outputs start at 99, so each case can show which outputs the parser wrote, even when it
 * fails. s_earlyText is built during static initialisation, and a later test checks it to show
 * that the key constants already held their texts before main ran.
 */
#include "common/net/ZulCSCom.h"
#include "common/net/ZulMessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

using zul::ZulCSCom;
using MT = zul::ZulCSCom::ZulMessageType;

namespace {

// Built during static initialisation of this file, before main: the key
// constants must already hold their texts.
const std::string s_earlyText = [] {
    // CLNT_VIDEO_SETUP is message type 12, so the serialised text is expected to carry "type":12
    // beside the screen-id field.
    zul::ZulMessage message(ZulCSCom::CLNT_VIDEO_SETUP);
    // ZUL_MSG_SCREEN_ID holds the text "session". The test below expects the value to appear as
    // the bare number 3, so the message reads {"session":3,"type":12}.
    message.addField(ZulCSCom::ZUL_MSG_SCREEN_ID, 3LL);
    return message.toString();
}();

// One row per message type, giving the number the enum must convert to, the enumerator itself, and
// the two names the conversion functions must return for it.
struct TypeRow {
    // Compared with static_cast<int>(value). The set of these numbers also serves as the list of
    // mapped values when the unmapped range is scanned.
    int number;
    MT value;
    // The exact string that zulMessageTypeToString must return, also used as the SCOPED_TRACE
    // label when a row fails.
    const char* longName;
    const char* shortName; // null: the generic "MessageType <n>"
};

// Every message type of the protocol, in number order.
const TypeRow kTypes[] = {
    {-1, zul::ZulCSCom::NONE, "NONE", nullptr},
    {0, zul::ZulCSCom::CLNT_HEARTBEAT, "CLNT_HEARTBEAT", nullptr},
    {1, zul::ZulCSCom::CLNT_MOUSE, "CLNT_MOUSE", "mouse"},
    {2, zul::ZulCSCom::CLNT_KEY, "CLNT_KEY", "keyboard"},
    {3, zul::ZulCSCom::CLNT_FOCUS, "CLNT_FOCUS", "focus"},
    {4, zul::ZulCSCom::CLNT_BLUR, "CLNT_BLUR", "blur"},
    {5, zul::ZulCSCom::CLNT_CTRLALTDEL, "CLNT_CTRLALTDEL", "ctrlaltdel"},
    {11, zul::ZulCSCom::CLNT_INFO, "CLNT_INFO", nullptr},
    {12, zul::ZulCSCom::CLNT_VIDEO_SETUP, "CLNT_VIDEO_SETUP", nullptr},
    {14, zul::ZulCSCom::CLNT_START_VS, "CLNT_START_VS", nullptr},
    {15, zul::ZulCSCom::CLNT_STOP_VS, "CLNT_STOP_VS", nullptr},
    {16, zul::ZulCSCom::CLNT_STATS, "CLNT_STATS", nullptr},
    {22, zul::ZulCSCom::CLNT_ACK_STAT, "CLNT_ACK_STAT", nullptr},
    {30, zul::ZulCSCom::CLNT_RESYNC, "CLNT_RESYNC", nullptr},
    {41, zul::ZulCSCom::MU_CLNT_CREATE_INVITE, "MU_CLNT_CREATE_INVITE", nullptr},
    {42, zul::ZulCSCom::MU_CLNT_REMOVE_INVITE, "MU_CLNT_REMOVE_INVITE", nullptr},
    {43, zul::ZulCSCom::MU_CLNT_REMOVE_ALL_INVITES, "MU_CLNT_REMOVE_ALL_INVITES", nullptr},
    {44, zul::ZulCSCom::MU_CLNT_CONFIRM_INVITE, "MU_CLNT_CONFIRM_INVITE", nullptr},
    {51, zul::ZulCSCom::MU_CLNT_KBM_CTRL, "MU_CLNT_KBM_CTRL", nullptr},
    {52, zul::ZulCSCom::MU_CLNT_DISCONNECT_CLIENT, "MU_CLNT_DISCONNECT_CLIENT", nullptr},
    {53, zul::ZulCSCom::MU_CLNT_DISCONNECT_GUESTS, "MU_CLNT_DISCONNECT_GUESTS", nullptr},
    {61, zul::ZulCSCom::MU_CLNT_PAUSE_GUESTS, "MU_CLNT_PAUSE_GUESTS", nullptr},
    {63, zul::ZulCSCom::MU_CLNT_START_GUESTS, "MU_CLNT_START_GUESTS", nullptr},
    {70, zul::ZulCSCom::SVR_CLNT_PING, "SVR_CLNT_PING", nullptr},
    {88, zul::ZulCSCom::CLNT_PARAM_CHANGE, "CLNT_PARAM_CHANGE", nullptr},
    {89, zul::ZulCSCom::CLNT_SIGNOUT, "CLNT_SIGNOUT", nullptr},
    {90, zul::ZulCSCom::CLNT_CLOSE, "CLNT_CLOSE", nullptr},
    {100, zul::ZulCSCom::SVR_CLNT_ID, "SVR_CLNT_ID", nullptr},
    {101, zul::ZulCSCom::SVR_SERVER_PARAM, "SVR_SERVER_PARAM", nullptr},
    {102, zul::ZulCSCom::SVR_VS_PARAM, "SVR_VS_PARAM", nullptr},
    {103, zul::ZulCSCom::SVR_SERVER_INFO, "SVR_SERVER_INFO", nullptr},
    {104, zul::ZulCSCom::SVR_KB_LAYOUT_CHANGE, "SVR_KB_LAYOUT_CHANGE", nullptr},
    {105, zul::ZulCSCom::CLNT_PASTE, "CLNT_PASTE", "paste"},
    {106, zul::ZulCSCom::CLNT_COPY_REQ, "CLNT_COPY_REQ", "copy"},
    {108, zul::ZulCSCom::SVR_WARNING, "SVR_WARNING", nullptr},
    {109, zul::ZulCSCom::SVR_ERROR, "SVR_ERROR", nullptr},
    {115, zul::ZulCSCom::SVR_VIDEOWS_CONNECTED, "SVR_VIDEOWS_CONNECTED", nullptr},
    {121, zul::ZulCSCom::SVR_LOCALCURSOR, "SVR_LOCALCURSOR", nullptr},
    {122, zul::ZulCSCom::SVR_STAT_REQUEST, "SVR_STAT_REQUEST", nullptr},
    {140, zul::ZulCSCom::MU_SVR_ERROR, "MU_SVR_ERROR", nullptr},
    {141, zul::ZulCSCom::MU_SVR_CREATE_INVITE, "MU_SVR_CREATE_INVITE", nullptr},
    {144, zul::ZulCSCom::MU_SVR_CONFIRM_INVITE, "MU_SVR_CONFIRM_INVITE", nullptr},
    {154, zul::ZulCSCom::MU_SVR_CLNT_STATUS, "MU_SVR_CLNT_STATUS", nullptr},
    {156, zul::ZulCSCom::MU_SVR_KBM_CTRL, "MU_SVR_KBM_CTRL", nullptr},
    {161, zul::ZulCSCom::MU_SVR_VIDEO_PAUSE, "MU_SVR_VIDEO_PAUSE", nullptr},
    {165, zul::ZulCSCom::MU_SVR_VIDEO_PAUSE_STATE, "MU_SVR_VIDEO_PAUSE_STATE", nullptr},
    {170, zul::ZulCSCom::MU_SVR_GUEST_SIGNIN, "MU_SVR_GUEST_SIGNIN", nullptr},
    {190, zul::ZulCSCom::SVR_AS_STATUS, "SVR_AS_STATUS", nullptr},
    {200, zul::ZulCSCom::CLNT_AUDIO_SETUP, "CLNT_AUDIO_SETUP", nullptr},
    {201, zul::ZulCSCom::CLNT_START_AS, "CLNT_START_AS", nullptr},
    {202, zul::ZulCSCom::CLNT_STOP_AS, "CLNT_STOP_AS", nullptr},
    {205, zul::ZulCSCom::SVR_PASTE_ACK, "SVR_PASTE_ACK", "paste, ack"},
    {206, zul::ZulCSCom::SVR_COPY_DATA, "SVR_COPY_DATA", "copy, data"},
    {207, zul::ZulCSCom::SVR_COPY_ERROR, "SVR_COPY_ERROR", nullptr},
    {215, zul::ZulCSCom::SVR_AUDIOWS_CONNECTED, "SVR_AUDIOWS_CONNECTED", nullptr},
    {300, zul::ZulCSCom::TUN_CTRL, "TUN_CTRL", nullptr},
    {322, zul::ZulCSCom::VH_SERVER_EVENT, "VH_SERVER_EVENT", nullptr},
    {324, zul::ZulCSCom::VH_LIST_DEVICES, "VH_LIST_DEVICES", nullptr},
    {325, zul::ZulCSCom::VH_DEVICE_LIST, "VH_DEVICE_LIST", nullptr},
    {326, zul::ZulCSCom::VH_CONNECT_DEVICE, "VH_CONNECT_DEVICE", nullptr},
    {327, zul::ZulCSCom::VH_DISCONNECT_DEVICE, "VH_DISCONNECT_DEVICE", nullptr},
    {328, zul::ZulCSCom::VH_PROXY_STATUS_REQUEST, "VH_PROXY_STATUS_REQUEST", nullptr},
    {330, zul::ZulCSCom::VH_CLIENT_FORCE_BIND_REQUEST, "VH_CLIENT_FORCE_BIND_REQUEST", nullptr},
    {331, zul::ZulCSCom::VH_PROXY_STATUS_TUNNEL_DISCONNECTED, "VH_PROXY_STATUS_TUNNEL_DISCONNECTED", nullptr},
    {332, zul::ZulCSCom::VH_DEVICE_CONNECTED, "VH_DEVICE_CONNECTED", nullptr},
    {333, zul::ZulCSCom::VH_DEVICE_DISCONNECTED, "VH_DEVICE_DISCONNECTED", nullptr},
    {334, zul::ZulCSCom::VH_PROXY_STATUS_TUNNEL_CONNECTED, "VH_PROXY_STATUS_TUNNEL_CONNECTED", nullptr},
    {960, zul::ZulCSCom::NATIVE_CLIENT_FEATURES, "NATIVE_CLIENT_FEATURES", nullptr},
    {1201, zul::ZulCSCom::HTTP_SERVERINFO, "HTTP_SERVERINFO", nullptr},
    {4000, zul::ZulCSCom::NATIVE_VS_RESET, "NATIVE_VS_RESET", nullptr},
};

// One row per key constant. The loops compare the library's text with the literal typed here, so a
// change to any constant's text shows up as a named failure.
struct KeyRow {
    // The constant's name written as a string. It is only streamed into failure messages, because
    // the pointer in text alone would not say which constant failed.
    const char* constant;
    // Points at the library's own character data. It is compared by content with EXPECT_STREQ,
    // never by address.
    const char* text;
    // The literal the constant must equal, kept with the protocol's spelling exactly as it is
    // sent.
    const char* expected;
};

// Every key constant with its exact text (the odd spellings are the
// protocol's own and must not be "corrected").
const KeyRow kKeys[] = {
    {"ZUL_MSG_TYPE", zul::ZulCSCom::ZUL_MSG_TYPE, "type"},
    {"ZUL_MSG_SCREEN_ID", zul::ZulCSCom::ZUL_MSG_SCREEN_ID, "session"},
    {"ZUL_VCONF", zul::ZulCSCom::ZUL_VCONF, "VConf"},
    {"ZUL_VCONF_LIST", zul::ZulCSCom::ZUL_VCONF_LIST, "VConfList"},
    {"ZUL_SVR_VERSION", zul::ZulCSCom::ZUL_SVR_VERSION, "SvrVer"},
    {"ZUL_CLNT_VERSION", zul::ZulCSCom::ZUL_CLNT_VERSION, "ClntVer"},
    {"ZUL_SVR_VIDEO_PAUSED", zul::ZulCSCom::ZUL_SVR_VIDEO_PAUSED, "Paused"},
    {"ZUL_SVR_AUDIO_PAUSED", zul::ZulCSCom::ZUL_SVR_AUDIO_PAUSED, "AudioPaused"},
    {"ZUL_NET_VERSION", zul::ZulCSCom::ZUL_NET_VERSION, "NetProtVer"},
    {"ZUL_MSG_NONE", zul::ZulCSCom::ZUL_MSG_NONE, "None"},
    {"ZUL_SVR_PARAM_AUTH_ENABLED", zul::ZulCSCom::ZUL_SVR_PARAM_AUTH_ENABLED, "SvrAuthOn"},
    {"ZUL_SVR_PARAM_SERVER_OS", zul::ZulCSCom::ZUL_SVR_PARAM_SERVER_OS, "SvrOs"},
    {"ZUL_SVR_PARAM_INPUT_CONTROL", zul::ZulCSCom::ZUL_SVR_PARAM_INPUT_CONTROL, "SvrPKBM"},
    {"ZUL_SVR_PARAM_UPLOAD_LIMIT", zul::ZulCSCom::ZUL_SVR_PARAM_UPLOAD_LIMIT, "SvrUploadLimit"},
    {"ZUL_SVR_PARAM_LOCALCURSOR", zul::ZulCSCom::ZUL_SVR_PARAM_LOCALCURSOR, "SvrPLCrs"},
    {"ZUL_SVR_PARAM_FEATURES", zul::ZulCSCom::ZUL_SVR_PARAM_FEATURES, "SvrPFeatures"},
    {"ZUL_SVR_PARAM_STATUS", zul::ZulCSCom::ZUL_SVR_PARAM_STATUS, "SvrStatus"},
    {"ZUL_SVR_PARAM_AUDIO_ONLINE", zul::ZulCSCom::ZUL_SVR_PARAM_AUDIO_ONLINE, "SvrPAudioOn"},
    {"ZUL_SVR_PARAM_KEYBOARD", zul::ZulCSCom::ZUL_SVR_PARAM_KEYBOARD, "SvrPKB"},
    {"ZUL_SVR_PARAM_NUM_SCREENS", zul::ZulCSCom::ZUL_SVR_PARAM_NUM_SCREENS, "SvrPNumScrs"},
    {"ZUL_SVR_PARAM_NUM_DEVICES", zul::ZulCSCom::ZUL_SVR_PARAM_NUM_DEVICES, "SvrPNumDevs"},
    {"ZUL_SVR_AUDIO_STATUS", zul::ZulCSCom::ZUL_SVR_AUDIO_STATUS, "SvrAudioStatus"},
    {"ZUL_SVR_AUDIO_STATUS_MSG", zul::ZulCSCom::ZUL_SVR_AUDIO_STATUS_MSG, "SrvAudioMsg"},
    {"ZUL_SVR_PARAM_TUNNEL_PORT", zul::ZulCSCom::ZUL_SVR_PARAM_TUNNEL_PORT, "TunnelPort"},
    {"ZUL_SVR_PARAM_TUNNEL_SETUP_TYPE", zul::ZulCSCom::ZUL_SVR_PARAM_TUNNEL_SETUP_TYPE, "TunnelSetupType"},
    {"ZUL_SVR_PARAM_ALLOWED_USBDEVS", zul::ZulCSCom::ZUL_SVR_PARAM_ALLOWED_USBDEVS, "SrvAllowedUSBDevs"},
    {"ZUL_SVR_PARAM_SHOW_ALL_USBDEVS", zul::ZulCSCom::ZUL_SVR_PARAM_SHOW_ALL_USBDEVS, "SrvShowAllUSBDevs"},
    {"ZUL_SVR_PARAM_WARNINGS_DISABLED", zul::ZulCSCom::ZUL_SVR_PARAM_WARNINGS_DISABLED,
     "SrvWarningsDisabled"},
    {"ZUL_SVR_PARAM_DWNLD_PATH", zul::ZulCSCom::ZUL_SVR_PARAM_DWNLD_PATH, "SrvDwnldPath"},
    {"ZUL_SVR_STATE", zul::ZulCSCom::ZUL_SVR_STATE, "SrvState"},
    {"ZUL_NATIVE_CLIENT_FEATURES", zul::ZulCSCom::ZUL_NATIVE_CLIENT_FEATURES, "NativeClientFeatures"},
    {"ZUL_SVR_PARAM_SCREENS", zul::ZulCSCom::ZUL_SVR_PARAM_SCREENS, "SvrScreens"},
    {"ZUL_SVR_PARAM_SCREENS_ID", zul::ZulCSCom::ZUL_SVR_PARAM_SCREENS_ID, "ScrId"},
    {"ZUL_SVR_PARAM_SCREENS_WIDTH", zul::ZulCSCom::ZUL_SVR_PARAM_SCREENS_WIDTH, "ScrWdh"},
    {"ZUL_SVR_PARAM_SCREENS_HEIGHT", zul::ZulCSCom::ZUL_SVR_PARAM_SCREENS_HEIGHT, "ScrHgt"},
    {"ZUL_SVR_PARAM_SCREENS_ENC_WIDTH", zul::ZulCSCom::ZUL_SVR_PARAM_SCREENS_ENC_WIDTH, "ScrEncWdh"},
    {"ZUL_SVR_PARAM_SCREENS_ENC_HEIGHT", zul::ZulCSCom::ZUL_SVR_PARAM_SCREENS_ENC_HEIGHT, "ScrEncHgt"},
    {"ZUL_SVR_PARAM_SCREENS_X_OFFSET", zul::ZulCSCom::ZUL_SVR_PARAM_SCREENS_X_OFFSET, "ScrXOffSet"},
    {"ZUL_SVR_PARAM_SCREENS_Y_OFFSET", zul::ZulCSCom::ZUL_SVR_PARAM_SCREENS_Y_OFFSET, "ScrYOffSet"},
    {"ZUL_SVR_PARAM_SCREENS_GPU", zul::ZulCSCom::ZUL_SVR_PARAM_SCREENS_GPU, "ScrGpu"},
    {"ZUL_SVR_PARAM_SCREENS_GPUPORT", zul::ZulCSCom::ZUL_SVR_PARAM_SCREENS_GPUPORT, "ScrGpuPort"},
    {"ZUL_SVR_PARAM_SCREENS_VIRTUAL", zul::ZulCSCom::ZUL_SVR_PARAM_SCREENS_VIRTUAL, "ScrVirt"},
    {"ZUL_SVR_PARAM_SCREENS_VIRTUAL_SCREENS", zul::ZulCSCom::ZUL_SVR_PARAM_SCREENS_VIRTUAL_SCREENS,
     "SvrVirtScreens"},
    {"ZUL_SVR_VS_PARAM_CONFIG_NO", zul::ZulCSCom::ZUL_SVR_VS_PARAM_CONFIG_NO, "SrvVSCnfNo"},
    {"ZUL_SVR_VS_PARAM_FRAMERATE", zul::ZulCSCom::ZUL_SVR_VS_PARAM_FRAMERATE, "SrvVSFr"},
    {"ZUL_SVR_VS_PARAM_WIDTH", zul::ZulCSCom::ZUL_SVR_VS_PARAM_WIDTH, "SrvVSWth"},
    {"ZUL_SVR_VS_PARAM_HEIGHT", zul::ZulCSCom::ZUL_SVR_VS_PARAM_HEIGHT, "SrvVSHgt"},
    {"ZUL_SVR_VS_PARAM_QUALITY", zul::ZulCSCom::ZUL_SVR_VS_PARAM_QUALITY, "SrvVSQual"},
    {"ZUL_SVR_VS_PARAM_SERVER_WIDTH", zul::ZulCSCom::ZUL_SVR_VS_PARAM_SERVER_WIDTH, "SrvVSOWth"},
    {"ZUL_SVR_VS_PARAM_SERVER_HEIGHT", zul::ZulCSCom::ZUL_SVR_VS_PARAM_SERVER_HEIGHT, "SrvVSOHgt"},
    {"ZUL_SVR_STAT_REQUEST_SVR_FRNO", zul::ZulCSCom::ZUL_SVR_STAT_REQUEST_SVR_FRNO, "StatSvrFrNo"},
    {"ZUL_SVR_STAT_REQUEST_ONLY_ACK", zul::ZulCSCom::ZUL_SVR_STAT_REQUEST_ONLY_ACK, "StatOnlyAck"},
    {"ZUL_SVR_STAT_REQUEST_CLIENT_COUNT", zul::ZulCSCom::ZUL_SVR_STAT_REQUEST_CLIENT_COUNT, "StatClCnt"},
    {"ZUL_SVR_STAT_REQUEST_FPI", zul::ZulCSCom::ZUL_SVR_STAT_REQUEST_FPI, "StatFrmPI"},
    {"ZUL_SVR_STAT_REQUEST_SUPP_FPI", zul::ZulCSCom::ZUL_SVR_STAT_REQUEST_SUPP_FPI, "StatSFrmPI"},
    {"ZUL_SVR_STAT_REQUEST_CURR_FPI", zul::ZulCSCom::ZUL_SVR_STAT_REQUEST_CURR_FPI, "StatCFrmPI"},
    {"ZUL_SVR_STAT_REQUEST_BPI", zul::ZulCSCom::ZUL_SVR_STAT_REQUEST_BPI, "StatBPI"},
    {"ZUL_SVR_STAT_REQUEST_AUDIO_BPI", zul::ZulCSCom::ZUL_SVR_STAT_REQUEST_AUDIO_BPI, "StatBPIAudio"},
    {"ZUL_SVR_STAT_REQUEST_MIN_PING", zul::ZulCSCom::ZUL_SVR_STAT_REQUEST_MIN_PING, "StatMinPing"},
    {"ZUL_SVR_STAT_REQUEST_CURR_PING", zul::ZulCSCom::ZUL_SVR_STAT_REQUEST_CURR_PING, "StatCurrPing"},
    {"ZUL_SVR_CLNT_ID_STR", zul::ZulCSCom::ZUL_SVR_CLNT_ID_STR, "ClntID"},
    {"ZUL_SVR_CLNT_ID_HOST", zul::ZulCSCom::ZUL_SVR_CLNT_ID_HOST, "ClntIsHost"},
    {"ZUL_SVR_CLNT_LANGUAGE", zul::ZulCSCom::ZUL_SVR_CLNT_LANGUAGE, "ClntLang"},
    {"ZUL_SVR_CLNT_SVR_BUILD_OS", zul::ZulCSCom::ZUL_SVR_CLNT_SVR_BUILD_OS, "ClntSvrBldOS"},
    {"ZUL_SVR_CLNT_SVR_OS", zul::ZulCSCom::ZUL_SVR_CLNT_SVR_OS, "ClntSvrOS"},
    {"ZUL_SVR_LOCALCURSOR_URL", zul::ZulCSCom::ZUL_SVR_LOCALCURSOR_URL, "LCUrl"},
    {"ZUL_SVR_LOCALCURSOR_NULL", zul::ZulCSCom::ZUL_SVR_LOCALCURSOR_NULL, "null.cur"},
    {"ZUL_SVR_CPY_SIZE", zul::ZulCSCom::ZUL_SVR_CPY_SIZE, "SvrCpySize"},
    {"ZUL_SVR_CPY_FRAG_NUM", zul::ZulCSCom::ZUL_SVR_CPY_FRAG_NUM, "SvrCpyNum"},
    {"ZUL_SVR_CPY_FRAG_TOTAL", zul::ZulCSCom::ZUL_SVR_CPY_FRAG_TOTAL, "SvrCpyTotal"},
    {"ZUL_SVR_CPY_ENCODING", zul::ZulCSCom::ZUL_SVR_CPY_ENCODING, "SvrCpyEnc"},
    {"ZUL_SVR_CPY_DATA", zul::ZulCSCom::ZUL_SVR_CPY_DATA, "SvrCpyData"},
    {"ZUL_SVR_CPY_ERR_TEXT", zul::ZulCSCom::ZUL_SVR_CPY_ERR_TEXT, "SvrCpyErrorText"},
    {"ZUL_SVR_WARNING_SET", zul::ZulCSCom::ZUL_SVR_WARNING_SET, "WarnSet"},
    {"ZUL_SVR_WARNING_MSG", zul::ZulCSCom::ZUL_SVR_WARNING_MSG, "WarnMsg"},
    {"ZUL_SVR_WARNING_CODE", zul::ZulCSCom::ZUL_SVR_WARNING_CODE, "WarnCode"},
    {"ZUL_SVR_WARNING_DISPLAYTIME", zul::ZulCSCom::ZUL_SVR_WARNING_DISPLAYTIME, "WarnDispTime"},
    {"ZUL_SVR_ERROR_DISCONNECT", zul::ZulCSCom::ZUL_SVR_ERROR_DISCONNECT, "ErrMsg"},
    {"ZUL_SVR_ERROR_DISCONNECT_CODE", zul::ZulCSCom::ZUL_SVR_ERROR_DISCONNECT_CODE, "ErrCode"},
    {"ZUL_SVR_ERROR_DISPLAY_TIMEOUT", zul::ZulCSCom::ZUL_SVR_ERROR_DISPLAY_TIMEOUT, "ErrTimeout"},
    {"ZUL_SVR_SKIP_NEXTFRAME", zul::ZulCSCom::ZUL_SVR_SKIP_NEXTFRAME, "NextFr"},
    {"ZUL_CLNT_INFO_BROWSER", zul::ZulCSCom::ZUL_CLNT_INFO_BROWSER, "CIBrowser"},
    {"ZUL_CLNT_INFO_BROWSER_VERSION", zul::ZulCSCom::ZUL_CLNT_INFO_BROWSER_VERSION, "CIBrowserVer"},
    {"ZUL_CLNT_INFO_BROWSER_PLATFORM", zul::ZulCSCom::ZUL_CLNT_INFO_BROWSER_PLATFORM, "CIBrowserP"},
    {"ZUL_CLNT_INFO_BROWSER_PLATFORM_VERSION", zul::ZulCSCom::ZUL_CLNT_INFO_BROWSER_PLATFORM_VERSION,
     "CIBrowserPV"},
    {"ZUL_CLNT_INFO_BROWSER_PLATFORM_TYPE", zul::ZulCSCom::ZUL_CLNT_INFO_BROWSER_PLATFORM_TYPE,
     "CIBrowserPT"},
    {"ZUL_CLNT_INFO_BROWSER_ENGINE_NAME", zul::ZulCSCom::ZUL_CLNT_INFO_BROWSER_ENGINE_NAME, "CIBrowserE"},
    {"ZUL_CLNT_INFO_BROWSER_STRING", zul::ZulCSCom::ZUL_CLNT_INFO_BROWSER_STRING, "CIBrowserStr"},
    {"ZUL_CLNT_INFO_HEIGHT", zul::ZulCSCom::ZUL_CLNT_INFO_HEIGHT, "CIHgt"},
    {"ZUL_CLNT_INFO_WIDTH", zul::ZulCSCom::ZUL_CLNT_INFO_WIDTH, "CIWdh"},
    {"ZUL_CLNT_STATS_CLNT_FRAMENO", zul::ZulCSCom::ZUL_CLNT_STATS_CLNT_FRAMENO, "CSFno"},
    {"ZUL_CLNT_STATS_SVR_FRAMENO", zul::ZulCSCom::ZUL_CLNT_STATS_SVR_FRAMENO, "CSSvrFno"},
    {"ZUL_CLNT_STATS_BACKLOG", zul::ZulCSCom::ZUL_CLNT_STATS_BACKLOG, "CSBlg"},
    {"ZUL_CLNT_STATS_DECODE_AVG", zul::ZulCSCom::ZUL_CLNT_STATS_DECODE_AVG, "CSDas"},
    {"ZUL_CLNT_STATS_DECODE_STD", zul::ZulCSCom::ZUL_CLNT_STATS_DECODE_STD, "CSDss"},
    {"ZUL_CLNT_STATS_DECODE_MAX", zul::ZulCSCom::ZUL_CLNT_STATS_DECODE_MAX, "CSDms"},
    {"ZUL_CLNT_STATS_FRAMESIZE_AVG", zul::ZulCSCom::ZUL_CLNT_STATS_FRAMESIZE_AVG, "CSFSa"},
    {"ZUL_CLNT_STATS_FRAMESIZE_STD", zul::ZulCSCom::ZUL_CLNT_STATS_FRAMESIZE_STD, "CSFSs"},
    {"ZUL_CLNT_STATS_FRAMESIZE_MAX", zul::ZulCSCom::ZUL_CLNT_STATS_FRAMESIZE_MAX, "CSFSm"},
    {"ZUL_CLNT_STATS_CLNT_FRPINT", zul::ZulCSCom::ZUL_CLNT_STATS_CLNT_FRPINT, "CSFpInt"},
    {"ZUL_CLNT_PARAM_CHANGE_FR", zul::ZulCSCom::ZUL_CLNT_PARAM_CHANGE_FR, "ChFr"},
    {"ZUL_CLNT_PARAM_CHANGE_BR", zul::ZulCSCom::ZUL_CLNT_PARAM_CHANGE_BR, "ChBr"},
    {"ZUL_CLNT_PARAM_CHANGE_QTY", zul::ZulCSCom::ZUL_CLNT_PARAM_CHANGE_QTY, "ChQt"},
    {"ZUL_CLNT_PARAM_CHANGE_WIDTH_INC", zul::ZulCSCom::ZUL_CLNT_PARAM_CHANGE_WIDTH_INC, "ChWdh"},
    {"ZUL_CLNT_PARAM_CHANGE_HEIGHT_INC", zul::ZulCSCom::ZUL_CLNT_PARAM_CHANGE_HEIGHT_INC, "ChHgt"},
    {"ZUL_MU_SVR_KBM_CTRL_VAL", zul::ZulCSCom::ZUL_MU_SVR_KBM_CTRL_VAL, "KBMCtrlVal"},
    {"ZUL_MU_CLNT_KBM_CTRL_CID", zul::ZulCSCom::ZUL_MU_CLNT_KBM_CTRL_CID, "MUCtlCID"},
    {"ZUL_MU_CLNT_KBM_CTRL_VAL", zul::ZulCSCom::ZUL_MU_CLNT_KBM_CTRL_VAL, "MUCtlVal"},
    {"ZUL_MU_CLNT_DISCONNECT_CLIENT_CID", zul::ZulCSCom::ZUL_MU_CLNT_DISCONNECT_CLIENT_CID, "DiscId"},
    {"ZUL_MU_SVR_CLNT_STATUS_CLIENT_LIST", zul::ZulCSCom::ZUL_MU_SVR_CLNT_STATUS_CLIENT_LIST, "CStatsList"},
    {"ZUL_MU_SVR_CLNT_STATUS_CLIENT_ID", zul::ZulCSCom::ZUL_MU_SVR_CLNT_STATUS_CLIENT_ID, "CSID"},
    {"ZUL_MU_SVR_CLNT_STATUS_CLIENT_IP", zul::ZulCSCom::ZUL_MU_SVR_CLNT_STATUS_CLIENT_IP, "CSIP"},
    {"ZUL_MU_SVR_CLNT_STATUS_CLIENT_PORT", zul::ZulCSCom::ZUL_MU_SVR_CLNT_STATUS_CLIENT_PORT, "CSPort"},
    {"ZUL_MU_SVR_CLNT_STATUS_CLIENT_NAME", zul::ZulCSCom::ZUL_MU_SVR_CLNT_STATUS_CLIENT_NAME, "CSName"},
    {"ZUL_MU_SVR_CLNT_STATUS_ISHOST", zul::ZulCSCom::ZUL_MU_SVR_CLNT_STATUS_ISHOST, "CSHost"},
    {"ZUL_MU_SVR_CLNT_STATUS_HASCONTROL", zul::ZulCSCom::ZUL_MU_SVR_CLNT_STATUS_HASCONTROL, "CSCtrl"},
    {"ZUL_MU_SVR_CLNT_STATUS_FRAMERATE", zul::ZulCSCom::ZUL_MU_SVR_CLNT_STATUS_FRAMERATE, "CSFr"},
    {"ZUL_MU_SVR_CLNT_STATUS_SUPP_FRAMERATE", zul::ZulCSCom::ZUL_MU_SVR_CLNT_STATUS_SUPP_FRAMERATE,
     "CSSuppFr"},
    {"ZUL_MU_SVR_CLNT_STATUS_SVR_SUPP_FRAMERATE", zul::ZulCSCom::ZUL_MU_SVR_CLNT_STATUS_SVR_SUPP_FRAMERATE,
     "CSSvrFr"},
    {"ZUL_MU_SVR_CLNT_STATUS_CURRENT_BITRATE", zul::ZulCSCom::ZUL_MU_SVR_CLNT_STATUS_CURRENT_BITRATE,
     "CSCurrBr"},
    {"ZUL_MU_SVR_CLNT_STATUS_TARGET_BITRATE", zul::ZulCSCom::ZUL_MU_SVR_CLNT_STATUS_TARGET_BITRATE,
     "CSTargetBr"},
    {"ZUL_MU_SVR_CLNT_STATUS_HASVIDEO", zul::ZulCSCom::ZUL_MU_SVR_CLNT_STATUS_HASVIDEO, "CSHasVd"},
    {"ZUL_MU_SVR_CLNT_STATUS_CLIENT_STATUS", zul::ZulCSCom::ZUL_MU_SVR_CLNT_STATUS_CLIENT_STATUS, "CSStatus"},
    {"ZUL_MU_SVR_CLNT_STATUS_PINGTIME", zul::ZulCSCom::ZUL_MU_SVR_CLNT_STATUS_PINGTIME, "CSPingTime"},
    {"ZUL_MU_SVR_ERROR_TXT", zul::ZulCSCom::ZUL_MU_SVR_ERROR_TXT, "MuErrText"},
    {"ZUL_MU_CLNT_CREATE_INVITE_NUM", zul::ZulCSCom::ZUL_MU_CLNT_CREATE_INVITE_NUM, "InvCltNum"},
    {"ZUL_MU_SVR_CREATE_INVITE_UUID", zul::ZulCSCom::ZUL_MU_SVR_CREATE_INVITE_UUID, "InvSvrUUID"},
    {"ZUL_MU_SVR_CONFIRM_INVITE_NAME", zul::ZulCSCom::ZUL_MU_SVR_CONFIRM_INVITE_NAME, "InvSvrName"},
    {"ZUL_MU_SVR_CONFIRM_INVITE_UUID", zul::ZulCSCom::ZUL_MU_SVR_CONFIRM_INVITE_UUID, "InvSvrUUIDConf"},
    {"ZUL_MU_CLNT_CONFIRM_INVITE_NAME", zul::ZulCSCom::ZUL_MU_CLNT_CONFIRM_INVITE_NAME, "InvCltName"},
    {"ZUL_MU_CLNT_CONFIRM_INVITE_UUID", zul::ZulCSCom::ZUL_MU_CLNT_CONFIRM_INVITE_UUID, "InvCltUUID"},
    {"ZUL_MU_CLNT_CONFIRM_INVITE_VAL", zul::ZulCSCom::ZUL_MU_CLNT_CONFIRM_INVITE_VAL, "InvCltVal"},
    {"ZUL_MU_CLNT_REMOVE_INVITE_UUID", zul::ZulCSCom::ZUL_MU_CLNT_REMOVE_INVITE_UUID, "InvCltRemoveUUID"},
    {"ZUL_MU_SVR_GUEST_SIGNIN_CLIENT_NAME", zul::ZulCSCom::ZUL_MU_SVR_GUEST_SIGNIN_CLIENT_NAME, "CName"},
    {"ZUL_MU_SVR_GUEST_SIGNIN_ACCEPTED", zul::ZulCSCom::ZUL_MU_SVR_GUEST_SIGNIN_ACCEPTED, "CAccpt"},
    {"ZUL_CLNT_KEY_EVT", zul::ZulCSCom::ZUL_CLNT_KEY_EVT, "Evt"},
    {"ZUL_CLNT_KEY_KEY", zul::ZulCSCom::ZUL_CLNT_KEY_KEY, "K"},
    {"ZUL_CLNT_KEY_KEY_UFT16", zul::ZulCSCom::ZUL_CLNT_KEY_KEY_UFT16, "KU16"},
    {"ZUL_CLNT_KEY_CODE", zul::ZulCSCom::ZUL_CLNT_KEY_CODE, "C"},
    {"ZUL_CLNT_KEY_MOD", zul::ZulCSCom::ZUL_CLNT_KEY_MOD, "Mods"},
    {"ZUL_CLNT_OS", zul::ZulCSCom::ZUL_CLNT_OS, "OS"},
    {"ZUL_CLNT_PASTE_VAL", zul::ZulCSCom::ZUL_CLNT_PASTE_VAL, "PasteVal"},
    {"ZUL_CLNT_KEY_DOWN", zul::ZulCSCom::ZUL_CLNT_KEY_DOWN, "keydown"},
    {"ZUL_CLNT_KEY_UP", zul::ZulCSCom::ZUL_CLNT_KEY_UP, "keyup"},
    {"ZUL_CLNT_MOUSE_EVT", zul::ZulCSCom::ZUL_CLNT_MOUSE_EVT, "Evt"},
    {"ZUL_CLNT_MOUSE_BUTTON", zul::ZulCSCom::ZUL_CLNT_MOUSE_BUTTON, "Btn"},
    {"ZUL_CLNT_MOUSE_MOD", zul::ZulCSCom::ZUL_CLNT_MOUSE_MOD, "Mods"},
    {"ZUL_CLNT_MOUSE_X", zul::ZulCSCom::ZUL_CLNT_MOUSE_X, "X"},
    {"ZUL_CLNT_MOUSE_Y", zul::ZulCSCom::ZUL_CLNT_MOUSE_Y, "Y"},
    {"ZUL_CLNT_MOUSE_DY", zul::ZulCSCom::ZUL_CLNT_MOUSE_DY, "DY"},
    {"ZUL_CLNT_MOUSE_UP", zul::ZulCSCom::ZUL_CLNT_MOUSE_UP, "mouseup"},
    {"ZUL_CLNT_MOUSE_DOWN", zul::ZulCSCom::ZUL_CLNT_MOUSE_DOWN, "mousedown"},
    {"ZUL_CLNT_MOUSE_MOVE", zul::ZulCSCom::ZUL_CLNT_MOUSE_MOVE, "mousemove"},
    {"ZUL_CLNT_MOUSE_WHEEL", zul::ZulCSCom::ZUL_CLNT_MOUSE_WHEEL, "wheel"},
    {"ZUL_CLNT_MOUSE_CLICK", zul::ZulCSCom::ZUL_CLNT_MOUSE_CLICK, "click"},
    {"ZUL_CLNT_MOUSE_DLBCLICK", zul::ZulCSCom::ZUL_CLNT_MOUSE_DLBCLICK, "dblclick"},
    {"ZUL_TUN_CMD", zul::ZulCSCom::ZUL_TUN_CMD, "TunnelCmd"},
    {"ZUL_TUN_ID", zul::ZulCSCom::ZUL_TUN_ID, "TunnelId"},
    {"ZUL_TUN_PORT", zul::ZulCSCom::ZUL_TUN_PORT, "TunnelPort"},
    {"ZUL_TUN_TYPE", zul::ZulCSCom::ZUL_TUN_TYPE, "TunnelSetupType"},
    {"ZUL_MSG_VH_DEVICE_LIST", zul::ZulCSCom::ZUL_MSG_VH_DEVICE_LIST, "VHDevList"},
    {"ZUL_MSG_VH_SERVER_EVENT", zul::ZulCSCom::ZUL_MSG_VH_SERVER_EVENT, "VHSvrEvent"},
    {"ZUL_MSG_VH_DEV_ADDRESS", zul::ZulCSCom::ZUL_MSG_VH_DEV_ADDRESS, "VHDevAddress"},
    {"ZUL_MSG_VH_DEV_PRODUCT_ID", zul::ZulCSCom::ZUL_MSG_VH_DEV_PRODUCT_ID, "VHDevProductId"},
    {"ZUL_MSG_VH_DEV_VENDOR_ID", zul::ZulCSCom::ZUL_MSG_VH_DEV_VENDOR_ID, "VHDevVendorId"},
    {"ZUL_MSG_VH_DEV_PRETTYNAME", zul::ZulCSCom::ZUL_MSG_VH_DEV_PRETTYNAME, "VHDevPrettyName"},
    {"ZUL_MSG_VH_DEV_PATH", zul::ZulCSCom::ZUL_MSG_VH_DEV_PATH, "VHDevPath"},
    {"ZUL_MSG_VH_DEV_STATE", zul::ZulCSCom::ZUL_MSG_VH_DEV_STATE, "VHDevState"},
    {"ZUL_MSG_VH_DEV_ENABLED", zul::ZulCSCom::ZUL_MSG_VH_DEV_ENABLED, "VHDevEnabled"},
    {"ZUL_MSG_VH_CLIENT_IP", zul::ZulCSCom::ZUL_MSG_VH_CLIENT_IP, "VHClientIP"},
    {"ZUL_MSG_VH_CONNECTION_ID", zul::ZulCSCom::ZUL_MSG_VH_CONNECTION_ID, "VHConnectionID"},
    {"ZUL_MSG_VH_REASON", zul::ZulCSCom::ZUL_MSG_VH_REASON, "VHReason"},
    {"ZUL_MSG_VH_ERROR_CODE", zul::ZulCSCom::ZUL_MSG_VH_ERROR_CODE, "VHErrCode"},
    {"ZUL_MSG_VH_ERROR_TYPE", zul::ZulCSCom::ZUL_MSG_VH_ERROR_TYPE, "VHErrType"},
    {"ZUL_MSG_VH_ERROR_MSG", zul::ZulCSCom::ZUL_MSG_VH_ERROR_MSG, "VHErrMsg"},
    {"ZUL_MSG_VH_SERVER_NAME", zul::ZulCSCom::ZUL_MSG_VH_SERVER_NAME, "VHSvrName"},
    {"ZUL_MSG_VH_REPLY_SERVER_RUNNING", zul::ZulCSCom::ZUL_MSG_VH_REPLY_SERVER_RUNNING, "VHSvrRunning"},
    {"ZUL_MSG_VH_REPLY_SERVER_SERVICE", zul::ZulCSCom::ZUL_MSG_VH_REPLY_SERVER_SERVICE, "VHSvrService"},
    {"ZUL_MSG_VH_REPLY_CLIENT_CONNECTED", zul::ZulCSCom::ZUL_MSG_VH_REPLY_CLIENT_CONNECTED,
     "VHClntConnected"},
    {"ZUL_MSG_VH_VHPROXY_VERSION", zul::ZulCSCom::ZUL_MSG_VH_VHPROXY_VERSION, "VHProxyVersion"},
    {"ZUL_HTTP_SERVERINFO_VERSION", zul::ZulCSCom::ZUL_HTTP_SERVERINFO_VERSION, "SvrInfoVersion"},
    {"ZUL_HTTP_SERVERINFO_INSTANCE", zul::ZulCSCom::ZUL_HTTP_SERVERINFO_INSTANCE, "SvrInfoInstance"},
    {"ZUL_HTTP_SERVERINFO_TIME", zul::ZulCSCom::ZUL_HTTP_SERVERINFO_TIME, "SvrInfoStartTime"},
    {"ZUL_HTTP_SERVERINFO_OS", zul::ZulCSCom::ZUL_HTTP_SERVERINFO_OS, "SvrInfoOS"},
    {"ZUL_HTTP_SERVERINFO_PID", zul::ZulCSCom::ZUL_HTTP_SERVERINFO_PID, "SvrInfoPID"},
    {"ZUL_HTTP_SERVERINFO_CONFIGFILE", zul::ZulCSCom::ZUL_HTTP_SERVERINFO_CONFIGFILE, "SvrInfoConfigFile"},
    {"ZUL_HTTP_SERVERINFO_LOGDIR", zul::ZulCSCom::ZUL_HTTP_SERVERINFO_LOGDIR, "SvrInfoLogDir"},
    {"ZUL_AUDIO_PARAM_OUTPUT_FORMAT", zul::ZulCSCom::ZUL_AUDIO_PARAM_OUTPUT_FORMAT, "AudioOutputFormat"},
    {"ZUL_AUDIO_PARAM_SAMPLE_RATE", zul::ZulCSCom::ZUL_AUDIO_PARAM_SAMPLE_RATE, "AudioSampleRate"},
    {"ZUL_AUDIO_PARAM_START_DELAY", zul::ZulCSCom::ZUL_AUDIO_PARAM_START_DELAY, "AudioStartDelay"},
    {"ZUL_AUDIO_PARAM_BUFFER_TIME", zul::ZulCSCom::ZUL_AUDIO_PARAM_BUFFER_TIME, "AudioBufferTime"},
    {"ZUL_AUDIO_PARAM_SAMPLERATEDADJUST", zul::ZulCSCom::ZUL_AUDIO_PARAM_SAMPLERATEDADJUST,
     "AudioSampleAdjust"},
    {"ZUL_AUDIO_PARAM_CHANNELS", zul::ZulCSCom::ZUL_AUDIO_PARAM_CHANNELS, "AudioChannels"},
    {"ZUL_AUDIO_PARAM_BITSPERSAMPLE", zul::ZulCSCom::ZUL_AUDIO_PARAM_BITSPERSAMPLE, "AudioBitsPerSample"},
    {"ZUL_AUDIO_PARAM_THRESHOLD", zul::ZulCSCom::ZUL_AUDIO_PARAM_THRESHOLD, "AudioThreshold"},
    {"ZUL_AUDIO_PARAM_SAMPLES_PER_FRAME", zul::ZulCSCom::ZUL_AUDIO_PARAM_SAMPLES_PER_FRAME,
     "AudioSamplesPerFrame"},
    {"ZUL_SVR_CLNT_PING_TS", zul::ZulCSCom::ZUL_SVR_CLNT_PING_TS, "TS"},
    {"ZUL_VQS_FRAMERATE", zul::ZulCSCom::ZUL_VQS_FRAMERATE, "VQSFr"},
    {"ZUL_VQS_QUALITY", zul::ZulCSCom::ZUL_VQS_QUALITY, "VQSQual"},
    {"ZUL_VQS_AVGBITRATE", zul::ZulCSCom::ZUL_VQS_AVGBITRATE, "VQSAbr"},
    {"ZUL_VQS_MAXBITRATE", zul::ZulCSCom::ZUL_VQS_MAXBITRATE, "VQSPbr"},
    {"ZUL_VQS_ENCWIDTH", zul::ZulCSCom::ZUL_VQS_ENCWIDTH, "VQSEncW"},
    {"ZUL_VQS_ENCHEIGHT", zul::ZulCSCom::ZUL_VQS_ENCHEIGHT, "VQSEncH"},
    {"ZUL_VQS_SVRWIDTH", zul::ZulCSCom::ZUL_VQS_SVRWIDTH, "VQSSvrW"},
    {"ZUL_VQS_SVRHEIGHT", zul::ZulCSCom::ZUL_VQS_SVRHEIGHT, "VQSSvrH"},
    {"ZUL_VSS_ENCODING", zul::ZulCSCom::ZUL_VSS_ENCODING, "VSSEnc"},
    {"ZUL_VSS_COLORFORMAT", zul::ZulCSCom::ZUL_VSS_COLORFORMAT, "VSSCc"},
    {"ZUL_VSS_BITS", zul::ZulCSCom::ZUL_VSS_BITS, "VSSBits"},
    {"ZUL_SVR_DWLD_FILENAME", zul::ZulCSCom::ZUL_SVR_DWLD_FILENAME, "DWLDName"},
    {"ZUL_SVR_DWLD_FILESIZE", zul::ZulCSCom::ZUL_SVR_DWLD_FILESIZE, "DWLDSize"},
    {"ZUL_SVR_DWLD_KEY", zul::ZulCSCom::ZUL_SVR_DWLD_KEY, "DWLDKey"},
    {"ZUL_SVR_DWLD_CLIPBOARD", zul::ZulCSCom::ZUL_SVR_DWLD_CLIPBOARD, "DWLDClpbrd"},
    {"ZUL_NET_SVR_VERSION_V1", zul::ZulCSComComp::ZUL_NET_SVR_VERSION_V1, "SRVVER"},
    {"ZUL_NET_PROT_VERSION_V1", zul::ZulCSComComp::ZUL_NET_PROT_VERSION_V1, "NETPROT"},
};

} // namespace

// Walks every row of kTypes and checks three things for each: the enumerator's numeric value, its
// long name, and its short name. The count and the set of numbers together prove that the table
// has no duplicate numbers.
TEST(ZulCSComTypes, TableHoldsSeventyTypesWithTheirNumbersAndNames) {
    // ASSERT rather than EXPECT, so a row added to or dropped from the table stops the test before
    // the per-row checks and the final count of 70 give misleading results.
    ASSERT_EQ(std::size(kTypes), 70u);
    // Duplicate numbers collapse in a std::set. If the size is still 70 after the loop, every row
    // has a distinct number.
    std::set<int> numbers;
    for (const TypeRow& row : kTypes) {
        // Each failure inside this iteration is labelled with the row's long name, so a wrong row
        // can be told apart from the other 69.
        SCOPED_TRACE(row.longName);
        numbers.insert(row.number);
        // Pins the wire number of each enumerator. For example, CLNT_VIDEO_SETUP must equal 12 and
        // NONE must equal -1.
        EXPECT_EQ(static_cast<int>(row.value), row.number);
        EXPECT_EQ(ZulCSCom::zulMessageTypeToString(row.value), row.longName);
        // For rows with a short name, the library must return that name: CLNT_PASTE (105) gives
        // "paste" and SVR_PASTE_ACK (205) gives "paste, ack". For all other rows the generic form
        // is built from the number, so CLNT_HEARTBEAT (0) must give "MessageType 0".
        std::string expectedShort =
            row.shortName != nullptr ? row.shortName : "MessageType " + std::to_string(row.number);
        EXPECT_EQ(ZulCSCom::zulMessageTypeToShortString(row.value), expectedShort);
    }
    EXPECT_EQ(numbers.size(), 70u);
}

// Every integer from -2 to 4100 that is not in kTypes must map to the long name "TYPE_NOT_MAPPED".
// The range reaches one below NONE (-1) and past the highest number, 4000, so gaps between table
// entries and both ends are all covered.
TEST(ZulCSComTypes, NumbersOutsideTheTableAreNotMapped) {
    std::set<int> known;
    for (const TypeRow& row : kTypes) {
        known.insert(row.number);
    }
    for (int n = -2; n <= 4100; ++n) {
        // Table numbers are skipped here; their names were already checked in the previous test.
        if (known.count(n) == 0) {
            // ASSERT stops at the first unmapped number that gets a real name, rather than
            // reporting thousands of failures. Streaming n names the offending number.
            ASSERT_EQ(ZulCSCom::zulMessageTypeToString(static_cast<MT>(n)), "TYPE_NOT_MAPPED") << n;
        }
    }
    // The largest int must also fall through to the unmapped name, showing that the lookup does
    // not depend on the value being within a small range.
    EXPECT_EQ(ZulCSCom::zulMessageTypeToString(static_cast<MT>(2147483647)), "TYPE_NOT_MAPPED");
    // INT_MIN is spelled -2147483647 - 1 because 2147483648 does not fit in an int, so negating
    // that literal would not produce an int-typed value. The generic short form must print the
    // full negative number with its sign.
    EXPECT_EQ(ZulCSCom::zulMessageTypeToShortString(static_cast<MT>(-2147483647 - 1)),
              "MessageType -2147483648");
}

// Compares every key constant's text, character by character, with the literal in its row. The
// count assertion comes first so that a constant added to or removed from the table is noticed
// even when all present rows match.
TEST(ZulCSComKeys, EveryConstantHoldsItsExactText) {
    ASSERT_EQ(std::size(kKeys), 214u);
    // A mismatch is reported with the constant's name streamed after it, because the two texts
    // alone may not identify the row.
    for (const KeyRow& row : kKeys) {
        EXPECT_STREQ(row.text, row.expected) << row.constant;
    }
}

// Requires every key text to be non-empty. It also requires that texts shared by two constants are
// exactly the four known pairs: "Evt" and "Mods" (key and mouse events), and "TunnelPort" and
// "TunnelSetupType" (server parameter and tunnel keys). Any other collision, or a text used three
// times, fails.
TEST(ZulCSComKeys, OnlyTheIntendedConstantsShareATextAndNoTextIsEmpty) {
    // A multiset keeps every copy, so count() tells how many constants use each text.
    std::multiset<std::string> texts;
    for (const KeyRow& row : kKeys) {
        // Checked per row with the constant's name, since an empty text would otherwise go
        // unnoticed among the shared texts.
        EXPECT_GT(std::strlen(row.text), 0u) << row.constant;
        texts.insert(row.text);
    }
    std::set<std::string> shared;
    // Iterating a multiset visits a shared text once per copy. Inserting into the std::set keeps
    // the collected list free of repeats.
    for (const std::string& text : texts) {
        if (texts.count(text) > 1) {
            // A text held by three or more constants fails here, even if it is one of the four
            // allowed names.
            EXPECT_EQ(texts.count(text), 2u) << text;
            shared.insert(text);
        }
    }
    // The extra parentheses keep the braced list's commas from splitting the macro arguments.
    EXPECT_EQ(shared, (std::set<std::string>{"Evt", "Mods", "TunnelPort", "TunnelSetupType"}));
}

// s_earlyText was produced before main, through ZulMessage and the key constant ZUL_MSG_SCREEN_ID.
// Matching the full string shows the constant already held "session" at that point, and that the
// type was serialised as 12.
TEST(ZulCSComKeys, KeysHoldTheirTextsBeforeMain) {
    EXPECT_EQ(s_earlyText, "{\"session\":3,\"type\":12}");
}

// Pins small numeric constants that both ends of the connection must agree on. The protocol
// version here is 4.3, the same text parseNetVersion accepts in its first case.
TEST(ZulCSComConstants, ProtocolVersionAndSmallConstants) {
    EXPECT_EQ(ZulCSCom::ZUL_NET_MAJOR, 4);
    EXPECT_EQ(ZulCSCom::ZUL_NET_MINOR, 3);
    EXPECT_EQ(ZulCSCom::ZUL_DATA_FORMAT_RAW, 0);
    EXPECT_EQ(ZulCSCom::ZUL_DATA_FORMAT_BASE64, 1);
    // The four modifier values are distinct single bits: 1, 2, 4, 8. A combination such as CTRL
    // with SHIFT is therefore 2 | 8 = 10, and each modifier can still be read back from it.
    EXPECT_EQ(ZulCSCom::ZUL_CLNT_KBM_ALT, 1);
    EXPECT_EQ(ZulCSCom::ZUL_CLNT_KBM_CTRL, 2);
    EXPECT_EQ(ZulCSCom::ZUL_CLNT_KBM_META, 4);
    EXPECT_EQ(ZulCSCom::ZUL_CLNT_KBM_SHIFT, 8);
}

// One input for parseZulVersion, with the return value and the three outputs the call must leave.
// -1 marks an output the parser set without a parsed number; 99, the starting value, never appears
// as an expectation.
struct ZulVersionCase {
    const char* text;
    bool result;
    int major;
    int minor;
    int patch;
};

// GoogleTest finds this overload through argument lookup and prints the case as its quoted input
// text in failure output, instead of as the struct's raw bytes.
void PrintTo(const ZulVersionCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class ParseZulVersion : public ::testing::TestWithParam<ZulVersionCase> {};

// Outputs start at 99, a value no case expects. A result of -1 therefore proves the parser wrote
// that output itself, even on failure, rather than leaving it untouched.
TEST_P(ParseZulVersion, ReadsPartsAndKeepsThoseReadBeforeAFailure) {
    const ZulVersionCase& c = GetParam();
    int major = 99;
    int minor = 99;
    int patch = 99;
    // The boolean result and the outputs are checked separately, so a case shows both whether
    // parsing failed and how far it got before failing.
    EXPECT_EQ(ZulCSCom::parseZulVersion(c.text, major, minor, patch), c.result);
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
    EXPECT_EQ(patch, c.patch);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseZulVersion,
    ::testing::Values(ZulVersionCase{"14.0.1", true, 14, 0, 1}, ZulVersionCase{"14.0", true, 14, 0, -1},
                      ZulVersionCase{"1.2.3.4", false, 1, 2, -1}, ZulVersionCase{"4.", false, 4, -1, -1},
                      ZulVersionCase{"4", false, -1, -1, -1}, ZulVersionCase{"", false, -1, -1, -1},
                      ZulVersionCase{".5", false, -1, -1, -1}, ZulVersionCase{"a.1.2", false, -1, -1, -1},
                      ZulVersionCase{" 14.-2.+3", true, 14, -2, 3},
                      // The library's parser skips ',' as a thousands separator
                      // and refuses trailing blanks; kept as it is.
                      ZulVersionCase{"1,0.3", true, 10, 3, -1}, ZulVersionCase{"14.0.1\n", false, 14, 0, -1},
                      ZulVersionCase{"14.0 ", false, 14, -1, -1}));

// One input for parseNetVersion, with the expected return value and the major and minor outputs.
// -1 marks an output set without a parsed number.
struct NetVersionCase {
    const char* text;
    bool result;
    int major;
    int minor;
};

// Prints a case as its quoted input text in failure output, like the overload for ZulVersionCase.
void PrintTo(const NetVersionCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class ParseNetVersion : public ::testing::TestWithParam<NetVersionCase> {};

// Starting both outputs at 99 shows which ones the parser overwrote. "x.3" fails but leaves minor
// at 3 and major at -1, so the minor part is read before the major part.
TEST_P(ParseNetVersion, ReadsMinorFirstThenMajor) {
    const NetVersionCase& c = GetParam();
    int major = 99;
    int minor = 99;
    // The result must match the case even when one output has already been filled.
    EXPECT_EQ(ZulCSCom::parseNetVersion(c.text, major, minor), c.result);
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
}

// Only exactly two numeric parts succeed: "4.3" gives 4 and 3, and "12.34" shows multi-digit
// parts. A third part ("4.3.1"), a missing part ("4", "4.", ".3") or an empty string all fail with
// both outputs at -1. The only failing case that keeps a value is "x.3", where the minor part
// parsed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseNetVersion,
    ::testing::Values(NetVersionCase{"4.3", true, 4, 3}, NetVersionCase{"4.3.1", false, -1, -1},
                      NetVersionCase{"x.3", false, -1, 3}, NetVersionCase{"4", false, -1, -1},
                      NetVersionCase{"", false, -1, -1}, NetVersionCase{"4.", false, -1, -1},
                      NetVersionCase{".3", false, -1, -1}, NetVersionCase{"12.34", true, 12, 34}));
