/*
 * Holds the pixel-format and encoding-profile tables and the linear lookups over them, each search
 * stopping at its table's sentinel row. ZulVideoStreamSpec is read from "encoding[,colour
 * format[,bits]]" text: the encoding's first table row supplies a missing colour format, and the
 * colour format's row supplies the bits. It is also read from and written into a message under
 * three keys. The list functions split a config string at ';', run each part through fromString,
 * and join short display texts back together.
 */
#include "common/video/ZulColorFormat.h"

#include "common/core/ZulLogger.h"
#include "common/net/ZulMessage.h"

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>

#include <vector>

namespace zul {

// Searches stop at the ZUL_CF_NONE row, so a row placed after it would never be found, and the
// sentinel itself never matches: getColorFormat(ZUL_CF_NONE) is false. Every row has 8 bits, and
// that is where fromString takes its default bit count from.
const ZulColorFormatDescription gColorFormatList[] = {
    {0, "YUV420p", 8},  {1, "YUV400p", 8},  {2, "YUV410p", 8},       {3, "YUV411p", 8},  {4, "YUV422p", 8},
    {5, "YUV440p", 8},  {6, "YUV444p", 8},  {30, "NV12", 8},         {31, "NV21", 8},    {124, "BGR24", 8},
    {125, "RGB24", 8},  {128, "BGR48", 8},  {129, "RGB48", 8},       {132, "BGR444", 8}, {133, "RGB444", 8},
    {144, "ABGR", 8},   {145, "ARGB", 8},   {146, "BGRA", 8},        {147, "RGBA", 8},   {160, "GBRP", 8},
    {180, "BGRA64", 8}, {181, "RGBA64", 8}, {ZUL_CF_NONE, "NONE", 8}};

// Encodings 9 and 20 each have two rows, and only the first is found by getEncodingFormat. So a
// bare "9" defaults to RGB24 (125) and a bare "20" to YUV420p (0). The bits column is not what
// fromString uses.
const ZulVideoStreamSpecDescription gEncodingFormatList[] = {{0, 0, 8, "H264_BASELINE"},
                                                             {1, 0, 8, "H264_EXTENDED"},
                                                             {2, 0, 8, "H264_MAIN"},
                                                             {3, 0, 8, "H264_HIGH"},
                                                             {4, 0, 10, "H264_HIGH10"},
                                                             {6, 6, 8, "H264_HIGH_YUV444"},
                                                             {9, 125, 8, "H264_LOSSLESS_RGB"},
                                                             {9, 6, 8, "H264_LOSSLESS_YUV444"},
                                                             {20, 0, 8, "HEVC_MAIN"},
                                                             {20, 6, 8, "HEVC_MAIN_YUV444"},
                                                             {24, 6, 8, "HEVC_LOSSLESS_YUV444"},
                                                             {22, 6, 8, "HEVC_MAIN10_YUV444"},
                                                             {ZUL_ENCODING_NONE, ZUL_CF_NONE, 0, "NONE"}};

// For example (125, true) gives "RGB24 (125)". ZUL_CF_PACKED_RGB10 (210) and ZUL_CF_NONE have no
// findable row and give the unknown text.
std::string colorFormatToString(ZulColorFormat format, bool withNumber) {
    ZulColorFormatDescription row{};
    if (!getColorFormat(format, row)) {
        return "UNKNOWN COLOR FORMAT";
    }
    std::string text = row.name;
    if (withNumber) {
        text += " (" + std::to_string(format) + ")";
    }
    return text;
}

bool getColorFormat(ZulColorFormat format, ZulColorFormatDescription& out) {
    for (const ZulColorFormatDescription* row = gColorFormatList; row->format != ZUL_CF_NONE; ++row) {
        if (row->format == format) {
            out = *row;
            return true;
        }
    }
    return false;
}

// Both codes must match one row: (9, 6) gives "H264_LOSSLESS_YUV444", while (0, 6) gives the
// unknown text even though each code is known on its own.
std::string videoEncodingToString(ZulVideoEncoding encoding, ZulColorFormat format) {
    for (const ZulVideoStreamSpecDescription* row = gEncodingFormatList; row->encoding != ZUL_ENCODING_NONE;
         ++row) {
        if (row->encoding == encoding && row->colorFormat == format) {
            return row->name;
        }
    }
    return "UNKNOWN ENCODING PROFILE";
}

bool ZulVideoStreamSpecDescription::getEncodingFormat(ZulVideoEncoding encoding,
                                                      ZulVideoStreamSpecDescription& out) {
    for (const ZulVideoStreamSpecDescription* row = gEncodingFormatList; row->encoding != ZUL_ENCODING_NONE;
         ++row) {
        if (row->encoding == encoding) {
            out = *row;
            return true;
        }
    }
    return false;
}

namespace {

// Splits at every separator; an empty text gives one empty part and a
// trailing separator a trailing empty part.
std::vector<std::string> splitAll(const std::string& text, char separator) {
    // For example "0,,8" splits into "0", "" and "8"; no part ever contains the separator.
    std::vector<std::string> parts;
    std::string::size_type begin = 0;
    for (;;) {
        std::string::size_type end = text.find(separator, begin);
        if (end == std::string::npos) {
            parts.push_back(text.substr(begin));
            return parts;
        }
        parts.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
}

void logMalformed(const std::string& text) {
    ZulLogger::critical("Malformated video encoding specification: " + text);
}

} // namespace

bool ZulVideoStreamSpec::fromString(std::string text) {
    const std::vector<std::string> parts = splitAll(text, ',');
    // Every part that is read must be a decimal number; anything else (an
    // empty part included) refuses the whole text.
    std::vector<int> numbers;
    // At most three parts are parsed; a fourth or later part is never checked here. splitAll
    // always returns at least one part, so numbers[0] exists once this loop finishes.
    for (size_t i = 0; i < parts.size() && i < 3; ++i) {
        int value = 0;
        if (!Poco::NumberParser::tryParse(parts[i], value, ',')) {
            logMalformed(text);
            return false;
        }
        numbers.push_back(value);
    }

    ZulVideoStreamSpecDescription profile{};
    if (!ZulVideoStreamSpecDescription::getEncodingFormat(numbers[0], profile)) {
        ZulLogger::critical("Invalid encoding format specified");
        return false;
    }
    // Working on a copy keeps this spec unchanged on every early return below.
    ZulVideoStreamSpec parsed = *this;
    parsed.encoding = numbers[0];
    // With a single number the colour format comes from the profile's default row: "9" becomes
    // encoding 9, colour format 125, 8 bits.
    parsed.colorFormat = numbers.size() == 1 ? profile.colorFormat : numbers[1];
    ZulColorFormatDescription format{};
    if (!getColorFormat(parsed.colorFormat, format)) {
        ZulLogger::critical("Invalid color format specified");
        return false;
    }
    // The short forms take the component depth of the colour format (8 for
    // every row), also for a profile whose row says otherwise.
    parsed.bits = format.bits;
    if (numbers.size() == 3) {
        // A bit count outside 1..127 is logged but not refused: "0,0,200" still returns true with
        // 8 bits. Extra parts are logged as malformed only when the bit count is valid, and the
        // spec is accepted anyway.
        if (numbers[2] < 1 || numbers[2] > 127) {
            ZulLogger::critical("Invalid number of bits specified, defaulting to " +
                                std::to_string(format.bits));
        } else {
            parsed.bits = numbers[2];
            if (parts.size() > 3) {
                logMalformed(text);
            }
        }
    }
    *this = parsed;
    return true;
}

// Writes all three numbers, so fromString reads the result back to an equal spec.
std::string ZulVideoStreamSpec::toConfigString() const {
    return std::to_string(encoding) + "," + std::to_string(colorFormat) + "," + std::to_string(bits);
}

std::string ZulVideoStreamSpec::toString(bool verbose) const {
    const std::string profile = videoEncodingToString(encoding, colorFormat);
    if (verbose) {
        return profile + " (" + std::to_string(encoding) + "), " + colorFormatToString(colorFormat, true) +
               ", " + std::to_string(bits) + " bits";
    }
    return profile + ", " + colorFormatToString(colorFormat, false) + ", " + std::to_string(bits) + " bits";
}

namespace {

// A member that is present takes its integer value; one that cannot be read
// as an integer (the getter logs why) keeps the field as it was.
void readSpecMember(ZulMessage* message, const char* key, int& field) {
    try {
        if (message->isNotNull(key)) {
            field = message->getIntValue(key);
        }
    } catch (const Poco::Exception&) {
        // The getter has logged why; the field keeps its value.
    }
}

} // namespace

// A null message leaves the in-class defaults. Each member is read on its own, so one bad member
// does not stop the others.
ZulVideoStreamSpec::ZulVideoStreamSpec(ZulMessage* message) {
    if (message == nullptr) {
        return;
    }
    readSpecMember(message, ZulCSCom::ZUL_VSS_ENCODING, encoding);
    readSpecMember(message, ZulCSCom::ZUL_VSS_COLORFORMAT, colorFormat);
    readSpecMember(message, ZulCSCom::ZUL_VSS_BITS, bits);
}

// Uses the same three keys the message constructor reads, so a spec written here reads back equal.
void ZulVideoStreamSpec::addToJSONMessage(ZulMessage* message) const {
    message->addField(ZulCSCom::ZUL_VSS_ENCODING, static_cast<long long>(encoding));
    message->addField(ZulCSCom::ZUL_VSS_COLORFORMAT, static_cast<long long>(colorFormat));
    message->addField(ZulCSCom::ZUL_VSS_BITS, static_cast<long long>(bits));
}

// The list is cleared first, so it ends up empty when every part is refused. An empty text gives
// one empty part, which fromString refuses, so the result is false.
bool configStringToVideoStreamSpecList(std::string text, std::list<ZulVideoStreamSpec>& list) {
    list.clear();
    for (const std::string& part : splitAll(text, ';')) {
        ZulVideoStreamSpec spec;
        if (spec.fromString(part)) {
            list.push_back(spec);
        }
    }
    return !list.empty();
}

// The display names are not numbers, so configStringToVideoStreamSpecList cannot read this text
// back. An empty list gives an empty string.
std::string videoStreamSpecListToString(std::list<ZulVideoStreamSpec>& list) {
    std::string text;
    for (const ZulVideoStreamSpec& spec : list) {
        if (!text.empty()) {
            text += "; ";
        }
        text += spec.toString(false);
    }
    return text;
}

} // namespace zul
