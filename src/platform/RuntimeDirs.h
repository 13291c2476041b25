// Where the client keeps its files on Linux: the per-user state directory
// and the test that picks the first directory the process can use.
#pragma once

#include <string>
#include <vector>

namespace zul {
namespace platform {

// The user's home directory: $HOME when it is set and absolute, else the
// user database's entry; empty when neither tells.
std::string homeDirectory();

// The per-user state directory of the program, ending with "/":
// $XDG_STATE_HOME/<programName>/ when XDG_STATE_HOME is an absolute path,
// else <home>/.local/state/<programName>/. Empty when no home is known.
std::string userStateDirectory(const std::string& programName);

// Creates the directory and its missing parents (mode 0700) and answers
// whether it is now a directory this process may write and enter.
bool ensureWritableDirectory(const std::string& dir);

// The first candidate that ensureWritableDirectory accepts, ending with
// "/"; empty when none does.
std::string chooseWritableDirectory(const std::vector<std::string>& candidates);

} // namespace platform
} // namespace zul
