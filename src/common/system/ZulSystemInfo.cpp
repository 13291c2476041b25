/*
 * Answers questions about the running program and its host: the program's directory, taken from
 * the path the system reports for the executable; a text of compiler, library and build-tool
 * versions, built from predefined and build-time macros; and the OS product version, parsed into
 * three numbers and kept under a mutex. The release tests all read through getOSVersion, so the
 * first successful read fixes their answers, and while no read has succeeded they see -1 and
 * return false. getOSPlatform keeps its own text through call_once and does not ask again after a
 * failed read, unlike getOSVersion. zulAppDir keeps the first directory it finds.
 */
#include "common/system/ZulSystemInfo.h"

#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/core/ZulUtils.h"
#include "common/system/ZulFileAccess.h"
#include "platform/Platform.h"

#include <Poco/Environment.h>
#include <Poco/NumberParser.h>

#include <openssl/opensslv.h>

#include <cstring>
#include <mutex>
#include <vector>

// Captured when the program is built (see the CMake list).
#ifndef ORVALE_BUILD_OS_VERSION
#define ORVALE_BUILD_OS_VERSION ""
#endif
#ifndef ORVALE_CMAKE_VERSION
#define ORVALE_CMAKE_VERSION ""
#endif
#ifndef ORVALE_GIT_VERSION
#define ORVALE_GIT_VERSION ""
#endif
#ifndef ORVALE_NASM_VERSION
#define ORVALE_NASM_VERSION ""
#endif
#ifndef ORVALE_YASM_VERSION
#define ORVALE_YASM_VERSION ""
#endif
#ifndef ORVALE_CLOSURE_VERSION
#define ORVALE_CLOSURE_VERSION ""
#endif

namespace zul {

namespace {

// Guards the application directory.
std::mutex s_appDirMutex;
std::string s_appDir;

// Guards the three version parts, which are filled together or not at all.
std::mutex s_osVersionMutex;
// -1 means not yet read; getOSVersion tests only the major part because all three are stored
// together.
int s_osMajor = -1;
int s_osMinor = -1;
int s_osPatch = -1;

const char* const kBlanks = " \t\r\n\f\v";

std::string trimmed(const std::string& text) {
    size_t begin = text.find_first_not_of(kBlanks);
    if (begin == std::string::npos) {
        return std::string();
    }
    // Example: "  14.1\n" gives begin 2 and last non-blank 5, so the length is 4 and the result is
    // "14.1".
    return text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
}

// "13.5.2", "14.1" (patch 0) or "12" (minor and patch 0), up to the first
// line feed and without surrounding blanks; anything else is refused whole.
bool parseVersion(const std::string& answer, int& major, int& minor, int& patch) {
    std::string text = trimmed(answer.substr(0, answer.find('\n')));
    std::vector<int> parts;
    size_t start = 0;
    while (start <= text.size() && parts.size() < 3) {
        size_t dot = text.find('.', start);
        std::string piece = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!piece.empty()) {
            int value = 0;
            // tryParse refuses pieces such as "5a", and the sign test refuses "-1".
            if (!Poco::NumberParser::tryParse(piece, value) || value < 0) {
                return false;
            }
            parts.push_back(value);
        }
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    if (parts.empty()) {
        return false;
    }
    major = parts[0];
    // Example: "14.1" gives parts {14, 1}, so the result is major 14, minor 1, patch 0.
    minor = parts.size() > 1 ? parts[1] : 0;
    patch = parts.size() > 2 ? parts[2] : 0;
    return true;
}

std::string compilerText() {
#if defined(__clang__)
    // Clang is tested first because it also defines __GNUC__.
    return "clang " + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
           std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
    return "gcc " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
           std::to_string(__GNUC_PATCHLEVEL__);
#else
    return "unknown 0.0.0";
#endif
}

} // namespace

std::string zulAppDir(const char* programPath) {
    std::lock_guard<std::mutex> lock(s_appDirMutex);
    // Once a directory is known, it is returned whatever programPath is, even null.
    if (!s_appDir.empty()) {
        return s_appDir;
    }
    // A null path returns empty without caching anything, so a later call can still succeed.
    if (programPath == nullptr) {
        return std::string();
    }
    // The kernel's word on the executable: argv[0] of a program started
    // through PATH names no directory, and the working directory is the
    // caller's, not ours.
    std::string program = zulCanonicalPath(platform::executablePath());
    size_t slash = program.rfind('/');
    if (program.empty() || slash == std::string::npos) {
        ZulLogger::critical("Can't determine the program's own path");
        return std::string();
    }
    // slash + 1 keeps the trailing "/": "/a/b/prog" becomes "/a/b/".
    s_appDir = program.substr(0, slash + 1);
    return s_appDir;
}

std::string logDevEnvString(bool withTools) {
    // Poco packs major, minor and revision into the top three bytes, so 0x010C0400 becomes
    // "1.12.4".
    uint32_t poco = Poco::Environment::libraryVersion();
    std::string text = compilerText() + ", c++ " + std::to_string(__cplusplus) + ", poco " +
                       std::to_string((poco >> 24) & 0xff) + "." + std::to_string((poco >> 16) & 0xff) + "." +
                       std::to_string((poco >> 8) & 0xff) + ", openssl " +
                       HEXTOSTD(static_cast<unsigned int>(OPENSSL_VERSION_NUMBER));
    // Date and time are joined with no separator between them.
    text += std::string("\nBuild: ") + __DATE__ + __TIME__;
    if (withTools) {
        text += std::string("\nCMake: ") + ORVALE_CMAKE_VERSION;
        text += std::string("\nGit: ") + ORVALE_GIT_VERSION;
        text += std::string("\nNASM: ") + ORVALE_NASM_VERSION;
        // Only the YASM line depends on its macro; the other tools always add their label, even
        // when their value is empty.
        if (std::strlen(ORVALE_YASM_VERSION) > 0) {
            text += std::string("\nYASM: ") + ORVALE_YASM_VERSION;
        }
        text += std::string("\nClosure Compiler ") + ORVALE_CLOSURE_VERSION;
    }
    return text;
}

void logDevEnv() {
    if (ZulLogger::traceTaggedOn(ZUL_COMP_CONF) || ZulLogger::traceOn(ZulLogger::m_zulPocoLogger)) {
        ZulLogger::traceTagged(ZUL_COMP_CONF, logDevEnvString(false));
    }
    ZUL_DEBUG_TAGGED(ZUL_COMP_CONF, "Started on '" + getOSPlatform() + "'");
}

std::string getBuildPlatform() {
    std::string version = ORVALE_BUILD_OS_VERSION;
    return version.empty() ? "MacOS" : "MacOS " + version;
}

void getOSVersion(int* major, int* minor, int* patch) {
    std::lock_guard<std::mutex> lock(s_osVersionMutex);
    // The lock is held across the system query, so threads that call at the same time read the
    // version only once.
    if (s_osMajor == -1) {
        std::string answer;
        int ma = -1;
        int mi = -1;
        int pa = -1;
        // A failed read leaves everything at -1 and is tried again next time.
        if (platform::osProductVersion(answer) && parseVersion(answer, ma, mi, pa)) {
            s_osMajor = ma;
            s_osMinor = mi;
            s_osPatch = pa;
        }
    }
    // Any pointer may be null, and that part is then not reported.
    if (major != nullptr) {
        *major = s_osMajor;
    }
    if (minor != nullptr) {
        *minor = s_osMinor;
    }
    if (patch != nullptr) {
        *patch = s_osPatch;
    }
}

std::string getOSVersionString() {
    int major = -1;
    int minor = -1;
    int patch = -1;
    getOSVersion(&major, &minor, &patch);
    // Example: 14.1.0 gives "14.1.0"; no successful read gives "-1.-1.-1".
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

bool isMojaveOrAbove() {
    int major = -1;
    int minor = -1;
    getOSVersion(&major, &minor, nullptr);
    // 10.14 passes, 10.13 fails, and any major of 11 or more passes; -1 fails.
    return major > 10 || (major == 10 && minor >= 14);
}

bool isCatalinaOrAbove() {
    int major = -1;
    int minor = -1;
    getOSVersion(&major, &minor, nullptr);
    return major > 10 || (major == 10 && minor >= 15);
}

bool isBigSur() {
    int major = -1;
    getOSVersion(&major, nullptr, nullptr);
    // Only major 11 counts; 12 and later do not.
    return major == 11;
}

bool isMontereyOrAbove() {
    int major = -1;
    getOSVersion(&major, nullptr, nullptr);
    return major >= 12;
}

std::string getOSPlatform() {
    static std::once_flag once;
    static std::string platformText;
    // A failed read leaves "MacOS" for the whole run, because call_once never runs the lambda
    // again.
    std::call_once(once, [] {
        platformText = "MacOS";
        std::string answer;
        if (!platform::osProductVersion(answer)) {
            std::string text = "getOSPlatform: Can't search OS version.";
            // When CONF is selected at debug or trace level, the failure is logged as information
            // under the component's name; otherwise it is logged as critical without a tag.
            uint64_t selected = ZulLogger::m_featureDebug.load(std::memory_order_relaxed) |
                                ZulLogger::m_featureTrace.load(std::memory_order_relaxed);
            if ((selected & ZUL_COMP_CONF) != 0) {
                ZulLogger::information(ZulCompToken::lookupNames(ZUL_COMP_CONF, false) + ":" + text);
            } else {
                ZulLogger::critical(text);
            }
            return;
        }
        // The first line that, with its line feed, has at least three
        // characters and is not blank.
        size_t start = 0;
        while (start < answer.size()) {
            size_t end = answer.find('\n', start);
            std::string line =
                answer.substr(start, end == std::string::npos ? std::string::npos : end - start);
            std::string version = trimmed(line);
            // Example: "14\n" gives the line "14", and 2 + 1 = 3 is accepted; a line "7" gives 2
            // and is skipped.
            if (line.size() + 1 >= 3 && !version.empty()) {
                platformText = "MacOS " + version;
                return;
            }
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
    });
    return platformText;
}

char* cleanLineEnd(char* text) {
    if (text != nullptr) {
        // The text is changed in place and the same pointer is returned; a null pointer passes
        // through unchanged.
        if (char* lineFeed = std::strchr(text, '\n')) {
            *lineFeed = '\0';
        }
    }
    return text;
}

void logUsageInfo() {}

} // namespace zul
