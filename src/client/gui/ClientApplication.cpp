/*
 * Sets the Qt defaults needed before the application object exists, and tears the windows down in
 * a fixed order: screen windows and stray views first, then the main window, then the shared web
 * profile, flushing deferred deletions between steps. The file-open filter turns a URL-open event
 * into a new process of this program, started with the user's home directory from the password
 * database as HOME. It hands over, ending this instance with 0, when the main view has no load
 * started. Two file statics link the filter's calls: the program override and the hand-over flag.
 */
#include "client/gui/ClientApplication.h"

#include "client/gui/ClientWebView.h"
#include "client/gui/canvas/ClientGLWidget.h"
#include "common/core/ZulLogger.h"
#include "common/system/ZulChildProcess.h"
#include "platform/Platform.h"

#include <QFileOpenEvent>
#include <QPointer>
#include <QSurfaceFormat>
#include <QUrl>
#include <QWidget>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

const char* const kDisplayName = "Orvale Client";
const char* const kApplicationSlug = "orvale-client";
const char* const kApplicationVersion = "14.0.0";

namespace {

// Empty means the running program's own file; only setInstanceProgram writes it.
std::string s_instanceProgram;
// Only eventFilter sets it, and nothing here clears it.
bool s_handedOver = false;

} // namespace

// ------------------------------------------------------------ MyQApplication

void prepareQtDefaults() {
    QSurfaceFormat format;
    format.setVersion(2, 1);
    format.setProfile(QSurfaceFormat::CoreProfile);
    QSurfaceFormat::setDefaultFormat(format);
    QCoreApplication::setAttribute(Qt::AA_DisableHighDpiScaling);
    // The web engine draws through OpenGL beside the canvas widgets; it needs
    // its contexts shared with theirs.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

MyQApplication::MyQApplication(int& argc, char** argv) : QApplication(argc, argv) {}

MyQApplication::~MyQApplication() {
    deleteWindowsInOrder();
}

void MyQApplication::deleteWindowsInOrder() {
    // Screen windows, and views a closed screen window left behind: their
    // pages belong to the shared profile and go first.
    std::vector<QPointer<QWidget>> screens;
    // Guarded pointers: deleting a screen window may take a stray view with it, and the view then
    // reads as null below.
    std::vector<QPointer<QWidget>> strayViews;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // The main window is skipped here and deleted last, after every other page is gone.
        if (widget == g_clientGLWidget) {
            continue;
        }
        if (qobject_cast<ClientGLWidget*>(widget) != nullptr) {
            screens.emplace_back(widget);
        } else if (qobject_cast<ClientWebView*>(widget) != nullptr) {
            strayViews.emplace_back(widget);
        }
    }
    for (QPointer<QWidget>& screen : screens) {
        delete screen.data();
    }
    for (QPointer<QWidget>& view : strayViews) {
        // A view of the main window is its child and never top level; a
        // stray one may have gone with its window above.
        if (!view.isNull() && (g_clientGLWidget == nullptr || view.data() != g_clientGLWidget->webView())) {
            delete view.data();
        }
    }
    // Runs the deleteLater calls the deletions above queued, so those pages are gone before the
    // main window goes.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The main window; its destructor clears g_clientGLWidget.
    delete g_clientGLWidget;
    // A second call then finds no main window, and deleting null does nothing.
    g_clientGLWidget = nullptr;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ClientWebView::deleteSharedProfile();
}

// -------------------------------------------------------- FileOpenEventFilter

void FileOpenEventFilter::setInstanceProgram(const std::string& path) {
    s_instanceProgram = path;
}

std::string FileOpenEventFilter::instanceProgram() {
    return s_instanceProgram.empty() ? zul::platform::executablePath() : s_instanceProgram;
}

bool FileOpenEventFilter::handedOver() {
    return s_handedOver;
}

std::vector<std::string> FileOpenEventFilter::childEnvironment(char** environment, const std::string& home) {
    std::vector<std::string> result;
    // A null environment array gives just the one HOME entry. Every HOME= entry is dropped,
    // duplicates too, and one is appended: {"PATH=/bin", "HOME=/root"} with home "/home/u" gives
    // {"PATH=/bin", "HOME=/home/u"}.
    for (char** entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "HOME=", 5) != 0) {
            result.emplace_back(*entry);
        }
    }
    result.push_back("HOME=" + home);
    return result;
}

bool FileOpenEventFilter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::FileOpen) {
        return QObject::eventFilter(watched, event);
    }
    const QString url = static_cast<QFileOpenEvent*>(event)->url().toString();

    const uid_t uid = geteuid();
    struct passwd entry;
    struct passwd* found = nullptr;
    // No retry with a larger buffer: an entry that does not fit makes getpwuid_r fail, and the
    // event ends the program below.
    std::vector<char> buffer(16384);
    errno = 0;
    const int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (found == nullptr) {
        // Prefers the returned code, then errno; a user with no entry gives code 0 with no result,
        // reported as ENOENT.
        const int error = rc != 0 ? rc : (errno != 0 ? errno : ENOENT);
        zul::ZulLogger::critical("Can't look-up home directory of user: " + std::to_string(uid) +
                                 ".  Error: " + std::strerror(error) +
                                 ".  Try re-running as a different user.");
        QCoreApplication::exit(1);
        // The event is consumed; the program ends with 1 and no new instance starts.
        return true;
    }

    const std::string program = instanceProgram();
    const std::string urlText = url.toStdString();
    std::vector<std::string> environment = childEnvironment(environ, entry.pw_dir);
    std::vector<char*> envp;
    for (std::string& variable : environment) {
        // The pointers point into environment, which must outlive the start call below.
        envp.push_back(&variable[0]);
    }
    envp.push_back(nullptr);
    // Copies, because argv needs writable characters and program itself stays const.
    std::string programCopy = program;
    std::string argument = urlText;
    char* argv[] = {&programCopy[0], &argument[0], nullptr};

    zul::child::ExecPlan plan;
    plan.program = program.c_str();
    plan.argv = argv;
    plan.envp = envp.data();
    pid_t pid = 0;
    // The link may carry credentials: the log names the program only.
    if (program.empty() || !zul::child::startChild("FileOpen", program, plan, true, pid)) {
        zul::ZulLogger::error("Can't start a new instance of '" + program + "' for an opened link");
        // The event is still consumed and this instance keeps running.
        return true;
    }

    ClientWebView* view = g_clientGLWidget != nullptr ? g_clientGLWidget->webView() : nullptr;
    // With a load under way, this instance stays and the new one runs beside it.
    if (view == nullptr || !view->loadStarted()) {
        // The new instance takes over; before the main window exists no load
        // can have started either.
        s_handedOver = true;
        QCoreApplication::exit(0);
    }
    return true;
}
