// Program entry. Running as root is refused before anything else happens
// but the command line's own answers (help, the version texts, the reason
// a command line is refused), so a refused start leaves no log,
// configuration file or helper behind.
// Then the native side starts (command line, configuration, log, USB
// forwarding, decoders, TLS, the probe of a configured address), Qt is
// prepared, the OpenGL check runs, the native client thread and the
// js-bridge start, and the main window opens on the configured address.
#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/NativeClientOptions.h"
#include "client/NativeClient/SimpleWebSocketServer.h"
#include "client/gui/ClientApplication.h"
#include "client/gui/ClientProtocolHandler.h"
#include "client/gui/ClientWebView.h"
#include "client/gui/ClientWebViewConnect.h"
#include "client/gui/ConnectDialog.h"
#include "client/gui/GuiLog.h"
#include "client/gui/canvas/ClientGLVersion.h"
#include "client/gui/canvas/ClientGLWidget.h"
#include "common/config/ClientConfig.h"
#include "common/config/ZulBaseConfig.h"
#include "common/core/ZulLogger.h"
#include "common/core/ZulUtils.h"
#include "common/system/ZulSystemInfo.h"
#include "platform/Platform.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QSurfaceFormat>
#include <QtGlobal>

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

namespace {

// How long the quick OpenGL test waits for its canvas's first paint.
constexpr qint64 kQuickTestInitMs = 10000;

bool sandboxDisabled() {
    const char* value = std::getenv("QTWEBENGINE_DISABLE_SANDBOX");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// The refusal to run as root: a line on standard error (no log exists yet,
// and none may be created) and a box for the user. Returns the exit code.
int refuseRoot(int argc, char** argv) {
    const QString title = QString("Can't run ") + kDisplayName + " as root";
    const QString message = "Running as root isn't supported.  Please run as a different user.";
    std::cerr << title.toStdString() << ".  " << message.toStdString() << std::endl;
    // Without a display (a shell over ssh, say) the application object for
    // the box would abort the process: the line above is all the user gets.
    if (!zul::platform::displayReachable()) {
        return -2;
    }
    QCoreApplication::setAttribute(Qt::AA_DisableHighDpiScaling);
    QApplication application(argc, argv);
    QApplication::setApplicationName(kDisplayName);
    QMessageBox box(QMessageBox::Critical, title, message, QMessageBox::Ok);
    box.exec();
    QCoreApplication::exit(-2);
    return -2;
}

// Client.openGLRenderMode "off" (or anything but the two drawing modes)
// means the page decodes: decided before the js-bridge, so that no bridge
// starts and the User-Agent says so.
void settleRenderMode() {
    const std::string mode = zul::g_openGLRenderMode.get();
    if (mode != "normal" && mode != "quads") {
        zul::g_useNativeClientDecoder.set(false);
    }
}

void prepareQt() {
    prepareQtDefaults();
    ClientProtocolHandler::inializeInstance();
}

void settleBuffering() {
    if (!zul::s_useDoubleBuffering.get()) {
        QSurfaceFormat format = QSurfaceFormat::defaultFormat();
        format.setSwapBehavior(QSurfaceFormat::SingleBuffer);
        QSurfaceFormat::setDefaultFormat(format);
        if (guiDebugOn()) {
            zul::ZulLogger::debug("Using single buffering");
        }
    } else if (guiDebugOn()) {
        zul::ZulLogger::debug("Using double buffering");
    }
}

// The quick test on a canvas of its own; the exit code of the program.
int runOpenGLTest() {
    zul::ZulLogger::notice("Running quick OpenGL tests");
    g_clientGLWidget = new ClientGLWidget(false, nullptr);
    g_clientGLWidget->show();
    QElapsedTimer waited;
    waited.start();
    while (!g_clientGLWidget->isGlInitialized() && waited.elapsed() < kQuickTestInitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    const bool passed = g_clientGLWidget->isGlInitialized() &&
                        g_clientGLWidget->runQuickTest(std::string(zul::s_runOpenGLColorFormat));
    if (passed) {
        zul::ZulLogger::notice("No OpenGL problems detected");
        return 0;
    }
    zul::ZulLogger::critical("OpenGL problems detected, check log");
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    zul::platform::ignoreBrokenPipe();
    if (geteuid() == 0 && !sandboxDisabled()) {
        // "--help" and "--version" write nothing and start nothing: they
        // answer as root too (a container, a fresh machine).
        zul::NativeClient::answerCommandLine(argc, argv);
        return refuseRoot(argc, argv);
    }

    // The shell hands each settled server host to the native client.
    zul::NativeClient::connectToShell();
    const std::string banner = std::string(kDisplayName) + " " + zul::versionString() + " started with PID " +
                               std::to_string(QCoreApplication::applicationPid());
    const std::string applicationDirectory = zul::zulAppDir(argv[0]);
    const bool nativeReady =
        zul::NativeClient::initializeInstance(banner, kApplicationSlug, applicationDirectory, argc, argv);
    settleRenderMode();

    prepareQt();
    // Outlives the application object, on which it is installed.
    FileOpenEventFilter fileOpenFilter;
    MyQApplication application(argc, argv);
    QCoreApplication::setApplicationName(kDisplayName);
    QCoreApplication::setApplicationVersion(kApplicationVersion);
    // Numbers in texts are read and written without the locale.
    std::setlocale(LC_NUMERIC, "C");
    application.installEventFilter(&fileOpenFilter);

    if (guiDebugOn()) {
        zul::ZulLogger::debug(std::string("Started native client, based on QT ") + qVersion());
    }
    zul::ensureRegistered(zul::s_h264ProfilSelected);
    if (guiDebugOn()) {
        if (QCoreApplication::testAttribute(Qt::AA_EnableHighDpiScaling)) {
            zul::ZulLogger::debug("AA_EnableHighDpiScaling is enabled");
        }
        if (!QCoreApplication::testAttribute(Qt::AA_DisableHighDpiScaling)) {
            zul::ZulLogger::debug("AA_DisableHighDpiScaling is disabled");
        }
    }
    settleBuffering();

    if (!ClientGLVersion::checkOpenGLVersion()) {
        if (!ClientGLVersion::checkMissingOpeGLSupportUserInput()) {
            if (guiDebugOn()) {
                zul::ZulLogger::debug("User abort");
            }
            return -1;
        }
        zul::g_titleWarning = "WARNING: OpenGL support missing";
        zul::g_useNativeClientDecoder.set(false);
    }
    if (zul::s_runOpenGLTest) {
        return runOpenGLTest();
    }
    if (FileOpenEventFilter::handedOver()) {
        // A link arrived during the start-up and went to a new instance.
        return 0;
    }

    zul::NativeClient::getInstance()->startThread(-1);

    // Owns the bridge server for the whole run; the clean-up on quit shuts
    // it down through g_jsClientBridgeServer and clears that pointer.
    std::unique_ptr<zul::SimpleWebSocketServer> bridgeServer;
    if (nativeReady && zul::g_useNativeClientDecoder.get()) {
        bridgeServer = std::make_unique<zul::SimpleWebSocketServer>();
        g_jsClientBridgeServer = bridgeServer.get();
        if (bridgeServer->start()) {
            zul::g_useNativeClientDecoder.set(true);
        } else {
            zul::g_useNativeClientDecoder.set(false);
            zul::ZulLogger::warning("Failed to bridge components, no native decoding available");
        }
    } else {
        zul::g_useNativeClientDecoder.set(false);
        zul::ZulLogger::information("No native decoding available");
    }

    g_clientGLWidget = new ClientGLWidget(true, nullptr);
    if (guiDebugOn()) {
        zul::ZulLogger::debug("Starting native client UI");
    }
    if (ClientWebView::connectDialogEnabled()) {
        if (guiDebugOn()) {
            zul::ZulLogger::debug("Initializing connect dialog");
        }
        auto* connectView = qobject_cast<ClientWebViewConnect*>(g_clientGLWidget->webView());
        if (connectView != nullptr && connectView->connectDialog() != nullptr) {
            connectView->connectDialog()->openURL(QUrl());
        }
    }
    QObject::connect(&application, &QCoreApplication::aboutToQuit, g_clientGLWidget,
                     &ClientGLWidget::cleanup);
    g_clientGLWidget->setScreenIdx(-1);
    zul::NativeClient::addCanvas(g_clientGLWidget);

    const int result = application.exec();
    MyQApplication::deleteWindowsInOrder();
    return result;
}
