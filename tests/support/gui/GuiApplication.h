// What the program entry sets before the Qt application object exists,
// for the programs that stand in for it: the GUI tests' main and the
// canvas benchmark.
#pragma once

#include "client/NativeClient/NativeClient.h"
#include "client/gui/ClientApplication.h"

#include <cstdlib>

namespace zultest {

// As the program entry prepares the process before its application object
// exists: the shell wired to the native client, then Qt's defaults.
inline void prepareGuiApplication() {
    zul::NativeClient::connectToShell();
    prepareQtDefaults();
}

inline bool haveDisplay() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

} // namespace zultest
