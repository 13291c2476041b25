// What USB forwarding needs of a server connection: a way to the server's
// control socket and a way to the page on the js-bridge. The server proxy
// of each web-client connection implements it and registers itself with
// NativeClientVHSupport; the polling thread and the proxy threads call it
// with the USB support mutex held, so an implementation must not take that
// mutex nor call back into USB forwarding from these calls.
#pragma once

#include <string>

namespace zul {

class VHProxyLink {
public:
    virtual ~VHProxyLink() = default;

    // Queues one control message (compact JSON) for the server; label names
    // it in the sender's log lines, log asks the sender to log the send.
    // False when the connection has no sender (not yet, or no longer).
    [[nodiscard]] virtual bool sendControlMsg(const std::string& json, const std::string& label,
                                              bool log) = 0;
    // Sends one text frame (compact JSON) to the page; log asks for the
    // update to be logged.
    virtual void updateWebClient(const std::string& json, bool log) = 0;
};

} // namespace zul
