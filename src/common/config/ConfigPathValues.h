// Settings that hold paths.
//
// Shell strings keep the text as written, with ${NAME} references, and hand
// out the expanded text (value); a shell path is a directory, stored
// expanded with a trailing "/". File paths resolve a relative name against a
// base directory and store the resolved path; they give the name back
// relative to that directory when they are written to a file.
#pragma once

#include "common/config/ConfigEntry.h"

#include <string>

namespace zul {

class ConfigShellStringValue : public ConfigValue<std::string> {
public:
    ConfigShellStringValue(std::string key, std::string defaultValue, unsigned flags, uint64_t componentMask);

    // The raw text, references unexpanded.
    std::string configValue() override;
    std::string defaultValueStr() override;
    // The expanded text; expanded once and kept.
    std::string value() override;
    std::string displayValue() override;
    bool setString(std::string text) override;
    std::string loadConfig() override;
    // Compares the expanded candidate with the expanded default; accepts
    // every text.
    bool checkNewValue(std::string v) override;
    bool set(std::string v) override;
    // set(v), then v becomes the default; the value stays as set stored it.
    bool setWithDefault(std::string v) override;
    // Stores the raw text and its expansion; always true for these kinds.
    virtual bool setAndValidate(std::string v);

protected:
    // What a stored text means: the text expanded and cleaned as a path.
    virtual std::string expand(const std::string& text) const;

    // Both guarded by the registry mutex.
    std::string m_expandedDefault;
    std::string m_expandedValue;
    bool m_expandedDefaultValid = false;
    bool m_expandedValueValid = false;
};

class ConfigShellPathValue : public ConfigShellStringValue {
public:
    ConfigShellPathValue(std::string key, std::string defaultValue, unsigned flags, uint64_t componentMask);

    // The directory shortened relative to the working directory. The
    // configuration writer writes configValue (the absolute directory), which
    // reads back the same whatever the working directory is then.
    std::string configFileValue() override;
    bool setAndValidate(std::string v) override;

protected:
    // Expanded, "." for an empty text, always ending with "/".
    std::string expand(const std::string& text) const override;
};

class ConfigFilePathValue : public ConfigValue<std::string> {
public:
    ConfigFilePathValue(std::string key, std::string defaultValue, unsigned flags, uint64_t componentMask);

    // The stored path relative to the base directory when it lies below it.
    std::string configValue() override;
    std::string defaultValueStr() override;
    // The resolved path.
    std::string value() override;
    // Resolves the text against the base directory and stores the result;
    // accepts every text.
    bool setString(std::string text) override;
    std::string loadConfig() override;
    bool checkNewValue(std::string v) override;
    bool set(std::string v) override;
    bool setWithDefault(std::string v) override;
    void writeToConfig() override;

    // The last component of the stored path; empty when it ends with "/".
    std::string fileName();
    // The directory a relative name is resolved against, ending with "/".
    virtual std::string baseDir(std::string name);

protected:
    std::string resolve(const std::string& text);
};

// Resolved against the program directory, like the plain kind.
class ConfigRunPathValue : public ConfigFilePathValue {
public:
    using ConfigFilePathValue::ConfigFilePathValue;
    std::string baseDir(std::string name) override;
};

// Resolved against the configuration directory.
class ConfigConfPathValue : public ConfigFilePathValue {
public:
    using ConfigFilePathValue::ConfigFilePathValue;
    std::string baseDir(std::string name) override;
};

// Resolved against the first directory that holds the named file: the
// configuration directory, the working directory, the program directory,
// then the parent of the working directory. No setting uses this kind. The
// working directory and its parent are searched too, so it must never hold
// the path of anything that is executed or trusted: a file planted there
// would be picked up.
class ConfigCheckedPathValue : public ConfigFilePathValue {
public:
    using ConfigFilePathValue::ConfigFilePathValue;
    std::string baseDir(std::string name) override;
};

} // namespace zul
