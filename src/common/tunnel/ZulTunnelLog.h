// The log lines of the tunnels. Debug lines are tagged with the VH
// component, so selecting VH debugging or tracing writes them at
// information level; every other line keeps its own level whatever is
// selected, so turning extra tunnel lines on never hides an error.
#pragma once

#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"

#include <string>

namespace zul {
namespace tunnellog {

inline void debug(const std::string& prefix, const std::string& text) {
    ZUL_DEBUG_TAGGED(ZUL_COMP_VH, prefix + text);
}

inline void information(const std::string& prefix, const std::string& text) {
    ZulLogger::information(prefix + text);
}

inline void notice(const std::string& prefix, const std::string& text) {
    ZulLogger::notice(prefix + text);
}

inline void error(const std::string& prefix, const std::string& text) {
    ZulLogger::error(prefix + text);
}

inline void critical(const std::string& prefix, const std::string& text) {
    ZulLogger::critical(prefix + text);
}

inline void fatal(const std::string& prefix, const std::string& text) {
    ZulLogger::fatal(prefix + text);
}

} // namespace tunnellog
} // namespace zul
