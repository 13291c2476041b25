/*
 * Turns the written rate settings into numbers and answers a rate for any picture size. setString
 * and loadConfig pass the text to parseAndSetValue, which stores it and calls parse to rebuild
 * m_table, keyed by the low 32 bits of width times height. getRate and getFrameRate copy that
 * unordered table into points sorted by pixel count on every call and interpolate linearly between
 * neighbours. Every method locks the registry mutex, often while a caller already holds it.
 * setFrameRate edits only the table, not the stored text.
 */
#include "common/config/ConfigRateValues.h"

#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/core/ZulUtils.h"

#include <Poco/NumberParser.h>
#include <Poco/StringTokenizer.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace zul {

namespace {

// Lookups log at most this many distinct sizes per table; a stream of odd
// sizes must not grow memory (or the log) without end.
constexpr size_t kMaxLoggedSizes = 256;

// Splits on commas, carriage returns and line feeds, trims blanks and drops empty pieces, so
// "640x480=512k, ,\n1280x720=2M" yields two entries.
std::vector<std::string> rateEntries(const std::string& text) {
    Poco::StringTokenizer tokens(text, ",\r\n",
                                 Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    return std::vector<std::string>(tokens.begin(), tokens.end());
}

// "<width>x<height>=<rate>": false when the entry does not have that shape or
// the sizes are not whole 32-bit numbers.
bool splitRateEntry(const std::string& entry, int32_t& width, int32_t& height, std::string& rateText) {
    const int options = Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY;
    Poco::StringTokenizer parts(entry, "=", options);
    if (parts.count() != 2) {
        return false;
    }
    Poco::StringTokenizer size(parts[0], "x", options);
    if (size.count() != 2) {
        return false;
    }
    int w = 0;
    int h = 0;
    // Both sides must read as whole ints: "640x480.5" or "640x" is refused.
    if (!Poco::NumberParser::tryParse(size[0], w) || !Poco::NumberParser::tryParse(size[1], h)) {
        return false;
    }
    width = w;
    height = h;
    rateText = parts[1];
    return true;
}

// The pixel count of a table key as lookups compare it.
uint64_t keyPixels(int32_t key) {
    // Sign-extends before widening, so a key whose top bit is set, such as -1, becomes
    // 18446744073709551615 and sorts above every ordinary size.
    return static_cast<uint64_t>(static_cast<int64_t>(key));
}

// The table key of a pixel count: its low 32 bits.
int32_t pixelKey(uint64_t pixels) {
    // Keeps only the low 32 bits: 65536x65536 gives 4294967296 pixels and the key 0.
    return static_cast<int32_t>(static_cast<uint32_t>(pixels));
}

// (pixel count, rate), sorted by pixel count.
using RatePoints = std::vector<std::pair<uint64_t, double>>;

// The value at t of the line through the two points that enclose t: the two
// smallest sizes at or below the smallest, the two largest above the
// largest. Needs at least two points.
double interpolate(const RatePoints& points, uint64_t t) {
    // Starting at 1 makes any t at or below the smallest size use points 0 and 1; otherwise i1
    // moves to the first point not below t, or falls back to the last pair when t is above them
    // all.
    size_t i1 = 1;
    if (t > points[0].first) {
        while (i1 < points.size() && points[i1].first < t) {
            ++i1;
        }
        if (i1 == points.size()) {
            i1 = points.size() - 1;
        }
    }
    const auto& p0 = points[i1 - 1];
    const auto& p1 = points[i1];
    // Table keys are unique and keyPixels maps distinct keys to distinct counts, so the divisor is
    // never zero. For (307200, 512000) and (921600, 2000000) the slope is 1488000 / 614400 =
    // 2.421875.
    double slope = (p1.second - p0.second) / static_cast<double>(p1.first - p0.first);
    // Line through p1: for t = 614400 this is 1488000 + (2000000 - 2232000) = 1256000, halfway
    // between the two rates.
    return static_cast<double>(t) * slope + (p1.second - static_cast<double>(p1.first) * slope);
}

// Rounded half away from zero, and never below zero or beyond the type.
template <typename R> R clampedRate(double value) {
    double rounded = std::round(value);
    // The negated test also sends NaN to 0, and -0.4 rounds to -0 and also gives 0.
    if (!(rounded > 0.0)) {
        return 0;
    }
    if (!(rounded < static_cast<double>(std::numeric_limits<R>::max()))) {
        return std::numeric_limits<R>::max();
    }
    return static_cast<R>(rounded);
}

// The rate of a table entry: bits per second with unit letters, or a whole
// number of frames per second (a negative frame rate is no frame rate).
bool parseRate(const std::string& text, long long& rate) {
    return tryStringToBitrate(text, rate);
}
bool parseRate(const std::string& text, uint32_t& rate) {
    // tryParseUnsigned refuses "-30" and "29.97", so a frame rate must be a whole non-negative
    // number.
    unsigned value = 0;
    if (!Poco::NumberParser::tryParseUnsigned(text, value)) {
        return false;
    }
    rate = value;
    return true;
}

} // namespace

// ---- Bit-rate value -------------------------------------------------------

namespace {
// Used in the constructor's initializer: a default text that does not read as a bit rate is logged
// and replaced by 0.
long long bitRateDefault(const std::string& name, const std::string& text) {
    long long rate = 0;
    if (!tryStringToBitrate(text, rate)) {
        ZulLogger::warning("Illegal value '" + text + "' for config setting " + name +
                           ".  Using default value '0'");
        return 0;
    }
    return rate;
}
} // namespace

ConfigBitRateValue::ConfigBitRateValue(std::string name, std::string defaultText, unsigned flags,
                                       uint64_t componentMask)
    : ConfigValue<long long>(name, bitRateDefault(name, defaultText), flags, componentMask) {}

std::string ConfigBitRateValue::configValue() {
    return bitrateToString(m_value.load(), false);
}
std::string ConfigBitRateValue::defaultValueStr() {
    return bitrateToString(m_default.load(), false);
}
std::string ConfigBitRateValue::value() {
    return std::to_string(m_value.load());
}

bool ConfigBitRateValue::checkNewValue(long long v) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    // Logs only a real change, both as written with unit letters and as the plain number, unless
    // the entry is marked quiet.
    if (v != m_value.load() && (m_flags & FLAG_QUIET_CHANGE) == 0) {
        logChangeLine("'" + bitrateToString(v, false) + "',  '" + std::to_string(v) + "'", false);
    }
    m_atDefault.store(v == m_default.load());
    return true;
}

bool ConfigBitRateValue::set(long long v) {
    return storeChecked(v);
}

// Text that does not read as a bit rate is warned about and leaves the stored value unchanged,
// answering false.
bool ConfigBitRateValue::setString(std::string text) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    long long v = 0;
    if (!tryStringToBitrate(text, v)) {
        warnNumberSyntax(text, configValue());
        return false;
    }
    return set(v);
}

// Without configuration data the current value is returned untouched.
long long ConfigBitRateValue::loadConfig() {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    if (!configAvailable()) {
        return m_value.load();
    }
    std::string text;
    // Starting from the default means an absent setting, where readRawText fails, also loads the
    // default.
    long long v = m_default.load();
    // The trimmed text is parsed, but the warning quotes the text as read.
    if (readRawText(text) && !tryStringToBitrate(trimBlanks(text), v)) {
        warnUsingDefault(text, defaultValueStr());
        v = m_default.load();
    }
    // Runs before the store, so the change is logged against the previous value and m_atDefault
    // matches the new one.
    checkNewValue(v);
    m_value.store(v);
    m_loaded.store(true);
    return v;
}

// ---- Shared table machinery -----------------------------------------------

template <typename R> bool ConfigRateTable<R>::checkNewValue(std::string v) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    // Raw and shown forms of a table are the same text, so it is logged twice.
    if (v != m_value.load() && (m_flags & FLAG_QUIET_CHANGE) == 0) {
        logChangeLine("'" + v + "',  '" + v + "'", false);
    }
    m_atDefault.store(v == m_default.load());
    return true;
}

// Clearing first means a text with no good entries leaves the table empty. accepted counts
// entries, not keys: "640x480=1M, 480x640=2M" answers 2 while the table holds one key with rate
// 2M, since later entries overwrite.
template <typename R> unsigned ConfigRateTable<R>::parse(std::string text) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    m_table.clear();
    const std::string label = entryLabel();
    unsigned accepted = 0;
    for (const std::string& entry : rateEntries(text)) {
        int32_t width = 0;
        int32_t height = 0;
        std::string rateText;
        R rate = 0;
        if (!splitRateEntry(entry, width, height, rateText) || !parseRate(rateText, rate)) {
            ZulLogger::warning("Ignoring " + label + " setting: '" + entry + "'");
            continue;
        }
        // Two 32-bit sides cannot overflow 64 bits. "-640x-480" has a positive product and passes
        // the size check.
        const int64_t pixels = static_cast<int64_t>(width) * height;
        if (m_refuseNonPositive && pixels <= 0) {
            ZulLogger::warning("Ignoring " + label + " setting: '" + entry +
                               "'.  Width * Height must be greater than 0.");
            continue;
        }
        // Only bit maps built without acceptNonPositive set m_refuseNonPositive; frame tables keep
        // it false and so accept a rate of 0.
        if (m_refuseNonPositive && rate <= 0) {
            // Capitalizes the label: "bit rate" becomes "Bit rate must be greater than 0."
            ZulLogger::warning("Ignoring " + label + " setting: '" + entry + "'.  " +
                               static_cast<char>(std::toupper(static_cast<unsigned char>(label[0]))) +
                               label.substr(1) + " must be greater than 0.");
            continue;
        }
        // The key keeps the product's low 32 bits: huge sizes wrap without
        // the undefined behaviour of a signed overflow.
        m_table[pixelKey(static_cast<uint64_t>(pixels))] = rate;
        ++accepted;
    }
    return accepted;
}

// The text is stored as given even when the table ends up built from the default.
template <typename R> bool ConfigRateTable<R>::parseAndSetValue(std::string text) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    m_value.store(text);
    unsigned accepted = parse(text);
    if (accepted == 1) {
        ZulLogger::warning(oneValueWarning());
        // A second point one pixel above with the same rate: every size
        // then gets that rate.
        auto only = *m_table.begin();
        // For 640x480=512k this adds key 307201 with 512k; a zero slope then gives 512k to every
        // size.
        m_table[pixelKey(keyPixels(only.first) + 1)] = only.second;
    } else if (accepted == 0) {
        // The default's entries come first; the text contributed none, so the table is the
        // default's. A one-entry default is not doubled here, leaving a single point.
        parse(m_default.load() + ", " + text);
    }
    return true;
}

// Always answers true and marks the entry active; the table is listed only when debug logging for
// the configuration component is on.
template <typename R> bool ConfigRateTable<R>::setString(std::string text) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    parseAndSetValue(std::move(text));
    if (ZulLogger::debugTaggedOn(ZUL_COMP_CONF)) {
        for (const auto& entry : m_table) {
            ZulLogger::debugTagged(ZUL_COMP_CONF, m_name + ": " + rateLabel() + "[" +
                                                      std::to_string(entry.first) +
                                                      "] = " + std::to_string(entry.second));
        }
    }
    m_active.store(true);
    return true;
}

template <typename R> std::string ConfigRateTable<R>::loadConfig() {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    if (!configAvailable()) {
        return m_value.load();
    }
    std::string text = readRawTextOr(m_default.load(), false);
    parseAndSetValue(text);
    // Marked here as well: read once, the warnings of a bad table are not
    // repeated by the first get.
    m_loaded.store(true);
    return m_value.load();
}

// Explicit instantiations matching the extern template declarations, so other files use these two
// instead of instantiating their own.
template class ConfigRateTable<long long>;
template class ConfigRateTable<uint32_t>;

// ---- Bit-rate map ---------------------------------------------------------

ConfigBitRateMap::ConfigBitRateMap(std::string name, std::string defaultText, bool acceptNonPositive,
                                   unsigned flags, uint64_t componentMask)
    : ConfigRateTable<long long>(std::move(name), std::move(defaultText), flags, componentMask) {
    // The constructor's acceptNonPositive is the inverse of the stored flag.
    m_refuseNonPositive = !acceptNonPositive;
}

const char* ConfigBitRateMap::oneValueWarning() const {
    return "Bit-rate table only has one value.  Using that bit-rate for all resolutions.";
}
const char* ConfigBitRateMap::rateLabel() const {
    return "BitRate";
}
const char* ConfigBitRateMap::entryLabel() const {
    return "bit rate";
}

bool ConfigBitRateMap::hasBeenLogged(uint64_t pixels) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    // Once 256 sizes are recorded every new size reports as logged, so nothing further is recorded
    // or logged.
    if (m_loggedPixels.count(pixels) != 0 || m_loggedPixels.size() >= kMaxLoggedSizes) {
        return true;
    }
    m_loggedPixels.insert(pixels);
    return false;
}

long long ConfigBitRateMap::getRate(uint64_t width, uint64_t height) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    // The table is listed once, on the first lookup that finds it non-empty.
    if (!m_tableLogged && !m_table.empty()) {
        for (const auto& entry : m_table) {
            ZulLogger::debugTagged(ZUL_COMP_CONF, m_name + ": Pixels = " + std::to_string(entry.first) +
                                                      ", BitRate = " + std::to_string(entry.second));
        }
        m_tableLogged = true;
    }
    if (m_table.empty()) {
        // An empty table happens when neither the text nor the default gave a usable entry.
        ZulLogger::critical(m_name + ": Configuration data invalid");
        return -1;
    }
    RatePoints points;
    for (const auto& entry : m_table) {
        points.emplace_back(keyPixels(entry.first), static_cast<double>(entry.second));
    }
    // The unordered map has no order, so points are sorted on each call before interpolate, which
    // needs ascending sizes.
    std::sort(points.begin(), points.end());
    const uint64_t t = width * height;
    // A single point remains when a one-entry default was used as fallback or when several entries
    // collapsed onto one key.
    if (points.size() == 1) {
        // One size gives no line: only that size itself has a rate.
        if (t == points[0].first) {
            return m_table.begin()->second;
        }
        ZulLogger::critical(m_name + ": No interpolated bit rate found for [" + std::to_string(width) + ":" +
                            std::to_string(height) + "]");
        return -1;
    }
    double value = interpolate(points, t);
    if (ZulLogger::debugEnabled() && !hasBeenLogged(t)) {
        ZulLogger::debugTagged(ZUL_COMP_CONF, m_name + ": Interpolated bit rate value[" + std::to_string(t) +
                                                  "] = " + DBLTOSTDPrec(value, 6));
    }
    // Rounded and clamped: an extrapolated -370000.4 answers 0.
    return clampedRate<long long>(value);
}

// ---- Frame-rate map -------------------------------------------------------

ConfigFrameRateMap::ConfigFrameRateMap(std::string name, std::string defaultText, unsigned flags,
                                       uint64_t componentMask)
    : ConfigRateTable<uint32_t>(std::move(name), std::move(defaultText), flags, componentMask) {}

const char* ConfigFrameRateMap::oneValueWarning() const {
    return "Frame rate table only has one value.  Using that frame rate for all resolutions.";
}
const char* ConfigFrameRateMap::rateLabel() const {
    return "FrameRate";
}
const char* ConfigFrameRateMap::entryLabel() const {
    return "frame rate";
}

uint32_t ConfigFrameRateMap::getFrameRate(uint64_t width, uint64_t height) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    const uint64_t t = width * height;
    RatePoints points;
    for (const auto& entry : m_table) {
        // An exact size wins even when its rate is 0, and is answered before any sorting.
        if (keyPixels(entry.first) == t) {
            return entry.second;
        }
        // Zero rates are left out of the line, so they never pull interpolated values down.
        if (entry.second != 0) {
            points.emplace_back(keyPixels(entry.first), static_cast<double>(entry.second));
        }
    }
    // With fewer than two non-zero points there is no line, and 0 means no rate.
    if (points.size() < 2) {
        return 0;
    }
    std::sort(points.begin(), points.end());
    double value = interpolate(points, t);
    if (ZulLogger::traceTaggedOn(ZUL_COMP_CONF)) {
        ZulLogger::traceTagged(ZUL_COMP_CONF, m_name + ": Interpolated frame rate value[" +
                                                  std::to_string(t) + "] = " + DBLTOSTDPrec(value, 6));
    }
    return clampedRate<uint32_t>(value);
}

bool ConfigFrameRateMap::setFrameRate(uint64_t width, uint64_t height, uint32_t rate) {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    // Keys are built the same way as in parse, so 65536x65536 overrides the entry for key 0. The
    // stored text is not changed, so configValue still shows the old table.
    const int32_t key = pixelKey(width * height);
    auto it = m_table.find(key);
    if (it != m_table.end() && it->second == rate) {
        return false;
    }
    m_table[key] = rate;
    return true;
}

} // namespace zul
