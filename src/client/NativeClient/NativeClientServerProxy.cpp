#include "client/NativeClient/NativeClientServerProxy.h"

#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/NativeClientEvents.h"
#include "client/NativeClient/NativeClientSender.h"
#include "client/NativeClient/NativeClientServerConnection.h"
#include "client/NativeClient/NativeClientSession.h"
#include "client/NativeClient/NativeClientVHSupport.h"
#include "common/config/ClientConfig.h"
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/net/ZulWebSocket.h"
#include "common/tunnel/ZulTunnelClientInterface.h"
#include "common/tunnel/ZulTunnelServerInterface.h"
#include "common/virtualhere/VHSupport.h"

#include <Poco/Exception.h>

#include <cstring>

namespace zul {

namespace {

// Proxy names: "Session 0" for the first of the process. Only one proxy is
// built at a time (on the native client thread).
std::atomic<int> g_ServerProxyId{0};
// USB tunnel names: "VHTun-1" for the first.
std::atomic<int> s_usbTunnelCount{0};

} // namespace

NativeClientServerProxy::NativeClientServerProxy(const std::string& host)
    : m_connection(std::make_unique<NativeClientServerConnection>(host)), m_serverHost(host) {
    setThreadName("Session " + std::to_string(g_ServerProxyId.fetch_add(1)));
    ZulLogger::notice(name() + ": Connected to " + host);
    // Last: USB forwarding may call in from its polling thread from now on.
    NativeClientVHSupport::registerServerProxy(this);
}

NativeClientServerProxy::~NativeClientServerProxy() {
    // Before anything waits: a ticket request or an upgrade the loop waits
    // for ends at once, and so does a send to a page that stopped reading
    // (on this proxy's thread, or a USB polling pass holding the USB mutex).
    abortConnecting();
    stopWebClientSends();
    // Before anything is released; a no-op after the end phase did it.
    NativeClientVHSupport::unregisterServerProxy(this);
    // A loop still running ends and runs its end phase first.
    ZulEventThread::stopThread();
    if (!m_ended) {
        // Never started (a failed connection): the same release, but nobody
        // is waiting for an end notice.
        endPhase(false);
    }
    m_connection.reset();
    if (NativeClient::m_serverParams.numScreens.load() == 1) {
        NativeClient::relabelCanvas(0, -1);
    }
    delete m_tunnel;
    m_tunnel = nullptr;
    ZulLogger::notice(name() + ": Connection to server " + m_serverHost + " terminated");
}

bool NativeClientServerProxy::connectServerProxyToServer(ZulWebSocket* socket, const std::string& clientId) {
    {
        ZulScopedLock lock(&m_webClientMutex);
        m_webClientSocket = socket;
    }
    m_clientId = clientId;
    if (!connectCtrlSocketToServer()) {
        ZulLogger::error(name() + ": Can't connect WebSocket to server");
        m_state.store(ZUL_THREAD_STOPPING);
        return false;
    }
    return true;
}

bool NativeClientServerProxy::connectCtrlSocketToServer() {
    if (m_serverCtrlSocket != nullptr) {
        ZulLogger::error(name() + ": Server Ctrl-WebSocket already connected");
        return true;
    }
    ZulWebSocket* socket = connectCtrlSocket();
    if (socket == nullptr) {
        ZulLogger::error(name() + ": Error connecting Server Ctrl-WebSocket");
        m_state.store(ZUL_THREAD_STOPPING);
        return false;
    }
    {
        ZulScopedLock lock(&m_webClientMutex);
        m_serverCtrlSocket = socket;
    }
    initServerCtrlSenderThread();
    return true;
}

ZulWebSocket* NativeClientServerProxy::connectCtrlSocket() {
    if (m_clientId.empty()) {
        ZulLogger::error(name() + ": Connnect Server Ctrl-WebSocket: ClientID missing");
        return nullptr;
    }
    ZulLogger::debug(name() + ": Connecting Server Ctrl-WebSocket");
    ZulWebSocket* socket = m_connection->connectCtrlSocket(m_clientId);
    if (socket != nullptr) {
        ZulLogger::debug(name() + ": Connected Server Ctrl-WebSocket");
    } else {
        ZulLogger::error(name() + ": Can't connect Server Ctrl-WebSocket");
    }
    // The page learns of the client's warnings also when the server failed.
    if (!m_clientWarningsSent) {
        sendClientWarnings();
    }
    return socket;
}

void NativeClientServerProxy::initServerCtrlSenderThread() {
    ZulScopedLock lock(&m_webClientMutex);
    if (m_serverCtrlSenderThread != nullptr) {
        return;
    }
    auto* sender = new NativeClientSenderThread(this);
    sender->addCtrlSocket(m_serverCtrlSocket);
    sender->startThread(-1);
    m_serverCtrlSenderThread = sender;
    ZulLogger::debug(name() + ": Started server ctrl send thread, " + sender->getThreadName());
}

void NativeClientServerProxy::initWebClientCtrlRcvThread() {
    ZulWebSocket* socket = nullptr;
    {
        ZulScopedLock lock(&m_webClientMutex);
        socket = m_webClientSocket;
    }
    auto* receiver = new NativeClientCtrlReceiveThread(this, " (WebClCtrl)");
    receiver->addSocket(socket);
    m_webClientCtrlRcvThread = receiver;
    receiver->startThread(-1);
    ZulLogger::debug(name() + ": Started " + receiver->getThreadName());
}

void NativeClientServerProxy::exitWebClientCtrlRcvThread() {
    if (m_webClientCtrlRcvThread == nullptr) {
        return;
    }
    // Wakes the blocked receive before joining.
    m_webClientCtrlRcvThread->stopThread();
    delete m_webClientCtrlRcvThread;
    m_webClientCtrlRcvThread = nullptr;
    ZulLogger::debug(name() + ": Stopped CtrlRvcThread");
}

void NativeClientServerProxy::exitServerCtrlSenderThread() {
    NativeClientSenderThread* sender = nullptr;
    {
        ZulScopedLock lock(&m_webClientMutex);
        sender = m_serverCtrlSenderThread;
        m_serverCtrlSenderThread = nullptr;
    }
    if (sender == nullptr) {
        return;
    }
    ZulLogger::debug(name() + ": Stopping server ctrl send thread, " + sender->getThreadName());
    // Shuts the control socket down first, so a send stuck on a server that
    // stopped reading ends at once.
    sender->stopThread();
    delete sender;
}

bool NativeClientServerProxy::shutdownSockets() {
    stopWebClientSends();
    // Waits for a send to the page that is still under way: it fails at
    // once on the connection shut down.
    ZulScopedLock sending(&m_webClientSendMutex);
    ZulScopedLock lock(&m_webClientMutex);
    auto closeOne = [&](ZulWebSocket*& socket, const std::string& what, uint64_t components) {
        if (socket == nullptr) {
            return;
        }
        ZulLogger::trace(name() + ": Closing " + what);
        std::string peer = socket->getAddress();
        try {
            socket->close(true);
        } catch (const Poco::Exception&) {
            // Closed all the same.
        }
        ZulLogger::debugTagged(components, name() + ": Closed " + what + " to " + peer);
        delete socket;
        socket = nullptr;
    };
    closeOne(m_webClientSocket, "WebClient Bridge-WebSocket", ZUL_COMP_NET);
    closeOne(m_serverCtrlSocket, "Server Ctrl-WebSocket", ZUL_COMP_NET | ZUL_COMP_SMGNT);
    return true;
}

void NativeClientServerProxy::abortConnecting() {
    m_connection->abort();
}

bool NativeClientServerProxy::sendControlMsg(const std::string& text, const std::string& label, bool log) {
    ZulScopedLock lock(&m_webClientMutex);
    if (m_serverCtrlSenderThread == nullptr) {
        // Key messages carry what the user typed: only their label.
        ZulLogger::critical(name() + ": Server ctrl send not initialized " + (log ? "'" + text + "'" : "") +
                            ", " + label);
        return false;
    }
    if (m_serverCtrlSenderThread->isStopRequested()) {
        // A failed send ended it; nothing would send this message. The
        // connection ends once this thread handles the sender's failure.
        ZulLogger::error(name() + ": Server ctrl sender has ended, not sending " +
                         (log ? "'" + text + "'" : "") + ", " + label);
        return false;
    }
    // A full queue refuses the message and says so (with the sender's name
    // and the event's type, never the text); the caller learns it here.
    return m_serverCtrlSenderThread->addEvent(new NativeClientDataFrameEvent(text, label, log));
}

void NativeClientServerProxy::stopWebClientSends() {
    // Under the pointer mutex, so that the socket cannot go meanwhile;
    // shutting its connection down never blocks.
    ZulScopedLock lock(&m_webClientMutex);
    m_webClientSendsStopped = true;
    if (m_webClientSending && m_webClientSocket != nullptr) {
        ZulLogger::debug(name() + ": Ending a send to the WebClient under way");
        m_webClientSocket->abortConnection();
    }
}

int NativeClientServerProxy::sendToWebClient(const std::string& json) {
    ZulScopedLock sending(&m_webClientSendMutex);
    ZulWebSocket* socket = nullptr;
    {
        ZulScopedLock lock(&m_webClientMutex);
        if (m_webClientSendsStopped) {
            return -2;
        }
        socket = m_webClientSocket;
        m_webClientSending = socket != nullptr;
    }
    if (socket == nullptr) {
        return 0;
    }
    int result = -1;
    try {
        result = socket->sendFrame(json.data(), static_cast<int>(json.size())) > 0 ? 1 : -1;
    } catch (const Poco::Exception& e) {
        // The socket's deadline ended the page's connection (its receive
        // thread then ends this one), or the page is gone.
        ZulLogger::error(name() + ": Can't update WebClient: " + e.displayText());
    }
    ZulScopedLock lock(&m_webClientMutex);
    m_webClientSending = false;
    return result;
}

void NativeClientServerProxy::updateWebClient(const std::string& json, bool log) {
    if (log) {
        ZulLogger::debug(name() + ": Updating WebClient, msg '" + json + "'");
    }
    if (json.size() > kMaxWebClientText) {
        ZulLogger::error(name() + ": Refusing a text of " + std::to_string(json.size()) +
                         " bytes for the WebClient, at most " + std::to_string(kMaxWebClientText));
        return;
    }
    const int result = sendToWebClient(json);
    if (result == 0) {
        ZulLogger::critical("Can't get web client connection");
    } else if (result == -2) {
        ZulLogger::debug(name() + ": Connection ending, not updating WebClient");
    } else if (log && result > 0) {
        ZulLogger::debug(name() + ": WebClient updated");
    }
}

bool NativeClientServerProxy::sendClientInfo(int code, const std::string& message, int displayTime) {
    std::string json = buildClientWarningMessage(code, message, displayTime);
    ZulLogger::debug("Sending client update " + message);
    if (json.size() <= kMaxWebClientText) {
        sendToWebClient(json);
    }
    return true;
}

void NativeClientServerProxy::sendClientWarnings() {
    int code = 0;
    std::string text;
    if (chooseClientWarning(NativeClient::getError(), code, text)) {
        ZulLogger::debug("Sending warning to web-client: " + text);
        sendClientInfo(code, text, 6000);
    }
    m_clientWarningsSent = true;
}

bool NativeClientServerProxy::sendResyncSignal(int screen) {
    ZulLogger::debug(name() + ": Sending resync signal");
    // A refusal is logged by the sender's queue; the decoder reports the
    // loss of synchronisation again if it lasts.
    (void)sendControlMsg(buildResyncMessage(screen), "Send resync", true);
    return true;
}

NativeClientSession* NativeClientServerProxy::getClientSession(int screen) {
    if (!m_clientSessions || screen < 0 || screen >= kMaxScreens ||
        screen >= NativeClient::m_serverParams.numScreens.load()) {
        return nullptr;
    }
    return (*m_clientSessions)[static_cast<size_t>(screen)];
}

ZulWebSocket* NativeClientServerProxy::connectVideoSocket(int screen) {
    if (m_clientId.empty()) {
        ZulLogger::error(name() + ": Connnect VideoWebSocket: ClientID missing");
        return nullptr;
    }
    if (screen < 0) {
        ZulLogger::error(name() + ": Connnect VideoWebSocket: Invalid display id");
        return nullptr;
    }
    ZulLogger::debug(name() + ": Connecting video socket, display " + std::to_string(screen));
    ZulWebSocket* socket = m_connection->connectVideoSocket(m_clientId, screen);
    if (socket != nullptr) {
        ZulLogger::debug(name() + ": Connected video socket");
    } else {
        ZulLogger::error(name() + ": Can't connect video socket");
    }
    return socket;
}

ZulWebSocket* NativeClientServerProxy::connectTunnelSocket(int tunnelType, const std::string& tunnelId,
                                                           int serverPort, int clientPort) {
    return m_connection->connectTunnelSocket(m_clientId, tunnelType, tunnelId, serverPort, clientPort);
}

bool NativeClientServerProxy::setupTunnelConnection(int tunnelType, const std::string& tunnelId,
                                                    int serverPort, int clientPort) {
    if (tunnelType != 0 && tunnelType != 1) {
        ZulLogger::error(name() + ": Retrieved invalid value " + std::to_string(tunnelType) +
                         " for TunnelSetupType (ZUL_TUN_TYPE)");
        return false;
    }
    if (m_tunnel != nullptr) {
        return true;
    }
    std::string ports = std::to_string(serverPort);
    ZulLogger::debug(name() + ": Setting up tunnel to server to forward port " + ports +
                     (serverPort == clientPort ? "" : " to " + std::to_string(clientPort)));
    ZulWebSocket* socket = connectTunnelSocket(tunnelType, tunnelId, serverPort, clientPort);
    if (socket == nullptr) {
        ZulLogger::error(name() + ": Can't connect tunnel websocket, ports " + ports + "/" +
                         std::to_string(clientPort));
        return false;
    }
    if (tunnelType == 0) {
        m_tunnel = new ZulTunnelServerInterface(m_clientId, tunnelId, serverPort, socket);
    } else {
        m_tunnel = new ZulTunnelClientInterface(m_clientId, tunnelId, clientPort, socket);
    }
    ZulLogger::debugTagged(ZUL_COMP_VH, name() + ": Tunnel '" + tunnelId + "' is setup at ports " + ports +
                                            "/" + std::to_string(clientPort));
    return true;
}

bool NativeClientServerProxy::setupVirtualHereTunnelConnection() {
    if (!m_clientIsHost) {
        ZulLogger::debug("VH integration disabled, as client is not host");
        return true;
    }
    if (m_tunnel != nullptr) {
        return true;
    }
    std::string tunnelName = "VHTun-" + std::to_string(s_usbTunnelCount.fetch_add(1) + 1);
    int serverPort = s_iVirtualHereServerPortNumber.get();
    ZulLogger::notice(name() + ": Setting up VH tunnel to server to forward port " +
                      std::to_string(serverPort) + " (" + tunnelName + ")");
    if (!setupTunnelConnection(0, tunnelName, serverPort, s_iVirtualHereClientPortNumber.get())) {
        return false;
    }
    NativeClientVHSupport::setTunnelEstablished();
    return true;
}

void NativeClientServerProxy::work() {
    g_firstStart.store(false);
    initWebClientCtrlRcvThread();
    while (isRunningState()) {
        BaseEvent* base = nullptr;
        if (!waitForEvent(base)) {
            // Only a stop wakes the loop without an event.
            ZulLogger::debug(name() + ": Thread read empty message");
            continue;
        }
        if (auto* event = dynamic_cast<NativeClientBaseEvent*>(base)) {
            // A tunnel that stopped by itself is dropped before the event
            // too: a server that asks for a new tunnel after its end of the
            // old one went away must get it, not the dead one.
            dropCollapsedTunnel();
            handleEvent(event);
            dropCollapsedTunnel();
        }
        base->release();
    }
    endPhase(true);
}

void NativeClientServerProxy::dropCollapsedTunnel() {
    // Stopping, finished or joined: the worker has left its loop for good.
    if (m_tunnel != nullptr && (m_tunnel->getState() & 0x1c) != 0) {
        ZulLogger::notice("Tunnel to peer collapsed, cleaning up ...");
        delete m_tunnel;
        m_tunnel = nullptr;
    }
}

void NativeClientServerProxy::handleEvent(NativeClientBaseEvent* event) {
    switch (static_cast<NativeClientEventType>(event->getType())) {
    case NativeClientEventType::DecoderOutOfSyncEvent: {
        auto* sync = dynamic_cast<NativeClientDecoderOutOfSyncEvent*>(event);
        if (sync != nullptr) {
            ZulLogger::debug(name() + ": Session " + std::to_string(sync->screen()) + " lost decoding sync");
            sendResyncSignal(sync->screen());
        }
        break;
    }
    case NativeClientEventType::CtrlFrame: {
        auto* frame = dynamic_cast<NativeClientJSONDataFrameEvent*>(event);
        if (frame == nullptr) {
            ZulLogger::debug(name() + ": Event not handled: " + event->toString());
            break;
        }
        ZulMessage message = frame->m_message;
        if (!processServerCtrlMessage(message)) {
            ZulLogger::debugTagged(ZUL_COMP_OTHER,
                                   name() + ": Error processing message: " + message.toString());
        }
        break;
    }
    case NativeClientEventType::ErrorDetected:
    case NativeClientEventType::SocketFailed:
    case NativeClientEventType::ServerDisconnectMsg: {
        auto* error = dynamic_cast<NativeClientErrorEvent*>(event);
        if (error == nullptr) {
            break;
        }
        if (error->m_screen < 0) {
            ZulLogger::notice(name() + ": Disconnecting from server. Message \"" + error->m_message + "\"");
            if (event->getType() == static_cast<int32_t>(NativeClientEventType::ServerDisconnectMsg)) {
                m_exitMessage = error->m_message;
            }
            m_state.store(ZUL_THREAD_STOPPING);
        } else if (NativeClientSession* session = getClientSession(error->m_screen)) {
            // A refusal is logged by the session's queue; the proxy's end
            // finishes every session that is left.
            (void)session->addEvent(
                new NativeClientScreenSessionFinishedEvent("Session shutdown", error->m_screen));
            ZulLogger::debug(name() + ": Dispatched error event to session " +
                             std::to_string(error->m_screen));
        } else {
            ZulLogger::debug(name() + ": Session " + std::to_string(error->m_screen) +
                             " already down, ignoring event");
        }
        break;
    }
    case NativeClientEventType::ScreenSessionFinished: {
        auto* finished = dynamic_cast<NativeClientScreenSessionFinishedEvent*>(event);
        if (finished == nullptr) {
            break;
        }
        int screen = finished->m_screen;
        std::string text = std::to_string(screen);
        ZulLogger::debug(name() + ": Session " + text + " disconnected from server");
        if (NativeClientSession* session = getClientSession(screen)) {
            session->ZulEventThread::stopThread();
            delete session;
            (*m_clientSessions)[static_cast<size_t>(screen)] = nullptr;
            ZulLogger::debug(name() + ": Session " + text + " cleaned");
        } else {
            ZulLogger::debug(name() + ": Session " + text + " already removed");
        }
        // Screen -1 is the page's socket: without it nobody relays the
        // server's messages, whatever the screen count.
        if (NativeClient::m_serverParams.numScreens.load() == 1 || screen < 0) {
            if (!finished->m_reason.empty()) {
                m_exitMessage = finished->m_reason;
            }
            ZulLogger::debug(name() + ": Logging out");
            m_state.store(ZUL_THREAD_STOPPING);
        }
        break;
    }
    case NativeClientEventType::ScreenClosedEvent: {
        auto* closed = dynamic_cast<NativeClientScreenClosedEvent*>(event);
        if (closed == nullptr) {
            break;
        }
        int screen = closed->screen();
        ZulLogger::debug(name() + ": Received screen-closed event for screen " + std::to_string(screen));
        if (NativeClientSession* session = getClientSession(screen)) {
            // A refusal is logged by the session's queue; the proxy's end
            // finishes every session that is left.
            (void)session->addEvent(new NativeClientScreenSessionFinishedEvent("Session shutdown", screen));
            ZulLogger::debug(name() + ": Dispatched screen-closed event to session " +
                             std::to_string(screen));
        } else {
            ZulLogger::debug(name() + ": Session " + std::to_string(screen) +
                             " already down, ignoring event");
        }
        break;
    }
    default:
        ZulLogger::debug(name() + ": Event not handled: " + event->toString());
        break;
    }
}

void NativeClientServerProxy::endPhase(bool notify) {
    // First: a polling pass may be inside a send to a page that stopped
    // reading, holding the USB mutex that the next step needs.
    stopWebClientSends();
    // Before the sender, sockets and tunnel go and with none of this proxy's
    // locks held: a polling pass holds the USB mutex while it calls in here.
    NativeClientVHSupport::unregisterServerProxy(this);
    m_ended = true;
    ZulLogger::debug(name() + ": Terminating");
    // Every slot, whatever the server's screen count says now: a later 101
    // may have lowered it while higher sessions still ran.
    if (m_clientSessions) {
        auto& slots = *m_clientSessions;
        for (int screen = 0; screen < kMaxScreens; ++screen) {
            if (NativeClientSession* session = slots[static_cast<size_t>(screen)]) {
                // Refused or not, the session is stopped and joined below.
                (void)session->addEvent(
                    new NativeClientScreenSessionFinishedEvent("Session shutdown", screen));
            }
        }
        for (NativeClientSession* session : slots) {
            if (session != nullptr) {
                session->ZulEventThread::stopThread();
            }
        }
        for (NativeClientSession*& session : slots) {
            delete session;
            session = nullptr;
        }
    }
    exitWebClientCtrlRcvThread();
    exitServerCtrlSenderThread();
    if (notify) {
        ZulLogger::debug(name() + ": Updating NativeClient");
        // A refusal is logged by the native client's queue; the finished
        // proxy is then replaced by the next connection or ended at quit.
        (void)NativeClient::getInstance()->addEvent(
            new NativeClientServerSessionFinishedEvent(m_exitMessage, name()));
    }
    shutdownSockets();
    ZulLogger::debug(name() + ": Exiting");
}

} // namespace zul
