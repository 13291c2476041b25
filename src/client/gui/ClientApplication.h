// The Qt application of the client, the application-wide filter that turns
// an operating-system URL-open event into a new instance of the program,
// and the process globals the program entry owns.
#pragma once

#include <QApplication>
#include <QObject>

#include <string>
#include <vector>

// The texts the program names itself by.
extern const char* const kDisplayName;        // "Orvale Client"
extern const char* const kApplicationSlug;    // "orvale-client"
extern const char* const kApplicationVersion; // "14.0.0"

// What must be set before the application object exists: OpenGL 2.1 as the
// default surface, contexts shared with the web engine, no high-DPI
// scaling (1:1 pixels). The program entry and the programs that stand in
// for it (GUI tests, the canvas benchmark) share it.
void prepareQtDefaults();

class MyQApplication : public QApplication {
    Q_OBJECT

public:
    MyQApplication(int& argc, char** argv);
    // Deletes the windows in the order the web engine needs (see
    // deleteWindowsInOrder), then the QApplication teardown runs.
    ~MyQApplication() override;

    // Every screen window with its view, then the main window, then the
    // shared web profile: pages must go before their profile, and all of it
    // before the application object. Safe to call more than once.
    static void deleteWindowsInOrder();
};

class FileOpenEventFilter : public QObject {
    Q_OBJECT

public:
    explicit FileOpenEventFilter(QObject* parent = nullptr) : QObject(parent) {}

    bool eventFilter(QObject* watched, QEvent* event) override;

    // The program a URL-open event starts: this program's own file unless
    // set (tests put a stand-in here). Empty restores the default.
    static void setInstanceProgram(const std::string& path);
    static std::string instanceProgram();

    // An event handed its link to a new instance while no page load had
    // started: this instance is to end with 0. Set also when the event came
    // before the event loop runs, so the program entry ends then.
    static bool handedOver();

    // This process's environment with HOME replaced (or added): the new
    // instance's own, so this process never changes its environment while
    // native threads read it.
    static std::vector<std::string> childEnvironment(char** environment, const std::string& home);
};
