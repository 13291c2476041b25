// The scenarios around one program start that need more than the session
// (E2ESession): the stand-in server owned beside it, which a test may end
// and bring back on the same port (a server that died), the page's canvas
// found in any window on a screen with a window manager, the streams read
// at any point, and windows sized, moved and closed through the window
// manager.
//
//     zultest::ClientUnderTest run(options);
//     ASSERT_TRUE(run.start()) << run.diagnostics();     // the page's bridge is open
//     ASSERT_TRUE(run.waitForChangingStream(0, x, y));
//
// Everything it started ends with the object, by process id.
#pragma once

#include "support/E2ESession.h"
#include "support/standin/StandInServer.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zultest {

class ClientUnderTest {
public:
    struct Options {
        int screens = 1;
        // Pictures a second the stand-in sends on each screen: enough to see
        // a stream go on. Each shown picture costs the program CPU time, so
        // not the 30 of a real server.
        int frameRate = 10;
        // The screens' pictures are held back from the start, until the test
        // lets them go (server().setVideoPaused(screen, false)): the first
        // picture then comes when the test is ready to watch for it.
        bool videoPaused = false;
        bool windowManager = false;
        // The Client section of the user's configuration file ("" for none).
        std::string clientSettings;
        // The whole user configuration file (replaces clientSettings).
        std::string userFile;
        std::map<std::string, std::string> environment;
        std::string logFile; // "" = the session's
        // The page the program opens, below the server ("/reconnect/orvale.html"
        // for a page that loads again after a lost connection).
        std::string pagePath = "/orvale.html";
        // The program to run ("" = the build's); a copy elsewhere has
        // that directory as its application directory.
        std::string program;
    };

    explicit ClientUnderTest(Options options);
    ~ClientUnderTest();
    ClientUnderTest(const ClientUnderTest&) = delete;
    ClientUnderTest& operator=(const ClientUnderTest&) = delete;

    // Starts the X server, the stand-in (HTTPS, the test CA trusted) and the
    // program, and waits until the main page has its js-bridge open.
    bool start();
    // Whether the page opened a bridge at or after the report index given.
    bool waitForBridge(size_t fromReport, std::chrono::milliseconds timeout);
    // The program the build made.
    static std::string builtProgram();

    E2ESession& session() { return *m_session; }
    TestXServer& x() { return m_session->x(); }
    StandInServer& server() { return *m_server; }
    BackgroundProgram& program() { return *m_session->program(); }
    const std::string& home() const { return m_session->home(); }
    std::string log() const { return m_session->log(); }
    // What a failure message shows: the program's error output and the log's
    // end.
    std::string diagnostics() const;

    // The screen now.
    bool screenshot(XwdImage& image);
    // The picture of the screen now in the test's output folder; its path.
    std::string savePicture(const std::string& what);
    // The top-left corner of a page's canvas whose window lies within the
    // rectangle (found by the page's opaque div, which starts there).
    static bool findCanvas(const XwdImage& image, int left, int top, int right, int bottom, int& x, int& y);
    // Waits until the point shows the stream of that screen.
    bool waitForStream(int screen, int x, int y,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits until the point shows that screen's stream with a frame number
    // other than the one it showed first.
    bool waitForChangingStream(int screen, int x, int y,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // The visible windows whose names match the pattern (xdotool's regular
    // expression).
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

private:
    Options m_options;
    std::unique_ptr<E2ESession> m_session;
    StandInServer::Options m_serverOptions;
    std::unique_ptr<StandInServer> m_server;
    std::string m_error;
};

} // namespace zultest
