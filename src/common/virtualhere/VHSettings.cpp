// Settings, names, texts, error and integration state, and the locations of
// the sharing programs and their files.
#include "common/config/ZulBaseRunConfig.h"
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/core/ZulMutex.h"
#include "common/system/ZulFileAccess.h"
#include "common/system/ZulSystemInfo.h"
#include "common/virtualhere/VHSupport.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Util/LayeredConfiguration.h>

namespace zul {

// The enable setting only seeds g_bVirtualHereCurrentlyEnabled, once vhInitializeConfig has
// registered it.
ConfigBoolValue s_bVirtualHereConfigEnabled("Client.VirtualHere.Enabled", true, 2, ZUL_COMP_VH);
// A port is 16 bits: 65536 would be written to the server configuration as
// is and wrap to 0 where a tunnel takes it as a port number.
ConfigIntValue s_iVirtualHereServerPortNumber("Client.VirtualHere.ServerPort", 17570, 1, 65535, 2,
                                              ZUL_COMP_VH);
ConfigIntValue s_iVirtualHereClientPortNumber("Client.VirtualHere.ClientPort", 17574, 1, 65535, 1,
                                              ZUL_COMP_VH);
ConfigBoolValue s_bVirtualHereCreateServerLog("Client.VirtualHere.CreateServerLog", true, 2, ZUL_COMP_VH);
ConfigBoolValue s_bVirtualHereCreateClientLog("Client.VirtualHere.CreateClientLog", true, 2, ZUL_COMP_VH);
ConfigBoolValue s_bVirtualHereAllowGuestConnection("Client.VirtualHere.AllowGuestConnections", false, 2,
                                                   ZUL_COMP_VH);
ConfigBoolValue s_usbIgnoreLibVersionMismatch("Client.VirtualHere.IgnoreVersionMismatch", false, 2,
                                              ZUL_COMP_VH);
ConfigStringValue s_sVirtualHereServerName("Client.VirtualHere.ServerName", "", {}, 2, ZUL_COMP_VH);
ConfigBoolValue s_bDebugVirtualHere("Client.VirtualHere.Debug.Enabled", false, 2, ZUL_COMP_VH);
// Root directory holding the .app bundles. vhInitializeConfig passes it to setUSBSoftwareRoot, and
// bundleProgramDir reads it back through getUSBSoftwareRoot.
ConfigStringValue s_sVirtualHereInstallRoot("Client.VirtualHere.InstallRoot", "/Applications", {}, 2,
                                            ZUL_COMP_VH);

// Runtime enable state. It stays false until vhInitializeConfig copies the configured value into
// it, and it is atomic so any thread can read it without a lock.
std::atomic<bool> g_bVirtualHereCurrentlyEnabled{false};

const char* const vhLibraryName = "libVirtualHereServer";
const char* const vhClientProductName = "VirtualHere USB Client";
const char* const vhServerProductName = "VirtualHere USB Server";
const char* const vhCmpId = "VHSupport";

// Indexed by error code. Code 0 (no error) and codes 18 to 20 have empty texts; for example, code
// 21 reads "Parameter missing".
const char* const vhErrorTexts[kVHErrorTextCount] = {"",
                                                     "USB Integration is not enabled",
                                                     "Can't find executable",
                                                     "Error",
                                                     "Can't execute file",
                                                     "Device not found",
                                                     "Device not ready",
                                                     "VH Client not responding",
                                                     "Service process is not elevated",
                                                     "Can't create configuration file",
                                                     "Can't get server host name",
                                                     "Requested function is not implemented",
                                                     "Can't create client configuration file",
                                                     "Can't create server configuration file",
                                                     "USB integration server service is not installed",
                                                     "Can't stop USB integration server service",
                                                     "Can't start USB integration server service",
                                                     "Can't query USB integration server service",
                                                     "",
                                                     "",
                                                     "",
                                                     "Parameter missing",
                                                     "Can't load library",
                                                     "Error (unspecified)"};

// Negative codes and codes at kVHErrorTextCount or above give an empty string instead of reading
// past the table, so -1 yields "".
std::string vhErrorText(int code) {
    return code >= 0 && code < kVHErrorTextCount ? vhErrorTexts[code] : "";
}

// The enable flag and the install root are each read right after their own ensureRegistered call.
// The derived runtime state then follows the registered values.
void vhInitializeConfig() {
    ensureRegistered(s_bVirtualHereConfigEnabled);
    g_bVirtualHereCurrentlyEnabled.store(s_bVirtualHereConfigEnabled.get());
    ensureRegistered(s_bVirtualHereAllowGuestConnection);
    ensureRegistered(s_bDebugVirtualHere);
    ensureRegistered(s_sVirtualHereServerName);
    ensureRegistered(s_bVirtualHereCreateServerLog);
    ensureRegistered(s_iVirtualHereClientPortNumber);
    ensureRegistered(s_iVirtualHereServerPortNumber);
    ensureRegistered(s_sVirtualHereInstallRoot);
    setUSBSoftwareRoot(s_sVirtualHereInstallRoot.get());
}

// ---- Error and integration state -------------------------------------------

namespace {

// Guards s_errorMsg; the code is atomic so that a reader never sees a torn
// pair for long, and both are written together under the mutex.
ZulMutex s_vhErrorMutex;
// errorCode and errorMsg are separate calls, so a caller reading both may get a code and a message
// from two different setError calls.
std::atomic<int> s_errorCode{0};
std::string s_errorMsg; // guarded by s_vhErrorMutex

} // namespace

// Holds one of the STATE_ values and starts at 0. vhStateToString reports any other number as
// "UNDEFINED STATE".
std::atomic<int> VHSupport::m_vhIntegrationState{0};

int VHSupport::errorCode() {
    return s_errorCode.load();
}

std::string VHSupport::errorMsg() {
    ZulScopedLock lock(&s_vhErrorMutex);
    return s_errorMsg;
}

// Clears the code and the message together in one locked write.
void VHSupport::resetError() {
    setError(0, std::string());
}

// The code is stored inside the lock as well, so two concurrent calls cannot pair one call's code
// with the other's message.
void VHSupport::setError(int code, const std::string& text) {
    ZulScopedLock lock(&s_vhErrorMutex);
    s_errorCode.store(code);
    s_errorMsg = text;
}

std::string VHSupport::vhStateToString() {
    switch (m_vhIntegrationState.load()) {
    case STATE_UNKNOWN:
        return "unknown";
    case STATE_SERVICE_STOPPED:
        return "service stopped";
    case STATE_SERVICE_RUNNING:
        return "service running";
    case STATE_STOPPED:
        return "stopped";
    case STATE_RUNNING:
        return "running";
    default:
        return "UNDEFINED STATE";
    }
}

// ---- Locations ----------------------------------------------------------------

namespace {

// A bundle's program directory below the install root, ending with "/".
std::string bundleProgramDir(const std::string& bundle) {
    // A slash is added only when missing, so "/Applications" and "/Applications/" give the same
    // result. For example, bundle "VirtualHere" becomes
    // "/Applications/VirtualHere.app/Contents/MacOS/". An empty root yields a path starting at
    // "/".
    std::string root = getUSBSoftwareRoot();
    if (root.empty() || root.back() != '/') {
        root += '/';
    }
    return root + bundle + ".app/Contents/MacOS/";
}

// Any failure of the attribute check, not just a missing directory, reads as "does not exist".
bool directoryExists(const std::string& dir) {
    return checkFileAttributes(dir, IS_DIRECTORY) == ZUL_FILE_OK;
}

// Guards the path caches and the once-flag of the client-program advice;
// held while a path is computed, which may log.
ZulMutex s_vhPathMutex;
bool s_clientAdviceDecided = false; // guarded by s_vhPathMutex
std::string s_clientConfigPath;     // guarded by s_vhPathMutex
std::string s_clientLogPath;        // guarded by s_vhPathMutex
std::string s_serverConfigPath;     // guarded by s_vhPathMutex
std::string s_serverLogPath;        // guarded by s_vhPathMutex

// Poco's makeAbsolute resolves a relative path against the current working directory. Empty input
// stays empty so cachedPath can try again later, and a Poco error returns the path unchanged.
std::string absolutePath(const std::string& path) {
    if (path.empty()) {
        return path;
    }
    try {
        Poco::Path p(path);
        p.makeAbsolute();
        return p.toString();
    } catch (const Poco::Exception&) {
        return path;
    }
}

// Computes the path at its first request with a non-empty result and keeps
// it for the life of the process.
template <typename F> std::string cachedPath(std::string& cache, F compute) {
    // The compute step runs under the lock, so concurrent first callers compute the path only
    // once. An empty result is never stored, so a failed lookup, such as userFile returning empty,
    // is retried on the next call.
    ZulScopedLock lock(&s_vhPathMutex);
    if (cache.empty()) {
        cache = absolutePath(compute());
    }
    return cache;
}

// Prefers the user config file name from the loaded base config. Before a config exists it falls
// back to the home directory joined with the name, and to an empty string when the home directory
// cannot be determined.
std::string userFile(const char* name) {
    ZulBaseConfig* config = ZulBaseConfig::m_baseConfig.load();
    std::string file = name;
    if (config != nullptr) {
        return ZulBaseConfig::getUserConfigFileName(config->layeredConfig(), file);
    }
    try {
        return Poco::Path::home() + file;
    } catch (const Poco::Exception&) {
        return std::string();
    }
}

// Logs, at error level, the steps for replacing the older client bundle with the universal one.
void logClientProgramAdvice() {
    ZulLogger::error(
        "USB Forwarding is disabled because 'VirtualHere' is deprecated and must be replaced with "
        "'VirtualHereUniversal' for MacOS Monterey and later.");
    ZulLogger::error("Enable USB Forwarding by installing the newer 'VirtualHereUniversal':");
    ZulLogger::error("1. Use a Finder window to open the Applications folder");
    ZulLogger::error(std::string("2. Right-click on ") + "orvale-client" +
                     " and select 'Show Package Contents'");
    ZulLogger::error("3. Open 'Contents' and then 'Resources'");
    ZulLogger::error(std::string("4. Open the VirtualHereUniversal dmg by double-clicking on '") +
                     "VirtualHereUniversal.dmg" + "'");
    ZulLogger::error("5. Drag the 'VirtualHereUniversal' into the Applications folder");
    ZulLogger::error("6. Move the deprecated 'VirtualHere' application to the Trash");
}

} // namespace

std::string vhClientPath() {
    const std::string universal = bundleProgramDir("VirtualHereUniversal");
    const std::string older = bundleProgramDir("VirtualHere");
    // Only Monterey or later prefers the universal bundle; older systems always get the older
    // bundle's path, without checking that it exists.
    if (isMontereyOrAbove()) {
        if (directoryExists(universal)) {
            return universal + "VirtualHereUniversal";
        }
        ZulScopedLock lock(&s_vhPathMutex);
        // The flag is set even when nothing is logged. The advice therefore appears at most once
        // per process, and only if the older bundle was present at the first lookup.
        if (!s_clientAdviceDecided) {
            s_clientAdviceDecided = true;
            if (directoryExists(older)) {
                logClientProgramAdvice();
            }
        }
    }
    // Also the result when neither bundle exists.
    return older + "VirtualHere";
}

std::string vhServerPath() {
    // The program name is the same in both bundles; the fallback bundle is returned without
    // checking that it exists.
    std::string own = bundleProgramDir("KestovaServerUniversal");
    if (directoryExists(own)) {
        return own + "vhusbdosx";
    }
    return bundleProgramDir("VirtualHereServer") + "vhusbdosx";
}

std::string VHSupport::getVHClientConfigFilePath() {
    return cachedPath(s_clientConfigPath, [] {
        std::string resources = ZulBaseRunConfig::configPath();
        // An empty config path leaves the cache empty, so the next call tries again. Otherwise the
        // file name is appended with no separator added.
        return resources.empty() ? std::string() : resources + "vhclient.cnf";
    });
}

std::string VHSupport::getVHClientLogFilePath() {
    // Never registered: read straight from the loaded files.
    if (!s_bVirtualHereCreateClientLog.get()) {
        return std::string();
    }
    // logPath() plus the name is never empty, so this is cached on the first call.
    return cachedPath(s_clientLogPath, [] { return ZulBaseRunConfig::logPath() + "vhclient.log"; });
}

std::string VHSupport::getVHServerConfigFilePath() {
    return cachedPath(s_serverConfigPath, [] { return userFile("vhserver.cnf"); });
}

std::string VHSupport::getVHServerLogFilePath() {
    // Same rule as the client log: an empty result means the server writes no log.
    if (!s_bVirtualHereCreateServerLog.get()) {
        return std::string();
    }
    return cachedPath(s_serverLogPath, [] { return userFile("vhserver.log"); });
}

} // namespace zul
