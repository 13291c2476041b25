// Log reports over the registry: configuration files, the dump of every
// registered setting and keys that no setting claims.
#include "common/config/ConfigValues.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

using zul::ZulBaseConfig;

namespace {
// Priorities as the capture channel records them, used to check each report's level.
constexpr int kWarning = 4;
constexpr int kDebug = 7;
constexpr int kTrace = 8;
} // namespace

TEST(ConfigDiagnostics, StartedWithoutConfigFile) {
    zultest::ScopedLogCapture capture;
    // Marking this one path as not loaded yields exactly two debug lines: the start without a
    // file, then the missing path.
    ZulBaseConfig::setConfigFileLoadedStatus("/home/u/orvale-client.xml", false);
    ZulBaseConfig::logConfigFiles();
    auto lines = capture.channel().lines();
    ASSERT_EQ(lines.size(), 2u) << capture.channel().dump();
    EXPECT_EQ(lines[0].text, "Started without config file");
    EXPECT_EQ(lines[0].priority, kDebug);
    EXPECT_EQ(lines[1].text, "Config file not found '/home/u/orvale-client.xml'");
    EXPECT_EQ(lines[1].priority, kDebug);
}

TEST(ConfigDiagnostics, LoadedFilesAtDebugMissingOnesAtTrace) {
    zultest::ScopedLogCapture capture;
    // Once a file is loaded, the "Started without" line is dropped and the missing file falls from
    // debug to trace level.
    ZulBaseConfig::setConfigFileLoadedStatus("/app/Resources/orvale-client.xml", true);
    ZulBaseConfig::setConfigFileLoadedStatus("/home/u/orvale-client.xml", false);
    ZulBaseConfig::logConfigFiles();
    EXPECT_TRUE(capture.channel().contains("Config file loaded: '/app/Resources/orvale-client.xml'", kDebug));
    EXPECT_TRUE(capture.channel().contains("Config file not found '/home/u/orvale-client.xml'", kTrace));
    EXPECT_FALSE(capture.channel().contains("Config file not found", kDebug));
    EXPECT_FALSE(capture.channel().contains("Started without config file"));
}

TEST(ConfigDiagnostics, DumpListsEveryRegisteredSetting) {
    zultest::ScopedLogCapture capture;
    zultest::ScopedConfig config;
    // A bound of -42 is left out of the dump. OnlyMax prints only its maximum, OnlyMin only its
    // minimum, and Both prints its range.
    zul::ConfigBoolValue flag("Client.Flag", false, 1, 0);
    zul::ConfigIntValue onlyMax("Client.OnlyMax", 4, -42, 32, 2, 0);
    zul::ConfigIntValue onlyMin("Client.OnlyMin", 4, 1, -42, 1, 0);
    zul::ConfigIntValue both("Client.Both", 4, 1, 32, 6, 0);
    zul::ConfigStringValue mode("Client.openGLRenderMode", "normal", {"normal", "quads"}, 1, 0);
    zul::ConfigStringValue free("Client.Free", "x", {}, 1, 0);
    for (zul::ConfigEntry* e :
         std::vector<zul::ConfigEntry*>{&flag, &onlyMax, &onlyMin, &both, &mode, &free}) {
        zul::ensureRegistered(e);
    }
    // Setting the flag makes its line show the current value true against the default false.
    ASSERT_TRUE(flag.set(true));
    capture.channel().clear();
    ZulBaseConfig::dumpVars();
    // Each setting gets one line with its name, current and default values, exposure and a number.
    // Its bounds or allowed values follow on indented lines. All lines come in the order
    // registered here and at debug level.
    std::vector<std::string> expected = {"Got Client.Flag true false 'not exposed' 3",
                                         "Got Client.OnlyMax 4 4 'exposed' 1",
                                         "  Max.: 32",
                                         "Got Client.OnlyMin 4 4 'not exposed' 1",
                                         "  Min.: 1",
                                         "Got Client.Both 4 4 'exposed' 1",
                                         "  Range [1 to 32]",
                                         "Got Client.openGLRenderMode normal normal 'not exposed' 0",
                                         "  Allowed value normal",
                                         "  Allowed value quads",
                                         "Got Client.Free x x 'not exposed' 0"};
    auto lines = capture.channel().lines();
    ASSERT_EQ(lines.size(), expected.size()) << capture.channel().dump();
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].text, expected[i]);
        EXPECT_EQ(lines[i].priority, kDebug);
    }
}

TEST(ConfigDiagnostics, UnclaimedKeysAreReported) {
    zultest::ScopedLogCapture capture;
    zultest::ScopedConfig config;
    config.loadXml("system.xml", "<Server>"
                                 "<Keyboard><Mappings>a=b</Mappings></Keyboard>"
                                 "<Known>1</Known>"
                                 "<Twin OS=\"MacOS\">1</Twin><Twin>2</Twin>"
                                 "<Log>x</Log>"
                                 "<Unknown>1</Unknown>"
                                 "<Empty/>"
                                 "</Server>"
                                 "<openSSL><client><x>1</x></client><server><y>1</y></server></openSSL>");
    // Known and both Twin elements, one of them carrying an OS attribute, are claimed by settings.
    // Empty holds only a setting below it. Keyboard.Mappings is not reported. That leaves exactly
    // three reports.
    zul::ConfigIntValue known("Server.Known", 0, -42, -42, 1, 0);
    zul::ConfigIntValue twin("Server.Twin", 0, -42, -42, 1, 0);
    zul::ConfigStringValue logLevel("Server.LogLevel", "", {}, 1, 0);
    zul::ConfigStringValue below("Server.Empty.Setting", "", {}, 1, 0);
    zul::ConfigStringValue serverY("openSSL.server.y", "", {}, 1, 0);
    for (zul::ConfigEntry* e : std::vector<zul::ConfigEntry*>{&known, &twin, &logLevel, &below, &serverY}) {
        zul::ensureRegistered(e);
    }
    capture.channel().clear();
    // Passing false reports the unclaimed openSSL client key. Passing true reports neither openSSL
    // key, claimed or not.
    ZulBaseConfig::logUnusedConfigVars(false);
    EXPECT_TRUE(capture.channel().contains("UNIDENTIFIED CONFIGURATION VALUE: Server.Unknown", kWarning));
    // "Server.Log" is not claimed by "Server.LogLevel".
    EXPECT_TRUE(capture.channel().contains("UNIDENTIFIED CONFIGURATION VALUE: Server.Log", kWarning));
    EXPECT_TRUE(capture.channel().contains("UNIDENTIFIED CONFIGURATION VALUE: openSSL.client.x", kWarning));
    EXPECT_EQ(capture.channel().count("UNIDENTIFIED"), 3u) << capture.channel().dump();

    capture.channel().clear();
    ZulBaseConfig::logUnusedConfigVars(true);
    EXPECT_FALSE(capture.channel().contains("openSSL.server.y"));
    EXPECT_FALSE(capture.channel().contains("openSSL.client.x"));
}

TEST(ConfigDiagnostics, MappingsAreNeverReportedAndNothingWithoutObject) {
    zultest::ScopedLogCapture capture;
    zultest::ScopedConfig config;
    config.loadXml("system.xml", "<Server><Keyboard><Mappings>a=b</Mappings></Keyboard></Server>");
    ZulBaseConfig::logUnusedConfigVars(false);
    EXPECT_FALSE(capture.channel().contains("UNIDENTIFIED"));
    // Once uninstalled there is no configuration object, and an unknown key loaded afterwards is
    // still not reported.
    config.uninstall();
    config.loadXml("more.xml", "<Server><Unknown>1</Unknown></Server>");
    ZulBaseConfig::logUnusedConfigVars(false);
    EXPECT_FALSE(capture.channel().contains("UNIDENTIFIED"));
}
