// The two code tables of the video pipeline (pixel formats and encoding
// profiles), the stream description {encoding, colour format, bits} and
// its text and list forms.
#pragma once

#include <list>
#include <string>

namespace zul {

class ZulMessage;

// Pixel-format code shared by decoders, frames and drawing surfaces.
typedef int ZulColorFormat;

constexpr ZulColorFormat ZUL_CF_YUV420P = 0;
constexpr ZulColorFormat ZUL_CF_YUV444P = 6;
constexpr ZulColorFormat ZUL_CF_NV12 = 30;
constexpr ZulColorFormat ZUL_CF_NV21 = 31;
constexpr ZulColorFormat ZUL_CF_RGB24 = 125;
constexpr ZulColorFormat ZUL_CF_RGBA = 147;
constexpr ZulColorFormat ZUL_CF_GBRP = 160;
// Packed 10 bits per component in one 32-bit word per pixel (red in bits
// 0-9, green 10-19, blue 20-29, two alpha bits on top). Frames and the
// renderer know it; the format table does not.
constexpr ZulColorFormat ZUL_CF_PACKED_RGB10 = 210;
// No format; also the terminator of the format table, never a lookup result.
constexpr ZulColorFormat ZUL_CF_NONE = 99999;

// Encoding-profile code. H.264 profiles are the codes below 7 and 9.
typedef int ZulVideoEncoding;

constexpr ZulVideoEncoding H264_BASELINE = 0;
constexpr ZulVideoEncoding H264_EXTENDED = 1;
constexpr ZulVideoEncoding H264_MAIN = 2;
constexpr ZulVideoEncoding H264_HIGH = 3;
constexpr ZulVideoEncoding H264_HIGH10 = 4;
constexpr ZulVideoEncoding H264_HIGH_YUV444 = 6;
constexpr ZulVideoEncoding H264_LOSSLESS = 9;
constexpr ZulVideoEncoding HEVC_MAIN = 20;
constexpr ZulVideoEncoding HEVC_MAIN10_YUV444 = 22;
constexpr ZulVideoEncoding HEVC_LOSSLESS_YUV444 = 24;
constexpr ZulVideoEncoding ZUL_ENCODING_NONE = 99999;

struct ZulColorFormatDescription {
    ZulColorFormat format;
    const char* name;
    int bits; // bits per component
};

// Fixed at static initialisation, read without locking; ends with the
// "NONE" row.
extern const ZulColorFormatDescription gColorFormatList[];

struct ZulVideoStreamSpecDescription {
    ZulVideoEncoding encoding;
    ZulColorFormat colorFormat;
    int bits;
    const char* name;

    // The first row with that encoding.
    static bool getEncodingFormat(ZulVideoEncoding encoding, ZulVideoStreamSpecDescription& out);
};

// Rows are identified by (encoding, colour format); an encoding may have
// several, and the first one is its default. Ends with the "NONE" row.
extern const ZulVideoStreamSpecDescription gEncodingFormatList[];

// The table name, with " (<code>)" appended when asked; "UNKNOWN COLOR
// FORMAT" for a code without a row.
std::string colorFormatToString(ZulColorFormat format, bool withNumber);
bool getColorFormat(ZulColorFormat format, ZulColorFormatDescription& out);
// The name of the row with both codes; "UNKNOWN ENCODING PROFILE" otherwise.
std::string videoEncodingToString(ZulVideoEncoding encoding, ZulColorFormat format);

// A video stream: {encoding, colour format, bits per component}. A small
// value type, copied everywhere; the default is H.264 baseline, YUV420p,
// 8 bits.
struct ZulVideoStreamSpec {
    ZulVideoStreamSpec() = default;
    ZulVideoStreamSpec(int enc, int format, int bitCount)
        : encoding(enc), colorFormat(format), bits(bitCount) {}
    // From the members "VSSEnc", "VSSCc" and "VSSBits"; absent or null ones,
    // and ones that are not integers (logged by the message), keep the
    // default. Nothing is thrown.
    explicit ZulVideoStreamSpec(ZulMessage* message);

    bool operator==(const ZulVideoStreamSpec& other) const {
        return encoding == other.encoding && colorFormat == other.colorFormat && bits == other.bits;
    }
    bool operator!=(const ZulVideoStreamSpec& other) const { return !(*this == other); }

    // Reads "encoding[,colour format[,bits]]". The text usually comes from
    // the server, so it is parsed into a copy and this spec changes only
    // when all of it is valid; a refused text is logged and gives false, and
    // nothing is thrown.
    bool fromString(std::string text);
    // "6,6,8".
    std::string toConfigString() const;
    // "H264_BASELINE (0), YUV420p (0), 8 bits" or "H264_BASELINE, YUV420p, 8 bits".
    std::string toString(bool verbose) const;
    void addToJSONMessage(ZulMessage* message) const;

    int encoding = H264_BASELINE;
    int colorFormat = ZUL_CF_YUV420P;
    int bits = 8;
};

// A ';'-separated list of specs; refused parts are skipped. True when the
// list is not empty.
bool configStringToVideoStreamSpecList(std::string text, std::list<ZulVideoStreamSpec>& list);
// The specs' short texts joined by "; ".
std::string videoStreamSpecListToString(std::list<ZulVideoStreamSpec>& list);

} // namespace zul
