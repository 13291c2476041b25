// The events the native client's threads post to each other's queues.
//
// An event is built with a count of 1 and that reference is handed to
// exactly one queue (ZulEventThread::addEvent); the consumer releases it when
// done. What an event carries (a video buffer, a decoded frame, a WebSocket)
// belongs to the event until a consumer takes it out with take...(); an
// event destroyed while it still holds it (refused by a full queue, left in
// a queue at shutdown) releases it. Passing an event on means building a new
// one.
//
// Two classes share the type code 3 (outgoing data frames for the sender
// thread, incoming JSON frames for the proxy and the sessions). Consumers
// therefore reach the class with dynamic_cast and check the result, never
// with a plain cast chosen by the code.
#pragma once

#include "common/core/ZulEventThread.h"
#include "common/net/ZulMessage.h"
#include "common/video/VideoFrame.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace zul {

class ZulWebSocket;

enum class NativeClientEventType : int32_t {
    VideoFrame = 0,
    DecodedVideoFrameEvent = 1,
    DecoderOutOfSyncEvent = 2,
    CtrlFrame = 3,
    ErrorDetected = 4,
    SocketFailed = 5,
    WebSocketConnected = 6,
    ServerDisconnectMsg = 7,
    ScreenSessionFinished = 8,
    ServerSessionFinished = 9,
    ScreenClosedEvent = 10
};

// The log name of a type code; "\"MISSING EVENT NAME, code \" = " and the
// code for a code outside 0 to 10.
std::string nativeClientEventName(int32_t type);

class NativeClientBaseEvent;

// For a consuming loop: writes on the event taken what waitForEvent
// reported, and answers it as a native-client event (null for another
// kind).
NativeClientBaseEvent* markTakenEvent(BaseEvent* event, bool queuedBeforeWait, uint64_t behind);
// The error line for an event a loop does not handle: where (source unit
// and line) and the event's type.
void logUnhandledEvent(const char* sourceUnit, int line, NativeClientBaseEvent* event);

class NativeClientBaseEvent : public BaseEvent {
public:
    // The log name of the event's type.
    virtual std::string toString() const;
    virtual int32_t getType() const;
    int32_t eventTypeCode() const override { return getType(); }

    // Written by the consuming thread when it takes the event: the queue
    // already held events when it began to wait, and how many are behind.
    bool queuedBeforeWait = false;
    uint64_t eventsBehind = 0;

protected:
    explicit NativeClientBaseEvent(NativeClientEventType type, int32_t value = 0);
    ~NativeClientBaseEvent() override = default;

    const int32_t m_type;
    // The screen index of the two classes that carry nothing else.
    const int32_t m_value;
};

// The blocks received video frames travel in: kVideoFrameBufferSize bytes,
// the largest frame and the NUL behind it. The video receive thread takes
// them with newVideoFrameBuffer; the last holder of a frame gives its block
// back with releaseVideoFrameBuffer, never with delete[]. A few released
// blocks are kept and handed out again: a fresh block of that size is a new
// mapping each time, and every page a frame touches in it faults anew.
// Blocks made elsewhere with new[] may be released the same way; they are
// deleted.
constexpr size_t kVideoFrameBufferSize = 33554432 + 1;
// Enough for the frames of a burst in flight between the receive thread and
// the decoder; a kept block holds the pages its largest frame touched.
constexpr int kVideoFrameBuffersKept = 8;
uint8_t* newVideoFrameBuffer();
void releaseVideoFrameBuffer(uint8_t* buffer);
// How many released blocks are kept for reuse (0 keeps none).
void setVideoFrameBufferReuse(int blocks);

// 0: one received video frame, in a block from newVideoFrameBuffer or one
// allocated with new[].
class NativeClientVideoFrameEvent : public NativeClientBaseEvent {
public:
    NativeClientVideoFrameEvent(uint8_t* buffer, int32_t length);
    // The buffer, now the caller's (give it back with
    // releaseVideoFrameBuffer); null once taken.
    uint8_t* takeBuffer();
    int32_t length() const { return m_length; }

protected:
    ~NativeClientVideoFrameEvent() override;

private:
    uint8_t* m_buffer;
    const int32_t m_length;
};

// 1: a decoded picture for the colour-conversion thread.
class NativeClientDecodedVideoFrameEvent : public NativeClientBaseEvent {
public:
    explicit NativeClientDecodedVideoFrameEvent(VideoFrame* frame);
    // The frame, now the caller's (end it with VideoFrame::deleteVideoFrame).
    VideoFrame* takeFrame();

protected:
    ~NativeClientDecodedVideoFrameEvent() override;

private:
    VideoFrame* m_frame;
};

// 2: a decoder lost synchronisation; value = its screen.
class NativeClientDecoderOutOfSyncEvent : public NativeClientBaseEvent {
public:
    explicit NativeClientDecoderOutOfSyncEvent(int32_t screen);
    int32_t screen() const { return m_value; }
};

// 3 (outgoing): a control message to send.
class NativeClientDataFrameEvent : public NativeClientBaseEvent {
public:
    NativeClientDataFrameEvent(std::string json, std::string label, bool log);

    const std::string m_json;
    const std::string m_label;
    const bool m_log;
};

// 3 (incoming): a parsed control message.
class NativeClientJSONDataFrameEvent : public NativeClientBaseEvent {
public:
    // Shares the message's object.
    NativeClientJSONDataFrameEvent(ZulMessage message, std::string label);
    // Parses NUL-terminated JSON text; throws Poco::SyntaxException when it
    // is not a JSON object, so that no event without a message exists.
    NativeClientJSONDataFrameEvent(const char* json, std::string label);
    // The same without the exception: null (the reason logged) when the text
    // is not a JSON object. Producers on a receive loop use this one.
    static NativeClientJSONDataFrameEvent* fromText(const char* json, std::string label);

    ZulMessage m_message;
    const std::string m_label;
};

// 4: an error; screen -1 ends the whole connection.
class NativeClientErrorEvent : public NativeClientBaseEvent {
public:
    NativeClientErrorEvent(std::string message, bool connectionWide, int32_t screen = -1);

    const std::string m_message;
    const bool m_connectionWide;
    const int32_t m_screen;

protected:
    NativeClientErrorEvent(NativeClientEventType type, std::string message, bool connectionWide,
                           int32_t screen);
};

// 5: a socket failed (connection-wide, screen -1).
class NativeClientSocketFailEvent : public NativeClientErrorEvent {
public:
    NativeClientSocketFailEvent(std::string failure, bool flag, bool connectionWide);

    const bool m_flag;
};

// 6: an accepted js-bridge WebSocket and the client id from its path.
class NativeClientWebSocketEvent : public NativeClientBaseEvent {
public:
    NativeClientWebSocketEvent(ZulWebSocket* socket, std::string clientId);
    // The socket, now the caller's; null once taken.
    ZulWebSocket* takeSocket();

    const std::string m_clientId;

protected:
    // A socket still held is closed and deleted.
    ~NativeClientWebSocketEvent() override;

private:
    ZulWebSocket* m_socket;
};

// 7: the server's disconnect text (connection-wide, screen -1), the screen
// its message named (0 when none) and a flag from the message.
class NativeClientServerMessageEvent : public NativeClientErrorEvent {
public:
    NativeClientServerMessageEvent(std::string text, int32_t serverScreen, bool flag);

    const int32_t m_serverScreen;
    const bool m_flag;
};

// 8: a screen session ends; screen -1 when the sender names none.
class NativeClientScreenSessionFinishedEvent : public NativeClientBaseEvent {
public:
    explicit NativeClientScreenSessionFinishedEvent(std::string reason, int32_t screen = -1);

    const std::string m_reason;
    const int32_t m_screen;
};

// 9: a server proxy finished, or ("NativeClientExit", "") the exit request.
class NativeClientServerSessionFinishedEvent : public NativeClientBaseEvent {
public:
    NativeClientServerSessionFinishedEvent(std::string reason, std::string proxyName);

    const std::string m_reason;
    const std::string m_proxyName;
};

// 10: a screen window closed; value = its screen.
class NativeClientScreenClosedEvent : public NativeClientBaseEvent {
public:
    explicit NativeClientScreenClosedEvent(int32_t screen);
    int32_t screen() const { return m_value; }
};

} // namespace zul
