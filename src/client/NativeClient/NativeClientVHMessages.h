// The USB messages the native client writes: to the server over the control
// socket, to the page over the js-bridge, and to the helper over its
// loopback channel. Each is a ZulMessage; its text is the compact form with
// the members sorted by name.
#pragma once

#include "common/net/ZulCSCom.h"
#include "common/net/ZulMessage.h"

#include <Poco/JSON/Array.h>

#include <string>

namespace zul {

// A request to the helper that names a device (326 bind, 327 release):
// its address and pretty name.
ZulMessage vhHelperDeviceRequest(ZulCSCom::ZulMessageType type, const std::string& address,
                                 const std::string& prettyName);
// A message to the server about a device (326, 327, 332, 333): address,
// pretty name and the local sharing server's name (which may be empty).
ZulMessage vhServerDeviceMessage(ZulCSCom::ZulMessageType type, const std::string& address,
                                 const std::string& prettyName, const std::string& serverName);
// VH_CLIENT_FORCE_BIND_REQUEST (330): the server's sharing client is to
// connect to the named sharing server.
ZulMessage vhForceBindRequest(const std::string& serverName);
// VH_DEVICE_LIST (325) for the page: the devices, with error type and code
// 0 and an empty error text.
ZulMessage vhDeviceListMessage(Poco::JSON::Array::Ptr devices);
// The error form of VH_DEVICE_LIST: type 4, code 999 and the text.
ZulMessage vhInternalErrorMessage(const std::string& text);

} // namespace zul
