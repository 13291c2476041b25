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
// How long a test watches for a submit that must not come: several round
// trips of the page's own navigation on a busy machine.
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
    bool waitFor(const std::function<bool()>& done, int ms = kGuiWaitMs) { return QTest::qWaitFor(done, ms); }

    // The view shows a page at that path whose load has finished: its
    // document is complete and the connect view has logged the load and
    // looked at the page.
    bool settledOn(ClientWebViewConnect* view, const std::string& path) {
        return waitFor([&] {
            if (view->page() == nullptr || view->page()->url().path().toStdString() != path ||
                !logged("<< handleHTML()")) {
                return false;
            }
            bool loadLogged = false;
            for (const zultest::CapturedLine& line : m_capture.channel().lines()) {
                loadLogged = loadLogged || (line.text.find(": Loaded") != std::string::npos &&
                                            line.text.find(path + "'") != std::string::npos);
            }
            return loadLogged &&
                   evaluate(view, "location.pathname + ' ' + document.readyState").toString().toStdString() ==
                       path + " complete";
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
