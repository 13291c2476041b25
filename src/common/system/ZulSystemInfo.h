// Where the program lives, how it was built and which OS version it runs
// on, with the release tests the USB support asks.
#pragma once

#include <string>

namespace zul {

// The directory of the running program's executable, canonical and ending
// with "/". It comes from the operating system, never from the program path
// or the working directory; programPath only has to be non-null. Kept once
// known; empty when the system does not tell.
std::string zulAppDir(const char* programPath);

// "<compiler> <version>, c++ <level>, poco <x.y.z>, openssl <0x...>" and
// "Build: <date><time>"; with tools also the build tools' versions.
std::string logDevEnvString(bool withTools);
// Logs the build environment (trace, CONF) and the OS platform (debug, CONF).
void logDevEnv();
// "MacOS " and the OS version of the building system.
std::string getBuildPlatform();

// The OS product version, read once; -1 parts while it cannot be read. A
// version with only a major number reads as major.0.0. Never throws.
void getOSVersion(int* major, int* minor, int* patch);
// "major.minor.patch", "-1.-1.-1" when unknown.
std::string getOSVersionString();
bool isMojaveOrAbove();
bool isCatalinaOrAbove();
bool isBigSur();
bool isMontereyOrAbove();
// "MacOS " and the product version as the system reports it, or "MacOS";
// decided by the first call.
std::string getOSPlatform();

// Ends the text at its first line feed.
char* cleanLineEnd(char* text);
void logUsageInfo();

} // namespace zul
