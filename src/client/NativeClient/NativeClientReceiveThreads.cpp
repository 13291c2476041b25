/*
 * Implements the receive loop shared by the bridge and video receive threads, and the frame
 * handling and end notices of the two variants. work() gets one receive block, waits with the
 * initial time-out until the first frame, then with the regular one, writes a NUL behind each
 * frame and passes it to handleFrame. A negative receive result or any exception other than a
 * time-out ends the loop; when no stop was requested, the owner's state word is first set to
 * stopping. After the loop the end notice is posted and the block is freed. The control variant
 * posts each frame, parsed, to the proxy, while the video variant passes the block itself to the
 * session's decoder and receives on into a fresh one.
 */
#include "client/NativeClient/NativeClientReceiveThreads.h"

#include "common/core/ZulCompToken.h"
#include "common/core/ZulEventThread.h"
#include "common/core/ZulLogger.h"
#include "common/net/ZulMessage.h"

#include <Poco/Exception.h>

#include <cerrno>
#include <cstring>

namespace zul {

namespace {

// The source number in the checkpoint word of the receive threads.
constexpr int32_t kCheckpointFile = 61;

// Records this file's source number and the line where the macro is expanded, before and after
// each blocking step.
#define RECEIVE_CHECKPOINT() setCheckpoint(kCheckpointFile, __LINE__)

bool debugOn() {
    return ZulLogger::debugOn(ZulLogger::m_zulPocoLogger);
}

} // namespace

// Start values: video 6000 for the first frame and 2000 after it, control 4000 and then 3000; both
// have open bounds.
NativeClientBaseReceiveThread::NativeClientBaseReceiveThread(bool video)
    : m_initialTimeout(new ConfigIntValue(
          video ? "Client.Video.InitialTimeout" : "Client.Control.InitialTimeout", video ? 6000 : 4000,
          ConfigEntry::NO_BOUND, ConfigEntry::NO_BOUND, 1, ZUL_COMP_SMGNT)),
      m_timeout(new ConfigIntValue(video ? "Client.Video.Timeout" : "Client.Control.Timeout",
                                   video ? 2000 : 3000, ConfigEntry::NO_BOUND, ConfigEntry::NO_BOUND, 1,
                                   ZUL_COMP_SMGNT)) {}

NativeClientBaseReceiveThread::~NativeClientBaseReceiveThread() = default;

uint8_t* NativeClientBaseReceiveThread::newReceiveBuffer() {
    return newVideoFrameBuffer();
}

void NativeClientBaseReceiveThread::freeReceiveBuffer(uint8_t* buffer) {
    releaseVideoFrameBuffer(buffer);
}

bool NativeClientBaseReceiveThread::addSocket(ZulWebSocket* socket) {
    const std::string name = getThreadName();
    if (socket == nullptr) {
        ZulLogger::error(name + ": Socket not defined");
        return false;
    }
    if (m_webSocket != nullptr) {
        ZulLogger::error(name + ": Socket already there, (" + m_webSocket->getName() + ")");
        return false;
    }
    m_webSocket = socket;
    m_peerAddress = socket->getAddress();
    ZulLogger::debugTagged(ZUL_COMP_SMGNT,
                           name + ": Added socket to " + m_peerAddress + " (" + socket->getName() + ")");
    return true;
}

void NativeClientBaseReceiveThread::ownerLostSocket() {
    // A stop the owner asked for needs no notice, since the owner is already ending.
    if (!m_stopRequested.load()) {
        sendControlingThreadShutdown();
    }
}

void NativeClientBaseReceiveThread::work() {
    const std::string name = getThreadName();
    uint8_t* buffer = nullptr;
    // Only bad_alloc is caught here; it leaves buffer null, which makes ready false below.
    try {
        buffer = newReceiveBuffer();
    } catch (const std::bad_alloc&) {
        ZulLogger::critical(name + ": Can't allocate the receive buffer");
    }
    setThreadMaxOSPriority();
    bool ready = buffer != nullptr && m_webSocket != nullptr;
    if (ready) {
        try {
            m_webSocket->setReceiveTimeout(m_initialTimeout->get());
        } catch (const Poco::Exception& e) {
            ZulLogger::error(name + ": caught: exception on socket '" + e.displayText() + "'");
            ready = false;
        }
    }
    // Storing stopping keeps the loop body from running, yet the end notice below is still posted.
    if (!ready) {
        // Nothing can be received: the owner must not wait for frames.
        ownerLostSocket();
        m_state.store(ZUL_THREAD_STOPPING);
    }
    bool firstFrame = true;

    while (isRunningState()) {
        try {
            RECEIVE_CHECKPOINT();
            const int result = m_webSocket->receiveFrame(buffer, kMaxFrameLength);
            RECEIVE_CHECKPOINT();
            if (result > 0) {
                // count is the value after the increment, so the first frame is 1; with an
                // interval of 120 the debug line appears at frames 120, 240 and so on.
                const uint32_t count = m_frameCount.fetch_add(1) + 1;
                // The longer initial time-out covers only the wait for the first frame; after it,
                // every receive uses m_timeout.
                if (firstFrame) {
                    firstFrame = false;
                    m_webSocket->setReceiveTimeout(m_timeout->get());
                }
                if (count % kFrameLogInterval == 0 && debugOn()) {
                    ZulLogger::debug(name + "; Received frame @ no " + std::to_string(count));
                }
                // result is at most kMaxFrameLength, so this writes into the block's one extra
                // byte, and the frame text can be read as a C string.
                buffer[result] = 0;
                // handleFrame takes buffer by reference; the video variant swaps in a fresh block,
                // so the next receive never overwrites a frame the decoder still holds. A result
                // of 0 takes neither branch and the loop simply receives again.
                handleFrame(buffer, result);
            } else if (result < 0) {
                RECEIVE_CHECKPOINT();
                if (!m_stopRequested.load()) {
                    sendControlingThreadShutdown();
                    if (debugOn()) {
                        ZulLogger::debug(name + ": Control connection closed, (" + m_webSocket->getName() +
                                         ")");
                    }
                }
                m_state.store(ZUL_THREAD_STOPPING);
            }
        } catch (const Poco::TimeoutException&) {
            RECEIVE_CHECKPOINT();
            if (debugOn()) {
                ZulLogger::debug(name + ": Timeout");
            }
        } catch (const Poco::Exception& e) {
            RECEIVE_CHECKPOINT();
            if (!m_stopRequested.load()) {
                ZulLogger::error(name + ": caught: exception on socket '" + e.displayText() + "'");
                sendControlingThreadShutdown();
            }
            m_state.store(ZUL_THREAD_STOPPING);
        } catch (...) {
            RECEIVE_CHECKPOINT();
            if (!m_stopRequested.load()) {
                ZulLogger::error(name + ": ClientProxy caught: unexpected exception on Data Socket '" +
                                 std::strerror(errno) + "'");
                sendControlingThreadShutdown();
            }
            m_state.store(ZUL_THREAD_STOPPING);
        }
    }

    RECEIVE_CHECKPOINT();
    sendThreadIsShutdown();
    freeReceiveBuffer(buffer);
}

// ---- Control variant ---------------------------------------------------------

NativeClientCtrlReceiveThread::NativeClientCtrlReceiveThread(NativeClientReceiveOwner* proxy,
                                                             const std::string& nameSuffix)
    : NativeClientBaseReceiveThread(false), m_proxy(proxy) {
    setThreadName(proxy->receiveOwnerName() + nameSuffix);
    if (debugOn()) {
        ZulLogger::debug(getThreadName() + ": created");
    }
}

NativeClientCtrlReceiveThread::~NativeClientCtrlReceiveThread() {
    stopThread();
}

int NativeClientCtrlReceiveThread::handleFrame(uint8_t*& buffer, int length) {
    ZulMessage message(0u);
    // Relies on the NUL the loop wrote at buffer[length].
    if (!message.parse(reinterpret_cast<const char*>(buffer))) {
        // One bad frame from the page must not cut the page off: nobody
        // would read its socket any more.
        ZulLogger::error(getThreadName() + ": Skipped a control frame of " + std::to_string(length) +
                         " bytes that is not a JSON object");
        return 0;
    }
    // The return value is not checked: the proxy's queue takes the event's reference even when it
    // refuses it.
    m_proxy->receiveOwnerPost(new NativeClientJSONDataFrameEvent(message, "Received"));
    return 0;
}

void NativeClientCtrlReceiveThread::sendControlingThreadShutdown() {
    m_proxy->receiveOwnerStopping();
}

void NativeClientCtrlReceiveThread::sendThreadIsShutdown() {
    // The control end notice carries an empty text and screen -1.
    m_proxy->receiveOwnerPost(new NativeClientScreenSessionFinishedEvent("", -1));
}

// ---- Video variant -----------------------------------------------------------

NativeClientVideoReceiveThread::NativeClientVideoReceiveThread(NativeClientVideoReceiveOwner* session)
    : NativeClientBaseReceiveThread(true), m_session(session) {
    setThreadName(session->receiveOwnerName() + " (Video-Revr)");
    if (debugOn()) {
        ZulLogger::debug(getThreadName() + ": created");
    }
}

NativeClientVideoReceiveThread::~NativeClientVideoReceiveThread() {
    stopThread();
}

int NativeClientVideoReceiveThread::handleFrame(uint8_t*& buffer, int length) {
    // The lock is held through addEvent, so the session cannot swap or delete the decoder while
    // the frame is handed over.
    ZulScopedLock lock(m_session->receiveDecoderMutex());
    ZulEventThread* decoder = m_session->receiveDecoder();
    // With no decoder the frame is discarded and the same block is reused for the next receive.
    if (decoder == nullptr) {
        return 0;
    }
    // The fresh block first: should it fail, the loop still owns its own.
    uint8_t* fresh = newReceiveBuffer();
    // The event takes the old block; from here on the loop owns only fresh.
    auto* event = new NativeClientVideoFrameEvent(buffer, length);
    buffer = fresh;
    if (decoder->addEvent(event)) {
        // A frame that was taken ends the burst, so the next drop warns and asks for a key frame
        // again.
        m_dropping = false;
    } else {
        frameDropped();
    }
    return 0;
}

void NativeClientVideoReceiveThread::frameDropped() {
    const uint64_t dropped = m_droppedFrames.fetch_add(1) + 1;
    // Later drops in the same burst only count, with a debug line, so one full queue sends one
    // resync request, not one per frame.
    if (m_dropping) {
        if (debugOn()) {
            ZulLogger::debug(getThreadName() + ": Decoder queue full, dropped frame @ no " +
                             std::to_string(frameCount()) + ", " + std::to_string(dropped) +
                             " dropped in all");
        }
        return;
    }
    m_dropping = true;
    const int screen = m_session->receiveScreenId();
    ZulLogger::warning(getThreadName() + ": Decoder queue full, dropped frame @ no " +
                       std::to_string(frameCount()) + ", " + std::to_string(dropped) +
                       " dropped in all; asking for a key frame for screen " + std::to_string(screen));
    ZulEventThread* target = m_session->receiveResyncTarget();
    if (target != nullptr) {
        // A refusal is logged by the target's queue; the next drop after the
        // decoder caught up asks again.
        (void)target->addEvent(new NativeClientDecoderOutOfSyncEvent(screen));
    }
}

void NativeClientVideoReceiveThread::sendControlingThreadShutdown() {
    m_session->receiveOwnerStopping();
}

void NativeClientVideoReceiveThread::sendThreadIsShutdown() {
    // The video end notice names the failure and the screen, so the owner can tell which screen's
    // receiver ended.
    m_session->receiveOwnerPost(
        new NativeClientScreenSessionFinishedEvent("VideoReceiver failed", m_session->receiveScreenId()));
}

} // namespace zul
