// What the program entry sets before the Qt application object exists,
// for the programs that stand in for it: the GUI tests' main and the
// canvas benchmark.
#pragma once

#include <QCoreApplication>
#include <QSurfaceFormat>

#include <cstdlib>

namespace zultest {

// OpenGL 2.1 as the default surface, contexts shared with the web engine,
// no high-DPI scaling (1:1 pixels).
inline void prepareGuiApplication() {
    QSurfaceFormat format;
    format.setVersion(2, 1);
    format.setProfile(QSurfaceFormat::CoreProfile);
    QSurfaceFormat::setDefaultFormat(format);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QCoreApplication::setAttribute(Qt::AA_DisableHighDpiScaling);
}

inline bool haveDisplay() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

} // namespace zultest
