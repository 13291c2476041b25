// Loads the USB module in a process of its own, so that a test can start it
// with a library search path and a working directory of its choice (the
// loader reads LD_LIBRARY_PATH only when a program starts). The argument is
// the application directory, "-" for none. Prints one line:
// "loaded=<0|1> mapped=<0|1> visible=<0|1> version=<text>".
#include "common/virtualhere/VHSupport.h"
#include "support/ConfigFixture.h"

#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    zultest::ScopedConfig config;
    if (argc > 1 && std::string(argv[1]) != "-") {
        config.layered().setString("application.dir", argv[1]);
    }
    zul::g_bVirtualHereCurrentlyEnabled.store(true);
    bool loaded = zul::VHSupport::loadLib(false);
    std::ifstream maps("/proc/self/maps");
    std::ostringstream text;
    text << maps.rdbuf();
    bool mapped = text.str().find("libVirtualHereServer") != std::string::npos;
    bool visible = dlsym(RTLD_DEFAULT, "vhLibraryVersion") != nullptr;
    std::printf("loaded=%d mapped=%d visible=%d version=%s\n", loaded ? 1 : 0, mapped ? 1 : 0,
                visible ? 1 : 0, zul::VHSupport::getLibraryVersion().c_str());
    return 0;
}
