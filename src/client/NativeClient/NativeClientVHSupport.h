// USB forwarding in the native client: the local devices are offered to the
// remote workstation through the sharing server, driven by the helper
// "vhproxy". This is the client's side of it: start and stop, the helper's
// supervision, the registered server connection through which every USB
// message leaves, the allow list the server sends, the polling thread that
// asks the helper for the device list, and the page's bind and release
// requests.
//
// Locks, in this order: the polling thread's owner lock s_vhThreadMutex
// (start and stop only), the USB support mutex g_NCVHSupportMutex
// (re-entrant), the global device list's mutex, then a proxy's own locks
// (taken inside the VHProxyLink calls). The support mutex is held for one
// polling pass and for one page request, never across a helper launch.
#pragma once

#include "client/NativeClient/VHProxyLink.h"
#include "common/core/ZulMutex.h"
#include "common/core/ZulTimerThread.h"
#include "common/net/ZulCSCom.h"
#include "common/virtualhere/VHUsbEntry.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace zul {

class ZulMessage;

// The polling thread: one pass per period while it runs. Unnamed, started
// without waiting for it.
class NativeClientVHThread : public ZulTimerThread {
public:
    NativeClientVHThread() = default;
    ~NativeClientVHThread() override;

protected:
    void work() override;
};

class NativeClientVHSupport {
public:
    NativeClientVHSupport() = delete;

    // ---- Start and stop (native start-up, quit) -----------------------------

    // Initialises the USB support library in the server role; afterwards
    // g_bVirtualHereCurrentlyEnabled tells whether forwarding is on.
    static void init(std::string applicationDir);
    // Whether forwarding is on: it came up in init and has not been switched
    // off since.
    static bool enabled();
    // Launches the helper and starts the polling thread, once, while
    // forwarding is on.
    static void start();
    // Any thread, returns at once: the first step of the quit. Exchanges
    // with the helper in progress or to come fail at once and the helper is
    // not relaunched, so no one waits for a helper that stalls.
    static void beginStop();
    // Stops and deletes the polling thread (beginStop first, when it was not
    // called); the helper keeps running. Exchanges are allowed again
    // afterwards.
    static void stop();

    // ---- The server connection ------------------------------------------

    // Makes proxy the connection USB messages go through, and starts its
    // connect state and allow list afresh: nothing is shown to the page or
    // bound until applyServerParameters has run for it.
    static void registerServerProxy(VHProxyLink* proxy);
    // Forgets proxy when it is the registered one; another proxy stays.
    static void unregisterServerProxy(VHProxyLink* proxy);
    // The server's USB parameters of the registered connection: its allow
    // list ("SrvAllowedUSBDevs"; empty: no filter) and whether the page sees
    // disabled devices too ("SrvShowAllUSBDevs").
    static void applyServerParameters(const std::string& allowList, bool showAll);

    // ---- The helper -------------------------------------------------------

    // The cached flag; the process is looked at only while it is off.
    static bool isVHProxyRunning();
    // Starts the helper when needed and checks it up to three times, 250 ms
    // apart; true when it answered.
    static bool launchVHProxy();
    // After a failed device-list exchange of the polling thread: two
    // relaunches, then forwarding is switched off and the page told.
    static void reLaunchVHProxy();
    static void setVHProxyUnreachable(const std::string& text);

    // ---- Device list and bind flow ------------------------------------------

    // One device-list exchange with the helper: the server hears of changes,
    // the page gets the list. False when the helper did not answer in a
    // known form. A page request never relaunches the helper.
    static bool requestDeviceList();
    static bool processVHDeviceList(ZulMessage& reply);
    static void updateServer(VHUsbEntryPtrs& removed, VHUsbEntryPtrs& disconnected,
                             VHUsbEntryPtrs& connected);
    static bool requestDeviceUnbind(VHUsbEntry* entry);
    static bool checkForBindOrUnbindRequests();
    static bool connectToVHClient();
    static bool queryServerName(std::string& name);
    // A USB request of the page (324, 326, 327); never throws.
    static bool processVHMessage(ZulMessage& message);
    static bool requestDeviceBindOrUnbind(bool connect, std::string address);
    static void setTunnelEstablished();
    static void cleanVHProxyConnectedState();
    static void sendErrorWebClient(const std::string& text);
    static void sendRequestToServer(const std::string& json);
    static void updateWebClient(const std::string& json, bool log);
    static void sendVHRequest(ZulCSCom::ZulMessageType type, const std::string& address,
                              const std::string& prettyName, const std::string& label);

    // ---- Polling ------------------------------------------------------------

    // One polling pass; p counts the passes of the thread from 1.
    static void pollPass(uint32_t p);
    // The polling period, 1200 ms; tests shorten it before start.
    static int pollPeriodMs();
    static void setPollPeriodMs(int ms);
    // How many times, 250 ms apart, a launch asks the started helper whether
    // it answers: 3; tests under a sanitizer on loaded cores give a helper
    // slow to start more checks (0 or less restores 3).
    static void setLaunchChecks(int checks);

    // Polling passes since the last registration.
    static std::atomic<uint64_t> m_iterationCount;
    // The connect request of the registered connection went out or is not
    // needed. Guarded by g_NCVHSupportMutex.
    static bool m_connectRequested;
    // The server's allow list and show-all flag of the registered
    // connection. Guarded by g_NCVHSupportMutex.
    static std::string s_usbDevicesAllowedToConnect;
    static bool s_usbShowAllDevices;
    // Whether the registered connection's server parameters arrived.
    // Guarded by g_NCVHSupportMutex.
    static bool s_serverParamsReceived;

private:
    // A new allow list arrived: the next device list is loaded even when it
    // did not change, so that every entry's flag follows the new list.
    // Guarded by g_NCVHSupportMutex.
    static bool s_allowListPending;

    // The exchange of requestDeviceList; helperDown tells the polling pass
    // that the helper did not answer.
    static bool listExchange(bool& helperDown);
};

// Rebuilds the allow-list tags from the allow list: items between ",",
// trimmed, empty ones dropped, ASCII letters upper-cased. Called with
// g_NCVHSupportMutex held (it takes it itself as well).
void initUsbDeviceNameTags();

// The registered server connection; not owned. Guarded by
// g_NCVHSupportMutex.
extern VHProxyLink* g_NativeClientProxy;
extern ZulMutex g_NCVHSupportMutex;
// The local sharing server's name as the helper reports it. Guarded by
// g_NCVHSupportMutex.
extern std::string g_vhServerName;
// The polling thread, owned. Guarded by s_vhThreadMutex.
extern NativeClientVHThread* g_nativeClientVHThread;
extern ZulMutex s_vhThreadMutex;
// The upper-cased allow-list tags. Guarded by g_NCVHSupportMutex.
extern std::vector<std::string> s_allowedUsbDeviceNameTags;
// The helper has been started or seen running.
extern std::atomic<bool> s_vhProxyRunning;
// Consecutive failed device-list exchanges of the polling thread.
extern std::atomic<int32_t> s_vhProxyRelaunchCount;

} // namespace zul
