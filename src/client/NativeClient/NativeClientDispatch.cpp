// The server's control messages as the page relays them to a proxy: the
// gates every message passes, then one handler per type.
#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/NativeClientEvents.h"
#include "client/NativeClient/NativeClientServerProxy.h"
#include "client/NativeClient/NativeClientSession.h"
#include "client/NativeClient/NativeClientVHSupport.h"
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/net/ZulCSCom.h"
#include "common/net/ZulWebSocket.h"
#include "common/tunnel/ZulTunnelInterface.h"
#include "common/tunnel/ZulTunnelURI.h"
#include "common/virtualhere/VHSupport.h"

#include <Poco/Exception.h>

#include <exception>

namespace zul {

using C = ZulCSCom;

// Applies four gates to every control message: the network major version in the stored server
// parameters, a JSON root, a type and a type that parses as a number. It then hands the message to
// dispatch. Each gate that fails logs the reason and returns false.
bool NativeClientServerProxy::processServerCtrlMessage(ZulMessage message) {
    // Read from the server parameters held process-wide, not from this message, so a mismatch
    // refuses every message until those change.
    int netMajor = NativeClient::m_serverParams.netMajor;
    if (netMajor != C::ZUL_NET_MAJOR) {
        ZulLogger::critical("Message format version mismatch, received '" + std::to_string(netMajor) +
                            "', client supports '" + std::to_string(C::ZUL_NET_MAJOR) + "'");
        return false;
    }
    // A text that was no JSON object left the message without one.
    if (!message.getRoot()) {
        ZulLogger::critical("Message type missing, message is no JSON object");
        return false;
    }
    if (!message.isNotNull(C::ZUL_MSG_TYPE)) {
        ZulLogger::critical("Message type missing, " + message.toString());
        return false;
    }
    int type = 0;
    try {
        type = static_cast<int>(message.getMsgType());
    } catch (const Poco::Exception&) {
        ZulLogger::error("Retrieved invalid value for type (ZUL_MSG_TYPE)");
        return false;
    }
    std::string json = message.toString();
    // Every other type is logged in full with its JSON.
    if (type != C::SVR_STAT_REQUEST && type != C::MU_SVR_KBM_CTRL) {
        ZulLogger::debug(name() + ": Processing " + json + ", type " + std::to_string(type));
    }
    // Handler exceptions end as false. Poco::Exception derives from std::exception, so a failed
    // member read inside a handler is caught here too.
    try {
        return dispatch(message, type, json);
    } catch (const std::exception&) {
        ZulLogger::error(name() + ": Error processing request (type '" + std::to_string(type) + "')");
        return false;
    }
}

// Returns the handler's result; unknown types are logged and refused.
bool NativeClientServerProxy::dispatch(ZulMessage& message, int type, const std::string& json) {
    switch (type) {
    case C::CLNT_VIDEO_SETUP:
    case C::SVR_VS_PARAM:
    case C::SVR_ERROR:
    case C::SVR_STAT_REQUEST:
        return routeToSession(message, type, json);
    case C::CLNT_CLOSE: {
        // Walks screens from 0 up to numScreens and skips those without a session. Returns true
        // whatever the queues answer.
        int screens = NativeClient::m_serverParams.numScreens.load();
        for (int screen = 0; screen < screens; ++screen) {
            if (NativeClientSession* session = getClientSession(screen)) {
                // A refusal is logged by the session's queue; the proxy's own
                // end finishes every session that is left.
                (void)session->addEvent(new NativeClientScreenSessionFinishedEvent("Client closed", screen));
            }
        }
        return true;
    }
    case C::SVR_CLNT_ID:
        return handleClientId(message);
    case C::SVR_SERVER_PARAM:
        return handleServerParams(message);
    case C::MU_SVR_KBM_CTRL:
        return parseMsgCrtlRequest(message, NativeClient::m_serverParams);
    case C::TUN_CTRL:
        return handleTunnelControl(message, json);
    case C::VH_LIST_DEVICES:
    case C::VH_CONNECT_DEVICE:
    case C::VH_DISCONNECT_DEVICE:
        return handleUsbMessage(message, type, json);
    default:
        ZulLogger::error(name() + ": Message (type '" + std::to_string(type) + "' not handled " + json);
        return false;
    }
}

// Serves the four per-screen types, which must carry a screen id that reads as an integer. Each
// case then creates or finds that screen's session and queues the message or event to it.
bool NativeClientServerProxy::routeToSession(ZulMessage& message, int type, const std::string& json) {
    if (!message.isNotNull(C::ZUL_MSG_SCREEN_ID)) {
        ZulLogger::critical(name() + ": Session id missing: " + json);
        return false;
    }
    int screen = 0;
    try {
        screen = message.getIntValue(C::ZUL_MSG_SCREEN_ID);
    } catch (const Poco::Exception&) {
        ZulLogger::error(name() + ": Retrieved invalid value for session (ZUL_MSG_SCREEN_ID)");
        return false;
    }
    std::string text = std::to_string(screen);
    ZulLogger::trace(name() + ": Received message " +
                     C::zulMessageTypeToString(static_cast<C::ZulMessageType>(type)) + " for session " +
                     text);
    switch (type) {
    case C::CLNT_VIDEO_SETUP: {
        if (getClientSession(screen) != nullptr) {
            ZulLogger::error(name() + ": Session already initialized " + text);
            return false;
        }
        // The session table is created on the first setup, with every slot empty.
        if (!m_clientSessions) {
            m_clientSessions = std::make_unique<std::array<NativeClientSession*, kMaxScreens>>();
            m_clientSessions->fill(nullptr);
        }
        // With numScreens 2, screens 0 and 1 pass and 2 or -1 are refused; kMaxScreens caps the
        // index even when numScreens is larger.
        if (screen < 0 || screen >= NativeClient::m_serverParams.numScreens.load() || screen >= kMaxScreens) {
            ZulLogger::error("Too many sessions allocated, current request: " + text);
            return false;
        }
        // The slot is filled before the thread starts, so the message queued next finds its
        // session.
        auto* session = new NativeClientSession(this, screen);
        (*m_clientSessions)[static_cast<size_t>(screen)] = session;
        // Not waiting for the session to run: its queue keeps the message.
        session->startThread(-1);
        return session->addEvent(new NativeClientJSONDataFrameEvent(message, "Session id"));
    }
    case C::SVR_VS_PARAM: {
        NativeClientSession* session = getClientSession(screen);
        if (session == nullptr) {
            ZulLogger::error(name() + ": Can't find session " + text);
            return false;
        }
        // The video socket is connected only for the first parameter message of a session. A
        // failed connection marks the proxy itself as stopping, not just this session.
        if (!session->hasVideoSocket()) {
            ZulLogger::debug(name() + ": Connecting video socket to server for session " + text);
            ZulWebSocket* socket = connectVideoSocket(screen);
            if (socket == nullptr) {
                ZulLogger::error(name() + ": Error connecting video connection to server");
                m_state.store(ZUL_THREAD_STOPPING);
                return false;
            }
            session->setVideoSocket(socket);
        }
        return session->addEvent(new NativeClientJSONDataFrameEvent(message, "VS parameter"));
    }
    case C::SVR_ERROR: {
        // The proxy queues the finish event to itself first; if its own queue refuses, nothing
        // goes to the session.
        if (!addEvent(new NativeClientScreenSessionFinishedEvent("Server error", screen))) {
            return false;
        }
        // A negative screen addresses only the proxy.
        if (screen < 0) {
            return true;
        }
        NativeClientSession* session = getClientSession(screen);
        if (session == nullptr) {
            ZulLogger::debug(name() + ": Can't find session " + text);
            return false;
        }
        return session->addEvent(new NativeClientScreenSessionFinishedEvent("Server error", screen));
    }
    default: { // SVR_STAT_REQUEST
        NativeClientSession* session = getClientSession(screen);
        if (session == nullptr) {
            ZulLogger::debug(name() + ": Couldn't find session " + text);
            return false;
        }
        return session->addEvent(new NativeClientJSONDataFrameEvent(message, "Session message"));
    }
    }
}

// Seeds the parse with the current id and host flag, so members the message lacks keep their
// values. Returns true only for an accepted id.
bool NativeClientServerProxy::handleClientId(ZulMessage& message) {
    ZulLogger::debug(name() + ": Received client id");
    ClientIdFields fields;
    fields.clientId = m_clientId;
    fields.clientIsHost = m_clientIsHost;
    bool usbDisabled = false;
    ClientIdResult result = ClientIdResult::Refused;
    try {
        result = parseMsgClientID(message, name(), NativeClient::m_serverParams, fields,
                                  g_bVirtualHereCurrentlyEnabled, usbDisabled);
    } catch (...) {
        // What was read before the failing member stays, as for a refusal.
        m_clientId = fields.clientId;
        throw;
    }
    m_clientId = fields.clientId;
    m_clientIsHost = fields.clientIsHost;
    // Passes the fixed code 2 to NativeClient::setError when the parse reports USB as disabled.
    if (usbDisabled) {
        NativeClient::setError(2);
    }
    // Only an incompatible server gets the error event. The tunnel for USB forwarding is set up
    // only when forwarding is enabled and the result is not Incompatible.
    if (result == ClientIdResult::Incompatible) {
        if (!addEvent(new NativeClientErrorEvent("Connection to server not supported, please upgrade client",
                                                 true, -1))) {
            // The queue that would carry the disconnect is full: end the
            // connection from here all the same.
            m_state.store(ZUL_THREAD_STOPPING);
        }
    } else if (g_bVirtualHereCurrentlyEnabled.load()) {
        // Never towards a server this client cannot speak to.
        setupVirtualHereTunnelConnection();
    }
    // Sent for every result that returns, including a refusal.
    updateWebClient(NativeClient::getNativeClientCapabilities(), true);
    return result == ClientIdResult::Accepted;
}

// A parse failure marks the proxy as stopping and returns false. Otherwise the USB allow list and
// show-all flag are applied, then the canvas labels are adjusted to the screen count.
bool NativeClientServerProxy::handleServerParams(ZulMessage& message) {
    UsbDeviceFilter filter;
    if (!parseMsgServerParams(message, name(), NativeClient::m_serverParams, filter)) {
        ZulLogger::debug(name() + ": Error parsing server parameter");
        m_state.store(ZUL_THREAD_STOPPING);
        return false;
    }
    ZulLogger::debug(name() + ": Received server parameter");
    // Members the message did not carry keep what USB forwarding holds.
    std::string allowList;
    bool showAll = false;
    {
        // Reads the current values under the mutex; applyServerParameters runs after the lock is
        // left.
        ZulScopedLock lock(&g_NCVHSupportMutex);
        allowList =
            filter.hasAllowList ? filter.allowList : NativeClientVHSupport::s_usbDevicesAllowedToConnect;
        showAll = filter.hasShowAll ? filter.showAll : NativeClientVHSupport::s_usbShowAllDevices;
    }
    NativeClientVHSupport::applyServerParameters(allowList, showAll);
    // With one screen the canvas labelled -1 becomes 0, or, if that relabel fails, the one
    // labelled -42 does; with more screens -1 becomes -42.
    if (NativeClient::m_serverParams.numScreens.load() == 1) {
        if (!NativeClient::relabelCanvas(-1, 0)) {
            NativeClient::relabelCanvas(-42, 0);
        }
    } else {
        NativeClient::relabelCanvas(-1, -42);
    }
    ZulLogger::debug(name() + ": Server parameter evaluated");
    return true;
}

// Screen defaults to 0 and text to empty when the message lacks them. The event goes to the
// proxy's own queue, and the result says whether that queue took it.
bool NativeClientServerProxy::parseMsgServerError(ZulMessage message) {
    std::string text;
    if (message.isNotNull(C::ZUL_SVR_ERROR_DISCONNECT)) {
        text = message.getStringValue(C::ZUL_SVR_ERROR_DISCONNECT);
    }
    int screen = 0;
    if (message.isNotNull(C::ZUL_MSG_SCREEN_ID)) {
        try {
            screen = message.getIntValue(C::ZUL_MSG_SCREEN_ID);
        } catch (const Poco::Exception&) {
            ZulLogger::error("Retrieved invalid value for session (ZUL_MSG_SCREEN_ID)");
            return false;
        }
    }
    // Nobody reads the flag yet; a message meant for display carries it in
    // "Paused", every other one counts as set.
    bool flag = true;
    // The Paused value is read only when a display time is present; a value that is not an integer
    // refuses the message.
    if (message.isNotNull(C::ZUL_SVR_WARNING_DISPLAYTIME)) {
        try {
            flag = message.getIntValue(C::ZUL_SVR_VIDEO_PAUSED) != 0;
        } catch (const Poco::Exception&) {
            ZulLogger::error("Retrieved invalid value for Paused (ZUL_SVR_VIDEO_PAUSED)");
            return false;
        }
    }
    return addEvent(new NativeClientServerMessageEvent(text, screen, flag));
}

// Needs a tunnel id and an integer command. Command 0 opens a tunnel with the configured server
// and client ports, 1 closes the current one, and any other value is refused.
bool NativeClientServerProxy::handleTunnelControl(ZulMessage& message, const std::string& json) {
    ZulLogger::debugTagged(ZUL_COMP_VH, name() + ": Received message " + json);
    if (!message.isNotNull(C::ZUL_TUN_ID)) {
        ZulLogger::critical(name() + ": ZUL_TUN_ID value missing, " + json);
        return false;
    }
    std::string tunnelId = message.getStringValue(C::ZUL_TUN_ID);
    if (!message.isNotNull(C::ZUL_TUN_CMD)) {
        ZulLogger::critical(name() + ": ZUL_TUN_CMD value missing, " + json);
        return false;
    }
    int command = 0;
    try {
        command = message.getIntValue(C::ZUL_TUN_CMD);
    } catch (const Poco::Exception&) {
        ZulLogger::error(name() + ": Retrieved invalid value for TunnelCmd (ZUL_TUN_CMD)");
        return false;
    }
    if (command == 0) {
        // The id goes into the tunnel's request path.
        if (tunnelId.empty() || !checkUserURLInput(tunnelId, 8)) {
            ZulLogger::error(name() + ": Refusing tunnel id of the tunnel control message");
            return false;
        }
        return setupTunnelConnection(0, tunnelId, s_iVirtualHereServerPortNumber.get(),
                                     s_iVirtualHereClientPortNumber.get());
    }
    if (command == 1) {
        if (m_tunnel == nullptr) {
            ZulLogger::error(name() + ": Tunnel not connected");
            return false;
        }
        ZulLogger::notice(name() + ": Disconnecting tunnel to server");
        // The tunnel is stopped, deleted and cleared, so a second disconnect gets "Tunnel not
        // connected".
        m_tunnel->stopThread(true, false);
        delete m_tunnel;
        m_tunnel = nullptr;
        return true;
    }
    ZulLogger::error(name() + ": Retrieved invalid value " + std::to_string(command) +
                     " for TunnelCmd (ZUL_TUN_CMD)");
    return false;
}

// Logs the message even when forwarding is off, then refuses it. Otherwise it starts the proxy
// service when none runs and returns what processVHMessage returns.
bool NativeClientServerProxy::handleUsbMessage(ZulMessage& message, int type, const std::string& json) {
    ZulLogger::debugTagged(ZUL_COMP_VH, name() + ": Received VirtualHere control message " +
                                            C::zulMessageTypeToString(static_cast<C::ZulMessageType>(type)) +
                                            ": " + json);
    if (!g_bVirtualHereCurrentlyEnabled.load()) {
        return false;
    }
    if (!NativeClientVHSupport::isVHProxyRunning()) {
        ZulLogger::debugTagged(ZUL_COMP_VH, name() + ": Starting 'vhproxy service'");
        NativeClientVHSupport::launchVHProxy();
    }
    return NativeClientVHSupport::processVHMessage(message);
}

} // namespace zul
