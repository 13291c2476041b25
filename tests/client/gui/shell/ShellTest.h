// The fixture of the application shell's tests: an application object with
// the client's configuration object (the TLS contexts read their settings
// from it, as in the client) and the program log captured at trace level.
#pragma once

#include "client/gui/shell/ClientSession.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/TestCertificates.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace shelltest {

constexpr int kTrace = 8;
constexpr int kError = 3;
constexpr int kWarning = 4;

// Runs the event loop until done() holds; false once ms have passed without
// it. The tests' pages, dialogs and servers all answer through that loop.
inline bool waitUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms) {
            return false;
        }
        // A short turn of the event loop, deferred deletions included
        // (QtCore only: the shell's tests link no QtTest).
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// The test authority of the process, trusted as a system authority through
// SSL_CERT_FILE. The TLS library reads the system authorities once per
// process, so every case of a process uses the one made for its first.
inline zultest::TestCertificates& trustedTestAuthority() {
    struct Authority {
        Authority() { setenv("SSL_CERT_FILE", certificates.caFile().c_str(), 1); }
        zultest::TestCertificates certificates;
    };
    static Authority authority;
    return authority.certificates;
}

// The process's sign-in session record as the program starts with it, on
// construction and again on destruction, so that cases sharing a process
// find no credentials, server or broker that an earlier case left behind.
// The configured server address is the one part without a way back: it is
// set once at start-up, and a case that sets it knows it.
class ScopedSessionRecord {
public:
    ScopedSessionRecord() { clear(); }
    ~ScopedSessionRecord() { clear(); }
    ScopedSessionRecord(const ScopedSessionRecord&) = delete;
    ScopedSessionRecord& operator=(const ScopedSessionRecord&) = delete;

    static void clear() {
        setCurrentUsername("");
        setCurrentPassword("");
        setBrokerUsername("");
        setBrokerPassword("");
        // Written only when set: the first write installs the certificate
        // handler's question, which a case that never touched it should not do.
        if (getSessionIgnoreSSLErrors()) {
            setCurrentSessionIgnoreSSLErrorFlag(false);
        }
        setCurrentServerQUrl(QUrl());
        clearBrokerService();
        setServerHostHandler(nullptr);
    }
};

class ShellTest : public testing::Test {
protected:
    void SetUp() override { capture.reset(new zultest::ScopedLogCapture(kTrace)); }
    // A captured line contains text (at that priority when it is not 0).
    bool logged(const std::string& text, int priority = 0) {
        return capture->channel().contains(text, priority);
    }
    std::string dump() { return capture->channel().dump(); }

    zultest::ScopedApplication application;
    std::unique_ptr<zultest::ScopedLogCapture> capture;
};

// A shell test whose cases change the session record: each finds it as the
// program starts with it and leaves it so.
class SessionTest : public ShellTest {
protected:
    ScopedSessionRecord session;
};

} // namespace shelltest
