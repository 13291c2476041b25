// A control message of the client/server protocol: one JSON object whose
// member "type" holds the message type and whose other members are named by
// the key constants of ZulCSCom. One message travels as one WebSocket text
// frame holding exactly the text toString() returns.
//
// Text form: compact JSON (no blanks, no line breaks, nested values
// included), members in ascending byte order of their names, strings with
// the JSON library's escaping, non-ASCII text written as is; a byte that
// is not part of well-formed UTF-8 is written as U+FFFD, so that the text
// always parses.
//
// Copies share one JSON object (a field added through one copy is seen
// through all). The object itself is not guarded: a message is filled by the
// thread that builds it and must not be touched by that thread once it has
// been handed to another one (posted in an event or a send queue).
#pragma once

#include "common/net/ZulCSCom.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

#include <string>

namespace zul {

class ZulMessage {
public:
    // A message of that type ("type" written unsigned, so NONE reads
    // 4294967295).
    explicit ZulMessage(unsigned int type);
    // Parses the text (see parse). Never throws: text that is not a JSON
    // object leaves a message without a root object, which every getter
    // reports as described below.
    explicit ZulMessage(std::string text);

    // Parses the text into a new root object and returns true. On text that
    // is not JSON, or JSON whose top value is not an object, it logs the
    // reason (never the text), leaves the message without a root object and
    // returns false; it throws nothing of the library's.
    bool parse(std::string text);

    // Writers; each replaces a member of that name. On a message without a
    // root object they throw Poco::NullPointerException.
    void setType(unsigned int type);
    void addField(const std::string& key, const std::string& value);
    void addField(const std::string& key, long long value);
    void addFieldDbl(const std::string& key, double value);
    // The array is shared with the caller, not copied.
    void addArray(const std::string& key, Poco::SharedPtr<Poco::JSON::Array> array);
    // Poco::NullPointerException without a root object.
    std::string toString();

    // Getters. The type, integer, boolean and double getters return a value
    // or throw a Poco::Exception (code 0) naming the key; the string getter
    // logs and returns "" instead. Integers are read with the range-guarded
    // conversion of Poco::Dynamic::Var (booleans give 0/1, floating values
    // are cut toward zero, strings holding a decimal integer are parsed).
    //
    // "type" read as a signed 32-bit integer: NONE, written 4294967295,
    // fails with "Out of range".
    ZulCSCom::ZulMessageType getMsgType();
    int getIntValue(std::string key);
    // True only for the integer 1 (0, 2 and -1 give false).
    bool getIntBoolValue(std::string key);
    // The member's text as a number, ',' read as the decimal point; the C
    // locale plays no part. Text that is not a finite number throws.
    double getDoubleValue(std::string key);
    std::string getStringValue(std::string key);
    // Poco::NullPointerException without a root object; library exceptions
    // of the conversion pass unchanged.
    long long getTickValue(std::string key);

    // True when the member is absent or JSON null.
    bool isNull(std::string key);
    bool isNotNull(std::string key);
    // True when the member is present, null or not.
    bool has(std::string key);
    // The stored value, unconverted; empty when absent.
    Poco::Dynamic::Var getVar(std::string key);
    Poco::SharedPtr<Poco::JSON::Object>& getRoot() { return m_root; }

private:
    Poco::JSON::Object& root();

    Poco::SharedPtr<Poco::JSON::Object> m_root;
};

} // namespace zul
