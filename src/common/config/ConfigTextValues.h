// Text, password and tri-state settings.
//
// Values are read from the configuration files as they stand: no ${...}
// reference is expanded (a password may contain one). Text and tri-state
// values lose the blanks and line breaks around them, as a pretty-printed
// file holds them; a password is taken exactly as written.
#pragma once

#include "common/config/ConfigEntry.h"

#include <list>
#include <string>

namespace zul {

class ConfigStringValue : public ConfigValue<std::string> {
public:
    // An empty list of allowed values accepts any text.
    ConfigStringValue(std::string key, std::string defaultValue, std::list<std::string> allowedValues,
                      unsigned flags, uint64_t componentMask);

    std::string configValue() override;
    std::string defaultValueStr() override;
    bool hasAllowedValues() override;
    std::list<std::string> allowedValues() override;
    std::string value() override;
    // Accepts one of the allowed values (exact comparison); a refused text
    // keeps the value with the "Keeping value" warning.
    bool setString(std::string text) override;
    std::string loadConfig() override;
    bool checkNewValue(std::string v) override;
    bool set(std::string v) override;
    // setString without the change line (the illegal-value warning stays).
    virtual bool setQuiet(std::string v);

    // Replaces the allowed values; the current value is not checked again.
    void setAllowedValues(std::list<std::string> values);

protected:
    // Whether text read from a file loses its surrounding blanks.
    virtual bool trimsFileText() const { return true; }
    // The change line of a text entry: the new text, or "set" for an entry
    // that hides its value.
    void logTextChange(const std::string& newText, bool traceTier) const;

    std::list<std::string> m_allowedValues; // guarded by the registry mutex
};

// A secret: its changes are logged without the value, and listings show
// MASKED_VALUE in its place.
class ConfigPasswordValue : public ConfigStringValue {
public:
    ConfigPasswordValue(std::string key, std::string defaultValue, unsigned flags, uint64_t componentMask);

    bool setString(std::string text) override;
    std::string loadConfig() override;
    bool isSecret() const override { return true; }

protected:
    bool trimsFileText() const override { return false; }
};

// True, false or undefined, kept as text. "true"/"1"/"ON"... and
// "false"/"0"/"OFF"... define it; "default", "auto", "undef", "undefined",
// "UNDEF" and "UNDEFINED" make it undefined; any other text is accepted and
// changes nothing.
class ConfigTriStateBoolValue : public ConfigStringValue {
public:
    ConfigTriStateBoolValue(std::string key, std::string defaultValue, std::list<std::string> allowedValues,
                            unsigned flags, uint64_t componentMask);

    int valueKind() override;
    bool setString(std::string text) override;
    bool checkNewValue(std::string v) override;
    using ConfigStringValue::set;
    // Without it a text literal would pick set(bool).
    bool set(const char* v) { return setString(v); }
    bool set(bool b);

    bool isDefined() const { return m_defined.load(std::memory_order_acquire); }
    bool stateValue() const { return m_stateValue.load(std::memory_order_acquire); }

protected:
    // The tri-state check on its working copy of the text: updates the
    // state and answers the text that stands for it.
    std::string checkState(std::string w);
    // checkState, then the change line and m_atDefault; answers the text.
    std::string checkAndAnnounce(std::string v);

    std::atomic<bool> m_defined{false};
    std::atomic<bool> m_stateValue{false};
};

} // namespace zul
