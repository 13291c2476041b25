/*
 * Implements the native client's event classes and the pool of video frame blocks that video
 * events carry. Each event keeps its type code, which indexes the name table for logging. Events
 * that own a buffer, a decoded frame or a WebSocket release it in their destructor unless a
 * consumer took it first with take...(), which leaves a null behind. The pool hands out free
 * blocks before allocating new ones, records every block handed out in a set under one mutex, and
 * on release keeps blocks up to the configured count and deletes the rest.
 */
#include "client/NativeClient/NativeClientEvents.h"

#include "common/core/ZulLogger.h"
#include "common/net/ZulWebSocket.h"

#include <Poco/Exception.h>

#include <mutex>
#include <unordered_set>
#include <vector>

namespace zul {

namespace {

// Ordered as NativeClientEventType's values, so a code indexes its own name; a new type needs its
// name at the same position.
const char* const kEventNames[] = {"VideoFrame",
                                   "DecodedVideoFrameEvent",
                                   "DecoderOutOfSyncEvent",
                                   "CtrlFrame",
                                   "ErrorDetected",
                                   "SocketFailed",
                                   "WebSocketConnected",
                                   "ServerDisconnectMsg",
                                   "ScreenSessionFinished",
                                   "ServerSessionFinished",
                                   "ScreenClosedEvent"};

} // namespace

std::string nativeClientEventName(int32_t type) {
    // The bound is the table's entry count, 11, so codes 0 to 10 find a name and -1 or 11 gets the
    // fallback text.
    if (type >= 0 && type < static_cast<int32_t>(sizeof(kEventNames) / sizeof(kEventNames[0]))) {
        return kEventNames[type];
    }
    return "\"MISSING EVENT NAME, code \" = " + std::to_string(type);
}

// dynamic_cast gives null for an event of another class, so the fields are written only on
// native-client events and the caller must check the result.
NativeClientBaseEvent* markTakenEvent(BaseEvent* event, bool queuedBeforeWait, uint64_t behind) {
    auto* nativeEvent = dynamic_cast<NativeClientBaseEvent*>(event);
    if (nativeEvent != nullptr) {
        nativeEvent->queuedBeforeWait = queuedBeforeWait;
        nativeEvent->eventsBehind = behind;
    }
    return nativeEvent;
}

// A null event is allowed; the line then shows "?" for the type.
void logUnhandledEvent(const char* sourceUnit, int line, NativeClientBaseEvent* event) {
    ZulLogger::error(std::string("Received unhandled event in ") + sourceUnit + " at line " +
                     std::to_string(line) + ", value " +
                     (event != nullptr ? std::to_string(event->getType()) : std::string("?")));
}

// Only the out-of-sync and screen-closed events pass a value, their screen; every other class
// leaves it 0.
NativeClientBaseEvent::NativeClientBaseEvent(NativeClientEventType type, int32_t value)
    : m_type(static_cast<int32_t>(type)), m_value(value) {}

std::string NativeClientBaseEvent::toString() const {
    return nativeClientEventName(m_type);
}

int32_t NativeClientBaseEvent::getType() const {
    return m_type;
}

namespace {

// Guards the two block lists below.
std::mutex s_videoBlockMutex;
// Blocks newVideoFrameBuffer handed out and not yet given back; a released
// block that is not here is not one of ours (or not of our size).
std::unordered_set<uint8_t*>& s_videoBlocksOut = *new std::unordered_set<uint8_t*>;
// Like the set above, made with new and never destroyed, so both lists outlive the other statics
// at exit.
std::vector<uint8_t*>& s_videoBlocksFree = *new std::vector<uint8_t*>;
size_t s_videoBlocksKept = kVideoFrameBuffersKept;

} // namespace

// The lock is not held around new[], so a fresh allocation does not stall other threads. A reused
// block still holds its earlier frame's bytes.
uint8_t* newVideoFrameBuffer() {
    uint8_t* block = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_videoBlockMutex);
        if (!s_videoBlocksFree.empty()) {
            block = s_videoBlocksFree.back();
            s_videoBlocksFree.pop_back();
        }
    }
    if (block == nullptr) {
        block = new uint8_t[kVideoFrameBufferSize];
    }
    // Fresh and reused blocks are both recorded, which is how release tells pool blocks from
    // foreign ones.
    std::lock_guard<std::mutex> lock(s_videoBlockMutex);
    s_videoBlocksOut.insert(block);
    return block;
}

void releaseVideoFrameBuffer(uint8_t* buffer) {
    if (buffer == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(s_videoBlockMutex);
        // erase answers 1 only for a recorded block; a block made elsewhere with new[] is deleted.
        // With 8 kept and 8 already free, a ninth released block is deleted too.
        if (s_videoBlocksOut.erase(buffer) == 1 && s_videoBlocksFree.size() < s_videoBlocksKept) {
            s_videoBlocksFree.push_back(buffer);
            return;
        }
    }
    delete[] buffer;
}

// A negative count acts as 0. Surplus free blocks are moved out under the lock and deleted after
// it; blocks still out meet the new limit only when released.
void setVideoFrameBufferReuse(int blocks) {
    std::vector<uint8_t*> surplus;
    {
        std::lock_guard<std::mutex> lock(s_videoBlockMutex);
        s_videoBlocksKept = static_cast<size_t>(blocks > 0 ? blocks : 0);
        while (s_videoBlocksFree.size() > s_videoBlocksKept) {
            surplus.push_back(s_videoBlocksFree.back());
            s_videoBlocksFree.pop_back();
        }
    }
    for (uint8_t* block : surplus) {
        delete[] block;
    }
}

NativeClientVideoFrameEvent::NativeClientVideoFrameEvent(uint8_t* buffer, int32_t length)
    : NativeClientBaseEvent(NativeClientEventType::VideoFrame), m_buffer(buffer), m_length(length) {}

// A taken buffer leaves null here, which release returns on at once.
NativeClientVideoFrameEvent::~NativeClientVideoFrameEvent() {
    releaseVideoFrameBuffer(m_buffer);
}

uint8_t* NativeClientVideoFrameEvent::takeBuffer() {
    uint8_t* buffer = m_buffer;
    m_buffer = nullptr;
    return buffer;
}

NativeClientDecodedVideoFrameEvent::NativeClientDecodedVideoFrameEvent(VideoFrame* frame)
    : NativeClientBaseEvent(NativeClientEventType::DecodedVideoFrameEvent), m_frame(frame) {}

NativeClientDecodedVideoFrameEvent::~NativeClientDecodedVideoFrameEvent() {
    VideoFrame::deleteVideoFrame(m_frame);
}

VideoFrame* NativeClientDecodedVideoFrameEvent::takeFrame() {
    VideoFrame* frame = m_frame;
    m_frame = nullptr;
    return frame;
}

NativeClientDecoderOutOfSyncEvent::NativeClientDecoderOutOfSyncEvent(int32_t screen)
    : NativeClientBaseEvent(NativeClientEventType::DecoderOutOfSyncEvent, screen) {}

NativeClientDataFrameEvent::NativeClientDataFrameEvent(std::string json, std::string label, bool log)
    : NativeClientBaseEvent(NativeClientEventType::CtrlFrame), m_json(std::move(json)),
      m_label(std::move(label)), m_log(log) {}

NativeClientJSONDataFrameEvent::NativeClientJSONDataFrameEvent(ZulMessage message, std::string label)
    : NativeClientBaseEvent(NativeClientEventType::CtrlFrame), m_message(std::move(message)),
      m_label(std::move(label)) {}

// Throwing from the constructor means no event object exists to queue; callers that must not throw
// use fromText.
NativeClientJSONDataFrameEvent::NativeClientJSONDataFrameEvent(const char* json, std::string label)
    : NativeClientBaseEvent(NativeClientEventType::CtrlFrame), m_message(0u), m_label(std::move(label)) {
    if (json == nullptr || !m_message.parse(json)) {
        throw Poco::SyntaxException("Control message is not a JSON object");
    }
}

// Parses into a local message first, so bad text costs only a log line; the sharing constructor
// then takes the parsed message.
NativeClientJSONDataFrameEvent* NativeClientJSONDataFrameEvent::fromText(const char* json,
                                                                         std::string label) {
    ZulMessage message(0u);
    if (json == nullptr || !message.parse(json)) {
        ZulLogger::error(label + ": Control message is not a JSON object, dropped");
        return nullptr;
    }
    return new NativeClientJSONDataFrameEvent(message, std::move(label));
}

// Delegates with type ErrorDetected; the derived classes use the protected constructor to put
// their own code on the same fields.
NativeClientErrorEvent::NativeClientErrorEvent(std::string message, bool connectionWide, int32_t screen)
    : NativeClientErrorEvent(NativeClientEventType::ErrorDetected, std::move(message), connectionWide,
                             screen) {}

NativeClientErrorEvent::NativeClientErrorEvent(NativeClientEventType type, std::string message,
                                               bool connectionWide, int32_t screen)
    : NativeClientBaseEvent(type), m_message(std::move(message)), m_connectionWide(connectionWide),
      m_screen(screen) {}

NativeClientSocketFailEvent::NativeClientSocketFailEvent(std::string failure, bool flag, bool connectionWide)
    : NativeClientErrorEvent(NativeClientEventType::SocketFailed, std::move(failure), connectionWide, -1),
      m_flag(flag) {}

NativeClientWebSocketEvent::NativeClientWebSocketEvent(ZulWebSocket* socket, std::string clientId)
    : NativeClientBaseEvent(NativeClientEventType::WebSocketConnected), m_clientId(std::move(clientId)),
      m_socket(socket) {}

// close may throw; the exception is swallowed so that the delete still runs and nothing escapes
// the destructor.
NativeClientWebSocketEvent::~NativeClientWebSocketEvent() {
    if (m_socket != nullptr) {
        try {
            m_socket->close(false);
        } catch (...) {
            // The descriptor goes with the wrapper either way.
        }
        delete m_socket;
    }
}

ZulWebSocket* NativeClientWebSocketEvent::takeSocket() {
    ZulWebSocket* socket = m_socket;
    m_socket = nullptr;
    return socket;
}

// Always connection-wide with screen -1; the screen the server named is kept apart in
// m_serverScreen.
NativeClientServerMessageEvent::NativeClientServerMessageEvent(std::string text, int32_t serverScreen,
                                                               bool flag)
    : NativeClientErrorEvent(NativeClientEventType::ServerDisconnectMsg, std::move(text), true, -1),
      m_serverScreen(serverScreen), m_flag(flag) {}

NativeClientScreenSessionFinishedEvent::NativeClientScreenSessionFinishedEvent(std::string reason,
                                                                               int32_t screen)
    : NativeClientBaseEvent(NativeClientEventType::ScreenSessionFinished), m_reason(std::move(reason)),
      m_screen(screen) {}

NativeClientServerSessionFinishedEvent::NativeClientServerSessionFinishedEvent(std::string reason,
                                                                               std::string proxyName)
    : NativeClientBaseEvent(NativeClientEventType::ServerSessionFinished), m_reason(std::move(reason)),
      m_proxyName(std::move(proxyName)) {}

NativeClientScreenClosedEvent::NativeClientScreenClosedEvent(int32_t screen)
    : NativeClientBaseEvent(NativeClientEventType::ScreenClosedEvent, screen) {}

} // namespace zul
