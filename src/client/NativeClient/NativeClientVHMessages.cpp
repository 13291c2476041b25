/*
 * Builds the native client's USB messages as ZulMessage values, each a numeric type plus named
 * fields. The anonymous helper turns the enum into the unsigned type number that every builder
 * starts from. The server device message reuses the helper request and appends the server name.
 * The device list and its error form share one type and differ only in the error fields.
 */
#include "client/NativeClient/NativeClientVHMessages.h"

namespace zul {

namespace {

// The error code of the native client's own failures.
constexpr long long kInternalErrorCode = 999;
// A critical error for the page.
constexpr long long kCriticalErrorType = 4;

ZulMessage typed(ZulCSCom::ZulMessageType type) {
    return ZulMessage(static_cast<unsigned int>(type));
}

} // namespace

ZulMessage vhHelperDeviceRequest(ZulCSCom::ZulMessageType type, const std::string& address,
                                 const std::string& prettyName) {
    ZulMessage message = typed(type);
    message.addField(ZulCSCom::ZUL_MSG_VH_DEV_ADDRESS, address);
    message.addField(ZulCSCom::ZUL_MSG_VH_DEV_PRETTYNAME, prettyName);
    return message;
}

ZulMessage vhServerDeviceMessage(ZulCSCom::ZulMessageType type, const std::string& address,
                                 const std::string& prettyName, const std::string& serverName) {
    // Server messages carry the same address and pretty-name fields as helper requests, plus the
    // server name, which may be empty.
    ZulMessage message = vhHelperDeviceRequest(type, address, prettyName);
    message.addField(ZulCSCom::ZUL_MSG_VH_SERVER_NAME, serverName);
    return message;
}

ZulMessage vhForceBindRequest(const std::string& serverName) {
    ZulMessage message = typed(ZulCSCom::VH_CLIENT_FORCE_BIND_REQUEST);
    message.addField(ZulCSCom::ZUL_MSG_VH_SERVER_NAME, serverName);
    return message;
}

ZulMessage vhDeviceListMessage(Poco::JSON::Array::Ptr devices) {
    ZulMessage message = typed(ZulCSCom::VH_DEVICE_LIST);
    message.addArray(ZulCSCom::ZUL_MSG_VH_DEVICE_LIST, devices);
    // Error code and type 0 with an empty text mark a successful list.
    message.addField(ZulCSCom::ZUL_MSG_VH_ERROR_CODE, 0LL);
    message.addField(ZulCSCom::ZUL_MSG_VH_ERROR_TYPE, 0LL);
    message.addField(ZulCSCom::ZUL_MSG_VH_ERROR_MSG, std::string());
    return message;
}

ZulMessage vhInternalErrorMessage(const std::string& text) {
    // The device-list type, with no device array; only the three error fields set it apart from a
    // successful list.
    ZulMessage message = typed(ZulCSCom::VH_DEVICE_LIST);
    message.addField(ZulCSCom::ZUL_MSG_VH_ERROR_TYPE, kCriticalErrorType);
    message.addField(ZulCSCom::ZUL_MSG_VH_ERROR_CODE, kInternalErrorCode);
    message.addField(ZulCSCom::ZUL_MSG_VH_ERROR_MSG, text);
    return message;
}

} // namespace zul
