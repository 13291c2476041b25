// The client's configuration object, its settings table and the door
// through which the start-up creates the object and writes the
// configuration file.
#pragma once

#include "common/config/ConfigValues.h"
#include "common/core/ZulMutex.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace zul {

// The top-level sections of the configuration file, then null.
extern const char* const s_confTags[3];

class ClientConfig : public ZulBaseConfig {
public:
    explicit ClientConfig(Poco::Util::LayeredConfiguration* config);

    // Writes the entries of one element and, below them, its child
    // elements that hold anything to write.
    void writeConfigFileEntries(FILE* file, std::string path, int depth) override;
    const char* configTag(int index) override;
};

// The client's configuration object; null until initInstance, then always
// the process's configuration object.
extern std::atomic<ClientConfig*> g_clientZulConfig;

class ClientConfigInterface {
public:
    ClientConfigInterface() = delete;

    // Creates the configuration object over the application's configuration
    // unless one exists; a second call keeps the first object.
    static void initInstance(Poco::Util::LayeredConfiguration& configuration);
    static ClientConfig* getZulBaseConfig();
    // Writes the configuration file (an empty name: the default file) with a
    // backup of the previous one. A failure is logged and printed on
    // standard error; the caller ends the process with a non-zero code then.
    static bool writeConfigFile(std::string fileName);
    static void setWriteFullConfig();
};

// The client's settings. Built before main with their defaults; the native
// start-up registers them (write level 2) once the files are loaded.
extern ConfigStringValue s_h264ProfilSelected;
extern ConfigBoolValue s_parallelDecoding;
extern ConfigBoolValue s_useDoubleBuffering;
extern ConfigStringValue s_confConnectURL;
extern ConfigStringValue s_username;
extern ConfigPasswordValue s_password;
extern ConfigBoolValue s_kioskMode;
extern ConfigStringValue s_brokerUsername;
extern ConfigPasswordValue s_brokerPassword;
extern ConfigBoolValue s_ignoreCertificateError;
extern ConfigFilePathValue s_vertexShaderYUV420p;
extern ConfigFilePathValue s_fragmentShaderYUV420p;
// The YUV444p, RGB and RGBp shader settings are never registered: the canvas
// reads fileName and value, which do not load, so they keep their empty
// default.
extern ConfigFilePathValue s_vertexShaderYUV444p;
extern ConfigFilePathValue s_fragmentShaderYUV444p;
extern ConfigFilePathValue s_vertexShaderRGB;
extern ConfigFilePathValue s_fragmentShaderRGB;
extern ConfigFilePathValue s_vertexShaderRGBp;
extern ConfigFilePathValue s_fragmentShaderRGBp;
extern ConfigFilePathValue s_vertexShaderNV12;
extern ConfigFilePathValue s_fragmentShaderNV12;
extern ConfigBoolValue g_useNativeClientDecoder;
extern ConfigBoolValue g_hwColorConversion;
extern ConfigStringValue s_defaultEncodingSpec;
extern ConfigStringValue g_openGLRenderMode;

// Process-wide texts. g_cookieValue is replaced by the web view (GUI thread)
// and copied by the server connection (native threads) at the start of each
// request; both only under g_cookieValueMutex, through the two functions
// below.
extern std::string g_titleWarning;
extern std::string g_cookieValue;
extern ZulMutex g_cookieValueMutex;
void setCookieValue(const std::string& value);
std::string copyCookieValue();
extern std::string s_runOpenGLColorFormat;
extern std::string g_startUpMessage;

// The server session the web view is on: https or not (true at start) and
// its port (0 at start). Written on the GUI thread on each accepted
// navigation to the server, before the page opens the bridge connection;
// read by the server connection on its own threads for every request.
extern std::atomic<bool> g_secureConnection;
extern std::atomic<int> g_serverPort;
// True until the first server proxy thread of the process starts; every
// proxy thread clears it. The web view's sign-in automation reads it.
extern std::atomic<bool> g_firstStart;

} // namespace zul
