// The connect dialog of the real program, driven as a user drives it: the
// program starts without an address on an X server of the test's own with a
// window manager, and xdotool types, presses keys and clicks. Covered: the
// history offered (a typed beginning completes to a past address) and
// Return as Connect; the three messages (unreachable, not a server, a page
// that fails to load in the web view behind its certificate box); Cancel
// ending the program with 0, also while a server keeps silent, when the
// dialog keeps painting its turning spinner.
#include "support/DesktopSession.h"
#include "support/LoopbackTcpServices.h"
#include "support/PageServer.h"
#include "support/ProcessHelpers.h"
#include "support/TestCertificates.h"

#include <Poco/File.h>
#include <Poco/NumberParser.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#ifndef ORVALE_CLIENT_PROGRAM
#error "ORVALE_CLIENT_PROGRAM must name the client program"
#endif

namespace {

using namespace std::chrono_literals;

const std::string kProgram = ORVALE_CLIENT_PROGRAM;
// The web engine's first start on two busy cores, with the sanitizers.
constexpr auto kStartGuard = 60s;
constexpr auto kStepGuard = 30s;
const char* const kDialogTitle = "^Orvale Client 14\\.0\\.0$";

struct Geometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

class DialogProgram : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_x.running()) << m_x.error();
        m_home = m_dir.makeDir("home");
        m_log = m_dir.file("client.log");
    }
    void TearDown() override { m_client.reset(); }

    // The history file of the program ($XDG_DATA_HOME/<application>/history).
    std::string historyFile() const { return m_home + "/data/Orvale Client/history"; }

    void start(const std::map<std::string, std::string>& extra = {}) {
        std::map<std::string, std::string> env = {{"HOME", m_home},
                                                  {"XDG_DATA_HOME", m_home + "/data"},
                                                  {"XDG_CONFIG_HOME", m_home + "/config"},
                                                  {"ORVALE_OS_VERSION", "13.1"},
                                                  {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
                                                  {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                                                  {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0"}};
        for (const auto& variable : extra) {
            env[variable.first] = variable.second;
        }
        m_client = std::make_unique<zultest::BackgroundProgram>(
            kProgram, std::vector<std::string>{kProgram, "--logFile=" + m_log, "--logLevel=debug"},
            m_x.environment(env));
        ASSERT_TRUE(m_client->started());
        zultest::ProgramRun shown = zultest::waitForWindow(m_x, kDialogTitle, kStartGuard);
        ASSERT_TRUE(shown.finished && shown.exitCode == 0) << shown.err << m_client->err() << log();
        m_dialog = shown.out.substr(0, shown.out.find('\n'));
        ASSERT_FALSE(m_dialog.empty());
    }

    std::string log() const { return zultest::readFile(m_log); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    bool waitLogged(const std::string& text, std::chrono::milliseconds guard = kStepGuard) {
        return zultest::waitUntil([&] { return logged(text); }, guard);
    }
    bool dialogShown() {
        zultest::ProgramRun run =
            zultest::xdotool(m_x, {"search", "--onlyvisible", "--name", kDialogTitle}, 5s);
        return run.finished && run.exitCode == 0 && run.out.find(m_dialog) != std::string::npos;
    }
    // Brings the dialog to the front with the keyboard in its address box.
    void activate() {
        zultest::ProgramRun run = zultest::xdotool(m_x, {"windowactivate", "--sync", m_dialog}, kStepGuard);
        ASSERT_TRUE(run.finished && run.exitCode == 0) << run.err;
    }
    // Replaces the address box's text by typing, then presses Return.
    void typeAddress(const std::string& text, bool pressReturn = true) {
        activate();
        ASSERT_FALSE(HasFatalFailure());
        zultest::xdotool(m_x, {"key", "--clearmodifiers", "ctrl+a", "BackSpace"});
        zultest::xdotool(m_x, {"type", "--delay", "20", text});
        if (pressReturn) {
            zultest::xdotool(m_x, {"key", "Return"});
        }
    }
    // The dialog's inside on the screen. The size from the window; the
    // origin from the pointer moved there, as the window manager's frame
    // confuses the position xdotool reports.
    Geometry geometry() {
        Geometry g;
        zultest::ProgramRun run = zultest::xdotool(m_x, {"getwindowgeometry", "--shell", m_dialog});
        std::map<std::string, int> values = shellValues(run.out);
        g.width = values["WIDTH"];
        g.height = values["HEIGHT"];
        // Without --sync, which would wait for a pointer already there to
        // move.
        zultest::xdotool(m_x, {"mousemove", "--window", m_dialog, "0", "0"});
        values = shellValues(zultest::xdotool(m_x, {"getmouselocation", "--shell"}).out);
        g.x = values["X"];
        g.y = values["Y"];
        return g;
    }
    static std::map<std::string, int> shellValues(const std::string& text) {
        std::map<std::string, int> values;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            const size_t eq = line.find('=');
            int value = 0;
            if (eq != std::string::npos && Poco::NumberParser::tryParse(line.substr(eq + 1), value)) {
                values[line.substr(0, eq)] = value;
            }
        }
        return values;
    }
    // Clicks the dialog's Cancel button: the buttons sit at its bottom
    // right, Cancel left of Connect.
    void clickCancel() {
        const Geometry g = geometry();
        ASSERT_GT(g.width, 0);
        activate();
        ASSERT_FALSE(HasFatalFailure());
        zultest::xdotool(m_x, {"mousemove", "--window", m_dialog, "--sync",
                               std::to_string(g.width - kCancelFromRight),
                               std::to_string(g.height - kButtonsFromBottom), "click", "1"});
    }
    // The program ends by itself with this code.
    void expectExit(int expected) {
        int code = -1;
        ASSERT_TRUE(m_client->waitExit(code, kStepGuard)) << log();
        EXPECT_EQ(code, expected) << m_client->err();
    }

    // Where Cancel's middle lies from the dialog's bottom right corner, in
    // the style and fonts of the test desktop.
    static constexpr int kCancelFromRight = 186;
    static constexpr int kButtonsFromBottom = 24;

    zultest::TestXServer m_x{zultest::TestXServer::Options{1920, 1080, true}};
    zultest::TempDir m_dir;
    std::string m_home;
    std::string m_log;
    std::unique_ptr<zultest::BackgroundProgram> m_client;
    std::string m_dialog; // the window id
};

// The past addresses are offered (with their credentials gone): the
// beginning of one, typed, completes to it, and Return connects there; the
// history then holds it on top, in a private file.
TEST_F(DialogProgram, HistoryIsOfferedAndReturnConnects) {
    zultest::PageServer server;
    server.serverPage("/orvale.html");
    const std::string address = server.url("/orvale.html");
    Poco::File(m_home + "/data/Orvale Client").createDirectories();
    zultest::writeFile(historyFile(),
                       "https://bob:secret@127.0.0.9/signin.html?password=secret\n" + address + "\n");
    start();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(logged("Found past URL: https://127.0.0.9/signin.html")) << log();
    EXPECT_TRUE(logged("Found past URL: " + address)) << log();

    // "http://127.0.0.1:<port>/orv" completes to the past address.
    typeAddress(address.substr(0, address.size() - 8));
    ASSERT_TRUE(waitLogged("Compatible server found")) << log();
    EXPECT_TRUE(zultest::waitUntil([&] { return !dialogShown(); }, kStepGuard));
    EXPECT_EQ(zultest::readFile(historyFile()), address + "\nhttps://127.0.0.9/signin.html\n");
    struct stat info {};
    ASSERT_EQ(::stat(historyFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(log().find("secret"), std::string::npos);
}

// Each failure leaves the dialog open for the next try: nothing listens,
// the page is no server's, the page passes the check but fails in the web
// view (its certificate is trusted by the check alone, and Return in the
// certificate box is Abort). Cancel then ends the program with 0.
TEST_F(DialogProgram, ThreeMessagesThenCancelEndsWithZero) {
    zultest::TestCertificates certificates("Orvale Dialog Test CA");
    const zultest::KeyPair pair = certificates.signedFor("localhost", {"localhost"}, {"127.0.0.4"});
    zultest::LoopbackHttpServer::Options tls;
    tls.host = "127.0.0.4";
    tls.tls = &pair;
    zultest::PageServer secured(tls);
    secured.serverPage("/signin.html");
    zultest::PageServer plain;
    plain.page("/plain.html", zultest::CannedPage{200, {}, "<html><body>plain</body></html>", false});
    zultest::RefusingPort refusing;
    start({{"SSL_CERT_FILE", certificates.caFile()}});
    ASSERT_FALSE(HasFatalFailure());

    const std::string unreachable = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/";
    typeAddress(unreachable);
    ASSERT_TRUE(waitLogged("Can't reach Orvale server on address " + unreachable)) << log();
    EXPECT_TRUE(dialogShown());

    typeAddress(plain.url("/plain.html"));
    ASSERT_TRUE(
        waitLogged("Can't connect to " + plain.url("/plain.html") + ", because it is not a Orvale server"))
        << log();
    EXPECT_TRUE(dialogShown());

    typeAddress(secured.url("/signin.html"));
    ASSERT_TRUE(zultest::dismissBox(m_x, "Security Warning!  Your Connection is Not Private", [&] {
        return logged("Failed to load URL");
    })) << log();
    ASSERT_TRUE(zultest::waitUntil([&] { return dialogShown(); }, kStepGuard)) << log();
    EXPECT_FALSE(logged("Compatible server found"));

    clickCancel();
    ASSERT_FALSE(HasFatalFailure());
    expectExit(0);
    EXPECT_TRUE(logged("User requested exit")) << log();
}

// A server that accepts and never answers: the dialog keeps painting, its
// spinner turning, and Cancel still ends the check's connection and the
// program at once, with 0.
TEST_F(DialogProgram, CancelWorksWhileTheServerKeepsSilent) {
    zultest::RawTcpServer silent("", true);
    start();
    ASSERT_FALSE(HasFatalFailure());
    typeAddress(silent.url("/"));
    ASSERT_TRUE(zultest::waitUntil([&] { return !silent.requests().empty(); }, kStepGuard)) << log();

    // The spinner's row (the middle of the dialog, between the address box
    // and the buttons) changes on screen.
    const Geometry g = geometry();
    ASSERT_GT(g.height, 0);
    auto band = [&](std::vector<uint32_t>& pixels) {
        zultest::XwdImage screen;
        std::string error;
        if (!zultest::readXwd(m_x.screenFile(), screen, error)) {
            return false;
        }
        pixels.clear();
        for (int y = g.y + 2 * g.height / 5; y < g.y + 3 * g.height / 5 && y < screen.height; ++y) {
            for (int x = g.x; x < g.x + g.width && x < screen.width; ++x) {
                pixels.push_back(screen.pixels[static_cast<size_t>(y) * screen.width + x]);
            }
        }
        return true;
    };
    // Three different pictures there: the spinner turns, not merely appears.
    std::set<std::vector<uint32_t>> pictures;
    EXPECT_TRUE(zultest::waitUntil(
        [&] {
            std::vector<uint32_t> now;
            if (band(now)) {
                pictures.insert(now);
            }
            return pictures.size() >= 3;
        },
        kStepGuard))
        << pictures.size();

    clickCancel();
    ASSERT_FALSE(HasFatalFailure());
    expectExit(0);
    EXPECT_TRUE(logged("Error connecting to '" + silent.url("/") + "': cancelled")) << log();
    EXPECT_FALSE(logged("did not end in time")) << log();
}

} // namespace
