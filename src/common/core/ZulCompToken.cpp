/*
 * Converts between component bits and names through one table that ends with a zero bit. All three
 * functions walk it in table order: one names the set bits of a mask, one builds a mask from a
 * comma list, and one lists the allowed values of the component settings.
 */
#include "common/core/ZulCompToken.h"

#include "common/core/ZulLogger.h"

#include <Poco/StringTokenizer.h>

namespace zul {

// "KISOK" is spelled as the configuration texts spell it.
const ZulTokenEntry s_ZulTokenEntries[] = {{ZUL_COMP_BROKER, "BROKER"},
                                           {ZUL_COMP_COPY, "COPY"},
                                           {ZUL_COMP_PASTE, "PASTE"},
                                           {ZUL_COMP_VH, "VH"},
                                           {ZUL_COMP_LOSSLESS, "LOSSLESS"},
                                           {ZUL_COMP_QOS, "QOS"},
                                           {ZUL_COMP_DECODER, "DECODER"},
                                           {ZUL_COMP_KISOK, "KISOK"},
                                           {ZUL_COMP_AUTH, "AUTH"},
                                           {ZUL_COMP_CONF, "CONF"},
                                           {ZUL_COMP_KB, "KB"},
                                           {ZUL_COMP_SMGNT, "SMGNT"},
                                           {ZUL_COMP_SSL, "SSL"},
                                           {ZUL_COMP_NET, "NET"},
                                           {ZUL_COMP_OTHER, "OTHER"},
                                           {ZUL_COMP_QTGUI, "QTGUI"},
                                           {ZUL_COMP_JS, "JS"},
                                           {0, ""}};

std::string ZulCompToken::lookupNames(uint64_t mask, bool trace) {
    // Only bits that are also on in the logger's current trace or debug feature mask are named.
    // For example, mask COPY|VH with debug mask VH gives "VH".
    uint64_t selected = mask & (trace ? ZulLogger::m_featureTrace.load(std::memory_order_relaxed)
                                      : ZulLogger::m_featureDebug.load(std::memory_order_relaxed));
    std::string names;
    for (const ZulTokenEntry* e = s_ZulTokenEntries; e->bit != 0; ++e) {
        if ((selected & e->bit) != 0) {
            if (!names.empty()) {
                names += ",";
            }
            names += e->name;
        }
    }
    return names;
}

uint64_t ZulCompToken::lookupCodes(std::string list) {
    // Only the exact text ALL gives every bit, including bits that have no table entry. "ALL,COPY"
    // is split into tokens instead, and ALL matches no entry there.
    if (list == "ALL") {
        return ~uint64_t{0};
    }
    uint64_t result = 0;
    // Tokens are trimmed and empty ones are skipped, so " COPY,,VH " gives 0x2|0x8 = 0xA. Unknown
    // names add nothing.
    Poco::StringTokenizer tokens(list, ",",
                                 Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    for (const std::string& token : tokens) {
        for (const ZulTokenEntry* e = s_ZulTokenEntries; e->bit != 0; ++e) {
            if (token == e->name) {
                result |= e->bit;
                break;
            }
        }
    }
    return result;
}

std::list<std::string> ZulCompToken::getConfigTokens() {
    // The list starts with an empty entry ahead of the names, so an empty setting counts as an
    // allowed value.
    std::list<std::string> tokens{""};
    for (const ZulTokenEntry* e = s_ZulTokenEntries; e->bit != 0; ++e) {
        tokens.emplace_back(e->name);
    }
    return tokens;
}

} // namespace zul
