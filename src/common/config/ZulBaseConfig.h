// The configuration object of the process and the registry of settings.
//
// One ZulBaseConfig object stands over the application's layered
// configuration (the XML files loaded at start-up); every setting reads
// itself through the static lookup here. Settings become known to the
// registry when their owner registers them (ensureRegistered); the registry
// finds them by key, takes values given before an entry registered, updates
// them by key with explicit errors and lists them in the log.
//
// Locking: one recursive mutex (registryMutex) guards the registry's lists
// and every change of an entry's state (loads, sets, registration). Lines are
// logged while it is held, so it always comes before the logger's own locks;
// code that holds a logger or channel lock must never call into the
// configuration. Change callbacks are called without it.
#pragma once

#include "common/core/ZulMutex.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace Poco {
namespace Util {
class LayeredConfiguration;
}
} // namespace Poco

namespace zul {

class ConfigEntry;

// Called by the run-time update in place of setString; the two flags are
// handed through from its caller.
using ConfigChangeCallback = bool (*)(const std::string& key, const std::string& value, bool& first,
                                      bool& second);

// A key under which older files hold a setting: the current key, the
// deprecated key, a warning text, and "true" when the warning is logged.
using DeprecatedConfigEntry = std::array<std::string, 4>;

// A command-line option that stands for a configuration key.
struct AliasedConfigEntry {
    std::string m_optionName;
    std::string m_altOptionName;
    std::string m_configKey;
    std::string m_description;
    std::string m_argumentName;

    // The name equals the alternative option name or the option name, as
    // given or with its first letter raised.
    bool matches(std::string name) const;
};

class ZulBaseConfig {
public:
    // config: the application's layered configuration; not owned, and it
    // must outlive this object.
    explicit ZulBaseConfig(Poco::Util::LayeredConfiguration* config);
    virtual ~ZulBaseConfig();
    ZulBaseConfig(const ZulBaseConfig&) = delete;
    ZulBaseConfig& operator=(const ZulBaseConfig&) = delete;

    // The index-th entry of the configuration file as key and value; the
    // base has none to give and answers false.
    virtual bool getConfigFileEntry(int index, std::string& key, std::string& value);
    // Writes the elements below one element path (the configuration writer).
    virtual void writeConfigFileEntries(FILE* file, std::string path, int depth) = 0;
    // The index-th top-level section name, null after the last.
    virtual const char* configTag(int index) = 0;

    Poco::Util::LayeredConfiguration& layeredConfig() const { return *m_layeredConfig; }

    // ---- Lookup ---------------------------------------------------------

    // The single configuration object; null until the start-up creates it.
    static std::atomic<ZulBaseConfig*> m_baseConfig;

    // The layered configuration holds the key in any layer. False without a
    // configuration object. A plain key also finds an element that is marked
    // for another operating system; hasForOS does not.
    static bool has(std::string key);
    // An element that this system reads exists for the key: the one marked
    // for this system or one without an OS attribute.
    static bool hasForOS(const std::string& key);
    // "[@OS=MacOS]".
    static const std::string& getOSSelector();
    // The deprecated key to read instead of key when only that one is present
    // (found is then true), otherwise key.
    static std::string getCurrentConfigKeyName(std::string key, bool& found);
    static void setDeprecatedConfigEntries(std::vector<DeprecatedConfigEntry> entries);

    // ---- Registry -------------------------------------------------------

    static ZulMutex& registryMutex();

    // Adds the entry unless an entry with the same key is registered (then
    // true at once). An entry that has not read its value yet reads it
    // first. Applies a value given for the key before; false only when that
    // value is refused.
    static bool registerConfigEntry(ConfigEntry* entry);
    // The first registered entry with exactly this key, or null.
    static ConfigEntry* getConfigEntry(const std::string& key);
    // The registered entries in registration order (a snapshot).
    static std::vector<ConfigEntry*> getConfigEntries();
    // Called by an entry that is destroyed while registered.
    static void forgetConfigEntry(ConfigEntry* entry);
    // For tests that run one after another in a process: the registry as a
    // new process has it. The registered entries are forgotten and will
    // register and read their value again; the values given before
    // registration, the lists of configuration files, the aliases, the
    // renamed keys and the write mode are dropped.
    static void resetRegistryForTesting();

    static void setAliasedConfigEntries(std::vector<AliasedConfigEntry> aliases);
    static bool hasFullConfigKey(std::string name);
    static std::string getFullConfigKey(std::string name);
    // optionSet points to a Poco::Util::OptionSet.
    static void setOptions(void* optionSet);

    // Sets a registered entry from text; with defer, a key that has no entry
    // yet keeps the value until its entry registers.
    static bool updateConfigEntry(std::string key, std::string value, bool defer);
    static bool updateConfigEntry(ConfigEntry* entry, std::string value);
    // The run-time update: a validated change of one registered entry by key.
    // A refusal sets errorMessage, logs it and answers false.
    static bool updateConfigValue(const std::string& key, const std::string& value, std::string& errorMessage,
                                  bool& first, bool& second);
    // Takes the entry out of the configuration (inConfigSet is then false).
    static bool revokeConfigEntry(std::string key);
    // Re-reads one registered key from the default configuration file.
    static bool refreshEntry(std::string key);

    // An environment variable, else the configuration key "system.env." +
    // name.
    static bool getProgEnvVar(std::string name, std::string& value);
    // The home directory followed by the file-name part of name (name becomes
    // "application.baseName" + ".xml" when empty).
    static std::string getUserConfigFileName(Poco::Util::LayeredConfiguration& config, std::string& name);
    // "application.configDir" + name + ".xml" (name becomes
    // "application.baseName" when empty).
    static std::string getSystemConfigFileName(Poco::Util::LayeredConfiguration& config, std::string name);
    static void setConfigFileLoadedStatus(std::string file, bool loaded);
    static std::vector<std::string> getConfigFilesLoaded();
    static std::vector<std::string> getConfigFilesNotLoaded();
    // Write mode of the configuration writer: 2 = entries that differ from
    // their default, 8 = every entry.
    static void setWriteFullConfig();
    static int getWhatToWrite() { return m_whatToWrite.load(std::memory_order_relaxed); }
    // "application.configDir" + "/" + "application.baseName" + ".xml".
    static std::string xmlConfigName();

    // ---- Configuration file ---------------------------------------------

    // Writes every section (configTag) to fileName (empty: xmlConfigName())
    // through a temporary file that is renamed over it, after a numbered
    // backup of the previous file that is dropped again when nothing
    // changed. Passwords are never written; a value that XML cannot hold is
    // refused, and so is the write when all 999 backup names are taken.
    // False with errorMessage set (and logged) on any failure; the previous
    // file then stays as it was.
    bool writeConfigFile(std::string fileName, bool backup, std::string& errorMessage);
    // Whether anything at or below the element path is to be written.
    static bool testConfigLevel(std::string path, int depth);
    // Copies the file to the first free "<file>.N" (N = 1 to 999) without
    // ever replacing an existing file; false when there is no file, no
    // free name, or the copy fails (logged).
    static bool backupExistingConfig(std::string file, std::string& backupName);
    // Both files exist and are equal byte for byte.
    static bool compareBackupConfig(std::string file, std::string backup);
    // Warns about every loaded configuration file that holds a value for a
    // password setting and can be read by other users.
    static void warnReadableSecretFiles();

    // ---- Diagnostics ----------------------------------------------------

    static void logConfigFiles();
    static void dumpVars();
    static void logUnusedConfigVars(bool serverSide);
    void logUnusedConfigVarsInternal(std::string key);

protected:
    // For writeConfigFileEntries: whether the entry goes into the file in
    // the current write mode, one entry's line (without indentation), and
    // the names of the child elements below the element path, in order of
    // first occurrence.
    static bool isWritable(ConfigEntry* entry);
    static void writeEntryLine(FILE* file, ConfigEntry* entry);
    static std::vector<std::string> childElementNames(const std::string& path, int depth);

    static std::atomic<int> m_whatToWrite;

private:
    Poco::Util::LayeredConfiguration* m_layeredConfig;
};

// The registration step every owner runs once per entry after the
// configuration files are loaded: mark registered, read the entry unless it
// has been read, register it, then set its write level and change callback.
// Nothing happens for an entry that is registered already (result true).
// The result is registerConfigEntry's.
bool ensureRegistered(ConfigEntry& entry, int writeLevel = 2, ConfigChangeCallback callback = nullptr);
bool ensureRegistered(ConfigEntry* entry, int writeLevel = 2, ConfigChangeCallback callback = nullptr);

// Remembers (or replaces) a value for a key whose entry is not registered.
void storeDeferredUpdate(std::string key, std::string value);
// Applies the value remembered for the entry's key, if any.
bool applyDeferredUpdate(ConfigEntry* entry);

} // namespace zul
