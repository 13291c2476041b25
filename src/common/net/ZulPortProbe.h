// A probe that tells whether something already accepts connections on a TCP
// port.
#pragma once

#include <string>

namespace zul {

// How long the probe waits for the connection and for each wait after it
// (the TLS handshake, sending).
constexpr int kPortProbeTimeoutMs = 250;

// True when nothing accepts a TCP connection on host:port within timeoutMs.
// A connection that is accepted means the port is used, whatever speaks
// there; it is then logged (critical with logCritical, else error). A
// secure probe speaks TLS through a context of its own and leaves the
// process-wide TLS set-up alone. Each of its waits is bounded by timeoutMs.
bool testPortAvailable(unsigned short port, std::string host, bool secure, bool logCritical,
                       int timeoutMs = kPortProbeTimeoutMs);

} // namespace zul
