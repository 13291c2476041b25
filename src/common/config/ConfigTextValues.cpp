/*
 * Implements the text setting and two subclasses on ConfigValue<std::string>, whose atomics hold
 * the current text, the default and the logging switches. In the base class, setString, setQuiet
 * and loadConfig take the recursive registry mutex and call checkNewValue. That call validates the
 * text, logs any change line and sets m_atDefault, and only then do they store m_value themselves.
 * The password subclass keeps m_showValue cleared so its change lines are masked. The tri-state
 * subclass accepts any text, derives a true, false or undefined state from it and stores the text
 * that stands for that state.
 */
#include "common/config/ConfigTextValues.h"

#include "common/core/ZulLogger.h"
#include "common/core/ZulUtils.h"

#include <algorithm>

namespace zul {

// ---- Text -----------------------------------------------------------------

ConfigStringValue::ConfigStringValue(std::string key, std::string defaultValue,
                                     std::list<std::string> allowedValues, unsigned flags,
                                     uint64_t componentMask)
    : ConfigValue<std::string>(std::move(key), std::move(defaultValue), flags, componentMask),
      m_allowedValues(std::move(allowedValues)) {}

std::string ConfigStringValue::configValue() {
    return value();
}
std::string ConfigStringValue::defaultValueStr() {
    return m_default.load();
}
// The list is a plain std::list, so reading it needs the registry mutex even though the value
// fields are atomics.
bool ConfigStringValue::hasAllowedValues() {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    return !m_allowedValues.empty();
}
std::list<std::string> ConfigStringValue::allowedValues() {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    return m_allowedValues;
}
std::string ConfigStringValue::value() {
    return m_value.load();
}

void ConfigStringValue::setAllowedValues(std::list<std::string> values) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    m_allowedValues = std::move(values);
}

// The text is shown in single quotes, or as MASKED_VALUE when the entry hides its value or is a
// secret.
void ConfigStringValue::logTextChange(const std::string& newText, bool traceTier) const {
    if (!changeLineWanted(traceTier)) {
        return;
    }
    logChangeLine(m_showValue.load() && !isSecret() ? "'" + newText + "'" : std::string(MASKED_VALUE),
                  traceTier);
}

// Checks and announces but never stores; callers write m_value after a true answer. A text outside
// a non-empty list is refused before anything is logged. The quieter tier is used when the current
// text is empty or FLAG_QUIET_CHANGE is set.
bool ConfigStringValue::checkNewValue(std::string v) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    if (!m_allowedValues.empty() &&
        std::find(m_allowedValues.begin(), m_allowedValues.end(), v) == m_allowedValues.end()) {
        return false;
    }
    const std::string current = m_value.load();
    if (v != current && !m_quiet.load()) {
        logTextChange(v, current.empty() || (m_flags & FLAG_QUIET_CHANGE) != 0);
    }
    m_atDefault.store(v == m_default.load());
    return true;
}

bool ConfigStringValue::setString(std::string text) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    if (!checkNewValue(text)) {
        warnKeeping(isSecret() ? std::string(MASKED_VALUE) : text, logValue());
        return false;
    }
    m_value.store(std::move(text));
    m_active.store(true);
    return true;
}

bool ConfigStringValue::set(std::string v) {
    return setString(std::move(v));
}

// The recursive mutex is held across setString, so no other caller runs checkNewValue while
// m_quiet is up; the flag silences only the change line.
bool ConfigStringValue::setQuiet(std::string v) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    m_quiet.store(true);
    bool result = setString(std::move(v));
    m_quiet.store(false);
    return result;
}

// Without a configuration the current value is answered and m_loaded stays unset.
std::string ConfigStringValue::loadConfig() {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    if (!configAvailable()) {
        return m_value.load();
    }
    std::string text = readRawTextOr(m_default.load(), trimsFileText());
    if (checkNewValue(text)) {
        m_value.store(text);
    } else if (m_name == "Server.Security.SameOriginHeaders") {
        ZulLogger::warning("Illegal value '" + text + "' for config setting " + m_name + ".");
    } else {
        warnUsingDefault(isSecret() ? std::string(MASKED_VALUE) : text, logDefaultValue());
        m_value.store(m_default.load());
    }
    m_loaded.store(true);
    return m_value.load();
}

// ---- Password -------------------------------------------------------------

ConfigPasswordValue::ConfigPasswordValue(std::string key, std::string defaultValue, unsigned flags,
                                         uint64_t componentMask)
    : ConfigStringValue(std::move(key), std::move(defaultValue), {}, flags, componentMask) {
    m_showValue.store(false);
}

bool ConfigPasswordValue::setString(std::string text) {
    // Cleared before every change, so no change line of a password shows its text.
    m_showValue.store(false);
    return ConfigStringValue::setString(std::move(text));
}

std::string ConfigPasswordValue::loadConfig() {
    m_showValue.store(false);
    return ConfigStringValue::loadConfig();
}

// ---- Tri-state ------------------------------------------------------------

ConfigTriStateBoolValue::ConfigTriStateBoolValue(std::string key, std::string defaultValue,
                                                 std::list<std::string> allowedValues, unsigned flags,
                                                 uint64_t componentMask)
    : ConfigStringValue(std::move(key), defaultValue, std::move(allowedValues), flags, componentMask) {
    // A default that STDTOBOOL does not parse leaves the entry undefined, with state false.
    bool state = false;
    if (STDTOBOOL(defaultValue, state)) {
        m_defined.store(true);
        m_stateValue.store(state);
    }
}

int ConfigTriStateBoolValue::valueKind() {
    return KIND_TRISTATE;
}

// An undefined spelling clears the definition and answers "undefined" when the default is itself
// boolean, else the default's text; e.g. "undef" with default "true" gives "undefined", and with
// default "undef" gives "undef". Other non-boolean text is answered unchanged and leaves the state
// alone.
std::string ConfigTriStateBoolValue::checkState(std::string w) {
    static const char* const undefinedSpellings[] = {"default",   "auto",  "undef",
                                                     "undefined", "UNDEF", "UNDEFINED"};
    bool state = false;
    if (STDTOBOOL(w, state)) {
        m_stateValue.store(state);
        m_defined.store(true);
        return w;
    }
    for (const char* spelling : undefinedSpellings) {
        if (w == spelling) {
            m_defined.store(false);
            const std::string def = m_default.load();
            bool ignored = false;
            return STDTOBOOL(def, ignored) ? std::string("undefined") : def;
        }
    }
    return w;
}

// Unlike the base check it ignores the allowed values and m_quiet and always logs at the normal
// tier; m_quiet does not silence the line, FLAG_QUIET_CHANGE does.
std::string ConfigTriStateBoolValue::checkAndAnnounce(std::string v) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    std::string w = checkState(std::move(v));
    if (w != m_value.load() && (m_flags & FLAG_QUIET_CHANGE) == 0) {
        logTextChange(w, false);
    }
    m_atDefault.store(w == m_default.load());
    return w;
}

// Never refuses, so a tri-state load never falls back to the default.
bool ConfigTriStateBoolValue::checkNewValue(std::string v) {
    checkAndAnnounce(std::move(v));
    return true;
}

bool ConfigTriStateBoolValue::setString(std::string text) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    // The text that stands for the new state becomes the value, so value(),
    // the written file and the next comparison agree with the state.
    m_value.store(checkAndAnnounce(std::move(text)));
    m_active.store(true);
    return true;
}

// Bypasses checkState: the state is defined directly and the text is "true" or "false".
bool ConfigTriStateBoolValue::set(bool b) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    m_defined.store(true);
    const std::string t = b ? "true" : "false";
    if (t != m_value.load() && (m_flags & FLAG_QUIET_CHANGE) == 0) {
        logTextChange(t, false);
    }
    m_stateValue.store(b);
    m_value.store(t);
    m_atDefault.store(t == m_default.load());
    m_active.store(true);
    return true;
}

} // namespace zul
