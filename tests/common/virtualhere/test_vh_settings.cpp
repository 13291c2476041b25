// The USB settings and where the sharing programs and their files are:
// registration (once, in order), the forwarding switch, the port range, the
// install root, both branches of the server and client program paths (with
// the client advice logged once), and the configuration and log paths.
#include "common/config/ZulBaseRunConfig.h"
#include "common/system/ZulFileAccess.h"
#include "common/virtualhere/VHSupport.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"

#include <Poco/File.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using zul::VHSupport;

namespace {

constexpr int kError = Poco::Message::PRIO_ERROR;
constexpr int kWarning = Poco::Message::PRIO_WARNING;

class VHSettings : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", (home.path() + "/").c_str(), 1);
        // Off until the settings are read, as in a new process.
        zul::g_bVirtualHereCurrentlyEnabled.store(false);
    }

    // An install root below the test's directory, given by the setting.
    std::string useInstallRoot() {
        std::string root = tmp.makeDir("Applications");
        config.loadXml("root.xml",
                       "<Client><VirtualHere><InstallRoot>" + root + "</InstallRoot></VirtualHere></Client>");
        zul::vhInitializeConfig();
        return root;
    }

    // The settings register and read their values anew in every case.
    zultest::ScopedRegistryReset registry;
    zultest::TempDir tmp;
    zultest::TempDir home;
    zultest::ScopedConfig config;
};

TEST_F(VHSettings, RegistersItsEntriesOnceInOrderAndSetsTheSwitch) {
    EXPECT_FALSE(zul::g_bVirtualHereCurrentlyEnabled.load()) << "off until the settings are read";
    zul::vhInitializeConfig();
    zul::vhInitializeConfig();
    std::vector<std::string> keys;
    for (zul::ConfigEntry* entry : zul::ZulBaseConfig::getConfigEntries()) {
        keys.push_back(entry->name());
    }
    const std::vector<std::string> expected = {
        "Client.VirtualHere.Enabled",         "Client.VirtualHere.AllowGuestConnections",
        "Client.VirtualHere.Debug.Enabled",   "Client.VirtualHere.ServerName",
        "Client.VirtualHere.CreateServerLog", "Client.VirtualHere.ClientPort",
        "Client.VirtualHere.ServerPort",      "Client.VirtualHere.InstallRoot"};
    EXPECT_EQ(keys, expected) << "CreateClientLog and IgnoreVersionMismatch are not registered here";
    EXPECT_TRUE(zul::g_bVirtualHereCurrentlyEnabled.load());
    EXPECT_EQ(zul::getUSBSoftwareRoot(), "/Applications");
}

TEST_F(VHSettings, TheSwitchFollowsTheSettingAndItsForcedOffState) {
    config.loadXml("off.xml", "<Client><VirtualHere><Enabled>false</Enabled></VirtualHere></Client>");
    zul::vhInitializeConfig();
    EXPECT_FALSE(zul::g_bVirtualHereCurrentlyEnabled.load());

    zul::s_bVirtualHereConfigEnabled.set(true);
    zul::s_bVirtualHereConfigEnabled.setForcedOff(true);
    zul::vhInitializeConfig();
    EXPECT_FALSE(zul::g_bVirtualHereCurrentlyEnabled.load());
    zul::s_bVirtualHereConfigEnabled.setForcedOff(false);
    zul::vhInitializeConfig();
    EXPECT_TRUE(zul::g_bVirtualHereCurrentlyEnabled.load());
}

TEST_F(VHSettings, PortsAreSixteenBitPortNumbers) {
    struct Case {
        const char* file;
        int server;
        int client;
        const char* warning;
    };
    const Case cases[] = {
        {"<ServerPort>65535</ServerPort><ClientPort>1</ClientPort>", 65535, 1, nullptr},
        {"<ServerPort>65536</ServerPort>", 17570, 17574, "ServerPort value '65536' is set too high."},
        {"<ClientPort>0</ClientPort>", 17570, 17574, "ClientPort value '0' is set too low."},
    };
    for (const Case& c : cases) {
        zultest::ScopedConfig local;
        local.loadXml("ports.xml", std::string("<Client><VirtualHere>") + c.file + "</VirtualHere></Client>");
        zultest::ScopedLogCapture capture;
        zul::ConfigIntValue server("Client.VirtualHere.ServerPort", 17570, 1, 65535, 2, 8);
        zul::ConfigIntValue client("Client.VirtualHere.ClientPort", 17574, 1, 65535, 1, 8);
        EXPECT_EQ(server.get(), c.server) << c.file;
        EXPECT_EQ(client.get(), c.client) << c.file;
        if (c.warning != nullptr) {
            EXPECT_TRUE(capture.channel().contains(c.warning, kWarning)) << capture.channel().dump();
        }
    }
    config.install();
    zul::vhInitializeConfig();
    EXPECT_FALSE(zul::s_iVirtualHereServerPortNumber.setString("65536"));
    EXPECT_TRUE(zul::s_iVirtualHereServerPortNumber.setString("65535"));
    EXPECT_EQ(zul::s_iVirtualHereServerPortNumber.get(), 65535);
}

TEST_F(VHSettings, TheServerProgramIsInTheFirstBundleThatExists) {
    std::string root = useInstallRoot();
    EXPECT_EQ(zul::getUSBSoftwareRoot(), root);
    EXPECT_EQ(zul::vhServerPath(), root + "/VirtualHereServer.app/Contents/MacOS/vhusbdosx");
    tmp.makeDir("Applications/KestovaServerUniversal.app/Contents/MacOS");
    EXPECT_EQ(zul::vhServerPath(), root + "/KestovaServerUniversal.app/Contents/MacOS/vhusbdosx");
}

// The OS version is read once per process, so each case runs in a fresh
// copy of the test process with its own ORVALE_OS_VERSION.
std::string clientPathInChild(const std::string& osVersion, int calls, const std::string& makeBetween = "") {
    return zultest::runInChild([&] {
        setenv("ORVALE_OS_VERSION", osVersion.c_str(), 1);
        zultest::ScopedLogCapture capture;
        std::string result;
        for (int i = 0; i < calls; ++i) {
            if (i == 1 && !makeBetween.empty()) {
                Poco::File(makeBetween).createDirectories();
            }
            result += zul::vhClientPath() + "\n";
        }
        for (const zultest::CapturedLine& line : capture.channel().lines()) {
            result += std::to_string(line.priority) + " " + line.text + "\n";
        }
        return result;
    });
}

TEST_F(VHSettings, TheClientProgramOnReleasesTwelveAndLater) {
    std::string root = useInstallRoot();
    const std::string older = root + "/VirtualHere.app/Contents/MacOS/VirtualHere";
    const std::string universal = root + "/VirtualHereUniversal.app/Contents/MacOS/VirtualHereUniversal";

    // Neither installed: the older path, and nothing to explain, also later.
    EXPECT_EQ(clientPathInChild("12.0", 2, root + "/VirtualHere.app/Contents/MacOS"),
              older + "\n" + older + "\n");

    // Only the older one: its path, and the advice once.
    const std::string advice = std::to_string(kError) + " ";
    const std::string expectedLines =
        advice +
        "USB Forwarding is disabled because 'VirtualHere' is deprecated and must be replaced with "
        "'VirtualHereUniversal' for MacOS Monterey and later.\n" +
        advice + "Enable USB Forwarding by installing the newer 'VirtualHereUniversal':\n" + advice +
        "1. Use a Finder window to open the Applications folder\n" + advice +
        "2. Right-click on orvale-client and select 'Show Package Contents'\n" + advice +
        "3. Open 'Contents' and then 'Resources'\n" + advice +
        "4. Open the VirtualHereUniversal dmg by double-clicking on 'VirtualHereUniversal.dmg'\n" + advice +
        "5. Drag the 'VirtualHereUniversal' into the Applications folder\n" + advice +
        "6. Move the deprecated 'VirtualHere' application to the Trash\n";
    EXPECT_EQ(clientPathInChild("12.0", 3), older + "\n" + older + "\n" + older + "\n" + expectedLines);

    // The universal one: its path, nothing logged; before release 12 the
    // older one is used whatever is installed.
    tmp.makeDir("Applications/VirtualHereUniversal.app/Contents/MacOS");
    EXPECT_EQ(clientPathInChild("12.0", 1), universal + "\n");
    EXPECT_EQ(clientPathInChild("11.6", 1), older + "\n");
}

TEST_F(VHSettings, ConfigurationAndLogFilesOfBothRoles) {
    zultest::TempDir logs;
    zul::ZulBaseRunConfig::setLogPathForTesting(logs.path());
    const std::string homeDir = home.path() + "/";
    config.loadXml("logs.xml", "<Client><VirtualHere><CreateServerLog>false</CreateServerLog>"
                               "<CreateClientLog>false</CreateClientLog></VirtualHere></Client>");
    zul::vhInitializeConfig();

    // The paths are worked out once per process, so they are asked for in a
    // fresh copy of the test process, one line each.
    const std::string answers = zultest::runInChild([] {
        std::string out = VHSupport::getVHServerLogFilePath() + "\n" + VHSupport::getVHClientLogFilePath() +
                          "\n" + VHSupport::getVHServerConfigFilePath() + "\n" +
                          VHSupport::getVHClientConfigFilePath() + "\n" +
                          zul::ZulBaseRunConfig::configPath() + "\n";
        // The setting is read on every request.
        zul::s_bVirtualHereCreateServerLog.set(true);
        zul::s_bVirtualHereCreateClientLog.set(true);
        return out + VHSupport::getVHServerLogFilePath() + "\n" + VHSupport::getVHClientLogFilePath() + "\n";
    });
    const std::vector<std::string> paths = zultest::splitLines(answers);
    ASSERT_EQ(paths.size(), 7u) << answers;
    EXPECT_EQ(paths[0], "") << "no log while the setting is off";
    EXPECT_EQ(paths[1], "");
    EXPECT_EQ(paths[2], homeDir + "vhserver.cnf");
    EXPECT_EQ(paths[3], paths[4] + "vhclient.cnf");
    EXPECT_EQ(paths[5], homeDir + "vhserver.log");
    EXPECT_EQ(paths[6], logs.path() + "/vhclient.log");
}

} // namespace
