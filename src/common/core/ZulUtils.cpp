/*
 * Implements the helpers declared in ZulUtils.h with std::from_chars, std::to_chars and explicit
 * character lists, so no result depends on the locale. All bit-rate text is read by one parser,
 * parseBitrate. stringToBitrate turns its error kinds into exceptions, tryStringToBitrate turns
 * them into false, and bitrateToString reads its own output back through the latter before
 * returning it. The random tokens come from one source: createBase64Nonce draws kernel bytes,
 * createZulNonce rewrites that text into the URL-safe alphabet, and zulTempName builds names from
 * it. getTickCount and sleepMS give the millisecond clock and sleep that timer loops compare with
 * tickDiff.
 */
#include "common/core/ZulUtils.h"

#include "common/core/ZulLogger.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Exception.h>
#include <Poco/Net/IPAddress.h>

#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <sstream>
#include <stdexcept>

#ifndef ORVALE_BUILD_INFO_1
// Defaults for a build that supplies no information, so versionString() appends no parenthesis.
#define ORVALE_BUILD_INFO_1 ""
#endif
#ifndef ORVALE_BUILD_INFO_2
#define ORVALE_BUILD_INFO_2 ""
#endif

namespace zul {

// Written by setUseHPCTimer and unsetUseHPCTimer below.
bool g_useHPCTimer = false;

std::string versionString() {
    std::string first = ORVALE_BUILD_INFO_1;
    std::string second = ORVALE_BUILD_INFO_2;
    // The second build item comes first. With both "a" (first) and "b" (second) set, the result is
    // "14.0.0 (b, a)". With only the first set, it is "14.0.0 (a)".
    std::string info = second;
    if (!first.empty()) {
        info += info.empty() ? first : ", " + first;
    }
    std::string version = "14.0.0";
    if (!info.empty()) {
        version += " (" + info + ")";
    }
    return version;
}

std::string bitrateToString(long long rate, bool kiloOnly) {
    if (rate < 1024) {
        return std::to_string(rate);
    }
    const char* unit = "k";
    double divisor = 1024.0;
    // With kiloOnly every rate of 1024 or more stays in k, however large.
    if (rate >= 1048576LL && !kiloOnly) {
        if (rate < 1073741824LL) {
            unit = "M";
            divisor = 1048576.0;
        } else {
            unit = "G";
            divisor = 1073741824.0;
        }
    }
    double v = (static_cast<double>(rate) + 0.5) / divisor;
    long long whole = static_cast<long long>(v);
    int tenth = static_cast<int>((v - static_cast<double>(whole)) * 10.0 + 0.5);
    if (tenth >= 10) {
        // Example 2047: v = 2047.5 / 1024 = 1.9995, and tenth = 9.995 + 0.5 gives 10, clamped to
        // 9. The text is "1.9k", not "2.0k".
        tenth = 9; // never carried into the whole part
    }
    std::string text = std::to_string(whole) + "." + std::to_string(tenth) + unit;
    // Near the largest rate the rounding can name a rate past it, which no
    // reader takes: step down by tenths until the text reads back.
    long long back = 0;
    // Each step lowers the text by a tenth of its unit. The whole > 0 guard ends the loop even if
    // no text reads back.
    while (!tryStringToBitrate(text, back) && whole > 0) {
        if (tenth > 0) {
            --tenth;
        } else {
            --whole;
            tenth = 9;
        }
        text = std::to_string(whole) + "." + std::to_string(tenth) + unit;
    }
    return text;
}

namespace {

// The six C whitespace characters, named directly so the locale has no say.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The text between surrounding blanks, with a leading sign taken off.
struct SignedBody {
    // Both pointers point into the string given to signedBody, so they hold only while that string
    // lives and is unchanged.
    const char* begin;
    const char* end;
    bool negative;
};

// Example "  -12 ": the body is "12" and negative is true. Only one sign is taken, so "--5" leaves
// the body "-5" for the caller to refuse.
SignedBody signedBody(const std::string& text) {
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    while (begin < end && isBlank(*begin)) {
        ++begin;
    }
    while (end > begin && isBlank(end[-1])) {
        --end;
    }
    bool negative = false;
    if (begin < end && (*begin == '+' || *begin == '-')) {
        negative = *begin == '-';
        ++begin;
    }
    return {begin, end, negative};
}

// A whole decimal number (sign, digits, point, exponent) surrounded by blanks
// at most; parsed without the locale.
bool parseWholeDouble(const std::string& text, double& value) {
    SignedBody body = signedBody(text);
    // Requiring a digit or point first refuses a second sign, "inf" and "nan", all of which
    // from_chars would accept for a double.
    if (body.begin == body.end ||
        !(std::isdigit(static_cast<unsigned char>(*body.begin)) || *body.begin == '.')) {
        return false;
    }
    double parsed = 0;
    auto result = std::from_chars(body.begin, body.end, parsed, std::chars_format::general);
    // The ptr check refuses trailing text such as "1.5x". The isfinite check keeps an infinite
    // value out.
    if (result.ec != std::errc() || result.ptr != body.end || !std::isfinite(parsed)) {
        return false;
    }
    value = body.negative ? -parsed : parsed;
    return true;
}

// None returns the rate, Range becomes std::out_of_range and Invalid becomes std::invalid_argument
// in stringToBitrate.
enum class BitrateError { None, Invalid, Range };

BitrateError parseBitrate(const std::string& text, long long& rate) {
    static const char kSuffixes[] = {'k', 'm', 'M', 'g', 'G'};
    size_t cut = std::string::npos;
    char suffix = 0;
    // The first letter in the order k, m, M, g, G that occurs anywhere in the text is the suffix.
    // Only the text before it is read as a number; what follows it is not examined.
    for (char s : kSuffixes) {
        cut = text.find(s);
        if (cut != std::string::npos) {
            suffix = s;
            break;
        }
    }
    if (suffix != 0) {
        double number = 0;
        if (!parseWholeDouble(text.substr(0, cut), number)) {
            return BitrateError::Invalid;
        }
        double scaled = 0;
        if (suffix == 'k') {
            // Adding 0.5 before truncating rounds a positive value half up. "0.3k" gives
            // trunc(307.2 + 0.5) = 307.
            scaled = std::trunc(number * 1024.0 + 0.5);
        } else {
            scaled = std::trunc(number * 1048576.0 + 0.5);
            if (suffix == 'g' || suffix == 'G') {
                // A g value is rounded to whole multiples of 1048576 before the factor 1024, so it
                // is always a multiple of 1024.
                scaled *= 1024.0;
            }
        }
        // 2^63 is exactly representable; anything at or beyond it is out.
        if (!(scaled < 9223372036854775808.0 && scaled >= -9223372036854775808.0)) {
            // This also catches an infinity from a multiplication that overflowed.
            return BitrateError::Range;
        }
        rate = static_cast<long long>(scaled);
        return BitrateError::None;
    }
    SignedBody body = signedBody(text);
    bool negative = body.negative;
    unsigned long long magnitude = 0;
    auto result = std::from_chars(body.begin, body.end, magnitude, 10);
    if (result.ec == std::errc::result_out_of_range) {
        return BitrateError::Range;
    }
    if (result.ec != std::errc() || result.ptr != body.end || body.begin == body.end) {
        return BitrateError::Invalid; // "10K", "abc", ""
    }
    const unsigned long long limit = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    // A negative text may be one larger in magnitude, so "-9223372036854775808" is taken.
    if (magnitude > limit + (negative ? 1 : 0)) {
        return BitrateError::Range;
    }
    // Negating in unsigned arithmetic lets the lowest value, whose magnitude has no positive long
    // long, convert without a signed overflow.
    rate = negative ? static_cast<long long>(0ULL - magnitude) : static_cast<long long>(magnitude);
    return BitrateError::None;
}

} // namespace

long long stringToBitrate(const char* text) {
    long long rate = 0;
    // A null text is read as "", which gives Invalid and so std::invalid_argument.
    switch (parseBitrate(text != nullptr ? std::string(text) : std::string(), rate)) {
    case BitrateError::None:
        return rate;
    case BitrateError::Range:
        throw std::out_of_range("stringToBitrate");
    default:
        throw std::invalid_argument("stringToBitrate");
    }
}

bool tryStringToBitrate(const std::string& text, long long& rate) noexcept {
    // Building substrings can throw std::bad_alloc. Catching everything keeps the noexcept
    // promise, and rate keeps its old value on any failure.
    try {
        long long parsed = 0;
        if (parseBitrate(text, parsed) != BitrateError::None) {
            return false;
        }
        rate = parsed;
        return true;
    } catch (...) {
        return false;
    }
}

int secondsToMilliseconds(double seconds) {
    if (std::isnan(seconds)) {
        return 0;
    }
    double whole = std::trunc(seconds);
    // Example 1.2345: whole 1 and fraction trunc(234.5) = 234, giving 1234. Example -1.5 gives
    // -1000 + -500 = -1500.
    double fraction = std::trunc((seconds - whole) * 1000.0);
    double ms = whole * 1000.0 + fraction;
    if (ms >= static_cast<double>(std::numeric_limits<int>::max())) {
        return std::numeric_limits<int>::max();
    }
    if (ms <= static_cast<double>(std::numeric_limits<int>::min())) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(ms);
}

std::string DBLTOSTDPrec(double value, int precision) {
    if (precision < 0) {
        precision = 0;
    }
    if (precision > 60) {
        precision = 60;
    }
    // The widest finite double in fixed notation has 309 integer digits. With a sign, the point
    // and at most 60 decimals, that is 371 characters, which fits in 400.
    char buffer[400];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, precision);
    if (result.ec != std::errc()) {
        return std::string();
    }
    return std::string(buffer, result.ptr);
}

std::string BYTETOSTD(unsigned long long bytes) {
    // Each bound belongs to the smaller unit: 1048576 gives "1024.0 KB" and 500 gives "0.5 KB".
    if (bytes <= 1048576ULL) {
        return DBLTOSTDPrec(static_cast<double>(bytes) / 1024.0, 1) + " KB";
    }
    if (bytes <= 1073741824ULL) {
        return DBLTOSTDPrec(static_cast<double>(bytes) / 1048576.0, 1) + " MB";
    }
    return DBLTOSTDPrec(static_cast<double>(bytes) / 1073741824.0, 1) + " GB";
}

namespace {
std::string hexDigits(unsigned long long value) {
    char buffer[32];
    // The hex digits are lowercase with no leading zeros. 32 characters hold the 16 digits of any
    // 64-bit value.
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, 16);
    return std::string(buffer, result.ptr);
}
} // namespace

std::string HEXTOSTD(unsigned int value) {
    return "0x" + hexDigits(value);
}

std::string ullToString(unsigned long long value, int width) {
    std::string digits = hexDigits(value);
    // The padding only widens the text. Example (255, 4) gives "0x00ff", while a value with more
    // digits than width keeps them all.
    if (width > 0 && static_cast<size_t>(width) > digits.size()) {
        digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
    }
    return "0x" + digits;
}

std::string ullToBitPosString(unsigned long long mask) {
    std::string text;
    // Bits are listed in ascending order, separated by commas without spaces. Example mask 10
    // gives "1,3", and mask 0 gives "".
    for (int bit = 0; bit < 64; ++bit) {
        if ((mask >> bit) & 1ULL) {
            if (!text.empty()) {
                text += ",";
            }
            text += std::to_string(bit);
        }
    }
    return text;
}

std::string ADDRTOSTD(const void* pointer) {
    return "0x" + hexDigits(reinterpret_cast<uintptr_t>(pointer));
}

std::string BOOLTOSTD(bool value) {
    return value ? "true" : "false";
}

bool STDTOBOOL(std::string text, bool& value) {
    // The text is compared as it is, so " true" or "yes" is refused.
    static const char* const kTrue[] = {"true", "True", "TRUE", "1", "ON", "On", "on"};
    static const char* const kFalse[] = {"false", "False", "FALSE", "0", "OFF", "Off", "off"};
    for (const char* t : kTrue) {
        if (text == t) {
            value = true;
            return true;
        }
    }
    for (const char* f : kFalse) {
        if (text == f) {
            value = false;
            return true;
        }
    }
    return false;
}

bool strToBool(std::string text, bool defaultValue) {
    // "1" and "0" are matched before lowercasing. Only the ASCII letters A to Z are lowered.
    if (text == "1") {
        return true;
    }
    if (text == "0") {
        return false;
    }
    std::string lower = text;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (lower == "true" || lower == "on") {
        return true;
    }
    if (lower == "false" || lower == "off") {
        return false;
    }
    // An empty text falls back to the default without a warning.
    if (!text.empty()) {
        ZulLogger::warning("Can't parse boolean value '" + text + "'.  Using default value: '" +
                           BOOLTOSTD(defaultValue) + "'");
    }
    return defaultValue;
}

std::string updateParameter(std::string text, const std::string& from, const std::string& to) {
    // find("") matches at every position, so an empty from would never end the loop.
    if (from.empty()) {
        return text;
    }
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Moving past the inserted text ends ("aa", "a", "aa") at "aaaa" instead of looping.
        pos += to.size();
    }
    return text;
}

std::string doubleQuoteString(std::string text) {
    // A lone '"' is both front and back, so it is returned unchanged. Quotes inside the text are
    // not escaped.
    if (!text.empty() && text.front() == '"' && text.back() == '"') {
        return text;
    }
    return "\"" + text + "\"";
}

std::string normalizeIPv6Address(std::string address) {
    if (address.empty() || address[0] == '[') {
        return address;
    }
    // Only what really is an IPv6 address is bracketed: host names with
    // underscores, ports with leading zeros and the like stay as they are.
    std::string host = address;
    std::string zone;
    size_t percent = address.find('%');
    if (percent != std::string::npos) {
        host = address.substr(0, percent);
        zone = address.substr(percent + 1);
        // "fe80::1%" with nothing after the percent sign is left unchanged.
        if (zone.empty()) {
            return address;
        }
    }
    Poco::Net::IPAddress ip;
    // Any exception from parsing leaves the address as given.
    try {
        if (!Poco::Net::IPAddress::tryParse(host, ip) || ip.family() != Poco::Net::IPAddress::IPv6) {
            return address;
        }
    } catch (...) {
        return address;
    }
    if (zone.empty()) {
        return "[" + host + "]";
    }
    // Inside a URI the zone separator is written percent-encoded.
    return "[" + host + "%25" + zone + "]";
}

std::string zulTempName(std::string base) {
    // Every call draws a new nonce, so two calls with the same base give different names.
    return "/tmp/" + base + "-" + createZulNonce() + "." + std::to_string(static_cast<long>(getpid()));
}

uint32_t getTickCount() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000000ULL;
    // Only the low 32 bits are kept, so the value wraps after 4294967296 ms, about 49.7 days.
    return static_cast<uint32_t>(ms);
}

void setUseHPCTimer() {
    g_useHPCTimer = true;
}
void unsetUseHPCTimer() {
    g_useHPCTimer = false;
}

void sleepMS(int ms) {
    // A negative time returns at once. Zero still makes one nanosleep call.
    if (ms < 0) {
        return;
    }
    struct timespec request;
    request.tv_sec = ms / 1000;
    // Example 2500 ms gives tv_sec 2 and tv_nsec 500000000.
    request.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    struct timespec remaining;
    while (nanosleep(&request, &remaining) != 0) {
        if (errno != EINTR) {
            return;
        }
        // After a signal the sleep resumes with the time left, so the total stays as asked. Any
        // other error ends the sleep early.
        request = remaining;
    }
}

pthread_t at_thdid() {
    return pthread_self();
}

bool ChangeCurrentDirectory(std::string path) {
    // chdir changes the directory of the whole process, not only of the calling thread.
    return chdir(path.c_str()) == 0;
}

} // namespace zul

std::string createBase64Nonce() {
    unsigned char bytes[32];
    size_t got = 0;
    while (got < sizeof(bytes)) {
        // getrandom may return fewer bytes than asked. The loop adds up what arrives and retries
        // after a signal.
        ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int err = errno;
            zul::ZulLogger::critical(std::string("Can't read random bytes from the kernel: ") +
                                     std::strerror(err));
            throw Poco::SystemException("cannot read random bytes");
        }
        got += static_cast<size_t>(n);
    }
    std::ostringstream out;
    {
        // The encoder's scope ends before out.str(), so its close flushes the last group and the
        // padding into out.
        Poco::Base64Encoder encoder(out);
        encoder.write(reinterpret_cast<const char*>(bytes), sizeof(bytes));
        encoder.close();
    }
    // The raw bytes are zeroed once the text holds them.
    std::memset(bytes, 0, sizeof(bytes));
    return out.str();
}

std::string createZulNonce() {
    std::string text = createBase64Nonce();
    std::string result;
    result.reserve(text.size());
    // 32 bytes encode to 44 characters with one '=' of padding, because 32 leaves a remainder of 2
    // when divided by 3. Dropping that '=' leaves 43.
    for (char c : text) {
        if (c == '+') {
            result += '-';
        } else if (c == '/') {
            result += '_';
        } else if (c != '=') {
            result += c;
        }
    }
    return result;
}

void* memcpy_s(void* dest, size_t destSize, const void* src, size_t count) {
    // Source and destination must not overlap, since std::memcpy is used.
    if (count > destSize) {
        zul::ZulLogger::critical("Error memcpy, dest buffer size of " + std::to_string(destSize) +
                                 " too small, " + std::to_string(count) + " bytes needed");
        return nullptr;
    }
    // A count of 0 copies nothing and returns dest as it is.
    if (count > 0) {
        std::memcpy(dest, src, count);
    }
    return dest;
}
