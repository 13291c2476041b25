// The native side of one page connection ("Session <n>"): the page's bridge
// socket with its receive thread, the server's control socket with its
// sender, one screen session per remote screen, and at most one port
// tunnel. Its event loop hands the page's relayed control messages to
// processServerCtrlMessage and ends the connection on errors for the whole
// connection, when the page goes away, or when a one-screen server's screen
// ends.
//
// Lock order: NativeClient::m_serverProxyMutex, then the USB support mutex
// g_NCVHSupportMutex, then m_webClientSendMutex, then m_webClientMutex,
// then a sender's queue (or a socket's own send mutex). No lock is held
// while a thread is joined, and no network send happens under
// m_webClientMutex: a send to the page holds only m_webClientSendMutex,
// which teardown takes after it has shut the page's connection down
// (stopWebClientSends), so a page that stops reading never holds up the
// end of the connection for longer than it takes to notice.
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
    void abortConnecting() override;
    void work() override;

    // ---- NativeClientReceiveOwner (the bridge receive thread) -------------
    std::string receiveOwnerName() override { return getThreadName(); }
    // The page went: the connection ends, also when the proxy thread waits
    // for a new server socket.
    void receiveOwnerStopping() override {
        m_state.store(ZUL_THREAD_STOPPING);
        abortConnecting();
    }
    bool receiveOwnerPost(NativeClientBaseEvent* event) override { return addEvent(event); }

    // A text for the page straight on the bridge socket (also VHProxyLink),
    // within the bridge socket's send deadline: a page that does not take
    // the text in time loses its connection, which ends this one.
    void updateWebClient(const std::string& json, bool log) override;
    // Refuses every later send to the page and ends one under way at once
    // by shutting the page's connection down (a send that is not under way
    // leaves the connection as it is). Never blocks. The end phase and the
    // destructor call it first.
    void stopWebClientSends();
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
    // One text on the bridge socket, holding m_webClientSendMutex only:
    // 1 sent, 0 no socket, -1 the send failed (logged), -2 sends stopped.
    int sendToWebClient(const std::string& json);
    // Destroys and forgets a tunnel whose worker has stopped by itself.
    void dropCollapsedTunnel();
    bool dispatch(ZulMessage& message, int type, const std::string& json);
    bool routeToSession(ZulMessage& message, int type, const std::string& json);
    bool handleClientId(ZulMessage& message);
    bool handleServerParams(ZulMessage& message);
    bool handleTunnelControl(ZulMessage& message, const std::string& json);
    bool handleUsbMessage(ZulMessage& message, int type, const std::string& json);
    std::string name() { return getThreadName(); }

    // Held for the whole of one send on the bridge socket; teardown takes it
    // only after stopWebClientSends, before the socket goes.
    ZulMutex m_webClientSendMutex;
    // Guards the socket and sender pointers and the two flags below; held
    // only for short steps, never across a network send.
    ZulMutex m_webClientMutex;
    bool m_webClientSendsStopped = false;
    bool m_webClientSending = false;
    ZulWebSocket* m_webClientSocket = nullptr;
    ZulWebSocket* m_serverCtrlSocket = nullptr;
    bool m_clientWarningsSent = false;
    bool m_clientIsHost = true;
    // Made in the constructor, destroyed after every thread of the proxy was
    // joined; abort() on it is safe from any thread meanwhile.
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
