// Faults end to end, with the real program: nothing lost, no hang. A lost
// server, a closed video socket and garbage on the video socket share one
// program start; the start-up faults (a log file that cannot be written, a
// configuration file that does not parse) each need their own; quitting
// while two screens stream ends the program.
#include "e2e/ClientUnderTest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zultest::ClientUnderTest;
using zultest::TestPageLayout;

// The main window sits at the top left of a screen without a window
// manager; the middle of the page's canvas.
constexpr int kCentreX = TestPageLayout::kCanvasCentreX;
constexpr int kCentreY = TestPageLayout::kCanvasCentreY;

size_t countControl(zultest::StandInServer& server, int type, int session) {
    size_t count = 0;
    for (const zultest::ControlMessage& message : server.controlMessages()) {
        count += message.type == type && message.session == session ? 1 : 0;
    }
    return count;
}

size_t countReports(zultest::StandInServer& server, const std::string& kind, const std::string& outcome) {
    size_t count = 0;
    for (const Poco::JSON::Object::Ptr& report : server.pages().reports(kind)) {
        count += report->optValue<std::string>("outcome", "") == outcome ? 1 : 0;
    }
    return count;
}

// Waits until the canvas shows no stream at all, in three pictures in a
// row (a picture taken while the canvas repaints may read as none for a
// moment): what a cleared screen shows once the session that drew it has
// ended.
bool waitForNoStream(ClientUnderTest& run, std::chrono::milliseconds timeout) {
    int inARow = 0;
    return zultest::waitUntil(
        [&] {
            zultest::XwdImage image;
            int frame = -1;
            int screen = -1;
            const bool none =
                run.screenshot(image) &&
                !zultest::streamAt(image, kCentreX, kCentreY, frame, screen) &&
                !zultest::streamAt(image, kCentreX - 150, kCentreY + 100, frame, screen);
            inARow = none ? inARow + 1 : 0;
            return inARow >= 3;
        },
        timeout);
}

// ------------------------------------------------------ faults of the stream

TEST(StreamFaults, GarbageAClosedVideoSocketAndALostServerEachRecover) {
    ClientUnderTest::Options options;
    options.pagePath = "/reconnect/orvale.html";
    ClientUnderTest run(options);
    ASSERT_TRUE(run.start()) << run.diagnostics();
    ASSERT_TRUE(run.server().waitForVideoConnection(0, 60s)) << run.diagnostics();
    ASSERT_TRUE(run.waitForChangingStream(0, kCentreX, kCentreY))
        << run.savePicture("first") << run.diagnostics();

    // Garbage on the video socket: the decoder asks for one resynchronisation
    // and pictures follow.
    {
        zultest::StandInServer& server = run.server();
        const size_t resyncs = countControl(server, 30, 0);
        server.injectGarbage(0, 20);
        server.startStream(0);
        ASSERT_TRUE(zultest::waitUntil([&] { return countControl(server, 30, 0) > resyncs; }, 30s))
            << run.diagnostics();
        EXPECT_TRUE(run.waitForChangingStream(0, kCentreX, kCentreY))
            << run.savePicture("aftergarbage") << run.diagnostics();
        // Two seconds of frames later, still the one request.
        const size_t sent = server.sentFrames(0).size();
        ASSERT_TRUE(server.waitForSentFrames(0, sent + 2 * options.frameRate, 30s));
        EXPECT_EQ(countControl(server, 30, 0), resyncs + 1);
    }

    // The video socket closed: the only screen's session ends, and with it
    // the connection; the picture goes; the page connects again and the
    // stream comes back.
    {
        zultest::StandInServer& server = run.server();
        const size_t bridges = countReports(server, "bridge", "open");
        // The page's next connection waits for its ticket until the picture
        // is seen gone: on a loaded machine it could otherwise be back
        // before three screenshots in a row were taken.
        server.setTicketMode(zultest::StandInServer::TicketMode::Held);
        server.closeVideo(0);
        EXPECT_TRUE(server.pages().waitForReport(
            [](const Poco::JSON::Object::Ptr& r) {
                return r->getValue<std::string>("kind") == "bridge" &&
                       r->optValue<std::string>("outcome", "") == "closed";
            },
            30s))
            << run.diagnostics();
        EXPECT_TRUE(waitForNoStream(run, 30s)) << "stale picture: " << run.savePicture("videoclosed");
        server.setTicketMode(zultest::StandInServer::TicketMode::Issue);
        server.releaseHeldReplies();
        ASSERT_TRUE(zultest::waitUntil([&] { return countReports(server, "bridge", "open") > bridges; }, 60s))
            << run.diagnostics();
        EXPECT_TRUE(run.waitForChangingStream(0, kCentreX, kCentreY))
            << run.savePicture("reconnected") << run.diagnostics();
    }

    // The server dies mid-stream: the connection ends, no stale picture
    // stays, the program runs on, and it connects again to the server that
    // comes back, in the same process.
    {
        auto connectionsEnded = [&] {
            size_t ended = 0;
            for (const std::string& line : zultest::splitLines(run.log())) {
                ended += line.find(": Connection to server ") != std::string::npos &&
                                 line.find(" terminated") != std::string::npos
                             ? 1
                             : 0;
            }
            return ended;
        };
        const size_t ended = connectionsEnded();
        run.killServer();
        EXPECT_TRUE(waitForNoStream(run, 30s))
            << "stale picture: " << run.savePicture("serverlost") << run.diagnostics();
        EXPECT_TRUE(zultest::waitUntil([&] { return connectionsEnded() > ended; }, 30s)) << run.diagnostics();
        int exitCode = 0;
        ASSERT_FALSE(run.program().waitExit(exitCode, 10ms))
            << "ended with " << exitCode << run.diagnostics();
        run.startServer();
        ASSERT_TRUE(run.waitForBridge(0, 60s)) << run.diagnostics();
        ASSERT_TRUE(run.server().waitForVideoConnection(0, 60s)) << run.diagnostics();
        EXPECT_TRUE(run.waitForChangingStream(0, kCentreX, kCentreY))
            << run.savePicture("serverback") << run.diagnostics();
        EXPECT_TRUE(run.server().refusals().empty()) << run.server().refusals().front();
    }
    int exitCode = 0;
    EXPECT_FALSE(run.program().waitExit(exitCode, 10ms)) << "ended with " << exitCode << run.diagnostics();
}

// ---------------------------------------------------------- start-up faults

TEST(StartupFaults, AnUnwritableLogFileIsOneLineOnStandardErrorAndTheClientRunsOn) {
    zultest::TempDir scratch;
    // A regular file where the log's directory should be: no process, not
    // even root's, can create the log below it.
    const std::string notADirectory = scratch.file("not-a-directory");
    zultest::writeFile(notADirectory, "x");
    ClientUnderTest::Options options;
    options.logFile = notADirectory + "/client.log";
    ClientUnderTest run(options);
    ASSERT_TRUE(run.start()) << run.program().err();
    // The session works without a log: the stream shows.
    ASSERT_TRUE(run.server().waitForVideoConnection(0, 60s)) << run.program().err();
    EXPECT_TRUE(run.waitForChangingStream(0, kCentreX, kCentreY))
        << run.savePicture("nolog") << run.program().err();
    size_t lines = 0;
    for (const std::string& line : zultest::splitLines(run.program().err())) {
        lines += line.find(options.logFile) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(lines, 1u) << run.program().err();
    EXPECT_NE(run.program().err().find("Can't write to the log file at '" + options.logFile + "'."),
              std::string::npos)
        << run.program().err();
    int exitCode = 0;
    EXPECT_FALSE(run.program().waitExit(exitCode, 10ms)) << "ended with " << exitCode << run.program().err();
}

TEST(StartupFaults, AConfigurationFileThatDoesNotParseIsRefusedAndTheDefaultsHold) {
    ClientUnderTest::Options options;
    // Would switch native decoding off, were it read.
    options.userFile = "<config><Client><nativeDecodingEnabled>false</nativeDecodingEnabled>\n<Client>\n";
    ClientUnderTest run(options);
    ASSERT_TRUE(run.start()) << run.diagnostics();
    const std::string file = run.home() + "/orvale-client.xml";
    EXPECT_NE(run.program().err().find("Skipping configuration file '" + file + "'"), std::string::npos)
        << run.program().err();
    const Poco::JSON::Object::Ptr agent = run.server().pages().waitForReport("useragent", 1s);
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->getValue<std::string>("decoder"), "Native");
    ASSERT_TRUE(run.server().waitForVideoConnection(0, 60s)) << run.diagnostics();
    EXPECT_TRUE(run.waitForChangingStream(0, kCentreX, kCentreY))
        << run.savePicture("defaults") << run.diagnostics();
    // The refused file is left as the user wrote it.
    EXPECT_EQ(zultest::readFile(file), options.userFile);
}

// ----------------------------------------------------------------- quitting

TEST(Quitting, ClosingTheMainWindowWhileTwoScreensStreamEndsTheProgram) {
    ClientUnderTest::Options options;
    options.screens = 2;
    options.windowManager = true;
    ClientUnderTest run(options);
    ASSERT_TRUE(run.start()) << run.diagnostics();
    for (int screen = 0; screen < 2; ++screen) {
        ASSERT_TRUE(run.server().waitForVideoConnection(screen, 60s)) << screen << run.diagnostics();
        ASSERT_TRUE(run.server().waitForSentFrames(screen, 10, 30s)) << screen;
    }
    std::vector<std::string> main = run.windows("orvale\\.html - Orvale Client");
    ASSERT_FALSE(main.empty()) << zultest::xdotool(run.x(), {"search", "--name", "."}).out;
    ASSERT_TRUE(run.closeWithWindowManager(main.front()));
    int exitCode = -1;
    // A hang guard: the program needs a few seconds.
    ASSERT_TRUE(run.program().waitExit(exitCode, 60s)) << run.diagnostics();
    EXPECT_EQ(exitCode, 0) << run.diagnostics();
    for (int screen = 0; screen < 2; ++screen) {
        EXPECT_TRUE(run.server().waitForVideoClosed(screen, 10s)) << screen;
    }
}

} // namespace
