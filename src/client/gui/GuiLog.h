// Level guards of the GUI code's log lines: a line is built only when it
// will be written.
#pragma once

#include "common/core/ZulLogger.h"

inline bool guiDebugOn() {
    return zul::ZulLogger::debugEnabled();
}

inline bool guiTraceOn() {
    return zul::ZulLogger::traceEnabled();
}
