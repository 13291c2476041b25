// The command line and the product's links. The option processor of the
// application framework reads the arguments; each recognised option only
// stores its value in the process-wide option values below, which the
// native start-up applies over the configuration files later. A server
// address may be a "qwk" link: its query items then act as options and the
// link itself becomes an http or https address.
#pragma once

#include <Poco/Util/Application.h>
#include <Poco/Util/OptionSet.h>

#include <string>
#include <vector>

// The application object of the command line, used for nothing else.
class DummyPocoApp : public Poco::Util::Application {
public:
    DummyPocoApp();
    ~DummyPocoApp() override;

    // Parses the argument list (program path first) and then hands the
    // positional arguments to main. Option errors leave as the framework's
    // Poco::Util::OptionException; a server address that is not a URI is
    // one too (an invalid argument).
    void processArguments(const std::vector<std::string>& arguments);

    bool helpRequested() const { return m_helpRequested; }
    bool versionRequested() const { return m_versionRequested; }
    bool extendedVersionRequested() const { return m_extendedVersionRequested; }

    // Stores an option's value; also called with a link's query items.
    // Names are compared exactly.
    void handleOption(const std::string& name, const std::string& value) override;

protected:
    void initialize(Poco::Util::Application& self) override;
    void uninitialize() override;
    void defineOptions(Poco::Util::OptionSet& options) override;
    // The first positional argument is the server address; later ones are
    // ignored.
    int main(const std::vector<std::string>& arguments) override;

private:
    bool m_helpRequested = false;
    bool m_versionRequested = false;
    bool m_extendedVersionRequested = false;
};

// Stores the server address, taking a "qwk" link apart. Ends the process
// with -2 for a second server address, a second user or password, or a
// link whose "secure" item is neither true nor false. Throws
// Poco::SyntaxException for a text that is not a URI.
void setServerUri(DummyPocoApp& app, const std::string& uri);
// "<command> (x64), version 14.0.0-<build id>", an empty line and the
// options, on standard output.
void printHelp(DummyPocoApp& app);
// "14.0.0.0"; extended: the build and the OS platform.
void printVersion(bool extended);
// Gives every option value its start value (also run before main).
void initNativeClientStatics();

namespace zul {

// The option values; a flag tells whether the option was given.
extern std::string s_optServerUri;
extern bool s_optServerUriSet;
extern std::string s_optUser;
extern bool s_optUserSet;
extern std::string s_optPassword;
extern bool s_optPasswordSet;
extern bool s_optKiosk;
extern bool s_optKioskSet;
extern std::string s_optProfile;
extern bool s_optProfileSet;
extern std::string s_optEncodingSpec;
extern bool s_optEncodingSpecSet;
extern std::string s_optLogLevel;
extern bool s_optLogLevelSet;
extern std::string s_optLogFile; // empty: not given
extern std::string s_optRenderMode;
extern bool s_optRenderModeSet;
extern bool s_optIgnoreSSLError;
extern bool s_optIgnoreSSLErrorSet;
extern bool s_optNativeDecoding;
extern bool s_optNativeDecodingSet;
extern bool s_optHwColorConversion;
extern bool s_optHwColorConversionSet;
extern bool s_optParallelDecoding;
extern bool s_optParallelDecodingSet;
extern bool s_optDoubleBuffering;
extern bool s_optDoubleBufferingSet;
extern std::string _cmdLineOptionDebugCompTags;
extern bool _cmdLineOptionDebugCompTagsIsSet;
extern std::string _cmdLineOptionTraceCompTags;
extern bool _cmdLineOptionTraceCompTagsIsSet;
extern bool s_optWriteConfig;
extern bool s_optWriteFullConfig;
extern std::string s_configFileName;
// Read by the program entry after the start-up.
extern bool s_runOpenGLTest;

// The exit codes of the command line.
constexpr int kExitDuplicateArgument = -2;
constexpr int kExitBadCommandLine = -3;

} // namespace zul
