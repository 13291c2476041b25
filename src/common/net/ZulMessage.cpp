/*
 * Wraps one control message as a JSON object held in m_root. The numeric constructor starts an
 * object holding only the "type" member; the text constructor and parse replace the object with
 * the parsed one, or leave m_root null when the text is not a JSON object. The add methods set
 * members, toString writes the object as JSON text after replacing ill-formed UTF-8 in a copy, and
 * the get methods convert members on demand. On an empty message every method throws through
 * root() or its own null check, except getStringValue, which logs and returns an empty text.
 */
#include "common/net/ZulMessage.h"

#include "common/core/ZulLogger.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>
#include <typeinfo>

namespace zul {

namespace {

std::string quoted(const std::string& key) {
    return "'" + key + "'";
}

// The text of a number without the C locale: optional blanks around it, an
// optional '+', and ',' taken as the decimal point. Only finite values.
bool textToDouble(std::string text, double& value) {
    // from_chars always expects '.', whatever the locale, so "2,5" reads as 2.5 after this
    // replacement.
    std::replace(text.begin(), text.end(), ',', '.');
    const char* first = text.data();
    const char* last = first + text.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (first < last && blank(*first)) {
        ++first;
    }
    while (last > first && blank(last[-1])) {
        --last;
    }
    // from_chars accepts '-' but not '+', so one leading '+' is skipped here; " +2.25 " reads as
    // 2.25.
    if (first < last && *first == '+') {
        ++first;
    }
    double parsed = 0.0;
    auto result = std::from_chars(first, last, parsed);
    // Rejects an empty or all-blank text, a range error such as "1e999", trailing garbage such as
    // "3x", and the "inf" and "nan" that from_chars would accept. On failure, value is left
    // untouched.
    if (first == last || result.ec != std::errc() || result.ptr != last || !std::isfinite(parsed)) {
        return false;
    }
    value = parsed;
    return true;
}

// The length of the well-formed UTF-8 sequence at text[i] (1 to 4), or 0
// when none starts there.
size_t wellFormedLength(const std::string& text, size_t i) {
    // Past the end, at gives 0, which is never in a continuation range, so a sequence cut off at
    // the end of the text yields 0 instead of reading beyond it.
    auto at = [&text](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    auto inRange = [](unsigned c, unsigned low, unsigned high) { return c >= low && c <= high; };
    const unsigned lead = at(i);
    if (lead < 0x80) {
        return 1;
    }
    // Lead bytes 0xC0 and 0xC1 would only start overlong two-byte forms, so they fall through to
    // 0, as do the stray continuation bytes 0x80 to 0xBF.
    if (inRange(lead, 0xC2, 0xDF)) {
        return inRange(at(i + 1), 0x80, 0xBF) ? 2 : 0;
    }
    if (inRange(lead, 0xE0, 0xEF)) {
        // No overlong forms below U+0800, no surrogates.
        const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
        // For example, E0 9F 80 is overlong and ED A0 80 would be the surrogate U+D800; both give
        // 0.
        const unsigned high = lead == 0xED ? 0x9F : 0xBF;
        return inRange(at(i + 1), low, high) && inRange(at(i + 2), 0x80, 0xBF) ? 3 : 0;
    }
    if (inRange(lead, 0xF0, 0xF4)) {
        // No overlong forms below U+10000, nothing above U+10FFFF.
        const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
        // F4 90 80 80 would be above U+10FFFF and gives 0; lead bytes 0xF5 to 0xFF always do.
        const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
        return inRange(at(i + 1), low, high) && inRange(at(i + 2), 0x80, 0xBF) &&
                       inRange(at(i + 3), 0x80, 0xBF)
                   ? 4
                   : 0;
    }
    return 0;
}

// The text with every byte that does not belong to a well-formed UTF-8
// sequence replaced by U+FFFD.
std::string wellFormedUtf8(const std::string& text) {
    std::string out;
    // The eight extra bytes leave room for a few replacements, each of which turns one input byte
    // into three output bytes.
    out.reserve(text.size() + 8);
    size_t i = 0;
    while (i < text.size()) {
        const size_t length = wellFormedLength(text, i);
        if (length == 0) {
            // One U+FFFD per failing byte, and the scan resumes at the next byte. For "\xE2\x82"
            // at the end, E2 fails because its third byte is missing, and then 82 fails as a lead
            // byte, giving two replacement characters.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

// An empty text counts as well-formed.
bool isWellFormedUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const size_t length = wellFormedLength(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

// A string member may hold any bytes, but the JSON library writes only
// well-formed UTF-8 correctly: a broken sequence can swallow the quote
// after it, and the text no longer parses (ours or the peers' parser).
// So names and strings that are not UTF-8 are written from a copy in which
// every such byte is U+FFFD; the message itself keeps what it holds.
bool holdsIllFormedText(const Poco::Dynamic::Var& value);

bool holdsIllFormedText(const Poco::JSON::Object& object) {
    for (const auto& member : object) {
        // Member names are checked as well as values, since the library writes both as JSON
        // strings.
        if (!isWellFormedUtf8(member.first) || holdsIllFormedText(member.second)) {
            return true;
        }
    }
    return false;
}

bool holdsIllFormedText(const Poco::JSON::Array& array) {
    for (const auto& element : array) {
        if (holdsIllFormedText(element)) {
            return true;
        }
    }
    return false;
}

bool holdsIllFormedText(const Poco::Dynamic::Var& value) {
    // Parsed text holds nested objects and arrays as Ptr, while values set by callers may hold
    // them by value, so all four forms are checked. Numbers, booleans and empty values hold no
    // text and give false.
    const std::type_info& type = value.type();
    if (type == typeid(std::string)) {
        return !isWellFormedUtf8(value.extract<std::string>());
    }
    if (type == typeid(Poco::JSON::Object::Ptr)) {
        const Poco::JSON::Object::Ptr& object = value.extract<Poco::JSON::Object::Ptr>();
        return !object.isNull() && holdsIllFormedText(*object);
    }
    if (type == typeid(Poco::JSON::Array::Ptr)) {
        const Poco::JSON::Array::Ptr& array = value.extract<Poco::JSON::Array::Ptr>();
        return !array.isNull() && holdsIllFormedText(*array);
    }
    if (type == typeid(Poco::JSON::Object)) {
        return holdsIllFormedText(value.extract<Poco::JSON::Object>());
    }
    if (type == typeid(Poco::JSON::Array)) {
        return holdsIllFormedText(value.extract<Poco::JSON::Array>());
    }
    return false;
}

Poco::Dynamic::Var repairedText(const Poco::Dynamic::Var& value);

Poco::JSON::Object::Ptr repairedText(const Poco::JSON::Object& object) {
    // The copy is new, so the message's own object is never changed. Two names that differ only in
    // bad bytes, such as "a\xFF" and "a\xFE", repair to the same name, and one replaces the other
    // in the copy.
    Poco::JSON::Object::Ptr copy(new Poco::JSON::Object());
    for (const auto& member : object) {
        copy->set(wellFormedUtf8(member.first), repairedText(member.second));
    }
    return copy;
}

Poco::JSON::Array::Ptr repairedText(const Poco::JSON::Array& array) {
    Poco::JSON::Array::Ptr copy(new Poco::JSON::Array());
    for (const auto& element : array) {
        copy->add(repairedText(element));
    }
    return copy;
}

Poco::Dynamic::Var repairedText(const Poco::Dynamic::Var& value) {
    const std::type_info& type = value.type();
    if (type == typeid(std::string)) {
        return wellFormedUtf8(value.extract<std::string>());
    }
    if (type == typeid(Poco::JSON::Object::Ptr)) {
        const Poco::JSON::Object::Ptr& object = value.extract<Poco::JSON::Object::Ptr>();
        // A null pointer is passed through unchanged, matching holdsIllFormedText, which treats it
        // as holding no text.
        return object.isNull() ? value : Poco::Dynamic::Var(repairedText(*object));
    }
    if (type == typeid(Poco::JSON::Array::Ptr)) {
        const Poco::JSON::Array::Ptr& array = value.extract<Poco::JSON::Array::Ptr>();
        return array.isNull() ? value : Poco::Dynamic::Var(repairedText(*array));
    }
    if (type == typeid(Poco::JSON::Object)) {
        return repairedText(value.extract<Poco::JSON::Object>());
    }
    if (type == typeid(Poco::JSON::Array)) {
        return repairedText(value.extract<Poco::JSON::Array>());
    }
    return value;
}

} // namespace

// The object is created before setType, which reaches it through root().
ZulMessage::ZulMessage(unsigned int type) : m_root(new Poco::JSON::Object()) {
    setType(type);
}

ZulMessage::ZulMessage(std::string text) {
    // The result of parse is dropped, so a failed parse shows only later, when root() throws or
    // getMsgType and getIntValue report an empty message.
    parse(std::move(text));
}

bool ZulMessage::parse(std::string text) {
    // Whatever the text was, a failed parse must not leave the previous
    // content to be read as if it were this text's.
    m_root = nullptr;
    try {
        // The false argument asks the handler not to keep member order, so toString may write
        // members in a different order than they arrived.
        Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
        Poco::Dynamic::Var result = parser.parse(text);
        // A valid JSON text whose top level is not an object, such as "[1]" or "5", is rejected
        // here.
        if (result.type() != typeid(Poco::JSON::Object::Ptr)) {
            ZulLogger::error("ZulMessage: Can't parse message: the JSON text is not an object");
            return false;
        }
        m_root = result.extract<Poco::JSON::Object::Ptr>();
        return true;
    } catch (const Poco::Exception& e) {
        ZulLogger::error("ZulMessage: Can't parse message: " + e.displayText());
    }
    return false;
}

Poco::JSON::Object& ZulMessage::root() {
    // Every adder and most getters go through this check, so an empty message, whether from a
    // failed parse or otherwise, throws NullPointerException instead of being dereferenced.
    if (!m_root) {
        throw Poco::NullPointerException();
    }
    return *m_root;
}

void ZulMessage::setType(unsigned int type) {
    root().set(ZulCSCom::ZUL_MSG_TYPE, static_cast<Poco::UInt32>(type));
}

void ZulMessage::addField(const std::string& key, const std::string& value) {
    root().set(key, value);
}

void ZulMessage::addField(const std::string& key, long long value) {
    // Widening to Int64 keeps any long long. getIntValue reads back only the Int32 range and
    // throws outside it, while getTickValue reads the whole range.
    root().set(key, static_cast<Poco::Int64>(value));
}

void ZulMessage::addFieldDbl(const std::string& key, double value) {
    root().set(key, value);
}

void ZulMessage::addArray(const std::string& key, Poco::SharedPtr<Poco::JSON::Array> array) {
    // The message stores the shared pointer, so later changes the caller makes to the array show
    // up in toString.
    root().set(key, array);
}

std::string ZulMessage::toString() {
    Poco::JSON::Object& object = root();
    std::ostringstream text;
    // The scan runs first so that the common case writes the object itself; the repaired copy is
    // built only when some name or string needs it.
    if (holdsIllFormedText(object)) {
        repairedText(object)->stringify(text, 0, -1);
    } else {
        // 0 and -1 are the library's default indent and step, passed explicitly.
        object.stringify(text, 0, -1);
    }
    return text.str();
}

ZulCSCom::ZulMessageType ZulMessage::getMsgType() {
    if (!m_root) {
        ZulLogger::error("Can't retrieve message type, message empty");
        throw Poco::Exception("Can't retrieve value of 'ZUL_MSG_TYPE'");
    }
    try {
        // The conversion also accepts a numeric string such as "12"; an absent member is an empty
        // Var, whose conversion throws.
        return static_cast<ZulCSCom::ZulMessageType>(
            m_root->get(ZulCSCom::ZUL_MSG_TYPE).convert<Poco::Int32>());
    } catch (const Poco::Exception& e) {
        ZulLogger::error(std::string("Can't retrieve integer value of 'ZUL_MSG_TYPE' received '") + e.what() +
                         "'");
    }
    // Every failure reaches the caller as a plain Poco::Exception with this text, whatever the
    // library threw.
    throw Poco::Exception("Can't retrieve integer value of 'ZUL_MSG_TYPE'");
}

int ZulMessage::getIntValue(std::string key) {
    if (!m_root) {
        ZulLogger::error("Can't retrieve value of " + quoted(key) + ", message empty");
        throw Poco::Exception("Can't retrieve value of " + quoted(key));
    }
    try {
        // An absent member, a non-numeric text and a number outside the Int32 range all end in the
        // same thrown exception after logging.
        return m_root->get(key).convert<Poco::Int32>();
    } catch (const Poco::Exception& e) {
        ZulLogger::error("Can't retrieve integer value of " + quoted(key) + " received '" + e.what() + "'");
    }
    throw Poco::Exception("Can't retrieve integer value of " + quoted(key));
}

bool ZulMessage::getIntBoolValue(std::string key) {
    try {
        // Only exactly 1 is true; 0, 2 and -1 are false, and "1" as text also counts as true.
        // Failures are logged at debug level, not as errors.
        return root().get(key).convert<Poco::Int32>() == 1;
    } catch (const Poco::Exception& e) {
        ZUL_DEBUG("Can't retrieve boolean value of " + quoted(key) + " received '" + e.what() + "'");
    }
    throw Poco::Exception("Can't retrieve boolean value of " + quoted(key));
}

double ZulMessage::getDoubleValue(std::string key) {
    try {
        double value = 0.0;
        // The member is turned into text first, so JSON numbers and numeric strings both pass
        // through the locale-free reader: 2.5 becomes "2.5" and then 2.5. The SyntaxException is
        // caught by the handler just below.
        if (!textToDouble(root().get(key).convert<std::string>(), value)) {
            throw Poco::SyntaxException();
        }
        return value;
    } catch (const Poco::Exception& e) {
        ZUL_DEBUG("Can't retrieve double value of " + quoted(key) + " received '" + e.what() + "'");
    }
    throw Poco::Exception("Can't retrieve double value of " + quoted(key));
}

std::string ZulMessage::getStringValue(std::string key) {
    try {
        // Numbers are converted too, so 5 gives "5".
        return root().get(key).convert<std::string>();
    } catch (const Poco::Exception& e) {
        ZulLogger::error("Can't retrieve string value of " + quoted(key) + " received '" + e.what() + "'");
    }
    // An absent member, an empty message and a real empty string all give the same empty result;
    // check has first when the difference matters.
    return std::string();
}

long long ZulMessage::getTickValue(std::string key) {
    // No handler here: an absent member, a failed conversion or an empty message throws straight
    // to the caller.
    return root().get(key).convert<Poco::Int64>();
}

bool ZulMessage::isNull(std::string key) {
    // The library reports true both for an absent member and for one holding JSON null.
    return root().isNull(key);
}

bool ZulMessage::isNotNull(std::string key) {
    return !isNull(std::move(key));
}

bool ZulMessage::has(std::string key) {
    // This is true even for a member whose value is JSON null.
    return root().has(key);
}

Poco::Dynamic::Var ZulMessage::getVar(std::string key) {
    // An absent member comes back as an empty Var rather than an exception; only an empty message
    // throws here.
    return root().get(key);
}

} // namespace zul
