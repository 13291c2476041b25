// The USB module library and the sharing server role: loading the module
// beside the program, tying its logging to ours, its version check, the
// server start and stop through it, the server name and the server
// configuration file.
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/system/ZulFileAccess.h"
#include "common/system/ZulProcessList.h"
#include "common/virtualhere/VHModuleApi.h"
#include "common/virtualhere/VHProxySupport.h"
#include "common/virtualhere/VHSupport.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <Poco/UUIDGenerator.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zul {

// libIsCompatible compares only the first two dot-separated fields of this against the version the
// module reports.
const char* const VHSupport::kRequiredLibraryVersion = "14.0.0";
// The version held until a module reports its own; getLibraryVersion returns it while nothing is
// loaded.
const char* const VHSupport::kLibNotLoaded = "LIB_NOT_LOADED";

namespace {

// Module state. Loading happens once on the start-up thread; the mutex
// keeps a late reader (the version, the command entry point) consistent.
ZulMutex s_vhModuleMutex;
// Loaded at most once; loadLib returns early when it is already loaded, so the later steps of
// loadLib are not repeated.
Poco::SharedLibrary s_libVirtualHere;                // guarded by s_vhModuleMutex
std::string s_libVersion = VHSupport::kLibNotLoaded; // guarded by s_vhModuleMutex
// Set on entry to initVHSupport, so a failed initialisation is not retried in this process.
std::atomic<bool> s_initDone{false};
// Atomic so sendVHClientCommand can read the entry point without taking the module mutex; it stays
// null until loadLib stores it.
std::atomic<VHExecFn> s_vhcExec{nullptr};

// The module's logging goes to our levels through functions of exactly the
// callback type, so no function is ever called through a pointer of
// another type.
void vhLogTrace(std::string text) {
    ZulLogger::trace(std::move(text));
}
void vhLogDebug(std::string text) {
    ZulLogger::debug(std::move(text));
}
void vhLogInformation(std::string text) {
    ZulLogger::information(std::move(text));
}
void vhLogNotice(std::string text) {
    ZulLogger::notice(std::move(text));
}
void vhLogWarning(std::string text) {
    ZulLogger::warning(std::move(text));
}
void vhLogError(std::string text) {
    ZulLogger::error(std::move(text));
}
void vhLogCritical(std::string text) {
    ZulLogger::critical(std::move(text));
}
void vhLogFatal(std::string text) {
    ZulLogger::fatal(std::move(text));
}

// Empty fields are kept: "14..0" gives {"14", "", "0"}, "" gives {""}, and "14.0" gives two parts,
// which fails the size check in libIsCompatible.
std::vector<std::string> splitKeepingEmpty(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// Empty when no base configuration exists yet or the lookup throws; libPath then returns empty and
// loadLib reports the module missing.
std::string applicationDir() {
    ZulBaseConfig* config = ZulBaseConfig::m_baseConfig.load();
    if (config == nullptr) {
        return std::string();
    }
    try {
        return config->layeredConfig().getString("application.dir", "");
    } catch (const Poco::Exception&) {
        return std::string();
    }
}

// Example: event "onClientConnect" and helper "H" with two values give: onClientConnect=H
// onClientConnect "$CLIENT_IP$" "$CONNECTION_ID$", then a newline. The placeholders are written
// literally for the server to fill in.
std::string hookLine(const std::string& event, const std::string& helper,
                     const std::vector<const char*>& values) {
    std::string line = event + "=" + helper + " " + event;
    for (const char* value : values) {
        line += std::string(" \"") + value + "\"";
    }
    return line + "\n";
}

} // namespace

std::string VHSupport::libPath() {
    std::string dir = applicationDir();
    // Only an absolute application directory is used; a relative or empty one yields an empty
    // path.
    if (dir.empty() || dir[0] != '/') {
        return std::string();
    }
    try {
        Poco::Path path(dir + "/" + vhLibraryName + Poco::SharedLibrary::suffix());
        return path.toString();
    } catch (const Poco::Exception&) {
        return std::string();
    }
}

// Hands out the shared object itself without taking the module mutex.
Poco::SharedLibrary& VHSupport::libVirtualHere() {
    return s_libVirtualHere;
}

VHExecFn VHSupport::vhcExecFunction() {
    return s_vhcExec.load();
}

std::string VHSupport::getLibraryVersion() {
    ZulScopedLock lock(&s_vhModuleMutex);
    return s_libVersion;
}

void* VHSupport::lookupSymbol(const std::string& name) {
    ZulScopedLock lock(&s_vhModuleMutex);
    void* symbol = nullptr;
    // Null when nothing is loaded or the name is absent; every miss is logged, so callers only
    // check for null.
    if (s_libVirtualHere.isLoaded() && s_libVirtualHere.hasSymbol(name)) {
        symbol = s_libVirtualHere.getSymbol(name);
    }
    if (symbol == nullptr) {
        ZulLogger::error("Can't find symbol: " + name);
    }
    return symbol;
}

bool VHSupport::loadLib(bool clientRole) {
    // The path is worked out before the lock is taken, so the configuration read does not happen
    // under the module mutex.
    const std::string path = libPath();
    {
        ZulScopedLock lock(&s_vhModuleMutex);
        if (s_libVirtualHere.isLoaded()) {
            return true;
        }
        if (path.empty() || checkFileAttributes(path, EXISTS) != ZUL_FILE_OK) {
            ZulLogger::information(
                "USB Forwarding disabled.  Server USB Module is required to enable this feature.");
            return false;
        }
        // Local symbols: the module's names must not resolve the symbols of
        // libraries opened later, such as the decoder libraries.
        try {
            s_libVirtualHere.load(path, Poco::SharedLibrary::SHLIB_LOCAL);
        } catch (const Poco::FileNotFoundException&) {
            ZulLogger::error("Can't find library: " + path);
            return false;
        } catch (const Poco::LibraryLoadException& e) {
            ZulLogger::error("Library load error: " + path + ": " + e.message());
            return false;
        } catch (const Poco::Exception& e) {
            ZulLogger::error("Error loading library: " + path + ": " + e.message());
            return false;
        } catch (...) {
            ZulLogger::error("Can't load library: " + path);
            return false;
        }
    }
    auto version = reinterpret_cast<VHLibraryVersionFn>(lookupSymbol("vhLibraryVersion"));
    if (version == nullptr) {
        return false;
    }
    // Called outside the mutex; a null version text is stored as an empty string, which then fails
    // the three-field check in libIsCompatible.
    const char* text = version();
    {
        ZulScopedLock lock(&s_vhModuleMutex);
        s_libVersion = text != nullptr ? text : "";
    }
    ZulLogger::information("Loaded library: " + path + ", version " + getLibraryVersion());

    auto loggerInit = reinterpret_cast<VHLoggerInitFn>(lookupSymbol("zulLibLoggerInit"));
    if (loggerInit == nullptr) {
        return false;
    }
    // Eight callbacks in level order, trace to fatal, each forwarding to the matching logger
    // level.
    loggerInit(vhLogTrace, vhLogDebug, vhLogInformation, vhLogNotice, vhLogWarning, vhLogError, vhLogCritical,
               vhLogFatal);

    // This client never starts the server through the module (the helper
    // drives it), so a failed initialisation does not stop the loading;
    // it is worth a warning all the same.
    if (!initRole(clientRole)) {
        ZulLogger::warning(std::string(vhCmpId) + ": Initialising the " +
                           (clientRole ? vhClientProductName : vhServerProductName) +
                           " in the module failed");
    }

    // Whether loading counts as successful rests on this last lookup: the command entry point
    // sendVHClientCommand needs.
    auto exec = reinterpret_cast<VHExecFn>(lookupSymbol("vhcExec"));
    s_vhcExec.store(exec);
    return exec != nullptr;
}

bool VHSupport::initRole(bool clientRole) {
    resetError();
    const char* name = clientRole ? "vhcInit" : "vhsInit";
    if (!g_bVirtualHereCurrentlyEnabled.load()) {
        ZulLogger::critical(std::string("VHSupport::") + (clientRole ? "initVHClient" : "initVHServer") +
                            ": VirtualHere not enabled");
        return false;
    }
    auto init = reinterpret_cast<VHInitFn>(lookupSymbol(name));
    if (init == nullptr) {
        return false;
    }
    // The strings are kept in locals so their c_str() pointers stay valid through the init call;
    // the client role uses the client paths, the server role the server paths.
    std::string program = clientRole ? vhClientPath() : vhServerPath();
    std::string config = clientRole ? getVHClientConfigFilePath() : getVHServerConfigFilePath();
    std::string log = clientRole ? getVHClientLogFilePath() : getVHServerLogFilePath();
    return init(program.c_str(), config.c_str(), log.c_str()) != 0;
}

bool VHSupport::initVHServer() {
    return initRole(false);
}

bool VHSupport::initVHClient() {
    return initRole(true);
}

// Fields compare as strings, so "014" does not match "14". Example: "14.0.3" matches "14.0.0" and
// returns the current enable flag, while "14.2.0" mismatches and disables USB support.
bool VHSupport::libIsCompatible(const std::string& version) {
    std::vector<std::string> given = splitKeepingEmpty(version, '.');
    std::vector<std::string> required = splitKeepingEmpty(kRequiredLibraryVersion, '.');
    if (given.size() < 3 || required.size() < 3) {
        ZulLogger::error("Can't determine library version, disabling USB support");
        g_bVirtualHereCurrentlyEnabled.store(false);
        return false;
    }
    // Only major and minor: a module of a later patch level still fits.
    if (given[0] == required[0] && given[1] == required[1]) {
        return g_bVirtualHereCurrentlyEnabled.load();
    }
    ZulLogger::error(std::string("Orvale Client USB Module") + " version mismatch");
    ZulLogger::error("   Installed version:  " + given[0] + "." + given[1]);
    ZulLogger::error("   Required version:   " + required[0] + "." + required[1]);
    ZulLogger::error("USB support disabled");
    g_bVirtualHereCurrentlyEnabled.store(false);
    return false;
}

bool VHSupport::checkExecutables(bool clientRole) {
    resetError();
    // Error code 4 with the path in its text when the role's program is missing or not executable.
    std::string path = clientRole ? vhClientPath() : vhServerPath();
    if (checkFileAttributes(path, IS_EXECUTABLE) == ZUL_FILE_OK) {
        return true;
    }
    std::string text = "Can't find or execute '" + path + "'";
    setError(4, text);
    ZUL_DEBUG_TAGGED(ZUL_COMP_VH, std::string(vhCmpId) + ": " + text);
    return false;
}

bool VHSupport::checkVHServerRunning(bool /*unused*/) {
    resetError();
    // Searches by file name only, whereas the client check searches by full path.
    return isRunning(Poco::Path(vhServerPath()).getFileName());
}

void VHSupport::initVHSupport(bool clientRole, const std::string& /*directory*/) {
    // exchange sets the flag before any work, so concurrent or later calls return at once even
    // when this run fails.
    if (s_initDone.exchange(true)) {
        return;
    }
    resetError();
    vhInitializeConfig();
    const std::string id = vhCmpId;
    if (!g_bVirtualHereCurrentlyEnabled.load()) {
        setError(1, "VirtualHere integration is not enabled");
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH, id + ": " + errorMsg());
        return;
    }
    // A load failure disables the integration; the order config, enable check, load, executables,
    // state means each step relies on the one before it.
    if (!loadLib(clientRole)) {
        g_bVirtualHereCurrentlyEnabled.store(false);
        setError(1, "VirtualHere USB module not found");
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH, id + ": " + errorMsg());
        return;
    }
    if (!checkExecutables(clientRole)) {
        if (clientRole) {
            ZulLogger::error(id + ": VirtualHere client '" + vhClientPath() + "' not executable");
            ZulLogger::error(id + ": Disabling VirtualHere integration for now");
        } else {
            ZulLogger::error(id + ": VirtualHere server '" + vhServerPath() + "' not executable");
            ZulLogger::error(id + ": Disabling VirtualHere integration");
        }
        g_bVirtualHereCurrentlyEnabled.store(false);
        return;
    }
    if (clientRole) {
        // Whether the sharing client answers is the client role's to ask;
        // until it has asked, the client counts as stopped.
        m_vhIntegrationState.store(STATE_STOPPED);
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH, id + ": VH client installation ok, " + vhStateToString());
    } else {
        // Only the server role probes the process here; a running server sets STATE_RUNNING.
        m_vhIntegrationState.store(checkVHServerRunning(false) ? STATE_RUNNING : STATE_STOPPED);
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH, id + ": VH server installation ok, " + vhStateToString());
    }
    ZUL_DEBUG_TAGGED(ZUL_COMP_VH, id + ": Initialized");
}

bool VHSupport::installVHSupport(bool /*unused*/, const std::string& /*unusedText*/) {
    resetError();
    // Installs nothing; it only reports the enable flag, setting error 1 when it is off.
    if (g_bVirtualHereCurrentlyEnabled.load()) {
        return true;
    }
    setError(1, "VirtualHere integration is not enabled");
    ZUL_DEBUG_TAGGED(ZUL_COMP_VH, std::string(vhCmpId) + ": " + errorMsg());
    return false;
}

void VHSupport::stopVHSupport() {
    // Only clears the error state; the module stays loaded.
    resetError();
}

bool VHSupport::startVHServer() {
    resetError();
    if (!g_bVirtualHereCurrentlyEnabled.load()) {
        ZulLogger::critical("VHSupport::startVHServer: VirtualHere not enabled");
        return false;
    }
    // The symbol is looked up before the running check, so a module without vhsStart returns false
    // without stopping a running server.
    auto start = reinterpret_cast<VHActionFn>(lookupSymbol("vhsStart"));
    if (start == nullptr) {
        return false;
    }
    if (isRunning(Poco::Path(vhServerPath()).getFileName())) {
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH,
                         std::string(vhServerProductName) + " currently running.  Restarting it");
        // The stop result is ignored; the start below goes ahead whether or not the stop worked.
        stopVHServer();
    }
    std::string config = getVHServerConfigFilePath();
    // The server needs its configuration file to exist already (see createVHServerConfigFile);
    // otherwise error 9.
    if (config.empty() || checkFileAttributes(config, EXISTS) != ZUL_FILE_OK) {
        setError(9, std::string("Can't start ") + vhServerProductName + ", config file not created");
        ZulLogger::error(std::string(vhCmpId) + ": " + errorMsg());
        return false;
    }
    bool started = start() != 0;
    ZUL_DEBUG_TAGGED(ZUL_COMP_VH, std::string(vhCmpId) + (started ? ": Started VirtualHere server"
                                                                  : ": Can't start VirtualHere server"));
    return started;
}

bool VHSupport::stopVHServer() {
    resetError();
    if (!g_bVirtualHereCurrentlyEnabled.load()) {
        ZulLogger::critical("VHSupport::stopVHServer: VirtualHere not enabled");
        return false;
    }
    auto stop = reinterpret_cast<VHActionFn>(lookupSymbol("vhsStop"));
    if (stop == nullptr) {
        return false;
    }
    bool stopped = stop() != 0;
    ZUL_DEBUG_TAGGED(ZUL_COMP_VH, std::string(vhCmpId) + (stopped ? ": Stopped VirtualHere server"
                                                                  : ": Can't stop VirtualHere server"));
    return stopped;
}

std::string VHSupport::createNewVHServerName() {
    std::string uuid = Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
    // The first 8 characters of a random UUID are its first hex group, for example "3f2a9c1b"
    // gives "MacOS-3f2a9c1b".
    return "MacOS-" + Poco::toLower(uuid.substr(0, 8));
}

std::string VHSupport::getCurrentVHServerName() {
    // A name generated here is stored in the setting, so later calls return the same name.
    if (s_sVirtualHereServerName.get().empty()) {
        s_sVirtualHereServerName.setString(createNewVHServerName());
    }
    return s_sVirtualHereServerName.get();
}

bool VHSupport::parseVHServerConfigFile(const std::string& path) {
    FILE* file = zulOpenFile(path, OPEN_READ, false, false, false);
    if (file == nullptr) {
        setError(13, "Can't open existing VirtualHere server config at '" + path + "'");
        ZulLogger::error(std::string(vhCmpId) + ": " + errorMsg());
        return false;
    }
    std::string name;
    char buffer[4096];
    while (fgets(buffer, sizeof(buffer), file) != nullptr) {
        // Only the first line starting with "ServerName" is used; any later one is ignored.
        if (std::strncmp(buffer, "ServerName", 10) != 0) {
            continue;
        }
        // The eleventh byte is the "=".
        std::string rest = std::strlen(buffer) > 11 ? std::string(buffer + 11) : std::string();
        // Example: "ServerName=  hub1 " leaves "  hub1 " after the first 11 bytes, then "  hub1"
        // after trailing spaces are stripped, then "hub1" after leading spaces and tabs are
        // skipped.
        while (!rest.empty() && (rest.back() == ' ' || invalidChar(rest.back()))) {
            rest.pop_back();
        }
        size_t start = rest.find_first_not_of(" \t");
        name = start == std::string::npos ? std::string() : rest.substr(start);
        break;
    }
    fclose(file);
    if (!name.empty()) {
        s_sVirtualHereServerName.setString(name);
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH,
                         std::string(vhCmpId) + ": Using previously defined VH server name '" + name + "'");
        return true;
    }
    // A file without a usable name still returns true with a fresh name; only an unopenable file
    // returns false, with error 13.
    name = createNewVHServerName();
    s_sVirtualHereServerName.setString(name);
    ZUL_DEBUG_TAGGED(ZUL_COMP_VH, std::string(vhCmpId) + ": Created new VH server name '" + name + "'");
    return true;
}

bool VHSupport::createVHServerConfigFile() {
    resetError();
    std::string helper;
    try {
        // The helper is expected in the current working directory; a missing helper draws only a
        // warning, and its path is still written into every hook line.
        helper = Poco::Path(Poco::Path::current() + std::string(vhProxyName)).toString();
    } catch (const Poco::Exception&) {
        helper = std::string(vhProxyName);
    }
    if (checkFileAttributes(helper, EXISTS) != ZUL_FILE_OK) {
        ZulLogger::warning(std::string(vhCmpId) + ": Can't find " + std::string(vhProxyName) + " at " +
                           helper);
    }
    const std::string path = getVHServerConfigFilePath();
    // An existing file's name is adopted only when the setting is empty, so the server keeps the
    // same name across runs unless the setting overrides it.
    if (!path.empty() && checkFileAttributes(path, EXISTS) == ZUL_FILE_OK &&
        s_sVirtualHereServerName.get().empty()) {
        parseVHServerConfigFile(path);
    }

    std::string content = "ServerName=" + getCurrentVHServerName() + "\n";
    content += "TCPPort=" + std::to_string(s_iVirtualHereServerPortNumber.get()) + "\n";
    content += "MinimizeOnStart=1\n";
    content += "UseAVAHI=0\n";
    content += "\n";
    // The four device events share these placeholders; the two client events get their own lists
    // below.
    const std::vector<const char*> device = {"$ADDRESS$", "$PRODUCT_ID$", "$VENDOR_ID$", "$DEVPATH$"};
    for (const char* event : {"onBind", "onEnumeration", "onUnbind", "onDeviceUnplug"}) {
        content += hookLine(event, helper, device);
    }
    content += hookLine("onClientConnect", helper, {"$CLIENT_IP$", "$CONNECTION_ID$"});
    content += hookLine("onClientDisconnect", helper, {"$CLIENT_IP$", "$CONNECTION_ID$", "$REASON$"});

    // Never through a link: the file is written where the setting says, or
    // not at all. The new content goes to a temporary file that replaces
    // the old one whole.
    bool written = false;
    struct stat st;
    // Writing goes ahead when the path does not exist yet (lstat fails) or is a regular file; a
    // symlink or special file is refused. An empty path matches neither branch and falls through
    // to error 13.
    if (!path.empty() && !(lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) {
        Poco::Path target(path);
        std::string message;
        written = zulSaveFile(target.parent().toString(), target.getFileName(), content.data(),
                              static_cast<uint32_t>(content.size()), message) == ZUL_FILE_OK;
    } else if (!path.empty()) {
        ZulLogger::error("Found unexpected symlink or special file at '" + path + "', refusing to write it");
    }
    if (!written) {
        setError(13, "Can't write VirtualHere server config to " + path);
        ZulLogger::error(std::string(vhCmpId) + ": " + errorMsg());
        return false;
    }
    ZUL_DEBUG_TAGGED(ZUL_COMP_VH, std::string(vhCmpId) + ": Created VirtualHere server config file: " + path);
    return true;
}

} // namespace zul
