/*
 * Exercises ZulMessage, a JSON object with a "type" member, from its text form to its getters. The
 * writer tests pin the exact compact text: members sorted by name bytes, escaping, and U+FFFD for
 * bytes that are not UTF-8. The text is then checked against the parser and against copies that
 * share one object. Parse failures must leave a message with no root, log only a reason, and make
 * each later call either throw or return an empty string. The getter tests read one parsed message
 * through each conversion and compare the exception text and the captured log line for each
 * failure. `thrownText` and `received` keep these checks short.
 */
#include "common/net/ZulMessage.h"
#include "support/LogCapture.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <string>

using zul::ZulCSCom;
using zul::ZulMessage;

namespace {

// The message and the texts of exceptions it throws, for compact checks.
std::string thrownText(const std::function<void()>& call) {
    // Returns the text of any Poco exception the call throws. If nothing is thrown it returns a
    // marker, so a check that expects a message fails on comparison instead of passing by
    // accident.
    try {
        call();
    } catch (const Poco::Exception& e) {
        // Poco exceptions thrown without a message text have an empty message(), so what() is used
        // instead and a thrown exception still yields comparable text.
        return e.message().empty() ? std::string(e.what()) : e.message();
    }
    return "<no exception>";
}

// A message read from text, as a receiver gets it.
ZulMessage received(const std::string& text) {
    ZulMessage message(text);
    // A null root only records a failure here and the message is still returned. The calling test
    // goes on, and its later getter calls then throw or log.
    EXPECT_TRUE(message.getRoot()) << text;
    return message;
}

} // namespace

// ---------------------------------------------------------------------------
// The text form, pinned against the JSON library we ship.

struct TextCase {
    // Used both as the gtest case name and by PrintTo, so each name must be unique and a valid
    // identifier.
    const char* name;
    // Fills a message that already holds "type":14 from the constructor.
    std::function<void(ZulMessage&)> fill;
    const char* expected;
};

// A TextCase holds a std::function that gtest cannot print usefully, so only the name is shown in
// failure output.
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class ZulMessageText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ZulMessageText, IsCompactWithMembersInByteOrder) {
    // The check is exact string equality, so one extra blank or a member out of order fails the
    // case.
    ZulMessage message(14);
    GetParam().fill(message);
    EXPECT_EQ(message.toString(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZulMessageText,
    ::testing::Values(
        TextCase{"TypeAndSession", [](ZulMessage& m) { m.addField(ZulCSCom::ZUL_MSG_SCREEN_ID, 0LL); },
                 R"({"session":0,"type":14})"},
        TextCase{"CapitalsBeforeLowerCase",
                 [](ZulMessage& m) {
                     // Names sort by byte value: 'E' (0x45) comes before 'K' (0x4b), and any
                     // capital comes before the lower-case "type".
                     m.addField("K", std::string("a"));
                     m.addField("Evt", std::string("keydown"));
                 },
                 R"({"Evt":"keydown","K":"a","type":14})"},
        // Digits, capitals, '_', lower case, then bytes above 0x7f.
        TextCase{"ByteOrderOfNames",
                 [](ZulMessage& m) {
                     // Expected order by first byte: '9' 0x39, 'Z' 0x5a, '_' 0x5f, 'a' 0x61, 'z'
                     // 0x7a, then the byte above 0x7f. "a" precedes "ab" because a prefix sorts
                     // first, and "type" falls between "ab" and "z".
                     m.addField("\xc3\xa9", 1LL);
                     m.addField("z", 2LL);
                     m.addField("_", 3LL);
                     m.addField("Z", 4LL);
                     m.addField("9", 5LL);
                     m.addField("ab", 6LL);
                     m.addField("a", 7LL);
                 },
                 "{\"9\":5,\"Z\":4,\"_\":3,\"a\":7,\"ab\":6,\"type\":14,\"z\":2,\"\xc3\xa9\":1}"},
        TextCase{"SecondValueReplacesTheFirst",
                 [](ZulMessage& m) {
                     m.addField("X", 1LL);
                     // A second addField on the same name replaces the value, even with a
                     // different type, and no duplicate member is written.
                     m.addField("X", std::string("two"));
                 },
                 R"({"X":"two","type":14})"},
        TextCase{"TypeRewrittenUnsigned", [](ZulMessage& m) { m.setType(4294967295u); },
                 R"({"type":4294967295})"},
        TextCase{"IntegersAndDoubles",
                 [](ZulMessage& m) {
                     // The minimum 64-bit value is spelled this way because the literal
                     // 9223372036854775808 does not fit in long long. The expected text shows it
                     // is written in full.
                     m.addField("a", -9223372036854775807LL - 1);
                     m.addFieldDbl("b", 0.25);
                     // 3.0 is written as 3. 0.1+0.2 keeps 17 significant digits, so it reads back
                     // as the same double, and 1e300 uses exponent form.
                     m.addFieldDbl("c", 3.0);
                     m.addFieldDbl("d", 0.1 + 0.2);
                     m.addFieldDbl("e", 1e300);
                 },
                 R"({"a":-9223372036854775808,"b":0.25,"c":3,"d":0.30000000000000004,"e":1e+300,"type":14})"},
        // The library escapes '"', '\\' and control characters (other than
        // \b \f \n \r \t as \u00XX, upper-case hex); '/', DEL and
        // well-formed UTF-8 are written as they are, any other byte above
        // 0x7f as U+FFFD.
        TextCase{"StringEscaping",
                 [](ZulMessage& m) {
                     m.addField("s", std::string("q\"b\\s/n\nt\tr\rb\bf\f\x01\x1f\x7f<&>'"));
                     // Only the final 0xff byte is not well-formed UTF-8, so only it becomes the
                     // three U+FFFD bytes.
                     m.addField("u", std::string("\xc3\xa9\xe2\x82\xac\xff"));
                     // An empty string is still written, as "".
                     m.addField("v", std::string());
                 },
                 "{\"s\":\"q\\\"b\\\\s/n\\nt\\tr\\rb\\bf\\f\\u0001\\u001F\x7f<&>'\",\"type\":14,"
                 "\"u\":\"\xc3\xa9\xe2\x82\xac\xef\xbf\xbd\",\"v\":\"\"}"},
        TextCase{"NestedValuesAreCompactAndSorted",
                 [](ZulMessage& m) {
                     // The nested object's keys "b" then "A" come out as "A","b", and the empty
                     // nested array as [].
                     Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
                     list->add(1);
                     list->add(std::string("x"));
                     Poco::JSON::Object::Ptr entry = new Poco::JSON::Object;
                     entry->set("b", 1);
                     entry->set("A", 2);
                     list->add(entry);
                     list->add(Poco::JSON::Array::Ptr(new Poco::JSON::Array));
                     // ZUL_VCONF_LIST is written as the member "VConfList".
                     m.addArray(ZulCSCom::ZUL_VCONF_LIST, list);
                 },
                 R"({"VConfList":[1,"x",{"A":2,"b":1},[]],"type":14})"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; });

TEST(ZulMessage, TextRoundTripsThroughTheParser) {
    // This text is already in the writer's own form: sorted, compact, with the writer's escapes, a
    // nested null and the unsigned type. Parsing it and writing it again must reproduce it byte
    // for byte.
    const std::string text = "{\"9\":5,\"VConfList\":[1,\"x\",{\"A\":2,\"b\":null}],\"d\":0.25,\"s\":"
                             "\"q\\\"\\\\\\n\\u0001\xc3\xa9\","
                             "\"type\":4294967295}";
    EXPECT_EQ(received(text).toString(), text);
    // Blanks and member order of the input do not survive; the form is ours.
    EXPECT_EQ(received(" { \"type\" : 2 ,\n \"K\" : \"a\" } ").toString(), R"({"K":"a","type":2})");
}

// A string member may hold any bytes (a page, a helper, a file can hand us
// anything); the text written must still read back. Well-formed UTF-8 is
// kept byte for byte, every other byte becomes U+FFFD, in values, names
// and nested values alike.
TEST(ZulMessage, TextWithBytesThatAreNotUtf8ReadsBack) {
    // The UTF-8 bytes of U+FFFD, as named in the comment.
    const std::string R = "\xef\xbf\xbd"; // U+FFFD
    struct Case {
        const char* name;
        std::string bytes;
        std::string read; // what the text reads back as
    };
    // The expected counts show that each byte of an ill-formed sequence, not each sequence,
    // becomes one U+FFFD. For example, the five-byte case yields five, and the truncated pair
    // before a quote yields two followed by the kept quote.
    const Case cases[] = {
        {"Ascii", "plain", "plain"},
        {"WellFormed", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"Boundaries",
         "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
         "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        {"LoneContinuation", "a\x80" "b", "a" + R + "b"},
        {"HighByte", "\xff", R},
        {"TruncatedAtTheEnd", "a\xc3", "a" + R},
        {"TruncatedBeforeAQuote", "\xe2\x82\"", R + R + "\""},
        {"Overlong", "\xc0\xaf", R + R},
        {"OverlongThreeBytes", "\xe0\x80\xaf", R + R + R},
        {"Surrogate", "\xed\xa0\x80", R + R + R},
        {"AboveTheLastCodePoint", "\xf4\x90\x80\x80", R + R + R + R},
        {"FiveBytes", "\xf8\x88\x80\x80\x80", R + R + R + R + R},
        {"MixedWithEscapes", "\n\xff\"\\", "\n" + R + "\"\\"},
    };
    for (const Case& c : cases) {
        ZulMessage message(14);
        message.addField("s", c.bytes);
        // The "k" prefix keeps this member name apart from "s" and "l", whatever the case's bytes
        // are.
        message.addField("k" + c.bytes, 1LL);
        Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
        list->add(c.bytes);
        message.addArray("l", list);
        const std::string text = message.toString();
        // parse replaces the type-1 content. The ASSERT stops the case early, because lookups on a
        // failed parse's null root would throw.
        ZulMessage back(1);
        ASSERT_TRUE(back.parse(text)) << c.name;
        EXPECT_EQ(back.getStringValue("s"), c.read) << c.name;
        // The member can only be found under its replaced name, because the raw bytes never
        // survive as a key.
        EXPECT_TRUE(back.has("k" + c.read)) << c.name;
        // extract requires the exact held type, Array::Ptr, and throws a bad cast for anything
        // else.
        EXPECT_EQ(back.getVar("l").extract<Poco::JSON::Array::Ptr>()->getElement<std::string>(0), c.read)
            << c.name;
        // What reads back is written the same way again.
        EXPECT_EQ(back.toString(), text) << c.name;
    }
}

TEST(ZulMessage, CopiesShareOneObjectAndArraysAreShared) {
    ZulMessage first(1);
    // The copy shares the first message's object, so a field added through the copy shows up in
    // the first.
    ZulMessage copy = first;
    copy.addField("X", 5LL);
    EXPECT_EQ(first.toString(), R"({"X":5,"type":1})");

    Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
    first.addArray("L", list);
    // The array is added after addArray has taken it, yet it appears in the copy's text. addArray
    // keeps a pointer to the shared array, not a snapshot of it.
    list->add(7);
    EXPECT_EQ(copy.toString(), R"({"L":[7],"X":5,"type":1})");
}

// ---------------------------------------------------------------------------
// Text that is not a message.

struct BadText {
    const char* name;
    std::string text;
};

void PrintTo(const BadText& c, std::ostream* os) {
    *os << c.name;
}

class ZulMessageNotAnObject : public ::testing::TestWithParam<BadText> {};

TEST_P(ZulMessageNotAnObject, LeavesAMessageWithoutRootAndNeverThrows) {
    // The capture starts before construction, because the constructor's parse is what logs the
    // error.
    zultest::ScopedLogCapture capture;
    // Checks that the parser prints nothing to stdout on failure.
    testing::internal::CaptureStdout();
    ZulMessage message(GetParam().text);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "");
    EXPECT_FALSE(message.getRoot());
    EXPECT_TRUE(capture.channel().contains("ZulMessage: Can't parse message: ", Poco::Message::PRIO_ERROR));
    // The text itself may carry secrets; only the reason is logged.
    if (GetParam().text.size() > 3) {
        EXPECT_FALSE(capture.channel().contains(GetParam().text)) << capture.channel().dump();
    }

    // Drops the parse error, so each contains check below only matches lines logged by the calls
    // after it.
    capture.channel().clear();
    // Without a root, the exception names the key ZUL_MSG_TYPE while the log line says the message
    // is empty; the two texts differ.
    EXPECT_EQ(thrownText([&] { message.getMsgType(); }), "Can't retrieve value of 'ZUL_MSG_TYPE'");
    EXPECT_TRUE(
        capture.channel().contains("Can't retrieve message type, message empty", Poco::Message::PRIO_ERROR));
    EXPECT_EQ(thrownText([&] { message.getIntValue("X"); }), "Can't retrieve value of 'X'");
    EXPECT_TRUE(
        capture.channel().contains("Can't retrieve value of 'X', message empty", Poco::Message::PRIO_ERROR));
    // getStringValue is the one getter that does not throw here. It returns an empty string and
    // logs the 'Null pointer' reason at error level.
    EXPECT_EQ(message.getStringValue("X"), "");
    EXPECT_TRUE(capture.channel().contains("Can't retrieve string value of 'X' received 'Null pointer'",
                                           Poco::Message::PRIO_ERROR));
    EXPECT_EQ(thrownText([&] { message.getIntBoolValue("X"); }), "Can't retrieve boolean value of 'X'");
    // The boolean getter logs its failure at debug level, not error.
    EXPECT_TRUE(capture.channel().contains("Can't retrieve boolean value of 'X' received 'Null pointer'",
                                           Poco::Message::PRIO_DEBUG));
    EXPECT_EQ(thrownText([&] { message.getDoubleValue("X"); }), "Can't retrieve double value of 'X'");
    // The remaining calls, including the writers addField and setType, surface Poco's
    // NullPointerException instead of a logged message.
    EXPECT_THROW(message.toString(), Poco::NullPointerException);
    EXPECT_THROW(message.isNull("X"), Poco::NullPointerException);
    EXPECT_THROW(message.isNotNull("X"), Poco::NullPointerException);
    EXPECT_THROW(message.has("X"), Poco::NullPointerException);
    EXPECT_THROW(message.getVar("X"), Poco::NullPointerException);
    EXPECT_THROW(message.getTickValue("X"), Poco::NullPointerException);
    EXPECT_THROW(message.addField("X", 1LL), Poco::NullPointerException);
    EXPECT_THROW(message.setType(1), Poco::NullPointerException);
}

// Each text is either malformed or well-formed JSON whose top level is not an object, and both
// kinds must be refused alike. The "password" text gives the leak check above something to look
// for.
INSTANTIATE_TEST_SUITE_P(
    Texts, ZulMessageNotAnObject,
    ::testing::Values(BadText{"Empty", ""}, BadText{"OpenBrace", "{"}, BadText{"Unterminated", "{\"type\":1"},
                      BadText{"TrailingText", "{}x"}, BadText{"Array", "[1]"},
                      BadText{"ArrayOfMessage", "[{\"type\":1}]"}, BadText{"Number", "5"},
                      BadText{"Null", "null"}, BadText{"String", "\"text\""}, BadText{"Boolean", "true"},
                      BadText{"TrailingComma", "{\"password\":\"secret\",}"},
                      BadText{"TooDeep", std::string(200, '[') + std::string(200, ']')}));

TEST(ZulMessage, FailedParseDropsThePreviousContent) {
    zultest::ScopedLogCapture capture;
    ZulMessage message(12);
    message.addField("K", std::string("old"));
    // A failed parse drops the old root rather than keeping "K":"old", so the getter falls back to
    // an empty string.
    EXPECT_FALSE(message.parse("[]"));
    EXPECT_FALSE(message.getRoot());
    EXPECT_EQ(message.getStringValue("K"), "");

    // A later successful parse gives the same message a root again.
    EXPECT_TRUE(message.parse(R"({"type":2,"K":"new"})"));
    EXPECT_EQ(message.getStringValue("K"), "new");
}

// ---------------------------------------------------------------------------
// Getters.

class ZulMessageGetters : public ::testing::Test {
protected:
    // A single parsed message holds one member per getter case. "type" is the string "12". "big"
    // is 2^32-1, beyond int. "huge" is 2^53+1, which a double cannot hold exactly. "s" uses a
    // comma.
    ZulMessage m_message =
        received(R"({"type":"12","i":42,"neg":-1,"big":4294967295,"huge":9007199254740993,)"
                 R"("f":12.7,"one":1.0,"t":true,"fa":false,"s1":"1","s":"0,25","word":"true",)"
                 R"("junk":"abc","n":null,"arr":[1],"obj":{"a":1},"two":2,"zero":0,"three":3})");
    // Declared after m_message, so it is constructed after the parse and captures only the getter
    // calls.
    zultest::ScopedLogCapture m_capture;
};

TEST_F(ZulMessageGetters, MessageTypeIsReadSignedFromAnyIntegerForm) {
    EXPECT_EQ(m_message.getMsgType(), ZulCSCom::CLNT_VIDEO_SETUP);
    // 12.7 is truncated to 12, and the string "12" in the fixture is read as a number too.
    EXPECT_EQ(received(R"({"type":12.7})").getMsgType(), ZulCSCom::CLNT_VIDEO_SETUP);
    // -1 reads as NONE, so NONE compares equal to -1 on the signed read.
    EXPECT_EQ(received(R"({"type":-1})").getMsgType(), ZulCSCom::NONE);
    // A type outside the table is still read; naming it is the caller's job.
    EXPECT_EQ(static_cast<int>(received(R"({"type":7})").getMsgType()), 7);
}

struct TypeFailure {
    const char* text;
    const char* reason;
};

void PrintTo(const TypeFailure& c, std::ostream* os) {
    *os << c.text;
}

class ZulMessageTypeFailure : public ::testing::TestWithParam<TypeFailure> {};

TEST_P(ZulMessageTypeFailure, LogsTheReasonAndThrows) {
    zultest::ScopedLogCapture capture;
    ZulMessage message = received(GetParam().text);
    // When the member itself is the problem, the exception says "integer value of", unlike the
    // empty-message case above.
    EXPECT_EQ(thrownText([&] { message.getMsgType(); }), "Can't retrieve integer value of 'ZUL_MSG_TYPE'");
    EXPECT_TRUE(capture.channel().contains(
        std::string("Can't retrieve integer value of 'ZUL_MSG_TYPE' received '") + GetParam().reason + "'",
        Poco::Message::PRIO_ERROR))
        << capture.channel().dump();
}

// The reasons are Poco exception names: absent or null gives Invalid access, overflow gives Out of
// range, a non-numeric string gives Syntax error, and an array gives Bad cast exception.
INSTANTIATE_TEST_SUITE_P(Cases, ZulMessageTypeFailure,
                         ::testing::Values(
                             // NONE written unsigned cannot be read back (kept: peers never send it).
                             TypeFailure{R"({"type":4294967295})", "Out of range"},
                             TypeFailure{R"({"K":1})", "Invalid access"},
                             TypeFailure{R"({"type":null})", "Invalid access"},
                             TypeFailure{R"({"type":"x"})", "Syntax error"},
                             TypeFailure{R"({"type":[1]})", "Bad cast exception"}));

TEST_F(ZulMessageGetters, IntegerValues) {
    EXPECT_EQ(m_message.getIntValue("i"), 42);
    EXPECT_EQ(m_message.getIntValue("neg"), -1);
    // The double 12.7 is truncated to 12. true converts to 1, and the string "1" to 1.
    EXPECT_EQ(m_message.getIntValue("f"), 12);
    EXPECT_EQ(m_message.getIntValue("t"), 1);
    EXPECT_EQ(m_message.getIntValue("s1"), 1);
    // The library's integer parser skips ',' as a thousands separator.
    EXPECT_EQ(m_message.getIntValue("s"), 25);
    // getTickValue reads 64-bit values, so 2^32-1 and 2^53+1 both come back exactly.
    EXPECT_EQ(m_message.getTickValue("big"), 4294967295LL);
    EXPECT_EQ(m_message.getTickValue("huge"), 9007199254740993LL);
}

struct IntFailure {
    const char* key;
    const char* reason;
};

void PrintTo(const IntFailure& c, std::ostream* os) {
    *os << c.key;
}

// Reuses the fixture's parsed message and log capture while adding a test parameter.
class ZulMessageIntFailure : public ZulMessageGetters, public ::testing::WithParamInterface<IntFailure> {};

TEST_P(ZulMessageIntFailure, LogsTheReasonAndThrowsNamingTheKey) {
    const IntFailure& c = GetParam();
    EXPECT_EQ(thrownText([&] { m_message.getIntValue(c.key); }),
              std::string("Can't retrieve integer value of '") + c.key + "'");
    EXPECT_TRUE(m_capture.channel().contains(std::string("Can't retrieve integer value of '") + c.key +
                                                 "' received '" + c.reason + "'",
                                             Poco::Message::PRIO_ERROR))
        << m_capture.channel().dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZulMessageIntFailure,
    ::testing::Values(IntFailure{"absent", "Invalid access"}, IntFailure{"n", "Invalid access"},
                      IntFailure{"big", "Out of range"}, IntFailure{"junk", "Syntax error"},
                      IntFailure{"arr", "Bad cast exception"}, IntFailure{"obj", "Bad cast exception"}));

TEST_F(ZulMessageGetters, BooleanIsTrueOnlyForTheIntegerOne) {
    // True only when the value converts to the integer 1: 1.0, true and "1". The values 2, -1, 0
    // and false all give false, so the test is for equality with one, not for non-zero.
    for (const char* key : {"one", "t", "s1"}) {
        EXPECT_TRUE(m_message.getIntBoolValue(key)) << key;
    }
    for (const char* key : {"zero", "two", "neg", "fa"}) {
        EXPECT_FALSE(m_message.getIntBoolValue(key)) << key;
    }
    // Raising the capture level above debug hides debug lines. The empty capture below proves that
    // the boolean failures log nothing at a higher level.
    m_capture.setLevel(Poco::Message::PRIO_INFORMATION);
    EXPECT_EQ(thrownText([&] { m_message.getIntBoolValue("word"); }),
              "Can't retrieve boolean value of 'word'");
    EXPECT_EQ(thrownText([&] { m_message.getIntBoolValue("absent"); }),
              "Can't retrieve boolean value of 'absent'");
    EXPECT_TRUE(m_capture.channel().lines().empty()) << "failures are debug lines only";
    m_capture.setLevel(Poco::Message::PRIO_DEBUG);
    EXPECT_THROW(m_message.getIntBoolValue("word"), Poco::Exception);
    EXPECT_TRUE(m_capture.channel().contains("Can't retrieve boolean value of 'word' received 'Syntax error'",
                                             Poco::Message::PRIO_DEBUG));
}

TEST_F(ZulMessageGetters, DoubleValues) {
    // For doubles, "0,25" reads as 0.25, while the integer parser read the same string as 25.
    EXPECT_DOUBLE_EQ(m_message.getDoubleValue("s"), 0.25);
    EXPECT_DOUBLE_EQ(m_message.getDoubleValue("three"), 3.0);
    EXPECT_DOUBLE_EQ(m_message.getDoubleValue("f"), 12.7);
    EXPECT_DOUBLE_EQ(m_message.getDoubleValue("neg"), -1.0);
    // Blanks around the number and a leading '+' are accepted.
    EXPECT_DOUBLE_EQ(received(R"({"d":" +1.5e3 "})").getDoubleValue("d"), 1500.0);
}

TEST_F(ZulMessageGetters, DoubleFailuresThrowLikeTheOtherGetters) {
    // The absent member, null, a non-numeric string and an object all throw with the same text
    // form as the other getters.
    for (const char* key : {"junk", "word", "absent", "n", "obj"}) {
        EXPECT_EQ(thrownText([&] { m_message.getDoubleValue(key); }),
                  std::string("Can't retrieve double value of '") + key + "'");
    }
    EXPECT_TRUE(m_capture.channel().contains("Can't retrieve double value of 'junk' received 'Syntax error'",
                                             Poco::Message::PRIO_DEBUG));
    EXPECT_TRUE(m_capture.channel().contains(
        "Can't retrieve double value of 'absent' received 'Invalid access'", Poco::Message::PRIO_DEBUG));
    // Trailing junk, nan, inf, overflow to 1e999, an empty string, and a string with both ',' and
    // '.' are all refused.
    for (const char* text : {R"({"d":"1.5x"})", R"({"d":"nan"})", R"({"d":"inf"})", R"({"d":"1e999"})",
                             R"({"d":""})", R"({"d":"1,234.5"})"}) {
        EXPECT_THROW(received(text).getDoubleValue("d"), Poco::Exception) << text;
    }
}

TEST(ZulMessageLocale, DoublesIgnoreTheProcessLocale) {
    // A GUI sets the C library's locale from the environment; a comma locale
    // must not change what a message says.
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // The pointer returned by setlocale can be overwritten by the next setlocale call, so it is
    // copied first.
    std::string saved = previous != nullptr ? previous : "C";
    // When the locale is missing, setlocale fails and leaves the process locale unchanged, so
    // skipping needs no restore.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
        GTEST_SKIP() << "de_DE.UTF-8 locale not installed";
    }
    // Every read and write happens while the comma locale is active. The locale is restored before
    // the checks, so later tests run under the saved locale.
    ZulMessage message = received(R"({"a":"0.25","b":0.5,"c":"0,75"})");
    double a = message.getDoubleValue("a");
    double b = message.getDoubleValue("b");
    double c = message.getDoubleValue("c");
    ZulMessage written(1);
    written.addFieldDbl("d", 1.5);
    std::string text = written.toString();
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_DOUBLE_EQ(a, 0.25);
    EXPECT_DOUBLE_EQ(b, 0.5);
    EXPECT_DOUBLE_EQ(c, 0.75);
    EXPECT_EQ(text, R"({"d":1.5,"type":1})");
}

TEST_F(ZulMessageGetters, StringValuesNeverThrow) {
    // Each value is converted to its text form, so the integer 42 gives "42" and the boolean true
    // gives "true".
    EXPECT_EQ(m_message.getStringValue("i"), "42");
    EXPECT_EQ(m_message.getStringValue("t"), "true");
    EXPECT_EQ(m_message.getStringValue("s"), "0,25");
    EXPECT_EQ(m_message.getStringValue("f"), "12.7");
    m_capture.channel().clear();
    EXPECT_EQ(m_message.getStringValue("absent"), "");
    EXPECT_EQ(m_message.getStringValue("n"), "");
    auto lines = m_capture.channel().lines();
    // The absent and null members each log exactly one line; only the first is checked in full.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "Can't retrieve string value of 'absent' received 'Invalid access'");
    EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_ERROR);
}

TEST_F(ZulMessageGetters, NullAbsentAndPresentMembers) {
    // isNull is true both for a missing member and for an explicit null. has tells the two apart,
    // and getVar of a missing member returns an empty Var.
    EXPECT_TRUE(m_message.isNull("absent"));
    EXPECT_FALSE(m_message.has("absent"));
    EXPECT_FALSE(m_message.isNotNull("absent"));
    EXPECT_TRUE(m_message.getVar("absent").isEmpty());

    EXPECT_TRUE(m_message.isNull("n"));
    EXPECT_TRUE(m_message.has("n"));
    EXPECT_FALSE(m_message.isNotNull("n"));

    EXPECT_FALSE(m_message.isNull("zero"));
    EXPECT_TRUE(m_message.isNotNull("zero"));
    EXPECT_EQ(m_message.getVar("i").convert<int>(), 42);
}
