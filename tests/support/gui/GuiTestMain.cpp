// The main of every GUI test program: the Qt application is made as the
// program entry makes it (OpenGL 2.1 default surface, shared contexts for
// the web engine, no high-DPI scaling), on the thread that runs the tests.
// Listing the tests needs no display, so the build's test discovery works
// without one.
#include <gtest/gtest.h>

#include "support/gui/GuiApplication.h"

#include <QApplication>

#include <dlfcn.h>

#include <clocale>
#include <iostream>

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer's suppressions for the GUI tests: what the web engine,
// fontconfig, D-Bus, udev and the Mesa driver keep until the process ends.
// Only leaks whose allocating stack passes through one of these libraries
// are suppressed.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt5WebEngineCore.so\n"
           "leak:libQt5WebEngineWidgets.so\n"
           "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n"
           "leak:libudev.so\n"
           "leak:swrast_dri.so\n"
           "leak:libGLX_mesa.so\n"
           "leak:libEGL_mesa.so\n";
}
#endif

namespace {

// The sanitizer build reports leaks at exit. Mesa's driver is unloaded by
// then, and leaks inside it would come without a module name that the
// suppression list could match: it is loaded here once more and kept.
void pinGlDriver() {
#if defined(__SANITIZE_ADDRESS__)
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
#endif
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    if (!zultest::haveDisplay()) {
        std::cerr << "This GUI test needs an X display: run it through scripts/test.sh, or alone with\n"
                     "  xvfb-run -a -s \"-screen 0 1920x1080x24\" <test program>\n";
        return 1;
    }
    // Without a session bus address, D-Bus "autolaunches" one: a thread of
    // the test forks a helper, and in the sanitizer builds that child can
    // deadlock on the sanitizer's own locks before it execs, leaving the
    // test hung and the child spinning. The test desktop has no session bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
    pinGlDriver();
    zultest::prepareGuiApplication();
    int result = 0;
    {
        QApplication app(argc, argv);
        // Numbers in texts are read and written without the locale.
        std::setlocale(LC_NUMERIC, "C");
        result = RUN_ALL_TESTS();
    }
    return result;
}
