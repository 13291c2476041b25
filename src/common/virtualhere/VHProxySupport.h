// The client's side of the USB helper process "vhproxy": where it is,
// whether it runs and has the right version, and its start and stop. The
// helper lies in the application directory, runs detached in a session of
// its own and outlives the client; the client never ends it by signal, it
// asks it to stop with "--stopService".
#pragma once

#include <string>
#include <vector>

namespace zul {

// The helper's file and process name, "vhproxy".
extern const char* const vhProxyName;
// The log prefix of the helper support, "vhProxySupport".
extern const char* const vhProxyId;

// gAppPath + "vhproxy".
std::string getVHProxyPath();
// The helper version the client requires, byte for byte: "14.0.0".
std::string getVHProxyVersion();

// Whether a process of this user runs the helper program at getVHProxyPath
// (a "vhproxy" elsewhere or of another user does not count).
bool checkVHProxyRunning(bool log);
// The status exchange (request 328). False when the helper did not answer;
// otherwise each given output receives its answer: the server runs, the
// server service runs (each only for the integer 1), the helper's version
// is the required one.
bool queryRunningVHProxy(bool* serverRunning, bool* serverService, bool* compatible);
// Whether the helper answered; compatible receives the version verdict.
bool checkVHProxyCompatible(bool& compatible);
// Whether a compatible helper runs and answers; one that runs but is
// silent or of another version is asked to stop.
bool vhProxyIsActive();

// How long a foreground run of the helper program ("--stopService") may
// take before it is stopped; process-wide, tests shorten it.
int vhProxyCommandTimeoutMs();
void setVHProxyCommandTimeoutMs(int ms);
// Runs the helper program with args in the foreground, within the time
// limit. False when it could not be started or had to be stopped.
bool runVHProxyCommandWithOption(const std::vector<std::string>& args);
// Makes sure a compatible helper runs, starting one ("--runService")
// detached when needed. Always true: callers learn of a helper that never
// came up through their version checks; a start that failed is logged.
bool startVHProxy();
// Asks a running helper to stop; true when none runs.
bool stopVHProxy();

} // namespace zul
