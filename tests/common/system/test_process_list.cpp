/*
 * Exercises lookup of processes by bare name or full path in the system process table, and ending
 * processes by name or id. ProcessTable copies a helper program under a name made from the test's
 * pid into a temporary tree, makes that tree the application path, and starts copies through
 * ZulExternalCmd; each copy prints "ready" and then waits. The command objects are held in the
 * fixture for the whole test, so the started children stay in the table until a test ends them.
 */
#include "common/system/ZulCommands.h"
#include "common/system/ZulExternalCmd.h"
#include "common/system/ZulFileAccess.h"
#include "common/system/ZulProcessList.h"
#include "platform/Platform.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"

#include <Poco/Message.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

using zul::ZulExternalCmd;
using zultest::readLine;
using zultest::TempDir;

namespace {

// Copies of the stand-in under a name no other test process uses, started
// as children that wait to be ended.
class ProcessTable : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid in the name keeps parallel test processes from matching each other's copies.
        name = "zpl" + std::to_string(getpid());
        dir = tmp.makeDir("bin");
        // 0755 lets another user, such as nobody in the root-only test, reach and run the copy.
        chmod(tmp.path().c_str(), 0755);
        chmod(dir.c_str(), 0755);
        copy = zultest::copyProgram(zultest::standInProgram(), dir, name);
        zul::gAppPath = tmp.path() + "/";
    }
    void TearDown() override { zul::gAppPath.clear(); }

    // Starts a copy and waits until it runs its own program.
    ZulExternalCmd& startCopy(const std::string& path = "") {
        // Each command sits behind a unique_ptr, so the returned reference stays valid while the
        // vector grows.
        commands.push_back(std::make_unique<ZulExternalCmd>());
        FILE* f = commands.back()->openPipe("test", path.empty() ? copy : path, {"hang"}, nullptr, false);
        EXPECT_NE(f, nullptr);
        if (f != nullptr) {
            // Waiting for "ready" means the child already runs the copy, so the table shows its
            // executable rather than the test binary.
            EXPECT_EQ(readLine(f), "ready\n");
        }
        return *commands.back();
    }

    TempDir tmp;
    std::string name;
    std::string dir;
    std::string copy;
    std::vector<std::unique_ptr<ZulExternalCmd>> commands;
};

// The list is a malloc'd array the caller frees; pids come in ascending order and include the
// caller and its parent.
TEST(ProcessList, HoldsEveryProcessInTableOrder) {
    zul::ZulProcRecord* list = nullptr;
    unsigned long count = 0;
    ASSERT_EQ(zul::getBSDProcessList(&list, &count), 0);
    ASSERT_NE(list, nullptr);
    std::vector<int> pids;
    for (unsigned long i = 0; i < count; ++i) {
        pids.push_back(list[i].pid);
    }
    free(list);
    EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
    EXPECT_NE(std::find(pids.begin(), pids.end(), getpid()), pids.end());
    EXPECT_NE(std::find(pids.begin(), pids.end(), getppid()), pids.end());
}

// getPID skips the calling process whether asked by bare name or full path, while isRunning by pid
// still sees it.
TEST(ProcessList, NeverFindsTheCallingProcess) {
    std::string self = zul::platform::executablePath();
    std::string ownName = self.substr(self.rfind('/') + 1);
    EXPECT_NE(zul::getPID(ownName, -1), getpid());
    EXPECT_NE(zul::getPID(self, -1), getpid());
    EXPECT_TRUE(zul::isRunning(getpid()));
}

// A bare name must equal the whole last component: extra or missing characters and the empty name
// find nothing; index -1 and 0 both give the first match, and isRunning's flag gives the same
// answer either way.
TEST_F(ProcessTable, FindsAProcessByTheExactFileName) {
    ZulExternalCmd& cmd = startCopy();
    EXPECT_EQ(zul::getPID(name, -1), cmd.getPid());
    EXPECT_EQ(zul::getPID(name, 0), cmd.getPid());
    EXPECT_TRUE(zul::isRunning(name));
    EXPECT_EQ(zul::isRunning(name, true), zul::isRunning(name, false));
    for (const std::string& other : {name + "x", "x" + name, name.substr(1), std::string("")}) {
        EXPECT_EQ(zul::getPID(other, -1), 0) << other;
        EXPECT_EQ(zul::isRunning(other, true), zul::isRunning(other, false));
    }
    // A bare name in a path matches by its last component.
    EXPECT_EQ(zul::getPID("/some/where/else/" + name, -1), 0) << "a full path must name the same file";
    EXPECT_EQ(zul::getPID("some/relative/" + name, -1), 0);
}

// Paths are compared canonically: a directory link or a ".." route finds the process, but an
// identical copy in another directory does not.
TEST_F(ProcessTable, AFullPathMatchesOnlyTheSameFile) {
    ZulExternalCmd& cmd = startCopy();
    std::string otherDir = tmp.makeDir("other");
    std::string otherCopy = zultest::copyProgram(zultest::standInProgram(), otherDir, name);
    ASSERT_EQ(symlink(dir.c_str(), tmp.file("linked").c_str()), 0);
    EXPECT_EQ(zul::getPID(copy, -1), cmd.getPid());
    EXPECT_EQ(zul::getPID(tmp.file("linked") + "/" + name, -1), cmd.getPid()) << "compared canonically";
    EXPECT_EQ(zul::getPID(otherDir + "/../bin/" + name, -1), cmd.getPid());
    EXPECT_EQ(zul::getPID(otherCopy, -1), 0) << "a copy elsewhere is another program";
    EXPECT_FALSE(zul::isRunning(otherCopy));
    EXPECT_TRUE(zul::isRunning(name)) << "the bare name still finds it";
}

// A full path also requires the process to belong to the caller: a copy run as nobody is found by
// bare name only. Switching user needs root.
TEST_F(ProcessTable, AFullPathMatchesOnlyProcessesOfTheCallingUser) {
    struct passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || nobody == nullptr) {
        GTEST_SKIP() << "needs root and the user nobody";
    }
    std::string exe = copy;
    const char* argv[] = {exe.c_str(), "hang", nullptr};
    int pid = 0;
    int readFd = -1;
    ASSERT_TRUE(zul::executeCmdArgvInOut("test", argv, pid, nullptr, nullptr, readFd, false, false,
                                         static_cast<int>(nobody->pw_uid)));
    // The child writes "ready\n", six bytes.
    char ready[6];
    EXPECT_EQ(read(readFd, ready, sizeof(ready)), 6);
    EXPECT_EQ(zul::getPID(name, -1), pid);
    EXPECT_EQ(zul::getPID(copy, -1), 0) << "another user's process is not ours";
    zultest::killChild(pid);
    close(readFd);
}

// Removing the executable does not hide the process: both its bare name and former path still find
// it.
TEST_F(ProcessTable, StillFindsAProcessWhoseExecutableWasRemoved) {
    ZulExternalCmd& cmd = startCopy();
    ASSERT_EQ(unlink(copy.c_str()), 0);
    EXPECT_EQ(zul::getPID(name, -1), cmd.getPid());
    EXPECT_EQ(zul::getPID(copy, -1), cmd.getPid());
}

// Matches are counted in ascending pid order: index 0 the lower, 1 the higher, 2 past the end
// gives 0.
TEST_F(ProcessTable, CountsMatchesInTableOrder) {
    int a = startCopy().getPid();
    int b = startCopy().getPid();
    int first = std::min(a, b);
    int second = std::max(a, b);
    EXPECT_EQ(zul::getPID(name, -1), first);
    EXPECT_EQ(zul::getPID(name, 0), first);
    EXPECT_EQ(zul::getPID(name, 1), second);
    EXPECT_EQ(zul::getPID(name, 2), 0);
}

// No match returns false and logs nothing; on a match the child dies by the signal, so hasExited
// reports false.
TEST_F(ProcessTable, TerminatesTheProcessThatMatched) {
    zultest::ScopedLogCapture capture;
    EXPECT_FALSE(zul::terminateProcess(name));
    EXPECT_TRUE(capture.channel().lines().empty()) << "no match is no error";

    ZulExternalCmd& cmd = startCopy();
    EXPECT_TRUE(zul::terminateProcess(name));
    ASSERT_TRUE(zultest::waitUntil([&] { return !cmd.checkIfRunning(); }));
    EXPECT_FALSE(cmd.hasExited()) << "ended by the signal";
    EXPECT_FALSE(zul::isRunning(name));
}

// Ids 0, -1 and a negative group id would reach process groups or every process through kill, so
// both calls refuse them, and isRunning answers false for 0 and -1.
TEST_F(ProcessTable, SignalsByIdRefuseGroupsAndEveryone) {
    ZulExternalCmd& term = startCopy();
    ZulExternalCmd& killed = startCopy();
    EXPECT_TRUE(zul::terminateProcess(term.getPid()));
    EXPECT_TRUE(zul::killProcess(killed.getPid()));
    EXPECT_TRUE(zultest::waitUntil([&] { return !term.checkIfRunning() && !killed.checkIfRunning(); }));
    for (int pid : {0, -1, -getpgrp()}) {
        EXPECT_FALSE(zul::terminateProcess(pid)) << pid;
        EXPECT_FALSE(zul::killProcess(pid)) << pid;
    }
    EXPECT_FALSE(zul::isRunning(0));
    EXPECT_FALSE(zul::isRunning(-1));
}

// After exitCmd the pid has left the table, so terminateProcess has nothing to signal.
TEST_F(ProcessTable, AnEndedProcessIsNoLongerInTheTable) {
    ZulExternalCmd& cmd = startCopy();
    int pid = cmd.getPid();
    EXPECT_TRUE(zul::isRunning(pid));
    cmd.exitCmd();
    EXPECT_FALSE(zul::isRunning(pid));
    EXPECT_FALSE(zul::terminateProcess(pid));
}

// Lines appear only at debug level: each gives pid and executable path, marked "(*)" when it
// matches the argument and "(*, Me)" for the caller, while any other line ends in a blank.
TEST_F(ProcessTable, ListsTheTableAtDebugLevel) {
    ZulExternalCmd& cmd = startCopy();
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_INFORMATION);
    zul::listProcesses(name);
    EXPECT_TRUE(capture.channel().lines().empty());

    capture.setLevel(Poco::Message::PRIO_DEBUG);
    zul::listProcesses(name);
    std::string path = zul::platform::processExecutablePath(cmd.getPid());
    EXPECT_TRUE(capture.channel().contains(
        "Found process " + std::to_string(cmd.getPid()) + " " + path + " (*)", Poco::Message::PRIO_DEBUG))
        << capture.channel().dump();
    std::string self = zul::platform::executablePath();
    capture.channel().clear();
    zul::listProcesses(self);
    EXPECT_TRUE(
        capture.channel().contains("Found process " + std::to_string(getpid()) + " " + self + " (*, Me)"));
    auto lines = capture.channel().lines();
    std::string unmarked = "Found process " + std::to_string(cmd.getPid()) + " " + path + " ";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.text == unmarked; }))
        << "another program's line ends with a blank";
}

} // namespace
