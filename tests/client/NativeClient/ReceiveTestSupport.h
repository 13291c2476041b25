// Owners for the receive threads as the threads see them: the server proxy
// and a screen session, whose names, state words and queues are those of
// recording stand-ins, and a decoder whose queue is never served and can be
// made full.
#pragma once

#include "client/NativeClient/DecoderTestSupport.h"
#include "client/NativeClient/NativeClientReceiveThreads.h"
#include "common/core/ZulEventThread.h"
#include "common/core/ZulMutex.h"

#include <string>
#include <vector>

namespace zultest {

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
