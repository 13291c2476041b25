/*
 * Wraps the launcher in an object that tracks at most one child: its pid, an optional stdio stream
 * over a pipe end, and its exit code once collected. Every start runs prepareStart, which first
 * kills and collects any child the object still holds, and every collection goes through
 * collected(), which records the exit code and clears the pid. waitForExit, exitCmd and
 * checkIfRunning each clear the pid once the child is gone or cannot be waited for. The static
 * helpers chain several objects into a pipeline through openPipeInOut, start detached commands,
 * and format arguments for log lines.
 */
#include "common/system/ZulExternalCmd.h"

#include "common/core/ZulLogger.h"
#include "common/system/ZulChildProcess.h"
#include "common/system/ZulCommands.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace zul {

namespace {

// Element 0 the program path, then the arguments, then null; the texts
// live in the strings the vector was built from.
std::vector<const char*> argumentVector(const std::string& program, const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    // One slot for the program, one for each argument and one for the null terminator; two
    // arguments give four entries.
    argv.reserve(args.size() + 2);
    argv.push_back(program.c_str());
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    argv.push_back(nullptr);
    return argv;
}

// An argument already wrapped in quotes is kept as it is, and an empty argument needs none.
// Anything else is quoted when it holds a blank, tab, newline, vertical tab or quote.
bool needsQuotes(const std::string& arg) {
    if (arg.size() >= 2 && arg.front() == '"' && arg.back() == '"') {
        return false;
    }
    return arg.find_first_of(" \t\n\v\"") != std::string::npos;
}

} // namespace

// One element of a pipeline. program and args point at the caller's strings, which must outlive
// createPipeline.
struct ZulExternalCmd::Stage {
    ZulExternalCmd* command;
    std::string labelSuffix;
    const std::string* program;
    const std::vector<std::string>* args;
};

ZulExternalCmd::~ZulExternalCmd() {
    exitCmd();
}

void ZulExternalCmd::prepareStart(const std::string& label, const std::string& program) {
    // A command still held by this object is ended first, so that no child
    // is ever left uncollected.
    exitCmd();
    m_exited = false;
    m_exitCode = 0;
    m_label = label;
    m_program = program;
}

// The exit code is stored only for a normal exit. After death by a signal, m_exited stays false as
// prepareStart left it. The pid is cleared either way.
void ZulExternalCmd::collected(int status) {
    if (WIFEXITED(status)) {
        m_exitCode = WEXITSTATUS(status);
        m_exited = true;
    }
    m_pid = 0;
}

bool ZulExternalCmd::runCommand(const std::string& label, const std::string& program,
                                const std::vector<std::string>& args, bool wait, bool execInPlace) {
    prepareStart(label, program);
    std::vector<const char*> argv = argumentVector(program, args);
    // Passing descriptor 1 as outFd makes the child write to this process's standard output, so no
    // pipe is made and readFd comes back as 1, which is never closed here.
    int out = 1;
    int readFd = -1;
    int pid = 0;
    // stderrToo is true, so errors join the output. A uid of -1 is not above 0, so the child keeps
    // the caller's user.
    bool started = executeCmdArgvInOut(label, argv.data(), pid, nullptr, &out, readFd, true, execInPlace, -1);
    m_pid = pid;
    // In exec-in-place mode, or when the start failed, pid is 0 and there is nothing to wait for.
    if (wait && m_pid > 0) {
        waitForExit();
    }
    return started;
}

void ZulExternalCmd::waitForExit() {
    if (m_pid <= 0) {
        return;
    }
    int status = 0;
    if (child::waitChild(m_pid, m_waitTimeoutMs, status)) {
        collected(status);
        return;
    }
    // ECHILD means no such child exists, because it was collected elsewhere. The pid is dropped
    // without sending any signal.
    if (errno == ECHILD) {
        ZulLogger::error(m_label + ": Failed to wait for process with pid " + std::to_string(m_pid));
        m_pid = 0;
        return;
    }
    ZulLogger::error(m_label + ": '" + m_program + "' did not end within " + std::to_string(m_waitTimeoutMs) +
                     " ms, stopping it");
    // Past the time-out, endChild gets kTermGraceMs to end the child and collect it.
    if (child::endChild(m_pid, child::kTermGraceMs, status)) {
        collected(status);
    } else {
        ZulLogger::error(m_label + ": Failed to wait for process with pid " + std::to_string(m_pid));
        m_pid = 0;
    }
}

FILE* ZulExternalCmd::openPipe(const std::string& label, const std::string& program,
                               const std::vector<std::string>& args, int* readFdOut, bool stderrToo) {
    return openPipeInOut(label, program, args, nullptr, nullptr, readFdOut, stderrToo);
}

FILE* ZulExternalCmd::openPipeInOut(const std::string& label, const std::string& program,
                                    const std::vector<std::string>& args, int* stdinFd, int* outFd,
                                    int* readFdOut, bool stderrToo) {
    prepareStart(label, program);
    std::vector<const char*> argv = argumentVector(program, args);
    int readFd = -1;
    int pid = 0;
    // On failure m_pid is still 0 from prepareStart, so the object holds nothing.
    if (!executeCmdArgvInOut(label, argv.data(), pid, stdinFd, outFd, readFd, stderrToo, false, -1)) {
        return nullptr;
    }
    m_pid = pid;
    // Without outFd, readFd is the read end of a new pipe and the stream reads the child's output
    // from it.
    if (outFd == nullptr) {
        m_file = fdopen(readFd, "r");
        if (m_file == nullptr) {
            ZulLogger::error(label + ": Error re-opening pipe output '" + child::errorText(errno) + "'");
            // When readFdOut was given, the descriptor is handed back below even though no stream
            // wraps it, and the caller closes it.
            if (readFdOut == nullptr) {
                close(readFd);
            }
        }
    } else {
        // With outFd, the stream wraps the descriptor the child writes to, so that fclose, here or
        // in exitCmd, releases the parent's copy.
        m_file = fdopen(*outFd, "w");
        if (m_file == nullptr) {
            ZulLogger::error(label + ": Error re-opening pipe output (w) '" + child::errorText(errno) + "'");
        }
    }
    if (readFdOut != nullptr) {
        *readFdOut = readFd;
    }
    return m_file;
}

void ZulExternalCmd::exitCmd() {
    if (m_pid > 0) {
        // SIGKILL cannot be caught, so the short kKillWaitMs wait is enough to collect the child.
        // The pid is cleared even if that wait fails.
        kill(m_pid, SIGKILL);
        int status = 0;
        if (child::waitChild(m_pid, child::kKillWaitMs, status)) {
            collected(status);
        } else {
            ZulLogger::error(m_label + ": Failed to wait for process with pid " + std::to_string(m_pid));
        }
        m_pid = 0;
    }
    if (m_file != nullptr) {
        fclose(m_file);
        m_file = nullptr;
    }
}

bool ZulExternalCmd::checkIfRunning() {
    if (m_pid <= 0) {
        return false;
    }
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs, and that falls through to true.
    pid_t rc = waitpid(m_pid, &status, WNOHANG);
    if (rc == m_pid) {
        collected(status);
        return false;
    }
    if (rc < 0 && errno == ECHILD) {
        // Collected elsewhere: it is gone, and its id may already belong to
        // another process that exitCmd must never signal.
        ZulLogger::error(m_label + ": Failed to wait for process with pid " + std::to_string(m_pid));
        m_pid = 0;
        return false;
    }
    return true;
}

bool ZulExternalCmd::runCommandBackground(const std::string& label, const std::string& program,
                                          const std::vector<std::string>& args) {
    // The checked path is executed, while argv[0] keeps the program text as given. The pid from
    // startChild is not kept by any object.
    std::string path = child::checkProgram(label, program);
    if (path.empty()) {
        return false;
    }
    std::vector<const char*> argv = argumentVector(program, args);
    child::ExecPlan plan;
    plan.program = path.c_str();
    plan.argv = const_cast<char* const*>(argv.data());
    pid_t pid = 0;
    return child::startChild(label, program, plan, true, pid);
}

// For n stages, n - 1 pipes are made. With three stages, stage 0 writes pipe 0, stage 1 reads pipe
// 0 and writes pipe 1, and stage 2 reads pipe 1 while its own output goes to a fresh pipe that the
// caller reads.
FILE* ZulExternalCmd::createPipeline(const std::string& label, int* stdinFd, std::vector<Stage>& stages) {
    const size_t count = stages.size();
    // Pipe k carries stage k's output to stage k + 1.
    std::vector<int> readEnds;
    std::vector<int> writeEnds;
    for (size_t k = 0; k + 1 < count; ++k) {
        int fds[2];
        if (!child::makePipe(fds)) {
            std::string text = label + ": Opening connecting pipe failed";
            if (count > 2) {
                text += ", '" + child::errorText(errno) + "'";
            }
            ZulLogger::error(text);
            // The pairs made before the failure are closed, so no descriptor leaks.
            for (size_t j = 0; j < readEnds.size(); ++j) {
                close(readEnds[j]);
                close(writeEnds[j]);
            }
            return nullptr;
        }
        readEnds.push_back(fds[0]);
        writeEnds.push_back(fds[1]);
    }
    // Right to left, so that every reader exists before its writer starts.
    bool failed = false;
    std::vector<bool> started(count, false);
    // The loop counts i down from count - 1 to 0 and stops at the first stage that fails to start.
    // Stages to its left are never started, and the ones already running stay with their objects.
    for (size_t i = count; i-- > 0 && !failed;) {
        Stage& stage = stages[i];
        // Stage 0 reads the caller's stdinFd, which may be null, and each later stage reads the
        // pipe before it.
        int* input = i == 0 ? stdinFd : &readEnds[i - 1];
        int* output = i + 1 == count ? nullptr : &writeEnds[i];
        FILE* stream = stage.command->openPipeInOut(label + stage.labelSuffix, *stage.program, *stage.args,
                                                    input, output, nullptr, false);
        if (stream == nullptr) {
            ZulLogger::error(label + ": Starting " + *stage.program + " failed");
            failed = true;
        } else {
            started[i] = true;
        }
    }
    // The parent lets go of every connecting end exactly once, so that each
    // reader sees the end of its input when its writer ends.
    for (size_t k = 0; k + 1 < count; ++k) {
        ZulExternalCmd* writer = stages[k].command;
        // A started writer's stream wraps writeEnds[k], so fclose closes that end. Otherwise the
        // raw end is closed directly.
        if (started[k] && writer->m_file != nullptr) {
            fclose(writer->m_file);
            writer->m_file = nullptr;
        } else {
            close(writeEnds[k]);
        }
        close(readEnds[k]);
    }
    // The result is the last stage's read stream, which is null when that stage did not start.
    return stages[count - 1].command->m_file;
}

FILE* ZulExternalCmd::createPipe2(const std::string& label, int* stdinFd, ZulExternalCmd& left,
                                  const std::string& leftProgram, const std::vector<std::string>& leftArgs,
                                  ZulExternalCmd& right, const std::string& rightProgram,
                                  const std::vector<std::string>& rightArgs) {
    std::vector<Stage> stages = {{&left, " (left)", &leftProgram, &leftArgs},
                                 {&right, " (right)", &rightProgram, &rightArgs}};
    return createPipeline(label, stdinFd, stages);
}

FILE* ZulExternalCmd::createPipe3(const std::string& label, int* stdinFd, ZulExternalCmd& left,
                                  const std::string& leftProgram, const std::vector<std::string>& leftArgs,
                                  ZulExternalCmd& middle, const std::string& middleProgram,
                                  const std::vector<std::string>& middleArgs, ZulExternalCmd& right,
                                  const std::string& rightProgram,
                                  const std::vector<std::string>& rightArgs) {
    std::vector<Stage> stages = {{&left, " (left)", &leftProgram, &leftArgs},
                                 {&middle, " (middle)", &middleProgram, &middleArgs},
                                 {&right, " (right)", &rightProgram, &rightArgs}};
    return createPipeline(label, stdinFd, stages);
}

std::string ZulExternalCmd::cmdArgsToString(const std::vector<std::string>& args) {
    std::string text;
    bool begun = false;
    for (const std::string& arg : args) {
        std::string prepared;
        if (!needsQuotes(arg)) {
            prepared = arg;
        } else {
            prepared = "\"";
            size_t backslashes = 0;
            for (char c : arg) {
                if (c == '\\') {
                    ++backslashes;
                    continue;
                }
                // Backslashes before a quote are doubled and the quote escaped.
                prepared.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
                backslashes = 0;
                prepared += c;
            }
            prepared.append(backslashes * 2, '\\');
            prepared += "\"";
        }
        // An empty first argument is skipped. After the first, an empty one adds only a separating
        // blank.
        if (begun) {
            text += " " + prepared;
        } else if (!prepared.empty()) {
            text = prepared;
            begun = true;
        }
    }
    return text;
}

} // namespace zul
