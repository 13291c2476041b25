// The USB module library and the sharing server role, against the test
// module (tests/support/virtualhere) and copies of a stand-in program in
// the sharing software's bundle layout below a temporary install root:
// loading only from the application directory and with local symbols, the
// version rule, each missing export, the module's log lines, the server
// start and stop, and the server configuration file.
#include "common/config/ZulBaseRunConfig.h"
#include "common/system/ZulExternalCmd.h"
#include "common/system/ZulFileAccess.h"
#include "common/virtualhere/VHProxySupport.h"
#include "common/virtualhere/VHSupport.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"
#include "support/VHTestSupport.h"

#include <Poco/File.h>
#include <Poco/Message.h>
#include <Poco/RegularExpression.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#ifndef VH_MODULE_PROBE
// The probe program's path comes from the build; if it is not defined, the child's execl fails,
// the child exits with status 4, and probe returns an empty string.
#define VH_MODULE_PROBE ""
#endif

using zul::VHSupport;

namespace {

// These are Poco's numeric priorities, so kError is 3 and kCritical is 2, the same numbers used in
// the levels table in InitialisesTheServerRoleOnce.
constexpr int kInformation = Poco::Message::PRIO_INFORMATION;
constexpr int kWarning = Poco::Message::PRIO_WARNING;
constexpr int kError = Poco::Message::PRIO_ERROR;
constexpr int kCritical = Poco::Message::PRIO_CRITICAL;

// Each test gets a fresh temp dir and home. HOME points at that home, FAKE_VH_RECORD names the
// file whose lines calls() reads back, and the install root is the temp Applications dir that
// installServer fills.
class VHModule : public ::testing::Test {
protected:
    void SetUp() override {
        // HOME ends in a slash, and the expected server file paths below are built the same way,
        // as home path plus slash plus file name.
        setenv("HOME", (home.path() + "/").c_str(), 1);
        record = tmp.file("module.record");
        setenv("FAKE_VH_RECORD", record.c_str(), 1);
        root = tmp.makeDir("Applications");
        // The log path goes into the temp dir, so the logger set up through the module writes
        // nowhere outside the test.
        zul::ZulBaseRunConfig::setLogPathForTesting(tmp.makeDir("logs"));
        config.loadXml("vh.xml",
                       "<Client><VirtualHere><InstallRoot>" + root + "</InstallRoot></VirtualHere></Client>");
        // Every test starts from the complete module; the export tests swap in a variant with
        // useModule afterwards.
        useModule("full");
    }
    void TearDown() override {
        // The FAKE_VH_* controls are process environment, so they must be cleared or a version or
        // result override would carry into the next test.
        for (const char* name : {"FAKE_VH_RECORD", "FAKE_VH_VERSION", "FAKE_VH_INIT_RESULT",
                                 "FAKE_VH_START_RESULT", "FAKE_VH_STOP_RESULT"}) {
            unsetenv(name);
        }
        // runServer sets gAppPath, so it is cleared here so later tests start without it.
        zul::gAppPath.clear();
    }

    void useModule(const std::string& variant) {
        // The module is chosen only through application.dir. Pointing it at a variant's directory
        // changes which library loadLib opens, as TheModuleComesOnlyFromTheApplicationDirectory
        // shows.
        config.layered().setString("application.dir", zultest::vhModuleDir(variant));
    }

    // The sharing server program, an executable copy of the stand-in.
    std::string installServer(mode_t mode = 0755) {
        // This bundle path below the install root is where initVHSupport looks for the server
        // program. A copy with mode 0644 makes it fail the executable check.
        std::string dir = tmp.makeDir("Applications/KestovaServerUniversal.app/Contents/MacOS");
        return zultest::copyProgram(zultest::standInProgram(), dir, "vhusbdosx", mode);
    }

    // Starts the installed server copy; ended by pid with the command.
    void runServer(const std::string& path) {
        // The command object is kept in the fixture, so the child process stays alive for the rest
        // of the test.
        server = std::make_unique<zul::ZulExternalCmd>();
        // The launcher starts programs only from permitted places: the
        // sharing software's bundles below its install root are.
        zul::setUSBSoftwareRoot(root);
        zul::gAppPath = tmp.makeDir("app") + "/";
        FILE* out = server->openPipe("test", path, {"hang"}, nullptr, false);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(zultest::readLine(out), "ready\n");
    }

    // Each call is one line in the record file. Arguments follow the call name, separated by tabs,
    // as in the vhsInit line below.
    std::vector<std::string> calls() { return zultest::splitLines(zultest::readFile(record)); }

    zultest::TempDir tmp;
    zultest::TempDir home;
    zultest::ScopedConfig config;
    std::string record;
    std::string root;
    std::unique_ptr<zul::ZulExternalCmd> server;
};

// One initVHSupport call in the server role does three things: it asks the module for its version,
// hooks the module's logger to the client log, and calls vhsInit with the program, configuration
// and log paths. A second call adds nothing.
TEST_F(VHModule, InitialisesTheServerRoleOnce) {
    std::string program = installServer();
    // 14.0.7 passes because only major and minor are compared against the required 14.0.
    setenv("FAKE_VH_VERSION", "14.0.7", 1);
    zultest::ScopedLogCapture capture;
    // false selects the server role; the second argument plays no part in the checks that follow.
    VHSupport::initVHSupport(false, "/ignored");

    EXPECT_TRUE(zul::g_bVirtualHereCurrentlyEnabled.load()) << capture.channel().dump();
    EXPECT_EQ(VHSupport::errorCode(), 0);
    EXPECT_EQ(VHSupport::getLibraryVersion(), "14.0.7");
    EXPECT_TRUE(VHSupport::libIsCompatible(VHSupport::getLibraryVersion()));
    EXPECT_EQ(VHSupport::vhStateToString(), "stopped");
    const std::string path = zultest::vhModuleDir("full") + "/libVirtualHereServer.so";
    EXPECT_TRUE(capture.channel().contains("Loaded library: " + path + ", version 14.0.7", kInformation));
    EXPECT_TRUE(capture.channel().contains("VHSupport: VH server installation ok, stopped"));
    EXPECT_TRUE(capture.channel().contains("VHSupport: Initialized"));

    // The module's lines land at the level of the callback it used.
    const std::pair<const char*, int> levels[] = {{"trace", 8},    {"debug", 7},   {"information", 6},
                                                  {"notice", 5},   {"warning", 4}, {"error", 3},
                                                  {"critical", 2}, {"fatal", 1}};
    for (const auto& level : levels) {
        EXPECT_EQ(capture.channel().count(std::string("fakevh: ") + level.first, level.second), 1u)
            << level.first;
    }
    const std::string homeDir = home.path() + "/";
    // The order matters: the version is asked before the logger is hooked up, and vhsInit comes
    // last, with both files in HOME.
    EXPECT_EQ(calls(), (std::vector<std::string>{"vhLibraryVersion", "zulLibLoggerInit",
                                                 "vhsInit\t" + program + "\t" + homeDir + "vhserver.cnf\t" +
                                                     homeDir + "vhserver.log"}));

    // Once per process, whatever role the next call asks for.
    VHSupport::initVHSupport(true, "");
    // Three recorded calls, the same as before, so the true-role call reached the module not at
    // all.
    EXPECT_EQ(calls().size(), 3u);
}

// If a copy of the server program is already running, the state reads "running" instead of
// "stopped".
TEST_F(VHModule, ARunningServerProgramIsRecorded) {
    std::string program = installServer();
    runServer(program);
    zultest::ScopedLogCapture capture;
    VHSupport::initVHSupport(false, "");
    EXPECT_EQ(VHSupport::vhStateToString(), "running");
    EXPECT_TRUE(capture.channel().contains("VHSupport: VH server installation ok, running"));
}

TEST_F(VHModule, DisabledForwardingLoadsNothing) {
    // With Enabled false, initVHSupport stops before loading anything: error code 1, an empty
    // record and no loaded library.
    config.loadXml("off.xml", "<Client><VirtualHere><Enabled>false</Enabled></VirtualHere></Client>");
    VHSupport::initVHSupport(false, "");
    EXPECT_FALSE(zul::g_bVirtualHereCurrentlyEnabled.load());
    EXPECT_EQ(VHSupport::errorCode(), 1);
    EXPECT_EQ(VHSupport::errorMsg(), "VirtualHere integration is not enabled");
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(VHSupport::libVirtualHere().isLoaded());
}

TEST_F(VHModule, AServerProgramThatCannotRunSwitchesForwardingOff) {
    // A copy without execute bits gives error code 4 and two error lines, and switches forwarding
    // off.
    std::string program = installServer(0644);
    zultest::ScopedLogCapture capture;
    VHSupport::initVHSupport(false, "");
    EXPECT_FALSE(zul::g_bVirtualHereCurrentlyEnabled.load());
    EXPECT_EQ(VHSupport::errorCode(), 4);
    EXPECT_EQ(VHSupport::errorMsg(), "Can't find or execute '" + program + "'");
    EXPECT_TRUE(
        capture.channel().contains("VHSupport: VirtualHere server '" + program + "' not executable", kError));
    EXPECT_TRUE(capture.channel().contains("VHSupport: Disabling VirtualHere integration", kError));
}

TEST_F(VHModule, TheModuleKeepsItsSymbolsToItself) {
    zul::vhInitializeConfig();
    // loadLib can run without initVHSupport once vhInitializeConfig has read the settings.
    ASSERT_TRUE(VHSupport::loadLib(false));
    // The command entry point is kept for the client role.
    VHExecFn exec = VHSupport::vhcExecFunction();
    ASSERT_NE(exec, nullptr);
    char* reply = nullptr;
    // The reply is heap text released with free. Its leading "<" is the only part of its shape
    // checked here.
    EXPECT_NE(exec("GET CLIENT STATE", &reply, false), 0);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(std::string(reply).compare(0, 1, "<"), 0);
    free(reply);
    // dlsym on RTLD_DEFAULT finding none of the exports shows the module's symbols were not added
    // to the global namespace.
    for (const char* name : {"vhLibraryVersion", "vhcExec", "vhsStart", "zulLibLoggerInit"}) {
        EXPECT_EQ(dlsym(RTLD_DEFAULT, name), nullptr) << name << " leaked into the global namespace";
    }
}

// Each case holds the version string given to libIsCompatible, the expected answer, and the exact
// error lines, in order.
struct VersionCase {
    const char* version;
    bool compatible;
    std::vector<std::string> lines;
};

// Worked cases: 14.1.0 differs in minor, so it logs "Installed version: 14.1" against 14.0.
// "14.0", which has no third part, counts as undeterminable. "14.." logs installed "14.", which
// fails as a mismatch.
TEST_F(VHModule, TheVersionRuleComparesMajorAndMinor) {
    const std::vector<VersionCase> cases = {
        {"14.0.7", true, {}},
        {"14.0.0", true, {}},
        {"14.1.0",
         false,
         {"Orvale Client USB Module version mismatch", "   Installed version:  14.1",
          "   Required version:   14.0", "USB support disabled"}},
        {"15.0.0",
         false,
         {"Orvale Client USB Module version mismatch", "   Installed version:  15.0",
          "   Required version:   14.0", "USB support disabled"}},
        {"14.0", false, {"Can't determine library version, disabling USB support"}},
        {"", false, {"Can't determine library version, disabling USB support"}},
        {"LIB_NOT_LOADED", false, {"Can't determine library version, disabling USB support"}},
        {"14..",
         false,
         {"Orvale Client USB Module version mismatch", "   Installed version:  14.",
          "   Required version:   14.0", "USB support disabled"}},
    };
    for (const VersionCase& c : cases) {
        zul::g_bVirtualHereCurrentlyEnabled.store(true);
        zultest::ScopedLogCapture capture;
        EXPECT_EQ(VHSupport::libIsCompatible(c.version), c.compatible) << c.version;
        std::vector<std::string> logged;
        for (const zultest::CapturedLine& line : capture.channel().lines()) {
            // Every line logged by the rule is at error priority, including the indented detail
            // lines.
            EXPECT_EQ(line.priority, kError) << line.text;
            logged.push_back(line.text);
        }
        EXPECT_EQ(logged, c.lines) << c.version;
        EXPECT_EQ(zul::g_bVirtualHereCurrentlyEnabled.load(), c.compatible) << c.version;
    }
    // A fitting version does not switch forwarding back on.
    zul::g_bVirtualHereCurrentlyEnabled.store(false);
    // With the flag already off, even an exact 14.0.0 is reported incompatible.
    EXPECT_FALSE(VHSupport::libIsCompatible("14.0.0"));
    // This test loads no module, so the version getter answers its not-loaded value.
    EXPECT_EQ(VHSupport::getLibraryVersion(), "LIB_NOT_LOADED") << "nothing loaded";
}

// Each entry names a module variant lacking one export, that symbol, and whether loadLib still
// succeeds without it.
struct MissingExport {
    const char* variant;
    const char* symbol;
    bool loads;
};

// This makes gtest print the variant name for a failing parameter instead of raw bytes.
void PrintTo(const MissingExport& m, std::ostream* os) {
    *os << m.variant;
}

class VHModuleExports : public VHModule, public ::testing::WithParamInterface<MissingExport> {};

// Each missing symbol is named in an error line. Only a missing vhsInit still lets the module
// load, and it adds a warning about the failed server initialisation.
TEST_P(VHModuleExports, AMissingExportIsNamed) {
    const MissingExport& m = GetParam();
    installServer();
    useModule(m.variant);
    zultest::ScopedLogCapture capture;
    zul::vhInitializeConfig();
    EXPECT_EQ(VHSupport::loadLib(false), m.loads);
    EXPECT_TRUE(capture.channel().contains(std::string("Can't find symbol: ") + m.symbol, kError))
        << capture.channel().dump();
    if (std::string(m.symbol) == "vhLibraryVersion") {
        EXPECT_EQ(VHSupport::getLibraryVersion(), "LIB_NOT_LOADED");
    }
    if (std::string(m.symbol) == "vhsInit") {
        EXPECT_TRUE(capture.channel().contains(
            "VHSupport: Initialising the VirtualHere USB Server in the module failed", kWarning));
    }
    // The module stays loaded: a later call answers at once.
    EXPECT_TRUE(VHSupport::loadLib(false));
}

TEST_P(VHModuleExports, TheInitialisationSaysWhatIsMissing) {
    const MissingExport& m = GetParam();
    installServer();
    useModule(m.variant);
    VHSupport::initVHSupport(false, "");
    // The forwarding flag after initVHSupport follows the load result. A failed load reports code
    // 1 with the not-found message.
    EXPECT_EQ(zul::g_bVirtualHereCurrentlyEnabled.load(), m.loads);
    if (!m.loads) {
        EXPECT_EQ(VHSupport::errorCode(), 1);
        EXPECT_EQ(VHSupport::errorMsg(), "VirtualHere USB module not found");
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, VHModuleExports,
                         ::testing::Values(MissingExport{"no-version", "vhLibraryVersion", false},
                                           MissingExport{"no-logger", "zulLibLoggerInit", false},
                                           MissingExport{"no-vhsinit", "vhsInit", true},
                                           MissingExport{"no-vhcexec", "vhcExec", false}),
                         [](const ::testing::TestParamInfo<MissingExport>& info) {
                             std::string name = info.param.variant;
                             // gtest parameter names must not contain '-', so the first hyphen is
                             // removed, e.g. "no-version" becomes "noversion". Each variant has
                             // exactly one hyphen.
                             name.erase(name.find('-'), 1);
                             return name;
                         });

// Runs the probe with the library search path, the working directory and
// the application directory given; answers its line.
std::string probe(const std::string& searchPath, const std::string& workDir, const std::string& appDir) {
    int fds[2];
    if (pipe(fds) != 0) {
        return "pipe failed";
    }
    pid_t pid = fork();
    if (pid == 0) {
        // The probe's stdout goes to the pipe. Both original ends are closed in the child, so only
        // the duplicated descriptor holds the write side.
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        if (chdir(workDir.c_str()) != 0) {
            // Exit codes 3 (chdir failed) and 4 (exec failed) tell the two failures apart. In both
            // cases the parent reads an empty string.
            _exit(3);
        }
        setenv("LD_LIBRARY_PATH", searchPath.c_str(), 1);
        execl(VH_MODULE_PROBE, VH_MODULE_PROBE, appDir.c_str(), static_cast<char*>(nullptr));
        _exit(4);
    }
    // The parent closes its write end; otherwise readAll would never see end of file after the
    // child exits.
    close(fds[1]);
    std::string out = zultest::readAll(fds[0]);
    close(fds[0]);
    int status = 0;
    // If the child cannot be reaped, it is killed so no stray probe outlives the test.
    if (!zultest::reapChild(pid, status)) {
        zultest::killChild(pid);
    }
    return out;
}

TEST_F(VHModule, TheModuleComesOnlyFromTheApplicationDirectory) {
    const std::string moduleDir = zultest::vhModuleDir("full");
    const std::string empty = tmp.makeDir("empty");
    // Neither the working directory nor the search path holds what the
    // application directory lacks.
    EXPECT_EQ(probe(moduleDir, moduleDir, "-"), "loaded=0 mapped=0 visible=0 version=LIB_NOT_LOADED\n");
    // "." fails even with the module in the working directory, so a relative application directory
    // does not resolve to it.
    EXPECT_EQ(probe(moduleDir, moduleDir, "."), "loaded=0 mapped=0 visible=0 version=LIB_NOT_LOADED\n");
    EXPECT_EQ(probe(moduleDir, moduleDir, empty), "loaded=0 mapped=0 visible=0 version=LIB_NOT_LOADED\n");
    // Only an application directory holding the module loads it, and visible=0 shows its symbols
    // still stay out of the global namespace.
    EXPECT_EQ(probe("", empty, moduleDir), "loaded=1 mapped=1 visible=0 version=14.0.0\n");

    zultest::ScopedLogCapture capture;
    config.layered().setString("application.dir", empty);
    zul::vhInitializeConfig();
    EXPECT_FALSE(VHSupport::loadLib(false));
    EXPECT_TRUE(capture.channel().contains(
        "USB Forwarding disabled.  Server USB Module is required to enable this feature.", kInformation));
    // After a failed load, libPath still reports the path that was tried.
    EXPECT_EQ(VHSupport::libPath(), empty + "/libVirtualHereServer.so");
}

TEST_F(VHModule, TheServerStartsAndStopsThroughTheModule) {
    std::string program = installServer();
    VHSupport::initVHSupport(false, "");
    ASSERT_TRUE(zul::g_bVirtualHereCurrentlyEnabled.load());
    {
        zultest::ScopedLogCapture capture;
        // Starting before the configuration file exists fails with code 9 and logs the same text
        // at error level.
        EXPECT_FALSE(VHSupport::startVHServer()) << "no configuration file yet";
        EXPECT_EQ(VHSupport::errorCode(), 9);
        EXPECT_EQ(VHSupport::errorMsg(), "Can't start VirtualHere USB Server, config file not created");
        EXPECT_TRUE(capture.channel().contains(
            "VHSupport: Can't start VirtualHere USB Server, config file not created", kError));
    }
    ASSERT_TRUE(VHSupport::createVHServerConfigFile());
    EXPECT_TRUE(VHSupport::startVHServer());
    EXPECT_EQ(calls().back(), "vhsStart");

    runServer(program);
    // A result of 0 makes the test module's start and stop fail, so both calls below return false
    // and log their failures.
    setenv("FAKE_VH_START_RESULT", "0", 1);
    setenv("FAKE_VH_STOP_RESULT", "0", 1);
    zultest::ScopedLogCapture capture;
    // The record size is taken first, so only the calls made by this start are compared.
    size_t before = calls().size();
    EXPECT_FALSE(VHSupport::startVHServer());
    std::vector<std::string> all = calls();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
              (std::vector<std::string>{"vhsStop", "vhsStart"}))
        << "a running server is stopped first";
    EXPECT_TRUE(capture.channel().contains("VirtualHere USB Server currently running.  Restarting it"));
    EXPECT_TRUE(capture.channel().contains("VHSupport: Can't start VirtualHere server"));
    EXPECT_FALSE(VHSupport::stopVHServer());
    EXPECT_TRUE(capture.channel().contains("VHSupport: Can't stop VirtualHere server"));

    zul::g_bVirtualHereCurrentlyEnabled.store(false);
    // With the flag off, start and stop each refuse with a critical line naming the method.
    EXPECT_FALSE(VHSupport::startVHServer());
    EXPECT_FALSE(VHSupport::stopVHServer());
    EXPECT_TRUE(capture.channel().contains("VHSupport::startVHServer: VirtualHere not enabled", kCritical));
    EXPECT_TRUE(capture.channel().contains("VHSupport::stopVHServer: VirtualHere not enabled", kCritical));
}

// The file has ServerName and TCPPort from the settings, two fixed options, a blank line, then six
// hook lines. Each hook runs the helper with its event name and quoted placeholders. The file mode
// is 0600.
TEST_F(VHModule, TheServerConfigurationFileHasItsElevenLines) {
    // The hooks start the helper from the working directory, which the
    // start-up makes the application directory.
    const std::string appDir = tmp.makeDir("app");
    // Only the helper's existence at this path is checked; its contents are never run here.
    zultest::writeFile(appDir + "/vhproxy", "", 0755);
    ASSERT_EQ(chdir(appDir.c_str()), 0);
    config.loadXml("name.xml",
                   "<Client><VirtualHere><ServerName>Box-1</ServerName><ServerPort>17999</ServerPort>"
                   "</VirtualHere></Client>");
    zul::vhInitializeConfig();
    zultest::ScopedLogCapture capture;
    ASSERT_TRUE(VHSupport::createVHServerConfigFile());

    const std::string path = home.path() + "/vhserver.cnf";
    const std::string h = appDir + "/vhproxy";
    // The four device hooks share these literal $NAME$ placeholders. The client hooks use client
    // IP and connection id, and the disconnect hook adds a reason.
    const std::string device = R"( "$ADDRESS$" "$PRODUCT_ID$" "$VENDOR_ID$" "$DEVPATH$")";
    EXPECT_EQ(zultest::readFile(path),
              "ServerName=Box-1\n"
              "TCPPort=17999\n"
              "MinimizeOnStart=1\n"
              "UseAVAHI=0\n"
              "\n"
              "onBind=" +
                  h + " onBind" + device + "\n" + "onEnumeration=" + h + " onEnumeration" + device + "\n" +
                  "onUnbind=" + h + " onUnbind" + device + "\n" + "onDeviceUnplug=" + h + " onDeviceUnplug" +
                  device + "\n" + "onClientConnect=" + h +
                  R"( onClientConnect "$CLIENT_IP$" "$CONNECTION_ID$")" + "\n" + "onClientDisconnect=" + h +
                  R"( onClientDisconnect "$CLIENT_IP$" "$CONNECTION_ID$" "$REASON$")" + "\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Masking with 0777 compares the permission bits only, not the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(capture.channel().contains("VHSupport: Created VirtualHere server config file: " + path));
    EXPECT_FALSE(capture.channel().contains("Can't find vhproxy"));

    // Without the helper beside it: a warning, and the file all the same.
    Poco::File(appDir + "/vhproxy").remove();
    // Without the helper the file is still written, with hooks pointing at the same missing path,
    // and a warning is logged.
    EXPECT_TRUE(VHSupport::createVHServerConfigFile());
    EXPECT_TRUE(capture.channel().contains("VHSupport: Can't find vhproxy at " + h, kWarning));
}

TEST_F(VHModule, TheServerConfigurationFileIsNeverWrittenThroughALink) {
    zul::vhInitializeConfig();
    const std::string elsewhere = tmp.file("elsewhere");
    zultest::writeFile(elsewhere, "keep\n", 0600);
    const std::string path = home.path() + "/vhserver.cnf";
    // With a link at the configuration path, creating fails with code 13 and the link's target
    // keeps its content. Reading through the link is refused with the same code.
    ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
    zultest::ScopedLogCapture capture;
    EXPECT_FALSE(VHSupport::createVHServerConfigFile());
    EXPECT_EQ(VHSupport::errorCode(), 13);
    EXPECT_EQ(VHSupport::errorMsg(), "Can't write VirtualHere server config to " + path);
    EXPECT_EQ(zultest::readFile(elsewhere), "keep\n");

    EXPECT_FALSE(VHSupport::parseVHServerConfigFile(path)) << "nor read through one";
    EXPECT_EQ(VHSupport::errorCode(), 13);
    EXPECT_EQ(VHSupport::errorMsg(), "Can't open existing VirtualHere server config at '" + path + "'");
}

TEST_F(VHModule, TheServerNameComesFromAnExistingFileOrIsMadeNew) {
    zul::vhInitializeConfig();
    // A new name is "MacOS-" plus eight lowercase hex digits; three draws must all fit this
    // pattern.
    const Poco::RegularExpression newName("^MacOS-[0-9a-f]{8}$");
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(newName.match(VHSupport::createNewVHServerName()));
    }
    struct Case {
        const char* content;
        const char* name; // nullptr: a new one
    };
    // Only the first ServerName line counts, trimmed of spaces and a trailing CR, e.g. "  Box-1
    // \r" becomes "Box-1". A blank first one gives a new name instead of falling through to the
    // second, and so does having no ServerName line at all.
    const Case cases[] = {
        {"TCPPort=1\nServerName=  Box-1 \r\n", "Box-1"},
        {"ServerName=Box-2\nServerName=Box-3\n", "Box-2"},
        {"ServerName=   \r\nServerName=Box-3\n", nullptr},
        {"TCPPort=1\n", nullptr},
    };
    for (const Case& c : cases) {
        const std::string path = tmp.file("server.cnf");
        zultest::writeFile(path, c.content, 0600);
        // The name is reset, so each case's result comes from parsing alone.
        zul::s_sVirtualHereServerName.setString("");
        EXPECT_TRUE(VHSupport::parseVHServerConfigFile(path));
        const std::string name = zul::s_sVirtualHereServerName.get();
        if (c.name != nullptr) {
            EXPECT_EQ(name, c.name) << c.content;
        } else {
            EXPECT_TRUE(newName.match(name)) << name;
        }
    }

    // An empty setting takes the name of the file that is rewritten.
    zultest::writeFile(home.path() + "/vhserver.cnf", "ServerName=Kept\n", 0600);
    zul::s_sVirtualHereServerName.setString("");
    // Rewriting with an empty setting reads the existing file first, so "Kept" stays as its first
    // line.
    ASSERT_TRUE(VHSupport::createVHServerConfigFile());
    EXPECT_EQ(zultest::splitLines(zultest::readFile(home.path() + "/vhserver.cnf")).at(0), "ServerName=Kept");
}

} // namespace
