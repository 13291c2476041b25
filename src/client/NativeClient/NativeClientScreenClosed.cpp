// The report of a closed screen window, handed to the native client thread,
// which passes it to the current proxy to end that screen's session.
#include "client/NativeClient/NativeClient.h"

#include "client/NativeClient/NativeClientEvents.h"

namespace zul {

void NativeClient::setScreenClosed(int screen) {
    getInstance()->addEvent(new NativeClientScreenClosedEvent(screen));
}

} // namespace zul
