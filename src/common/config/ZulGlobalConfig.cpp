/*
 * Defines the shared client settings declared in the header and registers them, in a fixed order,
 * behind one once_flag. Registration first does the cookie names and the library directory, and
 * logs a debug line for a cookie name that differs from its built-in default. It then limits both
 * component-list settings to the tokens ZulCompToken offers, and registers them with change
 * callbacks that write the text and load the matching codes into the logger's debug or trace mask.
 */
#include "common/config/ZulGlobalConfig.h"

#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"

#include <mutex>

namespace zul {

ConfigStringValue g_sessionCookieName("Client.SessionCookieName", "SID", {}, 1, ZUL_COMP_NET);
ConfigStringValue g_httpSessionCookieName("Client.HTTPSessionCookieName", "httpSID", {}, 1, ZUL_COMP_NET);
ConfigStringValue s_libAVDirectory("Client.LibAvDirectory", "", {}, 1, ZUL_COMP_DECODER);
ConfigStringValue s_zulCompDebugTags("Client.Debug.ComponentsDebug", "", {}, 6, ZUL_COMP_OTHER);
ConfigStringValue s_zulCompTraceTags("Client.Debug.ComponentsTrace", "", {}, 6, ZUL_COMP_OTHER);

namespace {

std::once_flag s_globalsRegistered;

void reportCookieName(ConfigStringValue& entry, const char* builtIn) {
    std::string name = entry.value();
    if (name != builtIn) {
        ZulLogger::debugTagged(ZUL_COMP_CONF, "Cookie name changed: " + name);
    }
}

void registerOnce() {
    ensureRegistered(g_sessionCookieName, 2);
    ensureRegistered(s_libAVDirectory, 2);
    reportCookieName(g_sessionCookieName, "SID");
    ensureRegistered(g_httpSessionCookieName, 2);
    reportCookieName(g_httpSessionCookieName, "httpSID");
    // The allowed values are set before registration, so the limit applies to every later change
    // and not to text read earlier.
    s_zulCompTraceTags.setAllowedValues(ZulCompToken::getConfigTokens());
    s_zulCompDebugTags.setAllowedValues(ZulCompToken::getConfigTokens());
    ensureRegistered(s_zulCompTraceTags, 2, &onComponentTraceTagsChanged);
    ensureRegistered(s_zulCompDebugTags, 2, &onComponentDebugTagsChanged);
}

} // namespace

void registerGlobalVariables() {
    std::call_once(s_globalsRegistered, registerOnce);
}

std::string getCookieName(bool secure) {
    registerGlobalVariables();
    // With nothing configured, true gives "SID" and false gives "httpSID".
    return secure ? g_sessionCookieName.value() : g_httpSessionCookieName.value();
}

namespace {

// The entry may refuse the text (a list, once the allowed values are set);
// the mask takes it all the same.
bool applyComponentList(ConfigStringValue& entry, std::atomic<uint64_t>& mask, const std::string& value,
                        bool& first, bool& second) {
    // Both flags end false and the result is true on every call, whether or not setString keeps
    // the text.
    first = false;
    second = false;
    entry.setString(value);
    // The mask is rebuilt from the whole raw text, so it can hold several components even when the
    // entry keeps a single name.
    mask.store(ZulCompToken::lookupCodes(value));
    return true;
}

} // namespace

bool onComponentDebugTagsChanged(const std::string&, const std::string& value, bool& first, bool& second) {
    return applyComponentList(s_zulCompDebugTags, ZulLogger::m_featureDebug, value, first, second);
}

bool onComponentTraceTagsChanged(const std::string&, const std::string& value, bool& first, bool& second) {
    return applyComponentList(s_zulCompTraceTags, ZulLogger::m_featureTrace, value, first, second);
}

} // namespace zul
