/*
 * Works out where the program runs and logs, reads a few application settings, and rewrites
 * path-like setting text. The program and resource directories are worked out once from the
 * executable's directory and kept in a function-local static. The log directory is chosen once
 * under a mutex, unless a test has set it first. Settings come from the shared base configuration
 * in ZulBaseConfig::m_baseConfig, and each reader falls back to empty or false when that object is
 * absent or the lookup throws.
 */
#include "common/config/ZulBaseRunConfig.h"

#include "common/config/ZulBaseConfig.h"
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/core/ZulUtils.h"
#include "common/system/ZulSystemInfo.h"
#include "platform/RuntimeDirs.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <vector>

namespace zul {

// Only read in this file, by logSettings; atomic so it can be written and read on different
// threads.
std::atomic<bool> s_bConfigurationLoaded{false};

namespace {

const char* const kSystemLogDir = "/var/log/com.kestova.orvale-client/";
const char* const kProgramName = "orvale-client";

struct ProgramDirs {
    std::string bin;
    std::string conf;
};

const ProgramDirs& programDirs() {
    // A static local set by a lambda: the language runs it once even with concurrent first
    // callers, so binPath, configPath and runPath share one result.
    static const ProgramDirs dirs = [] {
        ProgramDirs d;
        // The kernel's word on where the executable is, never argv[0] or the
        // working directory.
        d.bin = zulAppDir("");
        // Without the executable's directory both fields stay empty, and so do all three path
        // getters.
        if (d.bin.empty()) {
            return d;
        }
        try {
            Poco::Path conf(d.bin);
            // When the directory text ends with "/", "/x/Contents/MacOS/" pops to "/x/Contents/"
            // and becomes "/x/Contents/Resources/".
            conf.popDirectory();
            conf.pushDirectory("Resources");
            d.conf = conf.toString();
        } catch (const Poco::Exception&) {
            // A parse failure drops the program directory too, so it is never kept without the
            // resource directory.
            d = ProgramDirs();
        }
        return d;
    }();
    return dirs;
}

std::mutex s_logPathMutex;
// Once true it is never reset, so later logPath calls return the cached text without searching
// again.
bool s_logPathDecided = false; // guarded by s_logPathMutex
std::string s_logPath;         // guarded by s_logPathMutex

Poco::Util::LayeredConfiguration* layered() {
    // Null means no configuration yet, which makes every reader below return its default.
    ZulBaseConfig* config = ZulBaseConfig::m_baseConfig.load(std::memory_order_acquire);
    return config == nullptr ? nullptr : &config->layeredConfig();
}

std::string property(const std::string& key) {
    Poco::Util::LayeredConfiguration* config = layered();
    if (config == nullptr) {
        return std::string();
    }
    try {
        // An absent key gives the empty default; only a lookup that throws reaches the catch,
        // which also yields empty.
        return config->getString(key, "");
    } catch (const Poco::Exception&) {
        return std::string();
    }
}

std::string withSlash(std::string dir) {
    // Empty stays empty instead of becoming "/": "/a" becomes "/a/", and "/a/" is left as it is.
    if (!dir.empty() && dir.back() != '/') {
        dir += '/';
    }
    return dir;
}

} // namespace

bool ZulBaseRunConfig::runInServiceMode() {
    Poco::Util::LayeredConfiguration* config = layered();
    if (config == nullptr) {
        return false;
    }
    try {
        // A value getBool cannot read as a boolean throws, and that also counts as not running as
        // a daemon.
        return config->getBool("application.runAsDaemon", false);
    } catch (const Poco::Exception&) {
        return false;
    }
}

void ZulBaseRunConfig::setRuntimeConfig() {
    if (!runInServiceMode()) {
        return;
    }
    // An absent property gives an empty name, which is still passed on.
    std::string dir = property("application.dir");
    if (!ChangeCurrentDirectory(dir)) {
        // errno is taken at once, so the stream output cannot change it before strerror reads it.
        int err = errno;
        std::cerr << "ERROR: Can't change directory to " << dir << ".  '" << std::strerror(err) << "'"
                  << std::endl;
    }
}

void ZulBaseRunConfig::finalizeSetup() {
    // Best effort: the program runs on from wherever it was started.
    (void)ChangeCurrentDirectory(binPath());
}

std::string ZulBaseRunConfig::binPath() {
    return programDirs().bin;
}

std::string ZulBaseRunConfig::configPath() {
    return programDirs().conf;
}

std::string ZulBaseRunConfig::runPath() {
    return programDirs().bin;
}

std::string ZulBaseRunConfig::logPath() {
    std::lock_guard<std::mutex> lock(s_logPathMutex);
    if (!s_logPathDecided) {
        // The system log directory is tried first, then the per-user state directory.
        std::string user = platform::userStateDirectory(kProgramName);
        s_logPath = platform::chooseWritableDirectory({kSystemLogDir, user});
        if (s_logPath.empty()) {
            // Nothing usable: the log file will fail to open and say where it
            // looked.
            s_logPath = user.empty() ? std::string(kSystemLogDir) : user;
        }
        // Set even when the fallback was used, so a failed choice is not searched again on every
        // call.
        s_logPathDecided = true;
    }
    return s_logPath;
}

void ZulBaseRunConfig::setLogPathForTesting(const std::string& dir) {
    std::lock_guard<std::mutex> lock(s_logPathMutex);
    // Marks the choice as made, so a later logPath skips the directory search; called after that
    // search, it still replaces the value.
    s_logPath = withSlash(dir);
    s_logPathDecided = true;
}

std::string ZulBaseRunConfig::progName() {
    return property("application.name");
}

std::string ZulBaseRunConfig::baseName() {
    return property("application.baseName");
}

void ZulBaseRunConfig::logSettings() {
    // Only the missing-file case is logged at information level; the directories follow at trace
    // level.
    if (!s_bConfigurationLoaded.load()) {
        ZulLogger::information("Started without configuration file");
    }
    ZulLogger::trace("Conf path : " + configPath());
    ZulLogger::trace("Bin path  : " + binPath());
    ZulLogger::trace("Run path  : " + runPath());
    ZulLogger::trace("Log path  : " + logPath());
    std::string cwd;
    try {
        cwd = Poco::Path::current();
    } catch (const Poco::Exception& e) {
        // The exception text is logged in place of the directory, so the failure still shows in
        // the trace.
        cwd = e.displayText();
    }
    ZulLogger::trace("Current working directory: " + withSlash(cwd));
}

std::string ZulBaseRunConfig::cleanPath(std::string text) {
    try {
        // A text that cannot be parsed comes back unchanged rather than empty.
        return Poco::Path(text, Poco::Path::PATH_NATIVE).toString();
    } catch (const Poco::Exception&) {
        return text;
    }
}

std::string ZulBaseRunConfig::expandEnvironmentString(std::string text) {
    // A loop with a bound, never recursion: the values come from the
    // environment, and a name that refers to itself must not overflow the
    // stack.
    for (int pass = 0; pass < kMaxExpansionPasses; ++pass) {
        // Always the first reference in the current text, including text just put in: with
        // A="${B}" and B="x", "${A}/y" becomes "${B}/y", then "x/y".
        size_t open = text.find("${");
        if (open == std::string::npos) {
            return text;
        }
        size_t close = text.find('}', open + 2);
        // An unclosed "${" or an empty "${}" ends the expansion, and any later reference stays as
        // it is.
        if (close == std::string::npos || close == open + 2) {
            return text;
        }
        std::string name = text.substr(open + 2, close - open - 2);
        std::string value;
        if (!ZulBaseConfig::getProgEnvVar(name, value)) {
            ZulLogger::traceTagged(ZUL_COMP_CONF, "Variable " + name + " not found in environment");
            return text;
        }
        // Replaces from "${" through "}": for "${HOME}/x", open 0 and close 6 replace 7
        // characters.
        text.replace(open, close - open + 1, value);
    }
    // Reached only when every pass substituted something; any "${" still left is reported.
    if (text.find("${") != std::string::npos) {
        ZulLogger::warning("Stopped expanding '" + text + "' after " + std::to_string(kMaxExpansionPasses) +
                           " passes: a variable refers to itself");
    }
    return text;
}

std::string ZulBaseRunConfig::contractByEnvironmentSetting(std::string text) {
    std::string cwd;
    try {
        cwd = withSlash(Poco::Path::current());
    } catch (const Poco::Exception&) {
        return text;
    }
    // Both prefixes end with "/", so "/home/ab" never counts as lying below
    // "/home/a".
    if (text.compare(0, cwd.size(), cwd) == 0) {
        // For the working directory "/home/a/", "/home/a/log/x" gives "./log/x".
        return "./" + text.substr(cwd.size());
    }
    // The parent counts only below the root: from "/a/" every absolute path
    // would otherwise turn relative.
    size_t cut = cwd.size() > 1 ? cwd.rfind('/', cwd.size() - 2) : 0;
    if (cut != std::string::npos && cut > 0) {
        std::string parent = cwd.substr(0, cut + 1);
        if (text.compare(0, parent.size(), parent) == 0) {
            // With the same working directory, "/home/b/x" gives "../b/x".
            return "../" + text.substr(parent.size());
        }
    }
    return text;
}

} // namespace zul
