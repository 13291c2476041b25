// The server role of a port tunnel: connections start at the server's end,
// which announces each with an Open frame; the worker connects it to
// 127.0.0.1 at the tunnel's port.
#pragma once

#include "common/tunnel/ZulTunnelInterface.h"

namespace zul {

class ZulTunnelServerInterface : public ZulTunnelInterface {
public:
    // Takes ownership of webSocket and starts the worker.
    ZulTunnelServerInterface(const std::string& clientId, const std::string& name, int port,
                             ZulWebSocket* webSocket);
    ~ZulTunnelServerInterface() override;
};

} // namespace zul
