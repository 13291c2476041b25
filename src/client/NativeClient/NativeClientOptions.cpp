#include "client/NativeClient/NativeClientOptions.h"

#include "common/config/ClientConfig.h"
#include "common/core/ZulUtils.h"
#include "common/system/ZulSystemInfo.h"

#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/URI.h>
#include <Poco/Util/HelpFormatter.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionException.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <vector>

#ifndef ORVALE_BUILD_ID
#define ORVALE_BUILD_ID "00000000"
#endif

namespace zul {

std::string s_optServerUri;
bool s_optServerUriSet;
std::string s_optUser;
bool s_optUserSet;
std::string s_optPassword;
bool s_optPasswordSet;
bool s_optKiosk;
bool s_optKioskSet;
std::string s_optProfile;
bool s_optProfileSet;
std::string s_optEncodingSpec;
bool s_optEncodingSpecSet;
std::string s_optLogLevel;
bool s_optLogLevelSet;
std::string s_optLogFile;
std::string s_optRenderMode;
bool s_optRenderModeSet;
bool s_optIgnoreSSLError;
bool s_optIgnoreSSLErrorSet;
bool s_optNativeDecoding;
bool s_optNativeDecodingSet;
bool s_optHwColorConversion;
bool s_optHwColorConversionSet;
bool s_optParallelDecoding;
bool s_optParallelDecodingSet;
bool s_optDoubleBuffering;
bool s_optDoubleBufferingSet;
std::string _cmdLineOptionDebugCompTags;
bool _cmdLineOptionDebugCompTagsIsSet;
std::string _cmdLineOptionTraceCompTags;
bool _cmdLineOptionTraceCompTagsIsSet;
bool s_optWriteConfig;
bool s_optWriteFullConfig;
std::string s_configFileName;
bool s_runOpenGLTest;

} // namespace zul

namespace {

// Runs the start values in before main, after the values above exist (they
// are defined earlier in this unit).
const bool s_staticsInitialized = [] {
    initNativeClientStatics();
    return true;
}();

// The program version without the build texts that versionString may add.
std::string baseVersion() {
    std::string version = zul::versionString();
    return version.substr(0, version.find(' '));
}

[[noreturn]] void abortDuplicate(const char* what) {
    std::cerr << "Aborting.  Only one " << what << " argument is allowed at a time" << std::endl;
    std::exit(zul::kExitDuplicateArgument);
}

// The message of an exception about an address, with the address's secrets
// (its user information and the values of its query items, raw or decoded)
// put out of sight: the parser quotes the piece it could not read, and that
// piece may be a password.
std::string maskedMessage(std::string message, const std::string& address) {
    std::vector<std::string> secrets;
    size_t authority = address.find("://");
    size_t start = authority == std::string::npos ? 0 : authority + 3;
    size_t end = address.find_first_of("/?#", start);
    size_t at = address.rfind('@', end);
    if (at != std::string::npos && at >= start && (end == std::string::npos || at < end)) {
        secrets.push_back(address.substr(start, at - start));
    }
    size_t query = address.find('?');
    if (query != std::string::npos) {
        std::string items = address.substr(query + 1, address.find('#', query) - query - 1);
        size_t item = 0;
        while (item <= items.size()) {
            size_t itemEnd = std::min(items.find('&', item), items.size());
            size_t equals = items.find('=', item);
            if (equals < itemEnd) {
                secrets.push_back(items.substr(equals + 1, itemEnd - equals - 1));
            }
            item = itemEnd + 1;
        }
    }
    for (const std::string& secret : secrets) {
        if (secret.empty()) {
            continue;
        }
        std::string decoded;
        try {
            Poco::URI::decode(secret, decoded, true);
        } catch (const Poco::Exception&) {
            decoded.clear();
        }
        for (const std::string& form : {secret, decoded}) {
            if (form.empty()) {
                continue;
            }
            for (size_t pos = message.find(form); pos != std::string::npos;
                 pos = message.find(form, pos + 5)) {
                message.replace(pos, form.size(), "-----");
            }
        }
    }
    return message;
}

} // namespace

void initNativeClientStatics() {
    using namespace zul;
    s_optServerUri.clear();
    s_optServerUriSet = false;
    s_optUser.clear();
    s_optUserSet = false;
    s_optPassword.clear();
    s_optPasswordSet = false;
    s_optKiosk = false;
    s_optKioskSet = false;
    s_optProfile = "BASE";
    s_optProfileSet = false;
    s_optEncodingSpec = "0,0,8";
    s_optEncodingSpecSet = false;
    s_optLogLevel = "information";
    s_optLogLevelSet = false;
    s_optLogFile.clear();
    s_optRenderMode = "normal";
    s_optRenderModeSet = false;
    s_optIgnoreSSLError = false;
    s_optIgnoreSSLErrorSet = false;
    s_optNativeDecoding = true;
    s_optNativeDecodingSet = false;
    s_optHwColorConversion = true;
    s_optHwColorConversionSet = false;
    s_optParallelDecoding = true;
    s_optParallelDecodingSet = false;
    s_optDoubleBuffering = true;
    s_optDoubleBufferingSet = false;
    _cmdLineOptionDebugCompTags.clear();
    _cmdLineOptionDebugCompTagsIsSet = false;
    _cmdLineOptionTraceCompTags.clear();
    _cmdLineOptionTraceCompTagsIsSet = false;
    s_optWriteConfig = false;
    s_optWriteFullConfig = false;
    s_configFileName.clear();
    s_runOpenGLTest = false;
}

DummyPocoApp::DummyPocoApp() = default;
DummyPocoApp::~DummyPocoApp() = default;

void DummyPocoApp::initialize(Poco::Util::Application& self) {
    Poco::Util::Application::initialize(self);
}

void DummyPocoApp::uninitialize() {
    Poco::Util::Application::uninitialize();
}

void DummyPocoApp::processArguments(const std::vector<std::string>& arguments) {
    init(arguments);
    run();
}

void DummyPocoApp::defineOptions(Poco::Util::OptionSet& options) {
    using Poco::Util::Option;
    m_helpRequested = false;
    m_versionRequested = false;
    m_extendedVersionRequested = false;
    auto add = [&options](const char* name, const char* shortName, const char* help, const char* argument,
                          bool argumentRequired) {
        Option option(name, shortName, help, false);
        option.repeatable(false);
        if (argument != nullptr) {
            option.argument(argument, argumentRequired);
        }
        options.addOption(option);
    };
    add("help", "h", "Display help information on command line arguments", nullptr, false);
    add("version", "v", "Display the version number", nullptr, false);
    add("version-ext", "V", "Display extended version information", nullptr, false);
    add("logLevel", "l",
        "Set the log level (ex: trace, debug, information, notice, warning, error, critical, none)", "level",
        true);
    add("logFile", "f", "Set the name of the log file", "filename", true);
    add("server", "s", "Set the URI to connect to", "uri", true);
    add("user", "u", "Set the username for server authentication", "username", true);
    add("kiosk", "k", "Run in kiosk mode", nullptr, false);
    add("password", "p", "Set the password for server authentication", "password", true);
    add("profile", "P", "Use specified video profile for the server stream", "base|main|high", true);
    add("ignoreSSLError", "i", "Ignore SSL certificate errors", "true|false", false);
    add("runOpenGLTest", "o", "Run a quick test to check OpenGL setup", nullptr, false);
    add("runDecoderTest", "d", "Test performance of registered encoders-", "iterations", false);
    add("nativeDecodingEnabled", "n", "Use native client decoding", "true|false", false);
    add("hwColorConversion", "H", "Use gpu for color format conversion", "true|false", false);
    add("parallelDecoding", "", "Parallelize decoding", "true|false", false);
    add("useDoubleBuffering", "", "Use swap buffer for decoding", "true|false", false);
    add("openGLRenderMode", "", "Defines if and how the stream is rendered", "normal|quads|off", true);
    add("components-debug", "", "Generate debugging information for specific features (internal only)",
        "Component(s)", true);
    add("components-trace", "", "Generate trace information for specific features (internal only)",
        "Component(s)", true);
    add("writeConfig", "w", "Write configuration file", "filename", false);
    add("writeFullConfig", "W", "Write complete configuration file", "filename", false);
}

void DummyPocoApp::handleOption(const std::string& name, const std::string& value) {
    using namespace zul;
    if (name == "help") {
        m_helpRequested = true;
    } else if (name == "version") {
        m_versionRequested = true;
    } else if (name == "version-ext") {
        m_extendedVersionRequested = true;
    } else if (name == "logLevel") {
        s_optLogLevel = value;
        s_optLogLevelSet = true;
    } else if (name == "logFile") {
        s_optLogFile = value;
    } else if (name == "server") {
        try {
            setServerUri(*this, value);
        } catch (const Poco::SyntaxException& e) {
            // Reported like the command line's other errors.
            throw Poco::Util::InvalidArgumentException(maskedMessage(e.displayText(), value));
        }
    } else if (name == "user") {
        if (s_optUserSet) {
            abortDuplicate("username");
        }
        s_optUser = value;
        s_optUserSet = true;
    } else if (name == "kiosk") {
        s_optKiosk = true;
        s_optKioskSet = true;
    } else if (name == "password") {
        if (s_optPasswordSet) {
            abortDuplicate("password");
        }
        s_optPassword = value;
        s_optPasswordSet = true;
    } else if (name == "profile") {
        s_optProfile = value;
        s_optProfileSet = true;
    } else if (name == "ignoreSSLError") {
        s_optIgnoreSSLError = strToBool(value, true);
        s_optIgnoreSSLErrorSet = true;
    } else if (name == "runOpenGLTest") {
        s_runOpenGLTest = true;
    } else if (name == "nativeDecodingEnabled") {
        s_optNativeDecoding = strToBool(value, true);
        s_optNativeDecodingSet = true;
    } else if (name == "hwColorConversion") {
        s_optHwColorConversion = strToBool(value, true);
        s_optHwColorConversionSet = true;
    } else if (name == "parallelDecoding") {
        s_optParallelDecoding = strToBool(value, true);
        s_optParallelDecodingSet = true;
    } else if (name == "useDoubleBuffering") {
        s_optDoubleBuffering = strToBool(value, true);
        s_optDoubleBufferingSet = true;
    } else if (name == "openGLRenderMode") {
        s_optRenderMode = value;
        s_optRenderModeSet = true;
    } else if (name == "components-debug") {
        _cmdLineOptionDebugCompTags = value;
        _cmdLineOptionDebugCompTagsIsSet = true;
    } else if (name == "components-trace") {
        _cmdLineOptionTraceCompTags = value;
        _cmdLineOptionTraceCompTagsIsSet = true;
    } else if (name == "writeConfig") {
        s_optWriteConfig = true;
        s_configFileName = value;
    } else if (name == "writeFullConfig") {
        s_optWriteFullConfig = true;
        if (!value.empty()) {
            s_configFileName = value;
        }
    } else if (name == "OpenGLTestCF") {
        s_runOpenGLColorFormat = value;
    } else if (name == "setEncodingSpec") {
        s_optEncodingSpec = value;
        s_optEncodingSpecSet = true;
    } else if (name == "vhProxy") {
        // Accepted from links; nothing in the client reads it.
    } else {
        // runDecoderTest too: listed in the help, but not part of this client.
        std::cerr << "Ignoring unrecognized '" << name << "' argument." << std::endl;
    }
}

int DummyPocoApp::main(const std::vector<std::string>& arguments) {
    if (arguments.empty()) {
        return 0;
    }
    try {
        setServerUri(*this, arguments.front());
    } catch (const Poco::SyntaxException& e) {
        // The start-up goes on without an address.
        std::cerr << "Caught exception: '" << maskedMessage(e.displayText(), arguments.front()) << "'"
                  << std::endl;
    }
    return 0;
}

void setServerUri(DummyPocoApp& app, const std::string& uri) {
    using namespace zul;
    if (s_optServerUriSet) {
        abortDuplicate("server URI");
    }
    Poco::URI parsed(uri);
    if (parsed.getScheme() != "qwk") {
        s_optServerUri = uri;
        s_optServerUriSet = true;
        return;
    }
    bool secure = true;
    for (const auto& item : parsed.getQueryParameters()) {
        const std::string& name = item.first;
        if (name == "secure") {
            std::string value = Poco::toLower(item.second);
            if (value != "true" && value != "false") {
                std::cerr << "Aborting.  URI's 'secure' argument must be 'true' or 'false'." << std::endl;
                std::exit(kExitDuplicateArgument);
            }
            secure = value == "true";
        } else if (name == "password" || name == "logFile" || name == "writeConfig" ||
                   name == "writeFullConfig" || name == "ignoreSSLError") {
            // A link can come from any page or document: it may not carry a
            // secret on a command line, redirect files, or switch off
            // certificate checks.
            std::cerr << "Setting '" << name << "' with the URI is not currently supported.  Ignoring."
                      << std::endl;
        } else if (name == "server") {
            // The link is the server address already.
            abortDuplicate("server URI");
        } else {
            app.handleOption(name, item.second);
        }
    }
    Poco::URI address(parsed);
    address.setScheme(secure ? "https" : "http");
    address.setQuery("");
    std::string text = address.toString();
    if (text == "https:" || text == "http:") {
        text += "//";
    }
    s_optServerUri = text;
    s_optServerUriSet = true;
}

void printHelp(DummyPocoApp& app) {
    std::cout << app.commandName() << " (x64), version " << baseVersion() << "-" << ORVALE_BUILD_ID << "\n"
              << std::endl;
    Poco::Util::HelpFormatter formatter(app.options());
    formatter.setCommand(app.commandName());
    formatter.setUsage("[OPTIONS] [URI]");
    formatter.setWidth(120);
    formatter.setUnixStyle(true);
    formatter.format(std::cout);
    std::cout.flush();
}

void printVersion(bool extended) {
    const std::string version = baseVersion() + ".0";
    if (!extended) {
        std::cout << version << std::endl;
        return;
    }
    std::cout << "Version: " << version << ", build on '" << zul::getBuildPlatform() << "'" << std::endl;
    std::cout << "OS: " << zul::getOSPlatform() << std::endl;
}
