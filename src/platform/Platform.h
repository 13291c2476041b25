// What the client asks of the operating system, answered for Linux.
#pragma once

#include <string>
#include <vector>

namespace zul {
namespace platform {

// The program's signal policy, set by the program entry before anything
// else: SIGPIPE is ignored, so that a write to a connection that is gone
// (the peer reset it, or a send ran out of time and the connection was shut
// down under the writer's feet) fails with EPIPE instead of ending the
// process. The TLS library writes with plain write(), on whatever thread
// sends or closes. Child programs get the default back before their exec.
void ignoreBrokenPipe();

// Absolute path of the running program, from /proc/self/exe; empty when the
// kernel does not tell.
std::string executablePath();

// The OS product version: the environment variable ORVALE_OS_VERSION when it
// is set (even to an empty text), otherwise VERSION_ID from /etc/os-release.
// False when neither answers.
bool osProductVersion(std::string& version);
// VERSION_ID of an os-release text, with its quoting removed; false when the
// text has none.
bool osReleaseVersionId(const std::string& content, std::string& version);

// Whether the windowing system the GUI library is going to use answers, so
// that a window can be shown at all. For the X11 platform (the default, or
// QT_QPA_PLATFORM "xcb"): DISPLAY is set and its X server accepts a
// connection. Any other platform is left to the GUI library and counts as
// reachable.
bool displayReachable();

// The process table, read from /proc.
// Ids of every process, in ascending order.
std::vector<int> processIds();
// Whether the table holds a process with this id (zombies included).
bool processExists(int pid);
// Full path of the process's executable; empty when the kernel does not
// reveal it (another user's process, a kernel thread, a process gone).
// A deleted executable keeps the path it had.
std::string processExecutablePath(int pid);
// The user id that owns the process.
bool processOwner(int pid, unsigned int& uid);

// A handle on one process. Where the kernel offers process descriptors the
// handle pins the process, so a signal sent through it can never reach a
// process that took over the id after the one we looked at ended.
class ProcessHandle {
public:
    ProcessHandle() = default;
    explicit ProcessHandle(int pid);
    ~ProcessHandle();
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    ProcessHandle(ProcessHandle&& other) noexcept;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;

    int pid() const { return m_pid; }
    // True when the kernel gave a process descriptor.
    bool pinned() const { return m_fd >= 0; }
    // False with errno set when the signal was not delivered. Ids of 0 and
    // below (process groups, every process) are refused with EINVAL.
    bool sendSignal(int sig) const;
    // Waits at most timeoutMs for the process to end: 1 ended, 0 still
    // running, -1 cannot tell (no process descriptor).
    int waitEnded(int timeoutMs) const;

private:
    void reset() noexcept;
    int m_pid = 0;
    int m_fd = -1;
};

// Descriptors of a child between fork and exec. Both are async-signal-safe.
// Closes every descriptor from `from` upwards except `keep` (-1: none);
// `fallbackLimit` bounds the loop where the kernel cannot close ranges.
void closeDescriptorsFrom(int from, int keep, int fallbackLimit);
// Marks every descriptor from `from` upwards close-on-exec.
void markCloseOnExecFrom(int from, int fallbackLimit);

} // namespace platform
} // namespace zul
