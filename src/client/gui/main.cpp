// Program entry. The native side starts first, before any window: it reads
// the command line and the configuration, starts the log, registers the
// decoders, sets up TLS and probes a configured address. The desktop window
// is not part of this build yet, so the program then says so and ends.
#include "client/NativeClient/NativeClient.h"
#include "common/core/ZulUtils.h"
#include "common/system/ZulSystemInfo.h"

#include <QCoreApplication>

#include <iostream>
#include <string>

namespace {

const char* const kDisplayName = "Orvale Client";
const char* const kApplicationSlug = "orvale-client";

} // namespace

int main(int argc, char** argv) {
    const std::string banner = std::string(kDisplayName) + " " + zul::versionString() + " started with PID " +
                               std::to_string(QCoreApplication::applicationPid());
    const std::string applicationDirectory = zul::zulAppDir(argv[0]);
    bool nativeReady =
        zul::NativeClient::initializeInstance(banner, kApplicationSlug, applicationDirectory, argc, argv);
    std::cout << kDisplayName << ": native start-up "
              << (nativeReady ? "complete" : "incomplete (see the log)")
              << "; the desktop window is not part of this build yet." << std::endl;
    return 0;
}
