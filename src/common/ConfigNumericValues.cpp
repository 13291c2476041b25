/*
 * Implements integer, unsigned 16-bit, double, time and boolean configuration entries on top of
 * ConfigValue<T>, all following one flow. checkNewValue tests a candidate against any bounds, logs
 * a change line unless FLAG_QUIET_CHANGE is set and updates m_atDefault, but stores nothing. set
 * and setString store the value and mark the entry active only after it passes. loadConfig parses
 * the file text and, in most variants, falls back to the default with a warning on bad or
 * out-of-range input. Every step takes the registry mutex, and checkNewValue runs while its caller
 * already holds it, so the lock must be re-entrant.
 */
#include "ConfigNumericValues.h"

#include "ZulLogger.h"
#include "ZulUtils.h"

#include <Poco/NumberParser.h>

#include <cmath>
#include <limits>

namespace zul {

namespace {

bool hasHexPrefix(const std::string& text) {
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// The library's rules for a number in a configuration file: "0x" for
// hexadecimal, else decimal with "," as thousands separator. Never throws.
bool parseFileInt(const std::string& text, int& value) {
    // Only the file path accepts hexadecimal. The setString methods parse decimal only, and the
    // time entry reads its file text through setString, so hex is not accepted there.
    if (hasHexPrefix(text)) {
        unsigned hex = 0;
        if (!Poco::NumberParser::tryParseHex(text, hex)) {
            return false;
        }
        // The hex value is read unsigned and then cast, so texts above 0x7FFFFFFF come out
        // negative; for example, "0xFFFFFFFF" gives -1.
        value = static_cast<int>(hex);
        return true;
    }
    return Poco::NumberParser::tryParse(text, value);
}

bool parseFileUnsigned(const std::string& text, unsigned& value) {
    if (hasHexPrefix(text)) {
        return Poco::NumberParser::tryParseHex(text, value);
    }
    return Poco::NumberParser::tryParseUnsigned(text, value);
}

std::string doubleText(double v) {
    return DBLTOSTDPrec(v, 6);
}

// A bound equal to this value means no bound on that side, so -42.0 itself cannot serve as a real
// limit.
constexpr double kDoubleNoBound = -42.0;

} // namespace

// ---- Integer --------------------------------------------------------------

namespace {

// Turns a default given as text into an int without ever failing construction. Text that
// tryStringToBitrate rejects, or a result outside int, gives 0 with a warning.
int intDefaultFromText(const std::string& key, const std::string& text) {
    long long rate = 0;
    if (tryStringToBitrate(text, rate) && rate >= std::numeric_limits<int>::min() &&
        rate <= std::numeric_limits<int>::max()) {
        return static_cast<int>(rate);
    }
    ZulLogger::warning("Illegal value '" + text + "' for config setting " + key +
                       ".  Using default value '0'");
    return 0;
}

} // namespace

ConfigIntValue::ConfigIntValue(std::string key, int defaultValue, int minimum, int maximum, unsigned flags,
                               uint64_t componentMask)
    : ConfigValue<int>(std::move(key), defaultValue, flags, componentMask), m_minimum(minimum),
      m_maximum(maximum) {}

// key is copied rather than moved into the base, because intDefaultFromText reads it in the same
// initializer and the order in which the arguments are evaluated is unspecified.
ConfigIntValue::ConfigIntValue(std::string key, std::string defaultText, int minimum, int maximum,
                               unsigned flags, uint64_t componentMask)
    : ConfigValue<int>(key, intDefaultFromText(key, defaultText), flags, componentMask), m_minimum(minimum),
      m_maximum(maximum) {}

std::string ConfigIntValue::configValue() {
    return value();
}
std::string ConfigIntValue::defaultValueStr() {
    return std::to_string(m_default.load());
}
int ConfigIntValue::valueKind() {
    return KIND_INTEGER;
}
bool ConfigIntValue::hasRange() {
    return m_minimum != NO_BOUND || m_maximum != NO_BOUND;
}
int ConfigIntValue::minValue() {
    return m_minimum;
}
int ConfigIntValue::maxValue() {
    return m_maximum;
}
std::string ConfigIntValue::value() {
    return std::to_string(m_value.load());
}

// Compares with the current m_value to decide on the change line, so callers must run it before
// storing the new value.
bool ConfigIntValue::checkNewValue(int v) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    if (!withinBounds(v, m_minimum, m_maximum)) {
        return false;
    }
    if (v != m_value.load() && (m_flags & FLAG_QUIET_CHANGE) == 0) {
        logChangeLine("'" + std::to_string(v) + "'", false);
    }
    m_atDefault.store(v == m_default.load());
    return true;
}

bool ConfigIntValue::set(int v) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    if (!checkNewValue(v)) {
        return false;
    }
    m_value.store(v);
    m_active.store(true);
    return true;
}

bool ConfigIntValue::setString(std::string text) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    int v = 0;
    // Decimal with "," as the thousands separator, so "1,000" is 1000. A syntax error and a range
    // failure give different warnings.
    if (!Poco::NumberParser::tryParse(text, v, ',')) {
        warnNumberSyntax(text, value());
        return false;
    }
    if (!checkNewValue(v)) {
        warnKeeping(text, value());
        return false;
    }
    m_value.store(v);
    m_active.store(true);
    return true;
}

int ConfigIntValue::loadConfig() {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    // With no configuration to read, the current value is returned and m_loaded stays unset.
    if (!configAvailable()) {
        return m_value.load();
    }
    const int def = m_default.load();
    int v = def;
    std::string text;
    std::string raw;
    bool expandFailed = false;
    // The default is stored without a range check only when text was read but failed to expand or
    // parse. When readExpandedText returns false, v stays the default and still goes through
    // checkNewValue below.
    if (readExpandedText(text, raw, expandFailed) && (expandFailed || !parseFileInt(trimBlanks(text), v))) {
        // A hand-edited file must not stop the program.
        warnUsingDefault(raw, std::to_string(def));
        m_value.store(def);
        m_loaded.store(true);
        return def;
    }
    // A parsed value outside the bounds is replaced by the default, with a warning that names the
    // rejected number.
    if (checkNewValue(v)) {
        m_value.store(v);
        m_active.store(true);
    } else {
        m_value.store(def);
        warnUsingDefault(std::to_string(v), std::to_string(def));
    }
    m_loaded.store(true);
    return m_value.load();
}

// ---- Unsigned 16-bit ------------------------------------------------------

ConfigUShortValue::ConfigUShortValue(std::string key, unsigned short defaultValue, int minimum, int maximum,
                                     unsigned flags, uint64_t componentMask)
    : ConfigValue<unsigned short>(std::move(key), defaultValue, flags, componentMask), m_minimum(minimum),
      m_maximum(maximum) {}

std::string ConfigUShortValue::configValue() {
    return value();
}
std::string ConfigUShortValue::defaultValueStr() {
    return std::to_string(m_default.load());
}
int ConfigUShortValue::valueKind() {
    return KIND_INTEGER;
}
bool ConfigUShortValue::hasRange() {
    return m_minimum != NO_BOUND || m_maximum != NO_BOUND;
}
int ConfigUShortValue::minValue() {
    return m_minimum;
}
int ConfigUShortValue::maxValue() {
    return m_maximum;
}
std::string ConfigUShortValue::value() {
    return std::to_string(m_value.load());
}

bool ConfigUShortValue::checkNewValue(unsigned short v) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    if (!withinBounds(v, m_minimum, m_maximum)) {
        return false;
    }
    if (v != m_value.load() && (m_flags & FLAG_QUIET_CHANGE) == 0) {
        logChangeLine("'" + std::to_string(v) + "'", false);
    }
    m_atDefault.store(v == m_default.load());
    return true;
}

bool ConfigUShortValue::set(unsigned short v) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    if (!checkNewValue(v)) {
        return false;
    }
    m_value.store(v);
    m_active.store(true);
    return true;
}

bool ConfigUShortValue::setString(std::string text) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    unsigned parsed = 0;
    if (!Poco::NumberParser::tryParseUnsigned(text, parsed, ',')) {
        warnNumberSyntax(text, value());
        return false;
    }
    // Cutting to 16 bits would turn 70000 into 4464 without a word.
    if (parsed > std::numeric_limits<unsigned short>::max() ||
        !checkNewValue(static_cast<unsigned short>(parsed))) {
        // Reached both for values over 65535 and for ones checkNewValue refuses; the || means the
        // cast only happens for values that fit.
        warnKeeping(text, value());
        return false;
    }
    m_value.store(static_cast<unsigned short>(parsed));
    m_active.store(true);
    return true;
}

unsigned short ConfigUShortValue::loadConfig() {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    if (!configAvailable()) {
        return m_value.load();
    }
    const unsigned short def = m_default.load();
    unsigned parsed = def;
    std::string text;
    std::string raw;
    bool expandFailed = false;
    if (readExpandedText(text, raw, expandFailed) &&
        (expandFailed || !parseFileUnsigned(trimBlanks(text), parsed))) {
        warnUsingDefault(raw, std::to_string(def));
        m_value.store(def);
        m_loaded.store(true);
        return def;
    }
    // Same guard as setString: a file value of 70000 becomes the default with a warning instead of
    // 4464.
    if (parsed <= std::numeric_limits<unsigned short>::max() &&
        checkNewValue(static_cast<unsigned short>(parsed))) {
        m_value.store(static_cast<unsigned short>(parsed));
        m_active.store(true);
    } else {
        m_value.store(def);
        warnUsingDefault(std::to_string(parsed), std::to_string(def));
    }
    m_loaded.store(true);
    return m_value.load();
}

// ---- Double ---------------------------------------------------------------

ConfigDoubleValue::ConfigDoubleValue(std::string key, double defaultValue, double minimum, double maximum,
                                     unsigned flags, uint64_t componentMask)
    : ConfigValue<double>(std::move(key), defaultValue, flags, componentMask), m_minimum(minimum),
      m_maximum(maximum) {}

std::string ConfigDoubleValue::configValue() {
    return value();
}
std::string ConfigDoubleValue::defaultValueStr() {
    return doubleText(m_default.load());
}
int ConfigDoubleValue::valueKind() {
    return KIND_DOUBLE;
}
bool ConfigDoubleValue::hasRange() {
    return m_minimum != kDoubleNoBound || m_maximum != kDoubleNoBound;
}

namespace {
// min/maxValue report bounds as int. The sentinel maps to NO_BOUND, values beyond int clamp to its
// limits, and the rest truncate toward zero, so 2.5 reports 2 and -0.5 reports 0.
int truncatedBound(double bound) {
    if (bound == kDoubleNoBound) {
        return ConfigEntry::NO_BOUND;
    }
    if (!(bound > std::numeric_limits<int>::min())) {
        return std::numeric_limits<int>::min();
    }
    if (!(bound < std::numeric_limits<int>::max())) {
        return std::numeric_limits<int>::max();
    }
    return static_cast<int>(bound);
}
} // namespace

int ConfigDoubleValue::minValue() {
    return truncatedBound(m_minimum);
}
int ConfigDoubleValue::maxValue() {
    return truncatedBound(m_maximum);
}
std::string ConfigDoubleValue::value() {
    // Zero is written as "0" rather than in doubleText's form.
    double v = m_value.load();
    return v == 0.0 ? std::string("0") : doubleText(v);
}

bool ConfigDoubleValue::checkNewValue(double v) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    // Each side is checked only when its bound is not the sentinel, and each side has its own
    // too-low or too-high warning.
    if (m_minimum != kDoubleNoBound && v < m_minimum) {
        warnTooLow(doubleText(v));
        return false;
    }
    if (m_maximum != kDoubleNoBound && v > m_maximum) {
        warnTooHigh(doubleText(v));
        return false;
    }
    if (v != m_value.load() && (m_flags & FLAG_QUIET_CHANGE) == 0) {
        logChangeLine("'" + doubleText(v) + "'", false);
    }
    m_atDefault.store(v == m_default.load());
    return true;
}

bool ConfigDoubleValue::set(double v) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    // isfinite comes first because NaN fails both comparisons in checkNewValue and would otherwise
    // be accepted.
    if (!std::isfinite(v) || !checkNewValue(v)) {
        return false;
    }
    m_value.store(v);
    m_active.store(true);
    return true;
}

bool ConfigDoubleValue::setString(std::string text) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    double v = 0.0;
    // '.' is the decimal point and ',' the thousands separator, so "1,234.5" is 1234.5.
    if (!Poco::NumberParser::tryParseFloat(text, v, '.', ',')) {
        warnNumberSyntax(text, value());
        return false;
    }
    if (!std::isfinite(v) || !checkNewValue(v)) {
        warnKeeping(text, value());
        return false;
    }
    m_value.store(v);
    m_active.store(true);
    return true;
}

double ConfigDoubleValue::loadConfig() {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    if (!configAvailable()) {
        return m_value.load();
    }
    const double def = m_default.load();
    double v = def;
    std::string text;
    std::string raw;
    bool expandFailed = false;
    // Unlike the integer loaders, a non-finite parse result takes the failure path and the default
    // straight away, before any bounds check.
    if (readExpandedText(text, raw, expandFailed) &&
        (expandFailed || !Poco::NumberParser::tryParseFloat(trimBlanks(text), v) || !std::isfinite(v))) {
        warnUsingDefault(raw, doubleText(def));
        m_value.store(def);
        m_loaded.store(true);
        return def;
    }
    if (checkNewValue(v)) {
        m_value.store(v);
        m_active.store(true);
    } else {
        m_value.store(def);
        warnUsingDefault(doubleText(v), doubleText(def));
    }
    m_loaded.store(true);
    return m_value.load();
}

// ---- Time -----------------------------------------------------------------

ConfigTimeValue::ConfigTimeValue(std::string key, int defaultMilliseconds, int minimum, int maximum,
                                 unsigned flags, uint64_t componentMask)
    : ConfigValue<int>(std::move(key), defaultMilliseconds, flags, componentMask), m_minimum(minimum),
      m_maximum(maximum), m_defaultMs(defaultMilliseconds) {}

std::string ConfigTimeValue::configValue() {
    return value();
}
std::string ConfigTimeValue::defaultValueStr() {
    // Reports m_defaultMs, which setWithDefault keeps in step, rather than the base's m_default.
    return std::to_string(m_defaultMs.load());
}
int ConfigTimeValue::valueKind() {
    return KIND_INTEGER;
}
std::string ConfigTimeValue::value() {
    return std::to_string(m_value.load());
}

bool ConfigTimeValue::checkNewValue(int v) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    if (!withinBounds(v, m_minimum, m_maximum)) {
        return false;
    }
    if (v != m_value.load() && (m_flags & FLAG_QUIET_CHANGE) == 0) {
        logChangeLine("'" + std::to_string(v) + "'", false);
    }
    m_atDefault.store(v == m_defaultMs.load());
    return true;
}

bool ConfigTimeValue::set(int v) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    if (!checkNewValue(v)) {
        return false;
    }
    m_value.store(v);
    m_active.store(true);
    return true;
}

bool ConfigTimeValue::setWithDefault(int v) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    if (!ConfigValue<int>::setWithDefault(v)) {
        return false;
    }
    // m_defaultMs is updated only when the base setWithDefault succeeds, so after a refusal it
    // keeps the previous default.
    m_defaultMs.store(v);
    return true;
}

bool ConfigTimeValue::setString(std::string text) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    int ms = 0;
    // A "." anywhere means seconds: "250" is 250 ms, while "0.25" is parsed as seconds and
    // converted by secondsToMilliseconds.
    if (text.find('.') != std::string::npos) {
        double seconds = 0.0;
        if (!Poco::NumberParser::tryParseFloat(text, seconds, '.', ',')) {
            warnNumberSyntax(text, value());
            return false;
        }
        // Checked before the conversion: "1.0e10" seconds is no int.
        if (!std::isfinite(seconds) || !(std::fabs(seconds * 1000.0) < 2147483647.0)) {
            warnKeeping(text, value());
            return false;
        }
        ms = secondsToMilliseconds(seconds);
    } else {
        // Without a ".", tryParseUnsigned rejects a sign, so "-5" is reported as a syntax error.
        unsigned parsed = 0;
        if (!Poco::NumberParser::tryParseUnsigned(text, parsed, ',')) {
            warnNumberSyntax(text, value());
            return false;
        }
        // Values above INT_MAX are refused here, before the cast could make them negative.
        if (parsed > static_cast<unsigned>(std::numeric_limits<int>::max())) {
            warnKeeping(text, value());
            return false;
        }
        ms = static_cast<int>(parsed);
    }
    if (!checkNewValue(ms)) {
        warnKeeping(text, value());
        return false;
    }
    m_value.store(ms);
    m_active.store(true);
    return true;
}

// Unlike the other loaders this goes through setString, so file text follows the same rules
// (decimal or seconds, no hex). A missing entry sets the default milliseconds through the bounds
// check, and a bad text keeps the current value instead of taking the default.
int ConfigTimeValue::loadConfig() {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    if (!configAvailable()) {
        return m_value.load();
    }
    std::string text;
    std::string raw;
    bool expandFailed = false;
    if (!readExpandedText(text, raw, expandFailed)) {
        text = std::to_string(m_defaultMs.load());
    }
    if (expandFailed) {
        warnKeeping(raw, value());
    } else {
        // The result is ignored: setString has already warned, and a value it refused is not
        // stored.
        setString(trimBlanks(text));
    }
    m_loaded.store(true);
    return m_value.load();
}

// ---- Boolean --------------------------------------------------------------

ConfigBoolValue::ConfigBoolValue(std::string key, bool defaultValue, unsigned flags, uint64_t componentMask)
    : ConfigValue<bool>(std::move(key), defaultValue, flags, componentMask) {}

std::string ConfigBoolValue::configValue() {
    return value();
}
std::string ConfigBoolValue::defaultValueStr() {
    return BOOLTOSTD(m_default.load());
}
int ConfigBoolValue::valueKind() {
    return KIND_BOOLEAN;
}
std::string ConfigBoolValue::value() {
    return BOOLTOSTD(m_value.load());
}

bool ConfigBoolValue::checkNewValue(bool v) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    // With no bounds to check this always returns true; the change line notes when the new value
    // is the default.
    const bool atDefault = v == m_default.load();
    m_atDefault.store(atDefault);
    if (v != m_value.load() && (m_flags & FLAG_QUIET_CHANGE) == 0) {
        logChangeLine("'" + BOOLTOSTD(v) + (atDefault ? "' (default)" : "'"), false);
    }
    return true;
}

bool ConfigBoolValue::set(bool v) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    // The result is ignored, since checkNewValue always succeeds for a boolean.
    checkNewValue(v);
    m_value.store(v);
    m_active.store(true);
    return true;
}

bool ConfigBoolValue::setString(std::string text) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    bool v = false;
    if (!Poco::NumberParser::tryParseBool(text, v)) {
        // Said, unlike a silent refusal: a mistyped option must not look
        // as if it had been taken.
        warnKeeping(text, value());
        return false;
    }
    return set(v);
}

bool ConfigBoolValue::loadConfig() {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    if (!configAvailable()) {
        return m_value.load();
    }
    const bool def = m_default.load();
    bool v = def;
    std::string text;
    std::string raw;
    bool expandFailed = false;
    if (readExpandedText(text, raw, expandFailed)) {
        std::string trimmed = trimBlanks(text);
        // A file may say "default" to choose the default explicitly without a warning; setString
        // does not accept this word.
        if (trimmed == "default") {
            v = def;
        } else if (expandFailed || !Poco::NumberParser::tryParseBool(trimmed, v)) {
            warnUsingDefault(raw, BOOLTOSTD(def));
            v = def;
        }
    }
    checkNewValue(v);
    // Unlike set, loadConfig stores the value without setting m_active.
    m_value.store(v);
    m_loaded.store(true);
    return v;
}

bool ConfigBoolValue::get() {
    bool v = ConfigValue<bool>::get();
    // isForcedOff wins over a stored true, so a forced-off option reads false whatever its
    // setting.
    return v && !isForcedOff();
}

bool ConfigBoolValue::rawGet() {
    // Goes through get, so the forced-off check applies here too.
    return get();
}

} // namespace zul
