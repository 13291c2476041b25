// A link the operating system hands over (QFileOpenEvent) starts a new
// instance of the program with that link; the stand-in program takes its
// place here and writes down its arguments and HOME. This instance ends
// with 0 only when the new one started and no page load had begun.
#include "client/gui/ClientApplication.h"
#include "client/gui/ClientWebView.h"
#include "client/gui/canvas/ClientGLWidget.h"
#include "support/LogCapture.h"
#include "support/PageServer.h"
#include "support/ProcessHelpers.h"
#include "support/gui/EventWait.h"

#include <QApplication>
#include <QFileOpenEvent>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace {

using namespace std::chrono_literals;

// The home directory of this user in the password database.
std::string passwdHome() {
    struct passwd* entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_dir : std::string();
}

class FileOpen : public testing::Test {
protected:
    void SetUp() override {
        // What the stand-in writes, and a HOME of this process that differs
        // from the password database's, so the test tells them apart. Set
        // before anything here runs threads of its own.
        setenv("ORVALE_STAND_IN_RECORD", m_dir.file("record").c_str(), 1);
        setenv("HOME", m_dir.path().c_str(), 1);
        m_filter = std::make_unique<FileOpenEventFilter>();
        qApp->installEventFilter(m_filter.get());
        FileOpenEventFilter::setInstanceProgram(zultest::standInProgram());
    }

    void TearDown() override {
        qApp->removeEventFilter(m_filter.get());
        FileOpenEventFilter::setInstanceProgram(std::string());
        delete g_clientGLWidget;
        g_clientGLWidget = nullptr;
    }

    // Sends the event and runs an event loop that only an exit request (or
    // the guard) ends; the loop's result, or 99 when the guard ended it.
    int openUrl(const QString& url) {
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        QTimer::singleShot(0, [url] {
            QFileOpenEvent event{QUrl(url)};
            QCoreApplication::sendEvent(qApp, &event);
            // An instance that runs on: the loop is ended here instead.
            QTimer::singleShot(500, [] { QCoreApplication::exit(98); });
        });
        guard.start(10000);
        return QCoreApplication::exec();
    }

    std::map<std::string, std::string> record() {
        if (!zultest::waitUntil([&] { return !zultest::readFile(m_dir.file("record")).empty(); })) {
            return {};
        }
        return zultest::parseReport(zultest::readFile(m_dir.file("record")));
    }

    zultest::TempDir m_dir;
    std::unique_ptr<FileOpenEventFilter> m_filter;
};

const QString kLink = "qwk://host.example:8443/?user=alice&secure=true";

TEST_F(FileOpen, BeforeAnyLoadTheNewInstanceTakesOverWithTheLinkAndItsOwnHome) {
    // No main window yet counts as no load started.
    EXPECT_EQ(openUrl(kLink), 0);
    EXPECT_TRUE(FileOpenEventFilter::handedOver());
    std::map<std::string, std::string> seen = record();
    EXPECT_EQ(seen["argc"], "2");
    EXPECT_EQ(seen["arg1"], kLink.toStdString());
    EXPECT_EQ(seen["HOME"], passwdHome());
    // This process's own environment is untouched.
    EXPECT_EQ(std::string(std::getenv("HOME")), m_dir.path());
}

TEST_F(FileOpen, AfterALoadStartedThisInstanceRunsOn) {
    zultest::PageServer server;
    server.serverPage("/orvale.html");
    g_clientGLWidget = new ClientGLWidget(true, nullptr);
    g_clientGLWidget->webView()->loadPage(QUrl(QString::fromStdString(server.url("/orvale.html"))));
    ASSERT_TRUE(zultest::waitForEvents([] { return g_clientGLWidget->webView()->loadStarted(); }, 10000));
    EXPECT_EQ(openUrl(kLink), 98);
    EXPECT_FALSE(FileOpenEventFilter::handedOver());
    // The link still went to a new instance.
    EXPECT_EQ(record()["arg1"], kLink.toStdString());
}

TEST_F(FileOpen, AFailedStartIsLoggedAndThisInstanceRunsOn) {
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    FileOpenEventFilter::setInstanceProgram(m_dir.file("no-such-program"));
    EXPECT_EQ(openUrl(kLink), 98);
    EXPECT_FALSE(FileOpenEventFilter::handedOver());
    EXPECT_TRUE(capture.channel().contains("Can't start a new instance of '" + m_dir.file("no-such-program") +
                                           "' for an opened link"));
    EXPECT_EQ(zultest::readFile(m_dir.file("record")), "");
    // The link (it may carry credentials) is in no log line.
    for (const auto& line : capture.channel().lines()) {
        EXPECT_EQ(line.text.find("alice"), std::string::npos) << line.text;
    }
}

TEST(FileOpenEnvironment, OnlyHomeIsReplaced) {
    std::string a = "PATH=/bin";
    std::string b = "HOME=/elsewhere";
    std::string c = "HOMEDIR=kept";
    char* environment[] = {&a[0], &b[0], &c[0], nullptr};
    EXPECT_EQ(FileOpenEventFilter::childEnvironment(environment, "/home/bob"),
              (std::vector<std::string>{"PATH=/bin", "HOMEDIR=kept", "HOME=/home/bob"}));
    char* empty[] = {nullptr};
    EXPECT_EQ(FileOpenEventFilter::childEnvironment(empty, "/root"), std::vector<std::string>{"HOME=/root"});
}

} // namespace
