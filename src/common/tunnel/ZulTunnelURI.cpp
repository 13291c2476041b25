#include "common/tunnel/ZulTunnelURI.h"

namespace zul {

void tunnelInitializeConfig() {}

} // namespace zul
