// A third-party WebSocket peer for tests: tests/support/ws_scripted_peer.py
// on Debian's python3-websockets, started as a child process that listens on
// 127.0.0.1 at an ephemeral port, plain or TLS. The request path names one
// scripted case (see the script); the script reports what it saw as JSON
// lines, which waitEvent() hands out.
//
//     zultest::ScriptedWebSocketPeer peer;               // started, port known
//     zul::ZulWebSocket ws(peer.connect("/ping-mid-stream").release(), true, false, "");
//     ... receive on ws ...
//     auto pong = peer.waitEvent("ping-mid-stream", "pong");
//     ASSERT_TRUE(pong);
//
// The destructor ends the script by its pid (SIGTERM, then SIGKILL) and
// collects it; the script also ends itself after a lifetime bound.
#pragma once

#include <Poco/JSON/Object.h>
#include <Poco/Net/WebSocket.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zultest {

using namespace std::chrono_literals;

struct KeyPair;

class ScriptedWebSocketPeer {
public:
    struct Options {
        // TLS with this key pair; clients trust caFile.
        const KeyPair* tls = nullptr;
        std::string caFile;
        // How long the script may take to start and report its port.
        std::chrono::milliseconds startTimeout = 30s;
    };

    // Throws std::runtime_error with the script's output when it does not
    // report its port in time.
    ScriptedWebSocketPeer();
    explicit ScriptedWebSocketPeer(const Options& options);
    ~ScriptedWebSocketPeer();
    ScriptedWebSocketPeer(const ScriptedWebSocketPeer&) = delete;
    ScriptedWebSocketPeer& operator=(const ScriptedWebSocketPeer&) = delete;

    uint16_t port() const { return m_port; }
    bool secure() const { return m_options.tls != nullptr; }

    // A client-side library WebSocket to the case, handshake done (over TLS
    // when the peer is secure); the library's exception when it fails.
    std::unique_ptr<Poco::Net::WebSocket> connect(const std::string& target);

    // The first report of that case and event not handed out before; null
    // at the deadline or when the script has ended without it.
    Poco::JSON::Object::Ptr waitEvent(const std::string& caseName, const std::string& event,
                                      std::chrono::milliseconds timeout = 20s);
    // Everything the script printed so far, for failure messages.
    std::string output() const { return m_output; }

private:
    // Reads what the script printed until the deadline or until a line
    // arrives; false at the deadline or the end of its output.
    bool readMore(std::chrono::steady_clock::time_point deadline);

    Options m_options;
    pid_t m_pid = 0;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::string m_output;
    std::string m_partial;
    struct Report {
        Poco::JSON::Object::Ptr fields;
        bool taken = false;
    };
    std::vector<Report> m_reports;
};

} // namespace zultest
