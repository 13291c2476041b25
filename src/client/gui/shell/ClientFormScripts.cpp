/*
 * Builds the JavaScript snippets that set a form element's value (optionally moving the focus on)
 * or click an element, finding it by id or by the first element of a name. Names go through
 * formScriptEscapeName and values through formScriptEscapeValue before they are placed inside
 * single-quoted literals. The helpers lookup, exists and element build the lookup expression, so
 * every script runs its action only after an existence test on the same expression.
 */
#include "client/gui/shell/ClientFormScripts.h"

#include <cstdio>

std::string formScriptEscapeName(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Only quote and backslash get a backslash: "a'b" becomes "a\'b".
        if (c == '\'' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::string formScriptEscapeValue(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Indexed rather than range-based, so the U+2028/U+2029 branch can step over the two bytes it
    // has consumed.
    for (size_t i = 0; i < text.size(); ++i) {
        // Unsigned, so UTF-8 bytes compare as 0x80 to 0xFF and not as negative chars.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '\'':
            out += "\\'";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        default:
            break;
        }
        // Other control bytes become \xNN with upper-case hex digits, e.g. tab (0x09) gives
        // "\x09"; the 8-byte buffer holds those four characters and the terminator.
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
            continue;
        }
        // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end a line inside a
        // script, and with it the literal.
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            // Together with the loop's ++i, this moves past all three bytes of the sequence.
            i += 2;
            continue;
        }
        out += static_cast<char>(c);
    }
    return out;
}

namespace {

std::string lookup(bool byName, const std::string& escaped) {
    return byName ? "document.getElementsByName('" + escaped + "')"
                  : "document.getElementById('" + escaped + "')";
}

// getElementsByName yields a collection, so existence means a non-zero length; getElementById
// yields the element or null, which the if treats as false.
std::string exists(bool byName, const std::string& escaped) {
    return byName ? lookup(true, escaped) + ".length > 0" : lookup(false, escaped);
}

std::string element(bool byName, const std::string& escaped) {
    return byName ? lookup(true, escaped) + "[0]" : lookup(false, escaped);
}

} // namespace

std::string formValueScript(bool byName, const std::string& name, const std::string& value,
                            const std::string& focus) {
    const std::string escaped = formScriptEscapeName(name);
    // With byName and name "user": "if (document.getElementsByName('user').length > 0) {
    // document.getElementsByName('user')[0].value = '…';".
    std::string script = "if (" + exists(byName, escaped) + ") { " + element(byName, escaped) + ".value = '" +
                         formScriptEscapeValue(value) + "';";
    // The focus element is not tested for existence; the lookup is by the same method as the field
    // itself.
    if (!focus.empty()) {
        script += "  " + element(byName, formScriptEscapeName(focus)) + ".focus();";
    }
    return script + "}";
}

std::string formSubmitScript(bool byName, const std::string& name) {
    const std::string escaped = formScriptEscapeName(name);
    return "if (" + exists(byName, escaped) + ") { " + element(byName, escaped) + ".click(); }";
}
