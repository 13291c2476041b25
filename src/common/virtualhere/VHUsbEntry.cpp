/*
 * Keeps the process-wide list of USB devices that the helper reports, each entry holding an
 * address, vendor and product ids, path, pretty name, state, enabled flag and the tick of its last
 * state change. A message's device list is parsed into fresh entries aside. listDiffers compares
 * them with the current list, and loadList swaps them in whole. The swap reports devices that
 * became bound, unbound or vanished as new entries, which the caller frees with cleanList. Every
 * access to the global list takes its mutex, and maintainList returns bind or release requests
 * older than kPendingRequestMs to exported.
 */
#include "common/virtualhere/VHUsbEntry.h"

#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/core/ZulUtils.h"
#include "common/net/ZulCSCom.h"
#include "common/net/ZulMessage.h"
#include "common/virtualhere/VHSupport.h"

#include <Poco/Exception.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <set>

namespace zul {

namespace {

// The clock for state ticks, held as an atomic function pointer so it can be replaced from any
// thread; getTickCount until setVHTickSource installs another.
std::atomic<VHTickSource> s_tickSource{&getTickCount};

// The text of a member: 1 read, 0 absent, -1 present without text (JSON
// null, or a value the library cannot turn into text).
int readText(const Poco::JSON::Object::Ptr& object, const char* key, std::string& out) {
    // An absent key answers 0 before any conversion, so callers can keep the entry's current value
    // instead of treating the member as spoiled.
    if (!object->has(key)) {
        return 0;
    }
    try {
        Poco::Dynamic::Var value = object->get(key);
        // isEmpty is how a JSON null arrives; it counts as present without text, not as absent.
        if (value.isEmpty()) {
            return -1;
        }
        out = value.convert<std::string>();
        return 1;
    } catch (...) {
        return -1;
    }
}

// A numeric member: 1 read, 0 absent, -1 not convertible.
template <typename T> int readValue(const Poco::JSON::Object::Ptr& object, const char* key, T& out) {
    if (!object->has(key)) {
        return 0;
    }
    try {
        // A value Poco cannot convert to T, such as a text that is no number, throws and is caught
        // here as -1.
        out = object->get(key).convert<T>();
        return 1;
    } catch (...) {
        return -1;
    }
}

// The objects of the message's device list; false after an error line when
// the member is not an array of objects.
bool deviceObjects(ZulMessage& message, std::vector<Poco::JSON::Object::Ptr>& objects) {
    objects.clear();
    try {
        Poco::Dynamic::Var list = message.getVar(ZulCSCom::ZUL_MSG_VH_DEVICE_LIST);
        Poco::JSON::Array::Ptr array;
        // The list may arrive as an Array::Ptr or as an Array by value; the latter is copied into
        // a new Ptr so both are handled alike.
        if (list.type() == typeid(Poco::JSON::Array::Ptr)) {
            array = list.extract<Poco::JSON::Array::Ptr>();
        } else if (list.type() == typeid(Poco::JSON::Array)) {
            array = new Poco::JSON::Array(list.extract<Poco::JSON::Array>());
        }
        // When neither form matched, array stays null and ok is false, so the loop's condition
        // stops before array->size() is evaluated.
        bool ok = !array.isNull();
        for (size_t i = 0; ok && i < array->size(); ++i) {
            Poco::Dynamic::Var element = array->get(static_cast<unsigned int>(i));
            // A null object pointer makes ok false but is still pushed; the false result below
            // clears objects, so it never reaches a caller.
            if (element.type() == typeid(Poco::JSON::Object::Ptr)) {
                Poco::JSON::Object::Ptr object = element.extract<Poco::JSON::Object::Ptr>();
                ok = !object.isNull();
                objects.push_back(object);
            } else if (element.type() == typeid(Poco::JSON::Object)) {
                objects.push_back(new Poco::JSON::Object(element.extract<Poco::JSON::Object>()));
            } else {
                ok = false;
            }
        }
        if (ok) {
            return true;
        }
    } catch (const Poco::Exception& e) {
        // Exception details go to the debug log only; the error line below is the one always
        // written for a failed list.
        ZulLogger::debug("VHGlobalUsbEntryList: " + e.displayText());
    } catch (const std::exception& e) {
        ZulLogger::debug(std::string("VHGlobalUsbEntryList: ") + e.what());
    } catch (...) {
        // Reported below as a malformed list.
    }
    ZulLogger::error(
        "VHGlobalUsbEntryList: Malformed message, ZUL_MSG_VH_DEVICE_LIST is not an array of objects");
    // Partial results are dropped, so a caller never works on part of a list.
    objects.clear();
    return false;
}

// Loads every element of the message's device list into a new entry
// (invalid ones included, for the caller to skip). False after an error
// line when the list is not an array of objects or an element is
// malformed: such a list is ignored whole.
bool loadEntries(ZulMessage& message, std::vector<std::unique_ptr<VHUsbEntry>>& entries,
                 std::vector<bool>& valid) {
    std::vector<Poco::JSON::Object::Ptr> objects;
    if (!deviceObjects(message, objects)) {
        return false;
    }
    for (const Poco::JSON::Object::Ptr& object : objects) {
        // A placeholder with zero ids and no name: members absent from the object keep these
        // values, and the state starts from defaultState.
        std::unique_ptr<VHUsbEntry> entry(new VHUsbEntry(0, 0, std::string()));
        bool malformed = false;
        // valid is pushed before the malformed check, so on success valid[i] belongs to
        // entries[i]; on failure both vectors are discarded by the caller.
        valid.push_back(entry->loadJSONData(object, &malformed));
        if (malformed) {
            ZulLogger::error(
                "VHGlobalUsbEntryList: Malformed device entry in ZUL_MSG_VH_DEVICE_LIST, list ignored");
            return false;
        }
        entries.push_back(std::move(entry));
    }
    return true;
}

// Only the name is upper-cased (ASCII letters only), and items are searched as given: "KEYBOARD"
// matches "Logitech Keyboard" but "keyboard" does not. An empty item matches every name, since
// find("") returns 0.
bool allowedByList(const VHUsbEntry& entry, const std::vector<std::string>& allowList) {
    std::string upper = entry.m_prettyName;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    for (const std::string& item : allowList) {
        if (upper.find(item) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace

uint32_t vhCurrentTick() {
    // Loads the pointer once and calls it, so a concurrent setVHTickSource gives either the old
    // clock or the new one.
    return s_tickSource.load()();
}

void setVHTickSource(VHTickSource source) {
    // Passing null restores getTickCount rather than storing a pointer that would crash
    // vhCurrentTick.
    s_tickSource.store(source != nullptr ? source : &getTickCount);
}

std::string vhDeviceStateToString(VHDeviceState state) {
    switch (state) {
    case VHDeviceState::discovered:
        return "discovered";
    case VHDeviceState::exported:
        return "exported";
    case VHDeviceState::bound:
        return "bound";
    case VHDeviceState::bind_requested:
        return "bind requested";
    case VHDeviceState::release_requested:
        return "release requested";
    case VHDeviceState::ignored:
        return "ignored";
    case VHDeviceState::error:
        return "error";
    }
    // Reached for any value outside the enum, such as a state number cast from JSON in
    // loadJSONData.
    return "unknown";
}

// ---- VHUsbEntry ---------------------------------------------------------------

std::atomic<bool> VHUsbEntry::m_connectedToVHClient{false};

// Every constructor funnels here, so each new entry is enabled, has a fresh tick and zero device
// class and subclass.
void VHUsbEntry::init(VHDeviceState state) {
    m_state = state;
    m_tick = vhCurrentTick();
    m_enabled = true;
    m_deviceClass = 0;
    m_deviceSubClass = 0;
}

namespace {
VHDeviceState defaultState() {
    // Entries created while a sharing client is connected start as exported, otherwise as
    // discovered; entries that already exist are not changed here.
    return VHUsbEntry::m_connectedToVHClient.load() ? VHDeviceState::exported : VHDeviceState::discovered;
}
} // namespace

VHUsbEntry::VHUsbEntry() : m_productId(0), m_vendorId(0) {
    init(defaultState());
}

VHUsbEntry::VHUsbEntry(int vendorId, int productId, std::string address, std::string path)
    : m_productId(productId), m_vendorId(vendorId), m_address(std::move(address)), m_path(std::move(path)) {
    init(defaultState());
}

VHUsbEntry::VHUsbEntry(int vendorId, int productId, std::string address, std::string prettyName,
                       const std::string& stateText)
    : m_productId(productId), m_vendorId(vendorId), m_address(std::move(address)),
      m_prettyName(std::move(prettyName)) {
    // The state text picks the state: "1" is discovered, "3" is bound, anything else is error.
    // loadList builds its change reports with "1" and "3".
    init(stateText == "1"   ? VHDeviceState::discovered
         : stateText == "3" ? VHDeviceState::bound
                            : VHDeviceState::error);
}

VHUsbEntry::VHUsbEntry(int vendorId, int productId, std::string prettyName)
    : m_productId(productId), m_vendorId(vendorId), m_prettyName(std::move(prettyName)) {
    init(defaultState());
}

VHUsbEntry::VHUsbEntry(std::string address, std::string prettyName)
    : m_productId(0), m_vendorId(0), m_address(std::move(address)), m_prettyName(std::move(prettyName)) {
    init(defaultState());
}

void VHUsbEntry::vhClientConnected(bool log) {
    // The flag is static and shared by all entries; it only decides the state of entries
    // constructed later, while setClientConnected moves existing ones.
    m_connectedToVHClient.store(true);
    if (log) {
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "   vhClient connected");
    }
}

void VHUsbEntry::vhClientDisconnected(bool log) {
    m_connectedToVHClient.store(false);
    if (log && ZulLogger::debugEnabled()) {
        ZulLogger::debug("   vhClient disconnected");
    }
}

std::string VHUsbEntry::id() const {
    // Without a pretty name the id falls back to vendor and product in hex joined by "/"; with one
    // it is the name and the quoted address.
    if (m_prettyName.empty()) {
        return HEXTOSTD(static_cast<unsigned int>(m_vendorId)) + "/" +
               HEXTOSTD(static_cast<unsigned int>(m_productId));
    }
    return m_prettyName + " @ '" + m_address + "'";
}

std::string VHUsbEntry::toString() const {
    return id() + ", VendorID: " + HEXTOSTD(static_cast<unsigned int>(m_vendorId)) +
           " ProdID : " + HEXTOSTD(static_cast<unsigned int>(m_productId)) + " (" +
           vhDeviceStateToString(m_state) + ")" + (m_enabled ? " - enabled" : " - disabled");
}

void VHUsbEntry::storeJSONData(Poco::JSON::Object::Ptr object) const {
    object->set(ZulCSCom::ZUL_MSG_VH_DEV_ADDRESS, m_address);
    object->set(ZulCSCom::ZUL_MSG_VH_DEV_PRODUCT_ID, m_productId);
    object->set(ZulCSCom::ZUL_MSG_VH_DEV_VENDOR_ID, m_vendorId);
    object->set(ZulCSCom::ZUL_MSG_VH_DEV_PATH, m_path);
    object->set(ZulCSCom::ZUL_MSG_VH_DEV_PRETTYNAME, m_prettyName);
    // The state goes out as its integer value and enabled as 1 or 0, the forms loadJSONData reads
    // back.
    object->set(ZulCSCom::ZUL_MSG_VH_DEV_STATE, static_cast<int>(m_state));
    object->set(ZulCSCom::ZUL_MSG_VH_DEV_ENABLED, m_enabled ? 1 : 0);
}

// Answers whether the entry is usable, which is true only when the address is non-empty at the
// end. Each failed check clears the address, and parsing goes on. A text member holding no text
// sets malformed and stops at once, which makes loadEntries drop the whole list. Unconvertible
// numbers only spoil this entry. Absent members keep their current values.
bool VHUsbEntry::loadJSONData(Poco::JSON::Object::Ptr object, bool* malformed) {
    if (malformed != nullptr) {
        *malformed = false;
    }
    auto spoiled = [&](const char* key) {
        ZulLogger::error(std::string("VHUsbEntry: Device member '") + key + "' holds no text");
        if (malformed != nullptr) {
            *malformed = true;
        }
        m_address.clear();
        return false;
    };
    if (object.isNull()) {
        ZulLogger::error("VHUsbEntry: No device object");
        if (malformed != nullptr) {
            *malformed = true;
        }
        m_address.clear();
        return false;
    }

    std::string text;
    int rc = readText(object, ZulCSCom::ZUL_MSG_VH_DEV_ADDRESS, text);
    if (rc < 0) {
        return spoiled(ZulCSCom::ZUL_MSG_VH_DEV_ADDRESS);
    }
    if (rc > 0) {
        // An address that fails the text check is stored as "", which alone marks the entry
        // invalid.
        m_address = isValidVHString(text, VH_STR_DEV_ADDRESS) ? text : std::string();
    }
    int number = 0;
    rc = readValue(object, ZulCSCom::ZUL_MSG_VH_DEV_PRODUCT_ID, number);
    if (rc > 0) {
        m_productId = number;
    } else if (rc < 0) {
        ZulLogger::error("Can't parse usb product id");
        m_address.clear();
    }
    rc = readValue(object, ZulCSCom::ZUL_MSG_VH_DEV_VENDOR_ID, number);
    if (rc > 0) {
        m_vendorId = number;
    } else if (rc < 0) {
        ZulLogger::error("Can't parse usb vendor id");
        m_address.clear();
    }
    rc = readText(object, ZulCSCom::ZUL_MSG_VH_DEV_PATH, text);
    if (rc < 0) {
        return spoiled(ZulCSCom::ZUL_MSG_VH_DEV_PATH);
    }
    if (rc > 0) {
        // The path is kept even when it fails the check; the cleared address already makes the
        // entry unusable.
        m_path = text;
        if (!isValidVHString(text, VH_STR_DEV_PATH)) {
            m_address.clear();
        }
    }
    rc = readText(object, ZulCSCom::ZUL_MSG_VH_DEV_PRETTYNAME, text);
    if (rc < 0) {
        return spoiled(ZulCSCom::ZUL_MSG_VH_DEV_PRETTYNAME);
    }
    if (rc > 0) {
        // Stripping first leaves only printable characters, so the check after it can fail only on
        // a name longer than 3072 bytes.
        stripUnicode(text);
        m_prettyName = text;
        if (!isValidVHString(text, VH_STR_PRETTY_NAME)) {
            m_address.clear();
        }
    }
    rc = readValue(object, ZulCSCom::ZUL_MSG_VH_DEV_STATE, number);
    if (rc > 0) {
        // The number is cast without a range check; a value outside the enum later prints as
        // "unknown".
        m_state = static_cast<VHDeviceState>(number);
    } else if (rc < 0) {
        ZulLogger::error("Can't parse device state");
        m_address.clear();
    }
    bool enabled = true;
    // An unconvertible enabled flag disables the entry, but it only logs a warning and leaves the
    // entry valid.
    rc = readValue(object, ZulCSCom::ZUL_MSG_VH_DEV_ENABLED, enabled);
    if (rc > 0) {
        m_enabled = enabled;
    } else if (rc < 0) {
        ZulLogger::warning("Can't parse device enabled state");
        m_enabled = false;
    }
    return !m_address.empty();
}

void VHUsbEntry::setDeviceState(VHDeviceState state) {
    // The tick is stamped again, so maintainList measures a pending request from this change;
    // setAllStates changes states without stamping.
    m_state = state;
    m_tick = vhCurrentTick();
}

std::string VHUsbEntry::toUpperHex(int value) {
    char buffer[16];
    // The value is printed as unsigned, so -1 gives "ffffffff"; 16 bytes hold the at most 8 digits
    // and the terminator. Example: 0x46d becomes "46D".
    std::snprintf(buffer, sizeof(buffer), "%x", static_cast<unsigned int>(value));
    std::string text = buffer;
    for (char& c : text) {
        if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// ---- VHUsbEntryList -----------------------------------------------------------

VHUsbEntryList::~VHUsbEntryList() {
    // Only a list built as owning deletes its entries; the global list is constructed with true.
    if (m_ownsEntries) {
        for (VHUsbEntry* entry : m_entries) {
            delete entry;
        }
    }
    m_entries.clear();
}

VHUsbEntry* VHUsbEntryList::lookupDevice(const std::string& address) {
    // Returns the first entry with that address. The pointer stays owned by the list, and loadList
    // deletes the entries it replaces, so a pointer kept across loadList must not be used.
    ZulScopedLock lock(&m_mutex);
    for (VHUsbEntry* entry : m_entries) {
        if (entry->m_address == address) {
            return entry;
        }
    }
    return nullptr;
}

VHUsbEntry* VHUsbEntryList::lookupUSBDevice(int vendorId, int productId) {
    ZulScopedLock lock(&m_mutex);
    for (VHUsbEntry* entry : m_entries) {
        if (entry->m_vendorId == vendorId && entry->m_productId == productId) {
            return entry;
        }
    }
    return nullptr;
}

bool VHUsbEntryList::addUSBDevice(VHUsbEntry* entry) {
    ZulScopedLock lock(&m_mutex);
    // Refuses null and an address already listed; on success the list keeps the pointer itself.
    if (entry == nullptr || lookupDevice(entry->m_address) != nullptr) {
        return false;
    }
    m_entries.push_back(entry);
    return true;
}

bool VHUsbEntryList::deleteUSBDevice(const std::string& address) {
    ZulScopedLock lock(&m_mutex);
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if ((*it)->m_address == address) {
            // Only the first match is removed, and the entry object is not deleted here.
            m_entries.erase(it);
            return true;
        }
    }
    return false;
}

bool VHUsbEntryList::deleteUSBDevice(int vendorId, int productId) {
    ZulScopedLock lock(&m_mutex);
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if ((*it)->m_vendorId == vendorId && (*it)->m_productId == productId) {
            m_entries.erase(it);
            return true;
        }
    }
    return false;
}

void VHUsbEntryList::logList(bool toStdout) {
    ZulScopedLock lock(&m_mutex);
    const bool debug = ZulLogger::debugEnabled();
    int i = 0;
    for (VHUsbEntry* entry : m_entries) {
        // Devices are numbered from 0 in list order; without debug logging and toStdout nothing is
        // written.
        std::string line = "VirtualHere device " + std::to_string(i++) + ": " + entry->toString();
        if (debug) {
            ZulLogger::debug(line);
        }
        if (toStdout) {
            std::cout << line << std::endl;
        }
    }
}

// ---- VHGlobalUsbEntryList -----------------------------------------------------

VHUsbEntryList VHGlobalUsbEntryList::m_usbDevList(true);

// True when the valid entries of the message differ from the current list in address, state, path,
// vendor or product; names and enabled flags are not compared. A missing or malformed list answers
// false.
bool VHGlobalUsbEntryList::listDiffers(ZulMessage& message) {
    if (message.isNull(ZulCSCom::ZUL_MSG_VH_DEVICE_LIST)) {
        ZUL_DEBUG_TAGGED(ZUL_COMP_VH,
                         "VHGlobalUsbEntryList: ZulMessage does not contain ZUL_MSG_VH_DEVICE_LIST");
        return false;
    }
    std::vector<std::unique_ptr<VHUsbEntry>> entries;
    std::vector<bool> valid;
    if (!loadEntries(message, entries, valid)) {
        return false;
    }
    ZulScopedLock lock(&m_usbDevList.mutex());
    // Distinct addresses: a device reported twice is listed once, as its
    // first report, so only that one is compared.
    std::set<std::string> counted;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!valid[i]) {
            continue;
        }
        const VHUsbEntry& fresh = *entries[i];
        if (!counted.insert(fresh.m_address).second) {
            continue;
        }
        VHUsbEntry* current = m_usbDevList.lookupDevice(fresh.m_address);
        if (current == nullptr || current->m_state != fresh.m_state || current->m_path != fresh.m_path ||
            current->m_vendorId != fresh.m_vendorId || current->m_productId != fresh.m_productId) {
            return true;
        }
    }
    // Catches devices that left the list. Example: current list A and B, message A and A; counted
    // holds one address against two entries, so the answer is true.
    return counted.size() != m_usbDevList.entries().size();
}

// Replaces the global list with the message's valid entries and reports changes by comparing each
// old entry with its successor. Reported entries are new objects for the caller to free with
// cleanList. Answers whether at least one valid entry was read.
bool VHGlobalUsbEntryList::loadList(ZulMessage& message, VHUsbEntryPtrs& removed,
                                    VHUsbEntryPtrs& disconnected, VHUsbEntryPtrs& connected,
                                    const std::vector<std::string>& allowList) {
    if (message.isNull(ZulCSCom::ZUL_MSG_VH_DEVICE_LIST)) {
        ZulLogger::critical(
            "VHGlobalUsbEntryList: Invalid message in loadList, no ZUL_MSG_VH_DEVICE_LIST tag");
        return false;
    }
    // The new list is built aside and swapped in whole, so a malformed
    // message leaves the previous list and its change reports intact.
    std::vector<std::unique_ptr<VHUsbEntry>> entries;
    std::vector<bool> valid;
    if (!loadEntries(message, entries, valid)) {
        return false;
    }
    ZulScopedLock lock(&m_usbDevList.mutex());
    std::list<VHUsbEntry*> fresh;
    auto freshHas = [&fresh](const std::string& address) {
        for (VHUsbEntry* e : fresh) {
            if (e->m_address == address) {
                return true;
            }
        }
        return false;
    };
    int count = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!valid[i]) {
            continue;
        }
        VHUsbEntry& entry = *entries[i];
        // An empty allow list enables every device; otherwise devices whose name matches no item
        // stay listed but disabled.
        if (allowList.empty()) {
            ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "No USB device white list, adding entry " + entry.m_prettyName);
        } else if (allowedByList(entry, allowList)) {
            ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "USB device " + entry.m_prettyName + " enabled by white list");
        } else {
            ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "USB device " + entry.m_prettyName + " not present in white list");
            entry.m_enabled = false;
        }
        // A repeated address keeps its first entry; later duplicates remain in entries and are
        // freed when it goes out of scope.
        if (!freshHas(entry.m_address)) {
            fresh.push_back(entries[i].release());
        }
        // Duplicates are counted too, so only the zero case matters to the result.
        ++count;
    }

    std::list<VHUsbEntry*> previous;
    // previous takes the old entries, and the list gets the fresh ones; both swaps happen under
    // the lock, so readers see one list or the other.
    previous.swap(m_usbDevList.entries());
    m_usbDevList.entries().swap(fresh);

    for (VHUsbEntry* old : previous) {
        VHUsbEntry* now = m_usbDevList.lookupDevice(old->m_address);
        const std::string& name = old->m_prettyName;
        if (now != nullptr && now->bound() && !old->bound()) {
            ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "USB device " + name + " bound by server");
            connected.push_back(new VHUsbEntry(old->m_vendorId, old->m_productId, old->m_address, name, "3"));
        } else if (now != nullptr && !now->bound() && old->bound()) {
            ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "USB device " + name + " disconnected by server");
            disconnected.push_back(
                new VHUsbEntry(old->m_vendorId, old->m_productId, old->m_address, name, "1"));
        } else if (now == nullptr && old->boundOrBoundRequested()) {
            ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "USB device " + name + " disconnected");
            removed.push_back(new VHUsbEntry(old->m_vendorId, old->m_productId, old->m_address, name, "1"));
            // A device that vanished is reported twice: in removed with its address and state
            // discovered, and in disconnected with only ids and name, whose address is "".
            disconnected.push_back(new VHUsbEntry(old->m_vendorId, old->m_productId, name));
        }
    }
    // The old entries are deleted only after the loop, since the reports copy their fields.
    for (VHUsbEntry* old : previous) {
        delete old;
    }
    return count > 0;
}

// Frees entries handed out by loadList and empties the container, so calling it twice does no
// harm.
void VHGlobalUsbEntryList::cleanList(VHUsbEntryPtrs& entries) {
    for (VHUsbEntry* entry : entries) {
        delete entry;
    }
    entries.clear();
}

void VHGlobalUsbEntryList::applyAllowList(const std::vector<std::string>& allowList) {
    // An empty allow list changes nothing; otherwise entries are only ever disabled here, never
    // enabled again.
    if (allowList.empty()) {
        return;
    }
    ZulScopedLock lock(&m_usbDevList.mutex());
    for (VHUsbEntry* entry : m_usbDevList.entries()) {
        if (entry->m_enabled && !allowedByList(*entry, allowList)) {
            ZUL_DEBUG_TAGGED(ZUL_COMP_VH, "USB device " + entry->m_prettyName + " not present in white list");
            entry->m_enabled = false;
        }
    }
}

void VHGlobalUsbEntryList::createJSONList(Poco::JSON::Array::Ptr array, bool enabledOnly) {
    ZulScopedLock lock(&m_usbDevList.mutex());
    unsigned int index = 0;
    for (VHUsbEntry* entry : m_usbDevList.entries()) {
        if (enabledOnly && !entry->m_enabled) {
            continue;
        }
        Poco::JSON::Object::Ptr object(new Poco::JSON::Object);
        entry->storeJSONData(object);
        // index advances only for written entries, so skipped disabled ones leave no gap in the
        // array.
        array->set(index++, object);
    }
}

int VHGlobalUsbEntryList::createJSONDeviceListMessage(Poco::JSON::Array::Ptr array, bool enabledOnly) {
    ZulScopedLock lock(&m_usbDevList.mutex());
    // maintainList and createJSONList lock the same mutex again, which the code relies on the lock
    // allowing from the same thread. Stale requests are moved to exported before the list is
    // written.
    maintainList();
    createJSONList(array, enabledOnly);
    // The count covers all entries, including disabled ones that enabledOnly left out of the
    // array.
    return static_cast<int>(m_usbDevList.entries().size());
}

void VHGlobalUsbEntryList::maintainList() {
    ZulScopedLock lock(&m_usbDevList.mutex());
    // The tick count wraps after about 49.7 days; the unsigned 32-bit
    // difference stays right across the wrap.
    const uint32_t now = vhCurrentTick();
    for (VHUsbEntry* entry : m_usbDevList.entries()) {
        if (entry->m_state != VHDeviceState::bind_requested &&
            entry->m_state != VHDeviceState::release_requested) {
            continue;
        }
        // Unsigned subtraction stays right across the wrap: stamped at 0xFFFFFF00 and read at
        // 0x100, age is 0x200, that is 512 ms.
        const uint32_t age = now - static_cast<uint32_t>(entry->m_tick);
        if (age > kPendingRequestMs) {
            ZulLogger::notice("Setting VirtualHere device state from " + entry->toString() + " to " +
                              vhDeviceStateToString(VHDeviceState::exported));
            entry->setDeviceState(VHDeviceState::exported);
        }
    }
}

// index counts only entries in the given state, from 0; false when fewer entries are in that
// state.
bool VHGlobalUsbEntryList::retrieveEntryDataByState(int index, VHDeviceState state, std::string& address,
                                                    std::string& prettyName) {
    ZulScopedLock lock(&m_usbDevList.mutex());
    int i = 0;
    for (VHUsbEntry* entry : m_usbDevList.entries()) {
        if (entry->m_state != state) {
            continue;
        }
        if (i++ == index) {
            address = entry->m_address;
            prettyName = entry->m_prettyName;
            return true;
        }
    }
    return false;
}

int VHGlobalUsbEntryList::getCountByState(VHDeviceState state) {
    ZulScopedLock lock(&m_usbDevList.mutex());
    int count = 0;
    for (VHUsbEntry* entry : m_usbDevList.entries()) {
        if (entry->m_state == state) {
            ++count;
        }
    }
    return count;
}

int VHGlobalUsbEntryList::getCount() {
    ZulScopedLock lock(&m_usbDevList.mutex());
    return static_cast<int>(m_usbDevList.entries().size());
}

// Entries that are ignored or in error keep their state. Ticks are not stamped again. Answers
// whether any entry changed.
bool VHGlobalUsbEntryList::setAllStates(VHDeviceState state) {
    ZulScopedLock lock(&m_usbDevList.mutex());
    bool changed = false;
    for (VHUsbEntry* entry : m_usbDevList.entries()) {
        if (entry->m_state == VHDeviceState::ignored || entry->m_state == VHDeviceState::error) {
            continue;
        }
        if (entry->m_state != state) {
            entry->m_state = state;
            changed = true;
        }
    }
    return changed;
}

bool VHGlobalUsbEntryList::setClientConnected() {
    // Moves the listed devices to exported; the static connected flag is set separately by
    // VHUsbEntry::vhClientConnected.
    return setAllStates(VHDeviceState::exported);
}

bool VHGlobalUsbEntryList::setClientDisconnected() {
    return setAllStates(VHDeviceState::discovered);
}

} // namespace zul
