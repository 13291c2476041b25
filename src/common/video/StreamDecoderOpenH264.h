// The H.264 decoder back-end over the linked OpenH264 library. Each decode
// call turns one access unit into at most one picture, written into a
// pooled frame as a compact YUV420p copy or converted to RGB24 (or RGBA).
#pragma once

#include "common/video/StreamDecoder.h"

#include <string>

class ISVCDecoder;

namespace zul {

// The library's file where it is opened at run time. Nothing reads it on
// Linux: the library is linked in (see loadOpenH264Library).
extern const char* const s_oh264LibPath;

class StreamDecoderOpenH264 : public StreamDecoder {
public:
    // The size is the announced one; each picture brings its own.
    StreamDecoderOpenH264(unsigned width, unsigned height, ZulColorFormat outColorFormat,
                          ZulVideoStreamSpec spec);
    ~StreamDecoderOpenH264() override;

    // See StreamDecoder::decode. A picture larger than
    // ZUL_MAX_PICTURE_DIMENSION in either direction is refused (false).
    bool decode(uint8_t* data, int length, VideoFrame*& frame) override;
    VideoFrame* colorConvToRGB24(VideoFrame* frame) override;
    bool setupEncoder() override;
    bool setupConversion() override;
    virtual std::string decoderName();

    // Adds the six registry rows (YUV420p natively, RGB24 converted, for
    // baseline, main and high) unless the back-end is switched off.
    static bool registerDecoder();
    // The library is linked in: nothing to load.
    static bool loadOpenH264Library();

private:
    ISVCDecoder* m_decoder = nullptr;
};

} // namespace zul
