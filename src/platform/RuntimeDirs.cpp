/*
 * Works out per-user directories from environment variables and the user database, and creates
 * them on demand. userStateDirectory derives its path from XDG_STATE_HOME or homeDirectory.
 * ensureWritableDirectory creates a path the way mkdir -p does and checks access, and
 * chooseWritableDirectory returns the first candidate that passes.
 */
#include "platform/RuntimeDirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace zul {
namespace platform {

namespace {

// Appends a slash only to a non-empty path lacking one, so "" stays "" and "/a/" stays "/a/".
std::string withSlash(std::string dir) {
    if (!dir.empty() && dir.back() != '/') {
        dir += '/';
    }
    return dir;
}

} // namespace

std::string homeDirectory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return home;
    }
    // sysconf answers -1 when there is no fixed bound, hence the 16384-byte fallback.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry;
    struct passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] == '/') {
        return result->pw_dir;
    }
    return std::string();
}

std::string userStateDirectory(const std::string& programName) {
    // The XDG rule: a relative value is invalid and ignored.
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        return withSlash(state) + programName + "/";
    }
    std::string home = homeDirectory();
    if (home.empty()) {
        return std::string();
    }
    return withSlash(home) + ".local/state/" + programName + "/";
}

bool ensureWritableDirectory(const std::string& dir) {
    if (dir.empty() || dir[0] != '/') {
        return false;
    }
    // mkdir -p: every missing component, private to the user.
    for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
        std::string part = pos == std::string::npos ? dir : dir.substr(0, pos);
        if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
        if (pos == std::string::npos || pos + 1 == dir.size()) {
            break;
        }
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    return access(dir.c_str(), W_OK | X_OK) == 0;
}

std::string chooseWritableDirectory(const std::vector<std::string>& candidates) {
    for (const std::string& dir : candidates) {
        if (ensureWritableDirectory(dir)) {
            return withSlash(dir);
        }
    }
    return std::string();
}

} // namespace platform
} // namespace zul
