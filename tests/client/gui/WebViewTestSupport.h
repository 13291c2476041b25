// What the web view tests share: a canvas widget with its real view on a
// test page served on loopback, waits that keep the event loop running,
// and scripts run synchronously.
#pragma once

#include "client/gui/ClientWebView.h"
#include "client/gui/canvas/ClientGLWidget.h"
#include "client/gui/shell/ClientSession.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/LoopbackHttpServer.h"
#include "support/ProcessHelpers.h"
#include "support/WebClientPages.h"
#include "support/gui/EventWait.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <QWebEnginePage>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace zultest {

// How long a case watches, with the event loop running, for what must not
// happen and nothing reports the absence of (a second event, a file, a
// request to another host, a change after the window began closing):
// several round trips of the page on a busy machine.
constexpr int kQuietMs = 1000;
// How long one question to the page has for its answer before it is asked
// again (a page not yet laid out answers with what it had).
constexpr int kPageAnswerMs = 500;

// Keeps the event loop running until the condition holds (at most timeout).
inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = 20000) {
    return waitForEvents(condition, timeoutMs);
}

// Runs a script in the view's page and waits for its result.
inline QVariant runSync(ClientWebView* view, const QString& script, int timeoutMs = 20000) {
    bool done = false;
    QVariant value;
    view->page()->runJavaScript(script, [&](const QVariant& result) {
        value = result;
        done = true;
    });
    waitFor([&] { return done; }, timeoutMs);
    return value;
}

// The top-level canvas windows other than the main window: the screen
// windows the pages opened.
inline std::vector<ClientGLWidget*> screenCanvasWindows() {
    std::vector<ClientGLWidget*> windows;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* canvas = qobject_cast<ClientGLWidget*>(widget);
        if (canvas != nullptr && canvas != g_clientGLWidget) {
            windows.push_back(canvas);
        }
    }
    return windows;
}

// A canvas widget with its view, sized and shown, whose session server is
// the page server.
class ViewFixture {
public:
    explicit ViewFixture(int logLevel = Poco::Message::PRIO_DEBUG)
        : capture(logLevel), pages(http) {
        QString error;
        EXPECT_TRUE(setCurrentServerURL(http.baseUrl() + "/orvale.html", error)) << error.toStdString();
    }
    ~ViewFixture() {
        widget.reset();
        // Pages replaced by later loads go with deleteLater.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ClientWebView::deleteSharedProfile();
    }

    // Makes the window (once) and loads the page; true once it has loaded.
    bool open(const std::string& pathAndQuery, int width = 800, int height = 600) {
        if (!widget) {
            widget = std::make_unique<ClientGLWidget>(false, nullptr);
            widget->resize(width, height);
            widget->show();
            if (!QTest::qWaitForWindowExposed(widget.get())) {
                return false;
            }
        }
        return load(pages.url(pathAndQuery));
    }

    bool load(const std::string& url) {
        view()->loadPage(QUrl(QString::fromStdString(url)));
        QSignalSpy finished(view()->page(), &QWebEnginePage::loadFinished);
        return finished.wait(20000) || finished.count() > 0;
    }

    ClientWebView* view() const { return widget->webView(); }

    // The first page report of that kind from index from on, with the event
    // loop running meanwhile (the page's scripts need it); null after the
    // timeout.
    Poco::JSON::Object::Ptr report(const std::string& kind, int timeoutMs = 20000, size_t from = 0) {
        Poco::JSON::Object::Ptr found;
        waitFor(
            [&] {
                const auto all = pages.reports();
                for (size_t i = from; i < all.size(); ++i) {
                    if (all[i]->optValue<std::string>("kind", "") == kind) {
                        found = all[i];
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return found;
    }
    // A log line holding text arrived, with the event loop running.
    bool logged(const std::string& text, int timeoutMs = 20000) {
        return waitFor([&] { return capture.channel().contains(text); }, timeoutMs);
    }
    QVariant js(const QString& script) { return runSync(view(), script); }

    ScopedLogCapture capture;
    ScopedConfig config;
    LoopbackHttpServer http;
    WebClientPages pages;
    std::unique_ptr<ClientGLWidget> widget;
};

} // namespace zultest
