// Signing into the stand-in broker from its sign-in page in a real web
// view: the form is filled and submitted with the broker credentials, by
// name or by id, values arrive exactly as stored, and a broker that answers
// a wrong password with its plain sign-in page gets that password once.
#include "client/gui/ClientBrokerSignIn.h"
#include "client/gui/ClientWebView.h"
#include "client/gui/shell/ShellTest.h"
#include "support/PageServer.h"
#include "support/StandInBroker.h"

#include <QElapsedTimer>
#include <QTest>
#include <QVariant>
#include <QWebEnginePage>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using zultest::StandInBroker;

constexpr int kWaitMs = 30000;

bool waitUntil(const std::function<bool()>& done, int ms = kWaitMs) {
    return shelltest::waitUntil(done, ms);
}

class BrokerSignIn : public shelltest::ShellTest {
protected:
    void SetUp() override {
        std::string reason;
        if (!zultest::canBindPort443(reason)) {
            GTEST_SKIP() << reason;
        }
        ShellTest::SetUp();
        // Plain http on port 80: the certificate trust of the web view is
        // not what these tests are about.
        StandInBroker::Options options;
        broker.reset(new StandInBroker(options));
        view.reset(new ClientWebView(nullptr, nullptr, 7));
    }
    void TearDown() override { view.reset(); }

    // Loads url and waits for the document of this load: complete, at the
    // url's path, and not the one shown before. A load signal would not do:
    // the page being left may still send its own late one (the broker's
    // main page finishes only after its frame has failed).
    void load(const std::string& url) {
        const QUrl target(QString::fromStdString(url));
        if (!view->url().isEmpty()) {
            evaluate("document.documentElement.dataset.left = 'yes'; true");
        }
        view->load(target);
        ASSERT_TRUE(waitUntil([&] { return freshDocumentAt(target.path()); })) << url;
    }
    // The view shows a complete document at path that was neither left by
    // load() nor submitted (the sign-in form marks its document).
    bool freshDocumentAt(const QString& path) {
        return evaluate("[location.pathname, document.readyState, document.documentElement.dataset.left || "
                        "document.documentElement.dataset.submitted || 'fresh'].join(' ')") ==
               path + " complete fresh";
    }
    // Waits with the event loop running: the page's scripts need it.
    bool signInsReach(size_t count) {
        return waitUntil([&] { return broker->signIns().size() >= count; });
    }
    // Runs after every script queued before it: the page's answer.
    QString evaluate(const QString& script) {
        bool done = false;
        QString result;
        view->page()->runJavaScript(script, [&](const QVariant& value) {
            result = value.toString();
            done = true;
        });
        EXPECT_TRUE(waitUntil([&] { return done; }));
        return result;
    }

    std::unique_ptr<StandInBroker> broker;
    std::unique_ptr<ClientWebView> view;
};

TEST_F(BrokerSignIn, FillsAndSubmitsByName) {
    load(broker->httpUrl("/"));
    signIntoBroker(view.get(), "demo", "pw");
    ASSERT_TRUE(signInsReach(1));
    EXPECT_EQ(broker->signIns()[0].user, "demo");
    EXPECT_EQ(broker->signIns()[0].password, "pw");
    ASSERT_TRUE(waitUntil([this] { return view->url().path() == "/server.pl"; }));
    EXPECT_TRUE(logged("Setting broker user name to demo")) << dump();
    EXPECT_FALSE(logged("=pw")) << dump();
}

// A value with quotes, backslashes and a line separator reaches the broker
// unchanged.
TEST_F(BrokerSignIn, ValuesArriveAsStored) {
    const std::string password = "it's \\ \"q\" \xE2\x80\xA8 end";
    load(broker->httpUrl("/"));
    signIntoBroker(view.get(), "o'brien", password);
    ASSERT_TRUE(signInsReach(1));
    EXPECT_EQ(broker->signIns()[0].user, "o'brien");
    EXPECT_EQ(broker->signIns()[0].password, password);
}

TEST_F(BrokerSignIn, FillsAndSubmitsById) {
    zultest::ScopedConfig config;
    config.loadXml("user.xml", "<Client><Broker><Leostream><UseGetByName>false</UseGetByName>"
                               "</Leostream></Broker></Client>");
    load(broker->httpUrl("/"));
    signIntoBroker(view.get(), "demo", "pw");
    ASSERT_TRUE(signInsReach(1));
    EXPECT_EQ(broker->signIns()[0].password, "pw");
}

// The broker answers the wrong password with its plain sign-in page; a
// sign-in on every visit of that page would try the password forever. The
// second visit only fills the form; new credentials get one submit; a
// success allows the old ones once more.
TEST_F(BrokerSignIn, WrongPasswordIsSubmittedOncePerCredentials) {
    broker->setWrongPassword(StandInBroker::WrongPassword::SignInPage);
    load(broker->httpUrl("/"));
    signIntoBroker(view.get(), "demo", "wrong");
    ASSERT_TRUE(signInsReach(1));
    // Back on the plain sign-in page, as the broker answers: a new document,
    // not the submitted one.
    ASSERT_TRUE(waitUntil([this] { return freshDocumentAt("/"); }));
    for (int visit = 0; visit < 3; ++visit) {
        signIntoBroker(view.get(), "demo", "wrong");
        EXPECT_EQ(evaluate("document.getElementsByName('user')[0].value"), "demo");
        load(broker->httpUrl("/"));
    }
    EXPECT_EQ(broker->signIns().size(), 1u);

    signIntoBroker(view.get(), "demo", "pw");
    ASSERT_TRUE(signInsReach(2));
    ASSERT_TRUE(waitUntil([this] { return view->url().path() == "/server.pl"; }));
    brokerSignInSucceeded();
    load(broker->httpUrl("/"));
    signIntoBroker(view.get(), "demo", "wrong");
    ASSERT_TRUE(signInsReach(3));
    EXPECT_EQ(broker->signIns()[2].password, "wrong");
}

} // namespace
