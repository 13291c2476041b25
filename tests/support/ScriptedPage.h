// The server's web client as the embedded web view runs it, reduced to what
// the native side sees: a WebSocket to the js-bridge on 127.0.0.1 that
// relays the server's control messages in the order a test scripts, and
// records every frame the bridge sends back (the features message 960,
// warnings 108, ...). Every wait has a deadline.
//
//     zultest::ScriptedPage page(port, "/portal/ws/desktop/c1/" + nonce);
//     page.send(server.clientIdMessage());
//     auto features = page.waitForType(960);
//
// The nonce and the server's cookie, token and host are the test's to hand
// to the native side, as the web view would.
#pragma once

#include <Poco/JSON/Object.h>
#include <Poco/Net/WebSocket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zultest {

class ScriptedPage {
public:
    // Opens the page's socket; throws the library's exception when the
    // bridge refuses it.
    ScriptedPage(uint16_t bridgePort, const std::string& path);
    // Closes the socket (if still open) and ends the reader.
    ~ScriptedPage();
    ScriptedPage(const ScriptedPage&) = delete;
    ScriptedPage& operator=(const ScriptedPage&) = delete;

    // One text frame to the native side; false when it could not be sent.
    bool send(const std::string& text);
    // Every text frame received so far.
    std::vector<std::string> received();
    // The first received frame of that type (waiting for it), or null.
    Poco::JSON::Object::Ptr waitForType(int type,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
    size_t count(int type);
    // Waits until the native side ended the connection.
    bool waitForClosed(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The page goes away: its socket is closed.
    void close();
    // A page that hangs: it stops reading its socket (after the frame it
    // may be reading now), so that what the native side sends backs up;
    // and reads again.
    void stopReading();
    void resumeReading();
    // Bytes that arrived and wait unread in the page's socket.
    int unreadBytes();

private:
    void read();

    std::unique_ptr<Poco::Net::WebSocket> m_socket;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::string> m_frames;
    bool m_closed = false;
    bool m_paused = false;
    bool m_stopping = false;
    std::thread m_reader;
};

} // namespace zultest
