// The fixture of the application shell's tests: an application object with
// the client's configuration object (the TLS contexts read their settings
// from it, as in the client) and the program log captured at trace level.
#pragma once

#include "support/ConfigFixture.h"
#include "support/LogCapture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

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

} // namespace shelltest
