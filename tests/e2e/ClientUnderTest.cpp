#include "e2e/ClientUnderTest.h"

#include "support/standin/SolidColourEncoder.h"

#include <Poco/File.h>
#include <Poco/Path.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <thread>

#ifndef ORVALE_CLIENT_PROGRAM
#error "ORVALE_CLIENT_PROGRAM must name the client program"
#endif

namespace zultest {

namespace {

using namespace std::chrono_literals;

const std::string kProgram = ORVALE_CLIENT_PROGRAM;
// The web engine's first start on two busy cores, with the sanitizers.
constexpr auto kStartGuard = 60s;

std::string tail(const std::string& text, size_t bytes) {
    return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

} // namespace

ClientUnderTest::ClientUnderTest() : ClientUnderTest(Options()) {}

ClientUnderTest::ClientUnderTest(Options options) : m_options(std::move(options)) {}

ClientUnderTest::~ClientUnderTest() {
    // The program first (it talks to both), then the server, then X.
    m_program.reset();
    m_server.reset();
    m_x.reset();
}

bool ClientUnderTest::start() {
    TestXServer::Options xOptions;
    xOptions.windowManager = m_options.windowManager;
    m_x = std::make_unique<TestXServer>(xOptions);
    if (!m_x->running() || !m_x->error().empty()) {
        m_error = "X server: " + m_x->error();
        return false;
    }
    m_home = m_dir.makeDir("home");
    StandInServer::Options& serverOptions = m_serverOptions;
    serverOptions.screens = m_options.screens;
    serverOptions.frameRate = m_options.frameRate;
    std::map<std::string, std::string> extra;
    if (m_options.https) {
        m_certificates = std::make_unique<TestCertificates>();
        m_tls = m_certificates->signedFor("localhost", {"localhost"}, {"127.0.0.1"});
        serverOptions.tls = &m_tls;
        if (!trustCaInNss(m_home, m_certificates->caFile(), m_error)) {
            return false;
        }
        extra["SSL_CERT_FILE"] = m_certificates->caFile();
    }
    if (!m_options.userFile.empty()) {
        writeFile(m_home + "/orvale-client.xml", m_options.userFile, 0600);
    } else if (!m_options.clientSettings.empty()) {
        writeFile(m_home + "/orvale-client.xml",
                  "<config><Client>" + m_options.clientSettings + "</Client></config>\n", 0600);
    }
    for (const auto& variable : m_options.environment) {
        extra[variable.first] = variable.second;
    }
    m_server = std::make_unique<StandInServer>(serverOptions);
    m_logFile = m_options.logFile.empty() ? m_dir.file("client.log") : m_options.logFile;
    const std::string program = m_options.program.empty() ? kProgram : m_options.program;
    std::vector<std::string> args = {program, "--logFile=" + m_logFile, "--logLevel=debug"};
    args.insert(args.end(), m_options.extraArgs.begin(), m_options.extraArgs.end());
    args.push_back(m_server->pageUrl(m_options.pagePath));
    m_program = std::make_unique<BackgroundProgram>(program, args,
                                                    clientProgramEnvironment(*m_x, m_dir, m_home, extra));
    if (!m_program->started()) {
        m_error = "the program did not start";
        return false;
    }
    if (!m_options.waitForBridge) {
        return true;
    }
    if (!waitForBridge(0, kStartGuard)) {
        m_error = "no js-bridge opened";
        return false;
    }
    return true;
}

std::string ClientUnderTest::builtProgram() {
    return kProgram;
}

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

std::string ClientUnderTest::diagnostics() const {
    std::ostringstream out;
    if (!m_error.empty()) {
        out << m_error << "\n";
    }
    if (m_program) {
        out << "--- standard error\n" << tail(m_program->err(), 4000) << "\n";
    }
    if (!m_logFile.empty()) {
        out << "--- log\n" << tail(readFile(m_logFile), 12000) << "\n";
    }
    return out.str();
}

bool ClientUnderTest::screenshot(XwdImage& image) {
    return readXwd(m_x->screenFile(), image, m_error);
}

bool ClientUnderTest::streamAt(const XwdImage& image, int x, int y, int& frame, int& screen) {
    if (x < 0 || y < 0 || x >= image.width || y >= image.height) {
        return false;
    }
    // A flat area: the point and its neighbours four pixels away agree.
    for (int dx : {-4, 4}) {
        for (int dy : {-4, 4}) {
            if (!image.near(x + dx, y + dy, image.red(x, y), image.green(x, y), image.blue(x, y),
                            kColourTolerance)) {
                return false;
            }
        }
    }
    return readRgbColour(image.red(x, y), image.green(x, y), image.blue(x, y), frame, screen);
}

bool ClientUnderTest::findCanvas(const XwdImage& image, int left, int top, int right, int bottom, int& x,
                                 int& y) {
    const int* overlay = PageLayout::kOverlay;
    for (int row = std::max(top, 1); row < std::min(bottom, image.height - 80); ++row) {
        for (int column = std::max(left, 1); column < std::min(right, image.width - 120); ++column) {
            // The div's corner, its last pixel and the pixel beyond it.
            if (image.near(column, row, overlay[0], overlay[1], overlay[2], kColourTolerance) &&
                image.near(column + 119, row + 79, overlay[0], overlay[1], overlay[2], kColourTolerance) &&
                !image.near(column - 1, row, overlay[0], overlay[1], overlay[2], kColourTolerance) &&
                !image.near(column, row - 1, overlay[0], overlay[1], overlay[2], kColourTolerance)) {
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

std::string ClientUnderTest::savePicture(const std::string& what) {
    std::string name;
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    if (info != nullptr) {
        name = std::string(info->test_suite_name()) + "." + info->name() + ".";
    }
    for (char& c : name) {
        if (c == '/') {
            c = '_';
        }
    }
    name += what + "." + std::to_string(++m_pictures) + ".xwd";
    const std::string path = Poco::Path::current() + name;
    try {
        Poco::File(m_x->screenFile()).copyTo(path);
    } catch (const Poco::Exception& e) {
        return "(not saved: " + e.displayText() + ")";
    }
    std::cout << "Saved the screen as " << path << std::endl;
    return path;
}

std::vector<std::string> ClientUnderTest::windows(const std::string& namePattern) {
    ProgramRun run = xdotool(*m_x, {"search", "--onlyvisible", "--name", namePattern}, 10s);
    return splitLines(run.out);
}

bool ClientUnderTest::place(const std::string& window, int left, int top, int width, int height) {
    ProgramRun run = xdotool(*m_x,
                             {"windowsize", "--sync", window, std::to_string(width), std::to_string(height),
                              "windowmove", "--sync", window, std::to_string(left), std::to_string(top)},
                             10s);
    return run.finished && run.exitCode == 0;
}

bool ClientUnderTest::closeWithWindowManager(const std::string& window) {
    ProgramRun run =
        xdotool(*m_x, {"windowactivate", "--sync", window, "key", "--clearmodifiers", "alt+F4"}, 10s);
    return run.finished && run.exitCode == 0;
}

void ClientUnderTest::killServer() {
    m_serverOptions.port = m_server->port();
    m_server.reset();
}

void ClientUnderTest::startServer() {
    m_server = std::make_unique<StandInServer>(m_serverOptions);
}

void ClientUnderTest::killProgram() {
    if (m_program && !m_program->finished()) {
        kill(m_program->pid(), SIGKILL);
        int exitCode = 0;
        m_program->waitExit(exitCode, 10s);
    }
}

} // namespace zultest
