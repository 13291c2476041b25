#include "common/system/ZulCommands.h"
#include "common/system/ZulFileAccess.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"

#include <Poco/Message.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

using zultest::readAll;
using zultest::TempDir;

namespace {

// Priorities that the log checks expect the launcher to use for refusals (critical) and failures
// (error).
constexpr int kCritical = Poco::Message::PRIO_CRITICAL;
constexpr int kError = Poco::Message::PRIO_ERROR;

// Puts the calling thread into a signal state no started program may
// inherit: SIGPIPE ignored, the given signals blocked. Undone at the end.
class ParentSignals {
public:
    // Each call saves the previous state: sigaction stores the old SIGPIPE disposition in
    // m_oldPipe, and SIG_BLOCK adds to the current mask while storing the prior one in m_oldMask.
    // restore() can therefore put back exactly what the thread had before.
    explicit ParentSignals(std::initializer_list<int> blocked) {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &m_oldPipe);
        sigset_t block;
        sigemptyset(&block);
        for (int sig : blocked) {
            sigaddset(&block, sig);
        }
        pthread_sigmask(SIG_BLOCK, &block, &m_oldMask);
    }
    ~ParentSignals() { restore(); }
    // Tests call this right after the launch, before checking anything, so the runner regains its
    // own signal state; m_active makes the later destructor call do nothing.
    void restore() {
        if (m_active) {
            pthread_sigmask(SIG_SETMASK, &m_oldMask, nullptr);
            sigaction(SIGPIPE, &m_oldPipe, nullptr);
            m_active = false;
        }
    }

private:
    // Cleared by the first restore() so the saved state is applied at most once.
    bool m_active = true;
    struct sigaction m_oldPipe;
    sigset_t m_oldMask;
};

// Starts programs from the directory of the stand-in, which the tests make
// the application directory.
class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        program = zultest::standInProgram();
        ASSERT_EQ(access(program.c_str(), X_OK), 0) << program;
        zul::gAppPath = program.substr(0, program.rfind('/') + 1);
    }
    // Kills children that a failed assertion left unreaped, and clears gAppPath so later suites do
    // not inherit it.
    void TearDown() override {
        for (pid_t pid : started) {
            zultest::killChild(pid);
        }
        zul::gAppPath.clear();
    }

    // Starts the stand-in with the words; the output is read from readFd.
    bool start(std::vector<std::string> words, int& readFd, bool stderrToo = false, int* stdinFd = nullptr,
               int* outFd = nullptr, int uid = -1, const std::string& path = "") {
        // argv holds c_str pointers into exe and words, both locals that outlive the launcher
        // call. argv[0] is the program path and the list ends in nullptr, as exec expects.
        std::vector<const char*> argv;
        std::string exe = path.empty() ? program : path;
        argv.push_back(exe.c_str());
        for (const std::string& w : words) {
            argv.push_back(w.c_str());
        }
        argv.push_back(nullptr);
        // Preset to -7 so the refusal tests can see that the launcher wrote 0 rather than leaving
        // the value alone.
        int pid = -7;
        // Arguments in order: log name, argv, pid out, optional stdin fd, optional output fd, read
        // fd out, merge stderr, exec in place (false here), uid (-1 keeps the current user).
        bool ok =
            zul::executeCmdArgvInOut("test", argv.data(), pid, stdinFd, outFd, readFd, stderrToo, false, uid);
        lastPid = pid;
        if (pid > 0) {
            started.push_back(pid);
        }
        return ok;
    }

    // Returns the raw wait status for WIFEXITED/WEXITSTATUS checks. Clearing the list stops
    // TearDown from signalling a pid that was already reaped and may have been reused.
    int finish() {
        int status = -1;
        EXPECT_TRUE(zultest::reapChild(lastPid, status));
        started.clear();
        return status;
    }

    std::string program;
    pid_t lastPid = 0;
    std::vector<pid_t> started;
};

// Three refusals: a missing file (error), a copy outside gAppPath (critical), and a path that
// begins with gAppPath but climbs out of it with "../". None of them fork or hand out a
// descriptor.
TEST_F(Launcher, RefusesMissingAndBannedProgramsBeforeForking) {
    TempDir tmp;
    std::string banned = zultest::copyProgram(program, tmp.path(), "stand-in");
    zultest::ScopedLogCapture capture;
    int readFd = -5;
    EXPECT_FALSE(start({"exit", "0"}, readFd, false, nullptr, nullptr, -1, tmp.file("missing")));
    EXPECT_EQ(lastPid, 0);
    EXPECT_TRUE(capture.channel().contains("test: Can't locate '" + tmp.file("missing") + "'", kError));
    EXPECT_FALSE(start({"exit", "0"}, readFd, false, nullptr, nullptr, -1, banned));
    EXPECT_EQ(lastPid, 0);
    EXPECT_TRUE(
        capture.channel().contains("test: Location banned, will not start '" + banned + "'", kCritical));
    EXPECT_FALSE(start({"exit", "0"}, readFd, false, nullptr, nullptr, -1,
                       zul::gAppPath + "../../../../" + banned.substr(1)));
    EXPECT_EQ(readFd, -5) << "no descriptor handed out on refusal";
    int status;
    // -1 from waitpid(-1, WNOHANG) means this process has no children at all.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "nothing was forked";
}

// The launcher's read end must carry FD_CLOEXEC. End of file arrives when the child exits and
// closes its write side.
TEST_F(Launcher, OutputArrivesOnThePipeUntilEndOfFile) {
    int readFd = -1;
    ASSERT_TRUE(start({"echo", "hello", "world"}, readFd));
    EXPECT_GT(lastPid, 0);
    EXPECT_NE(fcntl(readFd, F_GETFD) & FD_CLOEXEC, 0) << "later children must not inherit it";
    EXPECT_EQ(readAll(readFd), "hello world\n");
    close(readFd);
    int status = finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// "report" prints key=value lines for parseReport. Without capture, descriptor 2 of the child is
// /dev/null.
TEST_F(Launcher, StandardErrorGoesToDevNullUnlessCaptured) {
    int readFd = -1;
    ASSERT_TRUE(start({"report"}, readFd));
    auto report = zultest::parseReport(readAll(readFd));
    close(readFd);
    finish();
    EXPECT_EQ(report["fd2"], "/dev/null")
        << "a closed descriptor 2 would be taken by the program's next open";

    ASSERT_TRUE(start({"stderr", "boom"}, readFd, false));
    EXPECT_EQ(readAll(readFd), "out\n");
    close(readFd);
    finish();
    ASSERT_TRUE(start({"stderr", "boom"}, readFd, true));
    EXPECT_EQ(readAll(readFd), "boom\nout\n");
    close(readFd);
    finish();
}

// With both descriptors given, the launcher reports out[1] itself as readFd. The parent closes its
// copies of in[0] and out[1] so that readAll(out[0]) reaches end of file once the child exits.
TEST_F(Launcher, UsesTheGivenInputAndOutputDescriptors) {
    int in[2];
    int out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(write(in[1], "piped text", 10), 10);
    close(in[1]);
    int readFd = -1;
    ASSERT_TRUE(start({"cat"}, readFd, false, &in[0], &out[1]));
    EXPECT_EQ(readFd, out[1]) << "no pipe of its own when the output is given";
    close(in[0]);
    close(out[1]);
    EXPECT_EQ(readAll(out[0]), "piped text");
    close(out[0]);
    finish();
}

// Passing descriptor 1 sends the child's output to the caller's own stdout. The test temporarily
// points its stdout at a pipe, and fflush first keeps gtest's buffered text out of that pipe.
// After dup2 restores stdout, only the child holds the pipe's write end, so the read after
// finish() ends.
TEST_F(Launcher, OutputOnDescriptorOneReachesTheCallersStandardOutput) {
    int capture[2];
    ASSERT_EQ(pipe(capture), 0);
    fflush(stdout);
    int savedOut = dup(1);
    dup2(capture[1], 1);
    close(capture[1]);
    int one = 1;
    int readFd = -1;
    bool ok = start({"stderr", "boom"}, readFd, true, nullptr, &one);
    dup2(savedOut, 1);
    close(savedOut);
    ASSERT_TRUE(ok);
    EXPECT_EQ(readFd, 1);
    finish();
    EXPECT_EQ(readAll(capture[0]), "boom\nout\n");
    close(capture[0]);
}

// Both files fail only at exec time in the forked child: one lacks the execute bit (0644), the
// other has no runnable format. The launcher must collect that child itself, log "Can't start
// program", and report pid 0 with readFd untouched.
TEST_F(Launcher, AProgramThatCannotBeExecutedIsAFailure) {
    TempDir tmp;
    zul::gAppPath = tmp.path() + "/";
    zultest::writeFile(tmp.file("not-executable"), "#!/bin/sh\nexit 0\n", 0644);
    zultest::writeFile(tmp.file("garbage"), "\x01\x02 no format", 0755);
    zultest::ScopedLogCapture capture;
    for (const char* name : {"not-executable", "garbage"}) {
        int readFd = -5;
        EXPECT_FALSE(start({}, readFd, false, nullptr, nullptr, -1, tmp.file(name))) << name;
        EXPECT_EQ(lastPid, 0) << "the failed child is collected, not handed out";
        EXPECT_EQ(readFd, -5);
        EXPECT_TRUE(
            capture.channel().contains("test: Can't start program '" + tmp.file(name) + "': '", kError))
            << capture.channel().dump();
    }
    int status;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "no child left behind";
}

// The parent ignores SIGPIPE, blocks SIGTERM and SIGUSR1, and holds a pipe without close-on-exec.
// Yet the report shows only descriptors 0, 1 and 2 and zero blocked or ignored masks, so the
// launcher resets all of this in the child.
TEST_F(Launcher, TheChildGetsNoInheritedDescriptorsAndACleanSignalState) {
    int leaked[2];
    ASSERT_EQ(pipe(leaked), 0); // deliberately not close-on-exec
    ParentSignals signals({SIGTERM, SIGUSR1});
    int readFd = -1;
    bool ok = start({"report"}, readFd);
    signals.restore();
    close(leaked[0]);
    close(leaked[1]);
    ASSERT_TRUE(ok);
    auto report = zultest::parseReport(readAll(readFd));
    close(readFd);
    finish();
    EXPECT_EQ(report["fds"], "0,1,2");
    EXPECT_EQ(report["SigBlk"], "0000000000000000");
    EXPECT_EQ(report["SigIgn"], "0000000000000000");
}

// Runs only as root with a "nobody" account. The temporary directory gets mode 0755 so that nobody
// can reach the copy, and gAppPath moves there so the copy is not refused as banned. The report
// must show nobody's uid, euid and primary gid, and a group list without group 0.
TEST_F(Launcher, SwitchesToAnotherUserWithItsGroups) {
    struct passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || nobody == nullptr) {
        GTEST_SKIP() << "needs root and the user nobody";
    }
    TempDir tmp;
    chmod(tmp.path().c_str(), 0755);
    zul::gAppPath = tmp.path() + "/";
    std::string copy = zultest::copyProgram(program, tmp.path(), "stand-in");
    int readFd = -1;
    ASSERT_TRUE(start({"report"}, readFd, false, nullptr, nullptr, static_cast<int>(nobody->pw_uid), copy));
    auto report = zultest::parseReport(readAll(readFd));
    close(readFd);
    finish();
    EXPECT_EQ(report["uid"], std::to_string(nobody->pw_uid));
    EXPECT_EQ(report["euid"], std::to_string(nobody->pw_uid));
    EXPECT_EQ(report["gid"], std::to_string(nobody->pw_gid));
    EXPECT_EQ(report["groups"].find("0,"), std::string::npos)
        << "root's groups are dropped: " << report["groups"];
    EXPECT_NE(report["groups"], "0");
}

// The uid passed here must fail to resolve; the launcher logs the failure and returns pid 0.
TEST_F(Launcher, RefusesAnUnknownUser) {
    zultest::ScopedLogCapture capture;
    int readFd = -1;
    EXPECT_FALSE(start({"report"}, readFd, false, nullptr, nullptr, 2111222333));
    EXPECT_EQ(lastPid, 0);
    EXPECT_TRUE(capture.channel().contains("Can't set uid to 2111222333, err '", kError));
}

// The in-place call runs in a forked child so that it replaces that child rather than the test
// runner. _exit(3) is reached only if exec fails, so exit status 0 and a report pid equal to child
// show the exec happened in that very process. The descriptor opened before fork is absent from
// the report, so in-place exec also closes extra descriptors.
TEST_F(Launcher, ExecInPlaceBecomesTheProgram) {
    TempDir tmp;
    std::string reportFile = tmp.file("report");
    int leaked = open("/dev/null", O_RDONLY); // not close-on-exec
    pid_t child = fork();
    if (child == 0) {
        std::string exe = program;
        const char* argv[] = {exe.c_str(), "report", reportFile.c_str(), nullptr};
        int pid = -1;
        int readFd = -1;
        zul::executeCmdArgvInOut("inplace", argv, pid, nullptr, nullptr, readFd, false, true, -1);
        _exit(3);
    }
    close(leaked);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_TRUE(zultest::reapChild(child, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto report = zultest::parseReport(zultest::readFile(reportFile));
    EXPECT_EQ(report["pid"], std::to_string(child)) << "no further process";
    EXPECT_EQ(report["fds"], "0,1,2");
}

// A failed in-place exec returns false with pid 0 and logs the error. The signal state is read
// before signals.restore(), so still seeing SIGPIPE ignored and SIGUSR2 blocked shows the launcher
// put back the caller's state after the failure.
TEST_F(Launcher, AFailedExecInPlaceLeavesTheCallerAsItWas) {
    TempDir tmp;
    zul::gAppPath = tmp.path() + "/";
    zultest::writeFile(tmp.file("not-executable"), "#!/bin/sh\n", 0644);
    ParentSignals signals({SIGUSR2});
    zultest::ScopedLogCapture capture;
    std::string exe = tmp.file("not-executable");
    const char* argv[] = {exe.c_str(), nullptr};
    int pid = -1;
    int readFd = -1;
    EXPECT_FALSE(zul::executeCmdArgvInOut("inplace", argv, pid, nullptr, nullptr, readFd, false, true, -1));
    EXPECT_EQ(pid, 0);
    EXPECT_TRUE(capture.channel().contains("inplace: Can't start program '" + exe + "': '", kError));

    struct sigaction now;
    sigaction(SIGPIPE, nullptr, &now);
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    signals.restore();
    EXPECT_EQ(now.sa_handler, SIG_IGN) << "the caller's dispositions are restored";
    EXPECT_TRUE(sigismember(&mask, SIGUSR2)) << "and so is its signal mask";
}

// ---------------------------------------------------------------------------
// Argument texts

struct ArgCountCase {
    // Argument text and the count getArgCount must return for it.
    const char* text;
    int count;
};

// gtest uses this overload to show the text in a failing parameter's name.
void PrintTo(const ArgCountCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class ArgCount : public ::testing::TestWithParam<ArgCountCase> {};

// The result is the number of blank-separated words plus one, but never below 2: "" and "   " give
// 2 like "one", "a b c" gives 4, "  a  b  " gives 3.
TEST_P(ArgCount, CountsWordsPlusOne) {
    EXPECT_EQ(zul::getArgCount(GetParam().text), GetParam().count);
}

INSTANTIATE_TEST_SUITE_P(Texts, ArgCount,
                         ::testing::Values(ArgCountCase{"", 2}, ArgCountCase{"one", 2},
                                           ArgCountCase{"a b c", 4}, ArgCountCase{"  a  b  ", 3},
                                           ArgCountCase{"   ", 2}));

// Copies a null-terminated argument vector into strings for comparison.
std::vector<std::string> vectorOf(char** argv) {
    std::vector<std::string> words;
    for (char** p = argv; *p != nullptr; ++p) {
        words.push_back(*p);
    }
    return words;
}

// setArgs puts the program path first and splits the arguments at blanks, so leading, trailing and
// repeated blanks yield no empty words. The caller frees argv[0], the vector itself and the
// returned copy separately.
TEST(SetArgs, SplitsAtBlanksIntoANullTerminatedVector) {
    struct Case {
        const char* args;
        std::vector<std::string> expected;
    };
    for (const Case& c : {Case{"a  b", {"/bin/prog", "a", "b"}}, Case{"", {"/bin/prog"}},
                          Case{" one two three ", {"/bin/prog", "one", "two", "three"}}}) {
        char* copy = nullptr;
        char** argv = zul::setArgs("/bin/prog", c.args, copy);
        ASSERT_NE(argv, nullptr);
        EXPECT_EQ(vectorOf(argv), c.expected) << c.args;
        free(argv[0]);
        free(argv);
        free(copy);
    }
}

// ---------------------------------------------------------------------------
// Collected output

class Output : public Launcher {};

// executeCmd returns true only when output arrived: "exit 0" prints nothing and gives false with
// an empty string. The double blank in "hello  world" disappears because the words are split at
// blanks.
TEST_F(Output, ReturnsWhatTheCommandPrinted) {
    std::string output;
    EXPECT_TRUE(zul::executeCmd("test", program, "echo hello  world", output, false));
    EXPECT_EQ(output, "hello world\n");
    EXPECT_TRUE(zul::executeCmd("test", program, "stderr boom", output, true));
    EXPECT_EQ(output, "boom\nout\n");
    EXPECT_FALSE(zul::executeCmd("test", program, "exit 0", output, false));
    EXPECT_EQ(output, "");
}

TEST_F(Output, StopsAtTheBufferAndKillsTheCommand) {
    std::string output;
    EXPECT_TRUE(zul::executeCmd("test", program, "flood 70000", output, false));
    EXPECT_EQ(output, std::string(65000, 'a'));
    int status;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "the command was collected";
}

// trickle 20 writes an 'x' about every 20 ms, so 300 ms yields roughly 15 bytes; the bound of 1000
// only proves the call stopped at the deadline. finishesWithin guards against a call that never
// returns.
TEST_F(Output, OneDeadlineForTheWholeCollection) {
    char buffer[65000];
    int received = -7;
    bool started = false;
    // A byte every 20 ms would keep a per-read time-out waiting for ever.
    bool collected = false;
    ASSERT_TRUE(zultest::finishesWithin([&] {
        collected = zul::retrieveCmdOutput("test", program, "trickle 20", buffer, sizeof(buffer), received,
                                           started, false, 300);
    }));
    EXPECT_TRUE(started);
    // How much arrived before the deadline depends on how fast the machine
    // starts the command; the call ends at the deadline either way and
    // reports output exactly when some came.
    EXPECT_EQ(collected, received > 0);
    EXPECT_GE(received, 0);
    EXPECT_LT(received, 1000);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max(received, 0))),
              std::string(static_cast<size_t>(std::max(received, 0)), 'x'));
    int status;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "the command was collected";

    received = -7;
    EXPECT_FALSE(zul::retrieveCmdOutput("test", program, "exit 0", buffer, sizeof(buffer), received, started,
                                        false, 300));
    EXPECT_TRUE(started);
    EXPECT_EQ(received, 0);
}

// Debug capture lets the second message be seen whatever its priority. A missing program yields
// started false and received -1, which differs from the 0 of a command that ran and printed
// nothing.
TEST_F(Output, ReportsACommandThatDidNotStart) {
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    char buffer[16];
    int received = 0;
    bool started = true;
    EXPECT_FALSE(zul::retrieveCmdOutput("test", "/nonexistent/tool", "-x", buffer, sizeof(buffer), received,
                                        started, false));
    EXPECT_FALSE(started);
    EXPECT_EQ(received, -1);
    EXPECT_TRUE(
        capture.channel().contains("Can't find program '/nonexistent/tool'", Poco::Message::PRIO_WARNING));
    EXPECT_TRUE(capture.channel().contains("test: Can't execute /nonexistent/tool with '-x'"));
}

// checkCmdOutput reads hasOutput on entry: when it is false the call returns false even though the
// command prints, and when it is true the output is reported. encoderSupported clears the flag
// when the command prints nothing.
TEST_F(Output, HasOutputOnlyWhenAskedAndNotJustZeros) {
    bool started = false;
    bool hasOutput = false;
    EXPECT_FALSE(zul::checkCmdOutput("test", program, "echo text", hasOutput, started, false));
    EXPECT_TRUE(started);
    EXPECT_FALSE(hasOutput);
    hasOutput = true;
    EXPECT_TRUE(zul::checkCmdOutput("test", program, "echo text", hasOutput, started, false));
    EXPECT_TRUE(hasOutput);
    hasOutput = true;
    EXPECT_FALSE(zul::encoderSupported("test", program, "exit 0", hasOutput, started));
    EXPECT_FALSE(hasOutput);
}

// True when either the real or the effective uid is 0.
TEST(Elevation, FollowsTheRealAndEffectiveUser) {
    EXPECT_EQ(zul::isProcessElevated(), getuid() == 0 || geteuid() == 0);
}

} // namespace
