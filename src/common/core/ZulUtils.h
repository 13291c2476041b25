// Conversion and formatting helpers: version text, bit rates, sizes,
// booleans, addresses, random tokens, tick counts and sleeps. None of them
// depends on the C locale.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zul {

// "14.0.0", followed by " (<build information>)" when the build supplies it.
std::string versionString();

// Compact bit-rate text with one decimal and the units k, M, G (powers of
// 1024): 1536 gives "1.5k", 5000000 gives "4.8M", 1000 gives "1000".
std::string bitrateToString(long long rate, bool kiloOnly = false);
// Reads a bit-rate text ("1.5k", "2M", "3g", "1000"). The suffix letters are
// k, m/M and g/G; a capital K is not one, and a plain number followed by
// anything else ("10K") is refused. Throws std::invalid_argument or
// std::out_of_range on a refused text: callers that read configuration or
// command-line text use tryStringToBitrate.
long long stringToBitrate(const char* text);
bool tryStringToBitrate(const std::string& text, long long& rate) noexcept;

// Whole seconds and fraction each truncated to milliseconds, clamped to the
// int range (NaN gives 0).
int secondsToMilliseconds(double seconds);
// Fixed-point text with exactly precision decimals and "." as the point.
std::string DBLTOSTDPrec(double value, int precision);
std::string BYTETOSTD(unsigned long long bytes);
std::string HEXTOSTD(unsigned int value);
std::string ullToString(unsigned long long value, int width);
std::string ullToBitPosString(unsigned long long mask);
std::string ADDRTOSTD(const void* pointer);

std::string BOOLTOSTD(bool value);
// Exact spellings only; anything else returns false and leaves value alone.
bool STDTOBOOL(std::string text, bool& value);
// Lenient: any capitalisation of true/on/false/off, and 1/0; otherwise the
// default (with a warning for a non-empty text).
bool strToBool(std::string text, bool defaultValue);

// Replaces every occurrence of from; inserted text is not searched again.
std::string updateParameter(std::string text, const std::string& from, const std::string& to);
std::string doubleQuoteString(std::string text);
// A bare IPv6 address in square brackets (a zone written "%25"); host names,
// IPv4 addresses, with or without a port, and anything else unchanged.
std::string normalizeIPv6Address(std::string address);

// "/tmp/" + base + "-" + a fresh nonce + "." + the process id.
std::string zulTempName(std::string base);

// Milliseconds of the monotonic clock; wraps every 2^32 ms. Compare readings
// only with tickDiff (also after widening them).
uint32_t getTickCount();
// Milliseconds from earlier to later, correct across a wrap.
inline uint32_t tickDiff(uint32_t later, uint32_t earlier) {
    return later - earlier;
}

extern bool g_useHPCTimer;
void setUseHPCTimer();
void unsetUseHPCTimer();

void sleepMS(int ms);
pthread_t at_thdid();
bool ChangeCurrentDirectory(std::string path);

} // namespace zul

// 32 random bytes from the kernel in standard Base64 (44 characters).
// Throws Poco::SystemException when the kernel gives no random bytes.
std::string createBase64Nonce();
// The same in the URL-safe alphabet without padding (43 characters).
std::string createZulNonce();
// Copies count bytes when they fit in destSize; otherwise copies nothing,
// logs a critical line and returns null.
void* memcpy_s(void* dest, size_t destSize, const void* src, size_t count);
