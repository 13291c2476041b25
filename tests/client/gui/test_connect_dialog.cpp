// The connect dialog in-process under the test X server: typing an address,
// Return and the buttons, the check against loopback servers (server page,
// broker, neither, nothing, a silent server), its messages and spinner, the
// session record it leaves, the history file and the initial message.
#include "client/gui/ConnectDialog.h"
#include "client/gui/shell/ClientAddressHistory.h"
#include "client/gui/shell/ClientInitialMessage.h"
#include "client/gui/shell/ClientSession.h"
#include "client/gui/shell/ShellTest.h"
#include "support/LoopbackTcpServices.h"
#include "support/PageServer.h"
#include "support/ProcessHelpers.h"
#include "support/StandInBroker.h"
#include "support/TestCertificates.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

using zultest::CannedPage;
using zultest::PageServer;

namespace {

// Every wait of these tests is bounded by this; far above what any step
// needs on a busy machine.
constexpr int kWaitMs = 20000;

bool waitUntil(const std::function<bool()>& done, int ms = kWaitMs) {
    return shelltest::waitUntil(done, ms);
}

class Dialog : public shelltest::ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        setenv("HOME", home.path().c_str(), 1);
        setenv("XDG_DATA_HOME", (home.path() + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home.path() + "/config").c_str(), 1);
        certificates.reset(new zultest::TestCertificates);
        pair = zultest::loopbackServersKeyPair(*certificates);
        setenv("SSL_CERT_FILE", certificates->caFile().c_str(), 1);
    }
    void TearDown() override { dialog.reset(); }

    void makeDialog() {
        dialog.reset(new ConnectDialog);
        QObject::connect(dialog.get(), &ConnectDialog::acceptConnect,
                         [this](QUrl& url) { accepted.push_back(url); });
        QObject::connect(dialog.get(), &ConnectDialog::rejectConnect, [this] { ++rejected; });
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    }
    QComboBox* combo() { return dialog->findChild<QComboBox*>(); }
    QPushButton* button(const QString& text) {
        for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
            if (b->text() == text) {
                return b;
            }
        }
        return nullptr;
    }
    QLabel* spinner() {
        for (QLabel* label : dialog->findChildren<QLabel*>()) {
            if (label->movie() != nullptr) {
                return label;
            }
        }
        return nullptr;
    }
    // The message shown, or "" when none is.
    QString message() {
        for (QLabel* label : dialog->findChildren<QLabel*>()) {
            if (label->movie() == nullptr && label->isVisible() && label->buddy() == nullptr &&
                !label->text().isEmpty()) {
                return label->text();
            }
        }
        return QString();
    }
    // Types into the address box and presses Return.
    void enter(const std::string& address) {
        QLineEdit* edit = combo()->lineEdit();
        edit->clear();
        QTest::keyClicks(edit, QString::fromStdString(address));
        QTest::keyClick(edit, Qt::Key_Return);
    }
    bool waitForOutcome() {
        return waitUntil([this] { return !dialog->checkRunning(); });
    }
    std::string historyFile() { return addressHistoryPath().toStdString(); }

    zultest::TempDir home;
    std::unique_ptr<zultest::TestCertificates> certificates;
    zultest::KeyPair pair;
    std::unique_ptr<ConnectDialog> dialog;
    std::vector<QUrl> accepted;
    int rejected = 0;
};

TEST_F(Dialog, LooksAsTheUserExpects) {
    makeDialog();
    EXPECT_EQ(dialog->windowTitle(), "Orvale Client 14.0.0");
    EXPECT_TRUE(combo()->isEditable());
    ASSERT_NE(button("Connect"), nullptr);
    ASSERT_NE(button("Cancel"), nullptr);
    EXPECT_TRUE(button("Connect")->isDefault());
    ASSERT_NE(spinner(), nullptr);
    EXPECT_FALSE(spinner()->isVisible());
    EXPECT_EQ(message(), "");
    EXPECT_FALSE(dialog->isModal());
}

// Return acts as Connect; blanks around the address do not count; the
// address stored and handed on is where the page's redirects ended; a
// server picked now forgets an earlier broker.
TEST_F(Dialog, ServerIsAcceptedWhereTheRedirectsEnded) {
    PageServer first;
    PageServer second(zultest::LoopbackHttpServer::Options{"127.0.0.3", 0, &pair});
    second.serverPage("/signin.html");
    first.redirect("/moved", 302, second.url("/signin.html"));
    ASSERT_TRUE(setBrokerURL("https://127.0.0.9/"));
    makeDialog();
    enter("  " + first.url("/moved") + "  ");
    ASSERT_TRUE(waitForOutcome());
    ASSERT_EQ(accepted.size(), 1u) << dump();
    EXPECT_EQ(accepted[0].toString().toStdString(), second.url("/signin.html"));
    EXPECT_EQ(getSessionServerURLString(), second.url("/signin.html"));
    EXPECT_FALSE(brokerServiceEnabled());
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    // The dialog stays with the spinner turning until the window closes it.
    EXPECT_TRUE(spinner()->isVisible());
    EXPECT_FALSE(button("Connect")->isEnabled());
    EXPECT_EQ(message(), "");
    // The first request went to the typed address, without the blanks.
    ASSERT_FALSE(first.http().requests().empty());
    EXPECT_EQ(first.http().requests()[0].target, "/moved");
}

struct MessageCase {
    const char* name;
    const char* path;   // of the page server; "" for a refusing port
    const char* prefix; // of the message
    const char* suffix;
};

std::ostream& operator<<(std::ostream& os, const MessageCase& c) {
    return os << c.name;
}

class DialogMessage : public Dialog, public testing::WithParamInterface<MessageCase> {};

// A failed check leaves the dialog open with its message; the address in
// it, and in the log, carries no credentials.
TEST_P(DialogMessage, FailedCheckSaysWhy) {
    const MessageCase& c = GetParam();
    PageServer server;
    server.page("/plain.html", CannedPage{200, {}, "<html>plain</html>", false});
    zultest::RefusingPort refusing;
    const std::string port = std::to_string(*c.path == '\0' ? refusing.port() : server.http().port());
    const std::string shown = "http://127.0.0.1:" + port + c.path;
    makeDialog();
    enter("http://bob:secret@127.0.0.1:" + port + c.path + "?password=secret");
    ASSERT_TRUE(waitForOutcome());
    EXPECT_TRUE(accepted.empty());
    EXPECT_EQ(message().toStdString(), c.prefix + shown + c.suffix);
    EXPECT_FALSE(spinner()->isVisible());
    EXPECT_TRUE(button("Connect")->isEnabled());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(getSessionServerURL().isEmpty());
    EXPECT_FALSE(logged("secret")) << dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DialogMessage,
    testing::Values(MessageCase{"Unreachable", "", "Can't reach Orvale server on address ", ""},
                    MessageCase{"NotAServer", "/plain.html", "Can't connect to ",
                                ", because it is not a Orvale server"}),
    [](const testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

// The window brings the dialog back after a failed load with its message:
// ready for a new try, the address in the box without credentials.
TEST_F(Dialog, ReopenedAfterAFailedLoad) {
    makeDialog();
    dialog->hide();
    dialog->showMessage("The page failed to load");
    dialog->openURL(QUrl("https://bob:secret@127.0.0.3:8443/signin.html?password=secret"));
    ASSERT_TRUE(waitUntil([this] { return dialog->isVisible(); }));
    EXPECT_EQ(combo()->currentText(), "https://127.0.0.3:8443/signin.html");
    EXPECT_EQ(message(), "The page failed to load");
    EXPECT_TRUE(button("Connect")->isEnabled());
    EXPECT_FALSE(spinner()->isVisible());
}

// While the server keeps silent the dialog paints on (the spinner turns)
// and Connect is off; Cancel ends the check's connection at once, not after
// its time-outs, and tells the window.
TEST_F(Dialog, CancelEndsASlowCheckAtOnce) {
    zultest::RawTcpServer silent("", true);
    makeDialog();
    DownloadLimits limits;
    limits.stepTimeout = std::chrono::minutes(10);
    limits.total = std::chrono::minutes(10);
    dialog->setDownloadLimits(limits);
    enter(silent.url("/"));
    ASSERT_TRUE(waitUntil([&] { return !silent.requests().empty(); }));
    EXPECT_TRUE(dialog->checkRunning());
    EXPECT_FALSE(button("Connect")->isEnabled());
    EXPECT_TRUE(spinner()->isVisible());
    QMovie* movie = spinner()->movie();
    ASSERT_EQ(movie->state(), QMovie::Running);
    const int frame = movie->currentFrameNumber();
    EXPECT_TRUE(waitUntil([&] { return movie->currentFrameNumber() != frame; }));
    // A second Connect meanwhile starts nothing.
    QTest::keyClick(combo()->lineEdit(), Qt::Key_Return);
    QTest::mouseClick(button("Cancel"), Qt::LeftButton);
    EXPECT_EQ(rejected, 1);
    EXPECT_FALSE(dialog->checkRunning());
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    EXPECT_TRUE(logged("Error connecting to '" + silent.url("/") + "': cancelled")) << dump();
    EXPECT_FALSE(logged("did not end in time")) << dump();
    EXPECT_EQ(silent.requests().size(), 1u);
    EXPECT_TRUE(accepted.empty());
}

// With a configured server the dialog tries it on its own, and every
// second opening gives up instead of trying again.
TEST_F(Dialog, ConfiguredServerIsTriedEveryOtherTime) {
    PageServer server;
    server.serverPage("/");
    std::string error;
    ASSERT_TRUE(setConfiguredServerURL(server.url("/"), error));
    makeDialog();
    dialog->openURL(QUrl("https://ignored.example/"));
    EXPECT_EQ(combo()->currentText().toStdString(), server.url("/"));
    EXPECT_TRUE(logged("Trying to connect to server.")) << dump();
    ASSERT_TRUE(waitForOutcome());
    ASSERT_EQ(accepted.size(), 1u) << dump();
    EXPECT_EQ(accepted[0].toString().toStdString(), server.url("/"));

    dialog->openURL(QUrl());
    EXPECT_TRUE(logged("Giving up connecting to server after 2 attempt(s).", shelltest::kWarning)) << dump();
    EXPECT_FALSE(dialog->checkRunning());
    dialog->openURL(QUrl());
    ASSERT_TRUE(waitForOutcome());
    EXPECT_EQ(accepted.size(), 2u);
}

// Escape is Cancel for the user; the connect window closing the dialog
// after a recognised page is not.
TEST_F(Dialog, EscapeCancelsButClosingDoesNot) {
    makeDialog();
    dialog->close();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(rejected, 0);
    makeDialog();
    QTest::keyClick(combo()->lineEdit(), Qt::Key_Escape);
    EXPECT_EQ(rejected, 1);
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
}

// A broker answer, then (the broker's page failed) a server typed: no
// broker is left in use for fallbacks to return to.
TEST_F(Dialog, BrokerThenServerLeavesNoBroker) {
    std::string reason;
    if (!zultest::canBindPort443(reason)) {
        GTEST_SKIP() << reason;
    }
    zultest::StandInBroker::Options options;
    options.tls = &pair;
    zultest::StandInBroker broker(options);
    PageServer server;
    server.serverPage("/signin.html");
    makeDialog();
    enter("127.0.0.2");
    ASSERT_TRUE(waitForOutcome());
    ASSERT_EQ(accepted.size(), 1u) << dump();
    EXPECT_EQ(accepted[0].toString().toStdString(), "https://127.0.0.2:443/");
    EXPECT_TRUE(brokerServiceEnabled());
    EXPECT_EQ(getBrokerURLString(), "https://127.0.0.2:443/");
    EXPECT_TRUE(logged("User navigated to connection broker service"));
    EXPECT_TRUE(broker.signIns().empty());

    dialog->showMessage("The broker's page failed to load");
    dialog->openURL(getBrokerURL());
    ASSERT_TRUE(waitUntil([this] { return button("Connect")->isEnabled(); }));
    enter(server.url("/signin.html"));
    ASSERT_TRUE(waitForOutcome());
    ASSERT_EQ(accepted.size(), 2u) << dump();
    EXPECT_EQ(accepted[1].toString().toStdString(), server.url("/signin.html"));
    EXPECT_FALSE(brokerServiceEnabled());
    EXPECT_FALSE(connectedToBrokerService());
}

// The history offers the past addresses (never with credentials, neither
// in the box nor in the log) and remembers the accepted one on top, in a
// private file.
TEST_F(Dialog, HistoryIsOfferedAndSaved) {
    QDir().mkpath(QFileInfo(addressHistoryPath()).absolutePath());
    std::ofstream(historyFile()) << "https://one.example/\n"
                                    "https://bob:secret@two.example/signin.html?password=secret\n"
                                    "ftp://three.example/\n"
                                    "https://one.example/\n";
    makeDialog();
    QStringList items;
    for (int i = 0; i < combo()->count(); ++i) {
        items << combo()->itemText(i);
    }
    EXPECT_EQ(items, (QStringList{"https://one.example/", "https://two.example/signin.html"}));
    EXPECT_TRUE(logged("Found past URL: https://two.example/signin.html")) << dump();
    EXPECT_FALSE(logged("secret")) << dump();

    combo()->lineEdit()->setText("https://alice:pw2@new.example/guest-signin.html?user=guest");
    dialog->saveHistory();
    std::ifstream in(historyFile());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(),
              "https://new.example/signin.html\nhttps://one.example/\nhttps://two.example/signin.html\n"
              "ftp://three.example/\n");
    struct stat info {};
    ASSERT_EQ(::stat(historyFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The start-up's message is shown by the first dialog only.
TEST_F(Dialog, InitialMessageIsShownOnce) {
    setInitialErrorMessage("Can't reach Orvale server on address https://configured.example/");
    makeDialog();
    EXPECT_EQ(message(), "Can't reach Orvale server on address https://configured.example/");
    makeDialog();
    EXPECT_EQ(message(), "");
}

} // namespace
