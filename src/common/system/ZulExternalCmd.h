// One started external command: its process id, the stream on which the
// caller reads its output (or feeds the next command of a pipeline) and its
// exit code once known. Commands start through the launcher, so the same
// location checks apply and no shell is involved.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace zul {

class ZulExternalCmd {
public:
    ZulExternalCmd() = default;
    // Ends a command that still runs (SIGKILL), collects it and closes the
    // stream.
    ~ZulExternalCmd();
    ZulExternalCmd(const ZulExternalCmd&) = delete;
    ZulExternalCmd& operator=(const ZulExternalCmd&) = delete;

    bool hasBeenStarted() const { return m_pid != 0; }

    // Output and errors go to the caller's standard output. With wait, the
    // call returns once the command ended, or after the wait time-out, when
    // the command is stopped (SIGTERM, then SIGKILL). In place, the calling
    // process becomes the command and the call returns only on failure.
    bool runCommand(const std::string& label, const std::string& program,
                    const std::vector<std::string>& args, bool wait, bool execInPlace);
    FILE* openPipe(const std::string& label, const std::string& program, const std::vector<std::string>& args,
                   int* readFdOut, bool stderrToo);
    // Without outFd the command's output is read from the returned stream;
    // with it the stream writes to outFd, which the object then owns.
    FILE* openPipeInOut(const std::string& label, const std::string& program,
                        const std::vector<std::string>& args, int* stdinFd, int* outFd, int* readFdOut,
                        bool stderrToo);
    // Waits for the command within the wait time-out, stopping it after.
    void waitForExit();
    void exitCmd();
    // False once the command has ended (it is then collected).
    bool checkIfRunning();

    // How long runCommand and waitForExit wait before they stop the command.
    void setWaitTimeout(int milliseconds) { m_waitTimeoutMs = milliseconds; }

    int getPid() const { return m_pid; }
    FILE* getFile() const { return m_file; }
    // The exit status (0 to 255), valid when hasExited().
    int getExitCode() const { return m_exitCode; }
    bool hasExited() const { return m_exited; }

    // Starts the command detached, as the leader of a new session and not
    // as the caller's child. True once the program was executed.
    static bool runCommandBackground(const std::string& label, const std::string& program,
                                     const std::vector<std::string>& args);
    // left | right; the caller reads the right command's output.
    static FILE* createPipe2(const std::string& label, int* stdinFd, ZulExternalCmd& left,
                             const std::string& leftProgram, const std::vector<std::string>& leftArgs,
                             ZulExternalCmd& right, const std::string& rightProgram,
                             const std::vector<std::string>& rightArgs);
    // left | middle | right.
    static FILE* createPipe3(const std::string& label, int* stdinFd, ZulExternalCmd& left,
                             const std::string& leftProgram, const std::vector<std::string>& leftArgs,
                             ZulExternalCmd& middle, const std::string& middleProgram,
                             const std::vector<std::string>& middleArgs, ZulExternalCmd& right,
                             const std::string& rightProgram, const std::vector<std::string>& rightArgs);
    // The arguments as one text for log lines, quoted where needed.
    static std::string cmdArgsToString(const std::vector<std::string>& args);

    static constexpr int kDefaultWaitTimeoutMs = 30000;

private:
    struct Stage;
    static FILE* createPipeline(const std::string& label, int* stdinFd, std::vector<Stage>& stages);
    void prepareStart(const std::string& label, const std::string& program);
    void collected(int status);

    FILE* m_file = nullptr;
    int m_pid = 0;
    int m_exitCode = 0;
    bool m_exited = false;
    int m_waitTimeoutMs = kDefaultWaitTimeoutMs;
    std::string m_label;
    std::string m_program;
};

} // namespace zul
