/*
 * Implements the base configuration entry: splitting the dotted key into components and a section,
 * the default answers of the virtual queries, masking of secret values, and the read helpers the
 * value kinds build on. Reading goes through selectReadKey, then readRawText, then readRawTextOr
 * or readExpandedText. Each step answers false or a fallback, rather than throwing, when there is
 * no configuration object, no element, or the library raises an exception. writeToConfig, refresh
 * and the destructor go through ZulBaseConfig's registry. The warn and change-line helpers produce
 * fixed log texts.
 */
#include "common/config/ConfigEntry.h"

#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"

#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Util/LayeredConfiguration.h>

namespace zul {

// logValue and logDefaultValue show this text for secret entries, so a password never appears in a
// log line.
const char* const ConfigEntry::MASKED_VALUE = "set";

// "Client.OpenGL.VShaderRGB" gives the components Client, OpenGL and VShaderRGB, a count of 3 and
// the section "Client.OpenGL". A key without a dot gives one component and an empty section.
ConfigEntry::ConfigEntry(std::string key, unsigned flags, uint64_t componentMask)
    : m_keyComponentCount(0), m_componentMask(componentMask), m_name(std::move(key)), m_flags(flags) {
    // Empty pieces are kept: "a..b" has an empty component between the dots.
    Poco::StringTokenizer tokens(m_name, ".");
    for (const std::string& token : tokens) {
        m_keyComponents.push_back(token);
    }
    m_keyComponentCount = static_cast<int>(m_keyComponents.size());
    // The loop stops before the last component, so the section joins every component except the
    // final one.
    for (int i = 0; i + 1 < m_keyComponentCount; ++i) {
        if (i > 0) {
            m_section += ".";
        }
        m_section += m_keyComponents[static_cast<size_t>(i)];
    }
}

ConfigEntry::~ConfigEntry() {
    // An entry built at run time may go before the process ends; the
    // registry must not keep a pointer to it.
    if (m_registered.load(std::memory_order_acquire)) {
        ZulBaseConfig::forgetConfigEntry(this);
    }
}

// These are the answers of a plain text entry with no range and no allowed values; the numeric and
// boolean kinds override them.
int ConfigEntry::valueKind() {
    return KIND_TEXT;
}
bool ConfigEntry::hasRange() {
    return false;
}
int ConfigEntry::minValue() {
    return NO_BOUND;
}
int ConfigEntry::maxValue() {
    return NO_BOUND;
}
bool ConfigEntry::hasAllowedValues() {
    return false;
}
std::list<std::string> ConfigEntry::allowedValues() {
    return {};
}
std::string ConfigEntry::configFileValue() {
    return configValue();
}
std::string ConfigEntry::displayValue() {
    return value();
}

// The secret check comes first, so a password's value() is never called to build a log text.
std::string ConfigEntry::logValue() {
    return isSecret() ? std::string(MASKED_VALUE) : value();
}

std::string ConfigEntry::logDefaultValue() {
    return isSecret() ? std::string(MASKED_VALUE) : defaultValueStr();
}

const std::string& ConfigEntry::lastKeyComponent() const {
    // The function returns a reference, so it needs a static string that stays valid when there
    // are no components.
    static const std::string empty;
    return m_keyComponents.empty() ? empty : m_keyComponents.back();
}

void ConfigEntry::writeToConfig() {
    ZulScopedLock lock(&ZulBaseConfig::registryMutex());
    // The entry is marked active even when no configuration object exists yet and nothing gets
    // stored.
    m_active.store(true, std::memory_order_release);
    ZulBaseConfig* config = ZulBaseConfig::m_baseConfig.load(std::memory_order_acquire);
    if (config == nullptr) {
        return;
    }
    try {
        // value() never loads, so this stores the current value even when the entry was never
        // read.
        config->layeredConfig().setString(m_name, value());
    } catch (const Poco::Exception& e) {
        // Without a writeable layer the library refuses to store the value.
        ZulLogger::warning("Can't store config setting " + m_name + ": " + e.displayText());
    }
}

bool ConfigEntry::inConfigSet() {
    if (!m_active.load(std::memory_order_acquire)) {
        return false;
    }
    // Only elements that this system reads count: an element marked for
    // another system does not put the setting into the configuration.
    return ZulBaseConfig::hasForOS(m_name);
}

bool ConfigEntry::refresh() {
    if (!m_registered.load(std::memory_order_acquire)) {
        return false;
    }
    // An unregistered entry answers false without consulting the configuration.
    return ZulBaseConfig::refreshEntry(m_name);
}

bool ConfigEntry::configAvailable() {
    return ZulBaseConfig::m_baseConfig.load(std::memory_order_acquire) != nullptr;
}

std::string ConfigEntry::trimBlanks(const std::string& text) {
    // The library's ASCII blanks are exactly these six characters, whatever
    // the locale.
    return Poco::trim(text);
}

bool ConfigEntry::selectReadKey(std::string& readKey) const {
    ZulBaseConfig* config = ZulBaseConfig::m_baseConfig.load(std::memory_order_acquire);
    if (config == nullptr) {
        return false;
    }
    std::string key = m_name;
    // When the key is unknown, it is replaced by the name getCurrentConfigKeyName answers. The
    // found flag is ignored, and the lookups below use that name either way.
    if (!ZulBaseConfig::has(key)) {
        bool found = false;
        key = ZulBaseConfig::getCurrentConfigKeyName(key, found);
    }
    try {
        Poco::Util::LayeredConfiguration& layered = config->layeredConfig();
        std::string osKey = key + ZulBaseConfig::getOSSelector();
        // The element for this system wins over the one marked "[@OS=]"; with neither present the
        // entry counts as absent.
        if (layered.has(osKey)) {
            readKey = osKey;
            return true;
        }
        std::string plainKey = key + "[@OS=]";
        if (layered.has(plainKey)) {
            readKey = plainKey;
            return true;
        }
    } catch (const Poco::Exception& e) {
        ZulLogger::warning("Can't look up config setting " + m_name + ": " + e.displayText());
    }
    return false;
}

bool ConfigEntry::readRawText(std::string& text) const {
    std::string readKey;
    if (!selectReadKey(readKey)) {
        return false;
    }
    try {
        // getRawString leaves ${...} references as written; readExpandedText expands them
        // separately.
        text = ZulBaseConfig::m_baseConfig.load(std::memory_order_acquire)
                   ->layeredConfig()
                   .getRawString(readKey);
        return true;
    } catch (const Poco::Exception& e) {
        ZulLogger::warning("Can't read config setting " + m_name + ": " + e.displayText());
        return false;
    }
}

std::string ConfigEntry::readRawTextOr(const std::string& fallback, bool trim) const {
    std::string text;
    if (!readRawText(text)) {
        return fallback;
    }
    // The fallback is returned as given and is never trimmed.
    return trim ? trimBlanks(text) : text;
}

bool ConfigEntry::readExpandedText(std::string& text, std::string& rawText, bool& expandFailed) const {
    // The flag is reset first so that it is valid on every return path, including when the element
    // is absent.
    expandFailed = false;
    if (!readRawText(rawText)) {
        return false;
    }
    try {
        text = ZulBaseConfig::m_baseConfig.load(std::memory_order_acquire)->layeredConfig().expand(rawText);
    } catch (const Poco::Exception&) {
        // A reference to itself: the text cannot be used.
        expandFailed = true;
        text = rawText;
    }
    return true;
}

bool ConfigEntry::changeLineWanted(bool traceTier) const {
    return traceTier ? ZulLogger::traceTaggedOn(ZUL_COMP_CONF) : ZulLogger::debugTaggedOn(ZUL_COMP_CONF);
}

void ConfigEntry::logChangeLine(const std::string& tail, bool traceTier) const {
    // Returning before the line is built saves the string work when the tier is off.
    if (!changeLineWanted(traceTier)) {
        return;
    }
    // An unregistered entry with the key "Client.KioskMode.Enabled" and the tail "true" logs
    // "Dynamic value 'Client.KioskMode.Enabled' => true".
    std::string line =
        std::string(m_registered.load(std::memory_order_acquire) ? "Configuration" : "Dynamic") + " value '" +
        m_name + "' => " + tail;
    if (traceTier) {
        ZulLogger::traceTagged(ZUL_COMP_CONF, line);
    } else {
        ZulLogger::debugTagged(ZUL_COMP_CONF, line);
    }
}

// The two spaces before "Using" and "Keeping" are part of the fixed warning texts.
void ConfigEntry::warnUsingDefault(const std::string& valueText, const std::string& defaultText) const {
    ZulLogger::warning("Illegal value '" + valueText + "' for config setting " + m_name +
                       ".  Using default value '" + defaultText + "'");
}

void ConfigEntry::warnKeeping(const std::string& valueText, const std::string& currentText) const {
    ZulLogger::warning("Illegal value '" + valueText + "' for config setting " + m_name +
                       ".  Keeping value '" + currentText + "'");
}

void ConfigEntry::warnNumberSyntax(const std::string& valueText, const std::string& currentText) const {
    ZulLogger::warning("Illegal number syntax in value '" + valueText + "' for config setting " + m_name +
                       ".  Keeping value '" + currentText + "'");
}

void ConfigEntry::warnTooLow(const std::string& valueText) const {
    // Only the last key component is named: for "Client.OpenGL.VShaderRGB" the line begins
    // "VShaderRGB value".
    ZulLogger::warning(lastKeyComponent() + " value '" + valueText + "' is set too low.");
}

void ConfigEntry::warnTooHigh(const std::string& valueText) const {
    ZulLogger::warning(lastKeyComponent() + " value '" + valueText + "' is set too high.");
}

void ConfigEntry::warnEarlyRead() {
    // An entry read this early would keep its built-in value for the whole
    // run if it were marked loaded; it is not, and the first read after the
    // configuration exists reads the files.
    if (!m_earlyReadWarned.exchange(true)) {
        ZulLogger::warning("Config setting " + m_name +
                           " read before the configuration was loaded.  Using value '" + logValue() + "'");
    }
}

} // namespace zul
