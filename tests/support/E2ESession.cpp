/*
 * Runs the client program end to end against a test X server and reads what it draws. An
 * E2ESession owns the X server, a temporary directory with a home and a log path, lazily made
 * certificates and a map of extra environment variables. start() builds the environment at that
 * moment, so trustTestCa() and setEnvironment() only reach programs started after them. The screen
 * helpers poll screenshots with waitUntil and decode the colour at a point into a frame and a
 * screen index with readRgbColour. The key helpers drive the display with xdotool and count the
 * key messages the StandInServer receives.
 */
#include "support/E2ESession.h"

#include "support/StandInBroker.h"
#include "support/standin/SolidColourEncoder.h"
#include "support/standin/StandInServer.h"

#include <Poco/File.h>
#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace zultest {

using namespace std::chrono_literals;

const int kTestPageBody[3] = {10, 20, 30};
const int kTestPageOverlay[3] = {200, 40, 160};

namespace {

// The leak reports of the sanitizer build stop at what the web engine,
// fontconfig and the GL driver keep until the process ends; every leak of
// our own code still fails.
std::string leakSuppressions(const TempDir& dir) {
    // Written again on each call, and environment() calls this through clientProgramEnvironment on
    // every start, so the file always matches the list below.
    const std::string file = dir.file("lsan.supp");
    writeFile(file, "leak:libQt5WebEngineCore.so\nleak:libQt5WebEngineWidgets.so\nleak:libfontconfig.so\n"
                    "leak:libdbus-1.so\nleak:libudev.so\nleak:swrast_dri.so\nleak:libGLX_mesa.so\n"
                    "leak:libEGL_mesa.so\nleak:libQt5XcbQpa.so\nleak:libxcb\n");
    return file;
}

// Recurses depth first in readdir order, unsorted; lstat keeps symbolic links out, so neither
// linked directories are entered nor linked files listed, and an unreadable directory is skipped
// silently.
void collectFiles(const std::string& dir, std::vector<std::string>& files) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    while (dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            collectFiles(path, files);
        } else if (S_ISREG(st.st_mode)) {
            files.push_back(path);
        }
    }
    closedir(d);
}

// Gives "Suite.Name", or "test" outside a running test; parameterised names contain '/', which is
// replaced so the result can serve as one file name.
std::string currentTestName() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "test";
    for (char& c : name) {
        if (c == '/') {
            c = '_';
        }
    }
    return name;
}

} // namespace

// Built-in values first, then extra replaces any of them by name, then x.environment adds the
// display variables with these taking precedence.
std::map<std::string, std::string> clientProgramEnvironment(const TestXServer& x, const TempDir& dir,
                                                            const std::string& home,
                                                            std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> env = {
        {"HOME", home},
        {"ORVALE_OS_VERSION", "13.1"},
        {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
        {"LSAN_OPTIONS", "suppressions=" + leakSuppressions(dir)},
        // X's keyboard library copies counted, unterminated names with
        // strndup, which strict string checks report. The program's leak
        // report at exit is not read here: the GL driver and the codec
        // libraries loaded at run time are unloaded by then, and their
        // frames carry no module a suppression could name. The in-process
        // GUI tests check our own code for leaks.
        {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0:strict_string_checks=0"}};
    for (auto& variable : extra) {
        env[variable.first] = variable.second;
    }
    return x.environment(env);
}

std::vector<std::string> regularFilesBelow(const std::string& dir) {
    std::vector<std::string> files;
    collectFiles(dir, files);
    return files;
}

// ORVALE_TEST_OUTPUT_DIR when set and non-empty, else "<cwd>/e2e-output", or "./e2e-output" when
// getcwd fails.
std::string testOutputDir() {
    const char* configured = std::getenv("ORVALE_TEST_OUTPUT_DIR");
    std::string dir;
    if (configured != nullptr && *configured != '\0') {
        dir = configured;
    } else {
        char cwd[4096];
        dir = std::string(getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".") + "/e2e-output";
    }
    // A failure to create the directory is ignored here; savePicture then fails to write and
    // returns an empty path.
    try {
        Poco::File(dir).createDirectories();
    } catch (...) {
    }
    return dir;
}

// Binary PPM: a text header, then three bytes per pixel in row order; pixel 0x00C82890 is written
// as bytes 200, 40, 144.
std::string savePicture(const XwdImage& image, const std::string& name) {
    const std::string path = testOutputDir() + "/" + currentTestName() + "-" + name + ".ppm";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "P6\n" << image.width << " " << image.height << "\n255\n";
    for (uint32_t pixel : image.pixels) {
        const char rgb[3] = {char((pixel >> 16) & 0xff), char((pixel >> 8) & 0xff), char(pixel & 0xff)};
        out.write(rgb, 3);
    }
    out.close();
    // Also catches a file that never opened, since every write on it failed.
    if (!out) {
        return std::string();
    }
    std::cout << "picture of the failed check: " << path << std::endl;
    return path;
}

// ------------------------------------------------------------------ E2ESession

E2ESession::E2ESession(std::string program, const TestXServer::Options& options)
    : m_x(options), m_programPath(std::move(program)) {
    // Only the home directory exists now; the log file is named for the program to create through
    // --logFile.
    m_home = m_dir.makeDir("home");
    m_log = m_dir.file("client.log");
}

// BackgroundProgram's destructor sends SIGKILL if the program still runs.
E2ESession::~E2ESession() {
    // The program before the X server it draws on.
    m_program.reset();
}

std::string E2ESession::log() const {
    return readFile(m_log);
}

// Made on first use and kept, so serverKeyPair() and trustTestCa() work from the same certificate
// authority.
TestCertificates& E2ESession::certificates() {
    if (!m_certificates) {
        m_certificates = std::make_unique<TestCertificates>();
    }
    return *m_certificates;
}

const KeyPair& E2ESession::serverKeyPair() {
    if (!m_serverKeyPair) {
        m_serverKeyPair = std::make_unique<KeyPair>(loopbackServersKeyPair(certificates()));
    }
    return *m_serverKeyPair;
}

// The CA goes into the NSS database under the home and into SSL_CERT_FILE; the variable only
// reaches programs started after this call.
bool E2ESession::trustTestCa(std::string& error) {
    if (!trustInNssDatabase(m_home, certificates().caFile(), error)) {
        return false;
    }
    m_extra["SSL_CERT_FILE"] = certificates().caFile();
    return true;
}

void E2ESession::writeUserConfig(const std::string& clientElements) {
    writeFile(m_home + "/orvale-client.xml", "<config><Client>" + clientElements + "</Client></config>\n");
}

// Replaces an earlier value of the same name; kUnsetVariable as the value removes it from what the
// program inherits.
void E2ESession::setEnvironment(const std::string& name, const std::string& value) {
    m_extra[name] = value;
}

std::map<std::string, std::string> E2ESession::environment() const {
    return clientProgramEnvironment(m_x, m_dir, m_home, m_extra);
}

// A program still running from an earlier start is killed first; argv[0] is the program path and
// --logFile comes before the caller's arguments.
BackgroundProgram& E2ESession::start(const std::vector<std::string>& args) {
    m_program.reset();
    std::vector<std::string> argv = {m_programPath, "--logFile=" + m_log};
    argv.insert(argv.end(), args.begin(), args.end());
    m_program = std::make_unique<BackgroundProgram>(m_programPath, argv, environment());
    return *m_program;
}

// False when nothing was started. SIGTERM goes only to a program not yet finished; if it has not
// exited within the guard, dropping the object kills it, and running() is false afterwards.
bool E2ESession::stop(int& exitCode, std::chrono::milliseconds guard) {
    if (!m_program || !m_program->started()) {
        return false;
    }
    if (!m_program->finished()) {
        kill(m_program->pid(), SIGTERM);
    }
    if (m_program->waitExit(exitCode, guard)) {
        return true;
    }
    m_program.reset(); // SIGKILL
    return false;
}

// waitExit returns true once the process has ended, so running means the 1 ms wait timed out.
bool E2ESession::running() {
    int exitCode = 0;
    return m_program && m_program->started() && !m_program->waitExit(exitCode, 1ms);
}

bool E2ESession::screenshot(XwdImage& image, std::string& error) const {
    return readXwd(m_x.screenFile(), image, error);
}

// Failed screenshots and unreadable colours are retried until the guard passes; success needs the
// decoded screen index to equal screen, and frame keeps the last decoded value.
bool E2ESession::waitForStream(int screen, XwdImage& image, int& frame, std::chrono::milliseconds guard) {
    const int cx = TestPageLayout::kCanvasCentreX;
    const int cy = TestPageLayout::kCanvasCentreY;
    std::string error;
    return waitUntil(
        [&] {
            int index = -1;
            return screenshot(image, error) &&
                   readRgbColour(image.red(cx, cy), image.green(cx, cy), image.blue(cx, cy), frame, index) &&
                   index == screen;
        },
        guard);
}

// Each try gives waitForStream up to one second; repeated frames are collapsed, so reads of 5, 5,
// 6 leave frames as {5, 6} and end the wait.
bool E2ESession::waitForFrameChange(int screen, std::vector<int>& frames, std::chrono::milliseconds guard) {
    frames.clear();
    XwdImage image;
    int frame = -1;
    return waitUntil(
        [&] {
            if (!waitForStream(screen, image, frame, 1s)) {
                return false;
            }
            if (frames.empty() || frames.back() != frame) {
                frames.push_back(frame);
            }
            return frames.size() >= 2;
        },
        guard);
}

// Two screenshots 300 ms apart must be identical pixel for pixel; image keeps the later one.
bool E2ESession::waitForStillPicture(XwdImage& image, std::chrono::milliseconds guard) {
    std::string error;
    return waitUntil(
        [&] {
            XwdImage before;
            if (!screenshot(before, error)) {
                return false;
            }
            std::this_thread::sleep_for(300ms);
            return screenshot(image, error) && before.pixels == image.pixels;
        },
        guard);
}

// The result of the focus search is not checked; the retries below decide success.
bool E2ESession::focusPage(StandInServer& server, std::chrono::milliseconds guard) {
    xdotool(m_x, {"search", "--onlyvisible", "--name", "Orvale Client", "windowfocus", "--sync", "%1"});
    // Until an ordinary key reaches the page, the view may not have the focus.
    return waitUntil(
        [&] {
            xdotool(m_x, {"mousemove", "1000", "700", "click", "1", "key", "F9"});
            return server.pages().waitForReport(
                       [](const Poco::JSON::Object::Ptr& r) {
                           return r->getValue<std::string>("kind") == "key" &&
                                  r->getValue<std::string>("key") == "F9";
                       },
                       1s) != nullptr;
        },
        guard);
}

bool E2ESession::mapEisuKey(std::string& error) {
    ProgramRun mapped = xmodmap(m_x, {"-e", "keycode 93 = Eisu_toggle"});
    // error takes xmodmap's standard error even when the run succeeds.
    error = mapped.err;
    return mapped.finished && mapped.exitCode == 0;
}

std::vector<ControlMessage> E2ESession::keyMessages(const StandInServer& server) {
    std::vector<ControlMessage> found;
    for (const ControlMessage& message : server.controlMessages()) {
        // Matches on the raw text, so any Evt value beginning with "key" counts.
        if (message.text.find("\"Evt\":\"key") != std::string::npos) {
            found.push_back(message);
        }
    }
    return found;
}

bool E2ESession::typeUntilKeyMessages(StandInServer& server, const std::string& key, size_t count,
                                      std::chrono::milliseconds guard) {
    // The count is taken before typing; with had = 4 and count = 2, six messages are needed. Each
    // try types the key once more and waits up to 3 s, so slow delivery can send more keys than
    // count.
    const size_t had = keyMessages(server).size();
    return waitUntil(
        [&] {
            xdotool(m_x, {"key", key});
            return waitUntil([&] { return keyMessages(server).size() >= had + count; }, 3s);
        },
        guard);
}

std::vector<std::string> E2ESession::windowTitles() {
    std::vector<std::string> titles;
    // Without --onlyvisible, hidden windows are listed as well; one title per output line.
    ProgramRun run = xdotool(m_x, {"search", "--name", ".", "getwindowname", "%@"});
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        titles.push_back(line);
    }
    return titles;
}

bool streamAt(const XwdImage& image, int x, int y, int& frame, int& screen) {
    // The four samples lie 4 pixels diagonally from x, y, so the point needs that margin inside
    // the image; x = 3 is refused.
    if (x < 4 || y < 4 || x + 4 >= image.width || y + 4 >= image.height) {
        return false;
    }
    for (int dx : {-4, 4}) {
        for (int dy : {-4, 4}) {
            // All four corners must match the centre within kScreenTolerance, so a solid patch of
            // at least 9 by 9 pixels is needed before the colour is decoded.
            if (!image.near(x + dx, y + dy, image.red(x, y), image.green(x, y), image.blue(x, y),
                            kScreenTolerance)) {
                return false;
            }
        }
    }
    return readRgbColour(image.red(x, y), image.green(x, y), image.blue(x, y), frame, screen);
}

} // namespace zultest
