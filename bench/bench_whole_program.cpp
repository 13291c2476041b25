// The real program against the stand-in workstation server on loopback, as
// a user meets it: orvale-client on an X server of its own (Xvfb, no window
// manager), the stand-in's test page, a 1920x1080 stream of solid colours
// that say their frame number. Three figures, each beside a reference
// measured in the same run:
//
//   (1) page loaded (the page's load report reaches the server) until the
//       stream's first picture shows in the page's canvas on the X server's
//       screen, median of N connections, each a fresh program; split at the
//       server's send of the first frame. Reference: a bare connection in this
//       process (ticket, control and video sockets, the first IDR received
//       and decoded with FFmpeg, the back-end the program picks for it),
//       nothing drawn. Beside it, the longest time the X server's root
//       showed at a point of the window outside its smallest size, from the
//       page's load until 1.5 s after the first picture (the window must
//       never shrink around its first picture).
//   (2) the client's CPU use while it shows the 1080p30 stream, with the
//       decoder setting choosing OpenH264 and then FFmpeg: the main process
//       and its whole process tree (the web engine's helpers), the pictures
//       that reached the screen per second and the CPU time of the tree per
//       shown picture. References: mpv (when installed; the Debian package
//       mpv, for this bench only) showing the same bitstream from a file in
//       a 640 x 360 window at the canvas's place, with the same software
//       OpenGL; the same program on the same page with the stream paused;
//       the back-end alone decoding the same pictures in this process at 30
//       pictures a second.
//
// The stream is coded once at build time (libx264, Constrained Baseline,
// solid pictures in the colours of their frame numbers) and the stand-in
// sends those access units in a loop, so its rate holds whatever the load.
//   (3) resident memory of the client after 1,000 and after 10,000 frames,
//       the stream sent as fast as the client takes it. Reference: the same
//       process at its first picture.
//
//     bench_whole_program [--connections N] [--seconds S] [--frames A,B] [--sections 123]
//
// It needs Xvfb (it starts its own) and takes a few minutes.
#include "bench/BenchStats.h"
#include "client/NativeClient/NativeClientServerConnection.h"
#include "common/config/ZulGlobalConfig.h"
#include "common/net/ZulWebSocket.h"
#include "common/video/LibAVLoader.h"
#include "common/video/StreamDecoder.h"
#include "support/ConfigFixture.h"
#include "support/DesktopSession.h"
#include "support/H264Stream.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"
#include "support/standin/SolidColourEncoder.h"
#include "support/standin/StandInServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef ORVALE_CLIENT_PROGRAM
#error "ORVALE_CLIENT_PROGRAM must name the client program"
#endif
#if !defined(ORVALE_BENCH_SOLID_STREAM) || !defined(ORVALE_BENCH_SOLID_MKV)
#error "ORVALE_BENCH_SOLID_STREAM and ORVALE_BENCH_SOLID_MKV must name the bench's stream"
#endif

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zultest::StandInServer;

namespace {

const std::string kProgram = ORVALE_CLIENT_PROGRAM;
// The page's canvas (left 40, top 30, 640 x 360) on a window at 0,0.
constexpr int kCanvasX = 40 + 320;
constexpr int kCanvasY = 30 + 180;
// A point of the 1280 x 720 window outside the 300 x 80 its layout allows at
// least: it shows the X server's root (black, no window manager) whenever
// the window shrinks around the first picture.
constexpr int kOutsideMinimumX = 1200;
constexpr int kOutsideMinimumY = 700;
// How long the window is watched after the first picture: the automatic
// resize looks at the frame size every 500 ms and then asks the page.
constexpr auto kWatchAfterPicture = 1500ms;
// The web engine's first start on a busy machine.
constexpr auto kStartGuard = 120s;

double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Thrown, not exited on: the unwinding ends the program, the stand-in and
// the X server the bench started.
struct BenchFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& why) {
    throw BenchFailure(why);
}

// ---- The X server's screen, one pixel at a time ------------------------------

// Xvfb keeps its screen as an XWD file in a shared mapping: a pixel read
// from the file is what the screen shows at that moment, and reading four
// bytes costs next to nothing, so the screen can be watched every
// millisecond or two without taking CPU from the program.
class ScreenPixel {
public:
    explicit ScreenPixel(const std::string& file) {
        m_fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        unsigned char header[100];
        // The file exists before the server has written its header.
        if (m_fd < 0 || !zultest::waitUntil([&] {
                return ::pread(m_fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
                       header[7] == 7;
            })) {
            fail("cannot read the screen file " + file);
        }
        auto field = [&](int i) {
            const unsigned char* p = header + 4 * i;
            return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
        };
        if (field(11) != 32 || field(7) != 0) {
            fail("unexpected screen file layout");
        }
        m_offset = size_t(field(0)) + size_t(field(19)) * 12;
        m_bytesPerLine = field(12);
    }
    ~ScreenPixel() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    // The stream's frame number shown at x,y for screen 0, or -1.
    int streamFrameAt(int x, int y) const {
        unsigned char p[4] = {0, 0, 0, 0};
        const off_t at = static_cast<off_t>(m_offset + size_t(y) * m_bytesPerLine + size_t(x) * 4);
        if (::pread(m_fd, p, 4, at) != 4) {
            return -1;
        }
        int frame = -1;
        int screen = -1;
        // B G R X in memory.
        return zultest::readRgbColour(p[2], p[1], p[0], frame, screen) && screen == 0 ? frame : -1;
    }
    // The X server's bare root (black) shows at x,y.
    bool rootAt(int x, int y) const {
        unsigned char p[4] = {1, 1, 1, 1};
        const off_t at = static_cast<off_t>(m_offset + size_t(y) * m_bytesPerLine + size_t(x) * 4);
        return ::pread(m_fd, p, 4, at) == 4 && p[0] == 0 && p[1] == 0 && p[2] == 0;
    }

private:
    int m_fd = -1;
    size_t m_offset = 0;
    size_t m_bytesPerLine = 0;
};

// ---- /proc ------------------------------------------------------------------

// utime + stime of a process in clock ticks; -1 when it is gone.
long long cpuTicks(pid_t pid) {
    const std::string stat = zultest::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    std::string word;
    while (fields >> word) {
        f.push_back(word);
    }
    // After the name: state is field 3, utime 14 and stime 15 of the file.
    if (f.size() < 13) {
        return -1;
    }
    return std::atoll(f[11].c_str()) + std::atoll(f[12].c_str());
}

pid_t parentOf(pid_t pid) {
    const std::string stat = zultest::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) {
        return -1;
    }
    return static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
}

// The process and every descendant.
std::vector<pid_t> processTree(pid_t root) {
    std::map<pid_t, pid_t> parents;
    if (DIR* dir = opendir("/proc")) {
        while (struct dirent* entry = readdir(dir)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid > 0) {
                parents[pid] = parentOf(pid);
            }
        }
        closedir(dir);
    }
    std::vector<pid_t> tree = {root};
    for (size_t i = 0; i < tree.size(); ++i) {
        for (const auto& p : parents) {
            if (p.second == tree[i]) {
                tree.push_back(p.first);
            }
        }
    }
    return tree;
}

// A kB figure from a /proc status-like file ("Name:   1234 kB").
long long kbField(const std::string& file, const std::string& name) {
    std::istringstream lines(zultest::readFile(file));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, name.size(), name) == 0) {
            return std::atoll(line.c_str() + name.size());
        }
    }
    return -1;
}

struct Memory {
    double rssMiB = 0;     // the main process
    double treePssMiB = 0; // the whole tree, shared pages counted once
};

Memory memoryOf(pid_t pid) {
    Memory m;
    m.rssMiB = kbField("/proc/" + std::to_string(pid) + "/status", "VmRSS:") / 1024.0;
    for (pid_t p : processTree(pid)) {
        const long long pss = kbField("/proc/" + std::to_string(p) + "/smaps_rollup", "Pss:");
        m.treePssMiB += pss > 0 ? pss / 1024.0 : 0;
    }
    return m;
}

struct CpuShare {
    double main = 0; // percent of one core
    double tree = 0;
    // By thread name (numbered pools such as llvmpipe-0.. as one, helper
    // processes' threads prefixed "helper "), percent of one core.
    std::map<std::string, double> threads;
};

// The threads of a process: name and CPU ticks.
std::map<pid_t, std::pair<std::string, long long>> threadTicks(pid_t pid) {
    std::map<pid_t, std::pair<std::string, long long>> threads;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* tasks = opendir(dir.c_str())) {
        while (struct dirent* entry = readdir(tasks)) {
            const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (tid <= 0) {
                continue;
            }
            const std::string stat = zultest::readFile(dir + "/" + entry->d_name + "/stat");
            const size_t open = stat.find('(');
            const size_t close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos) {
                continue;
            }
            std::string name = stat.substr(open + 1, close - open - 1);
            const size_t dash = name.rfind('-');
            if (dash != std::string::npos && dash + 1 < name.size() &&
                name.find_first_not_of("0123456789", dash + 1) == std::string::npos) {
                name = name.substr(0, dash) + "-*";
            }
            std::istringstream fields(stat.substr(close + 2));
            std::vector<std::string> f;
            std::string word;
            while (fields >> word) {
                f.push_back(word);
            }
            if (f.size() >= 13) {
                threads[tid] = {name, std::atoll(f[11].c_str()) + std::atoll(f[12].c_str())};
            }
        }
        closedir(tasks);
    }
    return threads;
}

// CPU use over a window of wall time, in percent of one core.
CpuShare cpuOver(pid_t pid, std::chrono::milliseconds window) {
    const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::map<pid_t, long long> before;
    std::map<pid_t, std::map<pid_t, std::pair<std::string, long long>>> threadsBefore;
    for (pid_t p : processTree(pid)) {
        before[p] = cpuTicks(p);
        threadsBefore[p] = threadTicks(p);
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(window);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    CpuShare share;
    for (pid_t p : processTree(pid)) {
        const long long now = cpuTicks(p);
        const auto was = before.find(p);
        const long long used = now < 0 ? 0 : now - (was == before.end() ? 0 : was->second);
        share.tree += 100.0 * used * tick / seconds;
        if (p == pid) {
            share.main = 100.0 * used * tick / seconds;
        }
        const auto& earlier = threadsBefore[p];
        for (const auto& t : threadTicks(p)) {
            const auto then = earlier.find(t.first);
            const long long spent = t.second.second - (then == earlier.end() ? 0 : then->second.second);
            share.threads[(p == pid ? "" : "helper ") + t.second.first] += 100.0 * spent * tick / seconds;
        }
    }
    return share;
}

// The threads that took at least 1 % of a core, busiest first.
std::string busiestThreads(const CpuShare& share) {
    std::vector<std::pair<double, std::string>> rows;
    for (const auto& t : share.threads) {
        if (t.second >= 1.0) {
            rows.emplace_back(t.second, t.first);
        }
    }
    std::sort(rows.rbegin(), rows.rend());
    std::string text;
    for (const auto& r : rows) {
        char item[96];
        std::snprintf(item, sizeof item, "%s%s %.1f", text.empty() ? "" : ", ", r.second.c_str(), r.first);
        text += item;
    }
    return text;
}

// ---- The program on the stand-in --------------------------------------------

// The access units of the stream coded at build time.
std::shared_ptr<const std::vector<std::string>> recordedStream() {
    static const std::shared_ptr<const std::vector<std::string>> units = [] {
        auto cut = std::make_shared<std::vector<std::string>>();
        for (const std::vector<uint8_t>& unit :
             zultest::splitAccessUnits(zultest::readBinaryFile(ORVALE_BENCH_SOLID_STREAM))) {
            cut->emplace_back(unit.begin(), unit.end());
        }
        if (cut->empty() || cut->size() % zultest::kFrameCodes != 0) {
            fail(std::string("unusable stream ") + ORVALE_BENCH_SOLID_STREAM);
        }
        return std::shared_ptr<const std::vector<std::string>>(cut);
    }();
    return units;
}

// frameRate 0: as fast as the socket takes (the live encoder, which is then
// no bottleneck worth avoiding); otherwise the recorded stream at that rate.
StandInServer::Options streamOptions(int frameRate) {
    StandInServer::Options options;
    options.width = 1920;
    options.height = 1080;
    options.frameRate = frameRate;
    if (frameRate > 0) {
        options.recordedUnits = recordedStream();
    }
    return options;
}

// A fresh HOME (with the user's file, when given), the program on the
// stand-in's main page, its log in the directory.
class Client {
public:
    Client(const zultest::TestXServer& x, StandInServer& server, const std::string& userFile = "")
        : m_home(m_dir.makeDir("home")), m_log(m_dir.file("client.log")) {
        if (!userFile.empty()) {
            zultest::writeFile(m_home + "/orvale-client.xml", userFile, 0600);
        }
        // The sandbox variable is for this child only: the bench may run as
        // root, which the program refuses without it.
        m_program.reset(new zultest::BackgroundProgram(
            kProgram, {kProgram, "--logFile=" + m_log, server.pageUrl("/orvale.html")},
            x.environment({{"HOME", m_home},
                           {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
                           {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}})));
        if (!m_program->started()) {
            fail("cannot start " + kProgram);
        }
    }
    pid_t pid() const { return m_program->pid(); }
    std::string log() const { return zultest::readFile(m_log); }
    std::string err() const { return m_program->err(); }

private:
    zultest::TempDir m_dir;
    std::string m_home;
    std::string m_log;
    std::unique_ptr<zultest::BackgroundProgram> m_program;
};

// Waits for the page's load report, then for the stream on the screen.
// Times of both, and the longest time the window showed the root where it
// should have shown the page, from the page's load until a while after the
// first picture; fails on the guard.
struct Shown {
    Clock::time_point loaded;
    Clock::time_point drawn;
    double uncoveredMs = 0;
};

class UncoveredWatch {
public:
    explicit UncoveredWatch(const ScreenPixel& screen) : m_screen(screen) {}
    void look() {
        const auto now = Clock::now();
        if (!m_screen.rootAt(kOutsideMinimumX, kOutsideMinimumY)) {
            m_showing = false;
            return;
        }
        if (!m_showing) {
            m_showing = true;
            m_since = now;
        }
        m_longestMs = std::max(m_longestMs, millis(now - m_since));
    }
    double longestMs() const { return m_longestMs; }

private:
    const ScreenPixel& m_screen;
    bool m_showing = false;
    Clock::time_point m_since;
    double m_longestMs = 0;
};

Shown waitForFirstPicture(StandInServer& server, Client& client, const ScreenPixel& screen) {
    Shown shown;
    if (!server.pages().waitForReport("useragent", kStartGuard)) {
        fail("the page did not load\n" + client.err() + client.log());
    }
    shown.loaded = Clock::now();
    const auto guard = shown.loaded + kStartGuard;
    UncoveredWatch uncovered(screen);
    while (screen.streamFrameAt(kCanvasX, kCanvasY) < 0) {
        if (Clock::now() > guard) {
            fail("no picture in the canvas\n" + client.err() + client.log());
        }
        uncovered.look();
        std::this_thread::sleep_for(1ms);
    }
    shown.drawn = Clock::now();
    while (Clock::now() < shown.drawn + kWatchAfterPicture) {
        uncovered.look();
        std::this_thread::sleep_for(1ms);
    }
    shown.uncoveredMs = uncovered.longestMs();
    return shown;
}

// The screen shows no stream at the canvas (the previous program's window
// is gone).
void waitForEmptyScreen(const ScreenPixel& screen) {
    if (!zultest::waitUntil([&] { return screen.streamFrameAt(kCanvasX, kCanvasY) < 0; }, 30s)) {
        fail("the previous picture stays on the screen");
    }
}

// ---- (1) page loaded to first picture ---------------------------------------

// The reference: what a connection costs without the program: the ticket,
// the control socket, the start message, the video socket and its first
// access unit, decoded with the back-end the program itself picks for this
// stream (FFmpeg's, first by priority), so that both pay the same first
// decode.
struct Bare {
    double total = 0;
    double toSend = 0; // until the server sent frame 0
};

Bare bareConnection() {
    StandInServer server(streamOptions(30));
    server.handToClient();
    const auto start = Clock::now();
    zul::NativeClientServerConnection connection(server.publicHost());
    std::unique_ptr<zul::ZulWebSocket> ctrl(connection.connectCtrlSocket(server.clientId()));
    if (!ctrl) {
        fail("reference: no control socket");
    }
    const std::string message = R"({"session":0,"type":14})";
    ctrl->sendFrame(message.data(), static_cast<int>(message.size()));
    std::unique_ptr<zul::ZulWebSocket> video(connection.connectVideoSocket(server.clientId(), 0));
    if (!video) {
        fail("reference: no video socket");
    }
    video->setReceiveTimeout(30000);
    std::unique_ptr<zul::StreamDecoder> decoder(zul::StreamDecoder::selectDecoder(
        "LibAVH264", 1920, 1080, zul::ZUL_CF_YUV420P, zul::ZulVideoStreamSpec()));
    if (!decoder || !decoder->setupEncoder()) {
        fail("reference: no FFmpeg decoder");
    }
    std::vector<uint8_t> unit(4 << 20);
    for (int i = 0; i < 30; ++i) {
        const int n = video->receiveFrame(unit.data(), static_cast<int>(unit.size()));
        if (n <= 0) {
            fail("reference: the video socket ended");
        }
        zul::VideoFrame* frame = decoder->newVF(zul::ZUL_CF_YUV420P);
        const bool pictured = decoder->decode(unit.data(), n, frame) && frame != nullptr;
        decoder->deleteVF(frame);
        if (pictured) {
            Bare bare;
            bare.total = millis(Clock::now() - start);
            bare.toSend = millis(server.sentFrames(0).front().sent - start);
            return bare;
        }
    }
    fail("reference: no picture from 30 access units");
}

void firstPicture(const zultest::TestXServer& x, const ScreenPixel& screen, int connections) {
    std::vector<double> total;
    std::vector<double> toSend;
    std::vector<double> toScreen;
    std::vector<double> bare;
    std::vector<double> bareToSend;
    std::vector<double> uncovered;
    for (int i = 0; i < connections; ++i) {
        waitForEmptyScreen(screen);
        StandInServer server(streamOptions(30));
        Client client(x, server);
        const Shown shown = waitForFirstPicture(server, client, screen);
        const std::vector<zultest::SentVideoFrame> sent = server.sentFrames(0);
        total.push_back(millis(shown.drawn - shown.loaded));
        uncovered.push_back(shown.uncoveredMs);
        if (!sent.empty()) {
            toSend.push_back(millis(sent.front().sent - shown.loaded));
            toScreen.push_back(millis(shown.drawn - sent.front().sent));
        }
        const Bare reference = bareConnection();
        bare.push_back(reference.total);
        bareToSend.push_back(reference.toSend);
        std::fprintf(stderr, "  connection %d: %.1f ms\n", i + 1, total.back());
    }
    std::printf("(1) Page loaded to first picture drawn, 1920x1080, loopback, %d connections; ms, median "
                "[min..max]\n",
                connections);
    std::printf("  the program, page loaded to picture on screen   %s\n",
                benchSpreadText(benchSpread(total), 1).c_str());
    std::printf("    of which: until the server sends frame 0      %s\n",
                benchSpreadText(benchSpread(toSend), 1).c_str());
    std::printf("    of which: frame 0 sent to picture on screen   %s\n",
                benchSpreadText(benchSpread(toScreen), 1).c_str());
    std::printf("  the desktop showing through the window, longest %s\n",
                benchSpreadText(benchSpread(uncovered), 1).c_str());
    std::printf("  reference: bare connection, first IDR decoded   %s\n",
                benchSpreadText(benchSpread(bare), 1).c_str());
    std::printf("    of which: until the server sends frame 0      %s\n",
                benchSpreadText(benchSpread(bareToSend), 1).c_str());
    std::fflush(stdout);
}

// ---- (2) CPU while showing a 1080p30 stream ---------------------------------

// The back-end alone on the pictures the stand-in sends, in this process:
// percent of one core at 30 pictures a second.
double decodeAlonePercent(const std::string& backEnd) {
    const std::vector<std::string>& units = *recordedStream();
    std::unique_ptr<zul::StreamDecoder> decoder(zul::StreamDecoder::selectDecoder(
        backEnd, 1920, 1080, zul::ZUL_CF_YUV420P, zul::ZulVideoStreamSpec()));
    if (!decoder || !decoder->setupEncoder()) {
        fail("no " + backEnd + " decoder in this process");
    }
    auto cpuNow = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return t.tv_sec + t.tv_nsec / 1e9;
    };
    double used = 0;
    int pictures = 0;
    std::vector<uint8_t> buffer;
    for (size_t i = 0; i < units.size(); ++i) {
        buffer.assign(units[i].begin(), units[i].end());
        zul::VideoFrame* frame = decoder->newVF(zul::ZUL_CF_YUV420P);
        const double before = cpuNow();
        const bool pictured = decoder->decode(buffer.data(), static_cast<int>(buffer.size()), frame);
        // The first pictures warm the decoder up.
        if (i >= 30) {
            used += cpuNow() - before;
            pictures += pictured && frame != nullptr ? 1 : 0;
        }
        decoder->deleteVF(frame);
    }
    return pictures > 0 ? 100.0 * used / pictures * 30 : 0;
}

// The pictures that reach the screen while the CPU use of a process tree is
// measured: every change of the frame number at the canvas's centre is one.
struct Showing {
    CpuShare cpu;
    int shown = 0;
    double seconds = 0;
    double shownFps() const { return seconds > 0 ? shown / seconds : 0; }
    // CPU time of the whole tree per shown picture.
    double msPerPicture() const { return shown > 0 ? cpu.tree / 100.0 * seconds * 1000.0 / shown : 0; }
};

Showing measureShowing(pid_t pid, const ScreenPixel& screen, std::chrono::seconds window) {
    std::atomic<bool> watching{true};
    int shownPictures = 0;
    std::thread watcher([&] {
        int last = -1;
        while (watching.load()) {
            const int frame = screen.streamFrameAt(kCanvasX, kCanvasY);
            if (frame >= 0 && frame != last) {
                shownPictures += last >= 0 ? 1 : 0;
                last = frame;
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    Showing showing;
    const auto start = Clock::now();
    showing.cpu = cpuOver(pid, window);
    showing.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    watching.store(false);
    watcher.join();
    showing.shown = shownPictures;
    return showing;
}

// The program's path on PATH, or "".
std::string onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

// mpv on the same X server, the same bitstream from its file in a 640 x 360
// window where the client's canvas is, OpenGL in software as for the
// client. False when mpv is not installed.
bool mpvShowing(const zultest::TestXServer& x, const ScreenPixel& screen, std::chrono::seconds window,
                Showing& showing) {
    const std::string mpv = onPath("mpv");
    if (mpv.empty()) {
        return false;
    }
    waitForEmptyScreen(screen);
    zultest::TempDir home;
    zultest::BackgroundProgram player(mpv,
                                      {mpv, "--no-config", "--really-quiet", "--vo=gpu", "--gpu-sw=yes",
                                       "--hwdec=no", "--no-audio", "--osc=no", "--osd-level=0",
                                       "--no-input-default-bindings", "--loop-file=inf", "--no-border",
                                       "--geometry=640x360+40+30", ORVALE_BENCH_SOLID_MKV},
                                      x.environment({{"HOME", home.path()}}));
    if (!player.started()) {
        fail("cannot start " + mpv);
    }
    const auto guard = Clock::now() + kStartGuard;
    while (screen.streamFrameAt(kCanvasX, kCanvasY) < 0) {
        if (Clock::now() > guard) {
            fail("no picture from mpv\n" + player.err());
        }
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(3s);
    showing = measureShowing(player.pid(), screen, window);
    return true;
}

void cpuWhileShowing(const zultest::TestXServer& x, const ScreenPixel& screen, std::chrono::seconds window) {
    struct BackEnd {
        const char* title;
        const char* name;
        const char* other;
    };
    const BackEnd backEnds[] = {{"OpenH264", "OpenH264", "LibAVH264"}, {"FFmpeg", "LibAVH264", "OpenH264"}};
    std::printf(
        "(2) CPU while showing a 1920x1080 30 fps stream in a 640x360 picture, %lld s each: percent of "
        "one core (main process / whole process tree), CPU ms of the whole tree per shown picture\n",
        static_cast<long long>(window.count()));
    Showing player;
    const bool havePlayer = mpvShowing(x, screen, window, player);
    if (havePlayer) {
        std::printf("  reference: mpv --vo=gpu --gpu-sw=yes (%4.1f shown)    %6.1f / %6.1f  %6.2f ms\n",
                    player.shownFps(), player.cpu.main, player.cpu.tree, player.msPerPicture());
        std::printf("            by thread, percent of one core: %s\n", busiestThreads(player.cpu).c_str());
    } else {
        std::printf("  reference: mpv not installed (Debian package mpv): its arm is skipped\n");
    }
    std::fflush(stdout);
    for (const BackEnd& b : backEnds) {
        waitForEmptyScreen(screen);
        StandInServer server(streamOptions(30));
        // The decoder setting: the other back-end switched off.
        Client client(x, server,
                      std::string("<config><Client><Decoder><") + b.other + "><enabled>false</enabled></" +
                          b.other + "></Decoder></Client></config>\n");
        waitForFirstPicture(server, client, screen);
        const std::string selected = std::string("Selected decoder '") + b.name + "'";
        if (!zultest::waitUntil([&] { return client.log().find(selected) != std::string::npos; }, 30s)) {
            fail(std::string("the program did not select ") + b.name + "\n" + client.log());
        }
        std::this_thread::sleep_for(3s); // the web engine settles
        const size_t sentBefore = server.sentFrames(0).size();
        const Showing showing = measureShowing(client.pid(), screen, window);
        const double fps = static_cast<double>(server.sentFrames(0).size() - sentBefore) / showing.seconds;
        server.setVideoPaused(0, true);
        std::this_thread::sleep_for(2s);
        const CpuShare idle = cpuOver(client.pid(), window);
        const double alone = decodeAlonePercent(b.name);
        std::printf("  %-9s showing the stream (%4.1f sent, %4.1f shown) %6.1f / %6.1f  %6.2f ms", b.title,
                    fps, showing.shownFps(), showing.cpu.main, showing.cpu.tree, showing.msPerPicture());
        if (havePlayer && player.msPerPicture() > 0) {
            std::printf("  (%.2f x mpv)", showing.msPerPicture() / player.msPerPicture());
        }
        std::printf("\n");
        std::printf("            by thread, percent of one core: %s\n", busiestThreads(showing.cpu).c_str());
        std::printf("  %-9s reference: the same page, stream paused   %6.1f / %6.1f\n", b.title, idle.main,
                    idle.tree);
        std::printf("            by thread, percent of one core: %s\n", busiestThreads(idle).c_str());
        std::printf("  %-9s reference: the back-end alone, 30 fps     %6.1f\n", b.title, alone);
        std::fflush(stdout);
    }
}

// ---- (3) resident memory after many frames ----------------------------------

void memoryAfterFrames(const zultest::TestXServer& x, const ScreenPixel& screen, size_t first,
                       size_t second) {
    waitForEmptyScreen(screen);
    // As fast as the client takes the frames (the sends block on a full
    // socket), so that 10,000 frames take a minute or two, not six.
    StandInServer server(streamOptions(0));
    Client client(x, server);
    waitForFirstPicture(server, client, screen);
    const Memory atFirst = memoryOf(client.pid());
    const auto start = Clock::now();
    std::printf("(3) Resident memory of the client, 1920x1080 stream sent as fast as it is taken; MiB "
                "(main process RSS / whole tree PSS)\n");
    std::printf("  reference: at the first picture                  %7.1f / %7.1f\n", atFirst.rssMiB,
                atFirst.treePssMiB);
    for (size_t frames : {first, second}) {
        if (!server.waitForSentFrames(0, frames, std::chrono::seconds(60 + frames / 10))) {
            fail("the stream stalled before " + std::to_string(frames) + " frames");
        }
        const Memory m = memoryOf(client.pid());
        std::printf("  after %6zu frames (%5.1f s, %5.1f fps)         %7.1f / %7.1f\n", frames,
                    std::chrono::duration<double>(Clock::now() - start).count(),
                    frames / std::chrono::duration<double>(Clock::now() - start).count(), m.rssMiB,
                    m.treePssMiB);
        std::fflush(stdout);
    }
    if (screen.streamFrameAt(kCanvasX, kCanvasY) < 0) {
        fail("the stream is no longer on the screen");
    }
}

} // namespace

namespace {
void run(int connections, std::chrono::seconds window, size_t first, size_t second,
         const std::string& sections);
} // namespace

int main(int argc, char** argv) {
    int connections = 10;
    std::chrono::seconds window = 10s;
    size_t first = 1000;
    size_t second = 10000;
    std::string sections = "123";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--connections" && i + 1 < argc) {
            connections = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--seconds" && i + 1 < argc) {
            window = std::chrono::seconds(std::max(1, std::atoi(argv[++i])));
        } else if (arg == "--frames" && i + 1 < argc &&
                   std::sscanf(argv[++i], "%zu,%zu", &first, &second) == 2) {
        } else if (arg == "--sections" && i + 1 < argc) {
            sections = argv[++i];
        } else {
            std::fprintf(stderr, "usage: bench_whole_program [--connections N] [--seconds S] [--frames A,B] "
                                 "[--sections 123]\n");
            return 2;
        }
    }
    zultest::ScopedSigpipeBlock sigpipe;
    // The in-process references read the application's configuration and
    // log through the client's logger, as the program does.
    zultest::ScopedApplication application;
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_WARNING);
    zul::registerGlobalVariables();
    if (!zul::initLibAv()) {
        std::fprintf(stderr, "bench_whole_program: FFmpeg libraries not found\n");
        return 1;
    }
    try {
        run(connections, window, first, second, sections);
    } catch (const BenchFailure& failure) {
        std::fprintf(stderr, "bench_whole_program: %s\n", failure.what());
        return 1;
    }
    return 0;
}

namespace {

void run(int connections, std::chrono::seconds window, size_t first, size_t second,
         const std::string& sections) {
    zultest::TestXServer x;
    if (!x.running()) {
        fail(x.error());
    }
    ScreenPixel screen(x.screenFile());
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("bench_whole_program: %s on %s, %ld processors, load average %.1f\n", kProgram.c_str(),
                x.display().c_str(), sysconf(_SC_NPROCESSORS_ONLN), load[0]);
    if (sections.find('1') != std::string::npos) {
        firstPicture(x, screen, connections);
    }
    if (sections.find('2') != std::string::npos) {
        cpuWhileShowing(x, screen, window);
    }
    if (sections.find('3') != std::string::npos) {
        memoryAfterFrames(x, screen, first, second);
    }
}

} // namespace
