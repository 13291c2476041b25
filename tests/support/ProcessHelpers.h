// Helpers of the tests that start programs: the stand-in program, temporary
// directories, program copies and waits with deadlines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zultest {

// The stand-in program built for the tests (see programs/stand_in.cpp).
std::string standInProgram();

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Canonical, without a trailing "/".
    const std::string& path() const { return m_path; }
    // path() + "/" + name.
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    // Creates a directory below (with its parents) and returns its path.
    std::string makeDir(const std::string& relative) const;

private:
    std::string m_path;
};

// Copies a program into directory under name with the given mode and
// returns the copy's path.
std::string copyProgram(const std::string& source, const std::string& directory, const std::string& name,
                        mode_t mode = 0755);
std::string readFile(const std::string& path);
// The lines of a text, without their line feeds.
std::vector<std::string> splitLines(const std::string& text);
// Reads the descriptor until end of file or until the timeout passes;
// complete, when given, tells whether the end of file was reached.
std::string readAll(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                    bool* complete = nullptr);
// One line of the stream with its line feed; "" at its end.
std::string readLine(FILE* file);
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);

// The strings as the null-ended array of an exec or spawn call; the
// pointers stay valid while strings lives unchanged.
std::vector<char*> execArray(const std::vector<std::string>& strings);

// Polls the condition until it holds or the timeout passes.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The process's open descriptors and its threads, from /proc; tests compare
// them before and after to show that nothing was left behind.
size_t openDescriptorCount();
size_t threadCount();

// The process's threads, each as "<task id>:<start time>", so that a task id
// the system hands out again is another thread. A count before and after
// also moves with threads of the process that are no business of the case
// (one that ends while it runs, or a thread joined just before that the
// system still lists); what the case started is what runs now and was not
// there before.
std::set<std::string> threadIdentities();
// The threads that run now and are not in before, each as
// "<task id> (<name>)".
std::vector<std::string> threadsNotIn(const std::set<std::string>& before);

// The time a test allows work that must end but whose speed it does not
// measure: far above what the work needs on two busy cores. A test proves
// that a wait is bounded by setting the wait's own limit small and checking
// the outcome; this only turns a hang into a failure.
constexpr std::chrono::seconds kHangGuard{10};

// Runs fn on a thread of its own; false when it has not returned within the
// guard. Either way fn has ended when this returns (after a miss it is
// waited for, so that nothing it uses goes away under it); an exception of
// fn reaches the caller.
bool finishesWithin(const std::function<void()>& fn, std::chrono::milliseconds guard = kHangGuard);

// A listening TCP socket on 127.0.0.1 at a port the system picks, with a
// backlog that takes a burst of parallel connects; -1 on failure. The
// caller closes it.
int openLoopbackListener(uint16_t& port);

// Waits for a child of the test with a deadline; true with its raw status.
bool reapChild(pid_t pid, int& status, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Ends a child of the test that may still run (SIGKILL) and collects it.
void killChild(pid_t pid);

// Runs fn in a forked copy of the test process, so that process-wide state
// it fills (caches, call-once values) starts fresh each time, and returns
// what fn returned; "<child failed>" when the copy did not finish in time.
std::string runInChild(const std::function<std::string()>& fn,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));

// What a program run by runProgram did.
struct ProgramRun {
    bool finished = false; // ended by itself within the time-out
    int exitCode = -1;     // as a shell sees it (0 to 255); -1 when a signal ended it
    std::string out;       // standard output
    std::string err;       // standard error
};

// Runs program with the arguments (argv[0] first) in this process's
// environment with the given variables replaced or added, standard input
// from /dev/null, and collects its output. A program still running after
// the timeout is killed (finished false).
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& environment = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The "key value" lines of the stand-in's report.
std::map<std::string, std::string> parseReport(const std::string& text);

} // namespace zultest
