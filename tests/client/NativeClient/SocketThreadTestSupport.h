// For the tests of the receive and sender threads: loopback WebSocket
// fixtures, owners as the threads see them (the server proxy and a screen
// session, whose names, state words and queues are those of recording
// stand-ins), and a decoder whose queue is never served and can be made
// full.
#pragma once

#include "client/NativeClient/DecoderTestSupport.h"
#include "client/NativeClient/NativeClientReceiveThreads.h"
#include "client/NativeClient/NativeClientSender.h"
#include "common/core/ZulEventThread.h"
#include "common/core/ZulMutex.h"
#include "common/net/ZulWebSocket.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/LoopbackWebSocketPeer.h"
#include "support/standin/StandInServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zultest {

// A control socket over loopback: the suite's scriptable peer on the server
// end, the client end wrapped as the client wraps its sockets; a test
// configuration and the log captured at trace level.
class LoopbackSocketTest : public ::testing::Test {
protected:
    void SetUp() override;
    // Receive time-outs for both kinds of receive thread.
    void setReceiveTimeouts(int initialMs, int regularMs);
    std::vector<std::string> lines(const std::string& needle, int priority = 0) {
        return capture->channel().matching(needle, priority);
    }
    // The peer's PING comes back after everything sent before it was
    // handled: a receive loop handles frames one after the other.
    bool roundTrip();

    ScopedSigpipeBlock sigpipe;
    ScopedConfig config;
    std::unique_ptr<ScopedLogCapture> capture;
    LoopbackWebSocketPeer peer;
    std::shared_ptr<WsPeerConnection> server;
    std::unique_ptr<zul::ZulWebSocket> socket;
};

// The same with a sender thread for the socket, owned by a running
// recording proxy.
class SenderTest : public LoopbackSocketTest {
protected:
    void SetUp() override;
    // A sender bound to the socket, started.
    void startSender(int sendTimeoutMs = zul::NativeClientSenderThread::kSendTimeoutMs);
    void queue(const std::string& json, const std::string& label, bool log = true);
    // Waits until the sender's loop has ended.
    bool ended();

    RecordingProxy owner;
    // Declared last: stopped and deleted before the socket and the owner.
    std::unique_ptr<zul::NativeClientSenderThread> sender;
};

class ProxyOwner : public zul::NativeClientReceiveOwner {
public:
    ProxyOwner() { proxy.markRunning(); }
    std::string receiveOwnerName() override { return proxy.getThreadName(); }
    void receiveOwnerStopping() override { proxy.prepareStopThread(); }
    bool receiveOwnerPost(zul::NativeClientBaseEvent* event) override { return proxy.addEvent(event); }

    RecordingProxy proxy;
};

// A decoder's queue: never served; setLimit(queueSize()) makes it full.
class FakeDecoderQueue : public zul::ZulEventThread {
public:
    FakeDecoderQueue() : ZulEventThread(false) {}
    void work() override {}
    void setLimit(int events);
    // Takes the video frames queued so far, their payloads copied. A frame
    // whose block did not hold a NUL right behind the payload is taken as
    // "<not terminated>".
    std::vector<std::string> takeFrames();
};

class SessionOwner : public zul::NativeClientVideoReceiveOwner {
public:
    explicit SessionOwner(int screen) : m_screen(screen) { session.markRunning(); }
    std::string receiveOwnerName() override { return session.getThreadName(); }
    void receiveOwnerStopping() override { session.prepareStopThread(); }
    bool receiveOwnerPost(zul::NativeClientBaseEvent* event) override { return session.addEvent(event); }
    int receiveScreenId() override { return m_screen; }
    zul::ZulMutex* receiveDecoderMutex() override { return &m_decoderMutex; }
    zul::ZulEventThread* receiveDecoder() override { return m_decoder; }
    zul::ZulEventThread* receiveResyncTarget() override { return &proxy; }

    // As the session does when it replaces its decoder.
    void setDecoder(zul::ZulEventThread* decoder) {
        zul::ZulScopedLock lock(&m_decoderMutex);
        m_decoder = decoder;
    }

    RecordingProxy session; // the session's own queue and state word
    RecordingProxy proxy;   // the session's proxy

private:
    const int m_screen;
    zul::ZulMutex m_decoderMutex;
    zul::ZulEventThread* m_decoder = nullptr; // guarded by m_decoderMutex
};

} // namespace zultest
