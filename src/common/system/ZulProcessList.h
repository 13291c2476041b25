// The operating system's process table: processes found by the file name or
// the full path of their executable, listed into the log, and signalled.
#pragma once

#include <string>

namespace zul {

// One entry of the process table.
struct ZulProcRecord {
    int pid;
};

// 0 with a malloc'ed list (the caller frees it) and its count, or an error
// number with a null list and a count of 0.
int getBSDProcessList(ZulProcRecord** list, unsigned long* count);

// The index-th process (from 0 in table order; negative: the first) other
// than the caller whose executable matches name, or 0. A bare name matches
// the executable's file name; a name with a "/" matches the canonical full
// path of an executable owned by the calling user.
int getPID(std::string name, int index);
// Whether such a process runs; the flag has no effect.
bool isRunning(std::string name, bool flag = false);
// Whether the table holds the id (the caller included).
bool isRunning(int pid);
// Writes the table at debug level, marking the matches of name.
void listProcesses(std::string name);
// SIGTERM to the first match, delivered to the very process that matched.
bool terminateProcess(std::string name);
// SIGTERM or SIGKILL to the id; ids of 0 and below are refused.
bool terminateProcess(int pid);
bool killProcess(int pid);

} // namespace zul
