// Integer, unsigned 16-bit, double, time and boolean settings.
//
// None of them throws on a bad value: text that does not convert, from a
// configuration file or from a caller, is refused with an "Illegal value"
// warning and the entry keeps its value (or, when reading the file, takes
// its default). Values read from a file are taken without the blanks and
// line breaks around them, as a pretty-printed file holds them.
#pragma once

#include "ConfigEntry.h"

namespace zul {

class ConfigIntValue : public ConfigValue<int> {
public:
    // A bound of NO_BOUND (-42) means none. The default is not checked
    // against the bounds.
    ConfigIntValue(std::string key, int defaultValue, int minimum, int maximum, unsigned flags,
                   uint64_t componentMask);
    // The default as a bit-rate text ("4k"); a text that does not give an
    // int makes the default 0 (with a warning).
    ConfigIntValue(std::string key, std::string defaultText, int minimum, int maximum, unsigned flags,
                   uint64_t componentMask);

    std::string configValue() override;
    std::string defaultValueStr() override;
    int valueKind() override;
    bool hasRange() override;
    int minValue() override;
    int maxValue() override;
    std::string value() override;
    // Decimal with "," as thousands separator.
    bool setString(std::string text) override;
    int loadConfig() override;
    bool checkNewValue(int v) override;
    bool set(int v) override;

protected:
    int m_minimum;
    int m_maximum;
};

class ConfigUShortValue : public ConfigValue<unsigned short> {
public:
    ConfigUShortValue(std::string key, unsigned short defaultValue, int minimum, int maximum, unsigned flags,
                      uint64_t componentMask);

    std::string configValue() override;
    std::string defaultValueStr() override;
    int valueKind() override;
    bool hasRange() override;
    int minValue() override;
    int maxValue() override;
    std::string value() override;
    // Unsigned decimal; values above 65535 are refused.
    bool setString(std::string text) override;
    unsigned short loadConfig() override;
    bool checkNewValue(unsigned short v) override;
    bool set(unsigned short v) override;

protected:
    int m_minimum;
    int m_maximum;
};

class ConfigDoubleValue : public ConfigValue<double> {
public:
    // A bound of -42.0 means none.
    ConfigDoubleValue(std::string key, double defaultValue, double minimum, double maximum, unsigned flags,
                      uint64_t componentMask);

    std::string configValue() override;
    std::string defaultValueStr() override;
    int valueKind() override;
    bool hasRange() override;
    // The bounds truncated toward zero.
    int minValue() override;
    int maxValue() override;
    // "0" for zero, else six decimals.
    std::string value() override;
    // "." as decimal point, "," as thousands separator; not-a-number and
    // infinities are refused.
    bool setString(std::string text) override;
    double loadConfig() override;
    bool checkNewValue(double v) override;
    bool set(double v) override;

protected:
    double m_minimum;
    double m_maximum;
};

// Milliseconds; a text with "." is seconds ("0.25" is 250).
class ConfigTimeValue : public ConfigValue<int> {
public:
    ConfigTimeValue(std::string key, int defaultMilliseconds, int minimum, int maximum, unsigned flags,
                    uint64_t componentMask);

    std::string configValue() override;
    std::string defaultValueStr() override;
    int valueKind() override;
    std::string value() override;
    bool setString(std::string text) override;
    int loadConfig() override;
    bool checkNewValue(int v) override;
    bool set(int v) override;
    bool setWithDefault(int v) override;

protected:
    int m_minimum;
    int m_maximum;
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

} // namespace zul
