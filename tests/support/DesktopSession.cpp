/*
 * Test helpers for running graphical programs against a private Xvfb server. TestXServer claims
 * the first free display from 60 to 199, starts Xvfb there with its screen written to a file,
 * optionally starts openbox, and hands out the environment that points child programs at it. Xvfb,
 * openbox and BackgroundProgram children start through spawn, which gives them /dev/null as input,
 * files or /dev/null as output and no other descriptor of the test process. readXwd decodes a
 * whole XWD picture, while ScreenWatch keeps the screen file open and samples a grid of it until
 * two reads agree. The rest drives xdotool and xmodmap and finds listening ports and unserved
 * displays.
 */
#include "support/DesktopSession.h"

#include "support/ProcessHelpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace zultest {

// Given as a value in an environment map, it removes that variable from the child's environment
// instead of setting it.
const char* const kUnsetVariable = "\x01unset";

namespace {

// How often ScreenWatch reads a rectangle the server is writing into before
// it gives up: a window's update is written in a few milliseconds.
constexpr int kScreenReadTries = 64;

// The first display this code tries; the ones below belong to people and
// other test runners.
constexpr int kFirstDisplay = 60;
constexpr int kLastDisplay = 199;

// Copies the process environment, drops every entry whose name is in replace, then appends the
// replacements: with DISPLAY set to :60 and HOME set to kUnsetVariable, the child gets DISPLAY=:60
// and no HOME.
std::vector<std::string> environmentText(const std::map<std::string, std::string>& replace) {
    std::vector<std::string> text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (replace.count(entry.substr(0, entry.find('='))) == 0) {
            text.push_back(entry);
        }
    }
    for (const auto& variable : replace) {
        if (variable.second == kUnsetVariable) {
            continue;
        }
        text.push_back(variable.first + "=" + variable.second);
    }
    return text;
}

// Starts a program with standard input from /dev/null and its output to
// the given files (/dev/null when empty); -1 on failure.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& environment, const std::string& outFile,
            const std::string& errFile) {
    std::vector<std::string> envText = environmentText(environment);
    std::vector<char*> argv = execArray(args);
    std::vector<char*> envp = execArray(envText);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.empty() ? "/dev/null" : outFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.empty() ? "/dev/null" : errFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Nothing else of the test process: a listening socket the program (or
    // a child of it, which may outlive it a moment) inherited would stay
    // open after its server has gone, so a server started again on that
    // port would lose connections to the dead socket, and a fixed address
    // would stay taken past the test.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so programs are named by full path; it returns an error
    // number, and any failure gives -1.
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// True once the child has ended (and is collected).
bool ended(pid_t pid, int& status) {
    // waitpid with WNOHANG returns 0 while the child runs and -1 on error, both read as not ended.
    return waitpid(pid, &status, WNOHANG) == pid;
}

// SIGTERM first, so that an X server removes its socket and lock file.
void endChild(pid_t& pid) {
    // A pid of zero or less means no child; resetting it to -1 makes a second call do nothing.
    if (pid > 0) {
        int status = 0;
        kill(pid, SIGTERM);
        if (!reapChild(pid, status, std::chrono::seconds(5))) {
            killChild(pid);
        }
        pid = -1;
    }
}

// Reads four bytes as a big-endian number: 00 00 01 00 gives 256.
uint32_t be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

} // namespace

// ----------------------------------------------------------------- TestXServer

TestXServer::TestXServer() : TestXServer(Options()) {}

TestXServer::TestXServer(const Options& options) : m_options(options) {
    // XDG_RUNTIME_DIR is expected to be private to its user, mode 0700.
    chmod(m_runtime.path().c_str(), 0700);
    const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
    // The loop ends at the first display where Xvfb came up, because m_display is then set.
    for (int n = kFirstDisplay; n <= kLastDisplay && m_display.empty(); ++n) {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
        // A socket or lock file means another server owns or owned that display.
        if (exists(socket) || exists("/tmp/.X" + std::to_string(n) + "-lock")) {
            continue;
        }
        const std::string display = ":" + std::to_string(n);
        // -nolisten tcp keeps the server to its local socket, -noreset stops it resetting when its
        // last client leaves, and -fbdir makes it write the screen to a file for ScreenWatch and
        // readXwd.
        pid_t pid = spawn("/usr/bin/Xvfb",
                          {"Xvfb", display, "-screen", "0", screen, "-nolisten", "tcp", "-noreset", "-fbdir",
                           m_fbdir.path()},
                          {}, "", "");
        if (pid <= 0) {
            m_error = "cannot start Xvfb";
            return;
        }
        int status = 0;
        bool gone = false;
        // Ready when the socket and the screen file both exist; a child that ended stops the wait
        // early and marks the display as taken.
        const bool ready = waitUntil(
            [&] {
                if (ended(pid, status)) {
                    gone = true;
                    return true;
                }
                return exists(socket) && exists(screenFile());
            },
            kHangGuard);
        // Three outcomes: up and kept; still running but not ready within kHangGuard, which ends
        // it and fails; or ended, which moves on to the next display.
        if (ready && !gone) {
            m_xvfb = pid;
            m_display = display;
        } else if (!gone) {
            endChild(pid);
            m_error = "Xvfb did not come up on " + display;
            return;
        }
        // Gone: another server took the display meanwhile; try the next.
    }
    if (m_display.empty()) {
        m_error = "no free display";
        return;
    }
    if (options.windowManager) {
        m_windowManager = spawn("/usr/bin/openbox", {"openbox", "--sm-disable"}, environment(), "", "");
        const bool managed =
            m_windowManager > 0 && waitUntil([&] {
                ProgramRun run = xdotool(*this, {"get_num_desktops"}, std::chrono::seconds(5));
                return run.finished && run.exitCode == 0 && !run.out.empty() && run.out != "0\n";
            });
        if (!managed) {
            m_error = "openbox did not start";
        }
    }
}

TestXServer::~TestXServer() {
    endChild(m_windowManager);
    endChild(m_xvfb);
}

std::map<std::string, std::string>
TestXServer::environment(const std::map<std::string, std::string>& extra) const {
    // Entries in extra override these defaults, so passing QT_QPA_PLATFORM replaces xcb;
    // LIBGL_ALWAYS_SOFTWARE asks Mesa for software rendering.
    std::map<std::string, std::string> env = {{"DISPLAY", m_display},
                                              {"QT_QPA_PLATFORM", "xcb"},
                                              {"LIBGL_ALWAYS_SOFTWARE", "1"},
                                              {"XDG_RUNTIME_DIR", m_runtime.path()}};
    for (const auto& variable : extra) {
        env[variable.first] = variable.second;
    }
    return env;
}

// ------------------------------------------------------------ BackgroundProgram

BackgroundProgram::BackgroundProgram(const std::string& program, const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& environment) {
    m_pid = spawn(program, args, environment, m_dir.file("out"), m_dir.file("err"));
}

BackgroundProgram::~BackgroundProgram() {
    // A child already collected by waitExit is not killed.
    if (m_pid > 0 && !m_finished) {
        killChild(m_pid);
    }
}

// Once the child is collected, later calls return its code at once; a death by signal is reported
// as 128 plus the signal, so SIGTERM gives 143.
bool BackgroundProgram::waitExit(int& exitCode, std::chrono::milliseconds timeout) {
    if (!m_finished && m_pid > 0) {
        int status = 0;
        if (reapChild(m_pid, status, timeout)) {
            m_finished = true;
            m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }
    exitCode = m_exitCode;
    return m_finished;
}

std::string BackgroundProgram::out() const {
    // Read at call time, so while the program runs this is its output so far.
    return readFile(m_dir.file("out"));
}

std::string BackgroundProgram::err() const {
    return readFile(m_dir.file("err"));
}

// --------------------------------------------------------------------- XWD

bool XwdImage::near(int x, int y, int r, int g, int b, int tolerance) const {
    // Each channel must be within tolerance: against (255,0,0) with tolerance 8, (250,10,10) fails
    // because green is off by 10.
    return std::abs(red(x, y) - r) <= tolerance && std::abs(green(x, y) - g) <= tolerance &&
           std::abs(blue(x, y) - b) <= tolerance;
}

std::string XwdImage::describe(int x, int y) const {
    std::ostringstream out;
    out << "(" << x << "," << y << ") = rgb(" << red(x, y) << "," << green(x, y) << "," << blue(x, y) << ")";
    return out.str();
}

// Checks for a version-7 ZPixmap with 32 bits per pixel, non-zero and at most 16384 pixels each
// way, before touching any pixel.
bool readXwd(const std::string& path, XwdImage& image, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    // 100 bytes cover every header field read below, the last being field 19 at byte 76.
    if (data.size() < 100) {
        error = "no XWD header in " + path;
        return false;
    }
    auto field = [&](int i) { return be32(bytes + 4 * i); };
    const uint32_t headerSize = field(0);
    const uint32_t version = field(1);
    const uint32_t format = field(2);
    const uint32_t width = field(4);
    const uint32_t height = field(5);
    const uint32_t byteOrder = field(7);
    const uint32_t bitsPerPixel = field(11);
    const uint32_t bytesPerLine = field(12);
    const uint32_t colours = field(19);
    if (version != 7 || format != 2 || bitsPerPixel != 32 || width == 0 || height == 0 || width > 16384 ||
        height > 16384) {
        error = "unexpected XWD header (version " + std::to_string(version) + ", format " +
                std::to_string(format) + ", " + std::to_string(bitsPerPixel) + " bits per pixel)";
        return false;
    }
    // Pixels start after the header and a colour table of 12 bytes per entry: a 100-byte header
    // with 256 colours puts them at byte 3172.
    const size_t offset = size_t(headerSize) + size_t(colours) * 12;
    // The file must hold every line in full, and each line must fit width pixels of four bytes.
    if (data.size() < offset + size_t(bytesPerLine) * height || bytesPerLine < width * 4) {
        error = "XWD file shorter than its picture";
        return false;
    }
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.pixels.assign(size_t(width) * height, 0);
    for (uint32_t y = 0; y < height; ++y) {
        const unsigned char* row = bytes + offset + size_t(y) * bytesPerLine;
        for (uint32_t x = 0; x < width; ++x) {
            const unsigned char* p = row + 4 * x;
            // LSBFirst (0): B G R X in memory.
            const uint32_t value = byteOrder == 0 ? (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0]
                                                  : (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
            // Each pixel is stored as 0x00RRGGBB: in LSBFirst order the bytes 10 20 30 00 give
            // 0x302010.
            image.pixels[size_t(y) * width + x] = value;
        }
    }
    return true;
}

// ------------------------------------------------------------------ ScreenWatch

bool ScreenGrid::onGrid(int x, int y) const {
    // True only for sampled points: with left 10, step 4 and 5 columns, x may be 10, 14, 18, 22 or
    // 26, while 30 would be column 5 and fails.
    return x >= left && y >= top && (x - left) % step == 0 && (y - top) % step == 0 &&
           (x - left) / step < columns && (y - top) / step < rows;
}

bool ScreenGrid::near(int x, int y, int r, int g, int b, int tolerance) const {
    const uint32_t p = at(x, y);
    return std::abs(static_cast<int>((p >> 16) & 0xff) - r) <= tolerance &&
           std::abs(static_cast<int>((p >> 8) & 0xff) - g) <= tolerance &&
           std::abs(static_cast<int>(p & 0xff) - b) <= tolerance;
}

std::string ScreenGrid::describe(int x, int y) const {
    const uint32_t p = at(x, y);
    std::ostringstream out;
    out << "(" << x << "," << y << ") = rgb(" << ((p >> 16) & 0xff) << "," << ((p >> 8) & 0xff) << ","
        << (p & 0xff) << ")";
    return out.str();
}

// One pixel per sample, so the picture is columns by rows, not the screen's size.
XwdImage ScreenGrid::picture() const {
    XwdImage image;
    image.width = columns;
    image.height = rows;
    image.pixels = pixels;
    return image;
}

ScreenWatch::ScreenWatch(const std::string& screenFile) {
    m_fd = ::open(screenFile.c_str(), O_RDONLY | O_CLOEXEC);
    unsigned char header[100];
    if (m_fd < 0 || ::pread(m_fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        m_error = "cannot read the screen file " + screenFile;
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        return;
    }
    auto field = [&](int i) { return be32(header + 4 * i); };
    // The header checks of readXwd plus a line long enough for width pixels; a failure leaves m_fd
    // at -1, so every later read returns false.
    if (field(1) != 7 || field(2) != 2 || field(11) != 32 || field(4) == 0 || field(5) == 0 ||
        field(4) > 16384 || field(5) > 16384 || field(12) < field(4) * 4) {
        m_error = "unexpected layout of the screen file " + screenFile;
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    m_width = static_cast<int>(field(4));
    m_height = static_cast<int>(field(5));
    m_lsbFirst = field(7) == 0;
    m_bytesPerLine = field(12);
    m_offset = size_t(field(0)) + size_t(field(19)) * 12;
}

ScreenWatch::~ScreenWatch() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool ScreenWatch::read(int left, int top, int right, int bottom, int step, ScreenGrid& grid) {
    if (m_fd < 0 || step < 1) {
        return false;
    }
    // Clamped to the screen, with right and bottom exclusive.
    left = std::max(left, 0);
    top = std::max(top, 0);
    right = std::min(right, m_width);
    bottom = std::min(bottom, m_height);
    if (right <= left || bottom <= top) {
        m_error = "the rectangle lies outside the screen";
        return false;
    }
    grid.left = left;
    grid.top = top;
    grid.step = step;
    // Rounds up so a partial last step still gets a column: left 0, right 10, step 4 gives 3
    // columns at x 0, 4 and 8.
    grid.columns = (right - left + step - 1) / step;
    grid.rows = (bottom - top + step - 1) / step;
    ScreenGrid again = grid;
    if (!readOnce(grid)) {
        return false;
    }
    // The server writes an update while we read at most now and then: a
    // few tries find the rectangle at rest.
    for (int attempt = 0; attempt < kScreenReadTries; ++attempt) {
        if (!readOnce(again)) {
            return false;
        }
        if (again.pixels == grid.pixels) {
            return true;
        }
        // Keeps the newest read in grid and compares the next one against it.
        grid.pixels.swap(again.pixels);
    }
    m_error = "the screen kept changing while it was read";
    return false;
}

bool ScreenWatch::readOnce(ScreenGrid& grid) {
    grid.pixels.resize(static_cast<size_t>(grid.columns) * static_cast<size_t>(grid.rows));
    // One read per sampled row, from the first to the last sampled pixel: 3 columns at step 4 need
    // (2 * 4 + 1) * 4 = 36 bytes.
    const size_t rowBytes = static_cast<size_t>((grid.columns - 1) * grid.step + 1) * 4;
    m_row.resize(rowBytes);
    for (int r = 0; r < grid.rows; ++r) {
        const int y = grid.top + r * grid.step;
        // Rows are bytesPerLine apart, which may exceed four bytes times the width.
        const off_t at = static_cast<off_t>(m_offset + static_cast<size_t>(y) * m_bytesPerLine +
                                            static_cast<size_t>(grid.left) * 4);
        if (::pread(m_fd, m_row.data(), rowBytes, at) != static_cast<ssize_t>(rowBytes)) {
            m_error = "the screen file is shorter than its picture";
            return false;
        }
        for (int c = 0; c < grid.columns; ++c) {
            const unsigned char* p = m_row.data() + static_cast<size_t>(c) * grid.step * 4;
            // LSBFirst: B G R X in memory.
            grid.pixels[static_cast<size_t>(r) * grid.columns + c] =
                m_lsbFirst ? (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0]
                           : (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        }
    }
    return true;
}

std::vector<uint16_t> loopbackListenPorts(pid_t pid) {
    std::set<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    // Collects the inode of each socket the process holds: its fd links read socket:[inode], and n
    // > 9 ensures at least one digit between the brackets.
    if (DIR* dir = opendir(fdDir.c_str())) {
        while (struct dirent* entry = readdir(dir)) {
            char target[256];
            const std::string link = fdDir + "/" + entry->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
            if (n > 9 && std::string(target, 8) == "socket:[") {
                inodes.insert(std::string(target + 8, static_cast<size_t>(n) - 9));
            }
        }
        closedir(dir);
    }
    std::vector<uint16_t> ports;
    // The IPv4 table as seen from that process; the first line is the heading.
    std::istringstream table(readFile("/proc/" + std::to_string(pid) + "/net/tcp"));
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        std::string word;
        while (fields >> word) {
            f.push_back(word);
        }
        // local address "0100007F:PORT", state 0A (listen), inode tenth.
        if (f.size() < 10 || f[3] != "0A" || f[1].size() != 13 || f[1].compare(0, 9, "0100007F:") != 0 ||
            inodes.count(f[9]) == 0) {
            continue;
        }
        ports.push_back(static_cast<uint16_t>(std::strtoul(f[1].substr(9).c_str(), nullptr, 16)));
    }
    return ports;
}

ProgramRun xdotool(const TestXServer& x, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout) {
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram("/usr/bin/xdotool", argv, x.environment(), timeout);
}

ProgramRun waitForWindow(const TestXServer& x, const std::string& name, std::chrono::milliseconds guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        ProgramRun run = xdotool(x, {"search", "--sync", "--onlyvisible", "--name", name},
                                 std::max(left, std::chrono::milliseconds(1)));
        // Success, a run cut off by its time-out or a spent deadline returns that run; a search
        // that exits non-zero with time left is tried again.
        if ((run.finished && run.exitCode == 0) || !run.finished || left.count() <= 0) {
            return run;
        }
    }
}

ProgramRun xmodmap(const TestXServer& x, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout) {
    std::vector<std::string> argv = {"/usr/bin/xmodmap"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram("/usr/bin/xmodmap", argv, x.environment(), timeout);
}

} // namespace zultest

namespace zultest {

bool dismissBox(const TestXServer& x, const std::string& title, const std::function<bool()>& done,
                std::chrono::milliseconds guard) {
    // Each round focuses the first visible window with that title, waits for the focus, presses
    // Return only if that worked, then asks done(); rounds repeat until done() is true or guard
    // runs out.
    return waitUntil(
        [&] {
            ProgramRun focus =
                xdotool(x, {"search", "--onlyvisible", "--name", title, "windowfocus", "--sync", "%1"},
                        std::chrono::seconds(5));
            if (focus.finished && focus.exitCode == 0) {
                xdotool(x, {"key", "Return"}, std::chrono::seconds(5));
            }
            return done();
        },
        guard);
}

std::string unservedDisplay() {
    // Far above the displays people, xvfb-run and TestXServer use.
    for (int n = 900; n < 1000; ++n) {
        // The first display from 900 to 999 with neither socket nor lock file; an empty string
        // when all are taken.
        if (!exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
            !exists("/tmp/.X" + std::to_string(n) + "-lock")) {
            return ":" + std::to_string(n);
        }
    }
    return std::string();
}

} // namespace zultest
