/*
 * Implements the client's configuration object and its start-up interface, and defines the
 * client's settings and process-wide values. initInstance installs a single ClientConfig as the
 * shared base configuration through a compare-exchange and publishes it in g_clientZulConfig.
 * getZulBaseConfig and writeConfigFile then work on whatever object was installed.
 * writeConfigFileEntries walks the sections recursively, writing an element's own entries before
 * its child elements. The cookie text is shared between threads only through setCookieValue and
 * copyCookieValue, which both hold g_cookieValueMutex.
 */
#include "common/config/ClientConfig.h"

#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"

#include <Poco/Util/LayeredConfiguration.h>

#include <iostream>

namespace zul {

// Index 2 is the terminating null. configTag also answers null for any index outside 0..2, so a
// caller looping until null gets only "Client" and "openSSL".
const char* const s_confTags[3] = {"Client", "openSSL", nullptr};

std::atomic<ClientConfig*> g_clientZulConfig{nullptr};

ClientConfig::ClientConfig(Poco::Util::LayeredConfiguration* config) : ZulBaseConfig(config) {}

const char* ClientConfig::configTag(int index) {
    return index >= 0 && index < 3 ? s_confTags[index] : nullptr;
}

// The indent is four spaces per depth, plus four more for every line written here. At depth 1 the
// indent is 4, so this element's entries and child tags start at column 8, one step inside the
// element's own tags that depth 0 wrote at column 4.
void ClientConfig::writeConfigFileEntries(FILE* file, std::string path, int depth) {
    const std::string indent(static_cast<size_t>(depth) * 4, ' ');
    for (ConfigEntry* entry : getConfigEntries()) {
        // Only entries whose section equals path exactly are written here. Entries in deeper
        // sections are written by the recursive call for their child element.
        if (entry->section() == path && isWritable(entry)) {
            std::fputs(indent.c_str(), file);
            std::fputs("    ", file);
            writeEntryLine(file, entry);
        }
    }
    for (const std::string& name : childElementNames(path, depth)) {
        // "Client" and "OpenGL" give "Client.OpenGL", the section that the entry constructor
        // derives for "Client.OpenGL.VShaderRGB".
        std::string childPath = path + "." + name;
        // A child that fails testConfigLevel gets no tags at all, so no empty element pair is
        // written.
        if (!testConfigLevel(childPath, depth + 1)) {
            continue;
        }
        std::fprintf(file, "%s    <%s>\n", indent.c_str(), name.c_str());
        writeConfigFileEntries(file, childPath, depth + 1);
        std::fprintf(file, "%s    </%s>\n", indent.c_str(), name.c_str());
    }
}

void ClientConfigInterface::initInstance(Poco::Util::LayeredConfiguration& configuration) {
    ZulBaseConfig* expected = nullptr;
    ClientConfig* created = new ClientConfig(&configuration);
    // If another base configuration was installed first, the exchange fails and the new object is
    // deleted, so the first one stays. The dynamic_cast below then stores null in
    // g_clientZulConfig when that first object is not a ClientConfig.
    if (!ZulBaseConfig::m_baseConfig.compare_exchange_strong(expected, created)) {
        delete created;
    }
    // The object lives until the process ends: entries and other threads
    // may consult it to the last moment.
    g_clientZulConfig.store(dynamic_cast<ClientConfig*>(ZulBaseConfig::m_baseConfig.load()));
}

ClientConfig* ClientConfigInterface::getZulBaseConfig() {
    return g_clientZulConfig.load();
}

bool ClientConfigInterface::writeConfigFile(std::string fileName) {
    ZulBaseConfig* config = ZulBaseConfig::m_baseConfig.load();
    std::string message;
    // A missing object and a failed write both fall through to print the message on standard
    // error. Only a successful write returns true early.
    if (config == nullptr) {
        message = "No configuration to write";
    } else if (config->writeConfigFile(fileName, true, message)) {
        return true;
    }
    std::cerr << message << std::endl;
    return false;
}

void ClientConfigInterface::setWriteFullConfig() {
    ZulBaseConfig::setWriteFullConfig();
}

// In table order; each with the flags word 1.
ConfigStringValue s_h264ProfilSelected("Client.h264Profile", "BASE", {}, 1, ZUL_COMP_DECODER);
// The flags word 1 sets neither FLAG_EXPOSED (2) nor FLAG_QUIET_CHANGE (8). Constructing these
// entries does not register them.
ConfigBoolValue s_parallelDecoding("Client.ParallelDecoding", true, 1, ZUL_COMP_DECODER);
ConfigBoolValue s_useDoubleBuffering("Client.DoubleBuffering", true, 1, ZUL_COMP_DECODER);
ConfigStringValue s_confConnectURL("Client.ConnectUrl", "", {}, 1, ZUL_COMP_OTHER);
ConfigStringValue s_username("Client.Username", "", {}, 1, ZUL_COMP_AUTH);
// The password entries are secret: logValue and logDefaultValue show MASKED_VALUE in place of
// their text.
ConfigPasswordValue s_password("Client.Password", "", 1, ZUL_COMP_AUTH);
ConfigBoolValue s_kioskMode("Client.KioskMode.Enabled", false, 1, ZUL_COMP_KISOK);
ConfigStringValue s_brokerUsername("Client.Broker.Username", "", {}, 1, ZUL_COMP_BROKER);
ConfigPasswordValue s_brokerPassword("Client.Broker.Password", "", 1, ZUL_COMP_BROKER);
ConfigBoolValue s_ignoreCertificateError("Client.IgnoreCertificateError", false, 1, ZUL_COMP_AUTH);
ConfigFilePathValue s_vertexShaderYUV420p("Client.OpenGL.VShaderYUV420p", "", 1, ZUL_COMP_DECODER);
ConfigFilePathValue s_fragmentShaderYUV420p("Client.OpenGL.FShaderYUV420p", "", 1, ZUL_COMP_DECODER);
ConfigFilePathValue s_vertexShaderYUV444p("Client.OpenGL.VShaderYUV444p", "", 1, ZUL_COMP_DECODER);
ConfigFilePathValue s_fragmentShaderYUV444p("Client.OpenGL.FShaderYUV444p", "", 1, ZUL_COMP_DECODER);
ConfigFilePathValue s_vertexShaderRGB("Client.OpenGL.VShaderRGB", "", 1, ZUL_COMP_DECODER);
ConfigFilePathValue s_fragmentShaderRGB("Client.OpenGL.FShaderRGB", "", 1, ZUL_COMP_DECODER);
ConfigFilePathValue s_vertexShaderRGBp("Client.OpenGL.VShaderRGBp", "", 1, ZUL_COMP_DECODER);
ConfigFilePathValue s_fragmentShaderRGBp("Client.OpenGL.FShaderRGBp", "", 1, ZUL_COMP_DECODER);
ConfigFilePathValue s_vertexShaderNV12("Client.OpenGL.VShaderNV12", "", 1, ZUL_COMP_DECODER);
ConfigFilePathValue s_fragmentShaderNV12("Client.OpenGL.FShaderNV12", "", 1, ZUL_COMP_DECODER);
ConfigBoolValue g_useNativeClientDecoder("Client.nativeDecoding", true, 1, ZUL_COMP_DECODER);
ConfigBoolValue g_hwColorConversion("Client.hwColorConversion", true, 1, ZUL_COMP_DECODER);
ConfigStringValue s_defaultEncodingSpec("Client.Encoding", "0,0,8", {}, 1, ZUL_COMP_DECODER);
// Only this string entry is given a list of allowed texts; the other string entries pass an empty
// list.
ConfigStringValue g_openGLRenderMode("Client.openGLRenderMode", "normal", {"normal", "quads", "off"}, 1,
                                     ZUL_COMP_DECODER);

std::string g_titleWarning;
std::string g_cookieValue;
ZulMutex g_cookieValueMutex;
std::string s_runOpenGLColorFormat = "0";
std::string g_startUpMessage;
std::atomic<bool> g_secureConnection{true};
std::atomic<int> g_serverPort{0};
std::atomic<bool> g_firstStart{true};

// Assigning under the lock means copyCookieValue never sees a half-replaced string. The copy it
// returns is the caller's own and needs no lock afterwards.
void setCookieValue(const std::string& value) {
    ZulScopedLock lock(&g_cookieValueMutex);
    g_cookieValue = value;
}

std::string copyCookieValue() {
    ZulScopedLock lock(&g_cookieValueMutex);
    return g_cookieValue;
}

} // namespace zul
