/*
 * Answers the client's questions of the Linux kernel and environment through /proc, os-release
 * files, environment variables and system calls. The functions keep no state between calls.
 * Process queries build /proc/<pid> paths and read them with stat and readlink. ProcessHandle
 * holds a pidfd when the kernel gives one and otherwise falls back to kill with the bare id. The
 * descriptor helpers try close_range first and loop over a bounded range only when that call
 * fails, and displayReachable loads the X client library at run time with dlopen to try one real
 * connection.
 */
#include "platform/Platform.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zul {
namespace platform {

namespace {

// readlink neither terminates its output nor reports truncation, so a result that fills the whole
// buffer may be cut short and is retried with twice the size. Only a shorter result is known to be
// complete. A failure (n < 0) and an empty link both give an empty string.
std::string readLink(const std::string& path) {
    std::string buffer(PATH_MAX, '\0');
    for (;;) {
        ssize_t n = readlink(path.c_str(), &buffer[0], buffer.size());
        if (n <= 0) {
            return std::string();
        }
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Accepts only non-empty, all-digit names, so /proc entries such as "self" are rejected. The
// running check against INT_MAX stops before the value outgrows int, and the final test refuses
// zero. Example: "4213" gives 4213, while "0" and "12a" give false.
bool parsePid(const char* text, int& pid) {
    if (*text == '\0') {
        return false;
    }
    long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        value = value * 10 + (*p - '0');
        if (value > INT_MAX) {
            return false;
        }
    }
    pid = static_cast<int>(value);
    return pid > 0;
}

std::string procPath(int pid) {
    return "/proc/" + std::to_string(pid);
}

} // namespace

void ignoreBrokenPipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // Cannot fail for a valid signal and SIG_IGN.
    sigaction(SIGPIPE, &ignore, nullptr);
}

std::string executablePath() {
    return readLink("/proc/self/exe");
}

// Takes the first VERSION_ID= line, allowing leading blanks, and trims trailing CR, spaces and
// tabs before unquoting. Example: '  VERSION_ID="12\"a"' followed by CR gives 12"a. An
// unterminated quote keeps everything after the opening quote, and a bare VERSION_ID= yields an
// empty version that still returns true.
bool osReleaseVersionId(const std::string& content, std::string& version) {
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, 11, "VERSION_ID=") != 0) {
            continue;
        }
        std::string value = line.substr(start + 11);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) {
            value.pop_back();
        }
        // Shell-style quoting: a quoted value loses its quotes, and inside
        // double quotes a backslash escapes the next character.
        std::string result;
        if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
            char quote = value.front();
            // The loop stops at the matching closing quote, so anything after it on the line is
            // dropped.
            for (size_t i = 1; i < value.size() && value[i] != quote; ++i) {
                if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) {
                    ++i;
                }
                result += value[i];
            }
        } else {
            result = value;
        }
        version = result;
        return true;
    }
    return false;
}

// X11 is assumed when QT_QPA_PLATFORM is unset, empty or names xcb, with or without options after
// a colon; only then do DISPLAY and a real connection decide. Example: "wayland" answers true at
// once, while "xcb:foo" with DISPLAY unset answers false.
bool displayReachable() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    std::string name = platform != nullptr ? platform : "";
    // Options of the platform follow its name after a colon.
    name = name.substr(0, name.find(':'));
    if (!name.empty() && name != "xcb") {
        return true;
    }
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        return false;
    }
    // The same connection the GUI library's X11 platform makes, through the
    // library it loads anyway; where that library is missing the GUI
    // library cannot show a window either way and has its say.
    void* xcb = dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (xcb == nullptr) {
        return true;
    }
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
    auto hasError = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
    // Starts true, so a library lacking any of the three symbols is treated like a missing
    // library.
    bool reachable = true;
    if (connect != nullptr && hasError != nullptr && disconnect != nullptr) {
        // A null display name makes xcb_connect use DISPLAY, checked just above, and a null screen
        // pointer asks for no screen number back.
        void* connection = connect(nullptr, nullptr);
        // A failed connection is still an object to be freed.
        reachable = connection != nullptr && hasError(connection) == 0;
        if (connection != nullptr) {
            disconnect(connection);
        }
    }
    dlclose(xcb);
    return reachable;
}

// The override is taken verbatim, without the os-release unquoting. Only the first os-release file
// that opens is parsed, so an /etc/os-release without VERSION_ID answers false and
// /usr/lib/os-release is never read.
bool osProductVersion(std::string& version) {
    if (const char* forced = std::getenv("ORVALE_OS_VERSION")) {
        version = forced;
        return true;
    }
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file);
        if (!in) {
            continue;
        }
        std::ostringstream content;
        content << in.rdbuf();
        return osReleaseVersionId(content.str(), version);
    }
    return false;
}

// Numeric /proc entries are the process ids. The list is a snapshot, so a process may end before
// the caller uses its id, and readdir gives no order, hence the sort.
std::vector<int> processIds() {
    std::vector<int> ids;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) {
        return ids;
    }
    while (struct dirent* entry = readdir(dir)) {
        int pid = 0;
        if (parsePid(entry->d_name, pid)) {
            ids.push_back(pid);
        }
    }
    closedir(dir);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// stat on /proc/<pid> succeeds as long as the kernel keeps the entry. Non-positive ids are refused
// before any path is built.
bool processExists(int pid) {
    if (pid <= 0) {
        return false;
    }
    struct stat st;
    return stat(procPath(pid).c_str(), &st) == 0;
}

std::string processExecutablePath(int pid) {
    if (pid <= 0) {
        return std::string();
    }
    std::string path = readLink(procPath(pid) + "/exe");
    // The kernel marks an executable that was removed or replaced after
    // the start; the process still runs the program it was started from.
    static const std::string deleted = " (deleted)";
    // Example: "/usr/bin/app (deleted)" becomes "/usr/bin/app". A path that is exactly "
    // (deleted)" stays as it is, because the size test is strict.
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
        path.resize(path.size() - deleted.size());
    }
    return path;
}

// Reports the uid owning the /proc/<pid> directory. uid is left untouched whenever false is
// returned.
bool processOwner(int pid, unsigned int& uid) {
    struct stat st;
    if (pid <= 0 || stat(procPath(pid).c_str(), &st) != 0) {
        return false;
    }
    uid = st.st_uid;
    return true;
}

// pidfd_open is tried only for positive ids. On failure m_fd keeps its -1, so the handle stays
// unpinned, still keeps the id, and sendSignal falls back to kill.
ProcessHandle::ProcessHandle(int pid) : m_pid(pid) {
    if (pid > 0) {
        m_fd = pidfd_open(pid, 0);
    }
}

ProcessHandle::~ProcessHandle() {
    reset();
}

// The source is left like a default handle (pid 0, fd -1), so its destructor closes nothing.
ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : m_pid(other.m_pid), m_fd(other.m_fd) {
    other.m_pid = 0;
    other.m_fd = -1;
}

// The self-check stops a self-move from closing, in reset, the very descriptor it would then take
// over.
ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
    if (this != &other) {
        reset();
        m_pid = other.m_pid;
        m_fd = other.m_fd;
        other.m_pid = 0;
        other.m_fd = -1;
    }
    return *this;
}

// The pid is zeroed as well, so a reset handle refuses sendSignal with EINVAL.
void ProcessHandle::reset() noexcept {
    if (m_fd >= 0) {
        close(m_fd);
    }
    m_fd = -1;
    m_pid = 0;
}

// Through the descriptor, the signal reaches the pinned process even if its id has been reused.
// Through kill, it reaches whichever process holds the id now.
bool ProcessHandle::sendSignal(int sig) const {
    if (m_pid <= 0) {
        errno = EINVAL;
        return false;
    }
    if (m_fd >= 0) {
        return pidfd_send_signal(m_fd, sig, nullptr, 0) == 0;
    }
    return kill(m_pid, sig) == 0;
}

// A pidfd becomes readable when its process ends, so POLLIN means ended. Negative timeouts are
// clamped to zero, which turns the call into a non-blocking check. After EINTR, poll restarts with
// the full timeout again.
int ProcessHandle::waitEnded(int timeoutMs) const {
    if (m_fd < 0) {
        return -1;
    }
    struct pollfd pfd = {m_fd, POLLIN, 0};
    for (;;) {
        int rc = poll(&pfd, 1, std::max(timeoutMs, 0));
        if (rc > 0) {
            return 1;
        }
        if (rc == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

// Example: from 3 and keep 5 closes 3..4, then 6 upward. Keep 3 skips the lower range, and keep -1
// takes the single range from 3. If any close_range call fails, the loop closes every descriptor
// from `from` to fallbackLimit - 1 except keep, including any the earlier call already closed.
void closeDescriptorsFrom(int from, int keep, int fallbackLimit) {
    bool ranged;
    if (keep >= from) {
        ranged = (keep == from || close_range(from, keep - 1, 0) == 0) && close_range(keep + 1, ~0U, 0) == 0;
    } else {
        ranged = close_range(from, ~0U, 0) == 0;
    }
    if (ranged) {
        return;
    }
    for (int fd = from; fd < fallbackLimit; ++fd) {
        if (fd != keep) {
            close(fd);
        }
    }
}

// A descriptor whose flags cannot be read is not open and is skipped. OR-ing in FD_CLOEXEC keeps
// any other descriptor flags.
void markCloseOnExecFrom(int from, int fallbackLimit) {
    if (close_range(from, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
    for (int fd = from; fd < fallbackLimit; ++fd) {
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) {
            fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
}

} // namespace platform
} // namespace zul
