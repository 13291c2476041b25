// What the end-to-end tests of the real program need around it: an X server
// of the test's own (Xvfb on a display it picks itself, its screen kept in a
// file), optionally a small window manager, the program in the background
// with its output in files, a reader of the screen file (XWD), and xdotool.
// Everything is ended by its process id, with bounded waits.
//
//     zultest::TestXServer x;                 // no window manager: windows sit at 0,0
//     ASSERT_TRUE(x.running()) << x.error();
//     zultest::BackgroundProgram client(program, args, x.environment({{"HOME", home}}));
//     ...
//     zultest::XwdImage screen;
//     ASSERT_TRUE(zultest::readXwd(x.screenFile(), screen, error));
#pragma once

#include "support/ProcessHelpers.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zultest {

// As the value of an environment variable given to BackgroundProgram: the
// variable is removed from what the program inherits.
extern const char* const kUnsetVariable;

// A display name (":<n>") that no X server on this machine serves: neither
// its socket nor its lock file exists. Empty when none was found.
std::string unservedDisplay();

class TestXServer {
public:
    struct Options {
        int width = 1920;
        int height = 1080;
        bool windowManager = false; // openbox, for what needs one (closing by the window manager)
    };

    TestXServer();
    explicit TestXServer(const Options& options);
    ~TestXServer();
    TestXServer(const TestXServer&) = delete;
    TestXServer& operator=(const TestXServer&) = delete;

    bool running() const { return m_xvfb > 0 && !m_display.empty(); }
    const std::string& error() const { return m_error; }
    // ":<n>"
    const std::string& display() const { return m_display; }
    // The screen as Xvfb keeps it (XWD, 32 bits per pixel).
    std::string screenFile() const { return m_fbdir.file("Xvfb_screen0"); }
    // The variables a GUI program needs on this display, with extra ones
    // added or replacing them.
    std::map<std::string, std::string>
    environment(const std::map<std::string, std::string>& extra = {}) const;

private:
    Options m_options;
    TempDir m_fbdir;
    TempDir m_runtime;
    std::string m_display;
    std::string m_error;
    pid_t m_xvfb = -1;
    pid_t m_windowManager = -1;
};

// A program running beside the test, its standard output and error in
// files; ended (SIGKILL) with the object when still running.
class BackgroundProgram {
public:
    BackgroundProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& environment);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    // Waits for the end; true with the exit code as a shell sees it
    // (128 + signal for a signal).
    bool waitExit(int& exitCode, std::chrono::milliseconds timeout = kHangGuard);
    bool finished() const { return m_finished; }
    std::string out() const;
    std::string err() const;

private:
    TempDir m_dir;
    pid_t m_pid = -1;
    bool m_finished = false;
    int m_exitCode = -1;
};

// The screen file of Xvfb, read whole.
struct XwdImage {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels; // 0x00RRGGBB, rows from the top

    int red(int x, int y) const { return (pixels[index(x, y)] >> 16) & 0xff; }
    int green(int x, int y) const { return (pixels[index(x, y)] >> 8) & 0xff; }
    int blue(int x, int y) const { return pixels[index(x, y)] & 0xff; }
    // Every channel within tolerance of r, g, b.
    bool near(int x, int y, int r, int g, int b, int tolerance) const;
    std::string describe(int x, int y) const;

private:
    size_t index(int x, int y) const { return static_cast<size_t>(y) * static_cast<size_t>(width) + x; }
};

// Reads a ZPixmap XWD file of 24 or 32 bits per pixel in 32-bit units.
bool readXwd(const std::string& path, XwdImage& image, std::string& error);

// Part of the screen on a grid: every step-th pixel of every step-th row of
// a rectangle, as ScreenWatch reads it.
struct ScreenGrid {
    int left = 0;
    int top = 0;
    int step = 1;
    int columns = 0;
    int rows = 0;
    std::vector<uint32_t> pixels; // 0x00RRGGBB, rows from the top

    // The pixel at the screen point x, y, which lies on the grid.
    uint32_t at(int x, int y) const {
        return pixels[static_cast<size_t>((y - top) / step) * static_cast<size_t>(columns) + (x - left) / step];
    }
    bool onGrid(int x, int y) const;
    // Every channel within tolerance of r, g, b.
    bool near(int x, int y, int r, int g, int b, int tolerance) const;
    std::string describe(int x, int y) const;
    // The grid as a picture of columns x rows.
    XwdImage picture() const;
};

// Watches the X server's screen through its screen file, which Xvfb keeps
// in a shared mapping: a read shows what the screen shows at that moment,
// and reading only the rows asked for is cheap enough to look many times a
// second without taking the CPU from the program watched. A read is taken
// twice in a row until both agree, so that it never holds half of an
// update the server was writing meanwhile.
class ScreenWatch {
public:
    explicit ScreenWatch(const std::string& screenFile);
    ~ScreenWatch();
    ScreenWatch(const ScreenWatch&) = delete;
    ScreenWatch& operator=(const ScreenWatch&) = delete;

    bool ok() const { return m_fd >= 0; }
    const std::string& error() const { return m_error; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    // The rectangle from left, top to right, bottom (exclusive) on a grid
    // of that step. False when the file cannot be read, or the server kept
    // writing into the rectangle through every try.
    bool read(int left, int top, int right, int bottom, int step, ScreenGrid& grid);

private:
    bool readOnce(ScreenGrid& grid);

    int m_fd = -1;
    std::string m_error;
    int m_width = 0;
    int m_height = 0;
    size_t m_offset = 0;
    size_t m_bytesPerLine = 0;
    bool m_lsbFirst = true;
    std::vector<unsigned char> m_row;
};

// The TCP ports the process listens on, on 127.0.0.1 (from /proc: its
// socket descriptors matched against the kernel's IPv4 table).
std::vector<uint16_t> loopbackListenPorts(pid_t pid);

// Dismisses a box by its title with Return: focuses the visible window of
// that title and types the key, again until done() holds or the guard
// passes. True once done() held.
bool dismissBox(const TestXServer& x, const std::string& title, const std::function<bool()>& done,
                std::chrono::milliseconds guard = std::chrono::seconds(60));

// xdotool on a display; the run's output and exit code.
ProgramRun xdotool(const TestXServer& x, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout = kHangGuard);

// Waits for a visible window whose name matches (xdotool's regular
// expression) and returns xdotool's run: the window ids on its output when
// one was found within the guard. xdotool's own waiting search ends with an
// X error when a window goes while it walks the tree (a starting program
// makes and drops windows, e.g. to check OpenGL); such a search starts
// again, for what is left of the guard.
ProgramRun waitForWindow(const TestXServer& x, const std::string& name, std::chrono::milliseconds guard);

// xmodmap on a display (key map changes that last while any client of the
// display stays connected).
ProgramRun xmodmap(const TestXServer& x, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout = kHangGuard);

} // namespace zultest
