// The main window's connect view signing in on real pages, as the sign-in
// tests share it: the window on the configured server or the broker, waits
// that keep the event loop running, a page settled after its load, scripts
// run synchronously, and the native side's CSRF token.
#pragma once

#include "client/NativeClient/NativeClient.h"
#include "client/gui/ClientApplication.h"
#include "client/gui/ClientProtocolHandler.h"
#include "client/gui/ClientWebViewConnect.h"
#include "client/gui/canvas/ClientGLWidget.h"
#include "client/gui/shell/ClientSession.h"
#include "common/config/ClientConfig.h"
#include "common/core/ZulMutex.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/PageServer.h"
#include "support/StandInBroker.h"
#include "support/StandInXdgOpen.h"
#include "support/TestCertificates.h"
#include "support/WebClientPages.h"
#include "support/gui/EventWait.h"

#include <QTest>
#include <QWebEnginePage>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace connecttest {

// The link scheme is registered before the tests' main makes the
// application object, as the program entry does.
static const bool s_handlerMade = (ClientProtocolHandler::inializeInstance(), true);

constexpr int kGuiWaitMs = 30000;
// How long a test watches for what no page or stand-in can report the
// absence of (a call of the system browser, a request to another host):
// several round trips of the page's own navigation on a busy machine.
// Whether a page was submitted is reported by the page itself (restsOn).
constexpr int kQuietMs = 2000;

inline std::string csrfToken() {
    zul::ZulScopedLock lock(&zul::NativeClient::m_nonceMutex);
    return zul::NativeClient::m_csrfToken;
}

inline zultest::LoopbackHttpServer::Options serverOn(const std::string& host, unsigned short port,
                                                     const zultest::KeyPair* tls = nullptr) {
    zultest::LoopbackHttpServer::Options options;
    options.host = host;
    options.port = port;
    options.tls = tls;
    return options;
}

class ConnectSignIn : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(s_handlerMade);
        // The pages' certificates are the test CA's; trusting them is not
        // what these tests are about, so the user's own setting skips the
        // check (it survives the session resets of broker pages).
        m_config.loadXml("user.xml",
                         "<Client><IgnoreCertificateError>true</IgnoreCertificateError></Client>");
        setCurrentSessionIgnoreSSLErrorFlag(true);
    }

    void TearDown() override {
        delete g_clientGLWidget;
        g_clientGLWidget = nullptr;
        MyQApplication::deleteWindowsInOrder();
    }

    // The main window; it loads the configured server or the broker at once.
    ClientWebViewConnect* openMainWindow() {
        g_clientGLWidget = new ClientGLWidget(true, nullptr);
        return static_cast<ClientWebViewConnect*>(g_clientGLWidget->webView());
    }

    bool logged(const std::string& text) { return m_capture.channel().contains(text); }
    bool waitFor(const std::function<bool()>& done, int ms = kGuiWaitMs) { return zultest::waitForEvents(done, ms); }

    // What one document of the view shows, read by one script so that every
    // field is of the same document (a page being replaced has none yet:
    // valid is false).
    struct PageState {
        bool valid = false;
        std::string path;
        std::string readyState;
        std::string token;  // its CSRF token, "" without one
        bool submitted = false; // the test pages' forms mark their document when submitted
    };
    PageState pageState(ClientWebViewConnect* view) {
        const QStringList fields =
            evaluate(view, "(function () {"
                           "  var root = document.documentElement;"
                           "  if (!root) { return ''; }"
                           "  var meta = document.head && document.head.querySelector('meta[name=\"CSRFToken\"]');"
                           "  return [location.pathname, document.readyState, meta ? meta.content : '',"
                           "          root.dataset.submitted === 'yes' ? 'yes' : 'no'].join('\\n');"
                           "})()")
                .toString()
                .split('\n');
        PageState state;
        if (fields.size() == 4) {
            state.valid = true;
            state.path = fields[0].toStdString();
            state.readyState = fields[1].toStdString();
            state.token = fields[2].toStdString();
            state.submitted = fields[3] == "yes";
        }
        return state;
    }

    // The view shows a page at that path whose load has finished: its
    // document is complete and the connect view has logged the load and
    // looked at the page.
    // (A script of the test runs in the page after every script the client
    // asked for before it: the client's own scripts for the load, asked
    // for when it finished, have run by the time this returns.)
    bool settledOn(ClientWebViewConnect* view, const std::string& path) {
        return waitFor([&] { return isSettledOn(view, path, pageState(view)); });
    }
    bool isSettledOn(ClientWebViewConnect* view, const std::string& path, const PageState& state) {
        if (view->page() == nullptr || view->page()->url().path().toStdString() != path ||
            !logged("<< handleHTML()")) {
            return false;
        }
        bool loadLogged = false;
        for (const zultest::CapturedLine& line : m_capture.channel().lines()) {
            loadLogged = loadLogged || (line.text.find(": Loaded") != std::string::npos &&
                                        line.text.find(path + "'") != std::string::npos);
        }
        return loadLogged && state.valid && state.path == path && state.readyState == "complete";
    }

    // Whether the document now shown exists and was not submitted.
    bool unsubmittedHere(ClientWebViewConnect* view) {
        const PageState state = pageState(view);
        return state.valid && !state.submitted;
    }

    // The view rests on a settled page at path of the session server: the
    // client has handled the page's load (the token it took is this page's
    // own, fresh for every load, and it asks for the token after its sign-in
    // scripts for the load) and no sign-in started on it. Whatever the client
    // does there on its own is done, and every sign-in that led here has
    // reached the server (the page goes on only once its report is answered).
    // The page's side is read in one snapshot: a page replaced between two
    // reads would mix two documents.
    bool restsOn(ClientWebViewConnect* view, const std::string& path) {
        return waitFor([&] {
            const PageState state = pageState(view);
            return isSettledOn(view, path, state) && state.token == csrfToken() && !state.submitted;
        });
    }

    QVariant evaluate(ClientWebViewConnect* view, const QString& script) {
        QVariant result;
        bool done = false;
        view->page()->runJavaScript(script, [&](const QVariant& value) {
            result = value;
            done = true;
        });
        EXPECT_TRUE(waitFor([&] { return done; }));
        return result;
    }
    std::string field(ClientWebViewConnect* view, const char* id) {
        return evaluate(view, QString("(document.getElementById('%1') || {value: '<none>'}).value").arg(id))
            .toString()
            .toStdString();
    }

    // Runs the event loop for the quiet time (what must not happen has had
    // its chance).
    void quietly() { QTest::qWait(kQuietMs); }

    zultest::ScopedConfig m_config;
    zultest::ScopedLogCapture m_capture{Poco::Message::PRIO_DEBUG};
};

} // namespace connecttest
