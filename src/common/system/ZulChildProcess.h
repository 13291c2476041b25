// The machinery under every program start: what a child needs between fork
// and exec, prepared in the parent so that the child makes only
// async-signal-safe calls, the status pipe that tells the parent whether the
// exec happened, and waits for children that always end.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace zul {
namespace child {

// What went wrong in a child, sent through the status pipe.
enum Stage : int { STAGE_SETUP = 1, STAGE_USER = 2, STAGE_EXEC = 3, STAGE_FORK = 4 };

struct StatusReport {
    int stage;
    int error;
};

// A user to switch to, with its group and supplementary groups.
struct UserSwitch {
    bool active = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// Everything the child does, decided before the fork.
struct ExecPlan {
    const char* program = nullptr; // the checked, canonical path that is executed
    char* const* argv = nullptr;
    char* const* envp = nullptr; // the program's own environment; null inherits this process's
    int stdinFd = -1;  // becomes 0; -1 keeps 0
    int stdoutFd = -1; // becomes 1; -1 keeps 1
    int stderrFd = -1; // becomes 2; -1 keeps 2
    int statusFd = -1; // close-on-exec write end of the status pipe
    int fdLimit = 1024;
    const UserSwitch* user = nullptr;
};

// In the forked child: wires the descriptors, closes the rest, resets the
// signal state, switches the user and executes. Never returns; a failure
// is written to the status pipe and ends the child with 255.
[[noreturn]] void execChild(const ExecPlan& plan);
// In the child: reports a failure and ends with 255.
[[noreturn]] void failChild(int statusFd, int stage, int error);

// The signal state a started program must not inherit. resetForExec
// blocks every signal and sets every disposition back to the default;
// unblockAll, right before the exec, clears the mask. restore undoes both,
// for an exec in place that failed. All three are async-signal-safe.
class SignalState {
public:
    void resetForExec();
    static void unblockAll();
    void restore();

private:
    bool m_saved = false;
    struct sigaction m_actions[NSIG];
    sigset_t m_mask;
};

// Blocks every signal on the calling thread for the life of the object, so
// that no handler of the parent runs in the child between fork and exec.
class ForkSignalBlock {
public:
    ForkSignalBlock();
    ~ForkSignalBlock();
    ForkSignalBlock(const ForkSignalBlock&) = delete;
    ForkSignalBlock& operator=(const ForkSignalBlock&) = delete;

private:
    sigset_t m_old;
};

// A close-on-exec pipe whose ends are both above 2; false with errno set.
bool makePipe(int fds[2]);
// A close-on-exec descriptor of /dev/null above 2, or -1.
int openDevNull();
// The bound of the descriptor loop where ranges cannot be closed.
int descriptorLimit();
// Prepares a switch to uid: false with errno set when the user is unknown.
bool prepareUserSwitch(int uid, UserSwitch& user);

// Reads the status pipe until the exec closed it (0), a failure arrived (1),
// or timeoutMs passed (-1).
int readStatus(int fd, int timeoutMs, StatusReport& report);

// Waits at most timeoutMs for the child and collects it: true with its raw
// status, false when it still runs or cannot be waited for (errno set).
bool waitChild(pid_t pid, int timeoutMs, int& status);
// Ends a child: SIGTERM, up to graceMs for it to go, then SIGKILL; true
// once collected.
bool endChild(pid_t pid, int graceMs, int& status);

std::string errorText(int err);

// The path to execute for argv[0] when it names an existing regular file in
// a permitted location; otherwise empty, logged under label.
std::string checkProgram(const std::string& label, const std::string& path);

// Forks and runs the plan (its status pipe is made here). detached: the
// program runs as a grandchild in a new session that nobody waits for.
// True once the program was executed; failures, the child's included, are
// logged under label and the child is collected. pid receives the child
// (0 when detached or on failure).
bool startChild(const std::string& label, const std::string& path, ExecPlan& plan, bool detached, pid_t& pid);

// Milliseconds a child gets to end after SIGTERM before SIGKILL follows,
// and the bound of a wait after SIGKILL.
constexpr int kTermGraceMs = 2000;
constexpr int kKillWaitMs = 5000;
// How long a started child may take to reach its exec.
constexpr int kExecReportMs = 10000;

} // namespace child
} // namespace zul
