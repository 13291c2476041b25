// Waiting in a GUI test for something the event loop brings about.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <functional>

namespace zultest {

// How often a waiting test looks at its condition.
constexpr int kEventWaitPollMs = 5;

// Runs the event loop until the condition holds (true) or timeoutMs pass
// (false). The loop blocks on its events between looks, so work that hops
// through this thread many times in a row (the web engine's browser side
// runs on it: a page load is dozens of such hops) goes on at once; a wait
// that slept between passes of the loop, as QTest::qWaitFor does (10 ms),
// would add that sleep to every hop. The condition is looked at first and
// then every kEventWaitPollMs, each time from the caller's own level (a
// condition may wait in turn, for a script's answer say), where objects let
// go of with deleteLater() by the caller also go, as they would between two
// passes of the program's own loop.
inline bool waitForEvents(const std::function<bool()>& condition, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QEventLoop loop;
        QTimer::singleShot(kEventWaitPollMs, &loop, &QEventLoop::quit);
        loop.exec();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

} // namespace zultest
