// What the native client thread and the GUI's calls use of a server proxy:
// one bridge connection driving one server connection. The server proxy
// implements it; the native client owns the current one.
#pragma once

#include "common/core/ZulEventThread.h"

#include <string>

namespace zul {

class ZulWebSocket;

class NativeClientProxyInterface : public ZulEventThread {
public:
    NativeClientProxyInterface() : ZulEventThread(false) {}

    // Takes over the page's socket (also on false) and opens the server
    // connection; the thread is started only on true.
    virtual bool connectServerProxyToServer(ZulWebSocket* socket, const std::string& clientId) = 0;
    // Queues a text for the server's control socket; safe from any thread
    // and during the proxy's end. False, after a line, when it was not
    // queued: no sender, a sender that a failed send ended, a full queue.
    [[nodiscard]] virtual bool sendControlMsg(const std::string& text, const std::string& label,
                                              bool log) = 0;
    // A warning for the page (message 108).
    virtual bool sendClientInfo(int code, const std::string& message, int displayTime) = 0;
    // Any thread, returns at once: the connection is going away, so a
    // ticket request or an upgrade in progress (on the native-client thread
    // or the proxy's own) ends now, and none starts any more.
    virtual void abortConnecting() {}
};

} // namespace zul
