// The base of the decoder back-ends and the process-wide decoder registry
// with its selection rule.
//
// Start-up registers what each back-end can do, with priorities from the
// settings "Client.Decoder.<name>.priority" / ".enabled"; a stream's decoder
// thread then asks getDecoder for the best decoder for its stream type and
// drawing surface. The choice is cached process-wide per stream type.
#pragma once

#include "common/core/ZulMutex.h"
#include "common/video/VideoFrame.h"
#include "common/video/ZulCanvas.h"
#include "common/video/ZulColorFormat.h"

#include <cstdint>
#include <list>
#include <string>

namespace zul {

// One registry row: what a back-end accepts and delivers.
struct DecoderEntry {
    std::string name;              // the back-end name selectDecoder understands
    ZulVideoStreamSpec spec;       // the stream it accepts
    ZulColorFormat outColorFormat; // what it delivers for that stream
    bool native;                   // produced by the back-end itself (else converted into)
    bool hasConversion;            // the back-end can convert its output to RGB24 itself
    int priority;                  // higher wins; ties keep the row registered first
};

// "OpenH264, (native cf), out format YUV420p, priority 3 (H264_BASELINE, YUV420p, 8 bits)".
std::string describeDecoderEntry(const DecoderEntry& entry);

// Written on the main thread at start-up before any decoder thread exists,
// read-only afterwards.
extern std::list<DecoderEntry> g_AvailableEncoders;
// The distinct specs of the registry in the order of their first row;
// filled by the native start-up after registerAllDecoders.
extern std::list<ZulVideoStreamSpec> g_SupportedEncodings;

// The last decoder choice. Guarded by s_preselectedDecoderMutex.
struct PreselectedDecoder {
    bool valid = false;
    std::string name;
    ZulVideoStreamSpec spec;
    ZulColorFormat outColorFormat = ZUL_CF_NONE;
};
extern PreselectedDecoder s_preselectedDecoder;
extern ZulMutex s_preselectedDecoderMutex;

class StreamDecoder {
public:
    StreamDecoder(unsigned width, unsigned height, ZulColorFormat outColorFormat, ZulVideoStreamSpec spec);
    virtual ~StreamDecoder();

    // Decodes one access unit into frame, which the caller took with
    // newVF(outColorFormat). Results:
    //   false                  a decoding failure; frame is still the caller's;
    //   true, frame not null   a picture;
    //   true, frame null       no picture this time (the decoder holds it back
    //                          or had nothing to show), not a failure; the
    //                          back-end has given the frame back.
    virtual bool decode(uint8_t* data, int length, VideoFrame*& frame) = 0;
    // A new RGB24 frame converted from frame (left to the caller), or null
    // when it cannot be made; callers skip a null frame.
    virtual VideoFrame* colorConvToRGB24(VideoFrame* frame) = 0;
    virtual bool isH264();
    // A pooled frame of the decoder's announced size; null when refused.
    virtual VideoFrame* newVF(ZulColorFormat format);
    virtual void deleteVF(VideoFrame*& frame);
    // Creates and initialises the back-end's decoder.
    virtual bool setupEncoder() = 0;
    // Prepares the back-end's own colour conversion.
    virtual bool setupConversion() = 0;

    // Registers the back-ends, FFmpeg first, then OpenH264; true when at
    // least one registered.
    static bool registerAllDecoders();
    // The configured priority of a back-end, or -1 when it is switched off.
    // Registers the back-end's two settings.
    static int getDecoderPriority(std::string name, int builtInPriority);
    // For tests that run one after another in a process: forgets the
    // back-ends' settings (unregistering them), so that the next
    // getDecoderPriority makes and reads them anew, as in a new process.
    static void forgetDecoderSettingsForTesting();
    // A new decoder for the stream and surface, or null when no registered
    // decoder fits. The caller owns it.
    static StreamDecoder* getDecoder(ZulCanvas* canvas, ZulVideoStreamSpec spec, unsigned width,
                                     unsigned height);
    static StreamDecoder* selectDecoder(std::string name, unsigned width, unsigned height,
                                        ZulColorFormat outColorFormat, ZulVideoStreamSpec spec);

    // RGB24 copies of a YUV420p or NV12 frame, sized from the frame itself
    // (not from the announced size); null for another format, an unusable
    // frame or short memory. The source stays with the caller.
    VideoFrame* recodeYUV420ToRGB24(VideoFrame* frame);
    VideoFrame* recodeNV12ToRGB24(VideoFrame* frame);

    // The stream's announced picture size (the back-ends take the real size
    // from each picture).
    unsigned width;
    unsigned height;
    ZulColorFormat outColorFormat;
    ZulVideoStreamSpec spec;
    int decodedFrames = 0; // pictures delivered so far
    std::string name;      // prefix of the decoder's log lines

protected:
    bool m_isH264;

private:
    // The RGB24 frame for a conversion of frame, which must be of format
    // (YUV420p or NV12) and complete; the strides of its rows.
    VideoFrame* rgbFrameFor(VideoFrame* frame, ZulColorFormat format, int& lumaStride, int& chromaStride);
};

// The FFmpeg back-end's entry points. That back-end opens its libraries at
// run time; until it is built in, registration adds nothing and creation
// gives null.
extern const char* const ZUL_LIBAV_DECODER_NAME; // "LibAVH264"
bool registerLibAVDecoder();
StreamDecoder* createLibAVDecoder(unsigned width, unsigned height, ZulColorFormat outColorFormat,
                                  ZulVideoStreamSpec spec);

} // namespace zul
