/*
 * Runs a private Xvfb, and optionally openbox on it, as children forked and exec'd directly. The
 * constructor learns the display number from a pipe Xvfb writes through -displayfd, then starts
 * the window manager and polls xdotool until it reports desktops. Failures leave a message in
 * m_error rather than throwing. The destructor ends the window manager before the server, each
 * with SIGTERM and then SIGKILL.
 */
#include "support/gui/OwnXServer.h"

#include "support/ProcessHelpers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

namespace zultest {

namespace {

// Starts argv[0] with the environment of this process plus DISPLAY (when
// given); keepFd stays open in the child.
pid_t startChild(const std::vector<std::string>& args, const std::string& display, int keepFd) {
    // argv and the DISPLAY string are built in the parent, before fork.
    std::vector<char*> argv = execArray(args);
    const std::string displayVar = "DISPLAY=" + display;
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    // A forked child inherits the parent's blocked signals, and exec keeps them; clearing the mask
    // lets endChild's SIGTERM reach it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int devNull = open("/dev/null", O_RDWR);
    if (devNull >= 0) {
        dup2(devNull, 0);
        dup2(devNull, 1);
        dup2(devNull, 2);
    }
    // Descriptors 3 to 1023 other than keepFd are closed; for Xvfb keepFd is the pipe end it
    // reports the display on.
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != keepFd) {
            close(fd);
        }
    }
    if (!display.empty()) {
        // Xvfb is started with an empty display, so it keeps whatever DISPLAY this process has.
        putenv(const_cast<char*>(displayVar.c_str()));
    }
    execv(argv[0], argv.data());
    // Reached only when execv fails, for example a missing binary; _exit skips the parent's atexit
    // handlers in the child.
    _exit(127);
}

// pid is set to -1 at the end, so a second call, or a child that was never started, does nothing.
void endChild(pid_t& pid) {
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGTERM);
    int status = 0;
    // If the child is not reaped within ten seconds of SIGTERM, it is killed outright and waited
    // for again.
    if (!reapChild(pid, status, std::chrono::seconds(10))) {
        kill(pid, SIGKILL);
        reapChild(pid, status, std::chrono::seconds(10));
    }
    pid = -1;
}

} // namespace

OwnXServer::OwnXServer(bool withWindowManager, const std::string& screen) {
    int fds[2];
    // On failure no process is started and ok() is false.
    if (pipe(fds) != 0) {
        m_error = "pipe failed";
        return;
    }
    m_xvfb = startChild(
        {"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp",
         "-noreset"},
        "", fds[1]);
    // Closing the parent's write end at once means read returns 0 if Xvfb exits without writing,
    // which ends the loop early.
    close(fds[1]);
    // Xvfb writes the display number once it accepts clients.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // The 200 ms poll timeout lets the 20-second deadline be rechecked.
        if (poll(&p, 1, 200) <= 0) {
            continue;
        }
        char buffer[32];
        const ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        number.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    // Trailing newline and spaces are stripped: "99\n" gives display ":99".
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) {
        number.pop_back();
    }
    if (number.empty()) {
        m_error = "Xvfb did not start";
        return;
    }
    m_display = ":" + number;
    if (withWindowManager) {
        m_windowManager = startChild({"/usr/bin/openbox"}, m_display, -1);
        // The window manager owns the screen once it has set the EWMH
        // check window; xprop is not at hand, so ask xdotool for the
        // desktop count, which openbox publishes.
        const bool up = waitUntil(
            [&] {
                auto run = runProgram("/usr/bin/xdotool", {"xdotool", "get_num_desktops"},
                                      {{"DISPLAY", m_display}}, std::chrono::seconds(10));
                // A run that fails, prints nothing or prints "0\n" counts as not up.
                return run.exitCode == 0 && !run.out.empty() && run.out != "0\n";
            },
            std::chrono::seconds(20));
        // m_windowManager keeps its pid, so the destructor still ends a window manager that never
        // came up.
        if (!up) {
            m_error = "openbox did not start on " + m_display;
        }
    }
}

// The window manager goes first, while its X server is still there.
OwnXServer::~OwnXServer() {
    endChild(m_windowManager);
    endChild(m_xvfb);
}

} // namespace zultest
