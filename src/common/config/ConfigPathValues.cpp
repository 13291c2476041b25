/*
 * Implements three families of string-valued entries. Shell strings keep the text as written and,
 * on first read, cache its environment-expanded, cleaned form; at-default checks compare
 * expansions. Shell paths store the expanded form with a trailing "/" and pass it through
 * contractByEnvironmentSetting in configFileValue. File paths resolve a relative text against
 * baseDir, which the run, conf and checked variants choose differently, store the resolved path,
 * and strip the base again in configValue. Changes happen under the registry mutex, which nested
 * calls such as setWithDefault into set take again.
 */
#include "common/config/ConfigPathValues.h"

#include "common/config/ZulBaseRunConfig.h"
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/system/ZulFileAccess.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <vector>

namespace zul {

namespace {

constexpr size_t kReportedBaseLength = 8192;

// A text Poco::Path cannot parse counts as relative, so resolve prefixes it with the base instead
// of throwing.
bool isAbsolutePath(const std::string& text) {
    try {
        return Poco::Path(text).isAbsolute();
    } catch (const Poco::Exception&) {
        return false;
    }
}

} // namespace

// ---- Shell string -----------------------------------------------------------

ConfigShellStringValue::ConfigShellStringValue(std::string key, std::string defaultValue, unsigned flags,
                                               uint64_t componentMask)
    : ConfigValue<std::string>(std::move(key), std::move(defaultValue), flags, componentMask) {
    // Change lines quote the new text instead of MASKED_VALUE.
    m_showValue.store(true);
}

// The written form is the raw text, so environment references survive a save; value() gives the
// expansion.
std::string ConfigShellStringValue::configValue() {
    return m_value.load();
}

std::string ConfigShellStringValue::defaultValueStr() {
    return m_default.load();
}

std::string ConfigShellStringValue::expand(const std::string& text) const {
    return ZulBaseRunConfig::cleanPath(ZulBaseRunConfig::expandEnvironmentString(text));
}

std::string ConfigShellStringValue::value() {
    // The cache is filled by the first reader; the registry mutex keeps two
    // first readers (or a reader and a set) from writing it at once.
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    if (!m_expandedValueValid) {
        m_expandedValue = expand(m_value.load());
        m_expandedValueValid = true;
    }
    return m_expandedValue;
}

std::string ConfigShellStringValue::displayValue() {
    return value();
}

// Both sides are expanded before comparing, so a reference and the literal path it expands to both
// count as the default. The expanded default stays cached until setWithDefault clears it. Never
// refuses.
bool ConfigShellStringValue::checkNewValue(std::string v) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    std::string expanded = expand(v);
    if (!m_expandedDefaultValid) {
        m_expandedDefault = expand(m_default.load());
        m_expandedDefaultValid = true;
    }
    if (expanded == m_expandedDefault || (m_flags & FLAG_QUIET_CHANGE) != 0) {
        m_atDefault.store(true);
        return true;
    }
    logChangeLine(m_showValue.load() ? "'" + v + "'" : std::string(MASKED_VALUE), false);
    m_atDefault.store(false);
    return true;
}

// Unchanged raw text returns at once with no change line. Otherwise the raw text and its cached
// expansion are updated together under the lock that value() also takes.
bool ConfigShellStringValue::setAndValidate(std::string v) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    if (v == m_value.load()) {
        return true;
    }
    if (checkNewValue(v)) {
        m_expandedValue = expand(v);
        m_expandedValueValid = true;
        m_value.store(std::move(v));
    }
    return true;
}

bool ConfigShellStringValue::setString(std::string text) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    if (!setAndValidate(std::move(text))) {
        return false;
    }
    // Only setString marks the entry active; set does not.
    m_active.store(true);
    return true;
}

bool ConfigShellStringValue::set(std::string v) {
    return setAndValidate(std::move(v));
}

bool ConfigShellStringValue::setWithDefault(std::string v) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    // Not the generic form: it would store the raw text over the expanded
    // directory a shell path keeps, and the checks would go on comparing
    // with the expansion of the old default.
    if (!set(v)) {
        return false;
    }
    m_default.store(std::move(v));
    // Clearing the flag makes the next check expand the new default; the set above was still
    // compared with the old one.
    m_expandedDefaultValid = false;
    return true;
}

std::string ConfigShellStringValue::loadConfig() {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    if (!configAvailable()) {
        return m_value.load();
    }
    // Read as written: the references are ours to expand, not the
    // configuration library's.
    std::string text = readRawTextOr(m_default.load(), false);
    // Marked loaded before the text is applied, with the same rules as a caller's set.
    m_loaded.store(true);
    if (!setAndValidate(text)) {
        warnUsingDefault(text, m_default.load());
        if (!m_expandedDefaultValid) {
            m_expandedDefault = expand(m_default.load());
            m_expandedDefaultValid = true;
        }
        m_value.store(m_default.load());
        m_expandedValue = m_expandedDefault;
        m_expandedValueValid = true;
    }
    return m_value.load();
}

// ---- Shell path -------------------------------------------------------------

ConfigShellPathValue::ConfigShellPathValue(std::string key, std::string defaultValue, unsigned flags,
                                           uint64_t componentMask)
    : ConfigShellStringValue(std::move(key), std::move(defaultValue), flags, componentMask) {}

// No cleanPath here, unlike the shell string form. An empty expansion becomes "." and every result
// ends in "/": "" gives "./" and "/tmp" gives "/tmp/".
std::string ConfigShellPathValue::expand(const std::string& text) const {
    std::string e = ZulBaseRunConfig::expandEnvironmentString(text);
    if (e.empty()) {
        e = ".";
    }
    if (e.back() != '/') {
        e += '/';
    }
    return e;
}

// Stores the expanded text, not the raw one, so value() returns the expanded path. There is no
// same-text shortcut, and it never refuses.
bool ConfigShellPathValue::setAndValidate(std::string v) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    std::string e = expand(v);
    std::string d = expand(m_default.load());
    // Compared with the default only: setting the same changed value twice
    // writes the change line twice.
    if (e != d && (m_flags & FLAG_QUIET_CHANGE) == 0) {
        logChangeLine(m_showValue.load() ? "'" + v + "'" : std::string(MASKED_VALUE), false);
        m_atDefault.store(false);
    } else {
        m_atDefault.store(true);
    }
    m_value.store(e);
    m_expandedValue = e;
    m_expandedValueValid = true;
    return true;
}

std::string ConfigShellPathValue::configFileValue() {
    return ZulBaseRunConfig::contractByEnvironmentSetting(m_value.load());
}

// ---- File path --------------------------------------------------------------

ConfigFilePathValue::ConfigFilePathValue(std::string key, std::string defaultValue, unsigned flags,
                                         uint64_t componentMask)
    : ConfigValue<std::string>(std::move(key), std::move(defaultValue), flags, componentMask) {
    m_showValue.store(true);
}

// The name is ignored. The base is joined to relative text with no separator added, so it must end
// in one.
std::string ConfigFilePathValue::baseDir(std::string) {
    return ZulBaseRunConfig::binPath();
}

// Example: with a base of "/opt/app/", "x.conf" becomes "/opt/app/x.conf"; an absolute text is
// returned as given.
std::string ConfigFilePathValue::resolve(const std::string& text) {
    if (isAbsolutePath(text)) {
        return text;
    }
    return baseDir(text) + text;
}

// A stored value Poco::Path cannot parse gives an empty name, which is still handed to baseDir.
std::string ConfigFilePathValue::fileName() {
    try {
        return Poco::Path(m_value.load()).getFileName();
    } catch (const Poco::Exception&) {
        return std::string();
    }
}

std::string ConfigFilePathValue::configValue() {
    // No limit on the length of the base: the texts are std::strings, and
    // nothing is cut here. Program paths are cut at 8192 characters, so a
    // base of exactly that length may be a cut one: it is reported.
    std::string base = baseDir(fileName());
    if (base.size() == kReportedBaseLength) {
        ZulLogger::critical("Config path too long: " + base);
    }
    std::string current = m_value.load();
    // Example: base "/opt/app/" and value "/opt/app/x.conf" give "x.conf"; a value outside the
    // base, or any value when the base is empty, is returned whole.
    if (!base.empty() && current.compare(0, base.size(), base) == 0) {
        return current.substr(base.size());
    }
    return current;
}

std::string ConfigFilePathValue::defaultValueStr() {
    return m_default.load();
}

std::string ConfigFilePathValue::value() {
    return m_value.load();
}

bool ConfigFilePathValue::setString(std::string text) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    m_loaded.store(true);
    std::string resolved = resolve(text);
    std::string stored = m_value.load();
    // At-default compares resolved forms, so a relative default and its resolved full path match.
    // The change check resolves the stored value again, which leaves an absolute one unchanged.
    m_atDefault.store(resolve(m_default.load()) == resolved);
    if (resolve(stored) != resolved && (m_flags & FLAG_QUIET_CHANGE) == 0 && changeLineWanted(false)) {
        // This line names both texts, whatever m_showValue says.
        ZulLogger::debugTagged(ZUL_COMP_CONF, std::string(isRegistered() ? "Configuration" : "Dynamic") +
                                                  " value '" + m_name + " changed value '" + stored +
                                                  "' => '" + text + "'");
    }
    m_value.store(std::move(resolved));
    m_active.store(true);
    return true;
}

// Compares v as given, unresolved, with the stored and default texts; setString makes its own
// checks and does not call this.
bool ConfigFilePathValue::checkNewValue(std::string v) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    if (v != m_value.load() && (m_flags & FLAG_QUIET_CHANGE) == 0) {
        logChangeLine("'" + v + "'", false);
    }
    m_atDefault.store(v == m_default.load());
    return true;
}

bool ConfigFilePathValue::set(std::string v) {
    return setString(std::move(v));
}

bool ConfigFilePathValue::setWithDefault(std::string v) {
    // The default is kept as given and the value resolved, as for a set.
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    setString(v);
    m_default.store(std::move(v));
    return true;
}

std::string ConfigFilePathValue::loadConfig() {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    if (!configAvailable()) {
        return m_value.load();
    }
    // The file text goes through setString, so it is resolved and the entry is marked loaded and
    // active.
    setString(readRawTextOr(m_default.load(), true));
    return m_value.load();
}

void ConfigFilePathValue::writeToConfig() {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    m_active.store(true);
    // A path that is still relative (a search that found nothing) is
    // resolved again before it is stored.
    setString(m_value.load());
    // Runs after setString so the base write sees the resolved value.
    ConfigEntry::writeToConfig();
}

std::string ConfigRunPathValue::baseDir(std::string) {
    return ZulBaseRunConfig::binPath();
}

std::string ConfigConfPathValue::baseDir(std::string) {
    return ZulBaseRunConfig::configPath();
}

// An absolute name needs no base. Otherwise the candidates are tried in order: configuration path,
// working directory, binPath, then the working directory's parent, and the first where dir + name
// exists wins. With none found, the empty result makes resolve return the relative text unchanged.
std::string ConfigCheckedPathValue::baseDir(std::string name) {
    if (isAbsolutePath(name)) {
        return std::string();
    }
    auto normalised = [](const std::string& dir) {
        try {
            return Poco::Path(dir, Poco::Path::PATH_NATIVE).toString();
        } catch (const Poco::Exception&) {
            return dir;
        }
    };
    std::string cwd;
    try {
        cwd = Poco::Path::current();
    } catch (const Poco::Exception& e) {
        ZulLogger::debugTagged(ZUL_COMP_CONF,
                               "No working directory to look for '" + name + "' in: " + e.displayText());
    }
    std::vector<std::string> candidates = {normalised(ZulBaseRunConfig::configPath()), normalised(cwd),
                                           normalised(ZulBaseRunConfig::binPath())};
    if (!cwd.empty()) {
        try {
            candidates.push_back(Poco::Path(cwd).parent().toString());
        } catch (const Poco::Exception&) {
            // A working directory without a parent adds no candidate.
        }
    }
    // The loop joins dir and name directly, so each candidate must end in a separator; empty
    // candidates are skipped.
    for (const std::string& dir : candidates) {
        if (!dir.empty() && checkFileAttributes(dir + name, EXISTS) == ZUL_FILE_OK) {
            return dir;
        }
    }
    return std::string();
}

} // namespace zul
