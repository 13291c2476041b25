#include "e2e/ClientUnderTest.h"

#include "support/standin/SolidColourEncoder.h"

#include <algorithm>
#include <sstream>

#ifndef ORVALE_CLIENT_PROGRAM
#error "ORVALE_CLIENT_PROGRAM must name the client program"
#endif

namespace zultest {

namespace {

using namespace std::chrono_literals;

// Keeps the last bytes characters: a 5000-character text with bytes 4000 gives characters 1000 to
// 4999; a shorter text comes back whole.
std::string tail(const std::string& text, size_t bytes) {
    return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

} // namespace

ClientUnderTest::ClientUnderTest(Options options) : m_options(std::move(options)) {}

ClientUnderTest::~ClientUnderTest() {
    // The program first (it talks to the server), then the server; the
    // session ends its X server last.
    if (m_session) {
        // The exit code is read into a local and dropped: teardown does not judge how the program
        // ended.
        int exitCode = 0;
        m_session->stop(exitCode, 10s);
    }
    m_server.reset();
    m_session.reset();
}

std::string ClientUnderTest::builtProgram() {
    return ORVALE_CLIENT_PROGRAM;
}

bool ClientUnderTest::start() {
    TestXServer::Options xOptions;
    xOptions.windowManager = m_options.windowManager;
    m_session = std::make_unique<E2ESession>(m_options.program.empty() ? builtProgram() : m_options.program,
                                             xOptions);
    if (!m_session->ready() || !m_session->error().empty()) {
        m_error = "X server: " + m_session->error();
        return false;
    }
    if (!m_session->trustTestCa(m_error)) {
        return false;
    }
    // Everything the program reads at start-up (server options, user file, environment, log file)
    // is set before m_session->start below; the whole user file wins over clientSettings.
    m_serverOptions.screens = m_options.screens;
    m_serverOptions.frameRate = m_options.frameRate;
    m_serverOptions.tls = &m_session->serverKeyPair();
    if (!m_options.userFile.empty()) {
        writeFile(m_session->home() + "/orvale-client.xml", m_options.userFile, 0600);
    } else if (!m_options.clientSettings.empty()) {
        m_session->writeUserConfig(m_options.clientSettings);
    }
    for (const auto& variable : m_options.environment) {
        m_session->setEnvironment(variable.first, variable.second);
    }
    if (!m_options.logFile.empty()) {
        m_session->setLogFile(m_options.logFile);
    }
    m_server = std::make_unique<StandInServer>(m_serverOptions);
    // videoPaused is part of the loop condition, so with it false no screen is touched; with two
    // screens and it true, screens 0 and 1 are paused before the program can ask for a picture.
    for (int screen = 0; screen < m_options.screens && m_options.videoPaused; ++screen) {
        m_server->setVideoPaused(screen, true);
    }
    BackgroundProgram& program =
        m_session->start({"--logLevel=debug", m_server->pageUrl(m_options.pagePath)});
    if (!program.started()) {
        m_error = "the program did not start";
        return false;
    }
    if (!waitForBridge(0, kProgramStartGuard)) {
        m_error = "no js-bridge opened";
        return false;
    }
    return true;
}

// Only reports from index fromReport on count, so a caller can pass the report count taken before
// a reconnect and see only a new open bridge; waitUntil repeats the scan until it holds or the
// timeout passes.
bool ClientUnderTest::waitForBridge(size_t fromReport, std::chrono::milliseconds timeout) {
    return waitUntil(
        [&] {
            const std::vector<Poco::JSON::Object::Ptr> reports = m_server->pages().reports();
            for (size_t i = fromReport; i < reports.size(); ++i) {
                if (reports[i]->getValue<std::string>("kind") == "bridge" &&
                    reports[i]->getValue<std::string>("outcome") == "open") {
                    return true;
                }
            }
            return false;
        },
        timeout);
}

// The error first, then the last 4000 characters of standard error and the last 12000 of the log,
// the latter two only once a program exists.
std::string ClientUnderTest::diagnostics() const {
    std::ostringstream out;
    if (!m_error.empty()) {
        out << m_error << "\n";
    }
    if (m_session && m_session->program() != nullptr) {
        out << "--- standard error\n" << tail(m_session->program()->err(), 4000) << "\n";
        out << "--- log\n" << tail(m_session->log(), 12000) << "\n";
    }
    return out.str();
}

bool ClientUnderTest::screenshot(XwdImage& image) {
    return m_session->screenshot(image, m_error);
}

std::string ClientUnderTest::savePicture(const std::string& what) {
    XwdImage image;
    if (!screenshot(image)) {
        return "(no picture: " + m_error + ")";
    }
    return zultest::savePicture(image, what);
}

bool ClientUnderTest::findCanvas(const XwdImage& image, int left, int top, int right, int bottom, int& x,
                                 int& y) {
    const int* overlay = kTestPageOverlay;
    const int width = TestPageLayout::kOverlayWidth;
    const int height = TestPageLayout::kOverlayHeight;
    // Starting at row and column 1 leaves a neighbour above and to the left to test; the upper
    // bounds keep the div's far corner inside the image. The first match in row order wins.
    for (int row = std::max(top, 1); row < std::min(bottom, image.height - height); ++row) {
        for (int column = std::max(left, 1); column < std::min(right, image.width - width); ++column) {
            // The div's corner, its last pixel and the pixels before it.
            if (image.near(column, row, overlay[0], overlay[1], overlay[2], kScreenTolerance) &&
                image.near(column + width - 1, row + height - 1, overlay[0], overlay[1], overlay[2],
                           kScreenTolerance) &&
                !image.near(column - 1, row, overlay[0], overlay[1], overlay[2], kScreenTolerance) &&
                !image.near(column, row - 1, overlay[0], overlay[1], overlay[2], kScreenTolerance)) {
                x = column;
                y = row;
                return true;
            }
        }
    }
    return false;
}

bool ClientUnderTest::waitForStream(int screen, int x, int y, std::chrono::milliseconds timeout) {
    return waitUntil(
        [&] {
            XwdImage image;
            int frame = -1;
            int shown = -1;
            return screenshot(image) && streamAt(image, x, y, frame, shown) && shown == screen;
        },
        timeout);
}

// first holds the frame number of the first matching picture; pictures of another screen or with
// no stream are skipped without resetting it, so success needs two matching pictures with
// different frame numbers.
bool ClientUnderTest::waitForChangingStream(int screen, int x, int y, std::chrono::milliseconds timeout) {
    int first = -1;
    return waitUntil(
        [&] {
            XwdImage image;
            int frame = -1;
            int shown = -1;
            if (!screenshot(image) || !streamAt(image, x, y, frame, shown) || shown != screen) {
                return false;
            }
            if (first < 0) {
                first = frame;
                return false;
            }
            return frame != first;
        },
        timeout);
}

std::vector<std::string> ClientUnderTest::windows(const std::string& namePattern) {
    ProgramRun run = xdotool(x(), {"search", "--onlyvisible", "--name", namePattern}, 10s);
    return splitLines(run.out);
}

bool ClientUnderTest::place(const std::string& window, int left, int top, int width, int height) {
    ProgramRun run = xdotool(x(),
                             {"windowsize", "--sync", window, std::to_string(width), std::to_string(height),
                              "windowmove", "--sync", window, std::to_string(left), std::to_string(top)},
                             10s);
    // Success needs xdotool to have finished and exited with 0; both steps run in one xdotool
    // call.
    return run.finished && run.exitCode == 0;
}

bool ClientUnderTest::closeWithWindowManager(const std::string& window) {
    ProgramRun run =
        xdotool(x(), {"windowactivate", "--sync", window, "key", "--clearmodifiers", "alt+F4"}, 10s);
    return run.finished && run.exitCode == 0;
}

void ClientUnderTest::killServer() {
    // The port is saved before the reset, so startServer() binds the same one; m_serverOptions
    // still points at the session's key pair, so the certificate is the same too.
    m_serverOptions.port = m_server->port();
    m_server.reset();
}

void ClientUnderTest::startServer() {
    m_server = std::make_unique<StandInServer>(m_serverOptions);
}

} // namespace zultest
