// Settings that belong to no subsystem's own table: the session cookie
// names, the directory of the optional decoder libraries and the component
// switches of the log.
#pragma once

#include "common/config/ConfigTextValues.h"

#include <string>

namespace zul {

extern ConfigStringValue g_sessionCookieName;     // Client.SessionCookieName, "SID"
extern ConfigStringValue g_httpSessionCookieName; // Client.HTTPSessionCookieName, "httpSID"
// Client.LibAvDirectory: empty means the system's library search path.
extern ConfigStringValue s_libAVDirectory;
extern ConfigStringValue s_zulCompDebugTags; // Client.Debug.ComponentsDebug
extern ConfigStringValue s_zulCompTraceTags; // Client.Debug.ComponentsTrace

// Registers the group, once per process whoever calls first and from
// whichever thread. The native start-up calls it before the decoders
// register, so that a configured library directory counts from the first
// library search.
//
// Until then the component lists accept any text, so a comma list or "ALL"
// in a file reaches the masks at start-up; afterwards they accept only the
// empty text or one component name. A list refused then is still applied
// to the mask by the change callbacks, so the setting's text and the mask
// can disagree.
void registerGlobalVariables();

// The session cookie name for https (secure) or http; registers the group
// on first use.
std::string getCookieName(bool secure);

bool onComponentDebugTagsChanged(const std::string& key, const std::string& value, bool& first, bool& second);
bool onComponentTraceTagsChanged(const std::string& key, const std::string& value, bool& first, bool& second);

} // namespace zul
