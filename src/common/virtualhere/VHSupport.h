// The USB support library: the USB-sharing settings and the process-wide
// forwarding switch, names, error codes and texts, where the sharing
// programs and their files are, the checks applied to text that arrives from
// outside the process, and the static class VHSupport that loads the USB
// module library and drives the sharing server through it.
//
// Nothing here throws to its callers: operations answer false and leave an
// error code and text (VHSupport::errorCode, VHSupport::errorMsg) that each
// operation resets when it starts.
#pragma once

#include "common/config/ConfigValues.h"
#include "common/virtualhere/VHModuleApi.h"

#include <Poco/SharedLibrary.h>

#include <atomic>
#include <string>

namespace zul {

// ---- Settings -------------------------------------------------------------

extern ConfigBoolValue s_bVirtualHereConfigEnabled;        // Client.VirtualHere.Enabled
extern ConfigIntValue s_iVirtualHereServerPortNumber;      // Client.VirtualHere.ServerPort
extern ConfigIntValue s_iVirtualHereClientPortNumber;      // Client.VirtualHere.ClientPort
extern ConfigBoolValue s_bVirtualHereCreateServerLog;      // Client.VirtualHere.CreateServerLog
extern ConfigBoolValue s_bVirtualHereCreateClientLog;      // Client.VirtualHere.CreateClientLog
extern ConfigBoolValue s_bVirtualHereAllowGuestConnection; // Client.VirtualHere.AllowGuestConnections
// Registered by the native start-up; kept because stored files may hold it,
// but the module's version rule applies whatever its value.
extern ConfigBoolValue s_usbIgnoreLibVersionMismatch; // Client.VirtualHere.IgnoreVersionMismatch
extern ConfigStringValue s_sVirtualHereServerName;    // Client.VirtualHere.ServerName
extern ConfigBoolValue s_bDebugVirtualHere;           // Client.VirtualHere.Debug.Enabled
// Where the sharing software is installed: the directory that holds its
// application bundles.
extern ConfigStringValue s_sVirtualHereInstallRoot; // Client.VirtualHere.InstallRoot

// USB forwarding is on. False until vhInitializeConfig; afterwards only
// switched off (a failed initialisation or version check, the native
// client's protocol check, a helper that keeps failing).
extern std::atomic<bool> g_bVirtualHereCurrentlyEnabled;

// Registers the settings once per process (Enabled, AllowGuestConnections,
// Debug.Enabled, ServerName, CreateServerLog, ClientPort, ServerPort, then
// InstallRoot), copies Enabled into the forwarding switch and the install
// root into the file layer's USB software root.
void vhInitializeConfig();

// ---- Names and texts ------------------------------------------------------

extern const char* const vhLibraryName;       // "libVirtualHereServer"
extern const char* const vhClientProductName; // "VirtualHere USB Client"
extern const char* const vhServerProductName; // "VirtualHere USB Server"
extern const char* const vhCmpId;             // "VHSupport"

// Fixed texts by error code (0 to 23; codes 18 to 20 have none).
constexpr int kVHErrorTextCount = 24;
extern const char* const vhErrorTexts[kVHErrorTextCount];
// The table's text, "" for a code outside it.
std::string vhErrorText(int code);

// The kinds of text isValidVHString checks; the kind names the text in its
// refusal line.
enum VHStringKind : int {
    VH_STR_COMMAND = 1,
    VH_STR_DEV_ADDRESS = 2,
    VH_STR_PRODUCT_ID = 3,
    VH_STR_VENDOR_ID = 4,
    VH_STR_DEV_PATH = 5,
    VH_STR_PRETTY_NAME = 6,
    VH_STR_CONN_ID = 7,
    VH_STR_CLIENT_IP = 8,
    VH_STR_DISCONNECT_REASON = 9,
    VH_STR_SERVER_NAME = 10
};

// ---- Text checks ----------------------------------------------------------
//
// Independent of the locale: a byte is printable when it is ASCII 0x20 to
// 0x7E, or part of a well-formed UTF-8 sequence of a code point U+00A0 or
// above. A command word is ASCII letters only.

// True when the text may be used; false after one error line naming the
// reason, the byte position and the kind.
bool isValidVHString(const std::string& text, int kind);
// Judges one byte alone: true for the ASCII control bytes and for bytes
// that never occur in well-formed UTF-8. Bytes that may belong to a UTF-8
// sequence are judged with their sequence by isValidVHString and
// stripUnicode.
bool invalidChar(char c);
// Keeps the printable characters in their order and drops everything else:
// control bytes, C1 controls and ill-formed UTF-8.
void stripUnicode(std::string& text);

// ---- Program and file locations -------------------------------------------

// The sharing client program: "VirtualHereUniversal" where that bundle is
// installed on OS releases of 12 and later, else the older "VirtualHere".
// Explains once per process, when only the older one is installed, how to
// install the newer one.
std::string vhClientPath();
// The sharing server program, in the first of its two bundles whose
// program directory exists.
std::string vhServerPath();

// ---- The support class ----------------------------------------------------

class VHSupport {
public:
    VHSupport() = delete;

    // Integration states.
    enum IntegrationState : int {
        STATE_UNKNOWN = 0,
        STATE_SERVICE_STOPPED = 1,
        STATE_SERVICE_RUNNING = 2,
        STATE_STOPPED = 3,
        STATE_RUNNING = 4
    };

    // The error state of the last operation. Code 0 and "" mean none.
    static int errorCode();
    static std::string errorMsg();
    static void resetError();
    static void setError(int code, const std::string& text);

    static std::atomic<int> m_vhIntegrationState;
    static std::string vhStateToString();

    // Files of the client and server roles. The configuration paths are
    // fixed once computed; a log path is "" while its Create...Log setting
    // is off.
    static std::string getVHClientConfigFilePath();
    static std::string getVHClientLogFilePath();
    static std::string getVHServerConfigFilePath();
    static std::string getVHServerLogFilePath();

    // ---- Module library and server role ----------------------------------

    // Once per process (later calls return at once): registers the
    // settings, loads the module, checks the role's program and records
    // whether it runs. A failure switches forwarding off and leaves the
    // error for the caller. The directory is not used.
    static void initVHSupport(bool clientRole, const std::string& directory);
    // True when the module is loaded and its exports are usable.
    static bool loadLib(bool clientRole);
    // application.dir + "/libVirtualHereServer" + the platform's suffix;
    // "" while application.dir is not an absolute directory, so the module
    // never comes from the working directory or the library search path.
    static std::string libPath();
    static Poco::SharedLibrary& libVirtualHere();
    // The module's command entry point ("vhcExec") once loaded, else null;
    // the client role runs its commands through it.
    static VHExecFn vhcExecFunction();
    // "LIB_NOT_LOADED" until the module reported its version.
    static std::string getLibraryVersion();
    // Major and minor must equal the required "14.0.0"'s; true only while
    // forwarding is still on.
    static bool libIsCompatible(const std::string& version);
    static bool initVHServer();
    static bool initVHClient();
    static bool checkExecutables(bool clientRole);
    static bool checkVHServerRunning(bool unused);
    static bool installVHSupport(bool unused, const std::string& unusedText);
    static void stopVHSupport();
    static bool startVHServer();
    static bool stopVHServer();
    // "MacOS-" and 8 lower-case hexadecimal digits of a new random UUID.
    static std::string createNewVHServerName();
    static std::string getCurrentVHServerName();
    static bool parseVHServerConfigFile(const std::string& path);
    static bool createVHServerConfigFile();

    // ---- Client role ---------------------------------------------------------
    //
    // Drives a local sharing client through the module's command entry
    // point: its start and stop, its state, the manual hub that points it
    // at the loopback end of the USB tunnel, and the use of a remote device.
    // One thread at a time; each command blocks until the client answers.

    // Forwarding on (state running or stopped) when the client program is
    // installed and executable, else off.
    static void checkClientInstall();
    // The client program runs and answers with a state document.
    static bool checkVHClientRunning();
    static bool startVHClient();
    static bool stopVHClient();
    // Runs one client command; reply receives its answer ("" for none).
    static bool sendVHClientCommand(std::string command, std::string& reply, const std::string& unused,
                                    bool flag);
    // Fetches the client state into reply and takes the server host name
    // from it.
    static bool getVHClientStatus(std::string& reply);
    static bool removeManualHosts();
    static bool addManualHost(unsigned int port);
    static bool checkVHClientConnected(const std::string& serverName);
    // Connected to that server, or pointed at the local hub port.
    static bool forceVHClientConnect(const std::string& serverName);
    static bool vhClientConnect(const std::string& serverName);
    // "USE,<host>.<address>": true when the client took the device.
    static bool connectDevice(std::string address, std::string name);
    // "STOP USING,<host>.<address>": true when the client let it go.
    static bool disconnectDevice(std::string address, std::string unused);
    static std::string getVHServerHostName();
    // The client state names a server host (fetched from the client, or the
    // given state document); the name is kept for the commands above.
    static bool fetchVHServerHostName();
    static bool fetchVHServerHostName(const std::string& state);
    // Logs the devices of a state document; false when it is no document.
    static bool parseClientStatus(const std::string& state);

    static const char* const kRequiredLibraryVersion; // "14.0.0"
    static const char* const kLibNotLoaded;           // "LIB_NOT_LOADED"

private:
    // Looks an export up; null after "Can't find symbol: <name>".
    static void* lookupSymbol(const std::string& name);
    static bool initRole(bool clientRole);
    // Calls the module's "vhcStart" or "vhcStop"; logs what came of it.
    static bool runClientAction(const char* symbol, const char* done, const char* failed);
    // Runs "USE," or "STOP USING," for the address on the known server.
    static bool runDeviceCommand(const std::string& verb, const std::string& address, const char* logVerb);
};

} // namespace zul
