#include "common/net/ZulMessage.h"

#include "common/core/ZulLogger.h"

#include <Poco/Exception.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

namespace zul {

namespace {

std::string quoted(const std::string& key) {
    return "'" + key + "'";
}

// The text of a number without the C locale: optional blanks around it, an
// optional '+', and ',' taken as the decimal point. Only finite values.
bool textToDouble(std::string text, double& value) {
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
    if (first < last && *first == '+') {
        ++first;
    }
    double parsed = 0.0;
    auto result = std::from_chars(first, last, parsed);
    if (first == last || result.ec != std::errc() || result.ptr != last || !std::isfinite(parsed)) {
        return false;
    }
    value = parsed;
    return true;
}

} // namespace

ZulMessage::ZulMessage(unsigned int type) : m_root(new Poco::JSON::Object()) {
    setType(type);
}

ZulMessage::ZulMessage(std::string text) {
    parse(std::move(text));
}

bool ZulMessage::parse(std::string text) {
    // Whatever the text was, a failed parse must not leave the previous
    // content to be read as if it were this text's.
    m_root = nullptr;
    try {
        Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
        Poco::Dynamic::Var result = parser.parse(text);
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
    root().set(key, static_cast<Poco::Int64>(value));
}

void ZulMessage::addFieldDbl(const std::string& key, double value) {
    root().set(key, value);
}

void ZulMessage::addArray(const std::string& key, Poco::SharedPtr<Poco::JSON::Array> array) {
    root().set(key, array);
}

std::string ZulMessage::toString() {
    Poco::JSON::Object& object = root();
    std::ostringstream text;
    object.stringify(text, 0, -1);
    return text.str();
}

ZulCSCom::ZulMessageType ZulMessage::getMsgType() {
    if (!m_root) {
        ZulLogger::error("Can't retrieve message type, message empty");
        throw Poco::Exception("Can't retrieve value of 'ZUL_MSG_TYPE'");
    }
    try {
        return static_cast<ZulCSCom::ZulMessageType>(
            m_root->get(ZulCSCom::ZUL_MSG_TYPE).convert<Poco::Int32>());
    } catch (const Poco::Exception& e) {
        ZulLogger::error(std::string("Can't retrieve integer value of 'ZUL_MSG_TYPE' received '") + e.what() +
                         "'");
    }
    throw Poco::Exception("Can't retrieve integer value of 'ZUL_MSG_TYPE'");
}

int ZulMessage::getIntValue(std::string key) {
    if (!m_root) {
        ZulLogger::error("Can't retrieve value of " + quoted(key) + ", message empty");
        throw Poco::Exception("Can't retrieve value of " + quoted(key));
    }
    try {
        return m_root->get(key).convert<Poco::Int32>();
    } catch (const Poco::Exception& e) {
        ZulLogger::error("Can't retrieve integer value of " + quoted(key) + " received '" + e.what() + "'");
    }
    throw Poco::Exception("Can't retrieve integer value of " + quoted(key));
}

bool ZulMessage::getIntBoolValue(std::string key) {
    try {
        return root().get(key).convert<Poco::Int32>() == 1;
    } catch (const Poco::Exception& e) {
        ZUL_DEBUG("Can't retrieve boolean value of " + quoted(key) + " received '" + e.what() + "'");
    }
    throw Poco::Exception("Can't retrieve boolean value of " + quoted(key));
}

double ZulMessage::getDoubleValue(std::string key) {
    try {
        double value = 0.0;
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
        return root().get(key).convert<std::string>();
    } catch (const Poco::Exception& e) {
        ZulLogger::error("Can't retrieve string value of " + quoted(key) + " received '" + e.what() + "'");
    }
    return std::string();
}

long long ZulMessage::getTickValue(std::string key) {
    return root().get(key).convert<Poco::Int64>();
}

bool ZulMessage::isNull(std::string key) {
    return root().isNull(key);
}

bool ZulMessage::isNotNull(std::string key) {
    return !isNull(std::move(key));
}

bool ZulMessage::has(std::string key) {
    return root().has(key);
}

Poco::Dynamic::Var ZulMessage::getVar(std::string key) {
    return root().get(key);
}

} // namespace zul
