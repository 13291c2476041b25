// Component bits that select extra debug and trace lines of one feature, and
// the conversions between masks and component names.
#pragma once

#include <cstdint>
#include <list>
#include <string>

namespace zul {

enum ZulComponent : uint64_t {
    ZUL_COMP_BROKER = 0x1,
    ZUL_COMP_COPY = 0x2,
    ZUL_COMP_PASTE = 0x4,
    ZUL_COMP_VH = 0x8,
    ZUL_COMP_LOSSLESS = 0x10,
    ZUL_COMP_QOS = 0x20,
    ZUL_COMP_DECODER = 0x40,
    ZUL_COMP_KISOK = 0x80,
    ZUL_COMP_AUTH = 0x100000000ULL,
    ZUL_COMP_CONF = 0x200000000ULL,
    ZUL_COMP_KB = 0x400000000ULL,
    ZUL_COMP_NET = 0x800000000ULL,
    ZUL_COMP_SMGNT = 0x1000000000ULL,
    ZUL_COMP_SSL = 0x2000000000ULL,
    ZUL_COMP_OTHER = 0x4000000000ULL,
    ZUL_COMP_QTGUI = 0x40000000000ULL,
    ZUL_COMP_JS = 0x80000000000ULL
};

struct ZulTokenEntry {
    uint64_t bit;
    const char* name;
};

// Table order, not bit order; ends with {0, ""}.
extern const ZulTokenEntry s_ZulTokenEntries[];

class ZulCompToken {
public:
    ZulCompToken() = delete;

    // Names of the bits of mask also selected in the trace (or debug) mask,
    // in table order, joined by ",".
    static std::string lookupNames(uint64_t mask, bool trace);
    // Mask of a comma list of names; exactly "ALL" gives every bit.
    static uint64_t lookupCodes(std::string list);
    // "" followed by every name in table order: the allowed values of the
    // component settings.
    static std::list<std::string> getConfigTokens();
};

} // namespace zul
