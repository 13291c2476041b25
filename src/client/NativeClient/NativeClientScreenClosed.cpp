// The report of a closed screen window. The native-client thread, which
// ends the screen's session on it, is not part of this build yet: until it
// is, the report is only logged.
#include "client/NativeClient/NativeClient.h"

#include "common/core/ZulLogger.h"

namespace zul {

void NativeClient::setScreenClosed(int screen) {
    ZUL_DEBUG(registryName() + ": Screen " + std::to_string(screen) + " closed");
}

} // namespace zul
