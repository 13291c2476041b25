// The real program as a user meets it, for the end-to-end tests: an X
// server of the test's own, a fresh HOME (its own configuration file, an
// NSS database that trusts the test CA, SSL_CERT_FILE for the native side),
// a log file the test names, the program started in the background and
// ended by its id, the screen read from the X server's file, keys typed
// with xdotool. Every wait is bounded; what the object started ends with it.
//
//     zultest::E2ESession session(ORVALE_CLIENT_PROGRAM);
//     ASSERT_TRUE(session.ready()) << session.error();
//     ASSERT_TRUE(session.trustTestCa());            // before start
//     zultest::StandInServer server(options with &session.serverKeyPair());
//     session.writeUserConfig("<Username>u</Username><Password>p</Password>");
//     session.start({server.pageUrl("/signin.html")});
//     int frame = 0;
//     zultest::XwdImage screen;
//     ASSERT_TRUE(session.waitForStream(0, screen, frame)) << session.savePicture(screen, "stream");
#pragma once

#include "support/DesktopSession.h"
#include "support/ProcessHelpers.h"
#include "support/TestCertificates.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zultest {

class StandInServer;
struct ControlMessage;

// Where the test page orvale.html puts its canvas (left 40, top 30,
// 640 x 360 in the window, which sits at 0,0 without a window manager), its
// body colour and the opaque div over the canvas's top-left corner
// (120 x 80).
struct TestPageLayout {
    static constexpr int kCanvasLeft = 40;
    static constexpr int kCanvasTop = 30;
    static constexpr int kCanvasWidth = 640;
    static constexpr int kCanvasHeight = 360;
    static constexpr int kCanvasCentreX = kCanvasLeft + kCanvasWidth / 2;
    static constexpr int kCanvasCentreY = kCanvasTop + kCanvasHeight / 2;
    static constexpr int kOverlayWidth = 120;
    static constexpr int kOverlayHeight = 80;
};
extern const int kTestPageBody[3];
extern const int kTestPageOverlay[3];
// Per channel, for pictures that went through H.264, the colour conversion
// and the GL driver.
constexpr int kScreenTolerance = 6;

// The stream's code at a screen point inside a flat area (the point and its
// neighbours four pixels away agree): frame number and screen index. False
// at the picture's edge, where the canvas blends into what surrounds it.
bool streamAt(const XwdImage& image, int x, int y, int& frame, int& screen);

// The web engine's first start on two busy cores, with the sanitizers.
constexpr std::chrono::seconds kProgramStartGuard{60};

// The variables every start of the program gets besides the display's: a
// HOME of its own, the OS version the User-Agent shows, the web engine's
// sandbox off (for the child only), the sanitizer's options and leak list
// (written into dir).
std::map<std::string, std::string> clientProgramEnvironment(const TestXServer& x, const TempDir& dir,
                                                            const std::string& home,
                                                            std::map<std::string, std::string> extra = {});

// Every regular file below dir, at any depth (symbolic links not followed).
std::vector<std::string> regularFilesBelow(const std::string& dir);

// The folder where failing checks leave their pictures: $ORVALE_TEST_OUTPUT_DIR,
// else "e2e-output" in the working directory (the test's build folder
// under CTest); created on demand.
std::string testOutputDir();

// The picture as a binary PPM in the test output folder, named after the
// running test and name; the path, or "" when it cannot be written.
std::string savePicture(const XwdImage& image, const std::string& name);

class E2ESession {
public:
    explicit E2ESession(std::string program, const TestXServer::Options& options = TestXServer::Options());
    ~E2ESession();
    E2ESession(const E2ESession&) = delete;
    E2ESession& operator=(const E2ESession&) = delete;

    bool ready() const { return m_x.running(); }
    std::string error() const { return m_x.error(); }

    TestXServer& x() { return m_x; }
    TempDir& dir() { return m_dir; }
    const std::string& home() const { return m_home; }
    const std::string& logFile() const { return m_log; }
    // Another log file for the next start (a place that cannot be written,
    // for the faults).
    void setLogFile(const std::string& path) { m_log = path; }
    std::string log() const;

    // The test CA (made on first use) and a server certificate it signs
    // for localhost and 127.0.0.1 to 127.0.0.5.
    TestCertificates& certificates();
    const KeyPair& serverKeyPair();
    // The user's machine trusts the test CA: the NSS database in HOME and
    // SSL_CERT_FILE for the program. Before start().
    bool trustTestCa(std::string& error);

    // ~/orvale-client.xml with these elements inside <Client>.
    void writeUserConfig(const std::string& clientElements);

    // Variables given to the program besides the session's own.
    void setEnvironment(const std::string& name, const std::string& value);
    std::map<std::string, std::string> environment() const;

    // Starts the program with "--logFile=<log>" and args; the previous one,
    // if any, is ended first.
    BackgroundProgram& start(const std::vector<std::string>& args);
    BackgroundProgram* program() { return m_program.get(); }
    // Ends the program: SIGTERM, then SIGKILL after the guard. True with the
    // exit code as a shell sees it.
    bool stop(int& exitCode, std::chrono::milliseconds guard = kHangGuard);
    // Still running (did not end by itself).
    bool running();

    bool screenshot(XwdImage& image, std::string& error) const;
    // Waits until the canvas centre shows the stream of that screen; image
    // and frame are the last picture read and its frame number.
    bool waitForStream(int screen, XwdImage& image, int& frame,
                       std::chrono::milliseconds guard = std::chrono::seconds(30));
    // Waits until two pictures of the stream show different frame numbers;
    // frames receives them.
    bool waitForFrameChange(int screen, std::vector<int>& frames,
                            std::chrono::milliseconds guard = std::chrono::seconds(30));

    // Waits until the screen stays the same over a short look (after the
    // stream was paused: what was on the way has landed, and no drawing is
    // half done); image is that picture.
    bool waitForStillPicture(XwdImage& image, std::chrono::milliseconds guard = std::chrono::seconds(30));

    // Focuses the program's window and clicks into the page until an
    // ordinary key (F9) typed with xdotool reaches it (the page's "key"
    // report on the server).
    bool focusPage(StandInServer& server, std::chrono::milliseconds guard = std::chrono::seconds(30));
    // The default key map has no Eisu key. xdotool would map one for the
    // moment of its press and undo it at once, and a slow program then reads
    // the key map after the undo: the key means nothing. This maps it for
    // good on a code the default map leaves empty (the program keeps the
    // display connected, so the server keeps the map).
    bool mapEisuKey(std::string& error);
    // The key messages the control recorder received ("Evt":"key..."), in
    // order.
    static std::vector<ControlMessage> keyMessages(const StandInServer& server);
    // Types key with xdotool, again until count more key messages have
    // arrived: a press that comes before the program has read a new key
    // map gives no message at all.
    bool typeUntilKeyMessages(StandInServer& server, const std::string& key, size_t count,
                              std::chrono::milliseconds guard = std::chrono::seconds(30));
    // The titles of the program's visible and hidden windows.
    std::vector<std::string> windowTitles();

private:
    TestXServer m_x;
    TempDir m_dir;
    std::string m_programPath;
    std::string m_home;
    std::string m_log;
    std::map<std::string, std::string> m_extra;
    std::unique_ptr<TestCertificates> m_certificates;
    std::unique_ptr<KeyPair> m_serverKeyPair;
    std::unique_ptr<BackgroundProgram> m_program;
};

} // namespace zultest
