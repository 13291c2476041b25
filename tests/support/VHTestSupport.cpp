/*
 * Supports tests of code that talks to a helper on loopback port kPort. It checks and reports who
 * holds that port, and provides a sandbox that copies the vhProxyStandIn program into a temporary
 * app directory and starts, queries and ends copies of it. It also provides a scripted server that
 * takes the port itself and plays steps on one connection, plus JSON builders for scenarios and
 * replies. The sandbox writes the scenario file and reads started.log, vhproxy.pid and
 * requests.log from its state directory. Messages on the port are a 4-byte length in host byte
 * order followed by JSON text.
 */
#include "support/VHTestSupport.h"

#include "common/system/ZulExternalCmd.h"
#include "common/system/ZulFileAccess.h"
#include "platform/Platform.h"
#include "platform/TcpTable.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#ifndef ORVALE_VH_MODULE_DIR
// An empty default keeps the build working when the macro is undefined; vhModuleDir then returns
// "/" plus the variant.
#define ORVALE_VH_MODULE_DIR ""
#endif
#ifndef ORVALE_VH_PROXY_STAND_IN
#define ORVALE_VH_PROXY_STAND_IN ""
#endif

namespace zultest {

namespace {

constexpr uint16_t kPort = 7679;
// Longest single wait for a socket to become readable, used by settle and by the script.
constexpr int kScriptWaitMs = 20000;

} // namespace

std::string vhModuleDir(const std::string& variant) {
    return std::string(ORVALE_VH_MODULE_DIR) + "/" + variant;
}

std::string vhProxyStandIn() {
    return ORVALE_VH_PROXY_STAND_IN;
}

bool vhPortListening() {
    std::vector<zul::platform::TcpListener> listeners;
    zul::platform::readTcpListeners(listeners);
    for (const zul::platform::TcpListener& l : listeners) {
        if (l.port == kPort && (zul::platform::isLoopback(l) || zul::platform::isAnyAddress(l))) {
            return true;
        }
    }
    return false;
}

std::string vhPortHolders() {
    // The listening sockets' inodes (/proc/net/tcp: local address, state
    // 0A = listening, inode in the tenth column), then the processes that
    // hold one of them open.
    std::vector<std::string> inodes;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char portHex[8];
    // Local addresses end in the port as four upper-case hex digits, for example 7679 gives
    // ":1DFF".
    std::snprintf(portHex, sizeof(portHex), ":%04X", kPort);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // The header line parses, but it fails the state test and is skipped.
        if (fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                inode &&
            state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, portHex) == 0) {
            inodes.push_back("socket:[" + inode + "]");
        }
    }
    if (inodes.empty()) {
        return "no listener found";
    }
    std::string holders;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return "held by a process that cannot be named (/proc unreadable)";
    }
    // Only numeric entries are processes. Those whose fd directory cannot be opened are skipped.
    while (dirent* entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string fdDir = "/proc/" + pid + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (fds == nullptr) {
            continue;
        }
        bool holds = false;
        while (dirent* fd = readdir(fds)) {
            char target[64];
            // readlink does not terminate its result, so the null is added by hand before
            // comparing with the socket:[inode] strings.
            ssize_t n = readlink((fdDir + "/" + fd->d_name).c_str(), target, sizeof(target) - 1);
            if (n > 0) {
                target[n] = '\0';
                for (const std::string& inode : inodes) {
                    holds = holds || inode == target;
                }
            }
        }
        closedir(fds);
        if (holds) {
            std::ifstream comm("/proc/" + pid + "/comm");
            std::string name;
            std::getline(comm, name);
            holders += (holders.empty() ? "" : ", ") + std::string("pid ") + pid + " (" + name + ")";
        }
    }
    closedir(proc);
    return holders.empty() ? "held by a process not visible here" : "held by " + holders;
}

bool waitVHPortFree(std::chrono::milliseconds timeout) {
    return waitUntil([] { return !vhPortListening(); }, timeout);
}

// EXPECT rather than ASSERT: a taken port is reported with its holders, but the test still runs.
VHPortGuard::VHPortGuard() {
    EXPECT_TRUE(waitVHPortFree()) << "port 7679 is taken before the test: " << vhPortHolders();
}

VHPortGuard::~VHPortGuard() {
    EXPECT_TRUE(waitVHPortFree()) << "something still listens on port 7679 after the test: "
                                  << vhPortHolders();
}

// ---- VHHelperSandbox ------------------------------------------------------------

VHHelperSandbox::VHHelperSandbox() {
    chmod(m_tmp.path().c_str(), 0755);
    m_appDir = m_tmp.makeDir("app");
    chmod(m_appDir.c_str(), 0755);
    m_stateDir = m_tmp.makeDir("state");
    m_helper = copyProgram(vhProxyStandIn(), m_appDir, "vhproxy", 0755);
    m_scenario = m_stateDir + "/scenario.json";
    // Points the global app path at the copy's directory with a trailing slash; the destructor
    // clears it.
    zul::gAppPath = m_appDir + "/";
    // Overwrites any earlier values; the destructor unsets both.
    setenv("VHPROXY_STATE_DIR", m_stateDir.c_str(), 1);
    setenv("VHPROXY_SCENARIO", m_scenario.c_str(), 1);
}

VHHelperSandbox::~VHHelperSandbox() {
    // Runs in the body, before m_tmp is destroyed, so helpers end while their directories still
    // exist.
    endHelpers();
    zul::gAppPath.clear();
    unsetenv("VHPROXY_STATE_DIR");
    unsetenv("VHPROXY_SCENARIO");
}

void VHHelperSandbox::setScenario(const std::string& json) {
    // Whole or not at all: a helper may read it at any moment.
    writeFile(m_scenario + ".part", json);
    // rename within one directory replaces the file in one step, so a reader sees either the old
    // or the new whole scenario.
    std::rename((m_scenario + ".part").c_str(), m_scenario.c_str());
}

bool VHHelperSandbox::startHelper() {
    // Counted before launching, so that an earlier start is not taken for this one. Success needs
    // one more pid and a listening port.
    size_t before = startedPids().size();
    if (!zul::ZulExternalCmd::runCommandBackground("test", m_helper, {"--runService"})) {
        return false;
    }
    return waitForStarted(before + 1);
}

bool VHHelperSandbox::waitForStarted(size_t count) {
    return waitUntil([&] { return startedPids().size() >= count && vhPortListening(); });
}

std::vector<int> VHHelperSandbox::startedPids() const {
    std::vector<int> pids;
    // Lines that are not a positive number give nothing.
    for (const std::string& line : splitLines(readFile(m_stateDir + "/started.log"))) {
        int pid = std::atoi(line.c_str());
        if (pid > 0) {
            pids.push_back(pid);
        }
    }
    return pids;
}

int VHHelperSandbox::currentPid() const {
    // 0 when the file holds no number.
    return std::atoi(readFile(m_stateDir + "/vhproxy.pid").c_str());
}

bool VHHelperSandbox::isHelper(int pid) const {
    std::string exe = zul::platform::processExecutablePath(pid);
    // Also accepts the form Linux shows for a running process whose program file was removed.
    return exe == m_helper || exe == m_helper + " (deleted)";
}

std::vector<std::string> VHHelperSandbox::requests() const {
    return splitLines(readFile(m_stateDir + "/requests.log"));
}

// Succeeds only when the helper answers, not merely listens. The 10-byte question becomes a
// 14-byte frame, and the wait ends once at least 5 bytes came back.
bool VHHelperSandbox::settle() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string question = R"({"type":0})";
    const int32_t length = static_cast<int32_t>(question.size());
    std::string frame(reinterpret_cast<const char*>(&length), sizeof(length));
    frame += question;
    bool answered = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                    send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    // The length word and at least one byte of the answer.
    std::string reply;
    while (answered && reply.size() < sizeof(length) + 1) {
        struct pollfd pfd = {fd, POLLIN, 0};
        char buffer[256];
        // A timeout, an error or a closed connection each end the wait as a failure.
        ssize_t n = poll(&pfd, 1, kScriptWaitMs) > 0 ? recv(fd, buffer, sizeof(buffer), 0) : -1;
        answered = n > 0;
        if (answered) {
            reply.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    return answered;
}

void VHHelperSandbox::endHelpers() {
    for (int pid : startedPids()) {
        // The handle pins the process before we look at it, so the signal
        // can only reach the helper we checked.
        zul::platform::ProcessHandle handle(pid);
        if (!isHelper(pid)) {
            continue;
        }
        // SIGTERM first, with two seconds to end, then SIGKILL, then the default wait.
        handle.sendSignal(SIGTERM);
        if (!waitUntil([&] { return !isHelper(pid); }, std::chrono::seconds(2))) {
            handle.sendSignal(SIGKILL);
            EXPECT_TRUE(waitUntil([&] { return !isHelper(pid); })) << "helper " << pid << " did not end";
        }
    }
    EXPECT_TRUE(waitVHPortFree()) << "the helpers' port is still taken";
}

// ---- VHSocketScript ---------------------------------------------------------------

VHSocketScript::Step VHSocketScript::sendLength(int32_t length) {
    // Host byte order, matching settle's frame and the length run reads from the request.
    std::string bytes(4, '\0');
    std::memcpy(&bytes[0], &length, 4);
    return send(bytes);
}

// One SEND step carries both the length word and the text, so they go out in the same send loop.
VHSocketScript::Step VHSocketScript::sendFrame(const std::string& text) {
    Step step = sendLength(static_cast<int32_t>(text.size()));
    step.bytes += text;
    return step;
}

VHSocketScript::VHSocketScript(std::vector<Step> steps) : m_steps(std::move(steps)) {
    if (pipe2(m_wake, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // SO_REUSEADDR lets the bind succeed while earlier connections on the port linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, 4) != 0) {
        ADD_FAILURE() << "can't listen on 127.0.0.1:7679: " << std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        // Marking done lets received return at once instead of waiting out its timeout.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done = true;
        return;
    }
    m_listenFd = fd;
    m_thread = std::thread([this] { run(); });
}

VHSocketScript::~VHSocketScript() {
    // The byte is never read, so every later waitReadable in run, pauses included, returns false
    // at once and the join does not wait out the timeouts.
    if (m_wake[1] >= 0) {
        ssize_t rc = write(m_wake[1], "x", 1);
        (void)rc;
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    for (int fd : {m_listenFd, m_wake[0], m_wake[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// False on timeout, error or wake. With fd -1, poll ignores that entry, which makes this a sleep
// that the wake pipe can cut short, as PAUSE uses it.
bool VHSocketScript::waitReadable(int fd, int timeoutMs) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    for (;;) {
        int rc = poll(fds, 2, timeoutMs);
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0 || fds[1].revents != 0) {
            return false;
        }
        return fds[0].revents != 0;
    }
}

// Every byte read is also added to m_received, which received returns.
bool VHSocketScript::readSome(int fd, std::string& into) {
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) {
        return false;
    }
    into.append(buffer, static_cast<size_t>(n));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.append(buffer, static_cast<size_t>(n));
    return true;
}

void VHSocketScript::run() {
    int conn = -1;
    if (waitReadable(m_listenFd, kScriptWaitMs)) {
        conn = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (conn >= 0) {
        // The request frame first, so the steps answer it.
        std::string request;
        bool open = true;
        // Reads until the 4-byte length is in, then until the whole body is. Extra bytes read past
        // the body are already recorded.
        while (open && request.size() < 4 && waitReadable(conn, kScriptWaitMs)) {
            open = readSome(conn, request);
        }
        int32_t length = 0;
        if (request.size() >= 4) {
            std::memcpy(&length, request.data(), 4);
        }
        while (open && length > 0 && request.size() < 4 + static_cast<size_t>(length) &&
               waitReadable(conn, kScriptWaitMs)) {
            open = readSome(conn, request);
        }
        for (const Step& step : m_steps) {
            if (step.kind == Step::SEND && conn >= 0) {
                size_t sent = 0;
                while (sent < step.bytes.size()) {
                    ssize_t n =
                        ::send(conn, step.bytes.data() + sent, step.bytes.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) {
                        break;
                    }
                    sent += static_cast<size_t>(n);
                }
            } else if (step.kind == Step::PAUSE) {
                waitReadable(-1, step.ms);
            } else if (step.kind == Step::CLOSE && conn >= 0) {
                shutdown(conn, SHUT_RDWR);
                ::close(conn);
                conn = -1;
            } else if (step.kind == Step::HOLD && conn >= 0) {
                // Keeps reading until the client closes, an error occurs or a wait runs out.
                std::string rest;
                while (waitReadable(conn, kScriptWaitMs) && readSome(conn, rest)) {
                }
            }
        }
        // Whatever else the client sends, until it closes.
        std::string rest;
        while (conn >= 0 && waitReadable(conn, kScriptWaitMs) && readSome(conn, rest)) {
        }
        if (conn >= 0) {
            ::close(conn);
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_done = true;
}

// Waits up to timeout for run to finish, then returns whatever arrived either way; running out of
// time is not reported.
std::string VHSocketScript::received(std::chrono::milliseconds timeout) {
    waitUntil(
        [this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_done;
        },
        timeout);
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

std::string vhHelperStatus() {
    return R"({"VHSvrRunning":1,"VHSvrService":1,"VHProxyVersion":"14.0.0","VHSvrName":"vhproxy-test"})";
}

// The address appears twice: for example address "1-2" gives VHDevAddress "1-2" and VHDevPath
// "/usb/1-2".
std::string vhHelperDevice(const std::string& address, const std::string& name, int state) {
    return R"({"VHDevAddress":")" + address + R"(","VHDevPrettyName":")" + name + R"(","VHDevState":)" +
           std::to_string(state) + R"(,"VHDevVendorId":1133,"VHDevProductId":50475,"VHDevPath":"/usb/)" +
           address + R"("})";
}

namespace {

// Comma-separated with no brackets, for example {"a","b"} gives "a,b".
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        out += (out.empty() ? "" : ",") + item;
    }
    return out;
}

} // namespace

std::string vhHelperListReply(const std::vector<std::string>& devices, int errType, int errCode,
                              const std::string& errText) {
    // Items are inserted as they are, so each device must already be a JSON object, such as the
    // output of vhHelperDevice.
    return R"({"VHDevList":[)" + joined(devices) + R"(],"VHErrType":)" + std::to_string(errType) +
           R"(,"VHErrCode":)" + std::to_string(errCode) + R"(,"VHErrMsg":")" + errText + R"("})";
}

std::string vhHelperScenario(const std::vector<std::string>& lists, const std::string& extra) {
    // extra is inserted as it is after a comma, so it must be one or more "key":value members;
    // when empty, it is left out.
    return R"({"status":)" + vhHelperStatus() + R"(,"deviceLists":[)" + joined(lists) + "]" +
           (extra.empty() ? "" : "," + extra) + "}";
}

} // namespace zultest
