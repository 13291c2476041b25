// The sharing client role against the test module's scripted command entry
// point: the host name in the client state, the replies to "USE," and
// "STOP USING,", values that would add arguments or commands, the manual
// hub, the device listing and the refusals while forwarding is off.
#include "common/config/ZulBaseRunConfig.h"
#include "common/virtualhere/VHSupport.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"
#include "support/VHTestSupport.h"

#include <Poco/Message.h>
#include <Poco/Path.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using zul::VHSupport;

namespace {

// Priorities passed to contains so that a check fails when the line is logged at another level,
// not only when it is missing.
constexpr int kNotice = Poco::Message::PRIO_NOTICE;
constexpr int kError = Poco::Message::PRIO_ERROR;
constexpr int kCritical = Poco::Message::PRIO_CRITICAL;

// Wraps a server body in the client-state document that fetchVHServerHostName and
// parseClientStatus read; state("") gives a server element with nothing in it, which the cases use
// for "no host in the state".
std::string state(const std::string& body) {
    return "<?xml version=\"1.0\"?><state><server>" + body + "</server></state>";
}

// A state whose only connection names "srv"; cases load it first so that a known host name is in
// place before the call under check.
const std::string kState = state(R"(<connection hostname="srv" port="17570"/>)");

// Each case gets its own temp directories, environment, config and log capture; the module loaded
// by loadLib records each call to the record file and answers from the script file.
class VHClientRole : public ::testing::Test {
protected:
    void SetUp() override {
        // HOME points at a directory of this case only, so nothing outside the case is read as the
        // user's home.
        setenv("HOME", (home.path() + "/").c_str(), 1);
        record = tmp.file("module.record");
        scriptFile = tmp.file("module.script");
        // The record and script paths go into the environment before loadLib, so the loaded module
        // reads and writes this case's files.
        setenv("FAKE_VH_RECORD", record.c_str(), 1);
        setenv("FAKE_VH_SCRIPT", scriptFile.c_str(), 1);
        // The InstallRoot named in the config; installClient creates its program directories under
        // the same temp tree.
        root = tmp.makeDir("Applications");
        zul::ZulBaseRunConfig::setLogPathForTesting(tmp.makeDir("logs"));
        config.loadXml("vh.xml",
                       "<Client><VirtualHere><InstallRoot>" + root + "</InstallRoot></VirtualHere></Client>");
        // application.dir selects the "full" module directory, which loadLib then loads.
        config.layered().setString("application.dir", zultest::vhModuleDir("full"));
        // vhInitializeConfig reads the config loaded just above, so it must come after it; the
        // assertions stop the case early if integration is not on or the library did not load,
        // since every later call would fail for that reason alone.
        zul::vhInitializeConfig();
        ASSERT_TRUE(zul::g_bVirtualHereCurrentlyEnabled.load());
        ASSERT_TRUE(VHSupport::loadLib(true));
        // An empty script: until a case scripts answers, the module has none.
        script({});
        // No host name known yet, whatever an earlier case's state named.
        VHSupport::fetchVHServerHostName("");
    }
    // The variables are process-wide, so they are removed to keep them from reaching later suites
    // in the same process.
    void TearDown() override {
        for (const char* name : {"FAKE_VH_RECORD", "FAKE_VH_SCRIPT", "HOME"}) {
            unsetenv(name);
        }
    }

    // The module's answers: command prefix, result, reply text.
    struct Answer {
        // Matched against the start of each command the module is asked to run.
        std::string prefix;
        // The module's result code; the cases use 1 for a run command and 0 for a failed one.
        int result;
        std::string reply;
    };
    // One line per answer, fields split by tabs: {"USE,", 1, "OK"} becomes "USE,\t1\tOK\n". A
    // reply holding a tab or line feed would break that line format.
    void script(const std::vector<Answer>& answers) {
        std::string text;
        for (const Answer& a : answers) {
            text += a.prefix + "\t" + std::to_string(a.result) + "\t" + a.reply + "\n";
        }
        zultest::writeFile(scriptFile, text);
    }

    // The commands the module was asked to run, in order.
    std::vector<std::string> commands() {
        // Record lines for commands read "vhcExec\t<command>\t<flag>"; substr from 8, the length
        // of "vhcExec\t", up to the last tab keeps only the command, so
        // "vhcExec\tUSE,srv.host.114\tfalse" gives "USE,srv.host.114". Other calls, such as
        // vhcStart, are skipped.
        std::vector<std::string> out;
        for (const std::string& line : zultest::splitLines(zultest::readFile(record))) {
            if (line.rfind("vhcExec\t", 0) == 0) {
                out.push_back(line.substr(8, line.rfind('\t') - 8));
            }
        }
        return out;
    }
    // Every recorded line, the start and stop calls included, with the flag field kept.
    std::vector<std::string> calls() { return zultest::splitLines(zultest::readFile(record)); }
    // Empties the record, so later checks see only the calls made after this point.
    void forgetCalls() { zultest::writeFile(record, ""); }

    // The client program, an executable copy of a stand-in where the
    // client role looks for it.
    std::string installClient() {
        // Both bundle directories are created, then the copy goes to whatever path vhClientPath
        // returns, so the case follows that path rather than fixing one.
        tmp.makeDir("Applications/VirtualHereUniversal.app/Contents/MacOS");
        tmp.makeDir("Applications/VirtualHere.app/Contents/MacOS");
        Poco::Path path(zul::vhClientPath());
        return zultest::copyProgram(zultest::standInProgram(), path.parent().toString(), path.getFileName());
    }

    // The settings register and read their values anew in every case.
    zultest::ScopedRegistryReset registry;
    zultest::TempDir tmp;
    zultest::TempDir home;
    zultest::ScopedConfig config;
    zultest::ScopedLogCapture capture;
    // Paths of this case's record and script files, set in SetUp.
    std::string record;
    std::string scriptFile;
    std::string root;
};

// The host is the first connection whose hostname is non-empty: an empty name is skipped, and
// "srv-2" wins over the later "srv-3". A state that parses but names no host sets code 10; text
// that does not parse leaves the code at 0 and logs the parse error instead.
TEST_F(VHClientRole, TheHostNameComesFromTheFirstNamedConnection) {
    struct Case {
        const char* name;
        std::string state;
        bool found;
        std::string host;
        // The errorCode expected after the call: 10 for a parsed state without a named connection,
        // 0 where the text itself could not be parsed.
        int code;
    };
    const Case cases[] = {
        {"SecondConnectionNamed",
         state(R"(<connection hostname=""/><device address="1"/><connection hostname="srv-2"/>)"
               R"(<connection hostname="srv-3"/>)"),
         true, "srv-2", 0},
        {"NoConnection", state(R"(<device address="1"/>)"), false, "", 10},
        {"ConnectionWithoutName", state(R"(<connection ip="127.0.0.1"/>)"), false, "", 10},
        {"NotADocument", "GET CLIENT STATE failed", false, "", 0},
        {"Empty", "", false, "", 0},
        {"Broken", "<state><connection hostname=\"srv\">", false, "", 0},
    };
    for (const Case& c : cases) {
        // A name from before must not survive a failed extraction.
        ASSERT_TRUE(VHSupport::fetchVHServerHostName(kState));
        // Clears the error left by the previous case, so errorCode shows only this call's outcome.
        VHSupport::resetError();
        EXPECT_EQ(VHSupport::fetchVHServerHostName(c.state), c.found) << c.name;
        EXPECT_EQ(VHSupport::getVHServerHostName(), c.host) << c.name;
        EXPECT_EQ(VHSupport::errorCode(), c.code) << c.name;
    }
    // Several cases fail to parse, so the parse error must have been logged at error level at
    // least once.
    EXPECT_TRUE(capture.channel().contains("VHSupport: Can't parse the VirtualHere client state: ", kError));
}

// getVHClientStatus runs GET CLIENT STATE, hands back the module's reply and takes the host name
// from it; checkVHClientConnected then matches only that name. A result of 0 gives false and an
// empty reply, and the failed command is logged.
TEST_F(VHClientRole, TheStateIsFetchedFromTheClient) {
    script({{"GET CLIENT STATE", 1, state(R"(<connection hostname="live-srv"/>)")}});
    std::string reply;
    EXPECT_TRUE(VHSupport::getVHClientStatus(reply));
    EXPECT_EQ(reply, state(R"(<connection hostname="live-srv"/>)"));
    EXPECT_EQ(VHSupport::getVHServerHostName(), "live-srv");
    EXPECT_TRUE(VHSupport::checkVHClientConnected("live-srv"));
    EXPECT_FALSE(VHSupport::checkVHClientConnected("other"));

    script({{"GET CLIENT STATE", 0, ""}});
    EXPECT_FALSE(VHSupport::getVHClientStatus(reply));
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(capture.channel().contains("VHSupport: Failed VirtualHere client command GET CLIENT STATE"));
}

// With result 1, "OK" is success, a reply starting with FAILED or ERROR is a plain refusal, and
// any other text is logged as unexpected; "in use by you" and "not in use" still count as success.
// An empty reply fails and is logged as unexpected. Result 0 fails with no such log.
TEST_F(VHClientRole, RepliesToUseAndStopUsing) {
    struct Case {
        const char* verb;
        int result;
        std::string reply;
        bool ok;
        bool unexpected;
    };
    const Case cases[] = {
        {"USE,", 1, "OK", true, false},
        {"USE,", 1, "FAILED", false, false},
        {"USE,", 1, "FAILED: device in use", false, false},
        {"USE,", 1, "ERROR: no such device", false, false},
        {"USE,", 1, "in use by you", true, true},
        {"USE,", 1, "", false, true},
        {"USE,", 0, "", false, false},
        {"STOP USING,", 1, "OK", true, false},
        {"STOP USING,", 1, "FAILED", false, false},
        {"STOP USING,", 1, "FAILED: device in use", false, false},
        {"STOP USING,", 1, "ERROR: not in use", false, false},
        {"STOP USING,", 1, "not in use", true, true},
        {"STOP USING,", 0, "", false, false},
    };
    ASSERT_TRUE(VHSupport::fetchVHServerHostName(kState));
    for (const Case& c : cases) {
        // Labels each failure with verb, reply and result, such as "USE, 'OK' 1".
        const std::string what = std::string(c.verb) + " '" + c.reply + "' " + std::to_string(c.result);
        script({{c.verb, c.result, c.reply}});
        // The record and the capture are emptied per case, so each case checks its own command and
        // log lines only.
        forgetCalls();
        capture.channel().clear();
        const bool use = std::string(c.verb) == "USE,";
        EXPECT_EQ(use ? VHSupport::connectDevice("host.114", "Fake Key")
                      : VHSupport::disconnectDevice("host.114", ""),
                  c.ok)
            << what;
        // The command is the verb, the host, a dot and the address: "USE," + "srv" + "." +
        // "host.114" gives "USE,srv.host.114".
        EXPECT_EQ(commands(), std::vector<std::string>{std::string(c.verb) + "srv.host.114"}) << what;
        EXPECT_EQ(capture.channel().contains("Unexpected response '" + c.reply + "'"), c.unexpected) << what;
    }
}

// A comma or line break in the host name or the address is refused before any command is sent;
// "&#10;" is an XML character reference, so the parsed host holds a real line feed.
TEST_F(VHClientRole, ValuesThatWouldAddArgumentsOrCommandsAreRefused) {
    script({{"USE,", 1, "OK"}, {"STOP USING,", 1, "OK"}});
    struct Case {
        const char* name;
        std::string host;
        std::string address;
    };
    const Case cases[] = {
        {"CommaInHost", "evil,host", "host.114"},
        {"LineInHost", "srv&#10;MANUAL HUB REMOVE ALL", "host.114"},
        {"CommaInAddress", "srv", "host.114,MANUAL HUB REMOVE ALL"},
        {"LineInAddress", "srv", "host.114\nMANUAL HUB REMOVE ALL"},
    };
    for (const Case& c : cases) {
        // The host name is stored even when it holds a comma or line, so the refusal comes from
        // connectDevice and disconnectDevice themselves.
        ASSERT_TRUE(VHSupport::fetchVHServerHostName(state("<connection hostname=\"" + c.host + "\"/>")))
            << c.name;
        EXPECT_FALSE(VHSupport::connectDevice(c.address, "Fake Key")) << c.name;
        EXPECT_FALSE(VHSupport::disconnectDevice(c.address, "")) << c.name;
        EXPECT_NE(VHSupport::errorCode(), 0) << c.name;
    }
    // Across all cases the module was asked to run nothing.
    EXPECT_TRUE(commands().empty());
}

// disconnectDevice without a known host fails at once, sets only the message and leaves the code
// at 0; connectDevice instead asks the module for the state first, then sends USE with the host
// found there.
TEST_F(VHClientRole, OnlyConnectLooksTheHostUp) {
    script({{"USE,", 1, "OK"}, {"STOP USING,", 1, "OK"}});
    EXPECT_FALSE(VHSupport::disconnectDevice("fakevh.11", ""));
    EXPECT_EQ(VHSupport::errorCode(), 0);
    EXPECT_EQ(VHSupport::errorMsg(), "Can't disconnect VH device, VirtualHere server hostname not found");
    EXPECT_TRUE(commands().empty());

    // The module's own state names "fake-vh-host".
    EXPECT_TRUE(VHSupport::connectDevice("fakevh.11", "Fake Key"));
    EXPECT_EQ(commands(), (std::vector<std::string>{"GET CLIENT STATE", "USE,fake-vh-host.fakevh.11"}));

    // No host in the state: the device is named in the refusal.
    zul::VHSupport::fetchVHServerHostName("");
    script({{"GET CLIENT STATE", 1, state("")}});
    forgetCalls();
    EXPECT_FALSE(VHSupport::connectDevice("fakevh.11", "Fake Key"));
    EXPECT_EQ(commands(), std::vector<std::string>{"GET CLIENT STATE"});
    // The state asked for holds no named connection, so the code is the same 10 that
    // fetchVHServerHostName sets.
    EXPECT_EQ(VHSupport::errorCode(), 10);
    EXPECT_TRUE(capture.channel().contains(
        "VHSupport: Can't connect remote VirtualHere device fakevh.11 @ Fake Key", kError));
}

// Asking for the host that is already known sends nothing; any other host makes the client drop
// all manual hubs and then add the one address shown, in that order.
TEST_F(VHClientRole, TheManualHubPointsAtTheTunnelPort) {
    script({{"MANUAL HUB", 1, "OK"}});
    ASSERT_TRUE(VHSupport::fetchVHServerHostName(kState));
    forgetCalls();
    EXPECT_TRUE(VHSupport::forceVHClientConnect("srv"));
    EXPECT_TRUE(commands().empty());

    EXPECT_TRUE(VHSupport::forceVHClientConnect("another"));
    EXPECT_EQ(commands(),
              (std::vector<std::string>{"MANUAL HUB REMOVE ALL", "MANUAL HUB ADD,127.0.0.1:17574"}));

    // vhClientConnect only reports whether a tunnel port is set.
    forgetCalls();
    EXPECT_TRUE(VHSupport::vhClientConnect("another"));
    EXPECT_TRUE(commands().empty());
}

// A reply saying the client is not running makes removeManualHosts stop and then start the client,
// and it still returns true; with "OK" exactly one command is recorded and no restart.
TEST_F(VHClientRole, AHubCommandTheClientDoesNotAnswerRestartsIt) {
    script({{"MANUAL HUB REMOVE ALL", 1, "VirtualHere USB Client is not running"}});
    EXPECT_TRUE(VHSupport::removeManualHosts());
    std::vector<std::string> seen;
    // Only the start and stop calls are kept, so the check holds however the other calls are
    // arranged around them.
    for (const std::string& call : calls()) {
        if (call == "vhcStop" || call == "vhcStart") {
            seen.push_back(call);
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"vhcStop", "vhcStart"}));

    script({{"MANUAL HUB REMOVE ALL", 1, "OK"}});
    forgetCalls();
    EXPECT_TRUE(VHSupport::removeManualHosts());
    EXPECT_EQ(calls(), std::vector<std::string>{"vhcExec\tMANUAL HUB REMOVE ALL\tfalse"});
}

// parseClientStatus logs one "Item:" line per device it can read, with ids shown in hex: 4660 is
// 0x1234 and 22136 is 0x5678, and state 1 shows as "(discovered)".
TEST_F(VHClientRole, TheDevicesOfAStateAreListed) {
    const std::string two =
        state(R"(<device address="a.1" idVendor="4660" idProduct="22136" vendor="Fake")"
              R"( product="Key" state="1"/><device address="a.2" idVendor="1" idProduct="2")"
              R"( vendor="Other" product="Pad" state="3"/>)");
    EXPECT_TRUE(VHSupport::parseClientStatus(two));
    EXPECT_EQ(capture.channel().count("Item: "), 2u);
    EXPECT_TRUE(
        capture.channel().contains("Item: Fake Key @ 'a.1', VendorID: 0x1234 ProdID : 0x5678 (discovered)"));
    EXPECT_TRUE(capture.channel().contains("Item: Other Pad @ 'a.2'"));

    capture.channel().clear();
    // One device has both ids but no vendor or product attributes, the other has no vendor id;
    // neither is listed, yet the parse still returns true.
    const std::string unreadable = state(
        R"(<device address="a.1" idVendor="4660" idProduct="1"/><device address="a.2" idProduct="2"/>)");
    EXPECT_TRUE(VHSupport::parseClientStatus(unreadable));
    EXPECT_FALSE(capture.channel().contains("Item: "));

    // Text that does not parse as a document returns false.
    EXPECT_FALSE(VHSupport::parseClientStatus("<state><device address=\"a.1\""));
    EXPECT_FALSE(VHSupport::parseClientStatus("no state"));
}

TEST_F(VHClientRole, NothingIsAskedOfTheClientWhileForwardingIsOff) {
    // Cleared before the case table is built, because each call in it runs while the array is
    // being initialised, in that order, before the loop checks the results.
    zul::g_bVirtualHereCurrentlyEnabled.store(false);
    std::string reply;
    struct Case {
        const char* name;
        bool result;
        std::string text;
    };
    const Case cases[] = {
        {"connectDevice", VHSupport::connectDevice("a.1", "Key"),
         "Can't connect VH device, VirtualHere integration is not enabled"},
        {"disconnectDevice", VHSupport::disconnectDevice("a.1", ""),
         "Can't disconnect VH device, VirtualHere integration is not enabled"},
        {"forceVHClientConnect", VHSupport::forceVHClientConnect("srv"),
         "Can't enforce VH client connect, VirtualHere integration is not enabled"},
        {"vhClientConnect", VHSupport::vhClientConnect("srv"),
         "Can't connect VH client, VirtualHere integration is not enabled"},
        {"removeManualHosts", VHSupport::removeManualHosts(),
         "Can't remove manual hubs, VirtualHere integration is not enabled"},
        {"getVHClientStatus", VHSupport::getVHClientStatus(reply),
         "Can't query VH client status, VirtualHere integration is not enabled"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.result) << c.name;
        EXPECT_TRUE(capture.channel().contains("VHSupport: " + c.text, kError)) << c.name;
    }
    // These three log at critical level instead, and together with the table they leave errorCode
    // at 0 and send no command.
    EXPECT_FALSE(VHSupport::startVHClient());
    EXPECT_FALSE(VHSupport::stopVHClient());
    EXPECT_FALSE(VHSupport::sendVHClientCommand("GET CLIENT STATE", reply, "", false));
    EXPECT_TRUE(capture.channel().contains("VHSupport::startVHClient: VirtualHere not enabled", kCritical));
    EXPECT_TRUE(capture.channel().contains("VHSupport::stopVHClient: VirtualHere not enabled", kCritical));
    EXPECT_TRUE(
        capture.channel().contains("VHSupport::sendVHClientCommand: VirtualHere not enabled", kCritical));
    EXPECT_EQ(VHSupport::errorCode(), 0);
    EXPECT_TRUE(commands().empty());
}

// Without the client program integration is switched off; once installClient put it in place the
// check switches it on and logs both notices.
TEST_F(VHClientRole, TheInstallationCheckFollowsTheClientProgram) {
    VHSupport::checkClientInstall();
    EXPECT_FALSE(zul::g_bVirtualHereCurrentlyEnabled.load());

    installClient();
    VHSupport::checkClientInstall();
    EXPECT_TRUE(zul::g_bVirtualHereCurrentlyEnabled.load());
    // Installed, but no such program runs.
    EXPECT_EQ(VHSupport::m_vhIntegrationState.load(), VHSupport::STATE_STOPPED);
    EXPECT_TRUE(capture.channel().contains("VHSupport: Found VirtualHere client installation", kNotice));
    EXPECT_TRUE(capture.channel().contains("VHSupport: Enabling VirtualHere integration", kNotice));

    // Not running: starting asks the module.
    forgetCalls();
    // Installed but stopped, so starting records exactly one vhcStart call.
    EXPECT_TRUE(VHSupport::startVHClient());
    EXPECT_EQ(calls(), std::vector<std::string>{"vhcStart"});
    EXPECT_TRUE(capture.channel().contains("VHSupport: Started VirtualHere client"));
}

} // namespace
