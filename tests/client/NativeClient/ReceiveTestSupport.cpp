#include "client/NativeClient/ReceiveTestSupport.h"

#include "client/NativeClient/NativeClientEvents.h"

namespace zultest {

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
