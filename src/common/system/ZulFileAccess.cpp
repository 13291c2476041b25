/*
 * Finds system commands, vets program paths for the launcher, checks file and directory
 * attributes, opens files with type refusals, and saves files atomically. Command lookup maps a
 * ZulOSCmd value to a name, probes the ordered search directories and caches the first hit under a
 * mutex. permittedCommandPath canonicalizes a path and accepts it only inside a search directory,
 * the application path or an application directory below the USB software root, and only when
 * other users cannot replace the file. Opens use O_NONBLOCK, check the type with fstat and then
 * clear O_NONBLOCK. A save writes a temporary file, syncs it and renames it over the target.
 */
#include "common/system/ZulFileAccess.h"

#include "common/core/ZulLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace zul {

// Read by permittedCommandPath. While it is empty, any program outside the search directories is
// refused before the USB root is consulted.
std::string gAppPath;
ZulMutex s_cmdPathArrayMutex;

namespace {

// Must match the number of entries in s_commandNames and the size of s_cmdPathArray, both indexed
// by the ZulOSCmd value. getCommandName refuses any value outside 0 to 27.
constexpr int kCommandCount = 28;

const char* const s_commandNames[kCommandCount] = {
    "pidof",  "tail",     "sed",        "last",    "tr",     "awk",      "grep",
    "egrep",  "cat",      "lspci",      "ls",      "who",    "cut",      "pulseaudio",
    "pbcopy", "plutil",   "caffeinate", "sw_vers", "finger", "loginctl", "ps",
    "pactl",  "xdg-open", "modprobe",   "xset",    "open",   "bash",     "defaults"};

// Ordered: a command found in an earlier directory wins.
const char* const s_searchDirectories[] = {"/bin/",           "/sbin/",           "/usr/bin/", "/usr/sbin/",
                                           "/usr/local/bin/", "/usr/local/sbin/", ""};

// Guarded by s_cmdPathArrayMutex.
std::string s_cmdPathArray[kCommandCount];

// The USB-sharing software's application directories, below its install root.
const char* const s_usbApplicationDirectories[] = {
    "VirtualHereServer.app/Contents/MacOS/", "VirtualHere.app/Contents/MacOS/",
    "KestovaServerUniversal.app/Contents/MacOS/", "VirtualHereUniversal.app/Contents/MacOS/"};

// Guards s_usbSoftwareRoot, which a configuration change may rewrite while
// another thread checks a program path. Held only to copy or set the text.
ZulMutex s_usbSoftwareRootMutex;
// The install root used when no configuration has set one.
std::string s_usbSoftwareRoot = "/Applications";

std::string errorText(int err) {
    return std::strerror(err);
}

// The canonical form of a directory with a trailing "/", so that a prefix
// test cannot match a sibling whose name merely starts the same way.
std::string canonicalDirectory(const std::string& directory) {
    // realpath resolves links and "..". An empty result, such as for a missing directory, matches
    // nothing, because startsWith rejects an empty prefix.
    std::string canonical = zulCanonicalPath(directory);
    if (canonical.empty()) {
        return canonical;
    }
    // "/usr/bin" becomes "/usr/bin/", so "/usr/binx/tool" is not inside it.
    if (canonical.back() != '/') {
        canonical += '/';
    }
    return canonical;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return !prefix.empty() && text.compare(0, prefix.size(), prefix) == 0;
}

bool inDirectory(const std::string& canonicalProgram, const std::string& directory) {
    return startsWith(canonicalProgram, canonicalDirectory(directory));
}

// A program that others can replace is as good as theirs: refuse a file or
// directory writable by anyone, and a file owned by neither root nor us.
bool safelyOwned(const std::string& canonicalProgram) {
    struct stat file;
    struct stat dir;
    // The directory part keeps its slash, so "/usr/bin/tool" gives "/usr/bin/". A canonical path
    // is absolute, so a slash is always found.
    std::string directory = canonicalProgram.substr(0, canonicalProgram.rfind('/') + 1);
    if (stat(canonicalProgram.c_str(), &file) != 0 || stat(directory.c_str(), &dir) != 0) {
        return false;
    }
    bool fileOwner = file.st_uid == 0 || file.st_uid == geteuid();
    bool fileOpen = (file.st_mode & S_IWOTH) != 0;
    // A world-writable directory with the sticky bit passes, because the sticky bit stops other
    // users from removing or renaming a file they do not own.
    bool dirOpen = (dir.st_mode & S_IWOTH) != 0 && (dir.st_mode & S_ISVTX) == 0;
    if (!fileOwner || fileOpen || dirOpen) {
        ZulLogger::critical("Program '" + canonicalProgram +
                            "' can be replaced by other users, refusing to start it");
        return false;
    }
    return true;
}

// The type refusals shared by the guarded open and the save.
bool refuseSpecialFile(const std::string& path, mode_t mode) {
    // Returns true, after logging, for a FIFO, device, directory, socket or link, and false for a
    // regular file or any other type. A link shows up only in lstat modes, since fstat follows to
    // the open file.
    const char* what = nullptr;
    if (S_ISFIFO(mode)) {
        what = "points to fifo/pipe, refusing to open";
    } else if (S_ISCHR(mode)) {
        what = "points to character device, refusing to open";
    } else if (S_ISDIR(mode)) {
        what = "points to directory, can't open";
    } else if (S_ISBLK(mode)) {
        what = "points to block device, refusing to open";
    } else if (S_ISSOCK(mode)) {
        what = "points to socket, refusing to open";
    } else if (S_ISLNK(mode)) {
        ZulLogger::critical("Found unexpected symlink at '" + path + "', refusing to open file");
        return true;
    }
    if (what == nullptr) {
        return false;
    }
    ZulLogger::critical("File to open '" + path + "' " + what);
    return true;
}

// Most errors count as a missing file, EINVAL and unknown errors as an invalid one, and ENOENT is
// not logged.
int statFailure(const std::string& function, const std::string& path, int err) {
    switch (err) {
    case ENOENT:
        return ZUL_FILE_MISSING;
    case EACCES:
        ZulLogger::error("Access denied in " + function + ", '" + path + "'");
        return ZUL_FILE_MISSING;
    case ENOTDIR:
        ZulLogger::error("Invalid argument in " + function + ", '" + path + "'");
        return ZUL_FILE_MISSING;
    case ELOOP:
    case ENAMETOOLONG:
        ZulLogger::error("Path name too long in " + function + ", '" + path + "'");
        return ZUL_FILE_MISSING;
    case ENOMEM:
    case EFAULT:
    case EOVERFLOW:
        ZulLogger::error("Internal error in " + function + ", '" + path + "' '" + errorText(err) + "'");
        return ZUL_FILE_MISSING;
    case EINVAL:
        ZulLogger::error("Error in " + function + ", '" + path + "'");
        return ZUL_FILE_INVALID;
    default:
        ZulLogger::critical("Unexpected error in " + function + ", '" + path + "'");
        return ZUL_FILE_INVALID;
    }
}

// The guarded open. create false drops O_CREAT, for trial opens that must
// never leave a file behind.
int openGuarded(const std::string& path, FileOpenMode mode, std::string& modeText, bool binary, bool pipe,
                bool allowSymlink, bool create) {
    int flags;
    switch (mode) {
    case OPEN_READ:
        modeText = binary ? "rb" : "r";
        flags = O_RDONLY;
        break;
    case OPEN_WRITE:
        modeText = binary ? "wb" : "w";
        // A FIFO must already exist and cannot be truncated, so a pipe write gets neither O_CREAT
        // nor O_TRUNC.
        flags = pipe ? O_WRONLY : (O_WRONLY | O_CREAT | O_TRUNC);
        break;
    case OPEN_APPEND:
        modeText = binary ? "ab" : "a";
        flags = O_WRONLY | O_APPEND | O_CREAT;
        break;
    // modeText is left as passed, and zulOpenFile refuses the empty text it passes.
    default:
        flags = O_RDONLY;
        break;
    }
    if (!create) {
        flags &= ~O_CREAT;
    }
    if (!allowSymlink) {
        flags |= O_NOFOLLOW;
    }
    // Without O_NONBLOCK the open of a FIFO waits for a peer before the type
    // check below could refuse it.
    int fd = open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = errno;
        if (err == ELOOP && !allowSymlink) {
            ZulLogger::critical("Found unexpected symlink at '" + path + "', refusing to open file");
        } else if (!pipe) {
            ZulLogger::error("Can't open file '" + path + "', '" + errorText(err) + "'");
        }
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        ZulLogger::critical("Can't retrieve stat information for '" + path + "', refusing to open file");
        close(fd);
        return -1;
    }
    if (pipe) {
        if (!S_ISFIFO(st.st_mode)) {
            ZulLogger::critical("File to open '" + path + "' is not pointing to fifo/pipe, refusing to open");
            close(fd);
            return -1;
        }
    } else if (refuseSpecialFile(path, st.st_mode)) {
        close(fd);
        return -1;
    }
    // O_NONBLOCK is cleared so that later reads and writes block as usual.
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) {
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    return fd;
}

// IS_DIRECTORY is answered straight from stat for both entry points, so checkFileAttributes(dir,
// IS_DIRECTORY) works. stat follows links, and the permission tests read the owner bits of the
// mode.
int checkAttributes(const std::string& function, const std::string& path, FileCheckMode mode,
                    bool directory) {
    if (path.empty()) {
        ZulLogger::error("Empty file path in " + function);
        return ZUL_FILE_INVALID;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return statFailure(function, path, errno);
    }
    if (mode == IS_DIRECTORY) {
        return S_ISDIR(st.st_mode) ? ZUL_FILE_OK : ZUL_FILE_NOT_DIRECTORY;
    }
    if (directory) {
        if (mode == IS_NOT_EMPTY) {
            ZulLogger::critical("IS_NOT_EMPTY is not implemented for directories");
            return ZUL_FILE_NOT_DIRECTORY;
        }
        if (!S_ISDIR(st.st_mode)) {
            return ZUL_FILE_NOT_DIRECTORY;
        }
    } else if (!S_ISREG(st.st_mode)) {
        return ZUL_FILE_NOT_REGULAR;
    }
    switch (mode) {
    case IS_NOT_EMPTY:
        return st.st_size == 0 ? ZUL_FILE_EMPTY : ZUL_FILE_OK;
    case IS_EXECUTABLE:
        return (st.st_mode & S_IXUSR) ? ZUL_FILE_OK : ZUL_FILE_NOT_EXECUTABLE;
    case IS_READABLE:
        return (st.st_mode & S_IRUSR) ? ZUL_FILE_OK : ZUL_FILE_NOT_READABLE;
    case IS_WRITABLE: {
        if ((st.st_mode & S_IWUSR) == 0) {
            return ZUL_FILE_NOT_WRITABLE;
        }
        if (directory) {
            return ZUL_FILE_OK;
        }
        // A trial open that leaves the content alone and, unlike an append
        // open, never creates the file should it vanish meanwhile.
        std::string modeText;
        // Append mode without create or symlinks. A link to a regular file passes stat above but
        // fails here, giving ZUL_FILE_NOT_WRITABLE.
        int fd = openGuarded(path, OPEN_APPEND, modeText, true, false, false, false);
        if (fd < 0) {
            return ZUL_FILE_NOT_WRITABLE;
        }
        close(fd);
        return ZUL_FILE_OK;
    }
    case IS_GROUP_WRITABLE:
        return (st.st_mode & S_IWGRP) ? ZUL_FILE_OK : ZUL_FILE_NOT_WRITABLE;
    case IS_SETUID_ROOT:
        return (st.st_uid == 0 && (st.st_mode & S_ISUID)) ? ZUL_FILE_OK : ZUL_FILE_NOT_SETUID_ROOT;
    // EXISTS and any other mode succeed once stat worked and the type matched, so EXISTS on a file
    // means a regular file.
    default:
        return ZUL_FILE_OK;
    }
}

// Repeats write after partial writes and EINTR until all size bytes are out. Any other error
// returns false.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

std::string zulCanonicalPath(const std::string& path) {
    if (path.empty()) {
        return std::string();
    }
    // With a null buffer, realpath allocates the result, which is freed after the copy. A missing
    // path gives an empty string.
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::string();
    }
    std::string result(resolved);
    std::free(resolved);
    return result;
}

std::string getCommandName(ZulOSCmd cmd) {
    int value = static_cast<int>(cmd);
    if (value < 0 || value >= kCommandCount) {
        ZulLogger::critical("Undefined request for os command, key value = " + std::to_string(value));
        return std::string();
    }
    return s_commandNames[value];
}

std::string getCommandPath(ZulOSCmd cmd) {
    std::string name = getCommandName(cmd);
    if (name.empty()) {
        return name;
    }
    // The lock is held through the probing, so the cache is filled once. A miss is not cached, so
    // a missing command is probed again on every call.
    ZulScopedLock lock(&s_cmdPathArrayMutex);
    std::string& cached = s_cmdPathArray[static_cast<int>(cmd)];
    if (!cached.empty()) {
        return cached;
    }
    // The empty entry ends the search list. The first directory holding a regular file with the
    // owner execute bit wins.
    for (int i = 0; s_searchDirectories[i][0] != '\0'; ++i) {
        std::string path = std::string(s_searchDirectories[i]) + name;
        if (checkFileAttributes(path, IS_EXECUTABLE) == ZUL_FILE_OK) {
            cached = path;
            return cached;
        }
    }
    ZUL_DEBUG("Can't find executable '" + name + "'");
    return std::string();
}

void setUSBSoftwareRoot(const std::string& root) {
    ZulScopedLock lock(&s_usbSoftwareRootMutex);
    s_usbSoftwareRoot = root;
}

std::string getUSBSoftwareRoot() {
    ZulScopedLock lock(&s_usbSoftwareRootMutex);
    return s_usbSoftwareRoot;
}

std::string permittedCommandPath(const std::string& path) {
    // Canonical first: a raw prefix test would let "/usr/bin/../../x" or a
    // link placed in a permitted directory start any program.
    std::string program = zulCanonicalPath(path);
    if (program.empty()) {
        return program;
    }
    bool permitted = false;
    for (int i = 0; !permitted && s_searchDirectories[i][0] != '\0'; ++i) {
        permitted = inDirectory(program, s_searchDirectories[i]);
    }
    if (!permitted) {
        // A copy of gAppPath is taken, and an empty one aborts the whole check.
        std::string appPath = gAppPath;
        if (appPath.empty()) {
            ZulLogger::critical("Application path not set");
            return std::string();
        }
        permitted = inDirectory(program, appPath);
    }
    if (!permitted) {
        std::string root = getUSBSoftwareRoot();
        // "/Applications" becomes "/Applications/" before each application directory is appended.
        // An empty root permits none of them.
        if (!root.empty() && root.back() != '/') {
            root += '/';
        }
        for (const char* dir : s_usbApplicationDirectories) {
            if (!root.empty() && inDirectory(program, root + dir)) {
                permitted = true;
                break;
            }
        }
    }
    // The ownership test runs on the canonical path, so it judges the file that would actually be
    // executed.
    if (!permitted || !safelyOwned(program)) {
        return std::string();
    }
    return program;
}

bool checkCommandPath(std::string path) {
    return !permittedCommandPath(path).empty();
}

int checkFileAttributes(std::string path, FileCheckMode mode) {
    return checkAttributes("checkFileAttributes", path, mode, false);
}

int checkDirAttributes(std::string path, FileCheckMode mode) {
    return checkAttributes("checkDirAttributes", path, mode, true);
}

int zulOpenFd(std::string path, FileOpenMode mode, std::string& modeText, bool binary, bool pipe,
              bool allowSymlink) {
    return openGuarded(path, mode, modeText, binary, pipe, allowSymlink, true);
}

FILE* zulOpenFile(std::string path, FileOpenMode mode, bool binary, bool pipe, bool allowSymlink) {
    std::string modeText;
    int fd = zulOpenFd(path, mode, modeText, binary, pipe, allowSymlink);
    if (fd < 0) {
        return nullptr;
    }
    // Reached for an unknown open mode, which sets no mode text.
    if (modeText.empty()) {
        ZulLogger::critical("Undefined open mode, refusing to open fd, '" + errorText(errno) + "'");
        close(fd);
        return nullptr;
    }
    FILE* file = fdopen(fd, modeText.c_str());
    if (file == nullptr) {
        ZulLogger::error("Can't reopen file '" + path + "', mode '" + modeText + "', '" + errorText(errno) +
                         "'");
        close(fd);
        return nullptr;
    }
    if (pipe && mode == OPEN_WRITE) {
        // An unbuffered writing pipe passes each write to the reader at once.
        setvbuf(file, nullptr, _IONBF, 0);
    }
    return file;
}

int zulSaveFile(std::string directory, std::string fileName, const char* data, uint32_t size,
                std::string& message) {
    // Each refusal leaves a reason in message. On success, message reports an overwrite or stays
    // empty.
    message.clear();
    if (data == nullptr) {
        message = "File buffer is null";
        return ZUL_FILE_INVALID;
    }
    if (size == 0) {
        message = "File size is zero";
        return ZUL_FILE_INVALID;
    }
    // The name must stay inside the directory that is checked below.
    if (fileName.empty() || fileName == "." || fileName == ".." || fileName.find('/') != std::string::npos) {
        message = "Invalid file name '" + fileName + "'";
        return ZUL_FILE_INVALID;
    }
    // Both checks follow links, so the directory text may be a link to a directory.
    if (checkFileAttributes(directory, IS_DIRECTORY) != ZUL_FILE_OK) {
        message = "Directory " + directory + " doesn't exists";
        return ZUL_FILE_DIR_MISSING;
    }
    if (checkDirAttributes(directory, IS_WRITABLE) != ZUL_FILE_OK) {
        message = "Directory " + directory + " is not writable";
        return ZUL_FILE_DIR_NOT_WRITABLE;
    }
    // The directory text as checked, so the kernel resolves the same
    // directory for the write as for the checks.
    std::string dir = directory;
    // "/data//" becomes "/data" and "/" stays "/", so the target is "/data/name" or "/name".
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    std::string target = (dir == "/" ? dir : dir + "/") + fileName;

    struct stat st;
    // EXISTS requires a regular file, following links. An existing target must pass the guarded
    // trial open, which refuses links.
    if (checkFileAttributes(target, EXISTS) == ZUL_FILE_OK) {
        if (checkFileAttributes(target, IS_WRITABLE) != ZUL_FILE_OK) {
            message = "File " + target + " exists and can't be overwritten";
            return ZUL_FILE_NOT_WRITABLE;
        }
        message = "Overwritting file " + target;
    } else if (lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // A link, FIFO, device or directory under the name is never replaced.
        refuseSpecialFile(target, st.st_mode);
        message = "Can't open file to write";
        return ZUL_FILE_WRITE_FAILED;
    }

    // Written under a temporary name and renamed, so the target is either
    // the old file or the whole new one, never a truncated mix.
    std::string temporary = target + ".tmp";
    // A leftover regular file or link is removed. Anything else under that name makes the
    // exclusive open fail.
    if (lstat(temporary.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
        unlink(temporary.c_str()); // left over from an interrupted save
    }
    // O_EXCL with O_NOFOLLOW fails if any entry appears under the temporary name, so an existing
    // file or a link target is never written.
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        ZulLogger::error("Can't open file '" + temporary + "', '" + errorText(errno) + "'");
        message = "Can't open file to write";
        return ZUL_FILE_WRITE_FAILED;
    }
    bool written = writeAll(fd, data, size) && fsync(fd) == 0;
    // errno is kept before close can change it, and it is reported only when a step fails.
    int err = errno;
    if (close(fd) != 0 && written) {
        written = false;
        err = errno;
    }
    // Within one directory, rename replaces the target in one step, so readers see either the old
    // file or the complete new one.
    if (written && rename(temporary.c_str(), target.c_str()) != 0) {
        written = false;
        err = errno;
    }
    if (!written) {
        unlink(temporary.c_str());
        ZulLogger::error("Can't write file '" + target + "', '" + errorText(err) + "'");
        message = "Can't write file";
        return ZUL_FILE_WRITE_FAILED;
    }
    // The rename itself is on disk only once the directory is.
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return ZUL_FILE_OK;
}

} // namespace zul
