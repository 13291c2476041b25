/*
 * Starts programs by fork and exec. The descriptors, user, argv and environment are settled
 * beforehand in an ExecPlan, so the child only wires descriptors, resets signals, switches user
 * and executes. startChild makes a close-on-exec status pipe, forks under a ForkSignalBlock, and
 * then reads that pipe. End of file means the exec happened, a StatusReport from failChild names
 * the stage that failed, and silence past kExecReportMs counts as a hang. When detached, a middle
 * child forks the program into its own session and exits; waitChild and endChild collect children
 * against a deadline, escalating from SIGTERM to SIGKILL.
 */
#include "common/system/ZulChildProcess.h"

#include "common/core/ZulLogger.h"
#include "common/system/ZulFileAccess.h"
#include "platform/Platform.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace zul {
namespace child {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as infinite. A deadline 1.5 ms ahead
// truncates to 1; one already past gives 0, a poll that does not block.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A descriptor above 2, so that wiring 0 to 2 in a child never overwrites
// it. Closes fd when it had to be moved.
int moveAbove2(int fd) {
    if (fd < 0 || fd > 2) {
        return fd;
    }
    // The lowest free descriptor at 3 or above, with close-on-exec set. The low original is closed
    // whether or not the copy worked, and fcntl's errno survives that close, so a caller seeing -1
    // learns why.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    close(fd);
    errno = err;
    return moved;
}

// In the child: a source that sits on one of 0 to 2 other than its own
// target is copied out of the way first.
int freeSource(int fd, int target, int statusFd) {
    // Example: stdinFd 1 and stdoutFd 0 (swapped). Wiring 1 onto 0 first would destroy the output
    // source, so both are copied to 3 or above before any dup2 runs.
    if (fd < 0 || fd > 2 || fd == target) {
        return fd;
    }
    // Plain F_DUPFD without close-on-exec: the copy is only a staging source for the dup2 that
    // follows. The original is left open.
    int moved = fcntl(fd, F_DUPFD, 3);
    if (moved < 0) {
        failChild(statusFd, STAGE_SETUP, errno);
    }
    return moved;
}

void wire(int source, int target, int statusFd) {
    if (source < 0) {
        return;
    }
    // dup2 replaces whatever target held. Any failure here ends the child through failChild, which
    // never returns.
    if (source != target && dup2(source, target) < 0) {
        failChild(statusFd, STAGE_SETUP, errno);
    }
    // dup2 onto itself keeps a close-on-exec flag; the program needs it open.
    fcntl(target, F_SETFD, 0);
}

} // namespace

std::string errorText(int err) {
    return std::strerror(err);
}

// The report is one write of two ints, far below PIPE_BUF, so it is not interleaved; readStatus
// still copes with a short one. EINTR is retried.
void failChild(int statusFd, int stage, int error) {
    if (statusFd >= 0) {
        StatusReport report{stage, error};
        ssize_t rc;
        do {
            rc = write(statusFd, &report, sizeof(report));
        } while (rc < 0 && errno == EINTR);
    }
    // _exit rather than exit, so no atexit handlers or stdio buffers copied from the parent run in
    // the child.
    _exit(255);
}

void execChild(const ExecPlan& plan) {
    // Every signal stays blocked, as the fork left it, until the exec is
    // near; by then no handler of the parent is left to run here.
    SignalState signals;
    // Saves the mask and handlers only for restore(); in the child every path ends in exec or
    // _exit, so nothing is restored.
    signals.resetForExec();

    // All three sources are freed from 0 to 2 before the first wire, so wiring one target cannot
    // overwrite a source still waiting for its turn.
    int in = freeSource(plan.stdinFd, 0, plan.statusFd);
    int out = freeSource(plan.stdoutFd, 1, plan.statusFd);
    int err = freeSource(plan.stderrFd, 2, plan.statusFd);
    wire(in, 0, plan.statusFd);
    wire(out, 1, plan.statusFd);
    wire(err, 2, plan.statusFd);
    // statusFd is passed so the status pipe stays open up to the exec; its close-on-exec closing
    // is what tells the parent the exec happened.
    platform::closeDescriptorsFrom(3, plan.statusFd, plan.fdLimit);

    if (plan.user != nullptr && plan.user->active) {
        const UserSwitch& u = *plan.user;
        // setgroups and setgid need the privileges that setuid gives up, so they come first. The
        // || chain stops at the first failure, so errno belongs to that call.
        if (setgroups(u.groups.size(), u.groups.data()) != 0 || setgid(u.gid) != 0 || setuid(u.uid) != 0) {
            failChild(plan.statusFd, STAGE_USER, errno);
        }
        // Root must be gone for good.
        if (u.uid != 0 && (geteuid() != u.uid || setuid(0) == 0)) {
            // EPERM covers both a switch that did not take and a root that could be regained.
            failChild(plan.statusFd, STAGE_USER, EPERM);
        }
    }

    // The program starts with an empty mask; anything pending is delivered from here with default
    // dispositions.
    SignalState::unblockAll();
    // A null envp means execv, which passes this process's environ.
    if (plan.envp != nullptr) {
        execve(plan.program, plan.argv, plan.envp);
    } else {
        execv(plan.program, plan.argv);
    }
    // Reached only when the exec failed, with the exec's errno.
    failChild(plan.statusFd, STAGE_EXEC, errno);
}

// Everything is blocked first, and the old mask is kept in m_mask, so no handler runs while
// dispositions change. Each m_actions slot is preset to SIG_DFL so that SIGKILL and SIGSTOP, which
// sigaction refuses, still hold a defined value for restore.
void SignalState::resetForExec() {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &m_mask);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        memset(&m_actions[sig], 0, sizeof(m_actions[sig]));
        m_actions[sig].sa_handler = SIG_DFL;
        if (sig == SIGKILL || sig == SIGSTOP) {
            continue;
        }
        sigaction(sig, &dfl, &m_actions[sig]);
    }
    m_saved = true;
}

void SignalState::unblockAll() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Handlers go back while everything is blocked, and the saved mask comes last, so no handler runs
// against a half-restored table. Clearing m_saved makes a second call a no-op.
void SignalState::restore() {
    if (!m_saved) {
        return;
    }
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            sigaction(sig, &m_actions[sig], nullptr);
        }
    }
    sigprocmask(SIG_SETMASK, &m_mask, nullptr);
    m_saved = false;
}

// Only the calling thread's mask is changed, and that is the mask fork copies into the child.
ForkSignalBlock::ForkSignalBlock() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &m_old);
}

ForkSignalBlock::~ForkSignalBlock() {
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
}

// If this process had 0 to 2 closed, pipe2 could return them, and the child's wiring would then
// clobber the pipe. If either move fails, the end that succeeded is closed and the failing errno
// is kept.
bool makePipe(int fds[2]) {
    int raw[2];
    if (pipe2(raw, O_CLOEXEC) != 0) {
        return false;
    }
    int readEnd = moveAbove2(raw[0]);
    int writeEnd = moveAbove2(raw[1]);
    if (readEnd < 0 || writeEnd < 0) {
        int err = errno;
        if (readEnd >= 0) {
            close(readEnd);
        }
        if (writeEnd >= 0) {
            close(writeEnd);
        }
        errno = err;
        return false;
    }
    fds[0] = readEnd;
    fds[1] = writeEnd;
    return true;
}

// A failed open gives -1, which moveAbove2 passes through unchanged.
int openDevNull() {
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    return moveAbove2(fd);
}

// A finite soft limit is capped at 1048576: 4096 stays 4096, while 10000000 becomes 1048576. An
// unlimited limit or a failed query gives 65536.
int descriptorLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
    }
    return 1 << 16;
}

bool prepareUserSwitch(int uid, UserSwitch& user) {
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    int rc = getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
    if (rc != 0 || found == nullptr) {
        // getpwuid_r returns its error rather than setting errno. An unknown uid is rc 0 with
        // found null, which is mapped to ENOENT.
        errno = rc != 0 ? rc : ENOENT;
        return false;
    }
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // On each too-small result, the array grows to the reported count plus 16 and count is reset
    // to that capacity. For example, 70 groups reported against 64 slots gives 86. On success
    // count holds the real number, and the resize below trims to it.
    while (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count) + 16);
        count = static_cast<int>(groups.size());
    }
    groups.resize(static_cast<size_t>(count));
    user.active = true;
    user.uid = entry.pw_uid;
    user.gid = entry.pw_gid;
    user.groups = groups;
    return true;
}

int readStatus(int fd, int timeoutMs, StatusReport& report) {
    // One deadline covers the whole report, however it is split across reads.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t got = 0;
    char* bytes = reinterpret_cast<char*>(&report);
    for (;;) {
        struct pollfd pfd = {fd, POLLIN, 0};
        int rc = poll(&pfd, 1, remainingMs(deadline));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        // rc 0 is the timeout and a negative rc another poll error; both give -1. A closed write
        // end makes poll report POLLHUP, so end of file is seen by the read below.
        if (rc <= 0) {
            return -1;
        }
        ssize_t n = read(fd, bytes + got, sizeof(report) - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Closed by the exec; a torn report counts as one that failed.
            return got == 0 ? 0 : 1;
        }
        got += static_cast<size_t>(n);
        if (got == sizeof(report)) {
            return 1;
        }
    }
}

bool waitChild(pid_t pid, int timeoutMs, int& status) {
    // A negative timeout acts as 0: one WNOHANG check, then ETIMEDOUT. startChild relies on this
    // to test a hung child once before ending it.
    auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    platform::ProcessHandle handle(pid);
    int pauseMs = 1;
    for (;;) {
        // WNOHANG returns 0 while the child still runs, and the loop keeps going on EINTR.
        pid_t rc = waitpid(pid, &status, WNOHANG);
        if (rc == pid) {
            return true;
        }
        if (rc < 0 && errno != EINTR) {
            return false;
        }
        int left = remainingMs(deadline);
        if (left == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        // Waits for the process to end for up to the time left. Without that, it sleeps 1, 2, 4 …
        // up to 50 ms between checks, never past the deadline.
        if (handle.waitEnded(left) < 0) {
            // No process descriptor: look again after a short pause.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(pauseMs, left)));
            pauseMs = std::min(pauseMs * 2, 50);
        }
    }
}

// A SIGTERM that cannot be sent, or a child still running after graceMs, leads to SIGKILL. With
// kTermGraceMs and kKillWaitMs that bounds the call at about 7000 ms.
bool endChild(pid_t pid, int graceMs, int& status) {
    if (kill(pid, SIGTERM) == 0 && waitChild(pid, graceMs, status)) {
        return true;
    }
    kill(pid, SIGKILL);
    return waitChild(pid, kKillWaitMs, status);
}

std::string checkProgram(const std::string& label, const std::string& path) {
    // A missing file is logged as an error. A location that permittedCommandPath refuses is logged
    // as critical. Both return empty, which callers take as refusal.
    if (checkFileAttributes(path, EXISTS) != ZUL_FILE_OK) {
        ZulLogger::error(label + ": Can't locate '" + path + "'");
        return std::string();
    }
    std::string program = permittedCommandPath(path);
    if (program.empty()) {
        ZulLogger::critical(label + ": Location banned, will not start '" + path + "'");
    }
    return program;
}

namespace {

void logReport(const std::string& label, const std::string& path, const ExecPlan& plan,
               const StatusReport& report) {
    std::string text = "'" + errorText(report.error) + "'";
    // STAGE_SETUP and any unknown stage share the descriptor message. The uid shows as 0 when the
    // plan had no user.
    switch (report.stage) {
    case STAGE_USER:
        ZulLogger::error("Can't set uid to " + std::to_string(plan.user != nullptr ? plan.user->uid : 0) +
                         ", err " + text);
        break;
    case STAGE_EXEC:
        ZulLogger::error(label + ": Can't start program '" + path + "': " + text);
        break;
    case STAGE_FORK:
        ZulLogger::error(label + ": Error during fork(), err " + text);
        break;
    default:
        ZulLogger::error(label + ": Can't prepare the descriptors of '" + path + "': " + text);
        break;
    }
}

} // namespace

bool startChild(const std::string& label, const std::string& path, ExecPlan& plan, bool detached,
                pid_t& pid) {
    // pid stays 0 on every failure path.
    pid = 0;
    int status[2];
    if (!makePipe(status)) {
        ZulLogger::error(label + ": pipe failed '" + errorText(errno) + "'");
        return false;
    }
    // Set before the fork so the child's copy of the plan carries the write end.
    plan.statusFd = status[1];
    plan.fdLimit = descriptorLimit();
    pid_t child;
    {
        // The block's scope ends right after fork, so the parent's mask comes back at once while
        // the child keeps everything blocked until its exec.
        ForkSignalBlock block;
        child = fork();
        if (child == 0) {
            if (!detached) {
                execChild(plan);
            }
            // The middle child: the program in a grandchild that is
            // nobody's to wait for, leading a session of its own. _Fork
            // runs no fork handlers, whose locks other threads may have
            // held.
            pid_t grandchild = _Fork();
            // setsid detaches the program from the caller's session and controlling terminal.
            if (grandchild == 0) {
                setsid();
                execChild(plan);
            }
            if (grandchild < 0) {
                // A failed second fork reaches the parent through the same pipe, as STAGE_FORK.
                failChild(plan.statusFd, STAGE_FORK, errno);
            }
            // The middle child ends at once, so the parent can collect it quickly; the grandchild
            // is left to be reparented.
            _exit(0);
        }
    }
    // Taken before close can overwrite errno.
    int forkError = errno;
    // The parent must drop its own write end, or readStatus would never see end of file after a
    // good exec.
    close(status[1]);
    plan.statusFd = -1;
    if (child < 0) {
        close(status[0]);
        if (detached) {
            ZulLogger::critical("Error during fork(), err '" + errorText(forkError) + "'");
        } else {
            ZulLogger::error(label + ": fork failed '" + errorText(forkError) + "'");
        }
        return false;
    }
    int childStatus = 0;
    // Detached, the middle child is collected first. Its exit code is not examined, since the pipe
    // carries the outcome.
    if (detached && !waitChild(child, kExecReportMs, childStatus)) {
        ZulLogger::critical("Failed to wait for process with pid " + std::to_string(child));
        endChild(child, kTermGraceMs, childStatus);
        close(status[0]);
        return false;
    }
    StatusReport report{0, 0};
    int outcome = readStatus(status[0], kExecReportMs, report);
    close(status[0]);
    if (outcome == 0) {
        // The grandchild's pid is never learned here, so a detached start reports 0.
        pid = detached ? 0 : child;
        return true;
    }
    if (outcome < 0) {
        ZulLogger::error(label + ": '" + path + "' did not start within " + std::to_string(kExecReportMs) +
                         " ms");
    } else {
        logReport(label, path, plan, report);
    }
    if (!detached) {
        // A child that reported is ending by itself; one that hangs is ended.
        if (!waitChild(child, outcome > 0 ? kKillWaitMs : 0, childStatus)) {
            endChild(child, kTermGraceMs, childStatus);
        }
    }
    return false;
}

} // namespace child
} // namespace zul
