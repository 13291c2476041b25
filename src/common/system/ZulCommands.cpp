/*
 * Runs external commands, given either as argv or as a program plus a space-separated argument
 * string. A command either replaces the calling process or runs as a child whose output is read
 * through a pipe. executeCmdArgvInOut is the common path: it checks the program, prepares an
 * optional user switch, chooses the output and standard error descriptors and hands an ExecPlan to
 * child::startChild. executeCmdBase builds argv with setArgs, and retrieveCmdOutput reads the
 * child's output until the buffer is full, end of file or one deadline, then kills and collects
 * it. executeCmd and checkCmdOutput wrap that with a 65000-byte buffer.
 */
#include "common/system/ZulCommands.h"

#include "common/core/ZulLogger.h"
#include "common/system/ZulChildProcess.h"
#include "common/system/ZulFileAccess.h"
#include "platform/Platform.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zul {

namespace {

using Clock = std::chrono::steady_clock;

// The calling process becomes the program. Whatever the exec does not
// reach (it failed) is put back, so the caller can go on.
bool execInPlaceNow(const std::string& label, const std::string& path, const std::string& program,
                    const char** argv, const child::UserSwitch* user) {
    child::SignalState signals;
    // The same signal reset a forked child does, except that here restore() can undo it.
    signals.resetForExec();
    // Nothing of the caller's but 0 to 2 reaches the program.
    platform::markCloseOnExecFrom(3, child::descriptorLimit());
    int err = 0;
    bool switched = true;
    // setgroups and setgid must precede setuid, which gives up the right to call them. The &&
    // chain stops at the first failure, so err is that call's errno.
    if (user != nullptr && user->active) {
        switched = setgroups(user->groups.size(), user->groups.data()) == 0 && setgid(user->gid) == 0 &&
                   setuid(user->uid) == 0;
        err = errno;
    }
    if (switched) {
        child::SignalState::unblockAll();
        // execv returns only on failure, leaving err set.
        execv(program.c_str(), const_cast<char* const*>(argv));
        err = errno;
    }
    // The caller's handlers and mask come back so that it can go on after the failed exec.
    signals.restore();
    if (!switched) {
        ZulLogger::error("Can't set uid to " + std::to_string(user->uid) + ", err '" + child::errorText(err) +
                         "'");
    } else {
        ZulLogger::error(label + ": Can't start program '" + path + "': '" + child::errorText(err) + "'");
    }
    // Always false: a successful exec never returns here.
    return false;
}

} // namespace

bool executeCmdArgvInOut(std::string label, const char** argv, int& pid, int* stdinFd, int* outFd,
                         int& readFd, bool stderrToo, bool execInPlace, int uid) {
    pid = 0;
    std::string path = (argv != nullptr && argv[0] != nullptr) ? argv[0] : "";
    std::string program = child::checkProgram(label, path);
    if (program.empty()) {
        return false;
    }
    child::UserSwitch user;
    // Only a uid above 0 switches. 0 and negatives (executeCmdArgv passes -1) leave user inactive,
    // and execChild then skips it.
    if (uid > 0 && !child::prepareUserSwitch(uid, user)) {
        ZulLogger::error("Can't set uid to " + std::to_string(uid) + ", err '" + child::errorText(errno) +
                         "'");
        return false;
    }
    if (execInPlace) {
        // Returns only on failure.
        return execInPlaceNow(label, path, program, argv, &user);
    }

    int pipeFds[2] = {-1, -1};
    int output;
    // A caller's outFd stays the caller's: it is never closed here, and the same number comes back
    // in readFd. Otherwise the child gets the write end of a new pipe and the caller the read end.
    if (outFd != nullptr) {
        output = *outFd;
    } else {
        if (!child::makePipe(pipeFds)) {
            ZulLogger::error(label + ": pipe failed '" + child::errorText(errno) + "'");
            return false;
        }
        output = pipeFds[1];
    }
    // Standard error that is not captured goes to /dev/null: left closed,
    // the program's first open file would become its standard error.
    int devNull = -1;
    if (!stderrToo) {
        devNull = child::openDevNull();
        // Only the pipe made here is closed; a caller's outFd is untouched.
        if (devNull < 0) {
            ZulLogger::error(label + ": Can't open /dev/null '" + child::errorText(errno) + "'");
            if (pipeFds[0] >= 0) {
                close(pipeFds[0]);
                close(pipeFds[1]);
            }
            return false;
        }
    }

    child::ExecPlan plan;
    plan.program = program.c_str();
    plan.argv = const_cast<char* const*>(argv);
    // -1 leaves the child the caller's own standard input.
    plan.stdinFd = stdinFd != nullptr ? *stdinFd : -1;
    plan.stdoutFd = output;
    // With stderrToo, descriptors 1 and 2 both lead to the same output.
    plan.stderrFd = stderrToo ? output : devNull;
    plan.user = &user;
    pid_t child = 0;
    bool started = child::startChild(label, path, plan, false, child);

    // The child holds its own copies by now. Closing the parent's write end is what lets the
    // reader see end of file once the child exits.
    if (devNull >= 0) {
        close(devNull);
    }
    if (pipeFds[1] >= 0) {
        close(pipeFds[1]);
    }
    if (!started) {
        if (pipeFds[0] >= 0) {
            close(pipeFds[0]);
        }
        return false;
    }
    pid = child;
    readFd = outFd != nullptr ? *outFd : pipeFds[0];
    return true;
}

bool executeCmdArgv(std::string label, const char** argv, int& pid, int& readFd, bool stderrToo) {
    return executeCmdArgvInOut(label, argv, pid, nullptr, nullptr, readFd, stderrToo, false, -1);
}

// Only spaces separate words; a tab counts as part of a word. One slot is added for the program,
// and no words still gives 2. For example, "-a  -b" gives 3, and "" or " " gives 2.
int getArgCount(const char* text) {
    int words = 0;
    bool inWord = false;
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        if (*p == ' ') {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++words;
        }
    }
    return words < 1 ? 2 : words + 1;
}

char** setArgs(const char* program, const char* args, char*& copy) {
    copy = strdup(args != nullptr ? args : "");
    // Runs before the null check below, which getArgCount tolerates since it stops on a null
    // pointer.
    int words = getArgCount(copy) - 1;
    // Program, every word and the closing null.
    char** argv = static_cast<char**>(calloc(static_cast<size_t>(words) + 2, sizeof(char*)));
    if (copy == nullptr || argv == nullptr) {
        free(copy);
        free(argv);
        copy = nullptr;
        return nullptr;
    }
    // argv[0] is its own copy, but argv[1..] point into copy, whose spaces become terminators. For
    // example, "-v  x" becomes "-v\0\0x" with argv {program, "-v", "x", null}. The caller frees
    // argv[0], argv and copy, and copy must outlive argv.
    argv[0] = strdup(program != nullptr ? program : "");
    int n = 1;
    char* p = copy;
    while (*p != '\0') {
        while (*p == ' ') {
            *p++ = '\0';
        }
        if (*p == '\0') {
            break;
        }
        argv[n++] = p;
        while (*p != '\0' && *p != ' ') {
            ++p;
        }
    }
    argv[n] = nullptr;
    return argv;
}

bool executeCmdBase(std::string label, std::string program, std::string args, int& pid, int& readFd,
                    bool stderrToo) {
    // An empty program skips this check and is left to checkProgram.
    if (!program.empty() && checkFileAttributes(program, IS_EXECUTABLE) != ZUL_FILE_OK) {
        ZulLogger::warning("Can't find program '" + program + "', '" + child::errorText(errno) + "'");
        return false;
    }
    char* copy = nullptr;
    char** argv = setArgs(program.c_str(), args.c_str(), copy);
    if (argv == nullptr) {
        ZulLogger::error(label + ": Can't build the arguments of '" + program + "'");
        return false;
    }
    bool started = executeCmdArgvInOut(label, const_cast<const char**>(argv), pid, nullptr, nullptr, readFd,
                                       stderrToo, false, -1);
    // Only argv[0] is freed on its own; the other entries point into copy.
    free(argv[0]);
    free(argv);
    free(copy);
    return started;
}

bool retrieveCmdOutput(std::string label, std::string program, std::string args, char* buffer, int size,
                       int& received, bool& started, bool stderrToo, int timeoutMs) {
    received = -1;
    int pid = 0;
    int readFd = -1;
    started = executeCmdBase(label, program, args, pid, readFd, stderrToo);
    // A failed start leaves received at -1.
    if (!started || pid <= 0) {
        ZUL_DEBUG(label + ": Can't execute " + program + " with '" + args + "'");
        return false;
    }
    ZUL_TRACE(label + ": Successfully launched " + program + " " + args);
    // One deadline for the whole collection: a command that trickles its
    // output cannot hold the caller longer than that.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    received = 0;
    // A null buffer reads nothing, so received stays 0 and the call returns false.
    while (buffer != nullptr && received < size) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        struct pollfd pfd = {readFd, POLLIN, 0};
        // Past the deadline the timeout is 0, so the loop ends after one poll that does not block.
        int rc = poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc != 1) {
            ZUL_DEBUG(label + ": Select on input returned '" + std::to_string(rc) + "', '" +
                      child::errorText(errno) + "'");
            break;
        }
        ssize_t n = read(readFd, buffer + received, static_cast<size_t>(size - received));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file (n 0) or a read error ends collection with what has arrived so far.
        if (n <= 0) {
            break;
        }
        received += static_cast<int>(n);
    }
    ZUL_TRACE(label + ": Received total of " + std::to_string(received) + " bytes");
    // The child is killed whether or not it finished, so a command still writing cannot outlive
    // the collection; waitChild then collects it.
    kill(pid, SIGKILL);
    int status = 0;
    if (!child::waitChild(pid, child::kKillWaitMs, status)) {
        ZulLogger::error(label + ": Failed to wait for process with pid " + std::to_string(pid));
    }
    close(readFd);
    // A command that printed nothing counts as a failure. The buffer is not null-terminated.
    return received > 0;
}

bool checkCmdOutput(std::string label, std::string program, std::string args, bool& hasOutput, bool& started,
                    bool stderrToo) {
    std::vector<char> buffer(65000);
    int received = 0;
    if (!retrieveCmdOutput(label, program, args, buffer.data(), static_cast<int>(buffer.size()), received,
                           started, stderrToo)) {
        hasOutput = false;
        return false;
    }
    // hasOutput is also an input. When it is true on entry, output made only of zero bytes counts
    // as none; when it is false, it stays false and so does the return.
    if (hasOutput) {
        bool nonZero = false;
        for (int i = 0; i < received && !nonZero; ++i) {
            nonZero = buffer[static_cast<size_t>(i)] != 0;
        }
        hasOutput = nonZero;
    }
    return hasOutput;
}

bool executeCmd(std::string label, std::string program, std::string args, std::string& output,
                bool stderrToo) {
    output.clear();
    std::vector<char> buffer(65000);
    int received = 0;
    bool started = false;
    if (!retrieveCmdOutput(label, program, args, buffer.data(), static_cast<int>(buffer.size()), received,
                           started, stderrToo)) {
        return false;
    }
    // strnlen stops at the first zero byte or at received. For example, 10 bytes starting "abc\0"
    // give "abc", while 65000 bytes without a zero are all kept.
    output.assign(buffer.data(), strnlen(buffer.data(), static_cast<size_t>(received)));
    return true;
}

bool encoderSupported(std::string label, std::string program, std::string args, bool& hasOutput,
                      bool& started) {
    // Standard error is not captured here; it goes to /dev/null.
    return checkCmdOutput(label, program, args, hasOutput, started, false);
}

bool isProcessElevated() {
    // True if either the real or the effective uid is root.
    return getuid() == 0 || geteuid() == 0;
}

} // namespace zul
