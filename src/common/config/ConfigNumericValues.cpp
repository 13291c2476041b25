/*
 * Implements the numeric and boolean configuration entry kinds on top of ConfigValue.
 * ConfigNumberValue holds what the integer, 16-bit, double and time kinds share. That includes the
 * bound check and change line in checkNewValue, and setString, which parses a caller's text with
 * the kind's parseSetText before storing it through storeChecked. It also includes loadConfig,
 * which parses file text with parseFileText and falls back to the default with a warning. Each
 * kind supplies only formatting and its two parsers. ConfigTimeValue instead sends file text
 * through setString and keeps its own default in m_defaultMs, and ConfigBoolValue accepts every
 * value but reads false while forced off.
 */
#include "common/config/ConfigNumericValues.h"

#include "common/core/ZulLogger.h"
#include "common/core/ZulUtils.h"

#include <Poco/NumberParser.h>

#include <cmath>
#include <limits>

namespace zul {

namespace {

// Only the first two characters are checked, so a signed text such as "-0x10" takes the decimal
// path; "0x" alone is left to the hex parser to accept or refuse.
bool hasHexPrefix(const std::string& text) {
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// The library's rules for a number in a configuration file: "0x" for
// hexadecimal, else decimal with "," as thousands separator. Never throws.
bool parseFileInt(const std::string& text, int& value) {
    // Hex text is read as unsigned and then converted to int, so a value above the int maximum,
    // such as 0xFFFFFFFF, comes out negative (-1 with two's complement) instead of being refused.
    if (hasHexPrefix(text)) {
        unsigned hex = 0;
        if (!Poco::NumberParser::tryParseHex(text, hex)) {
            return false;
        }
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

// Converts a bound to int through double and clamps it to the int range; the negated comparisons
// also send NaN to the int minimum. Inside the range the cast truncates toward zero: 2.9 gives 2,
// -2.9 gives -2, and 1e12 gives the int maximum.
template <typename B> int boundAsInt(B bound) {
    double d = static_cast<double>(bound);
    if (!(d > std::numeric_limits<int>::min())) {
        return std::numeric_limits<int>::min();
    }
    if (!(d < std::numeric_limits<int>::max())) {
        return std::numeric_limits<int>::max();
    }
    return static_cast<int>(d);
}

} // namespace

// ---- Shared numeric machinery ---------------------------------------------

template <typename T, typename B> int ConfigNumberValue<T, B>::minValue() {
    // NO_BOUND (-42) lies inside the int range, so an unbounded side is reported as NO_BOUND
    // unchanged.
    return boundAsInt(m_minimum);
}

template <typename T, typename B> int ConfigNumberValue<T, B>::maxValue() {
    return boundAsInt(m_maximum);
}

// Non-finite doubles are refused silently, before the bounds are looked at. A bound equal to
// NO_BOUND counts as absent, so -42 itself cannot be a real bound. Example: minimum 0 and v = -1
// give warnTooLow("-1") and false. The change line is written only when v differs from the stored
// value and the entry is not quiet, and m_atDefault is updated here, not where the value is
// stored.
template <typename T, typename B> bool ConfigNumberValue<T, B>::checkNewValue(T v) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    if (std::is_floating_point<T>::value && !std::isfinite(static_cast<double>(v))) {
        return false;
    }
    // Whole numbers of up to 32 bits compare exactly as doubles.
    if (m_minimum != noBound() && static_cast<double>(v) < static_cast<double>(m_minimum)) {
        this->warnTooLow(formatNumber(v));
        return false;
    }
    if (m_maximum != noBound() && static_cast<double>(v) > static_cast<double>(m_maximum)) {
        this->warnTooHigh(formatNumber(v));
        return false;
    }
    if (v != this->m_value.load() && (this->m_flags & ConfigEntry::FLAG_QUIET_CHANGE) == 0) {
        this->logChangeLine("'" + formatNumber(v) + "'", false);
    }
    this->m_atDefault.store(v == defaultForComparison());
    return true;
}

// REFUSED short-circuits, so storeChecked is not called for it. Either failure leaves the stored
// value untouched and names the current value in the warning.
template <typename T, typename B> bool ConfigNumberValue<T, B>::setString(std::string text) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    T v{};
    ParseResult parsed = parseSetText(text, v);
    if (parsed == BAD_SYNTAX) {
        this->warnNumberSyntax(text, this->value());
        return false;
    }
    if (parsed == REFUSED || !this->storeChecked(v)) {
        this->warnKeeping(text, this->value());
        return false;
    }
    return true;
}

// With no configuration available the stored value is returned untouched. Otherwise the result
// starts as the default and is written straight to m_value, not through storeChecked. The registry
// mutex is already held when checkNewValue locks it again below.
template <typename T, typename B> T ConfigNumberValue<T, B>::loadConfig() {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    if (!ConfigEntry::configAvailable()) {
        return this->m_value.load();
    }
    const T def = this->m_default.load();
    T v = def;
    std::string text;
    std::string raw;
    bool expandFailed = false;
    // When the entry has no text, v stays the default and still goes through checkNewValue below,
    // which can set m_active. Parsing uses the trimmed text while the warning shows the raw one.
    if (this->readExpandedText(text, raw, expandFailed) &&
        (expandFailed || !parseFileText(ConfigEntry::trimBlanks(text), v))) {
        // A hand-edited file must not stop the program.
        this->warnUsingDefault(raw, formatNumber(def));
        v = def;
    } else if (checkNewValue(v)) {
        this->m_active.store(true);
    } else {
        this->warnUsingDefault(formatNumber(v), formatNumber(def));
        v = def;
    }
    this->m_value.store(v);
    this->m_loaded.store(true);
    return v;
}

// Explicit instantiations matching the extern declarations in the header; a new value and bound
// type pair needs a line here too.
template class ConfigNumberValue<int, int>;
template class ConfigNumberValue<unsigned short, int>;
template class ConfigNumberValue<double, double>;

// ---- Integer --------------------------------------------------------------

namespace {

// The range check is made on the long long before narrowing, so a text whose value does not fit an
// int gets the same warning and 0 as one that does not parse.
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
    : ConfigNumberValue<int, int>(std::move(key), defaultValue, minimum, maximum, flags, componentMask) {}

// key is copied rather than moved because intDefaultFromText reads it in the same argument list,
// and argument evaluation order is unspecified.
ConfigIntValue::ConfigIntValue(std::string key, std::string defaultText, int minimum, int maximum,
                               unsigned flags, uint64_t componentMask)
    : ConfigNumberValue<int, int>(key, intDefaultFromText(key, defaultText), minimum, maximum, flags,
                                  componentMask) {}

std::string ConfigIntValue::formatNumber(int v) const {
    return std::to_string(v);
}

// Unlike file text, no hex prefix is accepted, and every failure is reported as BAD_SYNTAX.
ConfigIntValue::ParseResult ConfigIntValue::parseSetText(const std::string& text, int& v) const {
    return Poco::NumberParser::tryParse(text, v, ',') ? PARSED : BAD_SYNTAX;
}

bool ConfigIntValue::parseFileText(const std::string& text, int& v) const {
    return parseFileInt(text, v);
}

// ---- Unsigned 16-bit ------------------------------------------------------

ConfigUShortValue::ConfigUShortValue(std::string key, unsigned short defaultValue, int minimum, int maximum,
                                     unsigned flags, uint64_t componentMask)
    : ConfigNumberValue<unsigned short, int>(std::move(key), defaultValue, minimum, maximum, flags,
                                             componentMask) {}

std::string ConfigUShortValue::formatNumber(unsigned short v) const {
    return std::to_string(v);
}

// Parsing into a 32-bit unsigned first lets text that is valid but too large for 16 bits be told
// apart from bad syntax.
ConfigUShortValue::ParseResult ConfigUShortValue::parseSetText(const std::string& text,
                                                               unsigned short& v) const {
    unsigned parsed = 0;
    if (!Poco::NumberParser::tryParseUnsigned(text, parsed, ',')) {
        return BAD_SYNTAX;
    }
    // Cutting to 16 bits would turn 70000 into 4464 without a word.
    if (parsed > std::numeric_limits<unsigned short>::max()) {
        return REFUSED;
    }
    v = static_cast<unsigned short>(parsed);
    return PARSED;
}

// Hex is allowed here; a value above 65535 fails like bad text, so loadConfig falls back to the
// default.
bool ConfigUShortValue::parseFileText(const std::string& text, unsigned short& v) const {
    unsigned parsed = 0;
    if (!parseFileUnsigned(text, parsed) || parsed > std::numeric_limits<unsigned short>::max()) {
        return false;
    }
    v = static_cast<unsigned short>(parsed);
    return true;
}

// ---- Double ---------------------------------------------------------------

ConfigDoubleValue::ConfigDoubleValue(std::string key, double defaultValue, double minimum, double maximum,
                                     unsigned flags, uint64_t componentMask)
    : ConfigNumberValue<double, double>(std::move(key), defaultValue, minimum, maximum, flags,
                                        componentMask) {}

int ConfigDoubleValue::valueKind() {
    return KIND_DOUBLE;
}

// Zero is special-cased so 0.0 and -0.0, which compares equal to it, both show as "0".
std::string ConfigDoubleValue::value() {
    double v = m_value.load();
    return v == 0.0 ? std::string("0") : formatNumber(v);
}

std::string ConfigDoubleValue::formatNumber(double v) const {
    return DBLTOSTDPrec(v, 6);
}

// Text that parses to NaN or an infinity is REFUSED rather than BAD_SYNTAX, so the warning calls
// it an illegal value.
ConfigDoubleValue::ParseResult ConfigDoubleValue::parseSetText(const std::string& text, double& v) const {
    if (!Poco::NumberParser::tryParseFloat(text, v, '.', ',')) {
        return BAD_SYNTAX;
    }
    return std::isfinite(v) ? PARSED : REFUSED;
}

bool ConfigDoubleValue::parseFileText(const std::string& text, double& v) const {
    return Poco::NumberParser::tryParseFloat(text, v) && std::isfinite(v);
}

// ---- Time -----------------------------------------------------------------

ConfigTimeValue::ConfigTimeValue(std::string key, int defaultMilliseconds, int minimum, int maximum,
                                 unsigned flags, uint64_t componentMask)
    : ConfigNumberValue<int, int>(std::move(key), defaultMilliseconds, minimum, maximum, flags,
                                  componentMask),
      m_defaultMs(defaultMilliseconds) {}

// The reported default, like the compared one, comes from m_defaultMs, which setWithDefault
// updates.
std::string ConfigTimeValue::defaultValueStr() {
    return std::to_string(m_defaultMs.load());
}
bool ConfigTimeValue::hasRange() {
    return false;
}
int ConfigTimeValue::minValue() {
    return NO_BOUND;
}
int ConfigTimeValue::maxValue() {
    return NO_BOUND;
}
std::string ConfigTimeValue::formatNumber(int v) const {
    return std::to_string(v);
}
int ConfigTimeValue::defaultForComparison() const {
    return m_defaultMs.load();
}

// m_defaultMs changes only after the base setWithDefault succeeds, so a refused value leaves the
// old default in place.
bool ConfigTimeValue::setWithDefault(int v) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    if (!ConfigValue<int>::setWithDefault(v)) {
        return false;
    }
    m_defaultMs.store(v);
    return true;
}

// Without a "." the text must be an unsigned whole number of milliseconds with "," as thousands
// separator, so "1,500" is 1500 ms while "1e3" is BAD_SYNTAX.
ConfigTimeValue::ParseResult ConfigTimeValue::parseSetText(const std::string& text, int& v) const {
    if (text.find('.') != std::string::npos) {
        double seconds = 0.0;
        if (!Poco::NumberParser::tryParseFloat(text, seconds, '.', ',')) {
            return BAD_SYNTAX;
        }
        // Checked before the conversion: "1.0e10" seconds is no int.
        if (!std::isfinite(seconds) || !(std::fabs(seconds * 1000.0) < 2147483647.0)) {
            return REFUSED;
        }
        v = secondsToMilliseconds(seconds);
        return PARSED;
    }
    unsigned parsed = 0;
    if (!Poco::NumberParser::tryParseUnsigned(text, parsed, ',')) {
        return BAD_SYNTAX;
    }
    // Example: "3000000000" parses as unsigned but exceeds the int maximum, so it is REFUSED
    // rather than wrapped to a negative value.
    if (parsed > static_cast<unsigned>(std::numeric_limits<int>::max())) {
        return REFUSED;
    }
    v = static_cast<int>(parsed);
    return PARSED;
}

// File text follows the caller's rules exactly, so unlike the other kinds no hex prefix is
// accepted.
bool ConfigTimeValue::parseFileText(const std::string& text, int& v) const {
    return parseSetText(text, v) == PARSED;
}

// Differs from the shared loadConfig: a missing setting sends the default milliseconds text
// through setString, and a refused file text keeps the previous value instead of taking the
// default.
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
    // A refused text keeps the value, with the "Keeping value" warning.
    if (expandFailed) {
        warnKeeping(raw, value());
    } else {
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

// This check never refuses. The change line marks a value equal to the default with "(default)".
bool ConfigBoolValue::checkNewValue(bool v) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    const bool atDefault = v == m_default.load();
    m_atDefault.store(atDefault);
    if (v != m_value.load() && (m_flags & FLAG_QUIET_CHANGE) == 0) {
        logChangeLine("'" + BOOLTOSTD(v) + (atDefault ? "' (default)" : "'"), false);
    }
    return true;
}

bool ConfigBoolValue::set(bool v) {
    return storeChecked(v);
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

// The literal "default" (after trimming) and a missing setting both give the default without a
// warning. Expansion or parse failure warns with the raw text. checkNewValue runs in every case
// for its change line and m_atDefault; its result is ignored because it is always true.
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
        if (trimmed == "default") {
            v = def;
        } else if (expandFailed || !Poco::NumberParser::tryParseBool(trimmed, v)) {
            warnUsingDefault(raw, BOOLTOSTD(def));
            v = def;
        }
    }
    checkNewValue(v);
    m_value.store(v);
    m_loaded.store(true);
    return v;
}

bool ConfigBoolValue::get() {
    bool v = ConfigValue<bool>::get();
    return v && !isForcedOff();
}

// rawGet goes through get, so it too reads false while forced off.
bool ConfigBoolValue::rawGet() {
    return get();
}

} // namespace zul
