#include "common/system/ZulChildProcess.h"
#include "common/system/ZulExternalCmd.h"
#include "common/system/ZulFileAccess.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"

#include <Poco/Message.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

using zul::ZulExternalCmd;
using zultest::readLine;
using zultest::TempDir;

namespace {

constexpr int kError = Poco::Message::PRIO_ERROR;

// ECHILD shows no child exists at all; a running child would make waitpid return 0, and an
// unreaped one would return its pid.
bool noChildLeft() {
    int status;
    return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

class ExternalCmd : public ::testing::Test {
protected:
    void SetUp() override {
        program = zultest::standInProgram();
        zul::gAppPath = program.substr(0, program.rfind('/') + 1);
    }
    void TearDown() override { zul::gAppPath.clear(); }

    std::string program;
};

// After a waited run the exit code 3 is kept, but the pid is cleared and hasBeenStarted turns
// false, since no live process remains.
TEST_F(ExternalCmd, RunAndWaitRecordsTheExitCode) {
    ZulExternalCmd cmd;
    EXPECT_TRUE(cmd.runCommand("test", program, {"exit", "3"}, true, false));
    EXPECT_EQ(cmd.getExitCode(), 3);
    EXPECT_TRUE(cmd.hasExited());
    EXPECT_EQ(cmd.getPid(), 0);
    EXPECT_FALSE(cmd.hasBeenStarted());
    EXPECT_TRUE(noChildLeft());
}

// A banned location and a missing file both fail before anything starts, so the pid stays 0 and no
// exit is recorded.
TEST_F(ExternalCmd, RefusedProgramsStartNothing) {
    TempDir tmp;
    std::string banned = zultest::copyProgram(program, tmp.path(), "stand-in");
    zultest::ScopedLogCapture capture;
    ZulExternalCmd cmd;
    EXPECT_FALSE(cmd.runCommand("test", banned, {"exit", "0"}, true, false));
    EXPECT_FALSE(cmd.runCommand("test", tmp.file("missing"), {}, true, false));
    EXPECT_EQ(cmd.getPid(), 0);
    EXPECT_FALSE(cmd.hasExited());
    EXPECT_TRUE(capture.channel().contains("test: Location banned, will not start '" + banned + "'"));
}

// A file without the execute bit fails at exec time; runCommand and openPipe both report failure
// and reap the failed child.
TEST_F(ExternalCmd, AProgramThatCannotRunIsNotReportedAsStarted) {
    TempDir tmp;
    zul::gAppPath = tmp.path() + "/";
    zultest::writeFile(tmp.file("not-executable"), "#!/bin/sh\n", 0644);
    ZulExternalCmd cmd;
    EXPECT_FALSE(cmd.runCommand("test", tmp.file("not-executable"), {}, true, false));
    EXPECT_FALSE(cmd.hasExited());
    EXPECT_EQ(cmd.openPipe("test", tmp.file("not-executable"), {}, nullptr, false), nullptr);
    EXPECT_TRUE(noChildLeft());
}

// "hang" ends on SIGTERM, while "ignore-term" survives it and needs SIGKILL. runCommand still
// returns true because the command did start, but hasExited stays false, as it was stopped by a
// signal rather than by exiting.
TEST_F(ExternalCmd, AWaitHasADeadlineAfterWhichTheCommandIsStopped) {
    struct Case {
        const char* mode;
        const char* ends;
    };
    // The wait (300 ms), the grace after SIGTERM and the wait after SIGKILL,
    // ten times over: without the deadline the command would never return.
    const std::chrono::milliseconds guard(10 * (300 + zul::child::kTermGraceMs + zul::child::kKillWaitMs));
    for (const Case& c : {Case{"hang", "by SIGTERM"}, Case{"ignore-term", "by SIGKILL"}}) {
        zultest::ScopedLogCapture capture;
        ZulExternalCmd cmd;
        cmd.setWaitTimeout(300);
        bool ran = false;
        ASSERT_TRUE(zultest::finishesWithin(
            [&] { ran = cmd.runCommand("test", program, {c.mode}, true, false); }, guard))
            << c.mode;
        EXPECT_TRUE(ran) << c.mode;
        EXPECT_FALSE(cmd.hasExited()) << c.mode << " ended " << c.ends;
        EXPECT_EQ(cmd.getPid(), 0);
        EXPECT_TRUE(capture.channel().contains(
            "test: '" + program + "' did not end within 300 ms, stopping it", kError));
        EXPECT_TRUE(noChildLeft());
    }
}

// The stream wraps readFd, so fileno matches it, and an empty line marks end of file after echo's
// single line. Absolute programs outside gAppPath, such as /usr/bin/echo, are accepted.
TEST_F(ExternalCmd, OpenPipeReadsTheCommandsOutput) {
    int readFd = -1;
    {
        ZulExternalCmd cmd;
        FILE* f = cmd.openPipe("test", "/usr/bin/echo", {"word"}, &readFd, false);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(fileno(f), readFd);
        EXPECT_EQ(readLine(f), "word\n");
        EXPECT_EQ(readLine(f), "");
        EXPECT_TRUE(cmd.hasBeenStarted());
    }
    EXPECT_EQ(fcntl(readFd, F_GETFD), -1) << "the stream went with the object";
    EXPECT_TRUE(noChildLeft());
}

TEST_F(ExternalCmd, TheDestructorEndsARunningCommand) {
    int pid = 0;
    {
        ZulExternalCmd cmd;
        FILE* f = cmd.openPipe("test", program, {"ignore-term"}, nullptr, false);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(readLine(f), "ready\n");
        pid = cmd.getPid();
    }
    EXPECT_GT(pid, 0);
    EXPECT_NE(kill(pid, 0), 0) << "killed and collected";
    EXPECT_TRUE(noChildLeft());
}

// Run once for a command killed from outside and once for one that exits with 4. Once
// checkIfRunning reports the end, the pid is 0 and a repeat call stays false without waiting
// again. hasExited is true only for the normal exit.
TEST_F(ExternalCmd, CheckIfRunningCollectsAnEndedCommandOnce) {
    struct Case {
        const char* mode;
        bool killIt;
    };
    for (const Case& c : {Case{"hang", true}, Case{"exit", false}}) {
        ZulExternalCmd cmd;
        FILE* f = cmd.openPipe("test", program, {c.mode, "4"}, nullptr, false);
        ASSERT_NE(f, nullptr);
        if (c.killIt) {
            EXPECT_EQ(readLine(f), "ready\n");
            EXPECT_TRUE(cmd.checkIfRunning());
            kill(cmd.getPid(), SIGTERM);
        }
        EXPECT_TRUE(zultest::waitUntil([&] { return !cmd.checkIfRunning(); })) << c.mode;
        EXPECT_EQ(cmd.getPid(), 0);
        EXPECT_FALSE(cmd.checkIfRunning());
        EXPECT_EQ(cmd.hasExited(), !c.killIt);
        EXPECT_TRUE(noChildLeft());
    }
}

// When another waiter reaps the pid first, checkIfRunning logs the failed wait, clears the pid and
// reports not running, with no exit recorded.
TEST_F(ExternalCmd, ACommandCollectedElsewhereIsNotRunning) {
    zultest::ScopedLogCapture capture;
    ZulExternalCmd cmd;
    FILE* f = cmd.openPipe("test", program, {"exit", "0"}, nullptr, false);
    ASSERT_NE(f, nullptr);
    int pid = cmd.getPid();
    int status = 0;
    ASSERT_TRUE(zultest::reapChild(pid, status)) << "collected behind the object's back";
    EXPECT_FALSE(cmd.checkIfRunning());
    EXPECT_EQ(cmd.getPid(), 0) << "the id is no longer ours to signal";
    EXPECT_FALSE(cmd.hasExited());
    EXPECT_TRUE(capture.channel().contains("test: Failed to wait for process with pid " + std::to_string(pid),
                                           kError));
}

// WNOWAIT observes the exit without reaping it, which leaves exitCmd to collect it; exitCmd
// records exit code 5 and drops the stream.
TEST_F(ExternalCmd, ExitCmdKeepsTheStatusOfACommandThatHadEnded) {
    ZulExternalCmd cmd;
    FILE* f = cmd.openPipe("test", program, {"exit", "5"}, nullptr, false);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(readLine(f), ""); // end of file: the command is gone
    // Wait until it has ended, without collecting it.
    ASSERT_TRUE(zultest::waitUntil([&] {
        siginfo_t info = {};
        return waitid(P_PID, static_cast<id_t>(cmd.getPid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == cmd.getPid();
    }));
    cmd.exitCmd();
    EXPECT_TRUE(cmd.hasExited());
    EXPECT_EQ(cmd.getExitCode(), 5);
    EXPECT_EQ(cmd.getFile(), nullptr);
}

// runCommand on an object that still holds a live command ends and reaps that command before
// starting the new one.
TEST_F(ExternalCmd, StartingAgainEndsThePreviousCommand) {
    ZulExternalCmd cmd;
    FILE* f = cmd.openPipe("test", program, {"hang"}, nullptr, false);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(readLine(f), "ready\n");
    int first = cmd.getPid();
    EXPECT_TRUE(cmd.runCommand("test", program, {"exit", "0"}, true, false));
    EXPECT_NE(kill(first, 0), 0) << "the first command was ended and collected";
    EXPECT_TRUE(noChildLeft());
}

// The background start forks an intermediate child, which is reaped; the command then has another
// parent, leads its own session, and blocks or ignores no signals.
TEST_F(ExternalCmd, RunInTheBackgroundDetachesTheCommand) {
    TempDir tmp;
    std::string reportFile = tmp.file("report");
    EXPECT_TRUE(ZulExternalCmd::runCommandBackground("bg", program, {"report", reportFile}));
    EXPECT_TRUE(noChildLeft()) << "the intermediate child is collected, the command is not ours";
    ASSERT_TRUE(zultest::waitUntil([&] { return access(reportFile.c_str(), F_OK) == 0; }));
    auto report = zultest::parseReport(zultest::readFile(reportFile));
    EXPECT_NE(report["ppid"], std::to_string(getpid()));
    EXPECT_NE(report["sid"], std::to_string(getsid(0))) << "a session of its own";
    EXPECT_EQ(report["sid"], report["pid"]) << "led by the command itself";
    EXPECT_EQ(report["SigIgn"], "0000000000000000") << "SIGCHLD and SIGHUP are not left ignored";
    EXPECT_EQ(report["SigBlk"], "0000000000000000");
}

// Both failures are logged under the "bg" name; a file lacking the execute bit is found only when
// exec fails.
TEST_F(ExternalCmd, ABackgroundStartThatFailsIsReported) {
    TempDir tmp;
    zul::gAppPath = tmp.path() + "/";
    zultest::writeFile(tmp.file("not-executable"), "#!/bin/sh\n", 0644);
    std::string banned = zultest::copyProgram(program, tmp.makeDir("x/y"), "stand-in");
    chmod(tmp.file("x").c_str(), 0777); // a directory others may write into
    zultest::ScopedLogCapture capture;
    EXPECT_FALSE(ZulExternalCmd::runCommandBackground("bg", tmp.file("not-executable"), {}));
    EXPECT_TRUE(capture.channel().contains("bg: Can't start program '" + tmp.file("not-executable") + "': '",
                                           kError));
    EXPECT_FALSE(ZulExternalCmd::runCommandBackground("bg", tmp.file("missing"), {}));
    EXPECT_TRUE(capture.channel().contains("bg: Can't locate '" + tmp.file("missing") + "'", kError));
    EXPECT_TRUE(noChildLeft());
}

// The left command's output feeds the right one, and the call returns the right command's stream.
// The earlier stages keep no stream, so getFile is null for them, and the last stage owns out.
TEST_F(ExternalCmd, PipelinesConnectTheCommands) {
    ZulExternalCmd left;
    ZulExternalCmd right;
    FILE* out = ZulExternalCmd::createPipe2("pipe", nullptr, left, "/usr/bin/echo", {"word"}, right,
                                            "/usr/bin/tr", {"a-z", "A-Z"});
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(readLine(out), "WORD\n");
    EXPECT_EQ(readLine(out), "") << "end of file once the left command ended";
    EXPECT_EQ(left.getFile(), nullptr);
    EXPECT_EQ(right.getFile(), out);

    ZulExternalCmd a;
    ZulExternalCmd b;
    ZulExternalCmd c;
    out = ZulExternalCmd::createPipe3("pipe3", nullptr, a, "/usr/bin/echo", {"three words here"}, b,
                                      "/usr/bin/tr", {"a-z", "A-Z"}, c, program, {"cat"});
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(readLine(out), "THREE WORDS HERE\n");
    EXPECT_EQ(readLine(out), "");
    EXPECT_EQ(a.getFile(), nullptr);
    EXPECT_EQ(b.getFile(), nullptr);
}

// The given input descriptor feeds the first command; the caller keeps its own copy and closes it
// after the call.
TEST_F(ExternalCmd, PipelinesReadTheGivenInput) {
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(write(in[1], "from input\n", 11), 11);
    close(in[1]);
    ZulExternalCmd left;
    ZulExternalCmd right;
    FILE* out = ZulExternalCmd::createPipe2("pipe", &in[0], left, program, {"cat"}, right, "/usr/bin/tr",
                                            {"a-z", "A-Z"});
    close(in[0]);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(readLine(out), "FROM INPUT\n");
    EXPECT_EQ(readLine(out), "");
}

// Stages start from the right: a missing right command returns nullptr and logs both the stage
// error and the overall failure before the left one is tried. If the left or middle command fails,
// the right stream is still returned and simply reaches end of file.
TEST_F(ExternalCmd, APipelineStopsAtTheFirstFailure) {
    zultest::ScopedLogCapture capture;
    ZulExternalCmd left;
    ZulExternalCmd middle;
    ZulExternalCmd right;
    EXPECT_EQ(ZulExternalCmd::createPipe2("pipe", nullptr, left, "/usr/bin/echo", {"x"}, right,
                                          "/nonexistent/tr", {}),
              nullptr);
    EXPECT_TRUE(capture.channel().contains("pipe (right): Can't locate '/nonexistent/tr'", kError));
    EXPECT_TRUE(capture.channel().contains("pipe: Starting /nonexistent/tr failed", kError));
    EXPECT_FALSE(left.hasBeenStarted()) << "nothing starts left of a failure";

    FILE* out = ZulExternalCmd::createPipe2("pipe", nullptr, left, "/nonexistent/echo", {}, right,
                                            "/usr/bin/tr", {"a-z", "A-Z"});
    ASSERT_NE(out, nullptr) << "the right command's stream even when the left failed";
    EXPECT_EQ(readLine(out), "") << "and its input is empty";

    capture.channel().clear();
    out = ZulExternalCmd::createPipe3("p3", nullptr, left, "/usr/bin/echo", {"x"}, middle, "/nonexistent/mid",
                                      {}, right, "/usr/bin/tr", {"a-z", "A-Z"});
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(capture.channel().contains("p3 (middle): Can't locate '/nonexistent/mid'", kError));
    EXPECT_FALSE(left.hasBeenStarted());
    EXPECT_EQ(readLine(out), "");
}

// Argument list and the single string cmdArgsToString must build from it.
struct QuoteCase {
    std::vector<std::string> args;
    const char* text;
};

void PrintTo(const QuoteCase& c, std::ostream* os) {
    *os << c.args.size() << "_args_" << c.text;
}

class ArgsToString : public ::testing::TestWithParam<QuoteCase> {};

// Arguments are joined by blanks. One containing a blank, tab or quote is wrapped in quotes, with
// inner quotes escaped by a backslash and backslashes doubled only before a quote or the closing
// quote: a\b c stays "a\b c" while a\\"b becomes "a\\\\\"b". {"", "x", "", "y"} gives "x  y".
TEST_P(ArgsToString, QuotesWhereNeeded) {
    EXPECT_EQ(ZulExternalCmd::cmdArgsToString(GetParam().args), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Args, ArgsToString,
    ::testing::Values(QuoteCase{{"--runService", "a b"}, "--runService \"a b\""},
                      QuoteCase{{"\"already quoted\""}, "\"already quoted\""},
                      QuoteCase{{"a\"b"}, "\"a\\\"b\""}, QuoteCase{{"a \\"}, "\"a \\\\\""},
                      QuoteCase{{"a\\\\\"b"}, "\"a\\\\\\\\\\\"b\""}, QuoteCase{{"a\\b c"}, "\"a\\b c\""},
                      QuoteCase{{"tab\there"}, "\"tab\there\""}, QuoteCase{{"", "x", "", "y"}, "x  y"},
                      QuoteCase{{"\""}, "\"\\\"\""}, QuoteCase{{}, ""}));

} // namespace
