/*
 * Table-driven tests of the ZulUtils helpers. They cover bitrate text in both directions, number
 * and byte formatting, boolean parsing, text substitution and quoting, bracketing of IPv6 hosts,
 * nonces and temp names, a bounded memcpy, tick arithmetic across the 32-bit wrap, and a few
 * process helpers. Each parameterised suite has a PrintTo, so gtest names a failing case by its
 * input. The round-trip test pairs bitrateToString with tryStringToBitrate near the limits of long
 * long, where doubles no longer hold every integer.
 */
#include "common/core/ZulUtils.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <set>
#include <stdexcept>

namespace {

// One formatting case: the rate in bit/s, whether to stay in the kilo unit, and the expected text.
struct RateText {
    long long rate;
    bool kiloOnly;
    const char* text;
};

// gtest finds this by argument-dependent lookup in this namespace; it appends _kilo when kiloOnly
// is set.
void PrintTo(const RateText& c, std::ostream* os) {
    *os << c.rate << (c.kiloOnly ? "_kilo" : "");
}

class BitrateToString : public ::testing::TestWithParam<RateText> {};

TEST_P(BitrateToString, Formats) {
    EXPECT_EQ(zul::bitrateToString(GetParam().rate, GetParam().kiloOnly), GetParam().text);
}

// Below 1024 the rate prints as a plain integer, negatives included. From 1024 up it prints with
// one decimal and the unit k, M or G, each 1024 times the last. With kiloOnly, 5000000 stays in k:
// 5000000 / 1024 = 4882.8125, shown as 4882.8k.
INSTANTIATE_TEST_SUITE_P(
    Rates, BitrateToString,
    ::testing::Values(RateText{1000, false, "1000"}, RateText{1023, false, "1023"}, RateText{-5, false, "-5"},
                      RateText{1024, false, "1.0k"}, RateText{1536, false, "1.5k"},
                      RateText{2047, false, "1.9k"}, RateText{1048575, false, "1023.9k"},
                      RateText{1048576, false, "1.0M"}, RateText{5000000, false, "4.8M"},
                      RateText{5000000, true, "4882.8k"}, RateText{1073741823, false, "1023.9M"},
                      RateText{1073741824, false, "1.0G"}, RateText{3LL << 30, false, "3.0G"}));

// Every rate's text reads back, up to the largest rate, close to the rate:
// at most half a tenth of its unit above, a tenth and a little below (the
// text then steps down rather than name a rate past the last).
TEST(BitrateText, EveryTextReadsBackUpToTheLargestRate) {
    const long long kMax = LLONG_MAX;
    const struct Case {
        long long rate;
        bool kiloOnly;
        const char* text; // "" for no pinned text
    } cases[] = {
        {kMax, false, "8589934591.9G"},
        {kMax - 1, false, "8589934591.9G"},
        {kMax - (1LL << 30) / 20, false, ""},
        {kMax - (1LL << 30), false, ""},
        {kMax - (3LL << 30) / 2, false, ""},
        {kMax, true, ""},
        {kMax - 1024, true, ""},
        {kMax - 100000, true, ""},
        {(1LL << 62), false, "4294967296.0G"},
        {LLONG_MIN, false, "-9223372036854775808"},
        {LLONG_MIN, true, "-9223372036854775808"},
        {1073741823, false, "1023.9M"},
        {5000000, true, "4882.8k"},
    };
    for (const Case& c : cases) {
        const std::string text = zul::bitrateToString(c.rate, c.kiloOnly);
        // An empty text skips the pinned comparison, but the round trip below still runs.
        if (*c.text) {
            EXPECT_EQ(text, c.text) << c.rate;
        }
        long long back = 0;
        ASSERT_TRUE(zul::tryStringToBitrate(text, back)) << c.rate << " wrote " << text;
        // The unit is read from the last character; a text without a suffix falls to 1024, but
        // that value is used only in the rate >= 1024 branch.
        const double unit = text.back() == 'G' ? 1073741824.0 : text.back() == 'M' ? 1048576.0 : 1024.0;
        if (c.rate >= 1024) {
            // Doubles carry 53 bits: near 2^63 a kilo text is exact only to
            // a few of its units.
            const double slack = c.kiloOnly && c.rate > (1LL << 53) ? 8 * unit : 0.15 * unit;
            EXPECT_LE(static_cast<double>(back), static_cast<double>(c.rate) + 0.05 * unit) << text;
            EXPECT_GE(static_cast<double>(back), static_cast<double>(c.rate) - slack) << text;
        } else {
            // Below 1024, LLONG_MIN included, the text is the exact integer and must read back
            // equal.
            EXPECT_EQ(back, c.rate);
        }
    }
}

struct TextRate {
    const char* text;
    bool ok;
    long long rate;
};

void PrintTo(const TextRate& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class StringToBitrate : public ::testing::TestWithParam<TextRate> {};

TEST_P(StringToBitrate, ParsesOrRefuses) {
    // The -77 marker shows whether a refused parse touched the output.
    long long rate = -77;
    bool ok = zul::tryStringToBitrate(GetParam().text, rate);
    EXPECT_EQ(ok, GetParam().ok) << GetParam().text;
    if (GetParam().ok) {
        EXPECT_EQ(rate, GetParam().rate) << GetParam().text;
        // On accepted texts the throwing form must agree with the try form; on refused ones it
        // must throw.
        EXPECT_EQ(zul::stringToBitrate(GetParam().text), GetParam().rate);
    } else {
        EXPECT_EQ(rate, -77) << "a refused text leaves the output alone";
        EXPECT_ANY_THROW(zul::stringToBitrate(GetParam().text));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, StringToBitrate,
    ::testing::Values(
        TextRate{"1.5k", true, 1536}, TextRate{"0.001k", true, 1}, TextRate{"2M", true, 2097152},
        TextRate{"2m", true, 2097152}, TextRate{"3072M", true, 3221225472LL},
        TextRate{"1.5G", true, 1610612736LL}, TextRate{"1g", true, 1073741824LL},
        TextRate{" 1000", true, 1000}, TextRate{"1000", true, 1000},
        TextRate{"9223372036854775807", true, 9223372036854775807LL}, TextRate{"1.5kbit", true, 1536},
        // A capital K is no suffix; "10K" must not silently mean 10 bit/s.
        TextRate{"10K", false, 0}, TextRate{"", false, 0}, TextRate{"abc", false, 0}, TextRate{"k", false, 0},
        TextRate{"1,5k", false, 0}, TextRate{"99999999999999999999", false, 0}, TextRate{"1e30G", false, 0}));

TEST(StringToBitrate, IgnoresTheNumericLocale) {
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // A copy is taken because the string setlocale returns may be overwritten by the next
    // setlocale call.
    std::string saved = previous != nullptr ? previous : "C";
    // Both locales use a decimal comma, so a parse that followed the C numeric locale would
    // misread "1.5".
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr &&
        std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") == nullptr) {
        GTEST_SKIP() << "no locale with a decimal comma installed";
    }
    long long rate = 0;
    EXPECT_TRUE(zul::tryStringToBitrate("1.5k", rate));
    EXPECT_EQ(rate, 1536);
    EXPECT_EQ(zul::DBLTOSTDPrec(3.14159, 2), "3.14");
    EXPECT_EQ(zul::BYTETOSTD(1536), "1.5 KB");
    // Restores the saved locale for later tests; on a skip neither setlocale succeeded, so nothing
    // had changed.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(Numbers, Formatting) {
    // Truncates toward zero (1.2345 s gives 1234 ms) and clamps to the int range: 1e12 s gives
    // INT_MAX, -1e12 gives INT_MIN.
    EXPECT_EQ(zul::secondsToMilliseconds(1.2345), 1234);
    EXPECT_EQ(zul::secondsToMilliseconds(-1.5), -1500);
    EXPECT_EQ(zul::secondsToMilliseconds(1e12), 2147483647);
    EXPECT_EQ(zul::secondsToMilliseconds(-1e12), -2147483647 - 1);
    EXPECT_EQ(zul::DBLTOSTDPrec(3.14159, 2), "3.14");
    EXPECT_EQ(zul::DBLTOSTDPrec(2, 1), "2.0");
    EXPECT_EQ(zul::DBLTOSTDPrec(-1, 2), "-1.00");
    // KB is used up to exactly 1048576 bytes (1024.0 KB), and MB from one byte later.
    EXPECT_EQ(zul::BYTETOSTD(0), "0.0 KB");
    EXPECT_EQ(zul::BYTETOSTD(1536), "1.5 KB");
    EXPECT_EQ(zul::BYTETOSTD(1048576), "1024.0 KB");
    EXPECT_EQ(zul::BYTETOSTD(1048577), "1.0 MB");
    EXPECT_EQ(zul::BYTETOSTD(3ULL << 30), "3.0 GB");
    EXPECT_EQ(zul::HEXTOSTD(255), "0xff");
    EXPECT_EQ(zul::HEXTOSTD(0), "0x0");
    // The width pads with zeros but never cuts digits: width 1 still prints ff.
    EXPECT_EQ(zul::ullToString(255, 4), "0x00ff");
    EXPECT_EQ(zul::ullToString(255, 1), "0xff");
    // 0x29 is binary 101001: bits 0, 3 and 5, lowest first and comma-separated.
    EXPECT_EQ(zul::ullToBitPosString(0x29), "0,3,5");
    EXPECT_EQ(zul::ullToBitPosString(0), "");
    EXPECT_EQ(zul::ullToBitPosString(1ULL << 63), "63");
    EXPECT_EQ(zul::ADDRTOSTD(nullptr), "0x0");
    EXPECT_EQ(zul::ADDRTOSTD(reinterpret_cast<void*>(0xdeadbeef)), "0xdeadbeef");
}

TEST(Booleans, StrictAndLenientParsers) {
    bool value = false;
    // STDTOBOOL takes only lower-case, capitalised or upper-case spellings; a mixed-case word like
    // tRuE is refused and leaves value unchanged.
    for (const char* t : {"true", "True", "TRUE", "1", "ON", "On", "on"}) {
        value = false;
        EXPECT_TRUE(zul::STDTOBOOL(t, value)) << t;
        EXPECT_TRUE(value) << t;
    }
    for (const char* f : {"false", "False", "FALSE", "0", "OFF", "Off", "off"}) {
        value = true;
        EXPECT_TRUE(zul::STDTOBOOL(f, value)) << f;
        EXPECT_FALSE(value) << f;
    }
    value = false;
    EXPECT_FALSE(zul::STDTOBOOL("tRuE", value));
    EXPECT_FALSE(value);
    EXPECT_EQ(zul::BOOLTOSTD(true), "true");

    zultest::ScopedLogCapture capture;
    // strToBool ignores case and returns the default for an empty text without logging; for an
    // unknown word it logs one warning and returns the default.
    EXPECT_TRUE(zul::strToBool("tRuE", false));
    EXPECT_TRUE(zul::strToBool("oN", false));
    EXPECT_FALSE(zul::strToBool("0", true));
    EXPECT_FALSE(zul::strToBool("OFF", true));
    EXPECT_TRUE(zul::strToBool("", true));
    EXPECT_TRUE(capture.channel().lines().empty());
    EXPECT_TRUE(zul::strToBool("yes", true));
    ASSERT_EQ(capture.channel().lines().size(), 1u);
    EXPECT_EQ(capture.channel().lines()[0].text,
              "Can't parse boolean value 'yes'.  Using default value: 'true'");
    EXPECT_EQ(capture.channel().lines()[0].priority, Poco::Message::PRIO_WARNING);
}

TEST(Texts, UpdateParameterAndQuoting) {
    // Every match is replaced in one pass without rescanning the inserted text: "aaa" with a -> aa
    // becomes "aaaaaa", and the call ends. An empty pattern leaves the text as it is.
    EXPECT_EQ(zul::updateParameter("aaa", "a", "aa"), "aaaaaa");
    EXPECT_EQ(zul::updateParameter("x${A}y${A}", "${A}", "1"), "x1y1");
    EXPECT_EQ(zul::updateParameter("abc", "", "z"), "abc");
    // Quotes are added unless the text already starts and ends with a quote; a lone quote counts
    // as both.
    EXPECT_EQ(zul::doubleQuoteString(""), "\"\"");
    EXPECT_EQ(zul::doubleQuoteString("\""), "\"");
    EXPECT_EQ(zul::doubleQuoteString("\"a\""), "\"a\"");
    EXPECT_EQ(zul::doubleQuoteString("\"a"), "\"\"a\"");
    EXPECT_EQ(zul::doubleQuoteString("a b"), "\"a b\"");
}

struct AddressCase {
    const char* in;
    const char* out;
};

void PrintTo(const AddressCase& c, std::ostream* os) {
    *os << '"' << c.in << '"';
}

class NormalizeIPv6 : public ::testing::TestWithParam<AddressCase> {};

TEST_P(NormalizeIPv6, BracketsOnlyBareIPv6) {
    EXPECT_EQ(zul::normalizeIPv6Address(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, NormalizeIPv6,
    ::testing::Values(AddressCase{"", ""}, AddressCase{"[::1]", "[::1]"}, AddressCase{"10.0.0.1", "10.0.0.1"},
                      AddressCase{"10.0.0.1:8443", "10.0.0.1:8443"}, AddressCase{"host-1:443", "host-1:443"},
                      AddressCase{"a.b-c.d", "a.b-c.d"}, AddressCase{"::1", "[::1]"},
                      AddressCase{"fe80::1", "[fe80::1]"}, AddressCase{"2001:db8::1", "[2001:db8::1]"},
                      AddressCase{"fe80::1%eth0", "[fe80::1%25eth0]"},
                      AddressCase{"::ffff:10.0.0.1", "[::ffff:10.0.0.1]"},
                      // Not IPv6: left for the URI parser to judge.
                      AddressCase{"host_name", "host_name"}, AddressCase{"host:0443", "host:0443"}));

TEST(Nonces, AreRandomAndUrlSafe) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string base64 = createBase64Nonce();
        // 44 characters ending in '=' is the standard base64 length of 32 bytes; the zul nonce
        // below is 43 characters from the URL-safe alphabet, with no padding.
        ASSERT_EQ(base64.size(), 44u);
        EXPECT_EQ(base64.back(), '=');
        std::string nonce = createZulNonce();
        ASSERT_EQ(nonce.size(), 43u);
        EXPECT_EQ(nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        // 200 draws without a repeat.
        EXPECT_TRUE(seen.insert(nonce).second);
    }
    std::string temp = zul::zulTempName("orvale");
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(temp.rfind("/tmp/orvale-", 0), 0u);
    EXPECT_NE(temp.find("." + std::to_string(getpid())), std::string::npos);
}

TEST(Memory, BoundedCopy) {
    zultest::ScopedLogCapture capture;
    char dest[8] = "abcdefg";
    const char src[9] = "12345678";
    // The source is larger than the destination: the call returns nullptr, leaves dest unchanged
    // and logs a critical line.
    EXPECT_EQ(memcpy_s(dest, 8, src, 9), nullptr);
    EXPECT_EQ(std::string(dest, 7), "abcdefg");
    EXPECT_TRUE(capture.channel().contains("Error memcpy, dest buffer size of 8 too small, 9 bytes needed",
                                           Poco::Message::PRIO_CRITICAL));
    EXPECT_EQ(memcpy_s(dest, 8, src, 8), dest);
    EXPECT_EQ(std::string(dest, 8), "12345678");
}

TEST(Ticks, DifferencesSurviveTheWrap) {
    // tickDiff(later, earlier) is modular: 0xFFFFFFFB reaches 0 in 5 steps, then 5 more reach 5,
    // giving 10.
    EXPECT_EQ(zul::tickDiff(5u, 0xFFFFFFFBu), 10u);
    uint32_t a = zul::getTickCount();
    zul::sleepMS(20);
    uint32_t b = zul::getTickCount();
    EXPECT_GE(zul::tickDiff(b, a), 19u);
    // A negative time is no time; read as unsigned it would be weeks.
    EXPECT_TRUE(zultest::finishesWithin([] { zul::sleepMS(-1); }));
    EXPECT_TRUE(zultest::finishesWithin([] { zul::sleepMS(INT_MIN); }));
}

TEST(Process, VersionAndDirectory) {
    EXPECT_EQ(zul::versionString(), "14.0.0");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // A missing directory reports failure; the saved working directory is restored afterwards.
    EXPECT_TRUE(zul::ChangeCurrentDirectory("/"));
    EXPECT_FALSE(zul::ChangeCurrentDirectory("/no/such/dir"));
    EXPECT_TRUE(zul::ChangeCurrentDirectory(cwd));
    // at_thdid gives the calling thread's pthread id.
    EXPECT_TRUE(pthread_equal(zul::at_thdid(), pthread_self()));
}

} // namespace
