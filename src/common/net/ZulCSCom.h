// The vocabulary of the control protocol shared with the server and its web
// client: the numbered message types, the JSON member names (key constants),
// the network protocol version, a few small constants and the parsers of
// version texts. Every number and text here must match the peers byte for
// byte, odd spellings included.
#pragma once

#include <cstdint>
#include <string>

namespace zul {

// Holds only static constants, static functions and a deleted constructor, so it serves as a scope
// for names, written as ZulCSCom::ZUL_MSG_TYPE, and no object of it can exist.
class ZulCSCom {
public:
    ZulCSCom() = delete;

    // The numbers are fixed by the protocol and are not consecutive; no other
    // value is a message type. The identifier is the type's long name.
    enum ZulMessageType : int32_t {
        // The only negative value, which the int32_t base can hold. ZulMessage::getMsgType reads
        // the "type" member as a signed 32-bit number and casts it to this enum without checking
        // that it is listed, so a switch on a received type needs a default branch for numbers
        // such as 6 or 99.
        NONE = -1,
        CLNT_HEARTBEAT = 0,
        CLNT_MOUSE = 1,
        CLNT_KEY = 2,
        CLNT_FOCUS = 3,
        CLNT_BLUR = 4,
        CLNT_CTRLALTDEL = 5,
        CLNT_INFO = 11,
        CLNT_VIDEO_SETUP = 12,
        // CLNT_START_VS and CLNT_STOP_VS (14, 15) sit 187 below CLNT_START_AS and CLNT_STOP_AS
        // (201, 202), but CLNT_VIDEO_SETUP (12) sits 188 below CLNT_AUDIO_SETUP (200), so no
        // single offset turns a video type into its audio counterpart.
        CLNT_START_VS = 14,
        CLNT_STOP_VS = 15,
        CLNT_STATS = 16,
        CLNT_ACK_STAT = 22,
        CLNT_RESYNC = 30,
        // MU_CLNT_CREATE_INVITE (41) and MU_SVR_CREATE_INVITE (141) differ by 100, as 44 and 144
        // do, but MU_CLNT_KBM_CTRL (51) and MU_SVR_KBM_CTRL (156) do not, so one type cannot be
        // obtained from another by adding 100.
        MU_CLNT_CREATE_INVITE = 41,
        MU_CLNT_REMOVE_INVITE = 42,
        MU_CLNT_REMOVE_ALL_INVITES = 43,
        MU_CLNT_CONFIRM_INVITE = 44,
        MU_CLNT_KBM_CTRL = 51,
        MU_CLNT_DISCONNECT_CLIENT = 52,
        MU_CLNT_DISCONNECT_GUESTS = 53,
        MU_CLNT_PAUSE_GUESTS = 61,
        MU_CLNT_START_GUESTS = 63,
        SVR_CLNT_PING = 70,
        CLNT_PARAM_CHANGE = 88,
        CLNT_SIGNOUT = 89,
        CLNT_CLOSE = 90,
        SVR_CLNT_ID = 100,
        SVR_SERVER_PARAM = 101,
        SVR_VS_PARAM = 102,
        SVR_SERVER_INFO = 103,
        SVR_KB_LAYOUT_CHANGE = 104,
        // CLNT_PASTE and CLNT_COPY_REQ sit among the SVR_ numbers of the 100s, and SVR_PASTE_ACK
        // (205) and SVR_COPY_DATA (206) lie exactly 100 above them, so the hundreds digit does not
        // tell a type's prefix.
        CLNT_PASTE = 105,
        CLNT_COPY_REQ = 106,
        SVR_WARNING = 108,
        SVR_ERROR = 109,
        // SVR_VIDEOWS_CONNECTED (115) and SVR_AUDIOWS_CONNECTED (215) also differ by exactly 100.
        SVR_VIDEOWS_CONNECTED = 115,
        SVR_LOCALCURSOR = 121,
        SVR_STAT_REQUEST = 122,
        MU_SVR_ERROR = 140,
        MU_SVR_CREATE_INVITE = 141,
        MU_SVR_CONFIRM_INVITE = 144,
        MU_SVR_CLNT_STATUS = 154,
        MU_SVR_KBM_CTRL = 156,
        MU_SVR_VIDEO_PAUSE = 161,
        MU_SVR_VIDEO_PAUSE_STATE = 165,
        MU_SVR_GUEST_SIGNIN = 170,
        SVR_AS_STATUS = 190,
        CLNT_AUDIO_SETUP = 200,
        CLNT_START_AS = 201,
        CLNT_STOP_AS = 202,
        SVR_PASTE_ACK = 205,
        SVR_COPY_DATA = 206,
        SVR_COPY_ERROR = 207,
        SVR_AUDIOWS_CONNECTED = 215,
        TUN_CTRL = 300,
        // The VH_ types span 322 to 334 with 323 and 329 unused, so a range test such as 322 <= t
        // && t <= 334 would also accept those two numbers, which are not types.
        VH_SERVER_EVENT = 322,
        VH_LIST_DEVICES = 324,
        VH_DEVICE_LIST = 325,
        VH_CONNECT_DEVICE = 326,
        VH_DISCONNECT_DEVICE = 327,
        VH_PROXY_STATUS_REQUEST = 328,
        VH_CLIENT_FORCE_BIND_REQUEST = 330,
        VH_PROXY_STATUS_TUNNEL_DISCONNECTED = 331,
        VH_DEVICE_CONNECTED = 332,
        VH_DEVICE_DISCONNECTED = 333,
        VH_PROXY_STATUS_TUNNEL_CONNECTED = 334,
        NATIVE_CLIENT_FEATURES = 960,
        HTTP_SERVERINFO = 1201,
        // The largest number, 4000, fits both the signed 32-bit base and the unsigned 32-bit width
        // that ZulMessage::setType writes.
        NATIVE_VS_RESET = 4000,
    };

    // Network protocol version 4.3.
    static constexpr int ZUL_NET_MAJOR = 4;
    // These are two separate integers, so a comparison must weigh the major number first: 4.3 is
    // older than 5.0 even though its minor number is larger.
    static constexpr int ZUL_NET_MINOR = 3;

    // These two formats are distinct values, not bits like the modifier constants below, so a
    // format is one or the other.
    static constexpr int ZUL_DATA_FORMAT_RAW = 0;
    static constexpr int ZUL_DATA_FORMAT_BASE64 = 1;

    // Keyboard modifier bits.
    static constexpr int ZUL_CLNT_KBM_ALT = 1;
    // Each modifier is a distinct power of two, so a set of them is their bitwise OR. Ctrl with
    // Shift is 2 | 8 = 10, and 10 & ZUL_CLNT_KBM_ALT is 0 because Alt is not in the set. All four
    // bits together give 15.
    static constexpr int ZUL_CLNT_KBM_CTRL = 2;
    static constexpr int ZUL_CLNT_KBM_META = 4;
    static constexpr int ZUL_CLNT_KBM_SHIFT = 8;

    // Member names of the messages (a few are values, as marked). They are
    // constant character data, so they hold their text from the start of
    // the process: static objects of other files may use them during their
    // own initialisation. Some texts are deliberately shared by two
    // constants ("Evt", "Mods", "TunnelPort", "TunnelSetupType").
    // Message frame, versions and pauses
    static constexpr char ZUL_MSG_TYPE[] = "type";
    // Static constexpr data members are implicitly inline in C++17, which the program needs anyway
    // for std::from_chars on double, so these arrays need no definition in a source file and each
    // has one address. sizeof gives the length plus the terminating zero, e.g. 8 for "session".
    static constexpr char ZUL_MSG_SCREEN_ID[] = "session";
    static constexpr char ZUL_VCONF[] = "VConf";
    static constexpr char ZUL_VCONF_LIST[] = "VConfList";
    // JSON member lookups compare exact bytes, case included, so a key with one letter changed,
    // such as "Svrver", finds nothing and reads as absent.
    static constexpr char ZUL_SVR_VERSION[] = "SvrVer";
    static constexpr char ZUL_CLNT_VERSION[] = "ClntVer";
    static constexpr char ZUL_SVR_VIDEO_PAUSED[] = "Paused";
    // The video constant's text is plain "Paused", while its audio sibling's is "AudioPaused";
    // take each text as it stands.
    static constexpr char ZUL_SVR_AUDIO_PAUSED[] = "AudioPaused";
    static constexpr char ZUL_NET_VERSION[] = "NetProtVer";
    static constexpr char ZUL_MSG_NONE[] = "None";
    // Server parameters
    static constexpr char ZUL_SVR_PARAM_AUTH_ENABLED[] = "SvrAuthOn";
    static constexpr char ZUL_SVR_PARAM_SERVER_OS[] = "SvrOs";
    static constexpr char ZUL_SVR_PARAM_INPUT_CONTROL[] = "SvrPKBM";
    static constexpr char ZUL_SVR_PARAM_UPLOAD_LIMIT[] = "SvrUploadLimit";
    static constexpr char ZUL_SVR_PARAM_LOCALCURSOR[] = "SvrPLCrs";
    static constexpr char ZUL_SVR_PARAM_FEATURES[] = "SvrPFeatures";
    static constexpr char ZUL_SVR_PARAM_STATUS[] = "SvrStatus";
    static constexpr char ZUL_SVR_PARAM_AUDIO_ONLINE[] = "SvrPAudioOn";
    static constexpr char ZUL_SVR_PARAM_KEYBOARD[] = "SvrPKB";
    static constexpr char ZUL_SVR_PARAM_NUM_SCREENS[] = "SvrPNumScrs";
    static constexpr char ZUL_SVR_PARAM_NUM_DEVICES[] = "SvrPNumDevs";
    static constexpr char ZUL_SVR_AUDIO_STATUS[] = "SvrAudioStatus";
    // This text is spelled "Srv", while "SvrAudioStatus" just above uses "Svr". The members after
    // it, up to "SrvState", also start with "Srv", so a prefix is no guide to a text.
    static constexpr char ZUL_SVR_AUDIO_STATUS_MSG[] = "SrvAudioMsg";
    // This has the same text as ZUL_TUN_PORT below, and ZUL_SVR_PARAM_TUNNEL_SETUP_TYPE equals
    // ZUL_TUN_TYPE. The JSON object's set replaces a member of the same name, so a message carries
    // only one value under each pair of constants.
    static constexpr char ZUL_SVR_PARAM_TUNNEL_PORT[] = "TunnelPort";
    static constexpr char ZUL_SVR_PARAM_TUNNEL_SETUP_TYPE[] = "TunnelSetupType";
    static constexpr char ZUL_SVR_PARAM_ALLOWED_USBDEVS[] = "SrvAllowedUSBDevs";
    static constexpr char ZUL_SVR_PARAM_SHOW_ALL_USBDEVS[] = "SrvShowAllUSBDevs";
    static constexpr char ZUL_SVR_PARAM_WARNINGS_DISABLED[] = "SrvWarningsDisabled";
    static constexpr char ZUL_SVR_PARAM_DWNLD_PATH[] = "SrvDwnldPath";
    static constexpr char ZUL_SVR_STATE[] = "SrvState";
    static constexpr char ZUL_NATIVE_CLIENT_FEATURES[] = "NativeClientFeatures";
    // Screens (the server parameters' screen list and its entries)
    static constexpr char ZUL_SVR_PARAM_SCREENS[] = "SvrScreens";
    static constexpr char ZUL_SVR_PARAM_SCREENS_ID[] = "ScrId";
    static constexpr char ZUL_SVR_PARAM_SCREENS_WIDTH[] = "ScrWdh";
    static constexpr char ZUL_SVR_PARAM_SCREENS_HEIGHT[] = "ScrHgt";
    static constexpr char ZUL_SVR_PARAM_SCREENS_ENC_WIDTH[] = "ScrEncWdh";
    static constexpr char ZUL_SVR_PARAM_SCREENS_ENC_HEIGHT[] = "ScrEncHgt";
    // "ScrXOffSet" and "ScrYOffSet" write "OffSet" with a capital S, and lookups are
    // case-sensitive.
    static constexpr char ZUL_SVR_PARAM_SCREENS_X_OFFSET[] = "ScrXOffSet";
    static constexpr char ZUL_SVR_PARAM_SCREENS_Y_OFFSET[] = "ScrYOffSet";
    static constexpr char ZUL_SVR_PARAM_SCREENS_GPU[] = "ScrGpu";
    static constexpr char ZUL_SVR_PARAM_SCREENS_GPUPORT[] = "ScrGpuPort";
    static constexpr char ZUL_SVR_PARAM_SCREENS_VIRTUAL[] = "ScrVirt";
    // Its text begins with "Svr", like the server-parameter members, not with "Scr" like the entry
    // members grouped with it.
    static constexpr char ZUL_SVR_PARAM_SCREENS_VIRTUAL_SCREENS[] = "SvrVirtScreens";
    // Video stream parameters
    static constexpr char ZUL_SVR_VS_PARAM_CONFIG_NO[] = "SrvVSCnfNo";
    static constexpr char ZUL_SVR_VS_PARAM_FRAMERATE[] = "SrvVSFr";
    static constexpr char ZUL_SVR_VS_PARAM_WIDTH[] = "SrvVSWth";
    static constexpr char ZUL_SVR_VS_PARAM_HEIGHT[] = "SrvVSHgt";
    static constexpr char ZUL_SVR_VS_PARAM_QUALITY[] = "SrvVSQual";
    // All video-stream texts begin with "SrvVS". "SrvVSOWth" and "SrvVSWth", like "SrvVSOHgt" and
    // "SrvVSHgt", differ only by the letter O, so the two constants are easy to swap by mistake.
    static constexpr char ZUL_SVR_VS_PARAM_SERVER_WIDTH[] = "SrvVSOWth";
    static constexpr char ZUL_SVR_VS_PARAM_SERVER_HEIGHT[] = "SrvVSOHgt";
    // Statistics request
    static constexpr char ZUL_SVR_STAT_REQUEST_SVR_FRNO[] = "StatSvrFrNo";
    static constexpr char ZUL_SVR_STAT_REQUEST_ONLY_ACK[] = "StatOnlyAck";
    static constexpr char ZUL_SVR_STAT_REQUEST_CLIENT_COUNT[] = "StatClCnt";
    static constexpr char ZUL_SVR_STAT_REQUEST_FPI[] = "StatFrmPI";
    static constexpr char ZUL_SVR_STAT_REQUEST_SUPP_FPI[] = "StatSFrmPI";
    // "StatFrmPI", "StatSFrmPI" and "StatCFrmPI" differ by one inserted letter; each is a separate
    // member.
    static constexpr char ZUL_SVR_STAT_REQUEST_CURR_FPI[] = "StatCFrmPI";
    static constexpr char ZUL_SVR_STAT_REQUEST_BPI[] = "StatBPI";
    static constexpr char ZUL_SVR_STAT_REQUEST_AUDIO_BPI[] = "StatBPIAudio";
    static constexpr char ZUL_SVR_STAT_REQUEST_MIN_PING[] = "StatMinPing";
    static constexpr char ZUL_SVR_STAT_REQUEST_CURR_PING[] = "StatCurrPing";
    // Client identity
    static constexpr char ZUL_SVR_CLNT_ID_STR[] = "ClntID";
    static constexpr char ZUL_SVR_CLNT_ID_HOST[] = "ClntIsHost";
    static constexpr char ZUL_SVR_CLNT_LANGUAGE[] = "ClntLang";
    static constexpr char ZUL_SVR_CLNT_SVR_BUILD_OS[] = "ClntSvrBldOS";
    static constexpr char ZUL_SVR_CLNT_SVR_OS[] = "ClntSvrOS";
    // Local cursor
    static constexpr char ZUL_SVR_LOCALCURSOR_URL[] = "LCUrl";
    static constexpr char ZUL_SVR_LOCALCURSOR_NULL[] = "null.cur"; // a value
    // Server clipboard data
    static constexpr char ZUL_SVR_CPY_SIZE[] = "SvrCpySize";
    // The constant names say FRAG_NUM and FRAG_TOTAL, while the texts are "SvrCpyNum" and
    // "SvrCpyTotal"; only the texts appear in messages.
    static constexpr char ZUL_SVR_CPY_FRAG_NUM[] = "SvrCpyNum";
    static constexpr char ZUL_SVR_CPY_FRAG_TOTAL[] = "SvrCpyTotal";
    static constexpr char ZUL_SVR_CPY_ENCODING[] = "SvrCpyEnc";
    static constexpr char ZUL_SVR_CPY_DATA[] = "SvrCpyData";
    static constexpr char ZUL_SVR_CPY_ERR_TEXT[] = "SvrCpyErrorText";
    // Warnings
    static constexpr char ZUL_SVR_WARNING_SET[] = "WarnSet";
    static constexpr char ZUL_SVR_WARNING_MSG[] = "WarnMsg";
    static constexpr char ZUL_SVR_WARNING_CODE[] = "WarnCode";
    static constexpr char ZUL_SVR_WARNING_DISPLAYTIME[] = "WarnDispTime";
    // Errors and frame skipping
    static constexpr char ZUL_SVR_ERROR_DISCONNECT[] = "ErrMsg";
    // The texts "ErrMsg" and "ErrCode" carry no part of the constants' DISCONNECT word; peers
    // match the text, not the constant name.
    static constexpr char ZUL_SVR_ERROR_DISCONNECT_CODE[] = "ErrCode";
    static constexpr char ZUL_SVR_ERROR_DISPLAY_TIMEOUT[] = "ErrTimeout";
    static constexpr char ZUL_SVR_SKIP_NEXTFRAME[] = "NextFr";
    // Client information
    static constexpr char ZUL_CLNT_INFO_BROWSER[] = "CIBrowser";
    static constexpr char ZUL_CLNT_INFO_BROWSER_VERSION[] = "CIBrowserVer";
    // "CIBrowserP", "CIBrowserPV" and "CIBrowserPT" all start with "CIBrowserP", and "CIBrowser"
    // starts all seven browser texts, so a lookup must use the whole text and a prefix search
    // would match several members.
    static constexpr char ZUL_CLNT_INFO_BROWSER_PLATFORM[] = "CIBrowserP";
    static constexpr char ZUL_CLNT_INFO_BROWSER_PLATFORM_VERSION[] = "CIBrowserPV";
    static constexpr char ZUL_CLNT_INFO_BROWSER_PLATFORM_TYPE[] = "CIBrowserPT";
    static constexpr char ZUL_CLNT_INFO_BROWSER_ENGINE_NAME[] = "CIBrowserE";
    static constexpr char ZUL_CLNT_INFO_BROWSER_STRING[] = "CIBrowserStr";
    static constexpr char ZUL_CLNT_INFO_HEIGHT[] = "CIHgt";
    static constexpr char ZUL_CLNT_INFO_WIDTH[] = "CIWdh";
    // Client statistics
    static constexpr char ZUL_CLNT_STATS_CLNT_FRAMENO[] = "CSFno";
    // The "CS" prefix is shared with the client-status entries further down ("CSFr", "CSID",
    // "CSStatus"), so texts such as "CSFno" and "CSFr" are told apart only by their last letters.
    static constexpr char ZUL_CLNT_STATS_SVR_FRAMENO[] = "CSSvrFno";
    static constexpr char ZUL_CLNT_STATS_BACKLOG[] = "CSBlg";
    static constexpr char ZUL_CLNT_STATS_DECODE_AVG[] = "CSDas";
    static constexpr char ZUL_CLNT_STATS_DECODE_STD[] = "CSDss";
    static constexpr char ZUL_CLNT_STATS_DECODE_MAX[] = "CSDms";
    static constexpr char ZUL_CLNT_STATS_FRAMESIZE_AVG[] = "CSFSa";
    static constexpr char ZUL_CLNT_STATS_FRAMESIZE_STD[] = "CSFSs";
    static constexpr char ZUL_CLNT_STATS_FRAMESIZE_MAX[] = "CSFSm";
    static constexpr char ZUL_CLNT_STATS_CLNT_FRPINT[] = "CSFpInt";
    // Parameter change
    static constexpr char ZUL_CLNT_PARAM_CHANGE_FR[] = "ChFr";
    static constexpr char ZUL_CLNT_PARAM_CHANGE_BR[] = "ChBr";
    static constexpr char ZUL_CLNT_PARAM_CHANGE_QTY[] = "ChQt";
    static constexpr char ZUL_CLNT_PARAM_CHANGE_WIDTH_INC[] = "ChWdh";
    static constexpr char ZUL_CLNT_PARAM_CHANGE_HEIGHT_INC[] = "ChHgt";
    // Multi-user control, disconnection and client status
    static constexpr char ZUL_MU_SVR_KBM_CTRL_VAL[] = "KBMCtrlVal";
    // "KBMCtrlVal" (ZUL_MU_SVR_KBM_CTRL_VAL) and "MUCtlVal" (ZUL_MU_CLNT_KBM_CTRL_VAL) have
    // unrelated texts despite their alike constant names, so the constant whose SVR or CLNT part
    // fits the message must be used.
    static constexpr char ZUL_MU_CLNT_KBM_CTRL_CID[] = "MUCtlCID";
    static constexpr char ZUL_MU_CLNT_KBM_CTRL_VAL[] = "MUCtlVal";
    static constexpr char ZUL_MU_CLNT_DISCONNECT_CLIENT_CID[] = "DiscId";
    static constexpr char ZUL_MU_SVR_CLNT_STATUS_CLIENT_LIST[] = "CStatsList";
    // These name the members of each element of the "CStatsList" array that the constant above
    // names.
    static constexpr char ZUL_MU_SVR_CLNT_STATUS_CLIENT_ID[] = "CSID";
    static constexpr char ZUL_MU_SVR_CLNT_STATUS_CLIENT_IP[] = "CSIP";
    static constexpr char ZUL_MU_SVR_CLNT_STATUS_CLIENT_PORT[] = "CSPort";
    static constexpr char ZUL_MU_SVR_CLNT_STATUS_CLIENT_NAME[] = "CSName";
    static constexpr char ZUL_MU_SVR_CLNT_STATUS_ISHOST[] = "CSHost";
    static constexpr char ZUL_MU_SVR_CLNT_STATUS_HASCONTROL[] = "CSCtrl";
    static constexpr char ZUL_MU_SVR_CLNT_STATUS_FRAMERATE[] = "CSFr";
    static constexpr char ZUL_MU_SVR_CLNT_STATUS_SUPP_FRAMERATE[] = "CSSuppFr";
    static constexpr char ZUL_MU_SVR_CLNT_STATUS_SVR_SUPP_FRAMERATE[] = "CSSvrFr";
    static constexpr char ZUL_MU_SVR_CLNT_STATUS_CURRENT_BITRATE[] = "CSCurrBr";
    static constexpr char ZUL_MU_SVR_CLNT_STATUS_TARGET_BITRATE[] = "CSTargetBr";
    static constexpr char ZUL_MU_SVR_CLNT_STATUS_HASVIDEO[] = "CSHasVd";
    static constexpr char ZUL_MU_SVR_CLNT_STATUS_CLIENT_STATUS[] = "CSStatus";
    static constexpr char ZUL_MU_SVR_CLNT_STATUS_PINGTIME[] = "CSPingTime";
    static constexpr char ZUL_MU_SVR_ERROR_TXT[] = "MuErrText";
    // Multi-user invitations and guests
    static constexpr char ZUL_MU_CLNT_CREATE_INVITE_NUM[] = "InvCltNum";
    // "InvSvrUUID" is a prefix of "InvSvrUUIDConf", but the two are distinct members.
    static constexpr char ZUL_MU_SVR_CREATE_INVITE_UUID[] = "InvSvrUUID";
    static constexpr char ZUL_MU_SVR_CONFIRM_INVITE_NAME[] = "InvSvrName";
    static constexpr char ZUL_MU_SVR_CONFIRM_INVITE_UUID[] = "InvSvrUUIDConf";
    static constexpr char ZUL_MU_CLNT_CONFIRM_INVITE_NAME[] = "InvCltName";
    static constexpr char ZUL_MU_CLNT_CONFIRM_INVITE_UUID[] = "InvCltUUID";
    static constexpr char ZUL_MU_CLNT_CONFIRM_INVITE_VAL[] = "InvCltVal";
    static constexpr char ZUL_MU_CLNT_REMOVE_INVITE_UUID[] = "InvCltRemoveUUID";
    static constexpr char ZUL_MU_SVR_GUEST_SIGNIN_CLIENT_NAME[] = "CName";
    static constexpr char ZUL_MU_SVR_GUEST_SIGNIN_ACCEPTED[] = "CAccpt";
    // Keyboard input and paste
    static constexpr char ZUL_CLNT_KEY_EVT[] = "Evt";
    // "Evt" and "Mods" are also the texts of the mouse constants below, so a key message and a
    // mouse message cannot be told apart by member names; the "type" member decides.
    static constexpr char ZUL_CLNT_KEY_KEY[] = "K";
    static constexpr char ZUL_CLNT_KEY_KEY_UFT16[] = "KU16";
    static constexpr char ZUL_CLNT_KEY_CODE[] = "C";
    static constexpr char ZUL_CLNT_KEY_MOD[] = "Mods";
    static constexpr char ZUL_CLNT_OS[] = "OS";
    static constexpr char ZUL_CLNT_PASTE_VAL[] = "PasteVal";
    // Key event values.
    static constexpr char ZUL_CLNT_KEY_DOWN[] = "keydown";
    // Both texts equal DOM event type names, as do the mouse values "mouseup" through "dblclick"
    // below.
    static constexpr char ZUL_CLNT_KEY_UP[] = "keyup";
    // Mouse input
    static constexpr char ZUL_CLNT_MOUSE_EVT[] = "Evt";
    static constexpr char ZUL_CLNT_MOUSE_BUTTON[] = "Btn";
    static constexpr char ZUL_CLNT_MOUSE_MOD[] = "Mods";
    static constexpr char ZUL_CLNT_MOUSE_X[] = "X";
    static constexpr char ZUL_CLNT_MOUSE_Y[] = "Y";
    static constexpr char ZUL_CLNT_MOUSE_DY[] = "DY";
    // Mouse event values.
    static constexpr char ZUL_CLNT_MOUSE_UP[] = "mouseup";
    static constexpr char ZUL_CLNT_MOUSE_DOWN[] = "mousedown";
    static constexpr char ZUL_CLNT_MOUSE_MOVE[] = "mousemove";
    static constexpr char ZUL_CLNT_MOUSE_WHEEL[] = "wheel";
    static constexpr char ZUL_CLNT_MOUSE_CLICK[] = "click";
    static constexpr char ZUL_CLNT_MOUSE_DLBCLICK[] = "dblclick";
    // Tunnels
    static constexpr char ZUL_TUN_CMD[] = "TunnelCmd";
    static constexpr char ZUL_TUN_ID[] = "TunnelId";
    static constexpr char ZUL_TUN_PORT[] = "TunnelPort";
    static constexpr char ZUL_TUN_TYPE[] = "TunnelSetupType";
    // USB forwarding
    static constexpr char ZUL_MSG_VH_DEVICE_LIST[] = "VHDevList";
    // Every USB member text begins with "VH", the same letters that start the VH_ message types
    // 322 to 334.
    static constexpr char ZUL_MSG_VH_SERVER_EVENT[] = "VHSvrEvent";
    static constexpr char ZUL_MSG_VH_DEV_ADDRESS[] = "VHDevAddress";
    static constexpr char ZUL_MSG_VH_DEV_PRODUCT_ID[] = "VHDevProductId";
    static constexpr char ZUL_MSG_VH_DEV_VENDOR_ID[] = "VHDevVendorId";
    static constexpr char ZUL_MSG_VH_DEV_PRETTYNAME[] = "VHDevPrettyName";
    static constexpr char ZUL_MSG_VH_DEV_PATH[] = "VHDevPath";
    static constexpr char ZUL_MSG_VH_DEV_STATE[] = "VHDevState";
    static constexpr char ZUL_MSG_VH_DEV_ENABLED[] = "VHDevEnabled";
    static constexpr char ZUL_MSG_VH_CLIENT_IP[] = "VHClientIP";
    static constexpr char ZUL_MSG_VH_CONNECTION_ID[] = "VHConnectionID";
    static constexpr char ZUL_MSG_VH_REASON[] = "VHReason";
    static constexpr char ZUL_MSG_VH_ERROR_CODE[] = "VHErrCode";
    static constexpr char ZUL_MSG_VH_ERROR_TYPE[] = "VHErrType";
    static constexpr char ZUL_MSG_VH_ERROR_MSG[] = "VHErrMsg";
    static constexpr char ZUL_MSG_VH_SERVER_NAME[] = "VHSvrName";
    static constexpr char ZUL_MSG_VH_REPLY_SERVER_RUNNING[] = "VHSvrRunning";
    static constexpr char ZUL_MSG_VH_REPLY_SERVER_SERVICE[] = "VHSvrService";
    static constexpr char ZUL_MSG_VH_REPLY_CLIENT_CONNECTED[] = "VHClntConnected";
    static constexpr char ZUL_MSG_VH_VHPROXY_VERSION[] = "VHProxyVersion";
    // Server information
    static constexpr char ZUL_HTTP_SERVERINFO_VERSION[] = "SvrInfoVersion";
    // The constant names begin with ZUL_HTTP_SERVERINFO, like the HTTP_SERVERINFO type (1201),
    // while the texts begin with "SvrInfo".
    static constexpr char ZUL_HTTP_SERVERINFO_INSTANCE[] = "SvrInfoInstance";
    static constexpr char ZUL_HTTP_SERVERINFO_TIME[] = "SvrInfoStartTime";
    static constexpr char ZUL_HTTP_SERVERINFO_OS[] = "SvrInfoOS";
    static constexpr char ZUL_HTTP_SERVERINFO_PID[] = "SvrInfoPID";
    static constexpr char ZUL_HTTP_SERVERINFO_CONFIGFILE[] = "SvrInfoConfigFile";
    static constexpr char ZUL_HTTP_SERVERINFO_LOGDIR[] = "SvrInfoLogDir";
    // Audio parameters
    static constexpr char ZUL_AUDIO_PARAM_OUTPUT_FORMAT[] = "AudioOutputFormat";
    static constexpr char ZUL_AUDIO_PARAM_SAMPLE_RATE[] = "AudioSampleRate";
    static constexpr char ZUL_AUDIO_PARAM_START_DELAY[] = "AudioStartDelay";
    static constexpr char ZUL_AUDIO_PARAM_BUFFER_TIME[] = "AudioBufferTime";
    // The text is "AudioSampleAdjust"; only that text appears in messages, whatever the constant
    // is called.
    static constexpr char ZUL_AUDIO_PARAM_SAMPLERATEDADJUST[] = "AudioSampleAdjust";
    static constexpr char ZUL_AUDIO_PARAM_CHANNELS[] = "AudioChannels";
    static constexpr char ZUL_AUDIO_PARAM_BITSPERSAMPLE[] = "AudioBitsPerSample";
    static constexpr char ZUL_AUDIO_PARAM_THRESHOLD[] = "AudioThreshold";
    static constexpr char ZUL_AUDIO_PARAM_SAMPLES_PER_FRAME[] = "AudioSamplesPerFrame";
    // Ping
    static constexpr char ZUL_SVR_CLNT_PING_TS[] = "TS";
    // Video quality settings
    static constexpr char ZUL_VQS_FRAMERATE[] = "VQSFr";
    static constexpr char ZUL_VQS_QUALITY[] = "VQSQual";
    static constexpr char ZUL_VQS_AVGBITRATE[] = "VQSAbr";
    static constexpr char ZUL_VQS_MAXBITRATE[] = "VQSPbr";
    static constexpr char ZUL_VQS_ENCWIDTH[] = "VQSEncW";
    static constexpr char ZUL_VQS_ENCHEIGHT[] = "VQSEncH";
    static constexpr char ZUL_VQS_SVRWIDTH[] = "VQSSvrW";
    static constexpr char ZUL_VQS_SVRHEIGHT[] = "VQSSvrH";
    // Video stream description
    static constexpr char ZUL_VSS_ENCODING[] = "VSSEnc";
    static constexpr char ZUL_VSS_COLORFORMAT[] = "VSSCc";
    static constexpr char ZUL_VSS_BITS[] = "VSSBits";
    // Downloads
    static constexpr char ZUL_SVR_DWLD_FILENAME[] = "DWLDName";
    // The download texts begin with "DWLD" in capitals, and "DWLDClpbrd" keeps its short spelling.
    static constexpr char ZUL_SVR_DWLD_FILESIZE[] = "DWLDSize";
    static constexpr char ZUL_SVR_DWLD_KEY[] = "DWLDKey";
    static constexpr char ZUL_SVR_DWLD_CLIPBOARD[] = "DWLDClpbrd";

    // The long name of a type; "TYPE_NOT_MAPPED" for any other value.
    static std::string zulMessageTypeToString(ZulMessageType type);
    // The short name of the nine input and clipboard types; otherwise
    // "MessageType " followed by the value in signed decimal.
    static std::string zulMessageTypeToShortString(ZulMessageType type);

    // Versions "major.minor" or "major.minor.patch". The numbers start at -1
    // and each keeps the value of a part read before a failing one. A part is
    // read as a whole by the library's decimal parser: leading blanks and a
    // sign are accepted and ',' is skipped as a thousands separator, trailing
    // blanks are not. False when the text has no such form.
    static bool parseZulVersion(std::string version, int& major, int& minor, int& patch);
    // Reads a two-part text under the rules above. For example, "4.3" gives 4 and 3, which can be
    // set against ZUL_NET_MAJOR and ZUL_NET_MINOR, and " +4.3" gives the same because leading
    // blanks and a sign are accepted. "4.3 " returns false because of its trailing blank.
    static bool parseNetVersion(std::string version, int& major, int& minor);
};

// Member names under which older servers report their versions.
class ZulCSComComp {
public:
    // Deleted for the same reason as in ZulCSCom: only the static names are used.
    ZulCSComComp() = delete;

    // "SRVVER" and "NETPROT" are upper case and differ from ZUL_SVR_VERSION ("SvrVer") and
    // ZUL_NET_VERSION ("NetProtVer"). Because lookups are case-sensitive, a reader that handles
    // older servers has to try both names.
    static constexpr char ZUL_NET_SVR_VERSION_V1[] = "SRVVER";
    static constexpr char ZUL_NET_PROT_VERSION_V1[] = "NETPROT";
};

} // namespace zul
