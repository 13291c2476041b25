// The checks of text from outside the process: which device names,
// addresses and commands pass, where a refusal points, what stripping keeps
// (UTF-8 names survive, controls and ill-formed bytes go), and that the
// answers do not depend on the process's locale.
#include "common/virtualhere/VHSupport.h"
#include "support/LogCapture.h"

#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <clocale>
#include <ostream>
#include <string>

using zul::isValidVHString;
using zul::stripUnicode;

namespace {

// Every refusal is expected as exactly one line at error priority.
constexpr int kError = Poco::Message::PRIO_ERROR;

// The C locale and a UTF-8 one must give the same answers.
const char* const kLocales[] = {"C", "C.UTF-8"};

// kind selects the argument label in the refusal: 1 command, 2 dev-address, 5 dev-path, 6
// usb-pretty-name, 10 server-name, and 0 or 11 unspecified.
struct ValidityCase {
    const char* name;
    std::string text;
    int kind;
    bool valid;
    std::string line; // the refusal line, "" when valid
};

const std::string kLatin = "Cl\xC3\xA9 USB";                                      // "Clé USB"
const std::string kCyrillic = "\xD0\xA4\xD0\xBB\xD0\xB5\xD1\x88\xD0\xBA\xD0\xB0"; // "Флешка"
const std::string kKey = "\xF0\x9F\x94\x91";                                      // U+1F511

// Limits traced: 3072 bytes pass and 3073 fail for any kind; a command allows at most 32 bytes and
// only ASCII letters; positions are byte offsets, so in BadByteAfterCharacter the 8-byte kLatin
// puts ESC at position 8.
std::vector<ValidityCase> validityCases() {
    // Each refusal line is this prefix and a detail, compared character for character.
    const std::string prefix = "Rejecting potentially corrupted input, ";
    return {
        {"EmptyCommand", "", 1, true, ""},
        {"EmptyName", "", 6, true, ""},
        {"LongestText", std::string(3072, 'a'), 6, true, ""},
        {"TextTooLong", std::string(3073, 'a'), 6, false, prefix + "length 3073, argument: usb-pretty-name"},
        {"CommandTextTooLong", std::string(3073, 'a'), 1, false, prefix + "length 3073, argument: command"},
        {"LongestCommand", std::string(32, 'Q'), 1, true, ""},
        {"CommandTooLong", std::string(33, 'Q'), 1, false, prefix + "command length suspicious: 33 bytes."},
        {"CommandComma", "USE,", 1, false, prefix + "command at postion 3 not an alphabetic letter."},
        {"CommandNonAsciiLetter",
         "\xC3\x9C"
         "ber",
         1, false, prefix + "command at postion 0 not an alphabetic letter."},
        {"NameWithTab", "Key\tboard", 6, false,
         prefix + "invalid character at postion 3, argument: usb-pretty-name"},
        {"KindZero", "a\x01", 0, false, prefix + "invalid character at postion 1, argument: unspecified"},
        {"KindEleven", "a\x01", 11, false, prefix + "invalid character at postion 1, argument: unspecified"},
        {"ServerNameDel", "Box\x7F", 10, false,
         prefix + "invalid character at postion 3, argument: server-name"},
        {"AddressLabel", "1\n", 2, false, prefix + "invalid character at postion 1, argument: dev-address"},
        {"LatinName", kLatin, 6, true, ""},
        {"CyrillicName", kCyrillic, 6, true, ""},
        {"FourByteCharacter", "Key " + kKey, 6, true, ""},
        {"NoBreakSpace",
         "a\xC2\xA0"
         "b",
         6, true, ""},
        {"C1Control", "ab\xC2\x85", 6, false,
         prefix + "invalid character at postion 2, argument: usb-pretty-name"},
        {"CutSequence", "ab\xC3", 5, false, prefix + "invalid character at postion 2, argument: dev-path"},
        {"StrayContinuation",
         "\x80"
         "abc",
         5, false, prefix + "invalid character at postion 0, argument: dev-path"},
        {"OverlongSlash", "a\xC0\xAF", 5, false,
         prefix + "invalid character at postion 1, argument: dev-path"},
        {"Surrogate", "\xED\xA0\x80", 6, false,
         prefix + "invalid character at postion 0, argument: usb-pretty-name"},
        {"BeyondUnicode", "x\xF5\x80\x80\x80", 6, false,
         prefix + "invalid character at postion 1, argument: usb-pretty-name"},
        {"BadByteAfterCharacter", kLatin + "\x1B", 6, false,
         prefix + "invalid character at postion 8, argument: usb-pretty-name"},
    };
}

void PrintTo(const ValidityCase& c, std::ostream* os) {
    *os << c.name;
}

class VHTextCheck : public ::testing::TestWithParam<ValidityCase> {};

// Each locale gets its own capture: a valid text must log no "Rejecting" line, and an invalid one
// exactly the table's line at error priority.
TEST_P(VHTextCheck, AnswersAndRefusalLinesAreTheSameInEveryLocale) {
    const ValidityCase& c = GetParam();
    for (const char* locale : kLocales) {
        // setlocale returns nullptr when the locale is not installed, which stops the case instead
        // of testing under the wrong locale.
        ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr) << locale;
        zultest::ScopedLogCapture capture;
        EXPECT_EQ(isValidVHString(c.text, c.kind), c.valid) << locale;
        if (c.valid) {
            EXPECT_EQ(capture.channel().count("Rejecting"), 0u) << locale << "\n" << capture.channel().dump();
        } else {
            auto lines = capture.channel().lines();
            ASSERT_EQ(lines.size(), 1u) << locale << "\n" << capture.channel().dump();
            EXPECT_EQ(lines[0].text, c.line) << locale;
            EXPECT_EQ(lines[0].priority, kError);
        }
    }
    // Puts the process back to the C locale so later tests do not run under C.UTF-8.
    std::setlocale(LC_ALL, "C");
}

INSTANTIATE_TEST_SUITE_P(Table, VHTextCheck, ::testing::ValuesIn(validityCases()),
                         [](const ::testing::TestParamInfo<ValidityCase>& info) { return info.param.name; });

// kept is what stripUnicode must leave from text.
struct StripCase {
    const char* name;
    std::string text;
    std::string kept;
};

void PrintTo(const StripCase& c, std::ostream* os) {
    *os << c.name;
}

class VHStripUnicode : public ::testing::TestWithParam<StripCase> {};

// Works on a copy, since stripUnicode changes its argument in place; the result must also pass the
// usb-pretty-name check in both locales.
TEST_P(VHStripUnicode, KeepsPrintableTextAndDropsTheRestInEveryLocale) {
    const StripCase& c = GetParam();
    for (const char* locale : kLocales) {
        ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr) << locale;
        std::string text = c.text;
        stripUnicode(text);
        EXPECT_EQ(text, c.kept) << locale;
        // What stripping keeps always passes the check.
        EXPECT_TRUE(isValidVHString(text, 6)) << locale;
    }
    std::setlocale(LC_ALL, "C");
}

// Stripping rules traced: the two-byte C1 control \xC2\x85 goes as a whole; a lead byte without a
// follower goes while the '(' after it stays; cut, stray and overlong bytes are all dropped.
INSTANTIATE_TEST_SUITE_P(Table, VHStripUnicode,
                         ::testing::ValuesIn(std::vector<StripCase>{
                             {"PlainAscii", "SanDisk Cruzer 16GB (v2)", "SanDisk Cruzer 16GB (v2)"},
                             {"Empty", "", ""},
                             {"LatinKept", kLatin, kLatin},
                             {"CyrillicOnlyNameKept", kCyrillic, kCyrillic},
                             {"FourByteKept", kKey + "!", kKey + "!"},
                             {"ControlsDropped", "Key\tboard\r\n", "Keyboard"},
                             {"DelDropped",
                              "a\x7F"
                              "b",
                              "ab"},
                             {"C1ControlDroppedWhole",
                              "ab\xC2\x85"
                              "cd",
                              "abcd"},
                             {"CutSequenceDropped", "ok\xE2\x82", "ok"},
                             {"StrayBytesDropped",
                              "\x80\xBF"
                              "ok",
                              "ok"},
                             {"BrokenLeadDroppedFollowerKept", "\xC3(", "("},
                             {"OverlongDropped",
                              "\xC0\xAF"
                              "x",
                              "x"},
                         }),
                         [](const ::testing::TestParamInfo<StripCase>& info) { return info.param.name; });

// A byte on its own is bad if it is a C0 control, DEL, 0xC0 or 0xC1 (which can only begin overlong
// forms), or 0xF5 and above (beyond U+10FFFF); continuation bytes pass here and are refused only
// by the sequence checks.
TEST(VHInvalidChar, JudgesOneByteOnItsOwn) {
    for (int b = 0; b < 256; ++b) {
        bool expected = b < 0x20 || b == 0x7F || b == 0xC0 || b == 0xC1 || b >= 0xF5;
        // All 256 values go through char, so bytes above 127 arrive as negative values where char
        // is signed.
        EXPECT_EQ(zul::invalidChar(static_cast<char>(b)), expected) << "byte " << b;
    }
}

TEST(VHSupportTexts, IntegrationStatesHaveTheirTexts) {
    // States 0 to 4 have texts; any other value, above or below, gives "UNDEFINED STATE".
    const std::pair<int, const char*> states[] = {
        {0, "unknown"}, {1, "service stopped"}, {2, "service running"}, {3, "stopped"},
        {4, "running"}, {7, "UNDEFINED STATE"}, {-1, "UNDEFINED STATE"}};
    for (const auto& s : states) {
        // The state is shared by the whole process, and this test leaves it at -1.
        zul::VHSupport::m_vhIntegrationState.store(s.first);
        EXPECT_EQ(zul::VHSupport::vhStateToString(), s.second) << s.first;
    }
    EXPECT_EQ(zul::vhErrorText(13), "Can't create server configuration file");
    // Codes without a text, including negative ones, give an empty string.
    EXPECT_EQ(zul::vhErrorText(19), "") << "a code without a text";
    EXPECT_EQ(zul::vhErrorText(24), "");
    EXPECT_EQ(zul::vhErrorText(-1), "");
}

} // namespace
