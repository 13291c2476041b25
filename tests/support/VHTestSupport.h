// What the USB forwarding tests share: where the stand-ins of the USB
// software are built, a sandbox that runs the stand-in helper "vhproxy" and
// cleans up after it, a scripted socket on the helper's port for frame
// cases that need exact bytes and timing, and the port checks.
//
// Port 7679 is fixed: every test that binds or talks to it carries the
// CTest property RESOURCE_LOCK port7679, and the guards below make sure it
// is free before a test and free again after it.
#pragma once

#include "common/virtualhere/VHWComm.h"
#include "support/ProcessHelpers.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zultest {

// The directory of one build of the test module libVirtualHereServer.so:
// "full", "no-version", "no-logger", "no-vhsinit", "no-vhcexec".
std::string vhModuleDir(const std::string& variant);
// The built stand-in helper program.
std::string vhProxyStandIn();

// Whether a socket listens on 127.0.0.1:7679 or 0.0.0.0:7679.
bool vhPortListening();
// Who listens on port 7679: "held by pid N (name), ..." for a failure
// message.
std::string vhPortHolders();
// Waits until nothing listens on the port.
bool waitVHPortFree(std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Channel limits for a test: each socket operation and the whole reply
// within ms; the connect keeps its own limit.
inline zul::VHChannelLimits vhLimitsOf(int ms) {
    zul::VHChannelLimits limits;
    limits.socketMs = ms;
    limits.replyMs = ms;
    return limits;
}
// Time enough for every answer that comes, on a busy machine.
inline zul::VHChannelLimits generousVHLimits() {
    return vhLimitsOf(static_cast<int>(std::chrono::milliseconds(kHangGuard).count()));
}

// Launch checks (250 ms apart: ten seconds) for the client's launch of a
// helper in tests: a helper built with ThreadSanitizer can take seconds to
// listen on loaded cores, and the product's three checks would then have
// the client relaunch it. Cases about a helper that never answers keep the
// product's three.
constexpr int kPatientLaunchChecks = 40;

// Checks that the port is free when built and waits until it is free again
// when destroyed; a failure is a test failure.
class VHPortGuard {
public:
    VHPortGuard();
    ~VHPortGuard();
    VHPortGuard(const VHPortGuard&) = delete;
    VHPortGuard& operator=(const VHPortGuard&) = delete;
};

// A temporary application directory holding the stand-in helper as
// "vhproxy" (mode 0755), made the client's application directory
// (zul::gAppPath), with a state directory and a scenario file the helper
// reads (VHPROXY_STATE_DIR, VHPROXY_SCENARIO). Every helper that started
// from it (by the test or by the client) is ended by its pid when the
// sandbox goes: SIGTERM, then SIGKILL after 2 s; then the port must be free.
class VHHelperSandbox {
public:
    VHHelperSandbox();
    ~VHHelperSandbox();
    VHHelperSandbox(const VHHelperSandbox&) = delete;
    VHHelperSandbox& operator=(const VHHelperSandbox&) = delete;

    // The application directory, ending with "/", and the helper's path.
    std::string appDir() const { return m_appDir + "/"; }
    std::string helperPath() const { return m_helper; }
    const std::string& stateDir() const { return m_stateDir; }
    const TempDir& temp() const { return m_tmp; }

    // Replaces the scenario (JSON text); the helper reads it per request.
    void setScenario(const std::string& json);
    // Starts a helper detached with "--runService" and waits until it
    // listens; false when it did not come up.
    bool startHelper();
    // Waits until count helpers have started (by anybody) and the port is
    // listening.
    bool waitForStarted(size_t count);
    // Pids of every helper that started, in order.
    std::vector<int> startedPids() const;
    // The pid in the helper's pid file (0 when none).
    int currentPid() const;
    // Whether the process runs the sandbox's helper program.
    bool isHelper(int pid) const;
    // The request texts the helpers received, in order.
    std::vector<std::string> requests() const;
    // Asks the running helper a question of the test's own (type 0, not one
    // the client sends) and waits for its answer. The helper serves one
    // connection at a time in the order they came, so afterwards requests()
    // holds every question asked before, even those whose asker stopped
    // waiting for an answer. False when no answer came.
    bool settle();
    // Ends every helper started from the sandbox and waits for the port.
    void endHelpers();

private:
    VHPortGuard m_guard;
    TempDir m_tmp;
    std::string m_appDir;
    std::string m_stateDir;
    std::string m_helper;
    std::string m_scenario;
};

// A scripted peer on 127.0.0.1:7679 in its own thread. It accepts one
// connection, reads the request frame, then plays its steps; whatever the
// client sends (the request included) is recorded until the client closes
// or the script is stopped.
class VHSocketScript {
public:
    struct Step {
        enum Kind { SEND, PAUSE, CLOSE, HOLD } kind;
        std::string bytes;
        int ms;
    };
    static Step send(const std::string& bytes) { return {Step::SEND, bytes, 0}; }
    // Four bytes of a length in the machine's byte order.
    static Step sendLength(int32_t length);
    // A whole frame: the length and the text.
    static Step sendFrame(const std::string& text);
    static Step pause(int ms) { return {Step::PAUSE, std::string(), ms}; }
    static Step close() { return {Step::CLOSE, std::string(), 0}; }
    // Holds the connection without answering until the client goes.
    static Step hold() { return {Step::HOLD, std::string(), 0}; }

    explicit VHSocketScript(std::vector<Step> steps);
    ~VHSocketScript();
    VHSocketScript(const VHSocketScript&) = delete;
    VHSocketScript& operator=(const VHSocketScript&) = delete;

    bool listening() const { return m_listenFd >= 0; }
    // The bytes the client sent, once its connection has ended.
    std::string received(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    void run();
    // Waits for fd to become readable or the stop signal; false on stop
    // or when timeoutMs passed.
    bool waitReadable(int fd, int timeoutMs);
    bool readSome(int fd, std::string& into);

    VHPortGuard m_guard;
    std::vector<Step> m_steps;
    int m_listenFd = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::mutex m_mutex;     // guards m_received and m_done
    std::string m_received; // guarded by m_mutex
    bool m_done = false;    // guarded by m_mutex
};

// The status reply of a running helper.
std::string vhHelperStatus();
// A device as the helper reports it.
std::string vhHelperDevice(const std::string& address, const std::string& name, int state);
// A device-list reply of the helper; a good one unless an error is given.
std::string vhHelperListReply(const std::vector<std::string>& devices, int errType = 0, int errCode = 0,
                              const std::string& errText = "");
// A helper scenario: the running helper's status, its list replies in turn
// (the last one stays), and extra members.
std::string vhHelperScenario(const std::vector<std::string>& lists, const std::string& extra = "");

} // namespace zultest
