// Log reports over the whole registry: loaded files, every registered
// setting, and keys in the files that no setting claims.
#include "common/config/ConfigEntry.h"
#include "common/config/ZulBaseConfig.h"
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"

#include <Poco/Exception.h>
#include <Poco/Util/LayeredConfiguration.h>

namespace zul {

void ZulBaseConfig::logConfigFiles() {
    std::vector<std::string> loaded = getConfigFilesLoaded();
    std::vector<std::string> notLoaded = getConfigFilesNotLoaded();
    if (!loaded.empty()) {
        for (const std::string& file : loaded) {
            ZulLogger::debugTagged(ZUL_COMP_CONF, "Config file loaded: '" + file + "'");
        }
        for (const std::string& file : notLoaded) {
            ZulLogger::traceTagged(ZUL_COMP_CONF, "Config file not found '" + file + "'");
        }
        warnReadableSecretFiles();
        return;
    }
    ZulLogger::debugTagged(ZUL_COMP_CONF, "Started without config file");
    for (const std::string& file : notLoaded) {
        ZulLogger::debugTagged(ZUL_COMP_CONF, "Config file not found '" + file + "'");
    }
}

void ZulBaseConfig::dumpVars() {
    if (!ZulLogger::debugTaggedOn(ZUL_COMP_CONF)) {
        return;
    }
    for (ConfigEntry* entry : getConfigEntries()) {
        // A password shows neither its value nor its default.
        std::string shownValue =
            entry->isSecret() ? std::string(ConfigEntry::MASKED_VALUE) : entry->configValue();
        ZulLogger::debugTagged(ZUL_COMP_CONF, "Got " + entry->name() + " " + shownValue + " " +
                                                  entry->logDefaultValue() + " '" +
                                                  (entry->isExposed() ? "exposed" : "not exposed") + "' " +
                                                  std::to_string(entry->valueKind()));
        if (entry->hasAllowedValues()) {
            for (const std::string& allowed : entry->allowedValues()) {
                ZulLogger::debugTagged(ZUL_COMP_CONF, "  Allowed value " + allowed);
            }
        } else if (entry->hasRange()) {
            int minimum = entry->minValue();
            int maximum = entry->maxValue();
            if (minimum == ConfigEntry::NO_BOUND) {
                ZulLogger::debugTagged(ZUL_COMP_CONF, "  Max.: " + std::to_string(maximum));
            } else if (maximum == ConfigEntry::NO_BOUND) {
                ZulLogger::debugTagged(ZUL_COMP_CONF, "  Min.: " + std::to_string(minimum));
            } else {
                ZulLogger::debugTagged(ZUL_COMP_CONF, "  Range [" + std::to_string(minimum) + " to " +
                                                          std::to_string(maximum) + "]");
            }
        }
    }
}

void ZulBaseConfig::logUnusedConfigVars(bool serverSide) {
    ZulBaseConfig* config = m_baseConfig.load(std::memory_order_acquire);
    if (config == nullptr) {
        return;
    }
    config->logUnusedConfigVarsInternal("Server");
    config->logUnusedConfigVarsInternal(serverSide ? "openSSL.server" : "openSSL.client");
}

namespace {

// The library names the second and later elements of one name "Name[1]",
// "Name[2]" (an element for this system beside one for another); they stand
// for the same setting.
std::string withoutIndexes(const std::string& key) {
    std::string out;
    out.reserve(key.size());
    size_t i = 0;
    while (i < key.size()) {
        if (key[i] == '[') {
            size_t close = key.find(']', i);
            if (close != std::string::npos) {
                i = close + 1;
                continue;
            }
        }
        out += key[i++];
    }
    return out;
}

} // namespace

void ZulBaseConfig::logUnusedConfigVarsInternal(std::string key) {
    std::vector<std::string> subKeys;
    try {
        if (!layeredConfig().has(key)) {
            return;
        }
        layeredConfig().keys(key, subKeys);
    } catch (const Poco::Exception& e) {
        ZulLogger::warning("Can't list config keys below " + key + ": " + e.displayText());
        return;
    }
    if (!subKeys.empty()) {
        for (const std::string& sub : subKeys) {
            logUnusedConfigVarsInternal(key + "." + sub);
        }
        return;
    }
    std::string settingKey = withoutIndexes(key);
    if (settingKey == "Server.Keyboard.Mappings") {
        return;
    }
    // A key is claimed by the setting of that name, or, when it is an empty
    // section, by a setting below it; "Client.Log" is not claimed by
    // "Client.LogLevel".
    std::string sectionPrefix = settingKey + ".";
    for (ConfigEntry* entry : getConfigEntries()) {
        const std::string& name = entry->name();
        if (name == settingKey || name.compare(0, sectionPrefix.size(), sectionPrefix) == 0) {
            return;
        }
    }
    ZulLogger::warning("UNIDENTIFIED CONFIGURATION VALUE: " + key);
}

} // namespace zul
