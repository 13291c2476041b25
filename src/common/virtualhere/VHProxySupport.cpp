/*
 * Finds the helper program in the application directory, tells whether it runs by its process
 * path, and reaches it in two ways. One is a status request sent through VHWComm, whose reply
 * carries run flags and a version string. The other is running the program itself: in the
 * foreground within a time limit for "--stopService", or detached for "--runService".
 * vhProxyIsActive combines these. A running helper that answers with the required version is kept,
 * and any other running one is asked to stop, so startVHProxy can launch a fresh one.
 */
#include "common/virtualhere/VHProxySupport.h"

#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/net/ZulCSCom.h"
#include "common/net/ZulMessage.h"
#include "common/system/ZulExternalCmd.h"
#include "common/system/ZulFileAccess.h"
#include "common/system/ZulProcessList.h"
#include "common/virtualhere/VHWComm.h"

#include <Poco/Exception.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace zul {

const char* const vhProxyName = "vhproxy";
const char* const vhProxyId = "vhProxySupport";

namespace {

// The atomic below lets a setter on one thread and a command run on another share the limit
// without a lock.
constexpr int kDefaultCommandTimeoutMs = 3000;
std::atomic<int> s_commandTimeoutMs{kDefaultCommandTimeoutMs};

// For example, "x" becomes "vhProxySupport: x".
std::string prefixed(const std::string& text) {
    return std::string(vhProxyId) + ": " + text;
}

// True only for a member that reads as the integer 1 (JSON true included).
bool readFlag(ZulMessage& reply, const char* key) {
    // A missing member is false instead of a thrown lookup, and a conversion error below is also
    // false, so a malformed reply never aborts the status query.
    if (reply.isNull(key)) {
        return false;
    }
    try {
        return reply.getIntBoolValue(key);
    } catch (const Poco::Exception&) {
        return false;
    }
}

} // namespace

std::string getVHProxyPath() {
    return gAppPath + vhProxyName;
}

std::string getVHProxyVersion() {
    return "14.0.0";
}

bool checkVHProxyRunning(bool log) {
    bool running = isRunning(getVHProxyPath());
    if (log) {
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH,
                         prefixed(std::string(vhProxyName) + (running ? " is running" : " is not running")));
    }
    return running;
}

bool queryRunningVHProxy(bool* serverRunning, bool* serverService, bool* compatible) {
    ZulMessage request(static_cast<unsigned int>(ZulCSCom::VH_PROXY_STATUS_REQUEST));
    std::string reply;
    // A failed send counts as no helper listening. The outputs are then left as they were, so
    // callers must initialize them beforehand.
    if (!VHWComm::sendRequest(request.toString(), reply, false)) {
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH, std::string(vhProxyName) + " is not running");
        return false;
    }
    ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "Received " + reply);
    ZulMessage message(reply);
    if (serverRunning != nullptr) {
        *serverRunning = readFlag(message, ZulCSCom::ZUL_MSG_VH_REPLY_SERVER_RUNNING);
    }
    if (serverService != nullptr) {
        *serverService = readFlag(message, ZulCSCom::ZUL_MSG_VH_REPLY_SERVER_SERVICE);
    }
    if (compatible != nullptr) {
        const std::string required = getVHProxyVersion();
        // A reply without a version member is incompatible, logged as "unknown".
        if (message.isNull(ZulCSCom::ZUL_MSG_VH_VHPROXY_VERSION)) {
            ZulLogger::warning(
                "Incompatible vhproxy daemon found.  Running version: unknown.  Required version: '" +
                required + "'");
            *compatible = false;
        } else {
            std::string version = message.getStringValue(ZulCSCom::ZUL_MSG_VH_VHPROXY_VERSION);
            // Byte for byte: the helper and the client are shipped together.
            *compatible = version == required;
            if (!*compatible) {
                ZulLogger::warning("Incompatible vhproxy daemon found.  Running version: '" + version +
                                   "'.  Required version: '" + required + "'");
            }
        }
    }
    return true;
}

bool checkVHProxyCompatible(bool& compatible) {
    // Null outputs skip the two run flags; only the version verdict is wanted.
    bool answered = queryRunningVHProxy(nullptr, nullptr, &compatible);
    if (!answered) {
        ZulLogger::error(prefixed(std::string("Can't reach ") + vhProxyName));
    }
    return answered;
}

bool vhProxyIsActive() {
    // The process-list check comes first, and the status exchange is tried only when a process
    // exists.
    if (!checkVHProxyRunning(false)) {
        return false;
    }
    ZUL_DEBUG_TAGGED(ZUL_COMP_VH, prefixed(std::string("Found running ") + vhProxyName));
    bool compatible = false;
    if (checkVHProxyCompatible(compatible)) {
        if (compatible) {
            ZUL_DEBUG_TAGGED(ZUL_COMP_VH,
                             prefixed(std::string(vhProxyName) + " currently running, not starting again"));
            return true;
        }
        ZulLogger::warning(prefixed(std::string(vhProxyName) +
                                    " shutting down incompatible running instance and starting again"));
    } else {
        ZulLogger::warning(prefixed(std::string(vhProxyName) + " is not responding, trying to shut it down"));
    }
    // Both the incompatible case and the silent case end here. The stop's result is ignored, and
    // false tells startVHProxy to launch a new instance.
    stopVHProxy();
    return false;
}

int vhProxyCommandTimeoutMs() {
    return s_commandTimeoutMs.load();
}

void setVHProxyCommandTimeoutMs(int ms) {
    s_commandTimeoutMs.store(ms);
}

bool runVHProxyCommandWithOption(const std::vector<std::string>& args) {
    const std::string path = getVHProxyPath();
    ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "Running " + path + ", args " + ZulExternalCmd::cmdArgsToString(args));
    ZulExternalCmd command;
    // The limit is read at each run, so a setVHProxyCommandTimeoutMs call affects the next
    // command.
    command.setWaitTimeout(s_commandTimeoutMs.load());
    if (!command.runCommand("runVHProxyCommandWithOption", path, args, true, false)) {
        // errno is captured before the logging below can change it.
        int err = errno;
        ZulLogger::error(prefixed("Can't execute '" + path + "', err '" + std::strerror(err) + "'"));
        return false;
    }
    // A process launched successfully that is still running after the wait counts as a failure.
    if (!command.hasExited()) {
        // The runner stopped it at the time limit (or it died by a signal).
        ZulLogger::error(prefixed("'" + path + " " + ZulExternalCmd::cmdArgsToString(args) +
                                  "' did not finish within " + std::to_string(s_commandTimeoutMs.load()) +
                                  " ms"));
        return false;
    }
    return true;
}

bool startVHProxy() {
    // A running compatible helper is reused. Otherwise any other instance has already been asked
    // to stop, in the foreground, before this start.
    if (vhProxyIsActive()) {
        return true;
    }
    const std::string path = getVHProxyPath();
    // Detached in a session of its own and not our child: the helper
    // outlives the client and never becomes a zombie of it; it inherits no
    // descriptor of ours.
    if (ZulExternalCmd::runCommandBackground("startVHProxy", path, {"--runService"})) {
        ZulLogger::debug(std::string("Started ") + vhProxyName);
    } else {
        ZulLogger::error("startVHProxy: Failed running " + path);
    }
    return true;
}

bool stopVHProxy() {
    // No running process means nothing to stop, which counts as success.
    if (!checkVHProxyRunning(false)) {
        ZulLogger::debug(prefixed(std::string(vhProxyName) + " stopped"));
        return true;
    }
    ZulLogger::debug(prefixed(std::string("Stopping ") + vhProxyName));
    // False if the "--stopService" run could not launch or exceeded the time limit.
    return runVHProxyCommandWithOption({"--stopService"});
}

} // namespace zul
