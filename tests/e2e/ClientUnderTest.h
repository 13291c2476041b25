// The real program against the stand-in server, as a user runs it: an X
// server of the test's own (optionally with a window manager), a fresh HOME
// whose NSS database and OpenSSL trust the test CA, the stand-in over HTTPS
// on loopback, the program in the background with a log file the test
// names. Screenshots come from the X server's frame buffer file; a failing
// check saves the picture into the test's output folder.
//
//     zultest::ClientUnderTest run(options);
//     ASSERT_TRUE(run.start()) << run.diagnostics();
//     ASSERT_TRUE(run.waitForPicture(0, {x, y}));
//
// Everything it started ends with the object, by process id.
#pragma once

#include "support/DesktopSession.h"
#include "support/ProcessHelpers.h"
#include "support/TestCertificates.h"
#include "support/standin/StandInServer.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zultest {

// Where the stand-in's page puts the canvas and what lies around it, in
// window coordinates.
struct PageLayout {
    static constexpr int kCanvasLeft = 40;
    static constexpr int kCanvasTop = 30;
    static constexpr int kCanvasWidth = 640;
    static constexpr int kCanvasHeight = 360;
    // The opaque div over the canvas's top-left corner (120 x 80).
    static constexpr int kOverlay[3] = {200, 40, 160};
};

// Colours are compared per channel within this many steps: the stream's
// colour goes through H.264 and a colour conversion.
constexpr int kColourTolerance = 6;

class ClientUnderTest {
public:
    struct Options {
        int screens = 1;
        bool windowManager = false;
        // The Client section of the user's configuration file ("" for none).
        std::string clientSettings;
        // The whole user configuration file (replaces clientSettings).
        std::string userFile;
        std::vector<std::string> extraArgs;
        std::map<std::string, std::string> environment;
        std::string logFile; // "" = client.log in the test's directory
        bool https = true;
        int frameRate = 30;
        // The page the program opens, below the server ("/reconnect/orvale.html"
        // for a page that loads again after a lost connection).
        std::string pagePath = "/orvale.html";
        // The program to run ("" = the build's); a copy elsewhere has
        // that directory as its application directory.
        std::string program;
        // start() waits for the page's js-bridge (off: only for the program
        // to start).
        bool waitForBridge = true;
    };

    ClientUnderTest();
    explicit ClientUnderTest(Options options);
    ~ClientUnderTest();
    ClientUnderTest(const ClientUnderTest&) = delete;
    ClientUnderTest& operator=(const ClientUnderTest&) = delete;

    // Starts the X server, the stand-in and the program, and waits until the
    // main page has its js-bridge open (the first start of the web engine on
    // busy cores is slow: the guard is a minute).
    bool start();
    // The program the build made.
    static std::string builtProgram();
    // Whether the page opened another bridge after the report index given.
    bool waitForBridge(size_t fromReport, std::chrono::milliseconds timeout);

    TestXServer& x() { return *m_x; }
    StandInServer& server() { return *m_server; }
    BackgroundProgram& program() { return *m_program; }
    const TempDir& dir() const { return m_dir; }
    const std::string& home() const { return m_home; }
    std::string logFile() const { return m_logFile; }
    std::string log() const { return readFile(m_logFile); }
    // What a failure message shows: the program's error output and the log's
    // end.
    std::string diagnostics() const;

    // The screen now.
    bool screenshot(XwdImage& image);
    // The stream's code at a screen point: frame number and screen index.
    static bool streamAt(const XwdImage& image, int x, int y, int& frame, int& screen);
    // The top-left corner of a page's canvas whose window lies within the
    // rectangle (found by the page's opaque div, which starts there).
    static bool findCanvas(const XwdImage& image, int left, int top, int right, int bottom, int& x, int& y);
    // Waits until the point shows the stream of that screen.
    bool waitForStream(int screen, int x, int y,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits until the point shows that screen's stream with a frame number
    // other than the one it showed at the start of the wait.
    bool waitForChangingStream(int screen, int x, int y,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Saves the current screen into the test's output folder (the working
    // directory CTest gives it) and returns the path.
    std::string savePicture(const std::string& what);

    // The visible windows whose names match the pattern (xdotool's regular
    // expression), in stacking order.
    std::vector<std::string> windows(const std::string& namePattern);
    // Sizes and moves a window (with the window manager: its frame).
    bool place(const std::string& window, int left, int top, int width, int height);
    // Asks the window manager to close the window (Alt+F4 on it).
    bool closeWithWindowManager(const std::string& window);

    // Ends the stand-in at once (every connection with it), as a server that
    // died; startServer() brings up a new one on the same port, with the
    // same certificate.
    void killServer();
    void startServer();

    // Ends the program (SIGKILL) and waits for it.
    void killProgram();

private:
    Options m_options;
    TempDir m_dir;
    std::unique_ptr<TestXServer> m_x;
    std::unique_ptr<TestCertificates> m_certificates;
    KeyPair m_tls;
    std::string m_home;
    std::string m_logFile;
    StandInServer::Options m_serverOptions;
    std::unique_ptr<StandInServer> m_server;
    std::unique_ptr<BackgroundProgram> m_program;
    std::string m_error;
    int m_pictures = 0;
};

} // namespace zultest
