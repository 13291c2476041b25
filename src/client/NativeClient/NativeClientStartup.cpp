// The native side's start-up: command line, configuration files, settings,
// logger, application directory, USB forwarding, decoders, configuration
// writing, TLS and the probe of a configured address.
#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/NativeClientOptions.h"
#include "client/NativeClient/NativeClientVHSupport.h"
#include "client/gui/shell/ClientInitialMessage.h"
#include "client/gui/shell/ClientPageDownloader.h"
#include "client/gui/shell/ClientServerRecognition.h"
#include "client/gui/shell/ClientSession.h"
#include "common/config/ClientConfig.h"
#include "common/config/ZulBaseRunConfig.h"
#include "common/config/ZulGlobalConfig.h"
#include "common/config/ZulSSLSupport.h"
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/system/ZulFileAccess.h"
#include "common/system/ZulSystemInfo.h"
#include "common/tunnel/ZulTunnelURI.h"
#include "common/video/StreamDecoder.h"
#include "common/virtualhere/VHSupport.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Util/OptionException.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

namespace zul {

namespace {

// The command line's application object and its configuration live until
// the process ends; the TLS library reads its settings from them.
DummyPocoApp* s_application = nullptr;

constexpr int kExitInvalidRenderMode = -1;

// The text of a refused command line. The processor quotes what it could
// not read; for a short option glued to its value ("-xs3cret") that would
// be the value, so only the option letter is shown, and a long option is
// shown without "=value".
std::string describeOptionError(const Poco::Util::OptionException& error,
                                const std::vector<std::string>& args) {
    const bool quotesArgument = dynamic_cast<const Poco::Util::UnknownOptionException*>(&error) != nullptr ||
                                dynamic_cast<const Poco::Util::AmbiguousOptionException*>(&error) != nullptr;
    if (!quotesArgument) {
        return error.displayText();
    }
    std::string shown = error.message();
    shown = shown.substr(0, shown.find_first_of("=:"));
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-' &&
            arg.compare(1, std::string::npos, error.message()) == 0) {
            shown = shown.substr(0, 1);
            break;
        }
    }
    return std::string(error.name()) + ": " + shown;
}

// Reads the command line into the option values. A refused one ends the
// process with its reason and the help.
void parseCommandLine(DummyPocoApp& application, int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    try {
        application.processArguments(args);
    } catch (const Poco::Util::OptionException& e) {
        std::cerr << "Caught exception: '" << describeOptionError(e, args) << "'" << std::endl;
        printHelp(application);
        std::exit(kExitBadCommandLine);
    }
}

// Help and the version texts end the process: they write no file and start
// nothing.
void answerHelpAndVersion(DummyPocoApp& application) {
    if (application.helpRequested()) {
        printHelp(application);
        std::exit(0);
    }
    if (application.versionRequested() || application.extendedVersionRequested()) {
        printVersion(!application.versionRequested());
        std::exit(0);
    }
}

// Loads a configuration file at the default priority. A file that does not
// parse is skipped; the logger is not running yet, so the reason goes to
// standard error.
bool loadConfigurationFile(const std::string& path) {
    try {
        s_application->loadConfiguration(path);
        return true;
    } catch (const Poco::Exception& e) {
        std::cerr << "Skipping configuration file '" << path << "': " << e.displayText() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "Skipping configuration file '" << path << "': " << e.what() << std::endl;
    }
    return false;
}

// "<application directory>/../Resources/", without the "..".
std::string systemConfigDirectory(const std::string& applicationDirectory) {
    Poco::Path directory(applicationDirectory);
    directory.makeDirectory();
    directory.popDirectory();
    directory.pushDirectory("Resources");
    return directory.toString();
}

void registerClientSettings() {
    for (ConfigEntry* entry : std::initializer_list<ConfigEntry*>{
             &s_h264ProfilSelected, &s_parallelDecoding, &s_useDoubleBuffering, &s_confConnectURL,
             &s_username, &s_password, &s_brokerUsername, &s_brokerPassword, &s_kioskMode,
             &s_defaultEncodingSpec, &s_ignoreCertificateError, &s_vertexShaderYUV420p,
             &s_fragmentShaderYUV420p, &s_vertexShaderNV12, &s_fragmentShaderNV12}) {
        ensureRegistered(entry, 2);
    }
    tunnelInitializeConfig();
    for (ConfigEntry* entry : std::initializer_list<ConfigEntry*>{
             &g_useNativeClientDecoder, &g_hwColorConversion, &g_openGLRenderMode}) {
        ensureRegistered(entry, 2);
    }
    // The cookie names, the decoder library directory and the component
    // lists; before the component masks and the first library search.
    registerGlobalVariables();
}

void applyFirstOptions() {
    if (s_optLogLevelSet) {
        ZulLogger::setLogLevel(s_optLogLevel, false);
    }
    if (s_optServerUriSet) {
        s_confConnectURL.setString(s_optServerUri);
    }
    if (s_optUserSet) {
        s_username.setString(s_optUser);
    }
    if (s_optPasswordSet) {
        s_password.setString(s_optPassword);
    }
    ZulLogger::m_featureDebug.store(ZulCompToken::lookupCodes(
        _cmdLineOptionDebugCompTagsIsSet ? _cmdLineOptionDebugCompTags : s_zulCompDebugTags.get()));
    ZulLogger::m_featureTrace.store(ZulCompToken::lookupCodes(
        _cmdLineOptionTraceCompTagsIsSet ? _cmdLineOptionTraceCompTags : s_zulCompTraceTags.get()));
    if (s_optKioskSet) {
        s_kioskMode.setString(s_optKiosk ? "true" : "false");
    }
    if (s_optEncodingSpecSet) {
        s_defaultEncodingSpec.setString(s_optEncodingSpec);
    }
    if (s_optProfileSet) {
        s_h264ProfilSelected.setString(s_optProfile);
    }
}

void startUsbForwarding(const std::string& applicationDirectory) {
    NativeClientVHSupport::init(applicationDirectory);
    if (!NativeClientVHSupport::enabled()) {
        ZulLogger::debugTagged(ZUL_COMP_VH, "VirtualHere USB integration not enabled");
        return;
    }
    ensureRegistered(s_usbIgnoreLibVersionMismatch, 2);
    if (!VHSupport::libIsCompatible(VHSupport::getLibraryVersion())) {
        ZulLogger::logTagged(ZUL_PRIO_WARNING, ZUL_COMP_VH,
                             "Library mismatch: Disabling VirtualHere integration");
        // The page is told at its next connection (warning 108, code 1).
        NativeClient::setError(1);
        return;
    }
    ZulLogger::debugTagged(ZUL_COMP_VH, "VirtualHere USB integration enabled");
    // start() launches the helper and checks that it answers; checking it
    // again this soon would take a helper still coming up for a silent one
    // and start a second.
    NativeClientVHSupport::start();
}

const char* boolText(bool value) {
    return value ? "true" : "false";
}

void applySecondOptions() {
    if (s_optIgnoreSSLErrorSet) {
        s_ignoreCertificateError.setString(boolText(s_optIgnoreSSLError));
    }
    if (s_ignoreCertificateError.get()) {
        ZulLogger::warning(
            "Warning: Client is ignoring SSL Certificate errors.  The connection may be insecure.");
    }
    // Switches the command line sets; turning one off is worth a warning.
    struct Switch {
        bool given;
        bool value;
        ConfigBoolValue& setting;
        const char* offLine;
    };
    for (const Switch& option :
         {Switch{s_optNativeDecodingSet, s_optNativeDecoding, g_useNativeClientDecoder,
                 "Disabling native decoding on command line"},
          Switch{s_optHwColorConversionSet, s_optHwColorConversion, g_hwColorConversion,
                 "Disabling hardware color conversion on command line"},
          Switch{s_optParallelDecodingSet, s_optParallelDecoding, s_parallelDecoding,
                 "Disabling parallel color conversion on command line"}}) {
        if (!option.given) {
            continue;
        }
        option.setting.setString(boolText(option.value));
        if (!option.value) {
            ZulLogger::warning(option.offLine);
        }
    }
    if (s_optDoubleBufferingSet) {
        s_useDoubleBuffering.setString(boolText(s_optDoubleBuffering));
        if (s_optDoubleBuffering) {
            ZulLogger::information("Using double buffering (defined by command line)");
        } else {
            ZulLogger::debug("Using single buffering (defined by command line)");
        }
    }
    if (s_optRenderModeSet) {
        const std::string& mode = s_optRenderMode;
        if (mode != "normal" && mode != "quads" && mode != "off") {
            ZulLogger::critical("Invalid value for OpenGL rendering: '" + mode +
                                "', please use 'normal','quads', 'off'");
            std::exit(kExitInvalidRenderMode);
        }
        if (g_openGLRenderMode.get() != mode) {
            g_openGLRenderMode.setString(mode);
            ZulLogger::notice(mode == "off" ? std::string("Turning OpenGL rendering off")
                                            : "Setting OpenGL rendering mode to '" + mode + "'");
        }
    }
}

// Registers the decoders and lists the stream types they accept, each once.
bool registerDecoders() {
    bool registered = StreamDecoder::registerAllDecoders();
    if (!registered && g_useNativeClientDecoder.get()) {
        ZulLogger::debug("NativeClient: Can't register a single decoder, giving up");
        return false;
    }
    for (const DecoderEntry& entry : g_AvailableEncoders) {
        if (std::find(g_SupportedEncodings.begin(), g_SupportedEncodings.end(), entry.spec) ==
            g_SupportedEncodings.end()) {
            g_SupportedEncodings.push_back(entry.spec);
        }
    }
    return true;
}

void writeConfigurationAndExit() {
    ZulLogger::debug("Writing config file");
    if (s_optWriteFullConfig) {
        ClientConfigInterface::setWriteFullConfig();
    }
    // A failed write has told the user why on standard error.
    std::exit(ClientConfigInterface::writeConfigFile(s_configFileName) ? 0 : 1);
}

// The address's failure as the connect dialog will show it.
void reportProbeFailure(const std::string& message, bool tagged) {
    if (tagged) {
        ZulLogger::logTagged(ZUL_PRIO_ERROR, ZUL_COMP_NET, message);
    } else {
        ZulLogger::error(message);
    }
    setInitialErrorMessage(message);
}

void probeConfiguredAddress(const std::string& url) {
    const std::string shown = loggableURLString(url);
    std::string page;
    if (!urlAccessible(url, page)) {
        reportProbeFailure("Can't access server, URL '" + shown + "'", true);
    } else if (isServerURL(url, page)) {
        std::string error;
        if (setConfiguredServerURL(url, error)) {
            ZulLogger::logTagged(ZUL_PRIO_NOTICE, ZUL_COMP_NET,
                                 "Using URL '" + shown + "' to connect to remote server");
        } else {
            reportProbeFailure("Malformed server URL '" + shown + "'.  Error: " + error, true);
        }
    } else if (isBrokerURL(url, page)) {
        if (setBrokerURL(url)) {
            ZulLogger::logTagged(ZUL_PRIO_NOTICE, ZUL_COMP_NET,
                                 "Using connection broker, URL '" + shown + "'");
        } else {
            reportProbeFailure("Malformed broker URL '" + shown + "'", true);
        }
    } else {
        reportProbeFailure("URL '" + shown + "' can't be reached.", false);
    }
}

// TLS is set up also when the start-up stops early: the web view and the
// page downloader still need it.
bool stopEarly() {
    initializeSSLSupport(ClientConfigInterface::getZulBaseConfig());
    return false;
}

bool runStartup(const std::string& banner, const std::string& applicationName,
                const std::string& applicationDirectory, int argc, char** argv) {
    // 1-2: the command line.
    s_application = new DummyPocoApp;
    parseCommandLine(*s_application, argc, argv);
    Poco::Util::LayeredConfiguration& configuration = s_application->config();

    // 3-5: the system file beside the program, then the user's file, which
    // is consulted first.
    const std::string systemDirectory = systemConfigDirectory(applicationDirectory);
    const std::string systemFile = systemDirectory + applicationName + ".xml";
    if (checkFileAttributes(systemFile, EXISTS) == 0) {
        bool loaded = loadConfigurationFile(systemFile);
        s_bConfigurationLoaded.store(loaded);
        ZulBaseConfig::setConfigFileLoadedStatus(systemFile, loaded);
    }
    configuration.setString("application.configDir", systemDirectory);
    configuration.setString("application.dir", applicationDirectory);
    configuration.setString("application.baseName", applicationName);
    configuration.setString("application.name", applicationName);
    std::string userName;
    const std::string userFile = ZulBaseConfig::getUserConfigFileName(configuration, userName);
    if (!userFile.empty()) {
        bool loaded = checkFileAttributes(userFile, EXISTS) == 0 && loadConfigurationFile(userFile);
        ZulBaseConfig::setConfigFileLoadedStatus(userFile, loaded);
    }

    // 6-8: the settings over the files, the first options over the settings.
    ClientConfigInterface::initInstance(configuration);
    ZulBaseRunConfig::setRuntimeConfig();
    registerClientSettings();
    applyFirstOptions();

    // 9: answers that need nothing more.
    answerHelpAndVersion(*s_application);

    // 10-11: the log and the working directory.
    if (!ZulLogger::initInstance(banner, false, s_optLogFile)) {
        return stopEarly();
    }
    gAppPath = applicationDirectory;
    if (::chdir(applicationDirectory.c_str()) != 0) {
        int error = errno;
        ZulLogger::error("Can't change current directory to " + applicationDirectory + ", err '" +
                         std::strerror(error) + "'");
        return stopEarly();
    }

    // 12-16.
    startUsbForwarding(configuration.getString("application.dir", applicationDirectory));
    ZulBaseConfig::logConfigFiles();
    applySecondOptions();
    if (!registerDecoders()) {
        return stopEarly();
    }
    if (s_optWriteConfig || s_optWriteFullConfig) {
        writeConfigurationAndExit();
    }

    // 17-20.
    logDevEnv();
    initializeSSLSupport(ClientConfigInterface::getZulBaseConfig());
    ZulLogger::debug("NativeClient: Initialized");
    const std::string url = s_confConnectURL.get();
    if (s_kioskMode.get()) {
        ZulLogger::notice("Running in kiosk mode");
        if (url.empty()) {
            ZulLogger::debugTagged(
                ZUL_COMP_NET,
                "No URL defined, using connect dialog.  Please specify server URL or broker URL.");
        }
    }
    if (!url.empty()) {
        probeConfiguredAddress(url);
    }
    resetCurrentSession();
    return true;
}

} // namespace

bool NativeClient::initializeInstance(const std::string& banner, const std::string& applicationName,
                                      const std::string& applicationDirectory, int argc, char** argv) {
    try {
        return runStartup(banner, applicationName, applicationDirectory, argc, argv);
    } catch (const Poco::Exception& e) {
        ZulLogger::critical("NativeClient: start-up failed: " + e.displayText());
        std::cerr << "Start-up failed: " << e.displayText() << std::endl;
    } catch (const std::exception& e) {
        ZulLogger::critical(std::string("NativeClient: start-up failed: ") + e.what());
        std::cerr << "Start-up failed: " << e.what() << std::endl;
    }
    return false;
}

void NativeClient::answerCommandLine(int argc, char** argv) {
    try {
        Poco::AutoPtr<DummyPocoApp> application(new DummyPocoApp);
        parseCommandLine(*application, argc, argv);
        answerHelpAndVersion(*application);
    } catch (const Poco::Exception& e) {
        // The caller's refusal follows; the start-up would fail the same way.
        std::cerr << "Start-up failed: " << e.displayText() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "Start-up failed: " << e.what() << std::endl;
    }
    // Nothing of this reading stays: a start-up reads the command line again
    // from the start values.
    initNativeClientStatics();
}

Poco::Util::LayeredConfiguration* NativeClient::config() {
    return s_application == nullptr ? nullptr : &s_application->config();
}

void initializeCurrentSession() {
    resetCurrentSession();
}

} // namespace zul
