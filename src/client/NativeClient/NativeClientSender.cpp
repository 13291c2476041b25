#include "client/NativeClient/NativeClientSender.h"

#include "client/NativeClient/NativeClientEvents.h"
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"

#include <Poco/Exception.h>

#include <cerrno>

namespace zul {

namespace {

// The source number in the checkpoint word of the sender.
constexpr int32_t kCheckpointFile = 62;
// The source unit the unhandled-event line names.
const char* const kSourceUnit = "src/client/NativeClient/NativeClientSender";

bool debugOn() {
    return ZulLogger::debugOn(ZulLogger::m_zulPocoLogger);
}

// The library reports a send that ran into the socket's send time-out as an
// I/O error "would block", not as its time-out exception.
bool isSendTimeout(const Poco::Exception& e) {
    return dynamic_cast<const Poco::TimeoutException*>(&e) != nullptr ||
           (dynamic_cast<const Poco::IOException*>(&e) != nullptr &&
            (e.code() == EAGAIN || e.code() == EWOULDBLOCK));
}

} // namespace

NativeClientSenderThread::NativeClientSenderThread(ZulEventThread* owner)
    : ZulEventThread(false), m_owner(owner) {
    setThreadName(owner->getThreadName() + " (Send)");
}

NativeClientSenderThread::~NativeClientSenderThread() {
    stopThread();
}

bool NativeClientSenderThread::addCtrlSocket(ZulWebSocket* socket) {
    if (m_socket != nullptr) {
        return false;
    }
    m_socket = socket;
    m_peerAddress = socket->getAddress();
    // Without a limit a server that stops reading would block the send, and
    // with it the connection's end, for as long as TCP holds out.
    socket->setSendTimeout(m_sendTimeoutMs);
    if (debugOn()) {
        ZulLogger::debug(getThreadName() + ": Added message socket to " + m_peerAddress);
    }
    return true;
}

void NativeClientSenderThread::stopThread() {
    m_stopRequested.store(true);
    if (m_socket != nullptr && m_started.load()) {
        m_socket->abortConnection();
    }
    ZulEventThread::stopThread();
}

bool NativeClientSenderThread::stopUnderWay() {
    return m_stopRequested.load();
}

void NativeClientSenderThread::fail(const std::string& text) {
    ZulLogger::critical(getThreadName() + ": " + text);
    // Ended before the owner can hear of it: from here on the owner refuses
    // messages for this thread instead of queueing them where nothing sends
    // them.
    m_state.store(ZUL_THREAD_STOPPING);
    // A refusal is logged by the owner's queue; this thread ends either way
    // and the owner finds it ended when it next sends.
    (void)m_owner->addEvent(new NativeClientSocketFailEvent(text, true, true));
}

bool NativeClientSenderThread::send(const std::string& json, const std::string& label, bool log) {
    const std::string name = getThreadName();
    const size_t length = std::min(json.find('\0'), json.size());
    if (length > static_cast<size_t>(kMaxMessageLength)) {
        ZulLogger::error(name + ": Not sending \"" + label + "\", its " + std::to_string(length) +
                         " bytes are more than a message may have (" + std::to_string(kMaxMessageLength) +
                         ")");
        return true;
    }
    std::string failure;
    bool timedOut = false;
    try {
        setCheckpoint(kCheckpointFile, __LINE__);
        const int sent = m_socket->sendFrame(json.data(), static_cast<int>(length));
        setCheckpoint(kCheckpointFile, __LINE__);
        if (sent == static_cast<int>(length)) {
            if (log) {
                ZulLogger::debugTagged(ZUL_COMP_OTHER, name + ": Send \"" + json.substr(0, length) +
                                                           "\"; \"" + label + "\" successfully");
            }
            return true;
        }
        failure = "Failed to send \"" + label + "\"";
    } catch (const Poco::Exception& e) {
        if (isSendTimeout(e)) {
            failure = "Caught timeout \"" + e.displayText() + "\" on messaging socket";
            timedOut = true;
        } else if (!m_owner->isRunningState()) {
            return false;
        } else {
            failure = "Caught \"" + e.displayText() + "\" on messaging socket";
        }
    } catch (...) {
        if (!stopUnderWay()) {
            ZulLogger::error(name + ": Caught unspecified exception on messaging socket");
            // As in fail(): ended first, and a refusal is logged by the
            // owner's queue.
            m_state.store(ZUL_THREAD_STOPPING);
            (void)m_owner->addEvent(new NativeClientErrorEvent("Caught unspecified exception", true, -1));
            if (debugOn()) {
                ZulLogger::debug(name + ": Exited");
            }
        }
        return false;
    }
    // A send that failed because the owner is stopping this thread is no
    // news to the owner.
    if (stopUnderWay()) {
        return false;
    }
    fail(failure);
    if (!timedOut && debugOn()) {
        ZulLogger::debug(name + ": Exited");
    }
    return false;
}

void NativeClientSenderThread::work() {
    setThreadMaxOSPriority();
    const std::string name = getThreadName();
    bool failed = false;
    while (isRunningState()) {
        bool queuedBeforeWait = false;
        setCheckpoint(kCheckpointFile, __LINE__);
        BaseEvent* taken = nullptr;
        uint64_t behind = 0;
        takeNext(taken, &queuedBeforeWait, &behind);
        if (taken == nullptr) {
            if (!isStopRequested() && debugOn()) {
                ZulLogger::debug(name + ": Got empty event");
            }
            continue;
        }
        NativeClientBaseEvent* event = markTakenEvent(taken, queuedBeforeWait, behind);
        auto* frame = dynamic_cast<NativeClientDataFrameEvent*>(taken);
        if (frame != nullptr) {
            if (!send(frame->m_json, frame->m_label, frame->m_log)) {
                failed = true;
                m_state.store(ZUL_THREAD_STOPPING);
            }
        } else {
            logUnhandledEvent(kSourceUnit, __LINE__, event);
        }
        taken->release();
    }
    // Said for every stop, also one that came between two messages, when
    // the loop never waited for its wake-up.
    if (!failed && debugOn()) {
        ZulLogger::debug(name + ": Received termination request");
    }
    setCheckpoint(kCheckpointFile, __LINE__);
}

} // namespace zul
