// USB forwarding as the native client starts and stops it. This build has
// no USB module library, so forwarding stays disabled: the entry points say
// why once and otherwise do nothing.
#pragma once

#include <string>

namespace zul {

class NativeClientVHSupport {
public:
    NativeClientVHSupport() = delete;

    // Initialises forwarding with the application's resource directory;
    // without the USB module library it logs why forwarding is disabled.
    static void init(std::string applicationDir);
    // Whether forwarding came up in init.
    static bool enabled();
    // Start the polling (and the helper) while forwarding is enabled;
    // nothing while it is disabled.
    static void start();
    static void stop();
};

} // namespace zul
