/*
 * Builds the server end of a tunnel on the shared tunnel base. The constructor starts the worker
 * and the destructor calls teardown, and each of these steps writes a VH debug line.
 */
#include "common/tunnel/ZulTunnelServerInterface.h"

#include "common/tunnel/ZulTunnelLog.h"

namespace zul {

ZulTunnelServerInterface::ZulTunnelServerInterface(const std::string& clientId, const std::string& name,
                                                   int port, ZulWebSocket* webSocket)
    : ZulTunnelInterface(clientId, name, 1, port, webSocket) {
    tunnellog::debug(prefix(), "Created ZulTunnelServerInterface");
    startThread(0);
}

ZulTunnelServerInterface::~ZulTunnelServerInterface() {
    tunnellog::debug(prefix(), "Deleted ZulTunnelServerInterface");
    teardown();
}

} // namespace zul
