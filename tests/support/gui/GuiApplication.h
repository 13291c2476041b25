// What the program entry sets before the Qt application object exists,
// for the programs that stand in for it: the GUI tests' main and the
// canvas benchmark.
#pragma once

#include "client/gui/ClientApplication.h"

#include <cstdlib>

namespace zultest {

// As the program entry prepares Qt before its application object exists.
inline void prepareGuiApplication() {
    prepareQtDefaults();
}

inline bool haveDisplay() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

} // namespace zultest
