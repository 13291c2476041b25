// The device model: entry texts and JSON forms, reading device members
// from the helper's messages, the allow list, the change reports between
// two lists, the fall-back of stale pending requests (with an injected tick,
// across the tick's wrap), and lists that are malformed, which never throw
// and never cost the previous list.
//
// The global list frees its entries at exit, so the AddressSanitizer build's
// leak check covers every test here.
#include "common/net/ZulMessage.h"
#include "common/virtualhere/VHUsbEntry.h"
#include "support/LogCapture.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using zul::VHDeviceState;
using zul::VHGlobalUsbEntryList;
using zul::VHUsbEntry;
using zul::VHUsbEntryPtrs;
using zul::ZulMessage;

namespace {

// Priorities passed to contains and count so that a line is matched at the expected level only.
constexpr int kCritical = Poco::Message::PRIO_CRITICAL;
constexpr int kError = Poco::Message::PRIO_ERROR;
constexpr int kWarning = Poco::Message::PRIO_WARNING;
constexpr int kNotice = Poco::Message::PRIO_NOTICE;

// The tick the entries read once SetUp installs fakeTick; the cases move time by storing here. It
// starts at 1000, the tick entries take when loaded.
std::atomic<uint32_t> s_fakeTick{1000};
uint32_t fakeTick() {
    return s_fakeTick.load();
}

// One device as JSON text; address, name and path are put in without escaping, so callers pass
// plain texts, and VHDevEnabled is always 1.
std::string device(const std::string& address, int vendor, int product, const std::string& name, int state,
                   const std::string& path = "/sys/usb/1") {
    return R"({"VHDevAddress":")" + address + R"(","VHDevVendorId":)" + std::to_string(vendor) +
           R"(,"VHDevProductId":)" + std::to_string(product) + R"(,"VHDevPrettyName":")" + name +
           R"(","VHDevState":)" + std::to_string(state) + R"(,"VHDevPath":")" + path +
           R"(","VHDevEnabled":1})";
}

// Joins the device texts with commas into the VHDevList array of a type 325 message; an empty
// vector gives an empty array.
ZulMessage listMessage(const std::vector<std::string>& devices) {
    std::string list;
    for (const std::string& d : devices) {
        list += (list.empty() ? "" : ",") + d;
    }
    return ZulMessage(std::string(R"({"type":325,"VHErrType":0,"VHErrCode":0,"VHDevList":[)") + list + "]}");
}

// Condensed JSON text, for comparing a stored object with an exact string.
std::string objectText(const Poco::JSON::Object::Ptr& object) {
    std::ostringstream out;
    Poco::JSON::Stringifier::condense(object, out);
    return out.str();
}

// The global list in order, one "address state enabled" text per entry.
std::vector<std::string> globalList() {
    std::vector<std::string> out;
    // The list's own mutex is held while reading, as every reader of the global list in this file
    // does.
    zul::ZulScopedLock lock(&VHGlobalUsbEntryList::m_usbDevList.mutex());
    for (VHUsbEntry* e : VHGlobalUsbEntryList::m_usbDevList.entries()) {
        // State as its number, so "a.1 0 on" is a discovered device that is enabled.
        out.push_back(e->m_address + " " + std::to_string(static_cast<int>(e->m_state)) +
                      (e->m_enabled ? " on" : " off"));
    }
    return out;
}

std::vector<std::string> describe(const VHUsbEntryPtrs& entries) {
    std::vector<std::string> out;
    for (VHUsbEntry* e : entries) {
        // For example "'d.1' Key discovered": the report entries' address, name and state text.
        out.push_back("'" + e->m_address + "' " + e->m_prettyName + " " +
                      zul::vhDeviceStateToString(e->m_state));
    }
    return out;
}

// Loads a list and drops the reports; answers loadList's result.
bool load(ZulMessage message, const std::vector<std::string>& allow = {}) {
    // Whatever loadList reports goes to cleanList at once; each report is empty after cleanList,
    // so nothing is left behind.
    VHUsbEntryPtrs removed, disconnected, connected;
    bool result = VHGlobalUsbEntryList::loadList(message, removed, disconnected, connected, allow);
    VHGlobalUsbEntryList::cleanList(removed);
    VHGlobalUsbEntryList::cleanList(disconnected);
    VHGlobalUsbEntryList::cleanList(connected);
    return result;
}

// The global list and the client-connection flag belong to the process:
// each case starts with an empty list and no client connection, and leaves
// them so, whatever ran before it in the same process.
void resetProcessState() {
    {
        // Entries are deleted under the lock and only then is the vector cleared, so no freed
        // pointer stays in the list.
        zul::ZulScopedLock lock(&VHGlobalUsbEntryList::m_usbDevList.mutex());
        for (VHUsbEntry* e : VHGlobalUsbEntryList::m_usbDevList.entries()) {
            delete e;
        }
        VHGlobalUsbEntryList::m_usbDevList.entries().clear();
    }
    // With no client connection, entries made without a state text start as discovered.
    VHUsbEntry::m_connectedToVHClient.store(false);
}

class VHEntries : public ::testing::Test {
protected:
    // The reset runs before the tick source is installed, and TearDown removes the injected source
    // before resetting again.
    void SetUp() override {
        resetProcessState();
        s_fakeTick.store(1000);
        zul::setVHTickSource(&fakeTick);
    }
    void TearDown() override {
        zul::setVHTickSource(nullptr);
        resetProcessState();
    }
};

TEST_F(VHEntries, TextsOfAnEntry) {
    // Without a name the id is "0x<vendor>/0x<product>" in lower-case hex; with one it is "name @
    // 'address'".
    VHUsbEntry unnamed(0xab, 0x1f, std::string());
    EXPECT_EQ(unnamed.id(), "0xab/0x1f");
    EXPECT_EQ(VHUsbEntry(0, 0, std::string()).id(), "0x0/0x0");

    VHUsbEntry named(0xab, 0x1f, "a.11", "Key", "3");
    EXPECT_EQ(named.id(), "Key @ 'a.11'");
    EXPECT_EQ(named.toString(), "Key @ 'a.11', VendorID: 0xab ProdID : 0x1f (bound) - enabled");
    // A state outside the known values prints as "unknown", and a disabled entry ends with "-
    // disabled".
    named.m_state = static_cast<VHDeviceState>(9);
    named.m_enabled = false;
    EXPECT_EQ(named.toString(), "Key @ 'a.11', VendorID: 0xab ProdID : 0x1f (unknown) - disabled");

    // The hex text holds the int's 32 bits, so -1 gives eight Fs.
    EXPECT_EQ(VHUsbEntry::toUpperHex(-1), "FFFFFFFF");
    EXPECT_EQ(VHUsbEntry::toUpperHex(171), "AB");
    const char* texts[] = {"discovered",        "exported", "bound", "bind requested",
                           "release requested", "ignored",  "error"};
    // States 0 to 6 map to the texts in this order; 7 already falls outside the table.
    for (int s = 0; s < 7; ++s) {
        EXPECT_EQ(zul::vhDeviceStateToString(static_cast<VHDeviceState>(s)), texts[s]);
    }
    EXPECT_EQ(zul::vhDeviceStateToString(static_cast<VHDeviceState>(7)), "unknown");
}

// Only the exact texts "1" and "3" are known; a leading zero, a trailing space, an empty text or
// "2" all give error.
TEST_F(VHEntries, TheStateTextConstructorKnowsOnlyOneAndThree) {
    const std::pair<const char*, VHDeviceState> cases[] = {
        {"1", VHDeviceState::discovered}, {"3", VHDeviceState::bound}, {"01", VHDeviceState::error},
        {"1 ", VHDeviceState::error},     {"", VHDeviceState::error},  {"2", VHDeviceState::error}};
    for (const auto& c : cases) {
        EXPECT_EQ(VHUsbEntry(1, 2, "a", "n", c.first).m_state, c.second) << "'" << c.first << "'";
    }
    // Every other constructor takes the default from the client connection.
    EXPECT_EQ(VHUsbEntry("a", "n").m_state, VHDeviceState::discovered);
    // After vhClientConnected(false) new entries default to exported, and after
    // vhClientDisconnected(false) back to discovered.
    VHUsbEntry::vhClientConnected(false);
    EXPECT_EQ(VHUsbEntry(1, 2, "a", "/p").m_state, VHDeviceState::exported);
    VHUsbEntry::vhClientDisconnected(false);
    EXPECT_EQ(VHUsbEntry().m_state, VHDeviceState::discovered);
}

TEST_F(VHEntries, TheJsonFormIsCompactSortedAndReadsBack) {
    VHUsbEntry entry(171, 31, "a.11", "Key", "3");
    entry.m_path = "/sys/usb/1";
    Poco::JSON::Object::Ptr object(new Poco::JSON::Object);
    // Keys come out in sorted order, and the bound state built from the text "3" is stored as the
    // number 2, so state texts and stored numbers are different codes.
    entry.storeJSONData(object);
    EXPECT_EQ(objectText(object),
              R"({"VHDevAddress":"a.11","VHDevEnabled":1,"VHDevPath":"/sys/usb/1",)"
              R"("VHDevPrettyName":"Key","VHDevProductId":31,"VHDevState":2,"VHDevVendorId":171})");
    VHUsbEntry back(0, 0, std::string());
    EXPECT_TRUE(back.loadJSONData(object));
    EXPECT_EQ(back.toString(), entry.toString());
    EXPECT_EQ(back.m_path, entry.m_path);

    // A null object throws rather than being skipped.
    EXPECT_THROW(entry.storeJSONData(nullptr), Poco::NullPointerException);
}

// One member table row: valid is loadJSONData's result, malformed the flag it sets, and line and
// priority a log line required at that level.
struct MemberCase {
    const char* name;
    std::string json;
    bool valid;
    bool malformed;
    std::string line; // a line that must be logged, "" for none
    int priority;
};

// gtest prints only the case name when a row fails.
void PrintTo(const MemberCase& c, std::ostream* os) {
    *os << c.name;
}

class VHEntryMembers : public VHEntries, public ::testing::WithParamInterface<MemberCase> {};

TEST_P(VHEntryMembers, ReadsTheMembersItCanAndRefusesTheRest) {
    const MemberCase& c = GetParam();
    // The member JSON is wrapped as {"d":...} so a ZulMessage parses it and the object can be
    // taken from its root.
    ZulMessage holder(std::string(R"({"d":)") + c.json + "}");
    Poco::JSON::Object::Ptr object = holder.getRoot()->getObject("d");
    // The capture starts after the message is parsed, so only loadJSONData's lines are seen.
    zultest::ScopedLogCapture capture;
    VHUsbEntry entry(0, 0, std::string());
    // Starts false, so the rows expecting false check that loadJSONData left the flag alone.
    bool malformed = false;
    EXPECT_EQ(entry.loadJSONData(object, &malformed), c.valid);
    EXPECT_EQ(malformed, c.malformed);
    if (!c.line.empty()) {
        EXPECT_TRUE(capture.channel().contains(c.line, c.priority)) << capture.channel().dump();
    }
}

// A missing or empty address is refused without a log line; ids given as numeric text are read,
// but other types or null refuse with an error; state 9 and enabled 2 are accepted; a null enabled
// is only a warning; a null in a text member also sets the malformed flag.
INSTANTIATE_TEST_SUITE_P(
    Table, VHEntryMembers,
    ::testing::ValuesIn(std::vector<MemberCase>{
        {"Complete", device("a.1", 1, 2, "Key", 0), true, false, "", 0},
        {"NoAddress", R"({"VHDevVendorId":1})", false, false, "", 0},
        {"EmptyAddress", R"({"VHDevAddress":""})", false, false, "", 0},
        {"AddressWithTab", R"({"VHDevAddress":"a\tb"})", false, false,
         "invalid character at postion 1, argument: dev-address", kError},
        {"NumericTextId", R"({"VHDevAddress":"a","VHDevProductId":"12"})", true, false, "", 0},
        {"BadProductId", R"({"VHDevAddress":"a","VHDevProductId":"x"})", false, false,
         "Can't parse usb product id", kError},
        {"BadVendorId", R"({"VHDevAddress":"a","VHDevVendorId":[1]})", false, false,
         "Can't parse usb vendor id", kError},
        {"NullId", R"({"VHDevAddress":"a","VHDevVendorId":null})", false, false, "Can't parse usb vendor id",
         kError},
        {"PathWithLineFeed", R"({"VHDevAddress":"a","VHDevPath":"/x\n"})", false, false, "argument: dev-path",
         kError},
        {"StateOutsideTheTable", R"({"VHDevAddress":"a","VHDevState":9})", true, false, "", 0},
        {"BadState", R"({"VHDevAddress":"a","VHDevState":"z"})", false, false, "Can't parse device state",
         kError},
        {"EnabledTwo", R"({"VHDevAddress":"a","VHDevEnabled":2})", true, false, "", 0},
        {"EnabledNull", R"({"VHDevAddress":"a","VHDevEnabled":null})", true, false,
         "Can't parse device enabled state", kWarning},
        {"NullAddress", R"({"VHDevAddress":null})", false, true, "'VHDevAddress' holds no text", kError},
        {"NullPath", R"({"VHDevAddress":"a","VHDevPath":null})", false, true, "'VHDevPath' holds no text",
         kError},
        {"NullName", R"({"VHDevAddress":"a","VHDevPrettyName":null})", false, true,
         "'VHDevPrettyName' holds no text", kError},
    }),
    [](const ::testing::TestParamInfo<MemberCase>& info) { return info.param.name; });

// The members read before the refusal stay: controls are dropped from the name ("Key\tboard"
// becomes "Keyboard") while the two-byte UTF-8 letter is kept, state 9 stays, a null enabled reads
// as false, and the refused path keeps its text while the address is emptied.
TEST_F(VHEntries, AnEntryKeepsWhatItCouldRead) {
    ZulMessage holder(
        std::string(R"({"d":{"VHDevAddress":"a","VHDevPrettyName":"Key\tboard \u00e9","VHDevState":9,)"
                    R"("VHDevEnabled":null,"VHDevPath":"/x\n"}})"));
    VHUsbEntry entry(0, 0, std::string());
    EXPECT_FALSE(entry.loadJSONData(holder.getRoot()->getObject("d")));
    EXPECT_EQ(entry.m_prettyName, "Keyboard \xC3\xA9") << "controls stripped, the accented letter kept";
    EXPECT_EQ(entry.m_path, "/x\n") << "a refused path keeps its text";
    EXPECT_EQ(static_cast<int>(entry.m_state), 9);
    EXPECT_FALSE(entry.m_enabled);
    EXPECT_EQ(entry.m_address, "") << "the refused path made the entry invalid";
}

TEST_F(VHEntries, TwoDevicesOfOneModelAreBothListedAndTheSameListIsNoDifference) {
    // Same vendor and product, different addresses: both are kept, since the list is keyed by
    // address.
    ZulMessage message =
        listMessage({device("a.1", 0x781, 0x5567, "Cruzer", 0), device("a.2", 0x781, 0x5567, "Cruzer", 0)});
    EXPECT_TRUE(VHGlobalUsbEntryList::listDiffers(message)) << "the empty list differs";
    EXPECT_TRUE(load(message));
    EXPECT_EQ(globalList(), (std::vector<std::string>{"a.1 0 on", "a.2 0 on"}));
    EXPECT_FALSE(VHGlobalUsbEntryList::listDiffers(message));
    EXPECT_EQ(VHGlobalUsbEntryList::getCount(), 2);

    // The same address twice is one device.
    ZulMessage twice = listMessage({device("a.1", 1, 2, "A", 0), device("a.1", 1, 2, "A", 0)});
    EXPECT_TRUE(load(twice));
    EXPECT_EQ(globalList(), (std::vector<std::string>{"a.1 0 on"}));
    EXPECT_FALSE(VHGlobalUsbEntryList::listDiffers(twice));

    // An address repeated with other contents: the first report is the one
    // listed, and the same list again is no difference, whatever the later
    // copies say. A change of the first report still is one.
    const std::vector<std::pair<const char*, std::string>> repeats = {
        {"state", device("a.1", 1, 2, "A", 3)},
        {"path", device("a.1", 1, 2, "A", 0, "/other")},
        {"vendor", device("a.1", 9, 2, "A", 0)},
        {"product", device("a.1", 1, 9, "A", 0)}};
    // For each member that may differ, the later copy of "a.1" is ignored by loadList and
    // listDiffers alike; putting it first makes it the listed one, and so the list differs.
    for (const auto& repeat : repeats) {
        ZulMessage repeated =
            listMessage({device("a.1", 1, 2, "A", 0), repeat.second, device("b.1", 3, 4, "B", 0)});
        EXPECT_TRUE(load(repeated)) << repeat.first;
        EXPECT_EQ(globalList(), (std::vector<std::string>{"a.1 0 on", "b.1 0 on"})) << repeat.first;
        EXPECT_FALSE(VHGlobalUsbEntryList::listDiffers(repeated)) << repeat.first;
        ZulMessage firstChanged =
            listMessage({repeat.second, device("a.1", 1, 2, "A", 0), device("b.1", 3, 4, "B", 0)});
        EXPECT_TRUE(VHGlobalUsbEntryList::listDiffers(firstChanged)) << repeat.first;
    }

    // Each compared field makes a difference; name and enabled do not.
    load(message);
    const std::vector<std::pair<const char*, std::string>> changes = {
        {"state", device("a.2", 0x781, 0x5567, "Cruzer", 2)},
        {"path", device("a.2", 0x781, 0x5567, "Cruzer", 0, "/other")},
        {"vendor", device("a.2", 0x782, 0x5567, "Cruzer", 0)},
        {"product", device("a.2", 0x781, 0x5568, "Cruzer", 0)},
        {"address", device("a.3", 0x781, 0x5567, "Cruzer", 0)}};
    for (const auto& change : changes) {
        ZulMessage changed = listMessage({device("a.1", 0x781, 0x5567, "Cruzer", 0), change.second});
        EXPECT_TRUE(VHGlobalUsbEntryList::listDiffers(changed)) << change.first;
    }
    // A new name alone is no difference, so listDiffers leaves it out of the comparison.
    ZulMessage renamed =
        listMessage({device("a.1", 0x781, 0x5567, "Other", 0), device("a.2", 0x781, 0x5567, "Cruzer", 0)});
    EXPECT_FALSE(VHGlobalUsbEntryList::listDiffers(renamed));
    ZulMessage fewer = listMessage({device("a.1", 0x781, 0x5567, "Cruzer", 0)});
    EXPECT_TRUE(VHGlobalUsbEntryList::listDiffers(fewer)) << "one device fewer";
}

// Each allow entry is looked for in the upper-cased device name: "RECEIVER" is found in "USB
// RECEIVER 2", an empty entry matches any name, and a lower-case entry never does. With no entries
// every device is enabled.
TEST_F(VHEntries, TheAllowListMatchesUpperCasedNames) {
    struct Case {
        std::vector<std::string> allow;
        bool enabled;
        const char* line;
    };
    const Case cases[] = {
        {{}, true, "No USB device white list, adding entry Usb receiver 2"},
        {{"RECEIVER"}, true, "USB device Usb receiver 2 enabled by white list"},
        {{"KEYBOARD", ""}, true, "USB device Usb receiver 2 enabled by white list"},
        {{"KEYBOARD"}, false, "USB device Usb receiver 2 not present in white list"},
        {{"receiver"}, false, "USB device Usb receiver 2 not present in white list"},
    };
    for (const Case& c : cases) {
        zultest::ScopedLogCapture capture;
        ASSERT_TRUE(load(listMessage({device("r.1", 1, 2, "Usb receiver 2", 0)}), c.allow));
        EXPECT_EQ(globalList(),
                  (std::vector<std::string>{std::string("r.1 0 ") + (c.enabled ? "on" : "off")}));
        EXPECT_TRUE(capture.channel().contains(c.line)) << capture.channel().dump();

        // Asked for enabled devices only, the array leaves a disabled one out while the returned
        // count of 1 still includes it.
        Poco::JSON::Array::Ptr all(new Poco::JSON::Array);
        Poco::JSON::Array::Ptr enabledOnly(new Poco::JSON::Array);
        EXPECT_EQ(VHGlobalUsbEntryList::createJSONDeviceListMessage(all, false), 1);
        EXPECT_EQ(VHGlobalUsbEntryList::createJSONDeviceListMessage(enabledOnly, true), 1)
            << "the count includes disabled devices";
        EXPECT_EQ(all->size(), 1u);
        EXPECT_EQ(enabledOnly->size(), c.enabled ? 1u : 0u);
    }
}

struct ReportCase {
    const char* name;
    // Numeric state: 1 exported, 2 bound, 3 bind requested.
    int before; // state of "d.1" in the first list
    int after;  // its state in the second list, -1 for absent
    std::vector<std::string> removed, disconnected, connected;
};

void PrintTo(const ReportCase& c, std::ostream* os) {
    *os << c.name;
}

class VHListReports : public VHEntries, public ::testing::WithParamInterface<ReportCase> {};

// The second list keeps "d.2" unchanged, so only "d.1" can appear in a report.
TEST_P(VHListReports, ChangesBetweenTwoListsAreReported) {
    const ReportCase& c = GetParam();
    ASSERT_TRUE(load(listMessage({device("d.1", 1, 2, "Key", c.before), device("d.2", 1, 2, "Other", 0)})));
    std::vector<std::string> second = {device("d.2", 1, 2, "Other", 0)};
    if (c.after >= 0) {
        second.push_back(device("d.1", 1, 2, "Key", c.after));
    }
    VHUsbEntryPtrs removed, disconnected, connected;
    ZulMessage message = listMessage(second);
    EXPECT_TRUE(VHGlobalUsbEntryList::loadList(message, removed, disconnected, connected, {}));
    EXPECT_EQ(describe(removed), c.removed);
    EXPECT_EQ(describe(disconnected), c.disconnected);
    EXPECT_EQ(describe(connected), c.connected);
    VHGlobalUsbEntryList::cleanList(removed);
    VHGlobalUsbEntryList::cleanList(disconnected);
    VHGlobalUsbEntryList::cleanList(connected);
    EXPECT_TRUE(removed.empty());
}

// A bound or bind-requested device that disappears is reported both removed, under its address,
// and disconnected, with an empty address, and shows as discovered in both; an exported one
// disappears without a report; 1 to 2 is a connect and 2 to 1 a disconnect.
INSTANTIATE_TEST_SUITE_P(
    Table, VHListReports,
    ::testing::ValuesIn(std::vector<ReportCase>{
        {"BoundUnplugged", 2, -1, {"'d.1' Key discovered"}, {"'' Key discovered"}, {}},
        {"BindRequestedUnplugged", 3, -1, {"'d.1' Key discovered"}, {"'' Key discovered"}, {}},
        {"ExportedUnplugged", 1, -1, {}, {}, {}},
        {"BoundByServer", 1, 2, {}, {}, {"'d.1' Key bound"}},
        {"ReleasedByServer", 2, 1, {}, {"'d.1' Key discovered"}, {}},
        {"StaysBound", 2, 2, {}, {}, {}},
    }),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

TEST_F(VHEntries, AListOfOnlyInvalidElementsEmptiesTheList) {
    // Neither element has a usable address, so against the empty list this is no difference, but
    // it does differ from a list holding a.1; loading it returns false and still leaves the list
    // empty.
    ZulMessage invalid = listMessage({R"({"VHDevAddress":""})", R"({"VHDevVendorId":1})"});
    EXPECT_FALSE(VHGlobalUsbEntryList::listDiffers(invalid)) << "an empty list does not differ";
    ASSERT_TRUE(load(listMessage({device("a.1", 1, 2, "Key", 0)})));
    EXPECT_TRUE(VHGlobalUsbEntryList::listDiffers(invalid));
    EXPECT_FALSE(load(invalid));
    EXPECT_TRUE(globalList().empty());
}

TEST_F(VHEntries, AMalformedListNeverThrowsAndKeepsTheListAndItsReports) {
    // The list is not an array, holds non-objects, or holds a null text member next to a valid
    // device.
    const char* malformed[] = {
        R"({"type":325,"VHDevList":5})",
        R"({"type":325,"VHDevList":"[]"})",
        R"({"type":325,"VHDevList":{"VHDevAddress":"x"}})",
        R"({"type":325,"VHDevList":[1,2]})",
        R"({"type":325,"VHDevList":[{"VHDevAddress":"b.1","VHDevState":0},{"VHDevAddress":null}]})",
        R"({"type":325,"VHDevList":[{"VHDevAddress":"b.1","VHDevPath":null}]})",
        R"({"type":325,"VHDevList":[{"VHDevAddress":"b.1","VHDevPrettyName":null}]})",
    };
    ASSERT_TRUE(load(listMessage({device("a.1", 1, 2, "Key", 2)})));
    for (const char* text : malformed) {
        zultest::ScopedLogCapture capture;
        ZulMessage message{std::string(text)};
        VHUsbEntryPtrs removed, disconnected, connected;
        // Both start true, so a call that threw and left them unset still fails the false checks.
        bool differs = true;
        bool loaded = true;
        EXPECT_NO_THROW(differs = VHGlobalUsbEntryList::listDiffers(message)) << text;
        EXPECT_NO_THROW(loaded =
                            VHGlobalUsbEntryList::loadList(message, removed, disconnected, connected, {}))
            << text;
        EXPECT_FALSE(differs) << text;
        EXPECT_FALSE(loaded) << text;
        // The list from before, bound "a.1", is kept unchanged, and since nothing was loaded
        // nothing is reported gone.
        EXPECT_EQ(globalList(), (std::vector<std::string>{"a.1 2 on"})) << text;
        EXPECT_TRUE(removed.empty() && disconnected.empty() && connected.empty())
            << "the bound device was not reported gone: " << text;
        // Both calls run per message, and at least two Malformed lines are required at error
        // level.
        EXPECT_GE(capture.channel().count("VHGlobalUsbEntryList: Malformed", kError), 2u)
            << text << "\n"
            << capture.channel().dump();
    }
}

TEST_F(VHEntries, AMessageWithoutAListChangesNothing) {
    ASSERT_TRUE(load(listMessage({device("a.1", 1, 2, "Key", 0)})));
    zultest::ScopedLogCapture capture;
    for (const char* text : {R"({"type":325})", R"({"type":325,"VHDevList":null})"}) {
        ZulMessage message{std::string(text)};
        EXPECT_FALSE(VHGlobalUsbEntryList::listDiffers(message));
        EXPECT_FALSE(load(message));
    }
    EXPECT_EQ(globalList(), (std::vector<std::string>{"a.1 0 on"}));
    // The line names loadList; two messages with each call run give two lines, so only one call
    // per message logs it.
    EXPECT_EQ(
        capture.channel().count(
            "VHGlobalUsbEntryList: Invalid message in loadList, no ZUL_MSG_VH_DEVICE_LIST tag", kCritical),
        2u);
}

TEST_F(VHEntries, StalePendingRequestsFallBackToExportedAfterEightSeconds) {
    // Across the wrap of the 32-bit tick count as well.
    for (uint32_t start : {1000u, 0xFFFFF000u}) {
        s_fakeTick.store(start);
        ASSERT_TRUE(load(listMessage({device("p.1", 1, 2, "Bind", 3), device("p.2", 1, 2, "Release", 4),
                                      device("p.3", 1, 2, "Bound", 2)})));
        zultest::ScopedLogCapture capture;
        // At exactly 8000 ticks the pending requests stay, so the limit is more than 8000.
        s_fakeTick.store(start + 8000);
        VHGlobalUsbEntryList::maintainList();
        EXPECT_EQ(globalList(), (std::vector<std::string>{"p.1 3 on", "p.2 4 on", "p.3 2 on"})) << start;
        EXPECT_EQ(capture.channel().count("Setting VirtualHere device state"), 0u);

        // At 8001, building the device list itself falls bind requested (3) and release requested
        // (4) back to exported (1), logs each change, and puts the new state in the array; bound
        // "p.3" is untouched.
        s_fakeTick.store(start + 8001);
        Poco::JSON::Array::Ptr array(new Poco::JSON::Array);
        EXPECT_EQ(VHGlobalUsbEntryList::createJSONDeviceListMessage(array, true), 3);
        EXPECT_EQ(globalList(), (std::vector<std::string>{"p.1 1 on", "p.2 1 on", "p.3 2 on"})) << start;
        EXPECT_TRUE(capture.channel().contains("Setting VirtualHere device state from Bind @ 'p.1', "
                                               "VendorID: 0x1 ProdID : 0x2 (bind requested) - "
                                               "enabled to exported",
                                               kNotice))
            << capture.channel().dump();
        EXPECT_EQ(array->getObject(0)->getValue<int>("VHDevState"), 1)
            << "the list sent out has the new state";

        // A fresh tick: a request set again now waits another eight seconds.
        zul::ZulScopedLock lock(&VHGlobalUsbEntryList::m_usbDevList.mutex());
        VHUsbEntry* entry = VHGlobalUsbEntryList::m_usbDevList.lookupDevice("p.1");
        ASSERT_NE(entry, nullptr);
        // The fall-back stored the tick of its own moment, so a request set again starts a fresh
        // eight seconds.
        EXPECT_EQ(static_cast<uint32_t>(entry->m_tick), start + 8001);
    }
}

TEST_F(VHEntries, PendingRequestsAreFoundByStateAndIndex) {
    ASSERT_TRUE(load(listMessage({device("a.1", 1, 2, "One", 0), device("a.2", 1, 2, "Two", 3),
                                  device("a.3", 1, 2, "Three", 5), device("a.4", 1, 2, "Four", 6)})));
    std::string address = "untouched";
    std::string name = "untouched";
    // The index counts only entries in that state: index 1 finds nothing and leaves both outputs
    // as they were, index 0 finds "a.2".
    EXPECT_FALSE(
        VHGlobalUsbEntryList::retrieveEntryDataByState(1, VHDeviceState::bind_requested, address, name));
    EXPECT_EQ(address, "untouched");
    EXPECT_TRUE(
        VHGlobalUsbEntryList::retrieveEntryDataByState(0, VHDeviceState::bind_requested, address, name));
    EXPECT_EQ(address + " " + name, "a.2 Two");
    EXPECT_EQ(VHGlobalUsbEntryList::getCountByState(VHDeviceState::bind_requested), 1);

    // Connection marks leave ignored and error entries and the ticks alone.
    s_fakeTick.store(50000);
    // Connecting moves discovered and bind requested entries to exported, disconnecting moves them
    // to discovered; ignored (5) and error (6) stay, and true means at least one entry changed.
    EXPECT_TRUE(VHGlobalUsbEntryList::setClientConnected());
    EXPECT_EQ(globalList(), (std::vector<std::string>{"a.1 1 on", "a.2 1 on", "a.3 5 on", "a.4 6 on"}));
    EXPECT_FALSE(VHGlobalUsbEntryList::setClientConnected()) << "nothing left to change";
    EXPECT_TRUE(VHGlobalUsbEntryList::setClientDisconnected());
    EXPECT_EQ(globalList(), (std::vector<std::string>{"a.1 0 on", "a.2 0 on", "a.3 5 on", "a.4 6 on"}));
    zul::ZulScopedLock lock(&VHGlobalUsbEntryList::m_usbDevList.mutex());
    // The tick is still the 1000 stored at load, although the fake tick read 50000 meanwhile.
    EXPECT_EQ(VHGlobalUsbEntryList::m_usbDevList.lookupDevice("a.2")->m_tick, 1000);
}

// The list only holds the pointers it is given; these entries live on the stack, so the list must
// not delete them.
TEST_F(VHEntries, AListOfTheCallerOwnsNothing) {
    zul::VHUsbEntryList list;
    VHUsbEntry first(1, 2, "a.1", "/p");
    VHUsbEntry sameModel(1, 2, "a.2", "/q");
    VHUsbEntry sameAddress(3, 4, "a.1", "/r");
    EXPECT_TRUE(list.addUSBDevice(&first));
    EXPECT_TRUE(list.addUSBDevice(&sameModel)) << "devices are keyed by address";
    // A second entry with an address already listed is refused, whatever its ids.
    EXPECT_FALSE(list.addUSBDevice(&sameAddress));
    // Lookup by ids returns the first entry with those ids; deleting by ids removes that same
    // entry, "a.1".
    EXPECT_EQ(list.lookupUSBDevice(1, 2), &first);
    EXPECT_EQ(list.lookupDevice("a.2"), &sameModel);
    EXPECT_TRUE(list.deleteUSBDevice(1, 2));
    EXPECT_EQ(list.lookupDevice("a.1"), nullptr);
    EXPECT_TRUE(list.deleteUSBDevice("a.2"));
    // A second delete of the same address finds nothing and returns false.
    EXPECT_FALSE(list.deleteUSBDevice("a.2"));
}

} // namespace
