// The video of one remote screen: its stream parameters (message 102), its
// decoder thread and video receive thread, the start request (14) and the
// answers to statistics requests (16, or 22 once the server asked for
// acknowledgements only). Built by its proxy on the server's video set-up
// (12) and started at once without waiting; the proxy forwards the
// screen's 12, 102 and 122 and finally stops and deletes it.
//
// Lock order: m_decoderMutex before the canvas registry's mutex.
#pragma once

#include "client/NativeClient/NativeClientReceiveThreads.h"
#include "client/NativeClient/NativeClientServerParams.h"
#include "client/NativeClient/NativeClientSessionInterface.h"
#include "common/config/ConfigNumericValues.h"
#include "common/core/ZulEventThread.h"
#include "common/core/ZulMutex.h"
#include "common/net/ZulMessage.h"

#include <atomic>
#include <string>

namespace zul {

class NativeClientServerProxy;
class NativeClientStats;
class NativeClientVideoReceiveThread;
class NativeDecoder;
class ZulCanvas;
class ZulWebSocket;

class NativeClientSession : public ZulEventThread,
                            public NativeClientSessionInterface,
                            public NativeClientVideoReceiveOwner {
public:
    NativeClientSession(NativeClientServerProxy* proxy, int screen);
    ~NativeClientSession() override;

    void work() override;
    bool processServerCtrlMessage(ZulMessage message);
    // Message 102 into params (a scratch record: on false it may hold part
    // of the message).
    bool parseMsgSessionParams(ZulMessage message, SessionParams* params);
    bool parseMsgStatRequest(ZulMessage& message);
    bool setupDecoderThread();
    ZulCanvas* exitDecoder();
    void disposeCanvas(ZulCanvas*& canvas, bool final);
    // Creates and starts the video receive thread on the video socket when
    // there is none.
    void initVideoRcvThread();
    void exitVideoRcvThread();
    bool shutdownSockets();
    bool sendPlay();
    bool sendStats(int serverFrameNo);
    bool sendStatRequestAck(int serverFrameNo);
    // Asks the server for other encoding settings (88): a frame rate or bit
    // rate of 0 or less, a quality below 0 and an empty stream
    // configuration text are left out and stay as the server has them.
    bool sendEncodingChangeRequest(int frameRate, int bitRate, int quality, std::string streamSpec);
    // The video set-up (12) for this screen.
    bool sendSetup();

    // The screen's video socket, given by the proxy before it forwards the
    // first 102; owned from then on.
    bool hasVideoSocket() const { return m_videoSocket.load() != nullptr; }
    void setVideoSocket(ZulWebSocket* socket) { m_videoSocket = socket; }

    // The message 16 text for the current figures (also for tests).
    std::string buildStatsMessage(int serverFrameNo);
    std::string buildStatAckMessage(int serverFrameNo);
    const SessionParams& params() const { return m_params; }

    // ---- NativeClientSessionInterface (the decoder) -----------------------
    int decoderScreenId() override { return m_screenId.load(); }
    NativeClientStats* decoderStats() override { return m_stats; }
    ZulEventThread* decoderEventTarget() override;
    std::string decoderSessionName() override { return getThreadName(); }

    // ---- NativeClientVideoReceiveOwner (the video receive thread) --------
    std::string receiveOwnerName() override { return getThreadName(); }
    void receiveOwnerStopping() override { m_state.store(ZUL_THREAD_STOPPING); }
    bool receiveOwnerPost(NativeClientBaseEvent* event) override { return addEvent(event); }
    int receiveScreenId() override { return m_screenId.load(); }
    ZulMutex* receiveDecoderMutex() override { return &m_decoderMutex; }
    ZulEventThread* receiveDecoder() override;
    ZulEventThread* receiveResyncTarget() override;

    // Client.Debug.ReportInterval: every how many statistics messages a
    // report line is logged.
    static ConfigIntValue m_reportInterval;

private:
    bool handleStreamParams(ZulMessage& message);
    std::string name() { return getThreadName(); }

    std::atomic<ZulWebSocket*> m_videoSocket{nullptr};
    NativeClientServerProxy* const m_proxy;
    SessionParams m_params;
    // The screen the stream shows; read by the decoder and receive threads.
    std::atomic<int> m_screenId{0};
    int m_svrFrameNo = 0;
    int m_statScreenId = 0;
    int m_statClientCount = 0;
    int m_statSuppFpi = 0;
    int m_statCurrFpi = 0;
    int m_statFpi = 0;
    int m_statBpi = 0;
    bool m_sendFullStats = true;
    NativeClientVideoReceiveThread* m_videoRcvThread = nullptr;
    NativeDecoder* m_decoder = nullptr; // guarded by m_decoderMutex
    ZulMutex m_decoderMutex;
    NativeClientStats* m_stats;
    int m_reportCounter = 0;
};

} // namespace zul
