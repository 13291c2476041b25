/*
 * Runs one remote screen's stream on its own event thread. The proxy relays control messages to it
 * as events, and processServerCtrlMessage handles them: it answers the server's stat requests,
 * records the screen id and applies stream parameters. The first parameter message starts a
 * decoder and a video receive thread on the session's video socket; a later one restarts only the
 * decoder, and only when size or encoding changed. Every message to the server goes through the
 * proxy's sendControlMsg. When the loop stops, the receiver stops, the decoder gives its canvas
 * back under m_decoderMutex, the video socket closes, and the proxy is told the screen ended.
 */
#include "client/NativeClient/NativeClientSession.h"

#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/NativeClientDecoder.h"
#include "client/NativeClient/NativeClientEvents.h"
#include "client/NativeClient/NativeClientServerProxy.h"
#include "client/NativeClient/NativeClientStats.h"
#include "common/config/ZulBaseConfig.h"
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/core/ZulUtils.h"
#include "common/net/ZulCSCom.h"
#include "common/net/ZulWebSocket.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <climits>
#include <mutex>

namespace zul {

using C = ZulCSCom;

// How often, counted in stats messages built while debug logging is on, buildStatsMessage writes a
// summary line. The default of 6 logs on the 6th, 12th, 18th call, and so on; zero or a negative
// value never logs.
ConfigIntValue NativeClientSession::m_reportInterval("Client.Debug.ReportInterval", 6, INT_MIN, INT_MAX, 1,
                                                     ZUL_COMP_OTHER);

// The thread starts with no events and only its name set; m_stats is owned here and freed in the
// destructor.
NativeClientSession::NativeClientSession(NativeClientServerProxy* proxy, int screen)
    : ZulEventThread(false), m_proxy(proxy), m_stats(new NativeClientStats()) {
    // The config value is static, so it is registered once per process, not once per session.
    static std::once_flag registered;
    std::call_once(registered, [] { ensureRegistered(m_reportInterval); });
    // With one screen the session takes the proxy's name as it stands; otherwise screen 1 of a
    // proxy named "Session 3" becomes "Session 3, display 1".
    if (NativeClient::m_serverParams.numScreens.load() == 1) {
        setThreadName(proxy->getThreadName());
    } else {
        setThreadName(proxy->getThreadName() + ", display " + std::to_string(screen));
    }
}

NativeClientSession::~NativeClientSession() {
    // The thread is stopped before m_stats goes, because the loop and the stats it sends read
    // m_stats until the thread ends.
    ZulEventThread::stopThread();
    delete m_stats;
}

// Events from the decoder go to the proxy, not to this session.
ZulEventThread* NativeClientSession::decoderEventTarget() {
    return m_proxy;
}

// Read without m_decoderMutex, so the pointer can be replaced by setupDecoderThread while a caller
// holds it.
ZulEventThread* NativeClientSession::receiveDecoder() {
    return m_decoder;
}

ZulEventThread* NativeClientSession::receiveResyncTarget() {
    return m_proxy;
}

// Each event is released after handling, whether it was handled, unknown or not a
// NativeClientBaseEvent; an empty wait gets no release.
void NativeClientSession::work() {
    setThreadMaxOSPriority();
    while (isRunningState()) {
        BaseEvent* base = nullptr;
        if (!waitForEvent(base)) {
            ZulLogger::debug(name() + ": Thread read empty message");
            continue;
        }
        auto* event = dynamic_cast<NativeClientBaseEvent*>(base);
        if (event != nullptr) {
            ZulLogger::trace(name() + ": Received event " + event->toString());
            auto type = static_cast<NativeClientEventType>(event->getType());
            // A finished notice only sets the state to stopping; the teardown runs below once the
            // loop sees the state.
            if (type == NativeClientEventType::ScreenSessionFinished) {
                ZulLogger::debug(name() + ": Session ended");
                m_state.store(ZUL_THREAD_STOPPING);
            } else if (auto* frame = dynamic_cast<NativeClientJSONDataFrameEvent*>(event)) {
                if (!processServerCtrlMessage(frame->m_message)) {
                    ZulMessage message = frame->m_message;
                    ZulLogger::debug(name() + ": Error processing message :\"" + message.toString() + "\"");
                }
            } else {
                ZulLogger::error(name() + ": Unhandled message :\"" + event->toString() + "\"");
            }
        }
        base->release();
    }
    ZulLogger::debug(name() + ": Exiting");
    // The receiver stops first, so no frame reaches a decoder that is being torn down.
    if (m_videoRcvThread != nullptr) {
        ZulLogger::trace(name() + ": Shutting down VideoReceiver");
        exitVideoRcvThread();
    }
    ZulCanvas* canvas = nullptr;
    {
        ZulScopedLock lock(&m_decoderMutex);
        if (m_decoder != nullptr) {
            ZulLogger::trace(name() + ": Shutting down decoder");
            canvas = exitDecoder();
        }
    }
    if (canvas != nullptr) {
        disposeCanvas(canvas, true);
    }
    ZulLogger::trace(name() + ": Shutting down sockets");
    shutdownSockets();
    // A refusal is logged by the proxy's queue; the proxy still joins this
    // session at its own end.
    (void)m_proxy->addEvent(new NativeClientScreenSessionFinishedEvent("", m_params.screenId));
    ZulLogger::debug(name() + ": Exited");
}

// Returns false on an unreadable type, an unreadable screen id in a setup message, a failed
// parameter message or any other type.
bool NativeClientSession::processServerCtrlMessage(ZulMessage message) {
    int type = 0;
    try {
        type = static_cast<int>(message.getMsgType());
    } catch (const Poco::Exception&) {
        return false;
    }
    // The stat request is answered whatever parseMsgStatRequest returns; a missing or unreadable
    // frame number leaves -1 as the frame echoed back.
    if (type == C::SVR_STAT_REQUEST) {
        parseMsgStatRequest(message);
        if (m_sendFullStats) {
            sendStats(m_svrFrameNo);
        } else {
            sendStatRequestAck(m_svrFrameNo);
        }
        return true;
    }
    std::string json = message.toString();
    ZulLogger::debug(name() + ": Processing " + json);
    if (type == C::CLNT_VIDEO_SETUP) {
        ZulLogger::debug(name() + ": Received client setup");
        try {
            // The setup message only records the screen id here; nothing is started until stream
            // parameters arrive.
            m_params.screenId = message.getIntValue(C::ZUL_MSG_SCREEN_ID);
            m_screenId = m_params.screenId;
        } catch (const Poco::Exception&) {
            return false;
        }
        return true;
    }
    if (type == C::SVR_VS_PARAM) {
        return handleStreamParams(message);
    }
    ZulLogger::error(name() + ": Message not handled " + json);
    return false;
}

// The current frame count only chooses the log text; it does not affect how the parameters are
// applied.
bool NativeClientSession::handleStreamParams(ZulMessage& message) {
    int frameNumber = m_stats->m_frameNumber.load();
    if (frameNumber != 0) {
        ZulLogger::debug(name() + ": Received new session parameter at frame " + std::to_string(frameNumber));
    } else {
        ZulLogger::debug(name() + ": Received initial session parameter");
    }
    // configNo -1 marks a session that has not yet taken any parameters.
    bool first = m_params.configNo == -1;
    // Parsed into a scratch record and taken over only whole: a message that
    // fails half-way must not turn the next one into a "later" one.
    SessionParams parsed;
    if (first) {
        // Only the first parse starts from the current record; a later parse starts from a default
        // SessionParams, and only the compared fields below are taken from it.
        parsed = m_params;
    }
    if (!parseMsgSessionParams(message, &parsed)) {
        ZulLogger::error(name() + ": Error parsing VS parameter " + message.toString());
        return false;
    }
    if (first) {
        m_params = parsed;
        m_screenId = m_params.screenId;
        ZulLogger::debug(name() + ": Received new stream parameter, specs encoding/framerate/quality '" +
                         m_params.streamSpec.toString(false) + "'/" + std::to_string(m_params.frameRate) +
                         "/" + std::to_string(m_params.quality));
        // The decoder is made before the receiver, so frames the receiver delivers find a decoder.
        setupDecoderThread();
        initVideoRcvThread();
    } else {
        // A change of width, height or encoding needs a fresh decoder; frame rate, quality and
        // config number are only recorded. For example, 1920x1080 to 1280x720 restarts it, while
        // 30 to 25 fps does not.
        bool restart = false;
        if (parsed.configNo != m_params.configNo) {
            m_params.configNo = parsed.configNo;
        }
        if (parsed.width != m_params.width || parsed.height != m_params.height) {
            ZulLogger::debug(name() + ": Stream size changed " + std::to_string(m_params.width) + "x" +
                             std::to_string(m_params.height) + " ->  " + std::to_string(parsed.width) + "x" +
                             std::to_string(parsed.height));
            m_params.width = parsed.width;
            m_params.height = parsed.height;
            restart = true;
        }
        if (parsed.streamSpec != m_params.streamSpec) {
            ZulLogger::debug(name() + ": Stream encoding changed '" + m_params.streamSpec.toString(false) +
                             "' ->  '" + parsed.streamSpec.toString(false) + "'");
            m_params.streamSpec = parsed.streamSpec;
            restart = true;
        }
        if (parsed.frameRate != m_params.frameRate) {
            ZulLogger::debug(name() + ": Stream frame rate changed " + std::to_string(m_params.frameRate) +
                             " -> " + std::to_string(parsed.frameRate));
            m_params.frameRate = parsed.frameRate;
        }
        if (parsed.quality != m_params.quality) {
            ZulLogger::debug(name() + ": Stream quality changed " + std::to_string(m_params.quality) +
                             " -> " + std::to_string(parsed.quality));
            m_params.quality = parsed.quality;
        }
        if (restart) {
            setupDecoderThread();
        } else {
            ZulLogger::debug(name() + ": Stream parameter do not require reset of decoder");
        }
    }
    // Play is sent after every accepted parameter message, first or later, and the stats windows
    // are resized to the frame rate in force.
    sendPlay();
    m_stats->setStatsWindows(m_params.frameRate);
    return true;
}

bool NativeClientSession::parseMsgSessionParams(ZulMessage message, SessionParams* params) {
    // A null record fails at once, without parsing.
    return params != nullptr && zul::parseMsgSessionParams(message, name(), *params);
}

void NativeClientSession::initVideoRcvThread() {
    // At most one receiver per session; a second call keeps the first receiver.
    if (m_videoRcvThread != nullptr) {
        return;
    }
    auto* receiver = new NativeClientVideoReceiveThread(this);
    // The receiver reads the socket present now; a null socket is passed on as it is.
    receiver->addSocket(m_videoSocket.load());
    m_videoRcvThread = receiver;
    receiver->startThread(-1);
}

bool NativeClientSession::parseMsgStatRequest(ZulMessage& message) {
    // Reset first, so any early return leaves -1 as the frame number.
    m_svrFrameNo = -1;
    if (!message.isNotNull(C::ZUL_MSG_SCREEN_ID)) {
        ZulLogger::critical(name() + ": ZUL_MSG_SCREEN_ID missing in stat request");
        return false;
    }
    struct Member {
        const char* key;
        const char* constant;
        int* field;
        int reset;
        bool resets;
    };
    try {
        m_statScreenId = message.getIntValue(C::ZUL_MSG_SCREEN_ID);
    } catch (const Poco::Exception&) {
        ZulLogger::error("Retrieved invalid value for session (ZUL_MSG_SCREEN_ID)");
        return false;
    }
    if (message.isNotNull(C::ZUL_SVR_STAT_REQUEST_SVR_FRNO)) {
        try {
            m_svrFrameNo = message.getIntValue(C::ZUL_SVR_STAT_REQUEST_SVR_FRNO);
        } catch (const Poco::Exception&) {
            ZulLogger::error("Retrieved invalid value for StatSvrFrNo (ZUL_SVR_STAT_REQUEST_SVR_FRNO)");
            return false;
        }
    } else {
        ZulLogger::debug(name() + ": ZUL_SVR_STAT_REQUEST_FRNO missing in stat request");
    }
    // When the flag is absent, m_sendFullStats keeps whatever value it had before.
    if (message.isNotNull(C::ZUL_SVR_STAT_REQUEST_ONLY_ACK)) {
        try {
            m_sendFullStats = !message.getIntBoolValue(C::ZUL_SVR_STAT_REQUEST_ONLY_ACK);
        } catch (const Poco::Exception&) {
            ZulLogger::error("Retrieved invalid value for StatOnlyAck (ZUL_SVR_STAT_REQUEST_ONLY_ACK)");
            return false;
        }
    } else {
        ZulLogger::debug(name() + ": ZUL_SVR_STAT_REQUEST_ONLY_ACK missing in stat request");
    }
    const Member members[] = {
        {C::ZUL_SVR_STAT_REQUEST_CLIENT_COUNT, "ZUL_SVR_STAT_REQUEST_CLIENT_COUNT", &m_statClientCount, 1,
         true},
        {C::ZUL_SVR_STAT_REQUEST_CURR_FPI, "ZUL_SVR_STAT_REQUEST_CURR_FPI", &m_statCurrFpi, 24, true},
        {C::ZUL_SVR_STAT_REQUEST_SUPP_FPI, "ZUL_SVR_STAT_REQUEST_SUPP_FPI", &m_statSuppFpi, 24, true},
        {C::ZUL_SVR_STAT_REQUEST_FPI, "ZUL_SVR_STAT_REQUEST_FPI", &m_statFpi, 24, true},
        {C::ZUL_SVR_STAT_REQUEST_BPI, "ZUL_SVR_STAT_REQUEST_BPI", &m_statBpi, 0, true},
    };
    // Absent keys keep their old value. A key that is present is first set to its reset value, so
    // a value that cannot be read leaves that default (1 client, 24 per interval, 0 bytes) and
    // ends the parse with false, skipping the keys after it.
    for (const Member& member : members) {
        if (!message.isNotNull(member.key)) {
            ZulLogger::debug(name() + ": " + member.constant + " missing in stat request");
            continue;
        }
        *member.field = member.reset;
        try {
            *member.field = message.getIntValue(member.key);
        } catch (const Poco::Exception&) {
            ZulLogger::error(std::string("Retrieved invalid value for ") + member.key + " (" +
                             member.constant + ")");
            return false;
        }
    }
    return true;
}

// Always returns true; the previous decoder's canvas goes to the cache (non-final), where the new
// decoder can take it up.
bool NativeClientSession::setupDecoderThread() {
    ZulScopedLock lock(&m_decoderMutex);
    if (m_decoder != nullptr) {
        ZulLogger::debug(name() + ": Previous decoder still active");
        ZulCanvas* canvas = exitDecoder();
        if (canvas != nullptr) {
            disposeCanvas(canvas, false);
        } else {
            ZulLogger::warning(name() + ": Previous decoder without canvas?");
        }
        ZulLogger::debug(name() + ": Previous decoder has been shutdown");
    }
    ZulLogger::debug(name() + ": Starting fresh decoder");
    // The decoder is built from the current m_params, so callers update size and encoding before
    // calling this.
    m_decoder = new NativeDecoder(this, m_params.streamSpec, m_params.width, m_params.height);
    m_decoder->startThread(-1);
    return true;
}

// The caller holds m_decoderMutex. The thread is joined before the canvas is read and the decoder
// deleted, so nothing still draws on the canvas returned.
ZulCanvas* NativeClientSession::exitDecoder() {
    if (m_decoder == nullptr) {
        return nullptr;
    }
    std::string decoderName = m_decoder->getThreadName();
    ZulLogger::debug(name() + ": Shutting down encoder " + decoderName);
    m_decoder->ZulEventThread::stopThread();
    // The thread has ended: the canvas it held is ours to give back.
    ZulCanvas* canvas = m_decoder->canvas();
    if (canvas == nullptr) {
        ZulLogger::debug(name() + ": No canvas, encoder " + decoderName);
    }
    delete m_decoder;
    m_decoder = nullptr;
    ZulLogger::debug(name() + ": Shutting down decoder, done");
    return canvas;
}

// Takes the pointer by reference and nulls it, so the caller cannot dispose the same canvas twice.
void NativeClientSession::disposeCanvas(ZulCanvas*& canvas, bool final) {
    if (canvas == nullptr) {
        return;
    }
    int index = canvas->screenIdx.load();
    ZulLogger::debug(name() + ": Disposing canvas, id: " + std::to_string(index));
    // A final dispose with one screen clears the canvas and caches it; a final dispose with
    // several screens deletes it; a non-final one only caches it.
    if (final && NativeClient::m_serverParams.numScreens.load() == 1) {
        ZulLogger::trace(name() + ": Cleaning screen");
        canvas->clearScreen();
        NativeClient::addCanvas(canvas);
    } else if (final) {
        ZulLogger::trace(name() + ": Deleting canvas object, id: " + std::to_string(index));
        canvas->deleteObject();
    } else {
        ZulLogger::trace(name() + ": Adding canvas to cache, id: " + std::to_string(index));
        NativeClient::addCanvas(canvas);
    }
    ZulLogger::debug(name() + ": Done disposing canvas");
    canvas = nullptr;
}

void NativeClientSession::exitVideoRcvThread() {
    if (m_videoRcvThread == nullptr) {
        return;
    }
    ZulLogger::trace(name() + ": VideoReceiver found");
    // Its stop interrupts the blocked receive before the join.
    m_videoRcvThread->stopThread();
    // Deleted only after the stop has joined the thread.
    delete m_videoRcvThread;
    m_videoRcvThread = nullptr;
    ZulLogger::trace(name() + ": VideoReceiver shutdown");
}

bool NativeClientSession::shutdownSockets() {
    // The exchange lets only one caller obtain the socket; any later call sees null and returns at
    // once.
    ZulWebSocket* socket = m_videoSocket.exchange(nullptr);
    if (socket == nullptr) {
        return true;
    }
    // The address is read before close, for the log line after it.
    std::string peer = socket->getAddress();
    try {
        socket->close(true);
    } catch (const Poco::Exception&) {
        // Closed all the same.
    }
    ZulLogger::debugTagged(ZUL_COMP_SMGNT | ZUL_COMP_NET, name() + ": Closed video socket to " + peer);
    delete socket;
    return true;
}

bool NativeClientSession::sendPlay() {
    ZulLogger::debug(name() + ": Sending start signal to server");
    // Start message for the stream, with the screen id only.
    ZulMessage message(static_cast<unsigned int>(C::CLNT_START_VS));
    message.addField(C::ZUL_MSG_SCREEN_ID, static_cast<long long>(m_params.screenId));
    // A refusal is logged by the sender's queue; the answer stays true, as
    // no caller acts on it.
    (void)m_proxy->sendControlMsg(message.toString(), "Start VS", true);
    return true;
}

// Each value is sent only when it is set: frame rate and bit rate above 0, quality at 0 or above,
// and a non-empty spec. For example, (30, 0, 0, "") sends the screen id, a frame rate of 30 and a
// quality of 0.
bool NativeClientSession::sendEncodingChangeRequest(int frameRate, int bitRate, int quality,
                                                    std::string streamSpec) {
    ZulMessage message(static_cast<unsigned int>(C::CLNT_PARAM_CHANGE));
    message.addField(C::ZUL_MSG_SCREEN_ID, static_cast<long long>(m_params.screenId));
    if (frameRate > 0) {
        message.addField(C::ZUL_CLNT_PARAM_CHANGE_FR, static_cast<long long>(frameRate));
    }
    if (bitRate > 0) {
        message.addField(C::ZUL_CLNT_PARAM_CHANGE_BR, static_cast<long long>(bitRate));
    }
    if (quality >= 0) {
        message.addField(C::ZUL_CLNT_PARAM_CHANGE_QTY, static_cast<long long>(quality));
    }
    if (!streamSpec.empty()) {
        message.addField(C::ZUL_VCONF, streamSpec);
    }
    // A refusal is logged by the sender's queue; the answer stays true, as
    // no caller acts on it.
    (void)m_proxy->sendControlMsg(message.toString(), "Encoding request change", true);
    return true;
}

// Asks the server to set up video for m_params.screenId; always returns true.
bool NativeClientSession::sendSetup() {
    ZulMessage message(static_cast<unsigned int>(C::CLNT_VIDEO_SETUP));
    message.addField(C::ZUL_MSG_SCREEN_ID, static_cast<long long>(m_params.screenId));
    // A refusal is logged by the sender's queue; the answer stays true, as
    // no caller acts on it.
    (void)m_proxy->sendControlMsg(message.toString(), "Send Client Setup", true);
    ZulLogger::debug(name() + ": Sending setup message done");
    return true;
}

// The ack carries the screen id and echoes the server's frame number, -1 when the request had
// none.
std::string NativeClientSession::buildStatAckMessage(int serverFrameNo) {
    ZulMessage message(static_cast<unsigned int>(C::CLNT_ACK_STAT));
    message.addField(C::ZUL_MSG_SCREEN_ID, static_cast<long long>(m_params.screenId));
    message.addField(C::ZUL_CLNT_STATS_SVR_FRAMENO, static_cast<long long>(serverFrameNo));
    return message.toString();
}

bool NativeClientSession::sendStatRequestAck(int serverFrameNo) {
    // A refusal is logged by the sender's queue; the answer stays true, as
    // no caller acts on it.
    (void)m_proxy->sendControlMsg(buildStatAckMessage(serverFrameNo), "Stat Request Ack", true);
    return true;
}

std::string NativeClientSession::buildStatsMessage(int serverFrameNo) {
    // The decoder lock is released before the stats lock is taken, so the two are never held
    // together here.
    long long backlog = 0;
    {
        ZulScopedLock lock(&m_decoderMutex);
        if (m_decoder != nullptr) {
            backlog = static_cast<long long>(m_decoder->queueSize());
        }
    }
    ZulMessage message(static_cast<unsigned int>(C::CLNT_STATS));
    message.addField(C::ZUL_SVR_VS_PARAM_CONFIG_NO, static_cast<long long>(m_params.configNo));
    message.addField(C::ZUL_MSG_SCREEN_ID, static_cast<long long>(m_params.screenId));
    message.addField(C::ZUL_CLNT_STATS_SVR_FRAMENO, static_cast<long long>(serverFrameNo));
    message.addField(C::ZUL_CLNT_STATS_CLNT_FRAMENO, static_cast<long long>(m_stats->m_frameNumber.load()));
    message.addField(C::ZUL_CLNT_STATS_BACKLOG, backlog);
    // The stats lock is held to the end of the method, so every figure comes from the same moment.
    Poco::Mutex::ScopedLock lock(m_stats->m_mutex);
    double decodeMean = m_stats->m_decodeTime.meanFigure();
    double colorMean = m_stats->colorConvMeanFigure();
    double decodeSpread = m_stats->m_decodeTime.spreadFigure();
    double colorSpread = m_stats->colorConvSpreadFigure();
    // The slower of decoding and color conversion is reported: a 4.2 ms decode mean against a 6.1
    // ms conversion mean sends 6.10.
    message.addField(C::ZUL_CLNT_STATS_DECODE_AVG, DBLTOSTDPrec(std::max(decodeMean, colorMean), 2));
    message.addField(C::ZUL_CLNT_STATS_DECODE_STD, DBLTOSTDPrec(std::max(decodeSpread, colorSpread), 2));
    message.addField(C::ZUL_CLNT_STATS_DECODE_MAX,
                     DBLTOSTDPrec(std::max(m_stats->m_maxDecodeTime, m_stats->m_maxColorConvTime), 2));
    message.addField(C::ZUL_CLNT_STATS_CLNT_FRPINT, std::to_string(m_stats->m_framesPerInterval));
    message.addField(C::ZUL_CLNT_STATS_FRAMESIZE_MAX, std::to_string(m_stats->m_maxFrameSize));
    message.addField(C::ZUL_CLNT_STATS_FRAMESIZE_AVG, DBLTOSTDPrec(m_stats->m_frameSize.meanFigure(), 2));
    message.addField(C::ZUL_CLNT_STATS_FRAMESIZE_STD, DBLTOSTDPrec(m_stats->m_frameSize.spreadFigure(), 2));
    if (ZulLogger::debugEnabled()) {
        // The counter advances only while debug logging is on.
        ++m_reportCounter;
        int interval = m_reportInterval.get();
        if (interval > 0 && m_reportCounter % interval == 0) {
            std::string line = "Screen #" + std::to_string(m_params.screenId) + ": " +
                               std::to_string(m_stats->m_framesPerInterval) + " fpi, ";
            // The timing part is added only when at least one spread is above -0.1, and it shows
            // whichever stage has the larger mean.
            if (decodeSpread > -0.1 || colorSpread > -0.1) {
                if (decodeMean > colorMean) {
                    line += DBLTOSTDPrec(decodeMean, 2) + "ms avg dec, " + DBLTOSTDPrec(decodeSpread, 2) +
                            " std dev, ";
                } else {
                    line += DBLTOSTDPrec(colorMean, 2) + "ms avg rec, " + DBLTOSTDPrec(colorSpread, 2) +
                            " std dev, ";
                }
            }
            line += "frame " + std::to_string(serverFrameNo);
            int clientFrame = m_stats->m_frameNumber.load();
            if (serverFrameNo != clientFrame) {
                // For example, a server frame of 120 against a client frame of 115 adds "backlog
                // 5".
                line += ", backlog " + std::to_string(serverFrameNo - clientFrame);
            }
            ZulLogger::debug(line);
        }
    }
    return message.toString();
}

bool NativeClientSession::sendStats(int serverFrameNo) {
    // A refusal is logged by the sender's queue; the answer stays true, as
    // no caller acts on it.
    (void)m_proxy->sendControlMsg(buildStatsMessage(serverFrameNo), "Stats", false);
    return true;
}

} // namespace zul
