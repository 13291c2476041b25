/*
 * Runs the single event thread that owns at most one server proxy, the one serving the current
 * browser-bridge connection. A WebSocketConnected event shuts the old proxy down and builds a new
 * one with the registered factory or the default. A ServerSessionFinished event ends the matching
 * proxy, or ends the loop when it is the exit event from stopNativeClient. A ScreenClosed event is
 * passed on to the proxy's queue. m_serverProxyMutex guards m_serverProxy and m_stopRequested,
 * which the static send helpers and stopNativeClient reach from other threads; proxies are taken
 * out under the lock and deleted outside it.
 */
#include "client/NativeClient/NativeClient.h"

#include "client/NativeClient/NativeClientEvents.h"
#include "client/NativeClient/NativeClientProxyInterface.h"
#include "client/NativeClient/NativeClientServerProxy.h"
#include "client/NativeClient/NativeClientVHSupport.h"
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/net/ZulWebSocket.h"

#include <Poco/Exception.h>

#include <mutex>

namespace zul {

// Static, so the static helpers can lock it before they look at the instance's proxy.
ZulMutex NativeClient::m_serverProxyMutex;
std::atomic<NativeClient*> NativeClient::m_instance{nullptr};

namespace {

// Atomic so setProxyFactory may run while the loop reads it; null selects newServerProxy.
std::atomic<NativeClient::ProxyFactory> s_proxyFactory{nullptr};

NativeClientProxyInterface* newServerProxy(const std::string& host) {
    return new NativeClientServerProxy(host);
}

// With an empty proxy name this reason marks the exit event. A session end that carries a proxy
// name is never taken for it, even with the same reason.
const char* const kExitReason = "NativeClientExit";

} // namespace

NativeClient::NativeClient() : ZulEventThread(false) {
    setThreadName("NativeClient");
}

// Stops the instance returned by getInstance, not necessarily this object.
NativeClient::~NativeClient() {
    stopNativeClient();
}

NativeClient* NativeClient::getInstance() {
    static std::once_flag once;
    // call_once makes concurrent first callers build exactly one instance.
    std::call_once(once, [] { m_instance = new NativeClient(); });
    return m_instance.load();
}

void NativeClient::setProxyFactory(ProxyFactory factory) {
    s_proxyFactory = factory;
}

// Order matters: the stop flag and abortConnecting come first so no connect can block. The exit
// event then ends the loop, and the flag is cleared only after the thread has stopped.
void NativeClient::stopNativeClient() {
    ZulLogger::debug("Stopping NativeClient");
    NativeClient* client = getInstance();
    // Nothing below may wait for a peer: the helper's exchange and the
    // server connection being opened end now.
    NativeClientVHSupport::beginStop();
    {
        ZulScopedLock lock(&m_serverProxyMutex);
        // Set under the lock so that a proxy which work creates at the same moment still sees it
        // at the check after its creation and aborts its connect.
        client->m_stopRequested = true;
        if (client->m_serverProxy != nullptr) {
            client->m_serverProxy->abortConnecting();
        }
    }
    // Refused or not, the stop below ends the loop, which shuts the proxy
    // down on its way out.
    (void)client->addEvent(new NativeClientServerSessionFinishedEvent(kExitReason, ""));
    client->ZulEventThread::stopThread();
    {
        // Joined: a later start serves connections again.
        ZulScopedLock lock(&m_serverProxyMutex);
        client->m_stopRequested = false;
    }
    NativeClientVHSupport::stop();
}

// Returns the name of the proxy that was deleted, or "" when there was none; callers use the empty
// string to tell the two apart.
std::string NativeClient::shutdownServerProxy() {
    NativeClientProxyInterface* proxy = nullptr;
    {
        ZulScopedLock lock(&m_serverProxyMutex);
        proxy = m_serverProxy;
        m_serverProxy = nullptr;
    }
    // Deleted outside the lock: the destructor joins the proxy's threads,
    // and a key event on the GUI thread must not wait for that.
    if (proxy == nullptr) {
        ZulLogger::trace(getThreadName() + ": ServerProxy already terminated");
        return "";
    }
    std::string name = proxy->getThreadName();
    delete proxy;
    ZulLogger::debug(getThreadName() + ": ServerProxy '" + name + "' shutdown");
    return name;
}

void NativeClient::work() {
    const std::string name = getThreadName();
    while (isRunningState()) {
        BaseEvent* base = nullptr;
        // A failed wait ends the loop; the proxy is then shut down after it.
        if (!waitForEvent(base)) {
            ZulLogger::debug(name + ": Read empty message");
            break;
        }
        // Events of other kinds are released and skipped.
        auto* event = dynamic_cast<NativeClientBaseEvent*>(base);
        if (event == nullptr) {
            base->release();
            continue;
        }
        ZulLogger::debug(name + ": Processing " + event->toString());
        switch (static_cast<NativeClientEventType>(event->getType())) {
        case NativeClientEventType::WebSocketConnected: {
            auto* connected = dynamic_cast<NativeClientWebSocketEvent*>(event);
            if (connected == nullptr) {
                break;
            }
            // The old proxy goes first, so at most one proxy exists at any time.
            shutdownServerProxy();
            ZulLogger::debug(name + ": Received new js-bridge connection");
            // The previous proxy is gone: the new connection starts from the
            // initial record, whatever the previous server reported.
            m_serverParams.reset();
            ProxyFactory factory = s_proxyFactory.load();
            // The factory may return null; the failure branch below handles that.
            NativeClientProxyInterface* proxy = (factory != nullptr ? factory : newServerProxy)(getServer());
            {
                ZulScopedLock lock(&m_serverProxyMutex);
                m_serverProxy = proxy;
                // Covers a stop that came in while the proxy was being built: its connect is
                // aborted at once.
                if (m_stopRequested && proxy != nullptr) {
                    proxy->abortConnecting();
                }
            }
            // The event gives up the socket here; on success the proxy takes it over.
            ZulWebSocket* socket = connected->takeSocket();
            if (proxy != nullptr && proxy->connectServerProxyToServer(socket, connected->m_clientId)) {
                ZulLogger::debug(name + ": New js-bridge connection connected, starting ServerProxy");
                proxy->startThread(-1);
            } else {
                ZulLogger::error("Can't connect incoming request, ignoring it");
                if (socket != nullptr) {
                    try {
                        socket->close(false);
                    } catch (const Poco::Exception&) {
                        // The page is gone already; the socket is closed all the same.
                    }
                    // Without a proxy nobody else owns it.
                    if (proxy == nullptr) {
                        delete socket;
                    }
                }
                // Deletes the proxy whose connect failed, leaving m_serverProxy null.
                shutdownServerProxy();
            }
            break;
        }
        case NativeClientEventType::ServerSessionFinished: {
            auto* finished = dynamic_cast<NativeClientServerSessionFinishedEvent*>(event);
            if (finished == nullptr) {
                break;
            }
            std::string proxyName = finished->m_proxyName;
            // Only the exit event has no proxy name and this reason. Setting the stopping state
            // makes isRunningState false, so the loop ends after this event is released.
            if (proxyName.empty() && finished->m_reason == kExitReason) {
                ZulLogger::debug(name + ": NativeClient shutdown requested");
                shutdownServerProxy();
                m_state.store(ZUL_THREAD_STOPPING);
                break;
            }
            bool matches = false;
            {
                ZulScopedLock lock(&m_serverProxyMutex);
                if (m_serverProxy == nullptr) {
                    ZulLogger::debug(name + ": ServerProxy '" + proxyName +
                                     "' shutdown requested, server already exited");
                } else if (m_serverProxy->getThreadName() != proxyName) {
                    ZulLogger::debug(name + ": ServerProxy '" + proxyName +
                                     "' shutdown requested, ServerProxy '" + m_serverProxy->getThreadName() +
                                     "' running");
                } else {
                    matches = true;
                }
            }
            if (matches) {
                // The lock is released between the check and this call, so the name may come back
                // empty; the log then says only "Terminated".
                std::string ended = shutdownServerProxy();
                std::string line =
                    ended.empty() ? name + ": Terminated" : name + ": Session " + ended + " terminated";
                if (!finished->m_reason.empty()) {
                    line += ", reason \"" + finished->m_reason + "\"";
                }
                ZulLogger::debug(line);
            }
            break;
        }
        case NativeClientEventType::ScreenClosedEvent: {
            auto* closed = dynamic_cast<NativeClientScreenClosedEvent*>(event);
            // Held while posting, so the proxy cannot be deleted between the null check and
            // addEvent.
            ZulScopedLock lock(&m_serverProxyMutex);
            if (closed != nullptr && m_serverProxy != nullptr) {
                ZulLogger::debug(name + ": Received screen closed event");
                // A refusal is logged by the proxy's queue; the screen's
                // session then ends with the connection.
                (void)m_serverProxy->addEvent(new NativeClientScreenClosedEvent(closed->screen()));
            }
            break;
        }
        default:
            break;
        }
        // Each event read in the loop is released once, whatever case broke out of the switch.
        base->release();
    }
    bool hasProxy = false;
    {
        ZulScopedLock lock(&m_serverProxyMutex);
        hasProxy = m_serverProxy != nullptr;
    }
    // Covers a loop that ended by a failed wait or a state change, not by the exit event.
    if (hasProxy) {
        shutdownServerProxy();
    }
    ZulLogger::debug(name + ": Exit main loop");
}

bool NativeClient::sendKeyEvent(const std::string& code, const std::string& key, bool keyUp, bool shift,
                                bool control, bool alt, bool meta) {
    // Built before the lock, so other threads wait only for the send itself.
    std::string text = buildKeyMessage(code, key, keyUp, shift, control, alt, meta);
    NativeClient* client = getInstance();
    // The lock keeps the proxy alive during the send, because shutdownServerProxy takes the
    // pointer under the same lock.
    ZulScopedLock lock(&m_serverProxyMutex);
    if (client->m_serverProxy == nullptr) {
        ZulLogger::debugTagged(ZUL_COMP_NET, "Not sending key, client not connected");
        return false;
    }
    // Typed keys are secrets: the proxy logs only the label.
    return client->m_serverProxy->sendControlMsg(text, "keyEvent", false);
}

bool NativeClient::sendClientInfo(int code, const std::string& message, int displayTime) {
    NativeClient* client = getInstance();
    ZulScopedLock lock(&m_serverProxyMutex);
    if (client->m_serverProxy == nullptr) {
        ZulLogger::debugTagged(ZUL_COMP_NET, "Client not connected");
        // Returns true whether or not a proxy was there.
        return true;
    }
    client->m_serverProxy->sendClientInfo(code, message, displayTime);
    return true;
}

} // namespace zul
