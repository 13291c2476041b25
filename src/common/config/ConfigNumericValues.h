// Integer, unsigned 16-bit, double, time and boolean settings.
//
// None of them throws on a bad value: text that does not convert, from a
// configuration file or from a caller, is refused with an "Illegal value"
// warning and the entry keeps its value (or, when reading the file, takes
// its default). Values read from a file are taken without the blanks and
// line breaks around them, as a pretty-printed file holds them.
#pragma once

#include "common/config/ConfigEntry.h"

namespace zul {

// What the numeric kinds share: bounds (NO_BOUND, -42, means none), the
// range check with its warnings, setting from text and the reading
// sequence. T is the value type, B the type of the bounds.
template <typename T, typename B> class ConfigNumberValue : public ConfigValue<T> {
public:
    ConfigNumberValue(std::string key, T defaultValue, B minimum, B maximum, unsigned flags,
                      uint64_t componentMask)
        : ConfigValue<T>(std::move(key), defaultValue, flags, componentMask), m_minimum(minimum),
          m_maximum(maximum) {}

    std::string configValue() override { return this->value(); }
    std::string defaultValueStr() override { return formatNumber(this->m_default.load()); }
    int valueKind() override { return ConfigEntry::KIND_INTEGER; }
    bool hasRange() override { return m_minimum != noBound() || m_maximum != noBound(); }
    // The bounds truncated toward zero.
    int minValue() override;
    int maxValue() override;
    std::string value() override { return formatNumber(this->m_value.load()); }
    // A text that does not parse: "Illegal number syntax" warning; a value
    // the entry refuses: "Illegal value" warning; both keep the value.
    bool setString(std::string text) override;
    T loadConfig() override;
    bool checkNewValue(T v) override;
    bool set(T v) override { return this->storeChecked(v); }

protected:
    enum ParseResult { PARSED, BAD_SYNTAX, REFUSED };

    static B noBound() { return static_cast<B>(ConfigEntry::NO_BOUND); }
    // The kind's text form of a value (messages, value, default).
    virtual std::string formatNumber(T v) const = 0;
    // Text given by a caller.
    virtual ParseResult parseSetText(const std::string& text, T& v) const = 0;
    // Text from a configuration file, with the library's rules for it.
    virtual bool parseFileText(const std::string& text, T& v) const = 0;
    // What m_atDefault compares with.
    virtual T defaultForComparison() const { return this->m_default.load(); }

    B m_minimum;
    B m_maximum;
};

class ConfigIntValue : public ConfigNumberValue<int, int> {
public:
    // The default is not checked against the bounds.
    ConfigIntValue(std::string key, int defaultValue, int minimum, int maximum, unsigned flags,
                   uint64_t componentMask);
    // The default as a bit-rate text ("4k"); a text that does not give an
    // int makes the default 0 (with a warning).
    ConfigIntValue(std::string key, std::string defaultText, int minimum, int maximum, unsigned flags,
                   uint64_t componentMask);

protected:
    std::string formatNumber(int v) const override;
    // Decimal with "," as thousands separator.
    ParseResult parseSetText(const std::string& text, int& v) const override;
    bool parseFileText(const std::string& text, int& v) const override;
};

// Values above 65535 are refused, never cut to 16 bits.
class ConfigUShortValue : public ConfigNumberValue<unsigned short, int> {
public:
    ConfigUShortValue(std::string key, unsigned short defaultValue, int minimum, int maximum, unsigned flags,
                      uint64_t componentMask);

protected:
    std::string formatNumber(unsigned short v) const override;
    ParseResult parseSetText(const std::string& text, unsigned short& v) const override;
    bool parseFileText(const std::string& text, unsigned short& v) const override;
};

// Written with six decimals ("0" for zero); not-a-number and infinities
// are refused.
class ConfigDoubleValue : public ConfigNumberValue<double, double> {
public:
    ConfigDoubleValue(std::string key, double defaultValue, double minimum, double maximum, unsigned flags,
                      uint64_t componentMask);

    int valueKind() override;
    std::string value() override;

protected:
    std::string formatNumber(double v) const override;
    // "." as decimal point, "," as thousands separator.
    ParseResult parseSetText(const std::string& text, double& v) const override;
    bool parseFileText(const std::string& text, double& v) const override;
};

// Milliseconds; a text with "." is seconds ("0.25" is 250). Its bounds are
// applied but not reported.
class ConfigTimeValue : public ConfigNumberValue<int, int> {
public:
    ConfigTimeValue(std::string key, int defaultMilliseconds, int minimum, int maximum, unsigned flags,
                    uint64_t componentMask);

    std::string defaultValueStr() override;
    bool hasRange() override;
    int minValue() override;
    int maxValue() override;
    // The file's text goes through setString.
    int loadConfig() override;
    bool setWithDefault(int v) override;

protected:
    std::string formatNumber(int v) const override;
    ParseResult parseSetText(const std::string& text, int& v) const override;
    bool parseFileText(const std::string& text, int& v) const override;
    int defaultForComparison() const override;

    std::atomic<int> m_defaultMs;
};

class ConfigBoolValue : public ConfigValue<bool> {
public:
    ConfigBoolValue(std::string key, bool defaultValue, unsigned flags, uint64_t componentMask);

    std::string configValue() override;
    std::string defaultValueStr() override;
    int valueKind() override;
    std::string value() override;
    // An integer (non-zero is true) or true/yes/on/false/no/off in any case.
    bool setString(std::string text) override;
    bool loadConfig() override;
    bool checkNewValue(bool v) override;
    bool set(bool v) override;
    // While forced off the entry reads false whatever its value.
    bool get() override;
    bool rawGet() override;

    // A feature that cannot work (a missing or incompatible module) forces
    // its switch off without changing the user's setting.
    void setForcedOff(bool forcedOff) { m_forcedOff.store(forcedOff, std::memory_order_release); }
    bool isForcedOff() const { return m_forcedOff.load(std::memory_order_acquire); }

protected:
    std::atomic<bool> m_forcedOff{false};
};

extern template class ConfigNumberValue<int, int>;
extern template class ConfigNumberValue<unsigned short, int>;
extern template class ConfigNumberValue<double, double>;

} // namespace zul
