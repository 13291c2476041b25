// The native side of one page connection ("Session <n>"): the page's bridge
// socket with its receive thread, the server's control socket with its
// sender, one screen session per remote screen, and at most one port
// tunnel. Its event loop hands the page's relayed control messages to
// processServerCtrlMessage and ends the connection on errors for the whole
// connection, when the page goes away, or when a one-screen server's screen
// ends.
//
// Lock order: NativeClient::m_serverProxyMutex, then the USB support mutex
// g_NCVHSupportMutex, then m_webClientMutex, then a sender's queue. No lock
// is held while a thread is joined.
//
// USB forwarding reaches the server and the page through the registered
// proxy (VHProxyLink): the constructor registers as its last step; the end
// phase unregisters first, before the sender, sockets and tunnel go, so no
// polling pass uses them while they are released.
#pragma once

#include "client/NativeClient/NativeClientProxyInterface.h"
#include "client/NativeClient/NativeClientReceiveThreads.h"
#include "client/NativeClient/NativeClientServerParams.h"
#include "client/NativeClient/VHProxyLink.h"
#include "common/core/ZulMutex.h"
#include "common/net/ZulMessage.h"

#include <array>
#include <atomic>
#include <memory>
#include <string>

namespace zul {

class NativeClientCtrlReceiveThread;
class NativeClientSenderThread;
class NativeClientServerConnection;
class NativeClientSession;
class ZulTunnelInterface;
class ZulWebSocket;

class NativeClientServerProxy : public NativeClientProxyInterface,
                                public NativeClientReceiveOwner,
                                public VHProxyLink {
public:
    // The most bytes one text for the page may have; a longer one is
    // refused, since a cut JSON text is no message.
    static constexpr size_t kMaxWebClientText = 33554432;

    explicit NativeClientServerProxy(const std::string& host);
    ~NativeClientServerProxy() override;

    // ---- NativeClientProxyInterface --------------------------------------
    bool connectServerProxyToServer(ZulWebSocket* socket, const std::string& clientId) override;
    [[nodiscard]] bool sendControlMsg(const std::string& text, const std::string& label, bool log) override;
    bool sendClientInfo(int code, const std::string& message, int displayTime) override;
    void work() override;

    // ---- NativeClientReceiveOwner (the bridge receive thread) -------------
    std::string receiveOwnerName() override { return getThreadName(); }
    void receiveOwnerStopping() override { m_state.store(ZUL_THREAD_STOPPING); }
    bool receiveOwnerPost(NativeClientBaseEvent* event) override { return addEvent(event); }

    // A text for the page straight on the bridge socket (also VHProxyLink).
    void updateWebClient(const std::string& json, bool log) override;
    // Handles one relayed control message; false when it was refused or
    // failed. Runs on the proxy thread.
    bool processServerCtrlMessage(ZulMessage message);
    // The session of a screen, or null: every lookup checks the screen
    // against the table and the server's screen count.
    NativeClientSession* getClientSession(int screen);
    ZulWebSocket* connectVideoSocket(int screen);
    ZulWebSocket* connectTunnelSocket(int tunnelType, const std::string& tunnelId, int serverPort,
                                      int clientPort);
    bool setupTunnelConnection(int tunnelType, const std::string& tunnelId, int serverPort, int clientPort);
    bool setupVirtualHereTunnelConnection();
    // The server's disconnect message: posts its text as this connection's
    // end (type 7). No relayed message type leads here; false when "session"
    // or the flag cannot be read, and nothing is posted then.
    bool parseMsgServerError(ZulMessage message);
    bool sendResyncSignal(int screen);
    void sendClientWarnings();

    const std::string& clientId() const { return m_clientId; }
    // The connection that opens this proxy's sockets (tests shorten its
    // limits before connecting).
    NativeClientServerConnection* connection() { return m_connection.get(); }

private:
    bool connectCtrlSocketToServer();
    ZulWebSocket* connectCtrlSocket();
    void initServerCtrlSenderThread();
    void initWebClientCtrlRcvThread();
    void exitWebClientCtrlRcvThread();
    void exitServerCtrlSenderThread();
    bool shutdownSockets();
    // Ends the sessions, the receive thread and the sender, closes the
    // sockets; notify: tell the native client (not for a proxy that never
    // ran).
    void endPhase(bool notify);
    void handleEvent(NativeClientBaseEvent* event);
    // Destroys and forgets a tunnel whose worker has stopped by itself.
    void dropCollapsedTunnel();
    bool dispatch(ZulMessage& message, int type, const std::string& json);
    bool routeToSession(ZulMessage& message, int type, const std::string& json);
    bool handleClientId(ZulMessage& message);
    bool handleServerParams(ZulMessage& message);
    bool handleTunnelControl(ZulMessage& message, const std::string& json);
    bool handleUsbMessage(ZulMessage& message, int type, const std::string& json);
    std::string name() { return getThreadName(); }

    // Guards sends on the bridge socket, its teardown and the sender pointer.
    ZulMutex m_webClientMutex;
    ZulWebSocket* m_webClientSocket = nullptr;
    ZulWebSocket* m_serverCtrlSocket = nullptr;
    bool m_clientWarningsSent = false;
    bool m_clientIsHost = true;
    std::unique_ptr<NativeClientServerConnection> m_connection;
    std::string m_serverHost;
    std::unique_ptr<std::array<NativeClientSession*, kMaxScreens>> m_clientSessions;
    std::string m_clientId;
    NativeClientCtrlReceiveThread* m_webClientCtrlRcvThread = nullptr;
    NativeClientSenderThread* m_serverCtrlSenderThread = nullptr;
    ZulTunnelInterface* m_tunnel = nullptr;
    // Set by a server message or a finished screen; sent to the native
    // client with the end notice.
    std::string m_exitMessage;
    bool m_ended = false;
};

} // namespace zul
