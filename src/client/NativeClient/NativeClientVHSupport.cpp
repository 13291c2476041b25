// USB forwarding in the native client: start and stop, the helper's
// supervision, the registered server connection, the allow list and the
// polling thread. The device list and the bind flow are in
// NativeClientVHDevices.cpp.
#include "client/NativeClient/NativeClientVHSupport.h"

#include "client/NativeClient/NativeClientVHMessages.h"
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/core/ZulUtils.h"
#include "common/virtualhere/VHProxySupport.h"
#include "common/virtualhere/VHSupport.h"
#include "common/virtualhere/VHWComm.h"

#include <Poco/Exception.h>

#include <exception>

namespace zul {

VHProxyLink* g_NativeClientProxy = nullptr;
ZulMutex g_NCVHSupportMutex;
std::string g_vhServerName;
NativeClientVHThread* g_nativeClientVHThread = nullptr;
ZulMutex s_vhThreadMutex;
std::vector<std::string> s_allowedUsbDeviceNameTags;
std::atomic<bool> s_vhProxyRunning{false};
std::atomic<int32_t> s_vhProxyRelaunchCount{0};
// Between beginStop and the end of stop: a failed exchange then is no sign
// of a helper that died, and nothing is launched.
std::atomic<bool> s_vhStopping{false};

std::atomic<uint64_t> NativeClientVHSupport::m_iterationCount{0};
bool NativeClientVHSupport::m_connectRequested = false;
std::string NativeClientVHSupport::s_usbDevicesAllowedToConnect;
bool NativeClientVHSupport::s_usbShowAllDevices = false;
bool NativeClientVHSupport::s_serverParamsReceived = false;
bool NativeClientVHSupport::s_allowListPending = false;

namespace {

constexpr int kDefaultPollPeriodMs = 1200;
std::atomic<int> s_pollPeriodMs{kDefaultPollPeriodMs};

// How often and how far apart a launched helper is asked whether it answers.
constexpr int kDefaultLaunchChecks = 3;
constexpr int kLaunchCheckDelayMs = 250;
std::atomic<int> s_launchChecks{kDefaultLaunchChecks};
// Failed device-list exchanges in a row that are answered with a relaunch;
// the next one switches forwarding off.
constexpr int32_t kRelaunchAttempts = 2;

// ASCII white space, judged without the locale.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

} // namespace

// ---- Polling thread ----------------------------------------------------------

NativeClientVHThread::~NativeClientVHThread() {
    stopThread();
}

void NativeClientVHThread::work() {
    m_periodMs.store(NativeClientVHSupport::pollPeriodMs());
    uint32_t p = 0;
    while (isRunningState()) {
        // A stop request ends the wait early; the pass still runs, and the
        // loop ends after it.
        waitForSave();
        ++p;
        NativeClientVHSupport::pollPass(p);
    }
}

int NativeClientVHSupport::pollPeriodMs() {
    return s_pollPeriodMs.load();
}

void NativeClientVHSupport::setPollPeriodMs(int ms) {
    s_pollPeriodMs.store(ms > 0 ? ms : kDefaultPollPeriodMs);
}

void NativeClientVHSupport::setLaunchChecks(int checks) {
    s_launchChecks.store(checks > 0 ? checks : kDefaultLaunchChecks);
}

void NativeClientVHSupport::pollPass(uint32_t p) {
    m_iterationCount.fetch_add(1);
    bool helperDown = false;
    try {
        // Switched off for good (protocol mismatch, a helper that kept
        // failing): neither the page nor the server hears from us again.
        if (!g_bVirtualHereCurrentlyEnabled.load()) {
            return;
        }
        if (!isVHProxyRunning()) {
            if (p % 5 == 0) {
                ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "VHProxy is currently not connected");
            }
            return;
        }
        ZulScopedLock lock(&g_NCVHSupportMutex);
        if (g_NativeClientProxy == nullptr) {
            ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "Client not connected to server at the moment");
            return;
        }
        // Until the server's allow list arrived, a list would go out
        // unfiltered.
        if (!s_serverParamsReceived) {
            ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "Server parameters not received yet, not polling the device list");
            return;
        }
        if (!listExchange(helperDown)) {
            // Falls through to the relaunch below.
            ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "requestDeviceList() unsuccessful");
        } else if (!g_vhServerName.empty() && p % 5 == 0 && checkForBindOrUnbindRequests()) {
            std::string address;
            std::string name;
            for (int i = 0; VHGlobalUsbEntryList::retrieveEntryDataByState(i, VHDeviceState::bind_requested,
                                                                           address, name);
                 ++i) {
                sendVHRequest(ZulCSCom::VH_CONNECT_DEVICE, address, name, "Bind request");
            }
            for (int i = 0; VHGlobalUsbEntryList::retrieveEntryDataByState(
                     i, VHDeviceState::release_requested, address, name);
                 ++i) {
                sendVHRequest(ZulCSCom::VH_DISCONNECT_DEVICE, address, name, "Release request");
            }
        }
    } catch (const Poco::Exception& e) {
        ZulLogger::error("NativeClientVHSupport: Polling pass failed: " + e.displayText());
    } catch (const std::exception& e) {
        ZulLogger::error(std::string("NativeClientVHSupport: Polling pass failed: ") + e.what());
    } catch (...) {
        ZulLogger::error("NativeClientVHSupport: Polling pass failed");
    }
    // The relaunch sleeps and may start or stop processes: never with the
    // support mutex held, so that the proxies and the page are not kept
    // waiting for it.
    if (helperDown && !s_vhStopping.load()) {
        reLaunchVHProxy();
    }
}

// ---- Start and stop ----------------------------------------------------------

void NativeClientVHSupport::init(std::string applicationDir) {
    VHSupport::initVHSupport(false, applicationDir);
    if (g_bVirtualHereCurrentlyEnabled.load()) {
        return;
    }
    const std::string text = "VirtualHere integration disabled, err: " + VHSupport::errorMsg();
    // Worth attention only when the user asked for forwarding.
    if (s_bVirtualHereConfigEnabled.get()) {
        ZulLogger::critical(text);
    } else {
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH, text);
    }
}

bool NativeClientVHSupport::enabled() {
    return g_bVirtualHereCurrentlyEnabled.load();
}

void NativeClientVHSupport::start() {
    ZulScopedLock lock(&s_vhThreadMutex);
    if (!g_bVirtualHereCurrentlyEnabled.load() || g_nativeClientVHThread != nullptr) {
        return;
    }
    ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "Starting VirtualHere Support");
    launchVHProxy();
    g_nativeClientVHThread = new NativeClientVHThread();
    g_nativeClientVHThread->startThread();
}

void NativeClientVHSupport::beginStop() {
    s_vhStopping.store(true);
    VHWComm::abortRequests();
}

void NativeClientVHSupport::stop() {
    beginStop();
    {
        ZulScopedLock lock(&s_vhThreadMutex);
        if (g_nativeClientVHThread != nullptr) {
            g_nativeClientVHThread->stopThread();
            delete g_nativeClientVHThread;
            g_nativeClientVHThread = nullptr;
        }
    }
    VHWComm::allowRequests();
    s_vhStopping.store(false);
}

// ---- Server connection and allow list -------------------------------------------

void NativeClientVHSupport::registerServerProxy(VHProxyLink* proxy) {
    ZulScopedLock lock(&g_NCVHSupportMutex);
    if (g_NativeClientProxy != nullptr) {
        ZulLogger::warning(
            "NativeClientVHSupport: RegisterServerProxy, previous instance might not have been unregistered");
    }
    m_connectRequested = false;
    m_iterationCount.store(0);
    g_NativeClientProxy = proxy;
    // The allow list belongs to one connection; this one's comes with its
    // server parameters.
    s_usbDevicesAllowedToConnect.clear();
    s_usbShowAllDevices = false;
    s_allowedUsbDeviceNameTags.clear();
    s_serverParamsReceived = false;
}

void NativeClientVHSupport::unregisterServerProxy(VHProxyLink* proxy) {
    ZulScopedLock lock(&g_NCVHSupportMutex);
    // An older proxy going away late must not silence the newer one.
    if (g_NativeClientProxy == proxy) {
        g_NativeClientProxy = nullptr;
    }
}

void NativeClientVHSupport::applyServerParameters(const std::string& allowList, bool showAll) {
    ZulScopedLock lock(&g_NCVHSupportMutex);
    s_usbDevicesAllowedToConnect = allowList;
    s_usbShowAllDevices = showAll;
    initUsbDeviceNameTags();
    // Devices loaded under an earlier list must not stay bindable until the
    // next change of the device list.
    VHGlobalUsbEntryList::applyAllowList(s_allowedUsbDeviceNameTags);
    s_allowListPending = true;
    s_serverParamsReceived = true;
}

void initUsbDeviceNameTags() {
    ZulScopedLock lock(&g_NCVHSupportMutex);
    s_allowedUsbDeviceNameTags.clear();
    const std::string& list = NativeClientVHSupport::s_usbDevicesAllowedToConnect;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) {
            end = list.size();
        }
        size_t first = start;
        size_t last = end;
        while (first < last && isBlank(list[first])) {
            ++first;
        }
        while (last > first && isBlank(list[last - 1])) {
            --last;
        }
        if (last > first) {
            std::string tag = list.substr(first, last - first);
            for (char& c : tag) {
                if (c >= 'a' && c <= 'z') {
                    c = static_cast<char>(c - 'a' + 'A');
                }
            }
            ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "Adding allow list USB entry " + tag);
            s_allowedUsbDeviceNameTags.push_back(tag);
        }
        start = end + 1;
    }
}

// ---- The helper --------------------------------------------------------------

bool NativeClientVHSupport::isVHProxyRunning() {
    if (s_vhProxyRunning.load()) {
        return true;
    }
    if (vhProxyIsActive()) {
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "VHProxy process is running");
        s_vhProxyRunning.store(true);
        return true;
    }
    return s_vhProxyRunning.load();
}

bool NativeClientVHSupport::launchVHProxy() {
    ZUL_DEBUG_TAGGED(ZUL_COMP_VH, std::string("Launching ") + vhProxyName);
    s_vhProxyRunning.store(startVHProxy());
    const int checks = s_launchChecks.load();
    for (int check = 0; check < checks; ++check) {
        sleepMS(kLaunchCheckDelayMs);
        bool compatible = false;
        if (checkVHProxyCompatible(compatible)) {
            return true;
        }
    }
    return false;
}

void NativeClientVHSupport::reLaunchVHProxy() {
    const int32_t previous = s_vhProxyRelaunchCount.fetch_add(1);
    if (previous < kRelaunchAttempts) {
        ZulLogger::warning(std::string("Trying to relaunch ") + vhProxyName);
        launchVHProxy();
    } else if (previous == kRelaunchAttempts) {
        ZulLogger::warning(std::string("Not restarting ") + vhProxyName + ", tried it " +
                           std::to_string(previous + 1) + " times");
        setVHProxyUnreachable(std::string("Service ") + vhProxyName +
                              " stopped, disabling VirtualHere support.");
        sendErrorWebClient("Internal error occured.  Please restart the client to reenable USB support.");
    }
}

void NativeClientVHSupport::setVHProxyUnreachable(const std::string& text) {
    ZulLogger::warning(text);
    g_bVirtualHereCurrentlyEnabled.store(false);
    s_vhProxyRunning.store(false);
}

} // namespace zul
