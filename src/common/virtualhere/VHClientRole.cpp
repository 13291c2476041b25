// The sharing client role: a local sharing client started and stopped
// through the module, its text commands, its state document, the manual
// hub on the loopback address and the use of a remote device.
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/core/ZulMutex.h"
#include "common/system/ZulFileAccess.h"
#include "common/system/ZulProcessList.h"
#include "common/virtualhere/VHSupport.h"
#include "common/virtualhere/VHUsbEntry.h"

#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/NodeFilter.h>
#include <Poco/DOM/NodeIterator.h>
#include <Poco/Exception.h>
#include <Poco/NumberParser.h>

#include <cstdlib>
#include <functional>
#include <vector>

namespace zul {

namespace {

// The server host name the client state names; emptied at the start of
// every extraction.
ZulMutex s_vhServerNameMutex;
// Cached server host name: fetchVHServerHostName writes it, and the connect, disconnect and
// device-command paths only read it. Those readers compare or splice the cached value and do not
// query the client themselves.
std::string s_vhServerName; // guarded by s_vhServerNameMutex

// Error code set when the state document parses but no connection element carries a non-empty
// hostname; its text comes from vhErrorText.
constexpr int kHostNameNotFound = 10;
// Error code runDeviceCommand sets when the host name or the device address fails usableInCommand.
constexpr int kGeneralError = 3;

// Prefixes the component id so every log line from this role carries the same tag.
std::string withId(const std::string& text) {
    return std::string(vhCmpId) + text;
}

// Returns a copy taken under the lock, so a caller never holds a reference into the string while
// another thread rewrites it.
std::string serverName() {
    ZulScopedLock lock(&s_vhServerNameMutex);
    return s_vhServerName;
}

// Assignment under the same lock as serverName(), so readers never see a half-written name.
void setServerName(const std::string& name) {
    ZulScopedLock lock(&s_vhServerNameMutex);
    s_vhServerName = name;
}

// The operations that need forwarding on refuse with code 1 and the text.
bool refusedWhileDisabled(const std::string& text) {
    // When the integration is enabled this returns false and leaves the current error state as it
    // is; callers go on only then.
    if (g_bVirtualHereCurrentlyEnabled.load()) {
        return false;
    }
    VHSupport::setError(1, text);
    ZulLogger::error(withId(": " + text));
    return true;
}

// A cheap gate before parsing: an empty reply, or one not starting with '<', is never handed to
// the XML parser.
bool beginsDocument(const std::string& text) {
    return !text.empty() && text[0] == '<';
}

bool contains(const std::string& text, const char* word) {
    return text.find(word) != std::string::npos;
}

// Parses a state document and visits its elements in document order until
// visit answers false. False when the text is not well-formed XML.
bool visitElements(const std::string& state, const std::function<bool(Poco::XML::Element&)>& visit) {
    Poco::AutoPtr<Poco::XML::Document> document;
    try {
        Poco::XML::DOMParser parser;
        // A parse failure is logged and ends the walk before any element is visited, so the
        // callers' captured state stays at its initial value.
        document = parser.parseString(state);
    } catch (const Poco::Exception& e) {
        ZulLogger::error(withId(": Can't parse the VirtualHere client state: " + e.displayText()));
        return false;
    }
    // SHOW_ELEMENT makes the iterator yield only element nodes, skipping text and comments, which
    // is what makes the Element cast below match the node's real type.
    Poco::XML::NodeIterator it(document, Poco::XML::NodeFilter::SHOW_ELEMENT);
    for (Poco::XML::Node* node = it.nextNode(); node != nullptr; node = it.nextNode()) {
        if (!visit(*static_cast<Poco::XML::Element*>(node))) {
            break;
        }
    }
    // True also when visit stopped early; callers tell an early stop apart through the variables
    // their lambdas capture.
    return true;
}

// A value spliced into a client command: the command language separates
// arguments with "," and commands with line breaks, so neither may come
// in from outside.
bool usableInCommand(const std::string& value, int kind, const char* what) {
    // The kind selects the rules isValidVHString applies; a value it rejects returns here without
    // the comma log line below.
    if (!isValidVHString(value, kind)) {
        return false;
    }
    if (contains(value, ",")) {
        ZulLogger::error(withId(std::string(": Rejecting ',' in the ") + what + " '" + value + "'"));
        return false;
    }
    return true;
}

} // namespace

// A missing or non-executable client clears the global enable flag and leaves the integration
// state untouched; otherwise the running probe sets the state before the flag is raised.
void VHSupport::checkClientInstall() {
    if (checkFileAttributes(vhClientPath(), IS_EXECUTABLE) != ZUL_FILE_OK) {
        g_bVirtualHereCurrentlyEnabled.store(false);
        return;
    }
    m_vhIntegrationState.store(checkVHClientRunning() ? STATE_RUNNING : STATE_STOPPED);
    ZulLogger::notice(withId(": Found VirtualHere client installation"));
    ZulLogger::notice(withId(": Enabling VirtualHere integration"));
    g_bVirtualHereCurrentlyEnabled.store(true);
}

// Three gates in order: a process with the full client path exists, GET CLIENT STATE succeeds, and
// the reply looks like a state document mentioning "state". The status query also refreshes the
// cached server host name as a side effect.
bool VHSupport::checkVHClientRunning() {
    const std::string path = vhClientPath();
    if (!isRunning(path)) {
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH, withId(": VH client not running: " + path));
        return false;
    }
    std::string reply;
    if (!getVHClientStatus(reply)) {
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH, withId(": VH client not responding, " + reply));
        return false;
    }
    return beginsDocument(reply) && contains(reply, "state");
}

bool VHSupport::runClientAction(const char* symbol, const char* done, const char* failed) {
    // lookupSymbol logs a missing symbol itself, so this just returns false; a non-zero return
    // from the module action counts as success.
    auto action = reinterpret_cast<VHActionFn>(lookupSymbol(symbol));
    if (action == nullptr) {
        return false;
    }
    const bool ok = action() != 0;
    ZUL_DEBUG_TAGGED(ZUL_COMP_VH, withId(ok ? done : failed));
    return ok;
}

bool VHSupport::startVHClient() {
    resetError();
    if (!g_bVirtualHereCurrentlyEnabled.load()) {
        ZulLogger::critical("VHSupport::startVHClient: VirtualHere not enabled");
        return false;
    }
    // An already running client counts as success, which lets forceVHClientConnect and
    // vhClientConnect call this before every connect without restarting anything.
    if (checkVHClientRunning()) {
        ZulLogger::traceTagged(ZUL_COMP_VH, withId(std::string(": ") + vhClientProductName +
                                                   " currently running.  Not starting it again"));
        return true;
    }
    return runClientAction("vhcStart", ": Started VirtualHere client", ": Can't start VirtualHere client");
}

bool VHSupport::stopVHClient() {
    resetError();
    if (!g_bVirtualHereCurrentlyEnabled.load()) {
        ZulLogger::critical("VHSupport::stopVHClient: VirtualHere not enabled");
        return false;
    }
    return runClientAction("vhcStop", ": Stopped VirtualHere client", ": Can't stop VirtualHere client");
}

// The third parameter is ignored and flag goes straight to the module's exec function. reply is
// filled only when exec returns non-zero; on failure it is emptied.
bool VHSupport::sendVHClientCommand(std::string command, std::string& reply, const std::string& /*unused*/,
                                    bool flag) {
    resetError();
    VHExecFn exec = vhcExecFunction();
    if (!g_bVirtualHereCurrentlyEnabled.load() || exec == nullptr) {
        ZulLogger::critical("VHSupport::sendVHClientCommand: VirtualHere not enabled");
        return false;
    }
    ZulLogger::traceTagged(ZUL_COMP_VH, withId(": Running VirtualHere client command " + command));
    char* text = nullptr;
    const int result = exec(command.c_str(), &text, flag);
    // A reply the module hands out is ours to release, whatever the result.
    reply = result != 0 && text != nullptr ? std::string(text) : std::string();
    std::free(text);
    if (result == 0) {
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH, withId(": Failed VirtualHere client command " + command));
        return false;
    }
    ZulLogger::traceTagged(ZUL_COMP_VH, withId(": Finished VirtualHere client command " + command));
    return true;
}

bool VHSupport::getVHClientStatus(std::string& reply) {
    resetError();
    if (refusedWhileDisabled("Can't query VH client status, VirtualHere integration is not enabled")) {
        return false;
    }
    reply.clear();
    // On success the reply is also run through host name extraction, whose result is ignored: a
    // status without a hostname still succeeds here but leaves the cached name empty.
    if (!sendVHClientCommand("GET CLIENT STATE", reply, std::string(), false)) {
        return false;
    }
    fetchVHServerHostName(reply);
    return true;
}

bool VHSupport::fetchVHServerHostName(const std::string& state) {
    // Clearing first means an unparsable or hostname-less state leaves no stale name behind, so
    // connectDevice will try to fetch again.
    setServerName(std::string());
    if (!beginsDocument(state)) {
        return false;
    }
    std::string found;
    // Stops at the first connection element with a non-empty hostname; an empty one keeps
    // searching. Example: connection hostname="" then hostname="hub1" gives "" (continue), then
    // "hub1" (stop), and the cache ends as "hub1".
    const bool parsed = visitElements(state, [&found](Poco::XML::Element& element) {
        if (element.nodeName() != "connection" || !element.hasAttributes() ||
            !element.hasAttribute("hostname")) {
            return true;
        }
        found = element.getAttribute("hostname");
        setServerName(found);
        return found.empty();
    });
    if (!parsed) {
        return false;
    }
    if (found.empty()) {
        setError(kHostNameNotFound, vhErrorText(kHostNameNotFound));
        return false;
    }
    return true;
}

// getVHClientStatus already extracts the name and discards the result; the second extraction here
// exists only to return whether a name was found.
bool VHSupport::fetchVHServerHostName() {
    std::string reply;
    if (!getVHClientStatus(reply)) {
        return false;
    }
    ZUL_DEBUG_TAGGED(ZUL_COMP_VH, withId(": Retrieved VirtualHere server status: " + reply));
    return beginsDocument(reply) && fetchVHServerHostName(reply);
}

std::string VHSupport::getVHServerHostName() {
    return serverName();
}

bool VHSupport::removeManualHosts() {
    resetError();
    if (refusedWhileDisabled("Can't remove manual hubs, VirtualHere integration is not enabled")) {
        return false;
    }
    ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "VHSupport: Remove all manual hubs");
    std::string reply;
    if (!sendVHClientCommand("MANUAL HUB REMOVE ALL", reply, std::string(), false)) {
        return false;
    }
    // The command itself succeeded but the reply says the client is gone, so the client is stopped
    // and started again. Neither result changes the true returned.
    if (contains(reply, "is not running") || contains(reply, "No response from")) {
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "VHSupport: Restarting VH client");
        stopVHClient();
        startVHClient();
    }
    return true;
}

bool VHSupport::addManualHost(unsigned int port) {
    resetError();
    if (refusedWhileDisabled("Can't add manual hub, VirtualHere integration is not enabled")) {
        return false;
    }
    ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "VHSupport: Add manual hub at port " + std::to_string(port));
    std::string reply;
    return sendVHClientCommand("MANUAL HUB ADD,127.0.0.1:" + std::to_string(port), reply, std::string(),
                               false);
}

bool VHSupport::checkVHClientConnected(const std::string& name) {
    // Compares only the cached name from the last extraction and sends no command; an empty cache
    // equals an empty argument.
    return serverName() == name;
}

bool VHSupport::forceVHClientConnect(const std::string& name) {
    resetError();
    if (refusedWhileDisabled("Can't enforce VH client connect, VirtualHere integration is not enabled")) {
        return false;
    }
    ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "VHSupport: VHClient connect");
    // When the client process is running, the running check inside startVHClient queries the state
    // and refreshes the cached name before the comparison below.
    startVHClient();
    if (serverName() == name) {
        return true;
    }
    // The result of removing all manual hubs is ignored; only adding the loopback hub at the
    // configured client port decides the return value.
    removeManualHosts();
    return addManualHost(static_cast<unsigned int>(s_iVirtualHereClientPortNumber.get()));
}

bool VHSupport::vhClientConnect(const std::string& name) {
    resetError();
    if (refusedWhileDisabled("Can't connect VH client, VirtualHere integration is not enabled")) {
        return false;
    }
    ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "VHSupport: Connecting VHClient to VHServer");
    startVHClient();
    if (serverName() == name) {
        return true;
    }
    // Connected elsewhere or nowhere: pointing the client at the hub is
    // forceVHClientConnect's work; this only tells whether the tunnel has a
    // port on our side at all.
    return s_iVirtualHereClientPortNumber.get() != 0;
}

// The command text is verb, host, "." and address, for example "USE," + "hub1" + "." + "114" gives
// "USE,hub1.114". Replies are read as follows: exactly "OK" is true, any "FAILED" or "ERROR" is
// false, other non-empty text is true with a debug note, and an empty reply is false.
bool VHSupport::runDeviceCommand(const std::string& verb, const std::string& address, const char* logVerb) {
    const std::string host = serverName();
    if (!usableInCommand(host, VH_STR_SERVER_NAME, "server host name") ||
        !usableInCommand(address, VH_STR_DEV_ADDRESS, "device address")) {
        setError(kGeneralError,
                 "Refusing a VirtualHere client command with an unusable host name or address");
        return false;
    }
    const std::string command = verb + host + "." + address;
    std::string reply;
    if (!sendVHClientCommand(command, reply, std::string(), false)) {
        return false;
    }
    ZUL_DEBUG_TAGGED(ZUL_COMP_VH,
                     std::string(logVerb) + " device '" + command + "', response '" + reply + "'");
    if (reply == "OK") {
        return true;
    }
    if (contains(reply, "FAILED") || contains(reply, "ERROR")) {
        return false;
    }
    ZulLogger::debug("Unexpected response '" + reply + "'");
    return !reply.empty();
}

bool VHSupport::connectDevice(std::string address, std::string name) {
    resetError();
    if (refusedWhileDisabled("Can't connect VH device, VirtualHere integration is not enabled")) {
        return false;
    }
    // The host name is fetched only when the cache is empty; name serves only in the error text.
    if (serverName().empty() && !fetchVHServerHostName()) {
        ZulLogger::debug("Can't connect VH device, VirtualHere server hostname not found");
        const std::string text = "Can't connect remote VirtualHere device " + address + " @ " + name;
        // Keeps the code the failed fetch left behind, for instance 10 for a missing hostname, and
        // replaces only its text.
        setError(errorCode(), text);
        ZulLogger::error(withId(": " + text));
        return false;
    }
    return runDeviceCommand("USE,", address, "Connecting");
}

bool VHSupport::disconnectDevice(std::string address, std::string /*unused*/) {
    resetError();
    if (refusedWhileDisabled("Can't disconnect VH device, VirtualHere integration is not enabled")) {
        return false;
    }
    // Unlike connectDevice this never fetches; the name must already be cached, and the error code
    // here is 0.
    if (serverName().empty()) {
        const std::string text = "Can't disconnect VH device, VirtualHere server hostname not found";
        setError(0, text);
        ZulLogger::error(withId(": " + text));
        return false;
    }
    return runDeviceCommand("STOP USING,", address, "Disconnecting");
}

bool VHSupport::parseClientStatus(const std::string& state) {
    if (!beginsDocument(state)) {
        return false;
    }
    std::vector<VHUsbEntry> devices;
    bool complete = true;
    // A device element missing idVendor or idProduct yields an empty attribute, which NumberParser
    // rejects with an exception; that clears complete and stops the walk.
    const bool parsed = visitElements(state, [&devices, &complete](Poco::XML::Element& element) {
        if (element.nodeName() != "device" || !element.hasAttributes()) {
            return true;
        }
        try {
            const int vendorId = Poco::NumberParser::parse(element.getAttribute("idVendor"));
            const int productId = Poco::NumberParser::parse(element.getAttribute("idProduct"));
            devices.emplace_back(vendorId, productId, element.getAttribute("address"),
                                 element.getAttribute("vendor") + " " + element.getAttribute("product"),
                                 element.getAttribute("state"));
            return true;
        } catch (const Poco::Exception&) {
            // A device that cannot be read ends the listing.
            complete = false;
            return false;
        }
    });
    if (!parsed) {
        return false;
    }
    // The collected entries are used only for this debug listing and go out of scope afterwards.
    // An incomplete walk still returns true, but lists nothing.
    if (complete && ZulLogger::debugEnabled()) {
        for (const VHUsbEntry& device : devices) {
            ZulLogger::debug("Item: " + device.toString());
        }
    }
    return true;
}

} // namespace zul
