// Where the program lives and runs, and what a path-like setting means once
// its ${NAME} references are resolved.
//
// The directories come from the bundle-shaped tree around the running
// executable (<prefix>/Contents/MacOS for the program, Contents/Resources
// for the system configuration); the log directory is the system log
// directory when the process can create and write it, else the user's state
// directory. Each is decided once, on first use, and ends with "/".
#pragma once

#include <atomic>
#include <string>

namespace zul {

// True when the system configuration file was found at start-up; set by the
// native start-up, read when the run-time directories are logged.
extern std::atomic<bool> s_bConfigurationLoaded;

class ZulBaseRunConfig {
public:
    ZulBaseRunConfig() = delete;

    // The client always runs as a user program: no console channel, and
    // standard error stays open.
    static bool startedByService() { return true; }
    // The client runs as whoever started it: no owner to name.
    static std::string getProcessOwner() { return std::string(); }
    // "application.runAsDaemon" read as a boolean; false when absent or
    // without a configuration object.
    static bool runInServiceMode();
    // In service mode: changes the working directory to "application.dir";
    // a failure is reported on standard error and the program goes on.
    static void setRuntimeConfig();
    // Makes the program directory the working directory; a failure is
    // ignored (nothing in the client calls it).
    static void finalizeSetup();

    static std::string binPath();
    static std::string configPath();
    static std::string runPath();
    static std::string logPath();

    // "application.name" and "application.baseName"; empty when the property
    // is absent (nothing in the client asks for them).
    static std::string progName();
    static std::string baseName();
    // The run directory is the program directory, which is there whenever
    // the program runs.
    static bool runDirOperational() { return true; }

    // Writes the run-time directories to the log.
    static void logSettings();

    // The text parsed as a native path and written again: empty and "."
    // segments go, ".." removes the segment before it, a leading "~" becomes
    // the home directory.
    static std::string cleanPath(std::string text);
    // Replaces ${NAME} references from the environment or else from the
    // configuration key "system.env.NAME", one reference per pass, so a
    // value may hold further references. An unknown name stops the
    // expansion and leaves the text as it is; a reference loop stops after
    // kMaxExpansionPasses passes with the text reached so far.
    static std::string expandEnvironmentString(std::string text);
    static constexpr int kMaxExpansionPasses = 32;
    // An absolute path below the working directory becomes "./" + the rest,
    // one below its parent "../" + the rest; compared by whole segments and
    // only as a prefix. Anything else is returned unchanged.
    static std::string contractByEnvironmentSetting(std::string text);

    // Tests place the log directory in a temporary directory; must be called
    // before the first logPath() that should see it.
    static void setLogPathForTesting(const std::string& dir);
};

} // namespace zul
