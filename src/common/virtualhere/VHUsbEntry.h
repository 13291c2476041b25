// The device model of USB forwarding: one USB device as the helper reports
// it, a list of devices under its own recursive mutex, and the process-wide
// list of the devices last reported.
//
// Devices are keyed by their address, which the helper makes unique, so two
// devices of one model are two entries.
#pragma once

#include "common/core/ZulMutex.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace zul {

class ZulMessage;

enum class VHDeviceState : int32_t {
    discovered = 0,
    exported = 1,
    bound = 2,
    bind_requested = 3,
    release_requested = 4,
    ignored = 5,
    error = 6
};

// "discovered" ... "error"; "unknown" for any other value.
std::string vhDeviceStateToString(VHDeviceState state);

// The tick count the entries are stamped with; tests replace it.
using VHTickSource = uint32_t (*)();
void setVHTickSource(VHTickSource source);
uint32_t vhCurrentTick();

class VHUsbEntry {
public:
    VHUsbEntry();
    VHUsbEntry(int vendorId, int productId, std::string address, std::string path);
    // The state comes from the text: exactly "1" is discovered, exactly "3"
    // bound, anything else error.
    VHUsbEntry(int vendorId, int productId, std::string address, std::string prettyName,
               const std::string& stateText);
    VHUsbEntry(int vendorId, int productId, std::string prettyName);
    VHUsbEntry(std::string address, std::string prettyName);

    // Whether the remote sharing client is connected; sets the default
    // state of new entries (exported while connected, else discovered).
    static void vhClientConnected(bool log);
    static void vhClientDisconnected(bool log);

    // The name the log and the lists show: "<pretty name> @ '<address>'",
    // or "<vendor hex>/<product hex>" without a pretty name.
    std::string id() const;
    // id, ids, state and enabled flag on one line.
    std::string toString() const;
    // Writes the seven members of the device form; a null object raises the
    // JSON library's null-pointer exception (a programming error).
    void storeJSONData(Poco::JSON::Object::Ptr object) const;
    // Fills the fields from the members present and answers whether the
    // entry is valid (has an address). Never throws. malformed, when given,
    // becomes true when the object is null or a text member holds no text
    // (JSON null): such an element spoils the whole list it came in.
    bool loadJSONData(Poco::JSON::Object::Ptr object, bool* malformed = nullptr);

    bool bound() const { return m_state == VHDeviceState::bound; }
    bool boundOrBoundRequested() const {
        return m_state == VHDeviceState::bound || m_state == VHDeviceState::bind_requested;
    }
    // Sets the state and stamps the entry with the current tick.
    void setDeviceState(VHDeviceState state);
    // "%x" with upper-case letters; a negative value shows its 32 bits.
    static std::string toUpperHex(int value);

    VHDeviceState m_state;
    // The tick of construction or of the last setDeviceState.
    int64_t m_tick;
    int m_productId;
    int m_vendorId;
    bool m_enabled;
    std::string m_address;
    int m_deviceClass;
    int m_deviceSubClass;
    std::string m_path;
    std::string m_prettyName;

    static std::atomic<bool> m_connectedToVHClient;

private:
    void init(VHDeviceState state);
};

using VHUsbEntryPtrs = std::vector<VHUsbEntry*>;

// An ordered list of entries with its recursive mutex; every operation holds
// the mutex. Unless built as owner it does not own its entries.
class VHUsbEntryList {
public:
    explicit VHUsbEntryList(bool ownsEntries = false) : m_ownsEntries(ownsEntries) {}
    ~VHUsbEntryList();
    VHUsbEntryList(const VHUsbEntryList&) = delete;
    VHUsbEntryList& operator=(const VHUsbEntryList&) = delete;

    VHUsbEntry* lookupDevice(const std::string& address);
    VHUsbEntry* lookupUSBDevice(int vendorId, int productId);
    // Appends the entry; false (list unchanged) when an entry with its
    // address is listed already.
    bool addUSBDevice(VHUsbEntry* entry);
    // Unlinks the first match; the entry is not deleted.
    bool deleteUSBDevice(const std::string& address);
    bool deleteUSBDevice(int vendorId, int productId);
    void logList(bool toStdout);

    ZulMutex& mutex() { return m_mutex; }
    // Under mutex(): the entries in order.
    std::list<VHUsbEntry*>& entries() { return m_entries; }

private:
    // Lock order: taken after the USB support mutex, before a proxy's
    // bridge lock and sender queue.
    ZulMutex m_mutex;
    std::list<VHUsbEntry*> m_entries; // guarded by m_mutex
    const bool m_ownsEntries;
};

class VHGlobalUsbEntryList {
public:
    VHGlobalUsbEntryList() = delete;

    // Owns its entries, which are freed at program exit.
    static VHUsbEntryList m_usbDevList;

    // Pending requests older than this fall back to exported.
    static constexpr uint32_t kPendingRequestMs = 8000;

    // Whether the message's device list differs from the global list (an
    // address, state, path or id differs, or the number of devices). False,
    // after an error line, for a malformed list.
    static bool listDiffers(ZulMessage& message);
    // Rebuilds the global list from the message, applying the allow list
    // (upper-cased items; an item matches anywhere in the upper-cased name),
    // and appends the changes to the caller's lists (the caller owns and
    // releases them with cleanList). True when the message held at least one
    // valid entry. A malformed list changes nothing and reports nothing.
    static bool loadList(ZulMessage& message, VHUsbEntryPtrs& removed, VHUsbEntryPtrs& disconnected,
                         VHUsbEntryPtrs& connected, const std::vector<std::string>& allowList);
    static void cleanList(VHUsbEntryPtrs& entries);
    // For an allow list that arrives after the devices were loaded: entries
    // it does not name are disabled at once. An entry it names keeps its
    // flag until the list is loaded again, since the helper's own flag may
    // have disabled it. An empty allow list disables nothing.
    static void applyAllowList(const std::vector<std::string>& allowList);
    static void createJSONList(Poco::JSON::Array::Ptr array, bool enabledOnly);
    // maintainList, then createJSONList; the number of entries, disabled
    // ones included.
    static int createJSONDeviceListMessage(Poco::JSON::Array::Ptr array, bool enabledOnly);
    // Pending bind and release requests more than kPendingRequestMs old
    // become exported again.
    static void maintainList();
    static bool retrieveEntryDataByState(int index, VHDeviceState state, std::string& address,
                                         std::string& prettyName);
    static int getCountByState(VHDeviceState state);
    static int getCount();
    static bool setClientConnected();
    static bool setClientDisconnected();

private:
    static bool setAllStates(VHDeviceState state);
};

} // namespace zul
