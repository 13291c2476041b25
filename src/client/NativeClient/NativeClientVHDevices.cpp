// USB forwarding's device list and bind flow: the device-list exchange with
// the helper, what the server hears of changes, the page's requests, and
// the sends to the server and the page through the registered connection.
#include "client/NativeClient/NativeClientVHMessages.h"
#include "client/NativeClient/NativeClientVHSupport.h"
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/net/ZulMessage.h"
#include "common/virtualhere/VHProxySupport.h"
#include "common/virtualhere/VHSupport.h"
#include "common/virtualhere/VHWComm.h"

#include <Poco/Exception.h>

#include <exception>

namespace zul {

namespace {

// The helper's error code for a sharing client that went away.
constexpr int kClientDisconnectedCode = 23;
// Passes after a registration before the first connect request.
constexpr uint64_t kConnectRequestPass = 3;

// The first device list of the process is logged whole. Guarded by
// g_NCVHSupportMutex.
bool s_initialDeviceListLogged = false;

std::string helperDownText() {
    // Log text for a helper that did not answer a request.
    return std::string(vhProxyName) + " down";
}

// The error text of a helper reply; "" when it has none.
std::string errorText(ZulMessage& reply) {
    // Any helper reply may be passed in; a missing member gives "" instead of a failed read.
    return reply.isNull(ZulCSCom::ZUL_MSG_VH_ERROR_MSG)
               ? std::string()
               : reply.getStringValue(ZulCSCom::ZUL_MSG_VH_ERROR_MSG);
}

} // namespace

// ---- Sending -------------------------------------------------------------------

void NativeClientVHSupport::sendVHRequest(ZulCSCom::ZulMessageType type, const std::string& address,
                                          const std::string& prettyName, const std::string& label) {
    // Without a registered connection the notice is dropped without a log, unlike
    // sendRequestToServer.
    ZulScopedLock lock(&g_NCVHSupportMutex);
    if (g_NativeClientProxy == nullptr) {
        return;
    }
    // A refusal is logged by the sender's queue; the device stays as it is
    // and the user can ask again.
    (void)g_NativeClientProxy->sendControlMsg(
        vhServerDeviceMessage(type, address, prettyName, g_vhServerName).toString(), label, true);
}

void NativeClientVHSupport::sendRequestToServer(const std::string& json) {
    // Logged before the lock, even when no connection is registered.
    ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "Updating server: msg '" + json + "'");
    ZulScopedLock lock(&g_NCVHSupportMutex);
    if (g_NativeClientProxy == nullptr) {
        ZulLogger::error("Can't update server, not connected");
        return;
    }
    // As above: a refusal is logged by the sender's queue.
    (void)g_NativeClientProxy->sendControlMsg(json, "VH Request", true);
}

void NativeClientVHSupport::updateWebClient(const std::string& json, bool log) {
    ZulScopedLock lock(&g_NCVHSupportMutex);
    if (g_NativeClientProxy == nullptr) {
        ZulLogger::error("Can't update WebClient, not connected");
        return;
    }
    // The log flag is passed through; device lists are sent with false to keep routine polls out
    // of the log.
    g_NativeClientProxy->updateWebClient(json, log);
}

void NativeClientVHSupport::sendErrorWebClient(const std::string& text) {
    ZulScopedLock lock(&g_NCVHSupportMutex);
    // Calls updateWebClient while already holding g_NCVHSupportMutex. That call takes the same
    // mutex again, as several nested calls in this file do.
    updateWebClient(vhInternalErrorMessage(text).toString(), true);
}

// ---- Device list ---------------------------------------------------------------

bool NativeClientVHSupport::requestDeviceList() {
    // A page request: a helper that does not answer is the polling
    // thread's to relaunch.
    bool helperDown = false;
    // The helper-down flag is dropped here; only the polling path acts on it.
    return listExchange(helperDown);
}

// The whole exchange runs under the support mutex, so a list reply and the server notices it
// causes stay in order with bind requests. It returns false only when the helper is down or the
// reply is of an unknown form.
bool NativeClientVHSupport::listExchange(bool& helperDown) {
    ZulScopedLock lock(&g_NCVHSupportMutex);
    std::string replyText;
    if (!VHWComm::sendRequest(ZulMessage(static_cast<unsigned int>(ZulCSCom::VH_LIST_DEVICES)).toString(),
                              replyText, true)) {
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH, helperDownText());
        helperDown = true;
        return false;
    }
    // The helper answers again: failures count from here anew.
    s_vhProxyRelaunchCount.store(0);

    // A reply of another form (no JSON object, the error type or code
    // missing or not an integer) comes from a helper this client does not
    // know: no answer.
    ZulMessage reply(replyText);
    int type = 0;
    int code = 0;
    // A reply must be a JSON object with both the error type and the error code present.
    bool known = reply.getRoot() && reply.isNotNull(ZulCSCom::ZUL_MSG_VH_ERROR_TYPE) &&
                 reply.isNotNull(ZulCSCom::ZUL_MSG_VH_ERROR_CODE);
    if (known) {
        try {
            type = reply.getIntValue(ZulCSCom::ZUL_MSG_VH_ERROR_TYPE);
            code = reply.getIntValue(ZulCSCom::ZUL_MSG_VH_ERROR_CODE);
        } catch (const Poco::Exception&) {
            // The getter has logged which member it could not read.
            known = false;
        }
    }
    if (!known) {
        ZulLogger::critical(std::string("Unsupported version of ") + vhProxyName +
                            " running, please update installation");
        return false;
    }
    const std::string text = errorText(reply);
    // Types 0 and 1 go on to the device list. Types 2 and 4 are logged, sent to the page and end
    // the pass. Any other type ends it silently. Example: type 2 with code 5 logs "Error: (5)
    // text" and no list is sent.
    switch (type) {
    case 0:
        break;
    case 1:
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "Message: (" + std::to_string(code) + ") '" + text + "'");
        break;
    case 2:
        ZulLogger::error("Error: (" + std::to_string(code) + ") " + text);
        updateWebClient(reply.toString(), true);
        return true;
    case 4:
        ZulLogger::critical("Error: (" + std::to_string(code) + ") " + text);
        updateWebClient(reply.toString(), true);
        return true;
    default:
        return true;
    }

    // A sharing client that went away is asked to reconnect; this reply's list is not processed.
    if (code == kClientDisconnectedCode) {
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "requestDeviceList(): Client disconnected");
        connectToVHClient();
        return true;
    }

    // The whole list is logged only when it changed.
    if (processVHDeviceList(reply)) {
        VHGlobalUsbEntryList::m_usbDevList.logList(false);
    }

    // One connect request, made only after kConnectRequestPass passes. Example: at pass 3 with two
    // discovered devices, connectToVHClient sets m_connectRequested. With none discovered, only
    // the flag is set, so no later pass asks again.
    if (!m_connectRequested && m_iterationCount.load() >= kConnectRequestPass) {
        if (VHGlobalUsbEntryList::getCountByState(VHDeviceState::discovered) > 0) {
            connectToVHClient();
        } else {
            m_connectRequested = true;
        }
    }

    // Devices the allow list hides are left out unless s_usbShowAllDevices is set.
    Poco::JSON::Array::Ptr devices(new Poco::JSON::Array);
    VHGlobalUsbEntryList::createJSONDeviceListMessage(devices, !s_usbShowAllDevices);
    const std::string listText = vhDeviceListMessage(devices).toString();
    // The first list sent in the process is logged whole; later ones are not.
    if (!s_initialDeviceListLogged) {
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "Initial device list: " + listText);
        s_initialDeviceListLogged = true;
    }
    updateWebClient(listText, false);
    return true;
}

// Reloads when the list changed, or when a new allow list still waits to be applied and the reply
// carries a list, so the filter takes effect even with the same devices. The return value reports
// only the change.
bool NativeClientVHSupport::processVHDeviceList(ZulMessage& reply) {
    ZulScopedLock lock(&g_NCVHSupportMutex);
    const bool changed = VHGlobalUsbEntryList::listDiffers(reply);
    if (changed) {
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "NativeClientVHSupport: Received new device list");
    }
    if (changed || (s_allowListPending && !reply.isNull(ZulCSCom::ZUL_MSG_VH_DEVICE_LIST))) {
        VHUsbEntryPtrs removed;
        VHUsbEntryPtrs disconnected;
        VHUsbEntryPtrs connected;
        if (VHGlobalUsbEntryList::loadList(reply, removed, disconnected, connected,
                                           s_allowedUsbDeviceNameTags)) {
            ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "NativeClientVHSupport: Loaded new device list");
        }
        // Cleared after any load attempt, even one that loadList reports as failed.
        s_allowListPending = false;
        updateServer(removed, disconnected, connected);
    }
    return changed;
}

// Disconnect notices go out first, then connect notices, then unbind requests for unplugged
// devices. Each group is cleaned once its messages are sent.
void NativeClientVHSupport::updateServer(VHUsbEntryPtrs& removed, VHUsbEntryPtrs& disconnected,
                                         VHUsbEntryPtrs& connected) {
    ZulScopedLock lock(&g_NCVHSupportMutex);
    for (VHUsbEntry* entry : disconnected) {
        sendVHRequest(ZulCSCom::VH_DEVICE_DISCONNECTED, entry->m_address, entry->m_prettyName,
                      "Disconnect notification");
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "Device disconnected " + entry->toString());
    }
    VHGlobalUsbEntryList::cleanList(disconnected);
    for (VHUsbEntry* entry : connected) {
        sendVHRequest(ZulCSCom::VH_DEVICE_CONNECTED, entry->m_address, entry->m_prettyName,
                      "Connect notification");
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "Device connected " + entry->toString());
    }
    VHGlobalUsbEntryList::cleanList(connected);
    for (VHUsbEntry* entry : removed) {
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "Device unplugged " + entry->toString());
        // An unplugged device is given back on the server through an unbind request.
        requestDeviceUnbind(entry);
    }
    VHGlobalUsbEntryList::cleanList(removed);
}

bool NativeClientVHSupport::requestDeviceUnbind(VHUsbEntry* entry) {
    // Checked before locking; a null entry sends nothing.
    if (entry == nullptr) {
        ZulLogger::error("NativeClientVHSupport: VH entry not found during requestDeviceUnbind");
        return false;
    }
    ZulScopedLock lock(&g_NCVHSupportMutex);
    sendRequestToServer(vhServerDeviceMessage(ZulCSCom::VH_DISCONNECT_DEVICE, entry->m_address,
                                              entry->m_prettyName, g_vhServerName)
                            .toString());
    return true;
}

bool NativeClientVHSupport::checkForBindOrUnbindRequests() {
    ZulScopedLock lock(&g_NCVHSupportMutex);
    std::string address;
    std::string name;
    // True when an entry is in the bind-requested or release-requested state; the address and name
    // read here are discarded.
    return VHGlobalUsbEntryList::retrieveEntryDataByState(0, VHDeviceState::bind_requested, address, name) ||
           VHGlobalUsbEntryList::retrieveEntryDataByState(0, VHDeviceState::release_requested, address, name);
}

bool NativeClientVHSupport::connectToVHClient() {
    ZulScopedLock lock(&g_NCVHSupportMutex);
    ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "Connecting to VH Server");
    // Entries are marked disconnected before the request, so the next list shows the state again.
    VHGlobalUsbEntryList::setClientDisconnected();
    if (g_vhServerName.empty()) {
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "Requesting vh-client to connect, server name not set");
    } else {
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "Requesting vh-client to connect, server '" + g_vhServerName + "'");
    }
    // Sent even with an empty server name, as the log above says.
    sendRequestToServer(vhForceBindRequest(g_vhServerName).toString());
    // Stops listExchange from asking again.
    m_connectRequested = true;
    return true;
}

// ---- The page's requests -------------------------------------------------------------

bool NativeClientVHSupport::queryServerName(std::string& name) {
    std::string replyText;
    // False when the helper is down, the server is not running or the name is invalid. Only an
    // invalid name clears the out parameter; the other failures leave it as it was.
    if (!VHWComm::sendRequest(
            ZulMessage(static_cast<unsigned int>(ZulCSCom::VH_PROXY_STATUS_REQUEST)).toString(), replyText,
            true)) {
        ZulLogger::error(helperDownText());
        return false;
    }
    ZulMessage reply(replyText);
    if (!reply.getIntBoolValue(ZulCSCom::ZUL_MSG_VH_REPLY_SERVER_RUNNING)) {
        ZulLogger::error("NativeClientVHSupport: VirtualHere server not running");
        return false;
    }
    name = reply.getStringValue(ZulCSCom::ZUL_MSG_VH_SERVER_NAME);
    if (isValidVHString(name, VH_STR_SERVER_NAME)) {
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "NativeClientVHSupport: Current VirtualHere server name: " + name);
        return true;
    }
    name.clear();
    return false;
}

bool NativeClientVHSupport::processVHMessage(ZulMessage& message) {
    // Starts at -1, so a failure in getMsgType is logged with type -1.
    long long type = -1;
    try {
        type = message.getMsgType();
        {
            ZulScopedLock lock(&g_NCVHSupportMutex);
            // Until the server's allow list arrived, a list would go out
            // unfiltered and a bind could pass it.
            if (!s_serverParamsReceived) {
                ZUL_DEBUG_TAGGED(
                    ZUL_COMP_VH,
                    "NativeClientVHSupport: Server parameters not received yet, dropping request of type " +
                        std::to_string(type));
                return false;
            }
        }
        switch (type) {
        case ZulCSCom::VH_LIST_DEVICES:
            // The result of the list exchange is ignored; the request counts as handled.
            requestDeviceList();
            return true;
        case ZulCSCom::VH_CONNECT_DEVICE:
        case ZulCSCom::VH_DISCONNECT_DEVICE: {
            // A bind or unbind without an address is rejected before any helper call.
            if (message.isNull(ZulCSCom::ZUL_MSG_VH_DEV_ADDRESS)) {
                ZulLogger::critical("NativeClientVHSupport: ZUL_MSG_VH_DEV_ADDRESS value missing, " +
                                    message.toString());
                return false;
            }
            std::string serverName;
            {
                ZulScopedLock lock(&g_NCVHSupportMutex);
                serverName = g_vhServerName;
            }
            // The helper is asked without the support mutex: the answer
            // touches nothing shared until it is stored.
            if (serverName.empty()) {
                // The result is stored even on failure. The name is then empty, so the next
                // request queries the helper again.
                const bool known = queryServerName(serverName);
                ZulScopedLock lock(&g_NCVHSupportMutex);
                g_vhServerName = serverName;
                if (!known) {
                    return false;
                }
            }
            const std::string address = message.getStringValue(ZulCSCom::ZUL_MSG_VH_DEV_ADDRESS);
            // Addresses that fail the check never reach the helper.
            if (!isValidVHString(address, VH_STR_DEV_ADDRESS)) {
                return false;
            }
            requestDeviceBindOrUnbind(type == ZulCSCom::VH_CONNECT_DEVICE, address);
            return true;
        }
        default:
            ZulLogger::error("NativeClientVHSupport: Request type " + std::to_string(type) + " not handled");
            return false;
        }
    } catch (...) {
        ZulLogger::error("NativeClientVHSupport: Error during processing request of type " +
                         std::to_string(type));
    }
    return false;
}

// Reads the entry's fields under the list mutex and then works only on the copies, so the helper
// exchange runs without the list lock.
bool NativeClientVHSupport::requestDeviceBindOrUnbind(bool connect, std::string address) {
    ZulScopedLock lock(&g_NCVHSupportMutex);
    const ZulCSCom::ZulMessageType type =
        connect ? ZulCSCom::VH_CONNECT_DEVICE : ZulCSCom::VH_DISCONNECT_DEVICE;
    std::string prettyName;
    bool found = false;
    bool enabled = false;
    {
        VHUsbEntryList& list = VHGlobalUsbEntryList::m_usbDevList;
        ZulScopedLock listLock(&list.mutex());
        if (VHUsbEntry* entry = list.lookupDevice(address)) {
            found = true;
            prettyName = entry->m_prettyName;
            enabled = entry->m_enabled;
        }
    }
    if (!found) {
        ZulLogger::warning("NativeClientVHSupport: VH entry not found for address " + address);
        return false;
    }
    // The name is required because both the helper request and the server notice carry it.
    if (prettyName.empty()) {
        ZulLogger::warning("NativeClientVHSupport: VH entry name not set for address " + address);
        return false;
    }
    // The server's allow list holds at bind time too, whatever the page was
    // shown; giving a device back is always allowed.
    if (connect && !enabled) {
        ZulLogger::warning("NativeClientVHSupport: VH entry not allowed for address " + address);
        return false;
    }

    std::string replyText;
    // A helper that does not answer ends the request without a message to the page.
    if (!VHWComm::sendRequest(vhHelperDeviceRequest(type, address, prettyName).toString(), replyText, true)) {
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH, helperDownText());
        return false;
    }
    ZulMessage reply(replyText);
    // Any code other than 0 is an error. A reply without the code member throws, and
    // processVHMessage catches it.
    if (reply.getIntValue(ZulCSCom::ZUL_MSG_VH_ERROR_CODE) != 0) {
        ZulLogger::error(std::string("NativeClientVHSupport") +
                         (connect ? ": Error connecting VH device: " : ": Error disconnecting VH device: ") +
                         errorText(reply));
        return false;
    }
    // The reply may carry a list; when it did not change, the raw reply is logged instead.
    if (!processVHDeviceList(reply)) {
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "Received message: " + replyText);
    }
    // The page gets the helper's reply first, then the server hears of the bind or unbind under
    // the server name read under the support mutex.
    updateWebClient(reply.toString(), true);
    const std::string request = vhServerDeviceMessage(type, address, prettyName, g_vhServerName).toString();
    ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "Updating server: " + request);
    sendRequestToServer(request);
    return true;
}

// ---- Tunnel state --------------------------------------------------------------------

void NativeClientVHSupport::setTunnelEstablished() {
    std::string reply;
    // The reply is unused; a helper that does not answer produces no log.
    if (VHWComm::sendRequest(
            ZulMessage(static_cast<unsigned int>(ZulCSCom::VH_PROXY_STATUS_TUNNEL_CONNECTED)).toString(),
            reply, true)) {
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "NativeClientVHSupport: Signaled tunnel has started");
    }
}

void NativeClientVHSupport::cleanVHProxyConnectedState() {
    std::string reply;
    // Like setTunnelEstablished, the reply is unused and failure is silent.
    if (VHWComm::sendRequest(
            ZulMessage(static_cast<unsigned int>(ZulCSCom::VH_PROXY_STATUS_TUNNEL_DISCONNECTED)).toString(),
            reply, true)) {
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "NativeClientVHSupport: Cleaned proxy state");
    }
}

} // namespace zul
