// The native start-up in the test process (one start-up per test process):
// a bundle-shaped directory and a home directory of its own, a log file in
// a temporary directory, and loopback page servers for the address probe.
#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/NativeClientOptions.h"
#include "client/gui/shell/ClientInitialMessage.h"
#include "client/gui/shell/ClientSession.h"
#include "common/config/ClientConfig.h"
#include "common/config/ZulBaseRunConfig.h"
#include "common/config/ZulSSLSupport.h"
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/system/ZulFileAccess.h"
#include "common/video/StreamDecoder.h"
#include "support/PageServer.h"
#include "support/ProcessHelpers.h"
#include "support/TestCertificates.h"

#include <Poco/Net/SSLManager.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

using zultest::CannedPage;
using zultest::PageServer;

namespace {

class Startup : public testing::Test {
protected:
    void SetUp() override {
        home = dir.makeDir("home");
        appDir = dir.makeDir("Contents/MacOS") + "/";
        resources = dir.makeDir("Contents/Resources");
        logFile = dir.file("client.log");
        setenv("HOME", home.c_str(), 1);
    }
    // Runs the start-up with the log file, debug logging and the arguments.
    bool start(const std::vector<std::string>& extra) {
        args = {"orvale-client", "--logFile=" + logFile, "--logLevel=debug"};
        args.insert(args.end(), extra.begin(), extra.end());
        argv.clear();
        for (std::string& arg : args) {
            argv.push_back(&arg[0]);
        }
        argv.push_back(nullptr);
        return zul::NativeClient::initializeInstance("Orvale Client test started", "orvale-client", appDir,
                                                     static_cast<int>(args.size()), argv.data());
    }
    std::string log() { return zultest::readFile(logFile); }
    bool logged(const std::string& text) { return log().find(text) != std::string::npos; }
    void userFile(const std::string& body) {
        zultest::writeFile(home + "/orvale-client.xml", "<config>" + body + "</config>\n");
    }
    void systemFile(const std::string& body) {
        zultest::writeFile(resources + "/orvale-client.xml", "<config>" + body + "</config>\n");
    }
    static bool handlerInstalled() {
        auto handler = Poco::Net::SSLManager::instance().clientCertificateHandler();
        return dynamic_cast<MyInvalidCertificateHandler*>(handler.get()) != nullptr;
    }
    static std::string workingDirectory() {
        char buffer[PATH_MAX];
        return getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) + "/" : std::string();
    }

    zultest::TempDir dir;
    std::string home;
    std::string appDir;
    std::string resources;
    std::string logFile;
    std::vector<std::string> args;
    std::vector<char*> argv;
};

// ---- The address probe --------------------------------------------------------------

TEST_F(Startup, ServerPageBecomesTheConfiguredServer) {
    PageServer server;
    server.serverPage("/desk/");
    const std::string url = server.url("/desk/");
    ASSERT_TRUE(start({url})) << log();
    EXPECT_TRUE(logged("Using URL '" + url + "' to connect to remote server")) << log();
    EXPECT_TRUE(serverURLConfigured());
    EXPECT_EQ(getConfiguredServerURL().toString().toStdString(), url);
    EXPECT_EQ(takeInitialErrorMessage().toStdString(), "");
    EXPECT_EQ(zul::gAppPath, appDir);
    EXPECT_EQ(workingDirectory(), appDir);
}

TEST_F(Startup, AddressFromTheUserFile) {
    PageServer server;
    server.serverPage("/");
    userFile("<Client><ConnectUrl>" + server.url("/") + "</ConnectUrl></Client>");
    ASSERT_TRUE(start({})) << log();
    EXPECT_TRUE(logged("Using URL '" + server.url("/") + "' to connect to remote server")) << log();
    EXPECT_TRUE(logged("Config file loaded: '" + home + "/orvale-client.xml'")) << log();
}

TEST_F(Startup, BrokerIsRecognisedByItsHost) {
    std::string reason;
    if (!zultest::canBindPort443(reason)) {
        GTEST_SKIP() << reason;
    }
    const std::string host = "127.0.15.50";
    zultest::TestCertificates certificates;
    setenv("SSL_CERT_FILE", certificates.caFile().c_str(), 1);
    zultest::KeyPair pair = certificates.signedFor("broker", {"localhost"}, {host});
    PageServer page(zultest::LoopbackHttpServer::Options{host, 0, &pair});
    page.page("/", CannedPage{200, {}, "<html>Welcome</html>", false});
    PageServer broker(zultest::LoopbackHttpServer::Options{host, 443, &pair});
    broker.page("/index.pl", CannedPage{200, {}, "CB_IS_OKAY", false});

    const std::string url = page.url("/");
    ASSERT_TRUE(start({url})) << log();
    EXPECT_TRUE(logged("Using connection broker, URL '" + url + "'")) << log();
    EXPECT_TRUE(brokerServiceEnabled());
    EXPECT_EQ(getBrokerURLString(), url);
    EXPECT_FALSE(serverURLConfigured());
    EXPECT_EQ(takeInitialErrorMessage().toStdString(), "");
}

// Neither a server page nor a broker on the host's default port.
TEST_F(Startup, AddressThatIsNeitherLeavesAMessage) {
    PageServer server(zultest::LoopbackHttpServer::Options{"127.0.15.60", 0, nullptr});
    server.page("/", CannedPage{200, {}, "<html>just a page</html>", false});
    const std::string url = server.url("/");
    ASSERT_TRUE(start({url})) << log();
    const std::string message = "URL '" + url + "' can't be reached.";
    EXPECT_EQ(takeInitialErrorMessage().toStdString(), message);
    EXPECT_TRUE(logged(message)) << log();
    EXPECT_FALSE(brokerServiceEnabled());
    EXPECT_FALSE(serverURLConfigured());
}

// The message and the log show the address without its secrets.
TEST_F(Startup, UnreachableAddressLeavesAMessage) {
    const std::string port = std::to_string(zultest::refusingPort());
    ASSERT_TRUE(start(
        {"--user=alice", "--password=s3cret", "http://bob:s3cret@127.0.0.1:" + port + "/?password=s3cret"}))
        << log();
    const std::string message = "Can't access server, URL 'http://127.0.0.1:" + port + "/?password=-----'";
    EXPECT_EQ(takeInitialErrorMessage().toStdString(), message);
    EXPECT_TRUE(logged(message)) << log();
    EXPECT_EQ(log().find("s3cret"), std::string::npos) << log();
    EXPECT_EQ(getSessionUser(), "alice");
    EXPECT_EQ(getSessionPassword(), "s3cret");
}

TEST_F(Startup, KioskWithoutAddressProbesNothing) {
    ASSERT_TRUE(start({"-k"})) << log();
    EXPECT_TRUE(logged("Running in kiosk mode"));
    EXPECT_TRUE(logged("No URL defined, using connect dialog.  Please specify server URL or broker URL."));
    EXPECT_FALSE(logged("Retrieving page"));
    EXPECT_TRUE(zul::s_kioskMode.get());
}

// ---- Configuration files -------------------------------------------------------------

TEST_F(Startup, UserFileWinsOverTheSystemFile) {
    systemFile("<Client><Username>system-user</Username><Broker><Username>broker-user</Username></Broker>"
               "</Client>");
    userFile("<Client><Username>home-user</Username></Client>");
    ASSERT_TRUE(start({})) << log();
    EXPECT_TRUE(zul::s_bConfigurationLoaded.load());
    EXPECT_EQ(getSessionUser(), "home-user");
    EXPECT_EQ(getBrokerUser(), "broker-user");
    Poco::Util::LayeredConfiguration* config = zul::NativeClient::config();
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->getString("application.configDir"), resources + "/");
    EXPECT_EQ(config->getString("application.dir"), appDir);
    EXPECT_EQ(config->getString("application.baseName"), "orvale-client");
}

// A file that does not parse is skipped with its reason; the start-up goes
// on with the other file.
TEST_F(Startup, FileThatDoesNotParseIsSkipped) {
    systemFile("<Client><Username>system-user</Username></Client>");
    zultest::writeFile(home + "/orvale-client.xml", "<config><Client><Username>broken");
    testing::internal::CaptureStderr();
    bool started = start({});
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started) << log();
    EXPECT_NE(err.find("Skipping configuration file '" + home + "/orvale-client.xml': "), std::string::npos)
        << err;
    EXPECT_EQ(getSessionUser(), "system-user");
    auto notLoaded = zul::ZulBaseConfig::getConfigFilesNotLoaded();
    EXPECT_NE(std::find(notLoaded.begin(), notLoaded.end(), home + "/orvale-client.xml"), notLoaded.end());
}

// ---- Options over settings -------------------------------------------------------

TEST_F(Startup, OptionsOverrideTheFiles) {
    userFile("<Client><IgnoreCertificateError>true</IgnoreCertificateError><openGLRenderMode>quads"
             "</openGLRenderMode><Debug><ComponentsTrace>AUTH</ComponentsTrace></Debug></Client>");
    ASSERT_TRUE(start({"--components-debug=NET", "--openGLRenderMode=off", "--nativeDecodingEnabled=false",
                       "--useDoubleBuffering=false", "--profile=MAIN"}))
        << log();
    EXPECT_EQ(zul::ZulLogger::m_featureDebug.load(), static_cast<uint64_t>(zul::ZUL_COMP_NET));
    EXPECT_EQ(zul::ZulLogger::m_featureTrace.load(), static_cast<uint64_t>(zul::ZUL_COMP_AUTH));
    EXPECT_TRUE(
        logged("Warning: Client is ignoring SSL Certificate errors.  The connection may be insecure."));
    EXPECT_TRUE(logged("Turning OpenGL rendering off"));
    EXPECT_EQ(zul::g_openGLRenderMode.get(), "off");
    EXPECT_TRUE(logged("Disabling native decoding on command line"));
    EXPECT_FALSE(zul::g_useNativeClientDecoder.get());
    EXPECT_TRUE(logged("Using single buffering (defined by command line)"));
    EXPECT_EQ(zul::s_h264ProfilSelected.get(), "MAIN");
    // Kept from the file: the session may ignore certificate errors.
    EXPECT_TRUE(getSessionIgnoreSSLErrors());
}

// ---- Decoders --------------------------------------------------------------------------

const char* const kNoDecoders = "<Client><Decoder><OpenH264><enabled>false</enabled></OpenH264>"
                                "<LibAVH264><enabled>false</enabled></LibAVH264></Decoder></Client>";

TEST_F(Startup, EachStreamTypeIsOfferedOnce) {
    ASSERT_TRUE(start({})) << log();
    ASSERT_FALSE(zul::g_AvailableEncoders.empty());
    std::vector<zul::ZulVideoStreamSpec> offered(zul::g_SupportedEncodings.begin(),
                                                 zul::g_SupportedEncodings.end());
    for (const auto& entry : zul::g_AvailableEncoders) {
        EXPECT_EQ(std::count(offered.begin(), offered.end(), entry.spec), 1);
    }
    EXPECT_TRUE(handlerInstalled());
    EXPECT_TRUE(logged("NativeClient: Initialized"));
}

// No decoder while native decoding is on: the start-up stops before the
// configuration is written, but TLS is set up all the same.
TEST_F(Startup, NoDecoderStopsTheStartUp) {
    userFile(kNoDecoders);
    const std::string written = dir.file("written.xml");
    EXPECT_FALSE(start({"--writeConfig=" + written})) << log();
    EXPECT_TRUE(logged("NativeClient: Can't register a single decoder, giving up"));
    EXPECT_NE(access(written.c_str(), F_OK), 0);
    EXPECT_TRUE(handlerInstalled());
    EXPECT_FALSE(logged("NativeClient: Initialized"));
}

TEST_F(Startup, NoDecoderIsFineWithoutNativeDecoding) {
    userFile(kNoDecoders);
    EXPECT_TRUE(start({"--nativeDecodingEnabled=false"})) << log();
    EXPECT_TRUE(zul::g_SupportedEncodings.empty());
    EXPECT_FALSE(logged("giving up"));
}

TEST_F(Startup, UnenterableApplicationDirectoryStopsTheStartUp) {
    appDir = dir.path() + "/missing/Contents/MacOS/";
    EXPECT_FALSE(start({})) << log();
    EXPECT_TRUE(logged("Can't change current directory to " + appDir + ", err 'No such file or directory'"))
        << log();
    EXPECT_TRUE(handlerInstalled());
    EXPECT_FALSE(logged("Registering"));
}

// The program entry wires the shell to the native client: a server address
// the shell settles reaches the native connection as its host, in ASCII
// form, and a refused one changes nothing.
TEST(ShellHandOver, SettledServerHostReachesTheNativeClient) {
    zul::NativeClient::connectToShell();
    QString error;
    ASSERT_TRUE(setCurrentServerURL(QString::fromUtf8("https://b\xC3\xBC"
                                                      "cher.example:8443/x"),
                                    error));
    EXPECT_EQ(zul::NativeClient::getServer(), "xn--bcher-kva.example");
    EXPECT_FALSE(setCurrentServerURL(std::string("ftp://other.example/"), error));
    EXPECT_EQ(zul::NativeClient::getServer(), "xn--bcher-kva.example");
}

} // namespace
