// Checks of text that reaches USB forwarding from outside the process
// (device lists of the helper, requests of the web client). The rule is
// fixed rather than taken from the C locale: the Qt application object
// changes the locale after start-up, and the same device name must be
// judged the same way before and after.
#include "common/core/ZulLogger.h"
#include "common/virtualhere/VHSupport.h"

namespace zul {

namespace {

constexpr size_t kMaxTextLength = 3072;
constexpr size_t kMaxCommandLength = 32;

const char* kindLabel(int kind) {
    switch (kind) {
    case VH_STR_COMMAND:
        return "command";
    case VH_STR_DEV_ADDRESS:
        return "dev-address";
    case VH_STR_PRODUCT_ID:
        return "product-id";
    case VH_STR_VENDOR_ID:
        return "vendor-id";
    case VH_STR_DEV_PATH:
        return "dev-path";
    case VH_STR_PRETTY_NAME:
        return "usb-pretty-name";
    case VH_STR_CONN_ID:
        return "conn-id";
    case VH_STR_CLIENT_IP:
        return "client-ip";
    case VH_STR_DISCONNECT_REASON:
        return "disconnect-reason";
    case VH_STR_SERVER_NAME:
        return "server-name";
    default:
        return "unspecified";
    }
}

bool isAsciiLetter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The well-formed UTF-8 sequence that starts at text[i]: its length and
// code point; 0 when the bytes there are not one (stray continuation byte,
// overlong form, surrogate, beyond U+10FFFF, cut short).
size_t utf8Sequence(const std::string& text, size_t i, unsigned long& codePoint) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length;
    unsigned long minimum;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        minimum = 0x80;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        minimum = 0x800;
        codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        minimum = 0x10000;
        codePoint = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() - i < length) {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        const unsigned char c = static_cast<unsigned char>(text[i + k]);
        if (!isContinuation(c)) {
            return 0;
        }
        codePoint = (codePoint << 6) | (c & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// The length of the printable character at text[i], 0 when there is none.
// skip receives how many bytes a stripper drops instead: a whole
// well-formed sequence of a control character, else one byte.
size_t printableAt(const std::string& text, size_t i, size_t& skip) {
    unsigned long codePoint = 0;
    size_t length = utf8Sequence(text, i, codePoint);
    skip = length == 0 ? 1 : length;
    if (length == 1) {
        return codePoint >= 0x20 && codePoint <= 0x7E ? 1 : 0;
    }
    return length > 1 && codePoint >= 0xA0 ? length : 0;
}

} // namespace

bool invalidChar(char c) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x80) {
        return b < 0x20 || b == 0x7F;
    }
    return b == 0xC0 || b == 0xC1 || b >= 0xF5;
}

bool isValidVHString(const std::string& text, int kind) {
    const size_t n = text.size();
    if (n > kMaxTextLength) {
        ZulLogger::error("Rejecting potentially corrupted input, length " + std::to_string(n) +
                         ", argument: " + kindLabel(kind));
        return false;
    }
    if (kind == VH_STR_COMMAND) {
        if (n > kMaxCommandLength) {
            ZulLogger::error("Rejecting potentially corrupted input, command length suspicious: " +
                             std::to_string(n) + " bytes.");
            return false;
        }
        for (size_t i = 0; i < n; ++i) {
            if (!isAsciiLetter(static_cast<unsigned char>(text[i]))) {
                ZulLogger::error("Rejecting potentially corrupted input, command at postion " +
                                 std::to_string(i) + " not an alphabetic letter.");
                return false;
            }
        }
        return true;
    }
    size_t i = 0;
    while (i < n) {
        size_t skip = 0;
        size_t length = printableAt(text, i, skip);
        if (length == 0) {
            ZulLogger::error("Rejecting potentially corrupted input, invalid character at postion " +
                             std::to_string(i) + ", argument: " + kindLabel(kind));
            return false;
        }
        i += length;
    }
    return true;
}

void stripUnicode(std::string& text) {
    std::string kept;
    kept.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t skip = 0;
        size_t length = printableAt(text, i, skip);
        if (length > 0) {
            kept.append(text, i, length);
            i += length;
        } else {
            i += skip;
        }
    }
    text.swap(kept);
}

} // namespace zul
