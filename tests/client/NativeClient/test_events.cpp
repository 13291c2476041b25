// Native-client events: type codes and names, and what an event still
// holds when it is destroyed unconsumed.
#include "client/NativeClient/NativeClientEvents.h"
#include "common/net/ZulWebSocket.h"
#include "support/LogCapture.h"
#include "support/LoopbackWebSocketPeer.h"

#include <gtest/gtest.h>

#include <Poco/Exception.h>

#include <atomic>

using namespace zul;

namespace {

TEST(NativeClientEvents, CarryTheirTypeAndName) {
    struct Case {
        NativeClientBaseEvent* event;
        int type;
        const char* name;
    };
    const Case cases[] = {
        {new NativeClientVideoFrameEvent(new uint8_t[4], 4), 0, "VideoFrame"},
        {new NativeClientDecodedVideoFrameEvent(nullptr), 1, "DecodedVideoFrameEvent"},
        {new NativeClientDecoderOutOfSyncEvent(3), 2, "DecoderOutOfSyncEvent"},
        {new NativeClientDataFrameEvent("{}", "label", true), 3, "CtrlFrame"},
        {new NativeClientJSONDataFrameEvent(ZulMessage(5u), "Received"), 3, "CtrlFrame"},
        {new NativeClientErrorEvent("Decoder init failed", false, 2), 4, "ErrorDetected"},
        {new NativeClientSocketFailEvent("gone", true, true), 5, "SocketFailed"},
        {new NativeClientWebSocketEvent(nullptr, "client"), 6, "WebSocketConnected"},
        {new NativeClientServerMessageEvent("bye", 1, true), 7, "ServerDisconnectMsg"},
        {new NativeClientScreenSessionFinishedEvent("", 0), 8, "ScreenSessionFinished"},
        {new NativeClientServerSessionFinishedEvent("NativeClientExit", ""), 9, "ServerSessionFinished"},
        {new NativeClientScreenClosedEvent(1), 10, "ScreenClosedEvent"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.event->getType(), c.type);
        EXPECT_EQ(c.event->toString(), c.name);
        EXPECT_FALSE(c.event->queuedBeforeWait);
        EXPECT_EQ(c.event->eventsBehind, 0u);
        EXPECT_EQ(c.event->referenceCount(), 1);
        c.event->release();
    }
}

TEST(NativeClientEvents, NamesUnknownCodes) {
    EXPECT_EQ(nativeClientEventName(11), "\"MISSING EVENT NAME, code \" = 11");
    EXPECT_EQ(nativeClientEventName(-1), "\"MISSING EVENT NAME, code \" = -1");
    EXPECT_EQ(std::string("\"MISSING EVENT NAME, code \" = ").size(), 30u);
}

TEST(NativeClientEvents, ErrorKindsKeepTheirFields) {
    auto* fail = new NativeClientSocketFailEvent("Socket closed", true, true);
    EXPECT_EQ(fail->m_message, "Socket closed");
    EXPECT_TRUE(fail->m_connectionWide);
    EXPECT_EQ(fail->m_screen, -1);
    EXPECT_TRUE(fail->m_flag);
    fail->release();
    auto* server = new NativeClientServerMessageEvent("Session ended by administrator", 2, true);
    EXPECT_TRUE(server->m_connectionWide);
    EXPECT_EQ(server->m_screen, -1);
    EXPECT_EQ(server->m_serverScreen, 2);
    server->release();
    auto* error = new NativeClientErrorEvent("x", true);
    EXPECT_EQ(error->m_screen, -1);
    error->release();
    auto* closed = new NativeClientScreenClosedEvent(4);
    EXPECT_EQ(closed->screen(), 4);
    closed->release();
}

// Two classes share code 3: the class, not the code, tells them apart.
TEST(NativeClientEvents, SharedCodeIsToldApartByClass) {
    NativeClientBaseEvent* outgoing = new NativeClientDataFrameEvent("{\"type\":2}", "keyEvent", false);
    EXPECT_EQ(dynamic_cast<NativeClientJSONDataFrameEvent*>(outgoing), nullptr);
    ASSERT_NE(dynamic_cast<NativeClientDataFrameEvent*>(outgoing), nullptr);
    outgoing->release();
}

TEST(NativeClientEvents, JsonFramesNeedAJsonObject) {
    zultest::ScopedLogCapture capture;
    auto* event = new NativeClientJSONDataFrameEvent("{\"type\":102,\"session\":1}", "Received");
    EXPECT_EQ(event->m_message.getIntValue("session"), 1);
    EXPECT_EQ(event->m_label, "Received");
    event->release();
    EXPECT_THROW(NativeClientJSONDataFrameEvent("[1,2]", "Received"), Poco::SyntaxException);
    EXPECT_THROW(NativeClientJSONDataFrameEvent(nullptr, "Received"), Poco::SyntaxException);
    EXPECT_EQ(NativeClientJSONDataFrameEvent::fromText("not json", "Received"), nullptr);
    EXPECT_TRUE(capture.channel().contains("Received: Control message is not a JSON object, dropped",
                                           Poco::Message::PRIO_ERROR));
    NativeClientJSONDataFrameEvent* made =
        NativeClientJSONDataFrameEvent::fromText("{\"type\":12}", "Received");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->m_message.getMsgType(), 12);
    made->release();
}

// A frame allocator that counts what comes back.
class CountingAllocator : public VideoFrameAllocator {
public:
    VideoFrame* allocFrame(ZulColorFormat format) override {
        VideoFrame* f = s_decodedFrameAllocator.allocFrame(format);
        f->allocator = this;
        return f;
    }
    VideoFrame* allocFrame(ZulColorFormat format, int, int) override { return allocFrame(format); }
    void freeFrame(VideoFrame*& frame) override {
        ++freed;
        frame->allocator = &s_decodedFrameAllocator;
        s_decodedFrameAllocator.freeFrame(frame);
    }
    std::atomic<int> freed{0};
};

// A thread that never takes its events: its queue fills up.
class IdleThread : public ZulEventThread {
public:
    IdleThread() : ZulEventThread(false) {}
    void work() override {}
};

// What an unconsumed event holds goes back when the event dies: refused by
// a full queue, or left in a queue. What a consumer took stays the
// consumer's.
TEST(NativeClientEvents, UnconsumedPayloadIsReleased) {
    CountingAllocator allocator;
    {
        IdleThread thread;
        for (int i = 0; i < ZulEventThread::kMaxQueueSize; ++i) {
            ASSERT_TRUE(thread.addEvent(new NativeClientVideoFrameEvent(new uint8_t[64], 64)));
        }
        // Refused: released at once, its buffer with it (AddressSanitizer
        // reports a leak otherwise).
        EXPECT_FALSE(thread.addEvent(new NativeClientVideoFrameEvent(new uint8_t[64], 64)));
        EXPECT_FALSE(thread.addEvent(new NativeClientDecodedVideoFrameEvent(allocator.allocFrame(0))));
        EXPECT_EQ(allocator.freed, 1);
    }
    auto* decoded = new NativeClientDecodedVideoFrameEvent(allocator.allocFrame(0));
    VideoFrame* taken = decoded->takeFrame();
    decoded->release();
    EXPECT_EQ(allocator.freed, 1);
    EXPECT_NE(taken, nullptr);
    VideoFrame::deleteVideoFrame(taken);
    EXPECT_EQ(allocator.freed, 2);

    auto* video = new NativeClientVideoFrameEvent(new uint8_t[16], 16);
    uint8_t* buffer = video->takeBuffer();
    EXPECT_EQ(video->takeBuffer(), nullptr);
    EXPECT_EQ(video->length(), 16);
    video->release();
    delete[] buffer;
}

// A WebSocket event that nobody takes closes its socket: the peer sees the
// connection end.
TEST(NativeClientEvents, RefusedWebSocketEventClosesItsSocket) {
    zultest::LoopbackWebSocketPeer peer;
    zultest::LoopbackWebSocketPeer::Pair pair = peer.connectPair("/ws/bridge");
    ASSERT_NE(pair.server, nullptr);
    pair.server->setBehaviour(zultest::WsPeerBehaviour{false, true, false});
    auto* socket = new ZulWebSocket(pair.client.release(), false, false, "bridge");
    IdleThread thread;
    for (int i = 0; i < ZulEventThread::kMaxQueueSize; ++i) {
        ASSERT_TRUE(thread.addEvent(new NativeClientScreenClosedEvent(i)));
    }
    EXPECT_FALSE(thread.addEvent(new NativeClientWebSocketEvent(socket, "client-1")));
    zultest::WsFrame frame;
    ASSERT_TRUE(pair.server->readFrame(frame));
    EXPECT_EQ(frame.opcode, zultest::WsFrame::CLOSE);
    EXPECT_TRUE(pair.server->waitForEnd());
}

} // namespace

namespace {

// Video blocks go round: a released block comes back to the receive thread
// instead of a fresh mapping, a few at most are kept, and a block that is
// not one of them (a smaller one made with new[]) is never handed out.
TEST(VideoFrameBuffers, ReleasedBlocksAreReusedAndForeignOnesNever) {
    setVideoFrameBufferReuse(2);
    uint8_t* first = newVideoFrameBuffer();
    uint8_t* second = newVideoFrameBuffer();
    uint8_t* third = newVideoFrameBuffer();
    first[kVideoFrameBufferSize - 1] = 1;
    releaseVideoFrameBuffer(first);
    releaseVideoFrameBuffer(second);
    releaseVideoFrameBuffer(third); // one more than is kept
    auto* foreign = new uint8_t[16];
    releaseVideoFrameBuffer(foreign);
    releaseVideoFrameBuffer(nullptr);

    uint8_t* again = newVideoFrameBuffer();
    uint8_t* againToo = newVideoFrameBuffer();
    EXPECT_TRUE((again == first && againToo == second) || (again == second && againToo == first));
    uint8_t* fresh = newVideoFrameBuffer();
    EXPECT_NE(fresh, foreign);
    // The whole block is usable (the sanitizer build checks the bounds).
    fresh[kVideoFrameBufferSize - 1] = 2;

    // An event releases the block it still holds the same way.
    auto* event = new NativeClientVideoFrameEvent(fresh, 4);
    event->release();
    releaseVideoFrameBuffer(again);
    setVideoFrameBufferReuse(0);
    releaseVideoFrameBuffer(againToo);
}

} // namespace
