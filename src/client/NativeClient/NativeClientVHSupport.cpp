#include "client/NativeClient/NativeClientVHSupport.h"

#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"

namespace zul {

void NativeClientVHSupport::init(std::string) {
    ZulLogger::logTagged(ZUL_PRIO_CRITICAL, ZUL_COMP_VH,
                         "VirtualHere integration disabled, err: USB module library not available");
}

bool NativeClientVHSupport::enabled() {
    return false;
}

// Without the module library there is no helper to launch and no device
// list to poll.
void NativeClientVHSupport::start() {}

void NativeClientVHSupport::stop() {}

} // namespace zul
