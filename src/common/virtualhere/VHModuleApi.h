// The interface of the USB module library "libVirtualHereServer": the nine
// functions it exports with C linkage and the logging callback it is given.
// The client looks the exports up by these names; a module built against
// this header provides them.
//
// The logging callbacks take a std::string by value, so the module must be
// built with the same compiler and C++ standard library as the client; the
// client hands over functions of exactly the callback type, never another
// function type cast to it.
#pragma once

#include <string>

// One log line of the module at the level the callback stands for.
typedef void (*VHLogCallback)(std::string text);

extern "C" {

// The module's version, "major.minor.patch"; the text stays owned by the
// module.
const char* vhLibraryVersion();
// The client's log levels, in this order: trace, debug, information,
// notice, warning, error, critical, fatal.
void zulLibLoggerInit(VHLogCallback trace, VHLogCallback debug, VHLogCallback information,
                      VHLogCallback notice, VHLogCallback warning, VHLogCallback error,
                      VHLogCallback critical, VHLogCallback fatal);
// Server role: program, configuration file and log file ("" for no log).
// Non-zero for success.
int vhsInit(const char* programPath, const char* configPath, const char* logPath);
int vhsStart();
int vhsStop();
// Client role, the same way.
int vhcInit(const char* programPath, const char* configPath, const char* logPath);
int vhcStart();
int vhcStop();
// Runs a command of the VirtualHere client. On success (non-zero) *reply
// holds a text the module allocated with malloc, which the caller copies
// and releases with free; it may be left null.
int vhcExec(const char* command, char** reply, bool flag);

} // extern "C"

// The types the client looks the exports up as.
typedef const char* (*VHLibraryVersionFn)();
typedef void (*VHLoggerInitFn)(VHLogCallback, VHLogCallback, VHLogCallback, VHLogCallback, VHLogCallback,
                               VHLogCallback, VHLogCallback, VHLogCallback);
typedef int (*VHInitFn)(const char*, const char*, const char*);
typedef int (*VHActionFn)();
typedef int (*VHExecFn)(const char*, char**, bool);
