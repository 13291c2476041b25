// The report of a closed screen window, handed to the native client thread,
// which passes it to the current proxy to end that screen's session.
#include "client/NativeClient/NativeClient.h"

#include "client/NativeClient/NativeClientEvents.h"
#include "common/core/ZulLogger.h"

namespace zul {

void NativeClient::setScreenClosed(int screen) {
    ZUL_DEBUG(registryName() + ": Screen " + std::to_string(screen) + " closed");
    // A refusal is logged by the queue; the screen's session then ends with
    // the connection, as nobody else can tell it.
    (void)getInstance()->addEvent(new NativeClientScreenClosedEvent(screen));
}

} // namespace zul
