// The main of every GUI test program: the Qt application is made as the
// program entry makes it (OpenGL 2.1 default surface, shared contexts for
// the web engine, no high-DPI scaling), on the thread that runs the tests.
// Listing the tests needs no display, so the build's test discovery works
// without one.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSurfaceFormat>

#include <clocale>
#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    if (std::getenv("DISPLAY") == nullptr || *std::getenv("DISPLAY") == '\0') {
        std::cerr << "This GUI test needs an X display: run it through scripts/test.sh, or alone with\n"
                     "  xvfb-run -a -s \"-screen 0 1920x1080x24\" <test program>\n";
        return 1;
    }
    QSurfaceFormat format;
    format.setVersion(2, 1);
    format.setProfile(QSurfaceFormat::CoreProfile);
    QSurfaceFormat::setDefaultFormat(format);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QCoreApplication::setAttribute(Qt::AA_DisableHighDpiScaling);
    int result = 0;
    {
        QApplication app(argc, argv);
        // Numbers in texts are read and written without the locale.
        std::setlocale(LC_NUMERIC, "C");
        result = RUN_ALL_TESTS();
    }
    return result;
}
