/*
 * Unit tests for the platform layer: reading VERSION_ID from os-release text, the environment
 * override of the OS version, this program's canonical path, the process table, a handle that pins
 * one process, closing descriptors or marking them close-on-exec, and whether a window could be
 * shown. Tests that change descriptors or the environment for each case do their work inside a
 * child from runInChild and compare the string it returns. The ProcessHandle tests fork their own
 * child and reap it themselves.
 */
#include "platform/Platform.h"
#include "support/DesktopSession.h"
#include "support/ProcessHelpers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace zp = zul::platform;

namespace {

// One parse case: the os-release text, the expected return, and the expected output, where
// "unchanged" means the seeded value must survive.
struct OsReleaseCase {
    const char* content;
    bool found;
    const char* version;
};

// Lets gtest name a failing case by its quoted text instead of dumping the struct's bytes.
void PrintTo(const OsReleaseCase& c, std::ostream* os) {
    *os << '"' << c.content << '"';
}

class OsRelease : public ::testing::TestWithParam<OsReleaseCase> {};

TEST_P(OsRelease, ReadsVersionId) {
    // Seeded so that cases finding nothing prove the output was left alone.
    std::string version = "unchanged";
    EXPECT_EQ(zp::osReleaseVersionId(GetParam().content, version), GetParam().found);
    EXPECT_EQ(version, GetParam().version);
}

// Covers double, bare and single quotes (the last without a final newline), an escaped quote with
// a CRLF ending ("a\"b" gives a"b), an empty value that still counts as found, keys that only
// contain or prefix the name, and empty text.
INSTANTIATE_TEST_SUITE_P(
    Files, OsRelease,
    ::testing::Values(OsReleaseCase{"NAME=\"Debian\"\nVERSION_ID=\"12\"\nID=debian\n", true, "12"},
                      OsReleaseCase{"VERSION_ID=22.04\n", true, "22.04"},
                      OsReleaseCase{"VERSION_ID='3.18.4'", true, "3.18.4"},
                      OsReleaseCase{"VERSION_ID=\"a\\\"b\"\r\n", true, "a\"b"},
                      OsReleaseCase{"VERSION_ID=\n", true, ""},
                      OsReleaseCase{"XVERSION_ID=1\nVERSION=\"12 (bookworm)\"\n", false, "unchanged"},
                      OsReleaseCase{"", false, "unchanged"}));

TEST(OsProductVersion, TheEnvironmentOverridesTheHost) {
    setenv("ORVALE_OS_VERSION", "13.5.2", 1);
    std::string version;
    EXPECT_TRUE(zp::osProductVersion(version));
    EXPECT_EQ(version, "13.5.2");
    // An empty override still answers: the function returns true with an empty version instead of
    // falling back to the host.
    setenv("ORVALE_OS_VERSION", "", 1);
    EXPECT_TRUE(zp::osProductVersion(version)) << "set but empty is an answer too";
    EXPECT_EQ(version, "");

    // Without the override the answer must match a direct parse of the host's /etc/os-release,
    // whatever that holds.
    unsetenv("ORVALE_OS_VERSION");
    std::string expected;
    bool hostHasOne = zp::osReleaseVersionId(zultest::readFile("/etc/os-release"), expected);
    version.clear();
    EXPECT_EQ(zp::osProductVersion(version), hostHasOne);
    EXPECT_EQ(version, expected);
}

TEST(ExecutablePath, IsTheCanonicalPathOfThisProgram) {
    char resolved[PATH_MAX];
    // realpath follows the /proc/self/exe link so both sides are canonical.
    ASSERT_NE(realpath("/proc/self/exe", resolved), nullptr);
    EXPECT_EQ(zp::executablePath(), resolved);
}

TEST(ProcessTable, ListsProcessesInAscendingOrder) {
    std::vector<int> ids = zp::processIds();
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_NE(std::find(ids.begin(), ids.end(), getpid()), ids.end());
    EXPECT_TRUE(zp::processExists(getpid()));
    // 0 and -1 name a process group and every process to kill(), not one process, so both must be
    // refused.
    EXPECT_FALSE(zp::processExists(0));
    EXPECT_FALSE(zp::processExists(-1));
}

TEST(ProcessTable, TellsExecutableAndOwner) {
    EXPECT_EQ(zp::processExecutablePath(getpid()), zp::executablePath());
    EXPECT_EQ(zp::processExecutablePath(0), "");
    EXPECT_EQ(zp::processExecutablePath(-5), "");
    // Seeded with a value unlikely to be the effective uid so the check proves it was written.
    unsigned int uid = 12345;
    EXPECT_TRUE(zp::processOwner(getpid(), uid));
    EXPECT_EQ(uid, geteuid());
    EXPECT_FALSE(zp::processOwner(0, uid));
}

TEST(ProcessHandle, SignalsAndSeesTheEndOfOneProcess) {
    pid_t child = fork();
    if (child == 0) {
        // The child idles in pause(); the alarm ends it after 30 seconds if the parent never does.
        alarm(30);
        for (;;) {
            pause();
        }
    }
    ASSERT_GT(child, 0);
    zp::ProcessHandle handle(child);
    EXPECT_EQ(handle.pid(), child);
    if (!handle.pinned()) {
        // Killed before skipping so no idle child is left behind.
        zultest::killChild(child);
        GTEST_SKIP() << "the kernel gives no process descriptors";
    }
    // waitEnded answers 0 while the process lives, 1 once it has ended, and -1 for a refused
    // target.
    EXPECT_EQ(handle.waitEnded(0), 0);
    EXPECT_TRUE(handle.sendSignal(SIGTERM));
    EXPECT_EQ(handle.waitEnded(10000), 1);
    int status = 0;
    // Reaping frees the pid, so the next send must fail with ESRCH instead of reaching a new
    // owner.
    ASSERT_TRUE(zultest::reapChild(child, status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // Once collected, the id may go to another process; the handle reaches
    // nobody.
    errno = 0;
    EXPECT_FALSE(handle.sendSignal(SIGTERM));
    EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessHandle, RefusesGroupsAndEveryone) {
    // Zero, -1 and a negated group id all address groups in kill(); the handle refuses each with
    // EINVAL and never waits.
    for (int pid : {0, -1, -static_cast<int>(getpgrp())}) {
        zp::ProcessHandle handle(pid);
        errno = 0;
        EXPECT_FALSE(handle.sendSignal(0)) << pid;
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(handle.waitEnded(0), -1);
    }
}

TEST(ProcessHandle, MovesItsDescriptor) {
    zp::ProcessHandle a(getpid());
    bool pinned = a.pinned();
    zp::ProcessHandle b(std::move(a));
    EXPECT_EQ(b.pid(), getpid());
    EXPECT_EQ(b.pinned(), pinned);
    // The moved-from handle is emptied: pid 0 and not pinned, while b keeps the pinned state a
    // had.
    EXPECT_EQ(a.pid(), 0);
    EXPECT_FALSE(a.pinned());
    EXPECT_TRUE(b.sendSignal(0));
}

// Runs in a forked child: which descriptors from 3 up are open, and which
// of them are close-on-exec.
std::string descriptorState(int upTo) {
    std::string open;
    std::string cloexec;
    for (int fd = 3; fd <= upTo; ++fd) {
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) {
            open += std::to_string(fd) + " ";
            if (flags & FD_CLOEXEC) {
                cloexec += std::to_string(fd) + " ";
            }
        }
    }
    // The form is "open|cloexec" with a space after each number, e.g. "20 23 |" when 20 and 23 are
    // open and neither is marked.
    return open + "|" + cloexec;
}

TEST(Descriptors, ClosesEverythingFromTheGivenOneButTheKeptOne) {
    std::string result = zultest::runInChild([] {
        int nul = open("/dev/null", O_RDONLY);
        for (int fd = 20; fd <= 26; ++fd) {
            dup2(nul, fd);
        }
        // From 21 upward everything goes except 23, so of 20 to 26 only 20 and 23 remain.
        zp::closeDescriptorsFrom(21, 23, 1024);
        return descriptorState(40);
    });
    // The pipe of runInChild sits below 20 and stays; 20 and 23 are left.
    EXPECT_NE(result.find("20 23 |"), std::string::npos) << result;
    EXPECT_EQ(result.find("21 "), std::string::npos) << result;
    EXPECT_EQ(result.find("26 "), std::string::npos) << result;
}

TEST(Descriptors, MarksEverythingFromTheGivenOneCloseOnExec) {
    std::string result = zultest::runInChild([] {
        int fd = open("/dev/null", O_RDONLY);
        dup2(fd, 30);
        dup2(fd, 31);
        zp::markCloseOnExecFrom(31, 1024);
        // Each digit is the masked flag, 0 when unmarked, so "01" means 30 stayed clear and 31 was
        // marked.
        return std::to_string(fcntl(30, F_GETFD) & FD_CLOEXEC) +
               std::to_string(fcntl(31, F_GETFD) & FD_CLOEXEC);
    });
    EXPECT_EQ(result, "01");
}

// Whether a window could be shown, under the environments a user meets:
// a desktop, a shell over ssh (no DISPLAY), a display whose server is
// gone, and platforms the GUI library answers for itself.
TEST(DisplayReachable, OnlyAServedX11DisplayOrAnotherPlatformCounts) {
    zultest::TestXServer x;
    ASSERT_TRUE(x.running()) << x.error();
    const std::string unserved = zultest::unservedDisplay();
    ASSERT_FALSE(unserved.empty());
    struct Case {
        const char* name;
        // QT_QPA_PLATFORM "xcb:nograb" still selects xcb, so it needs a served DISPLAY like plain
        // xcb.
        const char* platform; // QT_QPA_PLATFORM, null for unset
        std::string display;  // DISPLAY, empty for unset
        bool reachable;
    };
    const Case cases[] = {
        {"Desktop", nullptr, x.display(), true},
        {"DesktopXcb", "xcb", x.display(), true},
        {"OverSsh", nullptr, "", false},
        {"OverSshXcb", "xcb", "", false},
        {"XcbWithOptions", "xcb:nograb", "", false},
        {"ServerGone", nullptr, unserved, false},
        {"ServerGoneXcb", "xcb", unserved, false},
        {"Offscreen", "offscreen", "", true},
    };
    for (const Case& c : cases) {
        // In a child so that setting or clearing DISPLAY and QT_QPA_PLATFORM never reaches the
        // test process or later cases.
        const std::string answer = zultest::runInChild([&c] {
            if (c.platform != nullptr) {
                setenv("QT_QPA_PLATFORM", c.platform, 1);
            } else {
                unsetenv("QT_QPA_PLATFORM");
            }
            if (!c.display.empty()) {
                setenv("DISPLAY", c.display.c_str(), 1);
            } else {
                unsetenv("DISPLAY");
            }
            return std::string(zp::displayReachable() ? "yes" : "no");
        });
        EXPECT_EQ(answer, c.reachable ? "yes" : "no") << c.name;
    }
}

} // namespace
