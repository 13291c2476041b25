#include "client/NativeClient/SocketThreadTestSupport.h"

#include "client/NativeClient/NativeClientEvents.h"
#include "support/ProcessHelpers.h"

namespace zultest {

void LoopbackSocketTest::SetUp() {
    capture.reset(new ScopedLogCapture(Poco::Message::PRIO_TRACE));
    auto pair = peer.connectPair("/ws/desktop/native-ctrl/c1");
    ASSERT_TRUE(pair.server);
    server = pair.server;
    socket.reset(new zul::ZulWebSocket(pair.client.release(), true, false, "c1"));
}

void LoopbackSocketTest::setReceiveTimeouts(int initialMs, int regularMs) {
    const std::string values = "<InitialTimeout>" + std::to_string(initialMs) + "</InitialTimeout><Timeout>" +
                               std::to_string(regularMs) + "</Timeout>";
    config.loadXml("user.xml",
                   "<Client><Video>" + values + "</Video><Control>" + values + "</Control></Client>");
}

void SenderTest::SetUp() {
    LoopbackSocketTest::SetUp();
    owner.markRunning();
}

void SenderTest::startSender(int sendTimeoutMs) {
    sender.reset(new zul::NativeClientSenderThread(&owner));
    sender->setSendTimeout(sendTimeoutMs);
    ASSERT_TRUE(sender->addCtrlSocket(socket.get()));
    ASSERT_TRUE(sender->startThread(-1));
}

void SenderTest::queue(const std::string& json, const std::string& label, bool log) {
    ASSERT_TRUE(sender->addEvent(new zul::NativeClientDataFrameEvent(json, label, log)));
}

bool SenderTest::ended() {
    // The sender says stopping before it posts its failure: its work has
    // returned, and with it anything it posts, only once it has finished.
    return waitUntil([&] { return sender->getState() >= zul::ZUL_THREAD_FINISHED; });
}

bool LoopbackSocketTest::roundTrip() {
    server->sendPing("sync");
    WsFrame pong;
    return server->readFrame(pong) && pong.opcode == WsFrame::PONG && pong.payload == "sync";
}

void FakeDecoderQueue::setLimit(int events) {
    zul::ZulScopedLock lock(&m_queueMutex);
    m_maxQueueSize = events;
}

std::vector<std::string> FakeDecoderQueue::takeFrames() {
    std::vector<std::string> frames;
    zul::ZulScopedLock lock(&m_queueMutex);
    while (!m_eventQueue.empty()) {
        zul::BaseEvent* event = m_eventQueue.front();
        m_eventQueue.pop_front();
        if (auto* frame = dynamic_cast<zul::NativeClientVideoFrameEvent*>(event)) {
            uint8_t* buffer = frame->takeBuffer();
            const size_t length = static_cast<size_t>(frame->length());
            frames.push_back(buffer[length] == 0 ? std::string(reinterpret_cast<char*>(buffer), length)
                                                 : std::string("<not terminated>"));
            zul::releaseVideoFrameBuffer(buffer);
        }
        if (event != nullptr) {
            event->release();
        }
    }
    return frames;
}

} // namespace zultest
