// Guarded access to the file system: the catalogue of operating-system
// commands and where they are found, the locations programs may be started
// from, attribute checks with coded results, opening files without following
// links into special files, and saving a buffer safely.
#pragma once

#include "common/core/ZulMutex.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace zul {

// The application directory, ending with "/". Set once by the start-up
// before any external command runs; empty until then.
extern std::string gAppPath;

// Guards the command-path cache. Held across the directory search, which
// may log: it is taken before the logger's own locks, never inside them.
extern ZulMutex s_cmdPathArrayMutex;

// Commands the program may look up, each named after its executable.
enum class ZulOSCmd : int {
    pidof = 0,
    tail,
    sed,
    last,
    tr,
    awk,
    grep,
    egrep,
    cat,
    lspci,
    ls,
    who,
    cut,
    pulseaudio,
    pbcopy,
    plutil,
    caffeinate,
    sw_vers,
    finger,
    loginctl,
    ps,
    pactl,
    xdg_open,
    modprobe,
    xset,
    open,
    bash,
    defaults
};

// What a check demands. The permission tests read the mode's bits, not what
// the calling user may do.
enum FileCheckMode : int {
    EXISTS = 0,
    IS_NOT_EMPTY = 1,
    IS_EXECUTABLE = 2,
    IS_DIRECTORY = 3,
    IS_READABLE = 4,
    IS_WRITABLE = 5,
    IS_GROUP_WRITABLE = 6,
    IS_SETUID_ROOT = 7
};

enum FileOpenMode : int { OPEN_READ = 0, OPEN_WRITE = 1, OPEN_APPEND = 2 };

// Result codes of the checks and of zulSaveFile; a call returns one of them.
enum ZulFileResult : int {
    ZUL_FILE_OK = 0,
    ZUL_FILE_MISSING = 1,
    ZUL_FILE_NOT_REGULAR = 2,
    ZUL_FILE_EMPTY = 4,
    ZUL_FILE_NOT_EXECUTABLE = 8,
    ZUL_FILE_NOT_READABLE = 16,
    ZUL_FILE_NOT_WRITABLE = 32,
    ZUL_FILE_NOT_SETUID_ROOT = 64,
    ZUL_FILE_NOT_DIRECTORY = 128,
    ZUL_FILE_DIR_NOT_WRITABLE = 256,
    ZUL_FILE_DIR_MISSING = 1024,
    ZUL_FILE_INVALID = 2048,
    ZUL_FILE_WRITE_FAILED = 4096
};

// The executable name of a command; empty (and a critical line) for a value
// outside the catalogue.
std::string getCommandName(ZulOSCmd cmd);
// Full path of the command in the first system directory that holds it as
// an executable file; empty when none does. A path once found is kept.
std::string getCommandPath(ZulOSCmd cmd);

// Whether a program may be started from this path: its canonical path lies
// in a system directory, in gAppPath or in one of the USB-sharing
// software's application directories.
bool checkCommandPath(std::string path);
// The canonical path checkCommandPath accepted, empty when it refuses.
// The launcher executes this path, so what was checked is what runs.
std::string permittedCommandPath(const std::string& path);

// The canonical form of a path (links resolved, "." and ".." gone); empty
// when it does not resolve.
std::string zulCanonicalPath(const std::string& path);

// The install root of the USB-sharing software ("/Applications" unless the
// configuration says otherwise); its application directories lie below it.
void setUSBSoftwareRoot(const std::string& root);
std::string getUSBSoftwareRoot();

int checkFileAttributes(std::string path, FileCheckMode mode);
int checkDirAttributes(std::string path, FileCheckMode mode);

// Opens without blocking on a FIFO; refuses a symbolic link as the last
// component unless allowed, and special files (or, with pipe, anything but
// a FIFO). The descriptor is close-on-exec. -1 on refusal or failure.
int zulOpenFd(std::string path, FileOpenMode mode, std::string& modeText, bool binary, bool pipe,
              bool allowSymlink);
FILE* zulOpenFile(std::string path, FileOpenMode mode, bool binary, bool pipe, bool allowSymlink);

// Writes the buffer to directory + "/" + fileName through a temporary file
// in the same directory; 0 only once the data is on disk under its name.
int zulSaveFile(std::string directory, std::string fileName, const char* data, uint32_t size,
                std::string& message);

} // namespace zul
