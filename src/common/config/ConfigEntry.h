// Typed configuration entries: the abstract entry and the value template.
//
// An entry knows its dotted key, its built-in default and its current value;
// it reads itself once from the layered configuration (the element marked
// for this system first, then the one without an OS attribute), checks and
// logs every new value and can be written back. Entries are usually static
// objects; building one does not register it (see ensureRegistered).
//
// Thread safety: every change of an entry happens under the registry mutex
// (ZulBaseConfig::registryMutex). Numeric and boolean values live in
// atomics, so reading a loaded entry of those kinds takes no lock; texts are
// copied under the mutex.
#pragma once

#include "common/config/ZulBaseConfig.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zul {

class ConfigEntry {
public:
    // Flag bits: 2 marks an entry as exposed; 8 demotes its change line.
    static constexpr unsigned FLAG_EXPOSED = 2;
    static constexpr unsigned FLAG_QUIET_CHANGE = 8;
    // "No bound" for the numeric kinds.
    static constexpr int NO_BOUND = -42;
    // What log lines and listings show in place of a secret value.
    static const char* const MASKED_VALUE;

    // Kinds of value, as valueKind answers them.
    enum ValueKind { KIND_TEXT = 0, KIND_INTEGER = 1, KIND_DOUBLE = 2, KIND_BOOLEAN = 3, KIND_TRISTATE = 4 };

    ConfigEntry(std::string key, unsigned flags, uint64_t componentMask);
    // Entries built at run time are deleted through this base.
    virtual ~ConfigEntry();
    ConfigEntry(const ConfigEntry&) = delete;
    ConfigEntry& operator=(const ConfigEntry&) = delete;

    // The text written to a configuration file.
    virtual std::string configValue() = 0;
    virtual std::string defaultValueStr() = 0;
    virtual int valueKind();
    virtual bool hasRange();
    virtual int minValue();
    virtual int maxValue();
    virtual bool hasAllowedValues();
    virtual std::list<std::string> allowedValues();
    virtual std::string configFileValue();
    // The current value as text (never loads).
    virtual std::string value() = 0;
    virtual std::string displayValue();
    // Parses, checks and stores a value given as text; a refused text keeps
    // the current value (with a warning) and answers false.
    virtual bool setString(std::string text) = 0;
    // Stores the current value under the plain key in the layered
    // configuration, for libraries that read it themselves.
    virtual void writeToConfig();

    // Reads the value from the configuration (the kind's loadConfig).
    virtual void loadValue() = 0;
    // The password kind: its values never reach a log line.
    virtual bool isSecret() const { return false; }
    // value and defaultValueStr as log lines and listings may show them.
    std::string logValue();
    std::string logDefaultValue();

    // One element line, no indentation: commented out, empty, or both. A
    // password is always written empty.
    void writeToFile(FILE* file, bool commentOut, bool empty);

    // Active, and an element this system reads is present for the key.
    bool inConfigSet();
    // Re-reads a registered entry from the default configuration file.
    bool refresh();

    const std::string& name() const { return m_name; }
    const std::string& section() const { return m_section; }
    const std::vector<std::string>& keyComponents() const { return m_keyComponents; }
    int keyComponentCount() const { return m_keyComponentCount; }
    const std::string& lastKeyComponent() const;
    uint64_t componentMask() const { return m_componentMask; }
    unsigned flags() const { return m_flags; }
    bool isExposed() const { return (m_flags & FLAG_EXPOSED) != 0; }
    bool isActive() const { return m_active.load(std::memory_order_acquire); }
    bool isLoaded() const { return m_loaded.load(std::memory_order_acquire); }
    bool isAtDefault() const { return m_atDefault.load(std::memory_order_acquire); }
    bool isRegistered() const { return m_registered.load(std::memory_order_acquire); }
    int writeLevel() const { return m_writeLevel.load(std::memory_order_acquire); }
    ConfigChangeCallback changeCallback() const { return m_changeCallback.load(std::memory_order_acquire); }

    // Whether a configuration object exists to read from.
    static bool configAvailable();
    // ASCII blanks, tabs and line breaks removed at both ends.
    static std::string trimBlanks(const std::string& text);

protected:
    friend class ZulBaseConfig;
    friend bool ensureRegistered(ConfigEntry& entry, int writeLevel, ConfigChangeCallback callback);

    // The element to read for this entry: the key, or its deprecated name
    // when only that is present, followed by the OS selector when that
    // element exists, else by "[@OS=]". False when neither element exists or
    // there is no configuration object.
    bool selectReadKey(std::string& readKey) const;
    // The raw text of that element (no ${...} expansion); false when absent.
    bool readRawText(std::string& text) const;
    // That text, without the blanks around it when trim is set; fallback
    // (as it is) when the element is absent.
    std::string readRawTextOr(const std::string& fallback, bool trim) const;
    // The same text with configuration references expanded, as the
    // library's typed getters see it. False when absent; an expansion that
    // fails (a circular reference) leaves the raw text in rawText and sets
    // expandFailed.
    bool readExpandedText(std::string& text, std::string& rawText, bool& expandFailed) const;

    // "Configuration" or "Dynamic", " value '", the key, "' => ", tail;
    // debug tier, or trace tier when traceTier is set.
    void logChangeLine(const std::string& tail, bool traceTier) const;
    bool changeLineWanted(bool traceTier) const;
    // "Illegal value '<v>' for config setting <key>.  Using default value
    // '<d>'".
    void warnUsingDefault(const std::string& valueText, const std::string& defaultText) const;
    // "Illegal value '<v>' for config setting <key>.  Keeping value '<c>'".
    void warnKeeping(const std::string& valueText, const std::string& currentText) const;
    // "Illegal number syntax in value '<v>' for config setting <key>.
    // Keeping value '<c>'".
    void warnNumberSyntax(const std::string& valueText, const std::string& currentText) const;
    // "<last component> value '<v>' is set too low." / "too high."
    void warnTooLow(const std::string& valueText) const;
    void warnTooHigh(const std::string& valueText) const;
    // A read before the configuration exists answers the current value;
    // said once per entry.
    void warnEarlyRead();

    std::vector<std::string> m_keyComponents;
    int m_keyComponentCount;
    uint64_t m_componentMask;
    std::string m_name;
    std::string m_section;
    std::atomic<bool> m_active{true};
    std::atomic<bool> m_loaded{false};
    std::atomic<bool> m_atDefault{true};
    std::atomic<bool> m_registered{false};
    std::atomic<int> m_writeLevel{2};
    unsigned m_flags;
    std::atomic<ConfigChangeCallback> m_changeCallback{nullptr};
    std::atomic<bool> m_earlyReadWarned{false};
};

namespace detail {

// Storage of a value: atomics for numbers and booleans, texts copied under
// the registry mutex.
template <typename T, bool = std::is_arithmetic<T>::value> class ConfigSlot {
public:
    explicit ConfigSlot(T v) : m_v(v) {}
    T load() const { return m_v.load(std::memory_order_acquire); }
    void store(T v) { m_v.store(v, std::memory_order_release); }

private:
    std::atomic<T> m_v;
};

template <typename T> class ConfigSlot<T, false> {
public:
    explicit ConfigSlot(T v) : m_v(std::move(v)) {}
    T load() const {
        ZulScopedLock lock(&ZulBaseConfig::registryMutex());
        return m_v;
    }
    void store(T v) {
        ZulScopedLock lock(&ZulBaseConfig::registryMutex());
        m_v = std::move(v);
    }

private:
    T m_v;
};

} // namespace detail

template <typename T> class ConfigValue : public ConfigEntry {
public:
    ConfigValue(std::string key, T defaultValue, unsigned flags, uint64_t componentMask)
        : ConfigEntry(std::move(key), flags, componentMask), m_default(defaultValue), m_value(defaultValue) {}

    // Reads the entry from the configuration and answers the resulting
    // value; never throws. Without a configuration object it answers the
    // current value and leaves the entry unread.
    virtual T loadConfig() = 0;
    // Checks a candidate, writes the change line and m_atDefault; never
    // stores the candidate.
    virtual bool checkNewValue(T v) = 0;
    // The cached read: the first call with a configuration object reads the
    // configuration, later calls answer the stored value.
    virtual T get() {
        if (!m_loaded.load(std::memory_order_acquire)) {
            ZulScopedLock lock(&ZulBaseConfig::registryMutex());
            if (!m_loaded.load(std::memory_order_relaxed)) {
                if (!configAvailable()) {
                    warnEarlyRead();
                    return m_value.load();
                }
                T v = loadConfig();
                m_value.store(v);
                m_loaded.store(true, std::memory_order_release);
            }
        }
        return m_value.load();
    }
    // set(v); when it succeeds the value also becomes the default.
    // m_atDefault keeps what the check computed against the old default.
    virtual bool setWithDefault(T v) {
        ZulScopedLock lock(&ZulBaseConfig::registryMutex());
        if (!set(v)) {
            return false;
        }
        m_value.store(v);
        m_default.store(v);
        return true;
    }
    virtual bool set(T v) = 0;
    virtual T rawGet() { return ConfigValue<T>::get(); }

    void loadValue() override { loadConfig(); }

    // The stored value and default, without loading.
    T currentValue() const { return m_value.load(); }
    T defaultValue() const { return m_default.load(); }

protected:
    // checkNewValue, then the value is stored and the entry takes part in
    // the configuration again; answers the check.
    bool storeChecked(T v) {
        ZulScopedLock lock(&ZulBaseConfig::registryMutex());
        if (!checkNewValue(v)) {
            return false;
        }
        m_value.store(std::move(v));
        m_active.store(true, std::memory_order_release);
        return true;
    }

    detail::ConfigSlot<T> m_default;
    detail::ConfigSlot<T> m_value;
    std::atomic<bool> m_quiet{false};
    std::atomic<bool> m_showValue{true};
};

// A text-valued entry against a text, byte for byte with its current value
// (the raw text of a shell string), without loading: an entry never read
// compares its default.
inline bool operator==(const ConfigValue<std::string>& entry, const std::string& text) {
    return entry.currentValue() == text;
}
inline bool operator!=(const ConfigValue<std::string>& entry, const std::string& text) {
    return !(entry == text);
}

} // namespace zul
