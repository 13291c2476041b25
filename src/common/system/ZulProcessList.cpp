#include "common/system/ZulProcessList.h"

#include "common/core/ZulLogger.h"
#include "common/system/ZulFileAccess.h"
#include "platform/Platform.h"

#include <Poco/Path.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zul {

namespace {

std::string fileNameOf(const std::string& path) {
    try {
        return Poco::Path(path).getFileName();
    } catch (...) {
        return std::string();
    }
}

// What a process must run to match a name.
struct Wanted {
    explicit Wanted(const std::string& name) : fileName(fileNameOf(name)) {
        fullPath = name.find('/') != std::string::npos;
        if (fullPath) {
            canonical = zulCanonicalPath(name);
            if (canonical.empty()) {
                canonical = name; // gone from disk: only a deleted executable can match
            }
        }
    }

    // A bare name matches any executable of that file name; a full path only
    // the same file, run by the calling user, so that a stale or foreign
    // copy elsewhere never counts as ours.
    bool matches(int pid, std::string& path) const {
        path = platform::processExecutablePath(pid);
        if (path.empty() || fileName.empty() || path.find(fileName) == std::string::npos ||
            fileNameOf(path) != fileName) {
            return false;
        }
        if (!fullPath) {
            return true;
        }
        std::string running = zulCanonicalPath(path);
        unsigned int owner = 0;
        return (running.empty() ? path : running) == canonical && platform::processOwner(pid, owner) &&
               owner == geteuid();
    }

    std::string fileName;
    std::string canonical;
    bool fullPath = false;
};

// The match of index (negative: the first); with handle, the process is
// pinned before its executable is read, so a later signal reaches it and
// no process that took over its id.
int findProcess(const std::string& name, int index, platform::ProcessHandle* handle) {
    Wanted wanted(name);
    int self = getpid();
    int matchNumber = 0;
    for (int pid : platform::processIds()) {
        if (pid == self) {
            continue;
        }
        platform::ProcessHandle pinned;
        if (handle != nullptr) {
            pinned = platform::ProcessHandle(pid);
        }
        std::string path;
        if (!wanted.matches(pid, path)) {
            continue;
        }
        if (index >= 0 && matchNumber++ != index) {
            continue;
        }
        ZUL_TRACE("Found process " + std::to_string(pid) + " " + path);
        if (handle != nullptr) {
            *handle = std::move(pinned);
        }
        return pid;
    }
    return 0;
}

bool signalProcess(int pid, int sig) {
    if (pid <= 0) {
        return false; // 0 and below would reach whole process groups
    }
    return platform::ProcessHandle(pid).sendSignal(sig);
}

} // namespace

int getBSDProcessList(ZulProcRecord** list, unsigned long* count) {
    if (list == nullptr || count == nullptr) {
        return EINVAL;
    }
    *list = nullptr;
    *count = 0;
    std::vector<int> ids = platform::processIds();
    if (ids.empty()) {
        return ENOENT;
    }
    auto* records = static_cast<ZulProcRecord*>(malloc(ids.size() * sizeof(ZulProcRecord)));
    if (records == nullptr) {
        return ENOMEM;
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        records[i].pid = ids[i];
    }
    *list = records;
    *count = ids.size();
    return 0;
}

int getPID(std::string name, int index) {
    return findProcess(name, index, nullptr);
}

bool isRunning(std::string name, bool /*flag*/) {
    return getPID(name, -1) > 0;
}

bool isRunning(int pid) {
    return platform::processExists(pid);
}

void listProcesses(std::string name) {
    if (!ZulLogger::debugEnabled()) {
        return;
    }
    std::string wanted = fileNameOf(name);
    int self = getpid();
    for (int pid : platform::processIds()) {
        std::string path = platform::processExecutablePath(pid);
        if (path.empty()) {
            continue;
        }
        std::string mark = " ";
        if (fileNameOf(path) == wanted) {
            mark = pid == self ? " (*, Me)" : " (*)";
        }
        ZulLogger::debug("Found process " + std::to_string(pid) + " " + path + mark);
    }
}

bool terminateProcess(std::string name) {
    platform::ProcessHandle handle;
    if (findProcess(name, -1, &handle) == 0) {
        return false;
    }
    if (handle.sendSignal(SIGTERM)) {
        return true;
    }
    ZulLogger::error("Can't terminate " + name + ", '" + std::strerror(errno) + "'");
    return false;
}

bool terminateProcess(int pid) {
    return signalProcess(pid, SIGTERM);
}

bool killProcess(int pid) {
    return signalProcess(pid, SIGKILL);
}

} // namespace zul
