// Programs started from worker threads, and the shared state of the file,
// command and OS-version helpers used from several threads at once.
#include "common/core/ZulThread.h"
#include "common/system/ZulCommands.h"
#include "common/system/ZulExternalCmd.h"
#include "common/system/ZulFileAccess.h"
#include "common/system/ZulSystemInfo.h"
#include "support/ProcessHelpers.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

using zul::ZulExternalCmd;
using zultest::readLine;

namespace {

// A named worker thread of the client's own kind running fn. Its Poco
// thread blocks SIGTERM, SIGPIPE and SIGQUIT for itself, as every worker
// of the client does.
class Worker : public zul::ZulThread {
public:
    explicit Worker(std::function<void()> fn) : ZulThread(false), m_fn(std::move(fn)) {}
    ~Worker() override { joinThread(60000, false); }
    void work() override { m_fn(); }

private:
    std::function<void()> m_fn;
};

class ThreadStarts : public ::testing::Test {
protected:
    void SetUp() override {
        program = zultest::standInProgram();
        zul::gAppPath = program.substr(0, program.rfind('/') + 1);
    }
    void TearDown() override { zul::gAppPath.clear(); }

    void onWorker(const std::function<void()>& fn) {
        Worker worker(fn);
        ASSERT_TRUE(worker.startThread(0));
        ASSERT_TRUE(worker.joinThread(20000, false));
    }

    std::string program;
};

TEST_F(ThreadStarts, AChildOfAWorkerThreadCanBeStoppedWithSigterm) {
    ZulExternalCmd cmd;
    std::string ready;
    onWorker([&] {
        FILE* f = cmd.openPipe("worker", program, {"hang"}, nullptr, false);
        ready = f != nullptr ? readLine(f) : "";
    });
    ASSERT_EQ(ready, "ready\n");
    ASSERT_EQ(kill(cmd.getPid(), SIGTERM), 0);
    EXPECT_TRUE(zultest::waitUntil([&] { return !cmd.checkIfRunning(); }))
        << "SIGTERM stayed blocked in the child";
    EXPECT_FALSE(cmd.hasExited());
}

TEST_F(ThreadStarts, AChildOfAWorkerThreadInheritsNoMaskAndNoDescriptors) {
    int leaked[2];
    ASSERT_EQ(pipe(leaked), 0);
    std::string text;
    onWorker([&] {
        ZulExternalCmd cmd;
        FILE* f = cmd.openPipe("worker", program, {"report"}, nullptr, false);
        char buffer[4096];
        size_t n = f != nullptr ? fread(buffer, 1, sizeof(buffer), f) : 0;
        text.assign(buffer, n);
    });
    close(leaked[0]);
    close(leaked[1]);
    auto report = zultest::parseReport(text);
    EXPECT_EQ(report["SigBlk"], "0000000000000000") << text;
    EXPECT_EQ(report["fds"], "0,1,2");
}

TEST_F(ThreadStarts, SimultaneousStartsKeepTheirOutputsApart) {
    // A pipe end of one start leaking into another thread's long-running
    // child would keep a reader from ever seeing its end of file.
    constexpr int kThreads = 4;
    constexpr int kRounds = 8;
    std::atomic<int> wrong{0};
    std::vector<std::unique_ptr<Worker>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(std::make_unique<Worker>([&, t] {
            ZulExternalCmd sleeper;
            for (int round = 0; round < kRounds; ++round) {
                if (round % 2 == 0) {
                    sleeper.openPipe("sleeper", program, {"hang"}, nullptr, false);
                }
                std::string word = "t" + std::to_string(t) + "r" + std::to_string(round);
                int readFd = -1;
                int pid = 0;
                std::string exe = program;
                const char* argv[] = {exe.c_str(), "echo", word.c_str(), nullptr};
                if (!zul::executeCmdArgv("echo", argv, pid, readFd, false)) {
                    ++wrong;
                    continue;
                }
                std::string got = zultest::readAll(readFd);
                close(readFd);
                int status = 0;
                zultest::reapChild(pid, status);
                if (got != word + "\n") {
                    ++wrong;
                }
            }
        }));
        ASSERT_TRUE(threads.back()->startThread(0));
    }
    for (auto& thread : threads) {
        EXPECT_TRUE(thread->joinThread(60000, false));
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST(SharedState, LookupsAndVersionReadsFromManyThreadsAgree) {
    setenv("ORVALE_OS_VERSION", "13.5.2", 1);
    constexpr int kThreads = 6;
    std::vector<std::string> paths(kThreads);
    std::vector<std::string> versions(kThreads);
    std::vector<std::string> platforms(kThreads);
    std::vector<std::unique_ptr<Worker>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(std::make_unique<Worker>([&, t] {
            paths[t] = zul::getCommandPath(zul::ZulOSCmd::ls);
            versions[t] = zul::getOSVersionString();
            platforms[t] = zul::getOSPlatform();
            for (int i = 0; i < 50; ++i) {
                zul::setUSBSoftwareRoot(i % 2 ? "/Applications" : "/opt/usb");
                zul::checkCommandPath("/usr/bin/ls");
            }
        }));
        ASSERT_TRUE(threads.back()->startThread(0));
    }
    for (auto& thread : threads) {
        ASSERT_TRUE(thread->joinThread(20000, false));
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(paths[t], "/bin/ls");
        EXPECT_EQ(versions[t], "13.5.2");
        EXPECT_EQ(platforms[t], "MacOS 13.5.2");
    }
}

} // namespace
