// The helper process against the stand-in helper "vhproxy" (built on the
// helper side of the channel): the status exchange and the exact version
// rule, helpers that misbehave, how the client finds, starts (detached, in
// a session of its own, holding nothing of ours) and stops it, and that a
// second helper cannot take the port.
#include "common/system/ZulExternalCmd.h"
#include "common/system/ZulFileAccess.h"
#include "common/virtualhere/VHProxySupport.h"
#include "common/virtualhere/VHWComm.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"
#include "support/VHTestSupport.h"

#include <Poco/Message.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <set>
#include <string>
#include <vector>

using zultest::VHHelperSandbox;

namespace {

// Log priorities passed to contains(), so a match must carry the expected level as well as the
// text.
constexpr int kWarning = Poco::Message::PRIO_WARNING;
constexpr int kError = Poco::Message::PRIO_ERROR;

// Wraps comma-separated JSON members, given without braces, into a status answer;
// status(R"("VHSvrRunning":1)") gives {"status":{"VHSvrRunning":1}}.
std::string status(const std::string& members) {
    return R"({"status":{)" + members + "}}";
}

// All flags set and the version exactly "14.0.0", the only version string the cases below accept
// as compatible.
const std::string kGoodStatus = status(R"("VHSvrRunning":1,"VHSvrService":1,"VHProxyVersion":"14.0.0")");

std::string linkTarget(const std::string& path) {
    char buffer[PATH_MAX];
    // readlink does not add a terminating NUL, so the length it returns is used; one byte is kept
    // spare.
    ssize_t n = readlink(path.c_str(), buffer, sizeof(buffer) - 1);
    // A failed or empty read yields "", so every unreadable descriptor ends up as the same single
    // entry in a set.
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Collects what each open descriptor of pid points to, such as a file path or "socket:[inode]",
// from the links in /proc/<pid>/fd; if the directory cannot be opened, the set is empty.
std::set<std::string> descriptorTargets(int pid) {
    std::set<std::string> targets;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    // The loop runs only when opendir succeeded, and it ends at the first null entry from readdir.
    while (d != nullptr) {
        struct dirent* entry = readdir(d);
        if (entry == nullptr) {
            break;
        }
        // Skips "." and "..", the only names in an fd directory that start with a dot.
        if (entry->d_name[0] != '.') {
            targets.insert(linkTarget(dir + "/" + entry->d_name));
        }
    }
    if (d != nullptr) {
        closedir(d);
    }
    return targets;
}

// Reads the parent pid from /proc/<pid>/stat; returns -1 if the file is unreadable or does not
// parse.
int parentOf(int pid) {
    std::string stat = zultest::readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may itself hold spaces or ')', so parsing starts after the
    // last ')'; for "1234 (vh proxy) S 1 ..." this gives state 'S' and parent 1.
    size_t paren = stat.rfind(')');
    int ppid = 0;
    char state = 0;
    if (paren == std::string::npos || sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) != 2) {
        return -1;
    }
    return ppid;
}

class VHProxy : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests that change nothing get a helper that reports itself running and compatible.
        sandbox.setScenario(kGoodStatus);
        // These tests are about what the stop achieves; its time limit has a
        // test of its own.
        zul::setVHProxyCommandTimeoutMs(20000);
    }

    VHHelperSandbox sandbox;
};

TEST_F(VHProxy, TheStatusExchangeReadsFlagsAndTheExactVersion) {
    ASSERT_TRUE(sandbox.startHelper());
    struct Case {
        const char* name;
        std::string members;
        bool running;
        bool service;
        bool compatible;
        std::string warning;
    };
    // Expected warning shape: this text, then the running version in single quotes (or the bare
    // word unknown when it is missing or null), then the required version.
    const std::string incompatible = "Incompatible vhproxy daemon found.  Running version: ";
    const std::string required = ".  Required version: '14.0.0'";
    // Only 1 or true counts as running, so 2 and null do not; a missing VHSvrService reads as
    // false; versions are compared as exact strings, so "14.0.1", "14.0" and "14.0.0 " are all
    // incompatible.
    const Case cases[] = {
        {"AllOne", R"("VHSvrRunning":1,"VHSvrService":1,"VHProxyVersion":"14.0.0")", true, true, true, ""},
        {"RunningTwo", R"("VHSvrRunning":2,"VHSvrService":0,"VHProxyVersion":"14.0.0")", false, false, true,
         ""},
        {"RunningTrue", R"("VHSvrRunning":true,"VHSvrService":false,"VHProxyVersion":"14.0.0")", true, false,
         true, ""},
        {"RunningNull", R"("VHSvrRunning":null,"VHProxyVersion":"14.0.0")", false, false, true, ""},
        {"LaterPatch", R"("VHSvrRunning":1,"VHProxyVersion":"14.0.1")", true, false, false,
         incompatible + "'14.0.1'" + required},
        {"Shorter", R"("VHSvrRunning":1,"VHProxyVersion":"14.0")", true, false, false,
         incompatible + "'14.0'" + required},
        {"TrailingBlank", R"("VHSvrRunning":1,"VHProxyVersion":"14.0.0 ")", true, false, false,
         incompatible + "'14.0.0 '" + required},
        {"NoVersion", R"("VHSvrRunning":1)", true, false, false, incompatible + "unknown" + required},
        {"NullVersion", R"("VHSvrRunning":1,"VHProxyVersion":null)", true, false, false,
         incompatible + "unknown" + required},
    };
    for (const Case& c : cases) {
        sandbox.setScenario(status(c.members));
        zultest::ScopedLogCapture capture;
        // Each output starts as the opposite of the expected value, so a call that leaves it
        // untouched fails the comparison.
        bool running = !c.running;
        bool service = !c.service;
        bool compatible = !c.compatible;
        EXPECT_TRUE(zul::queryRunningVHProxy(&running, &service, &compatible)) << c.name;
        EXPECT_EQ(running, c.running) << c.name;
        EXPECT_EQ(service, c.service) << c.name;
        EXPECT_EQ(compatible, c.compatible) << c.name;
        if (!c.warning.empty()) {
            EXPECT_TRUE(capture.channel().contains(c.warning, kWarning))
                << c.name << capture.channel().dump();
        }
        // Same query with no outputs at all: it must still succeed.
        EXPECT_TRUE(zul::queryRunningVHProxy(nullptr, nullptr, nullptr)) << "every output is optional";
    }
    EXPECT_EQ(sandbox.requests().back(), R"({"type":328})");
}

struct Misbehaviour {
    const char* mode;
};

// Lets gtest print the mode name in failure messages instead of the struct's bytes.
void PrintTo(const Misbehaviour& m, std::ostream* os) {
    *os << m.mode;
}

// Inherits VHProxy's sandbox and SetUp, and takes one misbehaviour mode per instance.
class VHProxyMisbehaving : public VHProxy, public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(VHProxyMisbehaving, AHelperThatDoesNotAnswerProperlyIsNotReached) {
    // 300 ms channel limits, so each failure mode ends quickly.
    zul::setVHChannelLimits(zultest::vhLimitsOf(300));
    ASSERT_TRUE(sandbox.startHelper());
    // Replaces the status answer with the chosen misbehaviour for requests of type 328.
    sandbox.setScenario(R"({"misbehave":{"328":{"mode":")" + std::string(GetParam().mode) + R"("}}})");
    zultest::ScopedLogCapture capture;
    // Starts as true: a failed check must not write it, so it stays true.
    bool compatible = true;
    EXPECT_FALSE(zul::checkVHProxyCompatible(compatible));
    EXPECT_TRUE(compatible) << "left untouched without an answer";
    EXPECT_TRUE(capture.channel().contains("vhProxySupport: Can't reach vhproxy", kError))
        << capture.channel().dump();

    // The helper itself goes on serving. The short limits above only made
    // the failure quick; this answer gets all the time a busy machine needs.
    zul::setVHChannelLimits(zultest::generousVHLimits());
    sandbox.setScenario(kGoodStatus);
    EXPECT_TRUE(zul::checkVHProxyCompatible(compatible));
    EXPECT_TRUE(compatible);
}

// The name generator uses each mode as the test name, so every mode must be a valid gtest name.
INSTANTIATE_TEST_SUITE_P(Modes, VHProxyMisbehaving,
                         ::testing::Values(Misbehaviour{"noReply"}, Misbehaviour{"closeAfterRead"},
                                           Misbehaviour{"zeroLength"}, Misbehaviour{"lengthOnly"},
                                           Misbehaviour{"negativeLength"}, Misbehaviour{"hugeLength"},
                                           Misbehaviour{"notJson"}),
                         [](const ::testing::TestParamInfo<Misbehaviour>& info) { return info.param.mode; });

TEST_F(VHProxy, ASlowButTimelyHelperIsReached) {
    ASSERT_TRUE(sandbox.startHelper());
    // A delay of 100 ms on every request type ("*"), answered within the limits in force at that
    // point.
    sandbox.setScenario(R"({"status":{"VHSvrRunning":1,"VHProxyVersion":"14.0.0"},)"
                        R"("misbehave":{"*":{"delayMs":100}}})");
    bool compatible = false;
    EXPECT_TRUE(zul::checkVHProxyCompatible(compatible));
    EXPECT_TRUE(compatible);
}

TEST_F(VHProxy, OnlyTheHelperOfTheApplicationDirectoryCounts) {
    // With no helper started yet, the check reports it as not running.
    EXPECT_FALSE(zul::checkVHProxyRunning(false));
    // A program named vhproxy elsewhere is not the helper.
    zultest::TempDir other;
    std::string elsewhere = zultest::copyProgram(zultest::standInProgram(), other.path(), "vhproxy");
    zul::ZulExternalCmd impostor;
    std::string appPath = zul::gAppPath;
    // The application path is switched only around openPipe and restored before any assertion, so
    // a failing ASSERT cannot leave it changed.
    zul::gAppPath = other.path() + "/";
    FILE* out = impostor.openPipe("test", elsewhere, {"hang"}, nullptr, false);
    zul::gAppPath = appPath;
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(zultest::readLine(out), "ready\n");
    zultest::ScopedLogCapture capture;
    EXPECT_FALSE(zul::checkVHProxyRunning(true));
    EXPECT_TRUE(capture.channel().contains("vhProxySupport: vhproxy is not running"));

    ASSERT_TRUE(sandbox.startHelper());
    EXPECT_TRUE(zul::checkVHProxyRunning(true));
    EXPECT_TRUE(capture.channel().contains("vhProxySupport: vhproxy is running"));

    // The live listener on the port is the test user's own.
    std::string why;
    // Parses /proc/net/tcp and checks that the listener belongs to the test's uid; on failure, why
    // holds the reason and is printed.
    EXPECT_TRUE(zul::vhListenerOwnedBy(zultest::readFile("/proc/net/tcp"), getuid(), why)) << why;
}

TEST_F(VHProxy, StartRunsTheHelperDetachedWithNothingOfOurs) {
    // Descriptors of the client that a started helper must not hold.
    uint16_t port = 0;
    // Three descriptors of different kinds (listening socket, connected socket, file) stay open
    // during the start; their link targets are what the helper must not share.
    int listener = zultest::openLoopbackListener(port);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // Connected to our own listener, so both ends exist while the helper starts.
    int connected = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(connected, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    int logFile = open(sandbox.temp().file("client.log").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(logFile, 0);
    std::set<std::string> ours;
    for (int fd : {listener, connected, logFile}) {
        ours.insert(linkTarget("/proc/self/fd/" + std::to_string(fd)));
    }

    zultest::ScopedLogCapture capture;
    EXPECT_TRUE(zul::startVHProxy());
    // Waits until the sandbox has recorded one start; on failure, the captured log is printed.
    ASSERT_TRUE(sandbox.waitForStarted(1)) << capture.channel().dump();
    EXPECT_TRUE(capture.channel().contains("Started vhproxy"));
    const int pid = sandbox.currentPid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(sandbox.isHelper(pid)) << "the helper of the application directory";
    // getsid returning the pid itself means the helper leads its own session.
    EXPECT_EQ(getsid(pid), pid) << "a session of its own";
    EXPECT_NE(parentOf(pid), getpid()) << "not a child of the client";
    int status = 0;
    // For a process that is not our child, waitpid fails with ECHILD instead of returning 0 or the
    // pid.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // Any helper descriptor whose target matches one of ours fails the test and names that target.
    for (const std::string& target : descriptorTargets(pid)) {
        EXPECT_EQ(ours.count(target), 0u) << "the helper holds " << target;
    }
    // Closed only after the checks, so they were open during the start and the inspection.
    close(listener);
    close(connected);
    close(logFile);

    // A compatible helper runs: nothing more is started.
    EXPECT_TRUE(zul::startVHProxy());
    EXPECT_EQ(sandbox.startedPids().size(), 1u);
    EXPECT_TRUE(capture.channel().contains("vhProxySupport: vhproxy currently running, not starting again"));
}

TEST_F(VHProxy, AnIncompatibleOrSilentHelperIsReplaced) {
    // Short limits only for the silent helper, to make its failure quick;
    // the incompatible one's answer gets all the time a busy machine needs.
    const zul::VHChannelLimits quick = zultest::vhLimitsOf(300);
    const zul::VHChannelLimits generous = zultest::generousVHLimits();
    struct Case {
        std::string scenario;
        std::string warning;
        bool silent;
    };
    const Case cases[] = {
        {status(R"("VHSvrRunning":1,"VHProxyVersion":"14.0.1")"),
         "vhProxySupport: vhproxy shutting down incompatible running instance and starting again", false},
        {R"({"misbehave":{"328":{"mode":"noReply"}}})",
         "vhProxySupport: vhproxy is not responding, trying to shut it down", true},
    };
    // Counts helpers started so far: the first case starts one through the sandbox and then one
    // through startVHProxy (1, then 2); the second case reaches 3.
    size_t started = 0;
    for (const Case& c : cases) {
        // The limits are chosen before the scenario is set, so they apply to the query that
        // startVHProxy makes.
        zul::setVHChannelLimits(c.silent ? quick : generous);
        sandbox.setScenario(c.scenario);
        if (started == 0) {
            ASSERT_TRUE(sandbox.startHelper());
            ++started;
        }
        // Read before the replacement, so the checks can show that this pid is gone and a
        // different one is current.
        const int old = sandbox.currentPid();
        zultest::ScopedLogCapture capture;
        EXPECT_TRUE(zul::startVHProxy());
        ++started;
        EXPECT_TRUE(capture.channel().contains(c.warning, kWarning)) << capture.channel().dump();
        EXPECT_TRUE(capture.channel().contains("vhProxySupport: Stopping vhproxy"));
        EXPECT_TRUE(sandbox.waitForStarted(started)) << "a new helper is started";
        EXPECT_FALSE(sandbox.isHelper(old)) << "the old one was asked to stop and did";
        EXPECT_NE(sandbox.currentPid(), old);
    }
}

TEST_F(VHProxy, StopAsksARunningHelperToEnd) {
    zultest::ScopedLogCapture capture;
    // With no helper running, stop succeeds and logs that it stopped, and no "Running " line shows
    // that no command was run.
    EXPECT_TRUE(zul::stopVHProxy()) << "nothing to stop";
    EXPECT_TRUE(capture.channel().contains("vhProxySupport: vhproxy stopped"));
    EXPECT_FALSE(capture.channel().contains("Running "));

    ASSERT_TRUE(sandbox.startHelper());
    const int pid = sandbox.currentPid();
    EXPECT_TRUE(zul::stopVHProxy());
    EXPECT_TRUE(capture.channel().contains("vhProxySupport: Stopping vhproxy"));
    // The stop runs the helper program itself with --stopService.
    EXPECT_TRUE(capture.channel().contains("Running " + sandbox.helperPath() + ", args --stopService"));
    EXPECT_TRUE(zultest::waitUntil([&] { return !sandbox.isHelper(pid); }));
    // After the process ends, the port must also become free.
    EXPECT_TRUE(zultest::waitVHPortFree());
}

TEST_F(VHProxy, AForegroundRunOfTheHelperIsBounded) {
    // The helper program replaced by one that never ends.
    zultest::copyProgram(zultest::standInProgram(), sandbox.temp().path() + "/app", "vhproxy.hang");
    std::rename((sandbox.temp().path() + "/app/vhproxy.hang").c_str(), sandbox.helperPath().c_str());
    // 200 ms, the value the expected log line quotes.
    zul::setVHProxyCommandTimeoutMs(200);
    zultest::ScopedLogCapture capture;
    EXPECT_FALSE(zul::runVHProxyCommandWithOption({"hang"}));
    EXPECT_TRUE(capture.channel().contains("' did not finish within 200 ms", kError))
        << capture.channel().dump();
    int status = 0;
    // With WNOHANG, waitpid(-1) returns -1 only when no child is left; an uncollected run would
    // give 0 or its pid.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "the stopped run was collected";
}

TEST_F(VHProxy, AHelperThatCannotBeExecutedIsReported) {
    // 0644 removes every execute bit from the helper program.
    chmod(sandbox.helperPath().c_str(), 0644);
    zultest::ScopedLogCapture capture;
    EXPECT_TRUE(zul::startVHProxy()) << "callers learn of it through their version checks";
    EXPECT_TRUE(capture.channel().contains("startVHProxy: Failed running " + sandbox.helperPath(), kError))
        << capture.channel().dump();
    EXPECT_FALSE(zul::runVHProxyCommandWithOption({"--stopService"}));
    EXPECT_TRUE(capture.channel().contains(
        "vhProxySupport: Can't execute '" + sandbox.helperPath() + "', err '", kError));
    // No helper process was recorded by either call.
    EXPECT_TRUE(sandbox.startedPids().empty());
}

TEST_F(VHProxy, ASecondHelperCannotTakeThePort) {
    ASSERT_TRUE(sandbox.startHelper());
    zul::ZulExternalCmd second;
    // A second copy run in service mode alongside the first must finish on its own with exit code
    // 1.
    ASSERT_TRUE(second.runCommand("test", sandbox.helperPath(), {"--runService"}, true, false));
    ASSERT_TRUE(second.hasExited());
    EXPECT_EQ(second.getExitCode(), 1);
    // The count of started helpers is still one.
    EXPECT_EQ(sandbox.startedPids().size(), 1u);
    bool compatible = false;
    EXPECT_TRUE(zul::checkVHProxyCompatible(compatible)) << "the first one still answers";
}

} // namespace
