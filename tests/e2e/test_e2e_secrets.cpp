// Through the broker with every log line switched on: the program started
// with the broker's address recognises it, signs in with the configured
// broker user, follows the broker's link to the stand-in server, signs in
// there and shows the stream. Along the way no secret (the session and the
// broker password, the tickets, the bridge nonces, the session cookie)
// reaches the log, a window title, a file the program wrote, or its output.
#include "support/E2ESession.h"
#include "support/PageServer.h"
#include "support/ProcessHelpers.h"
#include "support/StandInBroker.h"
#include "support/standin/StandInServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#ifndef ORVALE_CLIENT_PROGRAM
#error "ORVALE_CLIENT_PROGRAM must name the client program"
#endif

namespace {

using namespace std::chrono_literals;

const char* const kUser = "e2e-user";
const char* const kPassword = "SessPw-7Qz1xR4";
const char* const kBrokerUser = "e2e-broker-user";
const char* const kBrokerPassword = "BrkPw-4Kd8mW2";

bool isOpenBridge(const Poco::JSON::Object::Ptr& report) {
    return report->getValue<std::string>("kind") == "bridge" &&
           report->getValue<std::string>("outcome") == "open";
}

// Where each secret shows, for the failure message.
std::vector<std::string> placesOf(const std::string& text, const std::vector<std::string>& secrets,
                                  const std::string& where) {
    std::vector<std::string> found;
    for (const std::string& secret : secrets) {
        const size_t at = text.find(secret);
        if (!secret.empty() && at != std::string::npos) {
            const size_t from = at > 80 ? at - 80 : 0;
            found.push_back(where + ": '" + secret + "' in ..." + text.substr(from, 160 + secret.size()) +
                            "...");
        }
    }
    return found;
}

TEST(ThroughTheBroker, ReachesTheStreamAndLeaksNoSecret) {
    std::string reason;
    if (!zultest::canBindPort443(reason)) {
        GTEST_SKIP() << reason;
    }
    zultest::E2ESession session(ORVALE_CLIENT_PROGRAM);
    ASSERT_TRUE(session.ready()) << session.error();
    std::string error;
    ASSERT_TRUE(session.trustTestCa(error)) << error;
    zultest::StandInServer::Options serverOptions;
    serverOptions.tls = &session.serverKeyPair();
    zultest::StandInServer server(serverOptions);
    zultest::StandInBroker::Options brokerOptions;
    brokerOptions.tls = &session.serverKeyPair();
    brokerOptions.user = kBrokerUser;
    brokerOptions.password = kBrokerPassword;
    brokerOptions.serverBase = server.pageUrl("");
    brokerOptions.qwkAuthority = "127.0.0.1:" + std::to_string(server.port());
    zultest::StandInBroker broker(brokerOptions);

    const std::string userConfig = std::string("<Username>") + kUser + "</Username><Password>" + kPassword +
                                   "</Password><Broker><Username>" + kBrokerUser + "</Username><Password>" +
                                   kBrokerPassword + "</Password></Broker>";
    session.writeUserConfig(userConfig);
    const std::string userFile = session.home() + "/orvale-client.xml";
    const std::string userFileText = zultest::readFile(userFile);
    zultest::BackgroundProgram& client =
        session.start({"--logLevel=trace", "--components-trace=ALL", broker.httpsUrl("/")});
    ASSERT_TRUE(client.started());

    std::set<std::string> titles;
    auto noteTitles = [&] {
        for (const std::string& title : session.windowTitles()) {
            titles.insert(title);
        }
    };

    // The broker is recognised and signed into with the configured user.
    ASSERT_TRUE(broker.waitForSignIns(1, zultest::kProgramStartGuard)) << client.err() << session.log();
    const zultest::StandInBroker::SignIn signIn = broker.signIns().front();
    EXPECT_EQ(signIn.user, kBrokerUser);
    EXPECT_EQ(signIn.password, kBrokerPassword);
    EXPECT_TRUE(signIn.secure);
    noteTitles();

    // The user follows the broker's first link (the server's sign-in page)
    // from the keyboard: the page's first focus stop.
    auto serverSignInRequested = [&] {
        for (const zultest::RecordedRequest& request : server.http().requests()) {
            if (request.path() == "/signin.html") {
                return true;
            }
        }
        return false;
    };
    auto mainPageShown = [&] { return zultest::StandInBroker::mainPageLoadedIn(session.log()); };
    ASSERT_TRUE(zultest::waitUntil(mainPageShown, 30s)) << session.log();
    zultest::xdotool(session.x(),
                     {"search", "--onlyvisible", "--name", "Orvale Client", "windowfocus", "--sync", "%1"});
    ASSERT_TRUE(zultest::waitUntil(
        [&] {
            zultest::xdotool(session.x(), {"mousemove", "1000", "700", "click", "1", "key", "Tab", "Return"});
            return zultest::waitUntil(serverSignInRequested, 2s);
        },
        60s))
        << session.log();

    // On the server: the session credentials, the web client, the bridge,
    // the stream in the canvas.
    Poco::JSON::Object::Ptr serverSignIn = server.pages().waitForReport("signin", 30s);
    ASSERT_TRUE(serverSignIn) << session.log();
    EXPECT_EQ(serverSignIn->getValue<std::string>("username"), kUser);
    EXPECT_EQ(serverSignIn->getValue<std::string>("password"), kPassword);
    ASSERT_TRUE(server.pages().waitForReport(isOpenBridge, 30s)) << session.log();
    zultest::XwdImage screen;
    int frame = -1;
    EXPECT_TRUE(session.waitForStream(0, screen, frame))
        << zultest::savePicture(screen, "no-stream") << " "
        << screen.describe(zultest::TestPageLayout::kCanvasCentreX, zultest::TestPageLayout::kCanvasCentreY);
    std::vector<int> frames;
    EXPECT_TRUE(session.waitForFrameChange(0, frames)) << zultest::savePicture(screen, "still");
    noteTitles();

    // The program ends; then everything it left is searched.
    int exitCode = -1;
    EXPECT_TRUE(session.stop(exitCode));

    std::vector<std::string> secrets = {kPassword, kBrokerPassword, server.cookieValue()};
    const std::vector<std::string> tickets = server.issuedTickets();
    EXPECT_GE(tickets.size(), 2u);
    secrets.insert(secrets.end(), tickets.begin(), tickets.end());
    size_t nonces = 0;
    for (const Poco::JSON::Object::Ptr& report : server.pages().reports("bridge")) {
        if (report->has("nonce") && !report->getValue<std::string>("nonce").empty()) {
            secrets.push_back(report->getValue<std::string>("nonce"));
            ++nonces;
        }
    }
    EXPECT_GE(nonces, 1u);

    const std::string log = session.log();
    // The log is at trace level with every component: it is long, and it
    // shows that the sign-ins and the connection happened.
    EXPECT_NE(log.find("Signing into broker, user = " + std::string(kBrokerUser)), std::string::npos);
    EXPECT_NE(log.find(":TT:"), std::string::npos) << "no trace line";
    std::vector<std::string> leaks = placesOf(log, secrets, "log");
    for (const std::string& title : titles) {
        auto found = placesOf(title, secrets, "window title");
        leaks.insert(leaks.end(), found.begin(), found.end());
    }
    for (const auto& output :
         {std::make_pair(client.out(), "standard output"), std::make_pair(client.err(), "standard error")}) {
        auto found = placesOf(output.first, secrets, output.second);
        leaks.insert(leaks.end(), found.begin(), found.end());
    }
    // The user's own configuration file holds the passwords by the user's
    // hand; the program must leave it as it was.
    EXPECT_EQ(zultest::readFile(userFile), userFileText);
    size_t files = 0;
    for (const std::string& file : zultest::regularFilesBelow(session.dir().path())) {
        if (file == userFile) {
            continue;
        }
        ++files;
        auto found = placesOf(zultest::readFile(file), secrets, file);
        leaks.insert(leaks.end(), found.begin(), found.end());
    }
    EXPECT_GT(files, 1u);
    for (const std::string& leak : leaks) {
        ADD_FAILURE() << leak;
    }
}

} // namespace
