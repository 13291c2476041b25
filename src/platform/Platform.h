// What the client asks of the operating system, answered for Linux.
#pragma once

#include <string>

namespace zul {
namespace platform {

// Absolute path of the running program, from /proc/self/exe; empty when the
// kernel does not tell.
std::string executablePath();

} // namespace platform
} // namespace zul
