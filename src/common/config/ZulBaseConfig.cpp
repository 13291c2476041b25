/*
 * Implements the process-wide configuration lookup and the settings registry. A single
 * ZulBaseConfig object, read through the atomic m_baseConfig, gives the static lookups access to
 * the layered configuration; without it they answer false or the key unchanged. The registry's
 * lists live in one never-freed RegistryState reached through state() and guarded by the recursive
 * registryMutex. Values may arrive by key before their entry exists: storeDeferredUpdate keeps
 * them, and registerConfigEntry and updateConfigEntry apply them through applyDeferredUpdate.
 * updateConfigValue is the validated run-time path; it hands the text to an entry's change
 * callback when one is set and to setString otherwise.
 */
#include "common/config/ZulBaseConfig.h"

#include "common/config/ConfigEntry.h"
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/core/ZulUtils.h"

#include <Poco/AutoPtr.h>
#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionSet.h>
#include <Poco/Util/XMLConfiguration.h>

#include <algorithm>
#include <cctype>
#include <iostream>

namespace zul {

std::atomic<ZulBaseConfig*> ZulBaseConfig::m_baseConfig{nullptr};
// Starts in the mode that writes entries differing from their default; setWriteFullConfig and the
// test reset change it.
std::atomic<int> ZulBaseConfig::m_whatToWrite{2};

namespace {

// The registry's lists. All of them are guarded by the registry mutex. They
// are never destroyed, so a thread that still asks during process exit finds
// them intact.
struct RegistryState {
    std::vector<ConfigEntry*> m_zulConfigEntries;
    std::vector<std::string> m_configFilesLoaded;
    std::vector<std::string> m_configFilesNotLoaded;
    std::vector<std::string> deferredKeys;
    std::vector<std::string> deferredValues;
    std::vector<AliasedConfigEntry> s_aliasedConfigEntries;
    std::vector<DeprecatedConfigEntry> s_deprecatedConfigEntries;
};

// Allocated on first use and never freed, so the first caller creates it whatever the static
// initialization order.
RegistryState& state() {
    static RegistryState* s = new RegistryState;
    return *s;
}

// Linear scan in registration order answering the first entry with the exact key; the caller must
// already hold the registry mutex.
ConfigEntry* findEntryLocked(const std::string& key) {
    for (ConfigEntry* entry : state().m_zulConfigEntries) {
        if (entry->name() == key) {
            return entry;
        }
    }
    return nullptr;
}

// The cast to unsigned char keeps std::toupper defined for bytes above 127; e.g. "port" becomes
// "Port", and an empty name is returned as is.
std::string raiseFirst(std::string name) {
    if (!name.empty()) {
        name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    }
    return name;
}

// Turns an alias into a Poco option name: "Port" becomes "port".
std::string lowerFirst(std::string name) {
    if (!name.empty()) {
        name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    }
    return name;
}

ZulBaseConfig* baseConfig() {
    return ZulBaseConfig::m_baseConfig.load(std::memory_order_acquire);
}

} // namespace

ZulBaseConfig::ZulBaseConfig(Poco::Util::LayeredConfiguration* config) : m_layeredConfig(config) {}

// Clears the global pointer only if it still points to this object, so destroying a second object
// leaves the published one in place.
ZulBaseConfig::~ZulBaseConfig() {
    ZulBaseConfig* self = this;
    m_baseConfig.compare_exchange_strong(self, nullptr);
}

bool ZulBaseConfig::getConfigFileEntry(int, std::string&, std::string&) {
    return false;
}

// ---- Lookup ---------------------------------------------------------------

bool ZulBaseConfig::has(std::string key) {
    // Poco exceptions from the layered lookup answer false instead of reaching the caller.
    ZulBaseConfig* config = baseConfig();
    if (config == nullptr) {
        return false;
    }
    try {
        return config->layeredConfig().has(key);
    } catch (const Poco::Exception&) {
        return false;
    }
}

// The OS-specific element is tried first, then the element with an empty OS attribute; e.g. key
// "A.B" checks "A.B[@OS=MacOS]" and then "A.B[@OS=]".
bool ZulBaseConfig::hasForOS(const std::string& key) {
    return has(key + getOSSelector()) || has(key + "[@OS=]");
}

const std::string& ZulBaseConfig::getOSSelector() {
    static const std::string selector = std::string("[@OS=") + "MacOS" + "]";
    return selector;
}

std::string ZulBaseConfig::getCurrentConfigKeyName(std::string key, bool& found) {
    found = false;
    if (baseConfig() == nullptr) {
        return key;
    }
    // The matching record is copied so the warning can be logged after the lock is released; the
    // first record whose current key matches and whose deprecated key exists wins.
    DeprecatedConfigEntry match;
    {
        ZulScopedLock lock(&registryMutex());
        for (const DeprecatedConfigEntry& record : state().s_deprecatedConfigEntries) {
            if (record[0] == key && has(record[1])) {
                match = record;
                found = true;
                break;
            }
        }
    }
    if (!found) {
        return key;
    }
    if (match[3] == "true") {
        ZulLogger::warning(match[2]);
    }
    return match[1];
}

void ZulBaseConfig::setDeprecatedConfigEntries(std::vector<DeprecatedConfigEntry> entries) {
    ZulScopedLock lock(&registryMutex());
    state().s_deprecatedConfigEntries = std::move(entries);
}

// ---- Registry -------------------------------------------------------------

ZulMutex& ZulBaseConfig::registryMutex() {
    // Never destroyed: entries are statics that may be read during exit.
    static ZulMutex* mutex = new ZulMutex;
    return *mutex;
}

bool ZulBaseConfig::registerConfigEntry(ConfigEntry* entry) {
    if (entry == nullptr) {
        return false;
    }
    {
        ZulScopedLock lock(&registryMutex());
        // A duplicate key answers true without touching either entry, and no remembered value is
        // applied.
        if (findEntryLocked(entry->name()) != nullptr) {
            return true;
        }
        // An entry handed over directly is registered all the same: it reads
        // its value now, so the first read logs as a configuration value.
        entry->m_registered.store(true, std::memory_order_release);
        if (!entry->isLoaded()) {
            entry->loadValue();
        }
        state().m_zulConfigEntries.push_back(entry);
    }
    // Called after the lock scope; the lock is recursive, so applying still works when
    // ensureRegistered already holds it.
    return applyDeferredUpdate(entry);
}

ConfigEntry* ZulBaseConfig::getConfigEntry(const std::string& key) {
    ZulScopedLock lock(&registryMutex());
    return findEntryLocked(key);
}

std::vector<ConfigEntry*> ZulBaseConfig::getConfigEntries() {
    ZulScopedLock lock(&registryMutex());
    return state().m_zulConfigEntries;
}

void ZulBaseConfig::forgetConfigEntry(ConfigEntry* entry) {
    ZulScopedLock lock(&registryMutex());
    std::vector<ConfigEntry*>& entries = state().m_zulConfigEntries;
    // Erase-remove drops every occurrence of the pointer; a pointer that is not registered changes
    // nothing.
    entries.erase(std::remove(entries.begin(), entries.end(), entry), entries.end());
}

void ZulBaseConfig::resetRegistryForTesting() {
    ZulScopedLock lock(&registryMutex());
    RegistryState& s = state();
    for (ConfigEntry* entry : s.m_zulConfigEntries) {
        entry->m_registered.store(false, std::memory_order_release);
        entry->m_loaded.store(false, std::memory_order_release);
        entry->m_active.store(true, std::memory_order_release);
        entry->m_writeLevel.store(2, std::memory_order_release);
        entry->m_changeCallback.store(nullptr, std::memory_order_release);
        entry->m_earlyReadWarned.store(false, std::memory_order_release);
    }
    // Assigning a fresh RegistryState empties every list at once, including the deferred values
    // and aliases; the entries were reset first because the list that points to them is dropped.
    s = RegistryState();
    m_whatToWrite.store(2, std::memory_order_relaxed);
}

// The write level and callback are stored only after registerConfigEntry returns, so a value
// remembered for the key is applied through setString, never through the callback.
bool ensureRegistered(ConfigEntry& entry, int writeLevel, ConfigChangeCallback callback) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    if (entry.m_registered.load(std::memory_order_acquire)) {
        return true;
    }
    entry.m_registered.store(true, std::memory_order_release);
    if (!entry.isLoaded()) {
        entry.loadValue();
    }
    bool result = ZulBaseConfig::registerConfigEntry(&entry);
    entry.m_writeLevel.store(writeLevel, std::memory_order_release);
    entry.m_changeCallback.store(callback, std::memory_order_release);
    return result;
}

bool ensureRegistered(ConfigEntry* entry, int writeLevel, ConfigChangeCallback callback) {
    if (entry == nullptr) {
        return false;
    }
    return ensureRegistered(*entry, writeLevel, callback);
}

// Only the first letter is raised, so "port" matches an option named "Port", but "PORT" does not.
bool AliasedConfigEntry::matches(std::string name) const {
    if (name == m_altOptionName || name == m_optionName) {
        return true;
    }
    name = raiseFirst(name);
    return name == m_altOptionName || name == m_optionName;
}

void ZulBaseConfig::setAliasedConfigEntries(std::vector<AliasedConfigEntry> aliases) {
    ZulScopedLock lock(&registryMutex());
    state().s_aliasedConfigEntries = std::move(aliases);
}

bool ZulBaseConfig::hasFullConfigKey(std::string name) {
    ZulScopedLock lock(&registryMutex());
    for (const AliasedConfigEntry& alias : state().s_aliasedConfigEntries) {
        if (alias.matches(name)) {
            return true;
        }
    }
    return false;
}

// The first matching alias gives the key; a name with no alias is answered unchanged, so callers
// may pass a full key too.
std::string ZulBaseConfig::getFullConfigKey(std::string name) {
    ZulScopedLock lock(&registryMutex());
    for (const AliasedConfigEntry& alias : state().s_aliasedConfigEntries) {
        if (alias.matches(name)) {
            return alias.m_configKey;
        }
    }
    return name;
}

void ZulBaseConfig::setOptions(void* optionSet) {
    if (optionSet == nullptr) {
        return;
    }
    auto* options = static_cast<Poco::Util::OptionSet*>(optionSet);
    // The aliases are copied under the lock and the options are added without it.
    std::vector<AliasedConfigEntry> aliases;
    {
        ZulScopedLock lock(&registryMutex());
        aliases = state().s_aliasedConfigEntries;
    }
    for (const AliasedConfigEntry& alias : aliases) {
        // Aliases without a description or an argument name are not offered as options.
        if (alias.m_description.empty() || alias.m_argumentName.empty()) {
            continue;
        }
        // The option name prefers m_optionName and falls back to the alternative name, with its
        // first letter lowered; the short name is empty, the option is not required and its
        // argument is required.
        std::string name =
            lowerFirst(alias.m_optionName.empty() ? alias.m_altOptionName : alias.m_optionName);
        try {
            options->addOption(
                Poco::Util::Option(name, "", alias.m_description + " (" + alias.m_configKey + ")", false)
                    .repeatable(false)
                    .argument(alias.m_argumentName, true));
        } catch (const Poco::Exception& e) {
            // Two aliases with the same option name: the first one stays.
            ZulLogger::warning("Can't add option '" + name + "': " + e.displayText());
        }
    }
}

// Keys and values are parallel vectors sharing an index; a repeated key replaces its value in
// place, so the last value given for a key wins.
void storeDeferredUpdate(std::string key, std::string value) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    RegistryState& s = state();
    for (size_t i = 0; i < s.deferredKeys.size(); ++i) {
        if (s.deferredKeys[i] == key) {
            s.deferredValues[i] = std::move(value);
            return;
        }
    }
    s.deferredKeys.push_back(std::move(key));
    s.deferredValues.push_back(std::move(value));
}

// The remembered value stays stored after it is applied, which lets every later updateConfigEntry
// for the key apply it again; with nothing remembered the answer is true.
bool applyDeferredUpdate(ConfigEntry* entry) {
    if (entry == nullptr) {
        return false;
    }
    std::string value;
    {
        ZulScopedLock lock(&ZulBaseConfig::registryMutex());
        RegistryState& s = state();
        size_t i = 0;
        while (i < s.deferredKeys.size() && s.deferredKeys[i] != entry->name()) {
            ++i;
        }
        if (i == s.deferredKeys.size()) {
            return true;
        }
        // Copied out so setString runs after this lock scope ends.
        value = s.deferredValues[i];
    }
    // The warning names the value the entry kept, masked for secrets.
    if (!entry->setString(value)) {
        ZulLogger::warning(
            entry->name() + ": invalid command line option, reverting to " +
            (entry->isSecret() ? std::string(ConfigEntry::MASKED_VALUE) : entry->displayValue()));
        return false;
    }
    ZulLogger::debugTagged(ZUL_COMP_CONF, entry->name() + " set by command line option");
    return true;
}

// An alias or option name is first mapped to its full key. With no entry, defer keeps the value
// for later and the answer is still false.
bool ZulBaseConfig::updateConfigEntry(std::string key, std::string value, bool defer) {
    key = getFullConfigKey(key);
    ConfigEntry* entry = getConfigEntry(key);
    if (entry == nullptr) {
        if (defer) {
            storeDeferredUpdate(key, value);
        }
        return false;
    }
    if (!entry->setString(value)) {
        return false;
    }
    // A value remembered for this key is applied again, so it keeps winning.
    applyDeferredUpdate(entry);
    return true;
}

// After a successful set the text also goes through the keyed update, which sets it once more and
// applies any value remembered for the key.
bool ZulBaseConfig::updateConfigEntry(ConfigEntry* entry, std::string value) {
    if (entry == nullptr) {
        return false;
    }
    bool result = entry->setString(value);
    if (result) {
        updateConfigEntry(entry->name(), value, true);
    }
    return result;
}

bool ZulBaseConfig::updateConfigValue(const std::string& key, const std::string& value,
                                      std::string& errorMessage, bool& first, bool& second) {
    auto refuse = [&errorMessage](std::string text) {
        errorMessage = std::move(text);
        ZulLogger::error("Update config value: " + errorMessage);
        return false;
    };
    ConfigEntry* entry = getConfigEntry(key);
    if (entry == nullptr) {
        return refuse("Can't find config key '" + key + "'");
    }
    // Secrets never appear in the messages, which are logged and may be shown.
    const std::string shown = entry->isSecret() ? std::string(ConfigEntry::MASKED_VALUE) : value;
    // The number is parsed once and used by both the range check and the integer conversion.
    long long number = 0;
    bool isNumber = tryStringToBitrate(value, number);
    // An entry with a range must get a number within it, where NO_BOUND disables either side; the
    // allowed-value list is consulted only for entries without a range.
    if (entry->hasRange()) {
        if (!isNumber) {
            return refuse("Value '" + shown + "' is not a number for '" + key + "'");
        }
        if (entry->minValue() != ConfigEntry::NO_BOUND && number < entry->minValue()) {
            return refuse("Value '" + shown + "' is too low for '" + key + "', min. allowed value is " +
                          std::to_string(entry->minValue()));
        }
        if (entry->maxValue() != ConfigEntry::NO_BOUND && number > entry->maxValue()) {
            return refuse("Value '" + shown + "' is too high for '" + key + "', max. allowed value is " +
                          std::to_string(entry->maxValue()));
        }
    } else if (entry->hasAllowedValues()) {
        // The loop keeps going after a match so a refusal message can list every allowed value,
        // e.g. 'a', 'b', 'c'.
        std::list<std::string> allowed = entry->allowedValues();
        bool ok = false;
        std::string list;
        for (const std::string& a : allowed) {
            ok = ok || a == value;
            if (!list.empty()) {
                list += ", ";
            }
            list += "'" + a + "'";
        }
        if (!ok) {
            return refuse("Invalid value '" + shown + "' for key '" + key +
                          "', only the following values are accepted: " + list);
        }
    }
    std::string text = value;
    // Integer entries receive the parsed number rewritten in decimal, not the text as given.
    if (entry->valueKind() == ConfigEntry::KIND_INTEGER) {
        if (!isNumber) {
            return refuse("Value '" + shown + "' is not a number for '" + key + "'");
        }
        text = std::to_string(number);
    }
    // A change callback replaces setString entirely: the entry's own value is not set here, and
    // first and second are passed through unchanged.
    ConfigChangeCallback callback = entry->changeCallback();
    if (callback != nullptr) {
        if (!callback(key, text, first, second)) {
            return refuse("Internal error occured changing key '" + key + "' with value '" + shown + "'");
        }
        ZulLogger::debugTagged(ZUL_COMP_CONF,
                               "Successfully configured  '" + key + "' to value '" + shown + "'");
        return true;
    }
    if (!entry->setString(text)) {
        return refuse("Internal error occured setting key '" + key + "' to '" + shown + "'");
    }
    ZulLogger::debugTagged(ZUL_COMP_CONF, "Successfully modified  '" + key + "' to value '" + shown + "'");
    return true;
}

bool ZulBaseConfig::revokeConfigEntry(std::string key) {
    ZulScopedLock lock(&registryMutex());
    ConfigEntry* entry = findEntryLocked(key);
    if (entry == nullptr) {
        return false;
    }
    // Only the active flag is cleared; the entry stays in the registry and can still be found by
    // key.
    entry->m_active.store(false, std::memory_order_release);
    return true;
}

// Reads the file named by xmlConfigName directly, not the layered configuration, so the text on
// disk at this moment is compared.
bool ZulBaseConfig::refreshEntry(std::string key) {
    ConfigEntry* entry = getConfigEntry(key);
    if (entry == nullptr) {
        return false;
    }
    std::string fileName = xmlConfigName();
    if (fileName.empty()) {
        return false;
    }
    std::string text;
    try {
        Poco::AutoPtr<Poco::Util::XMLConfiguration> file(new Poco::Util::XMLConfiguration(fileName));
        // The same element an entry reads: the one for this system first.
        std::string readKey = key + getOSSelector();
        if (!file->has(readKey)) {
            readKey = key + "[@OS=]";
            if (!file->has(readKey)) {
                return false;
            }
        }
        // getRawString leaves ${...} references unexpanded, as entries read their values; blanks
        // around the text are dropped.
        text = ConfigEntry::trimBlanks(file->getRawString(readKey));
    } catch (const Poco::Exception& e) {
        ZulLogger::warning("Can't refresh config setting " + key + " from '" + fileName +
                           "': " + e.displayText());
        return false;
    } catch (const std::exception& e) {
        ZulLogger::warning("Can't refresh config setting " + key + " from '" + fileName + "': " + e.what());
        return false;
    }
    // An unchanged text answers false without calling setString, so no change line is logged.
    if (text == entry->configValue()) {
        return false;
    }
    return entry->setString(text);
}

// The process environment is tried first, and Poco exceptions there are only logged; then the
// layered configuration's system.env. keys are tried. On failure value is cleared and the answer
// is false.
bool ZulBaseConfig::getProgEnvVar(std::string name, std::string& value) {
    try {
        if (Poco::Environment::has(name)) {
            value = Poco::Environment::get(name);
            return true;
        }
    } catch (const Poco::Exception& e) {
        ZulLogger::debugTagged(ZUL_COMP_CONF,
                               "Environment variable '" + name + "' unreadable: " + e.displayText());
    }
    ZulLogger::debugTagged(ZUL_COMP_CONF, "Environment variable '" + name + "' not found");
    ZulBaseConfig* config = baseConfig();
    if (config == nullptr) {
        return false;
    }
    try {
        std::string key = "system.env." + name;
        if (config->layeredConfig().has(key)) {
            value = config->layeredConfig().getRawString(key);
            return true;
        }
    } catch (const Poco::Exception& e) {
        ZulLogger::debugTagged(ZUL_COMP_CONF,
                               "Configuration key 'system.env." + name + "' unreadable: " + e.displayText());
    }
    ZulLogger::traceTagged(ZUL_COMP_CONF, "Environment variable '" + name + "' not found");
    value.clear();
    return false;
}

namespace {

// A property the application sets at start-up; empty (with an error line)
// when it is missing.
std::string applicationProperty(Poco::Util::AbstractConfiguration& config, const std::string& key) {
    // getString throws when the key is missing, so a missing property becomes an empty string
    // here.
    try {
        return config.getString(key);
    } catch (const Poco::Exception& e) {
        ZulLogger::error("Can't read the property " + key + ": " + e.displayText());
        return std::string();
    }
}

} // namespace

std::string ZulBaseConfig::getUserConfigFileName(Poco::Util::LayeredConfiguration& config,
                                                 std::string& name) {
    // name is an in-out argument: when empty it is replaced with the derived file name, which the
    // caller then sees.
    if (name.empty()) {
        name = applicationProperty(config, "application.baseName") + ".xml";
    }
    try {
        // Only the file-name part of name is kept, so a directory in it is ignored; e.g.
        // "conf/app.xml" gives the home directory plus "app.xml".
        return Poco::Path::home() + Poco::Path(name).getFileName();
    } catch (const Poco::Exception& e) {
        ZulLogger::error("Can't form the user configuration file name from '" + name +
                         "': " + e.displayText());
        return std::string();
    }
}

std::string ZulBaseConfig::getSystemConfigFileName(Poco::Util::LayeredConfiguration& config,
                                                   std::string name) {
    if (name.empty()) {
        name = applicationProperty(config, "application.baseName");
    }
    // The parts are joined as they are, with no separator added.
    return applicationProperty(config, "application.configDir") + name + ".xml";
}

// Appends without checking for duplicates, so a file reported twice is listed twice.
void ZulBaseConfig::setConfigFileLoadedStatus(std::string file, bool loaded) {
    ZulScopedLock lock(&registryMutex());
    if (loaded) {
        state().m_configFilesLoaded.push_back(std::move(file));
    } else {
        state().m_configFilesNotLoaded.push_back(std::move(file));
    }
}

std::vector<std::string> ZulBaseConfig::getConfigFilesLoaded() {
    ZulScopedLock lock(&registryMutex());
    return state().m_configFilesLoaded;
}

std::vector<std::string> ZulBaseConfig::getConfigFilesNotLoaded() {
    ZulScopedLock lock(&registryMutex());
    return state().m_configFilesNotLoaded;
}

void ZulBaseConfig::setWriteFullConfig() {
    m_whatToWrite.store(8, std::memory_order_relaxed);
}

// Without a configuration object it prints a line to standard output and answers empty. A slash is
// added only when the directory lacks one; e.g. "/etc/zul" and "srv" give "/etc/zul/srv.xml".
std::string ZulBaseConfig::xmlConfigName() {
    ZulBaseConfig* config = baseConfig();
    if (config == nullptr) {
        std::cout << "m_baseConfig is NULL" << std::endl;
        return std::string();
    }
    std::string dir = applicationProperty(config->layeredConfig(), "application.configDir");
    std::string base = applicationProperty(config->layeredConfig(), "application.baseName");
    if (dir.empty() || base.empty()) {
        return std::string();
    }
    if (dir.back() != '/') {
        dir += "/";
    }
    return dir + base + ".xml";
}

} // namespace zul
