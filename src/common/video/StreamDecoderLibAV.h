// The FFmpeg decoder back-end: H.264 through libavcodec, conversion to
// RGB24 through libswscale, both reached through the pointers of the
// run-time loader (LibAVLoader.h). It registers only when the libraries
// load and libavcodec has an "h264" decoder.
#pragma once

#include "common/core/ZulMutex.h"
#include "common/video/LibAVLoader.h"
#include "common/video/StreamDecoder.h"
#include "common/video/VideoFrame.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace zul {

// The colour format of an FFmpeg pixel format: YUV420P, RGB24, YUV444P,
// RGBA and GBRP have one, anything else is NONE.
ZulColorFormat avPixelFormatToColorFormat(int avFormat);

// A frame wrapping one FFmpeg frame object, so that decoded pictures travel
// without a copy. Its format, size and planes are those of the frame object.
class AvVideoFrame : public VideoFrame {
public:
    // The format is not stored: the frame object's own format counts.
    AvVideoFrame(VideoFrameAllocator* owner, ZulColorFormat format);
    // Frees nothing: the allocator detaches and frees the frame object
    // first.
    ~AvVideoFrame() override;
    AvVideoFrame(const AvVideoFrame&) = delete;
    AvVideoFrame& operator=(const AvVideoFrame&) = delete;

    uint8_t* data0() override;
    uint8_t* data1() override;
    uint8_t* data2() override;
    int width() override;
    int height() override;
    int lineSize0() override;
    int lineSize1() override;
    int lineSize2() override;
    ZulColorFormat colorScheme() override;
    int linesPerRow0() override { return 1; }
    int linesPerRow1() override;
    int linesPerRow2() override;
    uint8_t** planes() override;

    AVFrame* avFrame = nullptr;
    // Plane 0 holds one buffer from av_image_alloc (a converted RGB24 frame).
    bool ownsImageBuffer = false;
};

// Allocator of AvVideoFrames; it keeps no pool, frames are freed at once.
class AVFrameAllocator : public VideoFrameAllocator {
public:
    VideoFrame* allocFrame(ZulColorFormat format) override;
    VideoFrame* allocFrame(ZulColorFormat format, int width, int height) override;
    void freeFrame(VideoFrame*& frame) override;
};

extern AVFrameAllocator s_aVFrameAllocator;

// The conversion timing shared by every decoder of this back-end (only
// meaningful once one has been constructed). Guarded by
// s_libAVConvStatsMutex.
struct LibAVConvStats {
    double maximum = 0;
    double minimum = 2147483647.0;
    int conversions = 0;
    int samples = 0;
    int window = 50;
    double average = 0;
    int reportCounter = 0; // conversions of all decoders since the last report
};
extern LibAVConvStats s_libAVConvStats;
extern ZulMutex s_libAVConvStatsMutex;

// FFmpeg objects of destroyed decoders, released by a later decoder's
// destruction once they are more than 2000 ms old. Newest first; guarded by
// s_libAVReleaseMutex.
struct LibAVReleaseEntry {
    AVPacket* packet;
    AVCodecContext* codecContext;
    SwsContext* scaler;
    uint32_t queued; // getTickCount
    LibAVReleaseEntry* next;
};
extern LibAVReleaseEntry* s_libAVReleaseList;
extern std::mutex s_libAVReleaseMutex;

class StreamDecoderLibAV : public StreamDecoder {
public:
    StreamDecoderLibAV(unsigned width, unsigned height, ZulColorFormat outColorFormat,
                       ZulVideoStreamSpec spec);
    // Queues the packet, codec context and scaler for the deferred release.
    ~StreamDecoderLibAV() override;

    // A new RGB24 frame of the source's own size, converted from the
    // source's own pixel format; null (logged) when it cannot be made. The
    // source stays the caller's.
    VideoFrame* colorConvToRGB24(VideoFrame* frame) override;
    VideoFrame* newVF(ZulColorFormat format) override;
    void deleteVF(VideoFrame*& frame) override;
    // Prepares the scaler for the announced size and the decoded format;
    // frames of another size or format rebuild it.
    bool setupConversion() override;
    virtual bool setupLibAV();
    // The FFmpeg pixel format the stream decodes to.
    virtual int avNativeOutFormat();

    static bool testAvailability();
    static bool registerDecoder();

protected:
    const AVCodec* m_codec = nullptr;
    AVCodecContext* m_codecContext = nullptr;
    AVPacket* m_packet = nullptr;
    SwsContext* m_swsContext = nullptr;

private:
    // What the scaler was made for.
    int m_swsWidth = 0;
    int m_swsHeight = 0;
    int m_swsFormat = -1;
    bool ensureScaler(int width, int height, int format);
};

class StreamDecoderLibAVH264 : public StreamDecoderLibAV {
public:
    StreamDecoderLibAVH264(unsigned width, unsigned height, ZulColorFormat outColorFormat,
                           ZulVideoStreamSpec spec);
    ~StreamDecoderLibAVH264() override;

    // Finds the "h264" decoder and opens its context (slice threading, low
    // delay). False, with no context kept, when any step fails.
    bool setupEncoder() override;
    // See StreamDecoder::decode. Every picture the access unit completes is
    // taken from the library; the newest is kept, older ones are given
    // back. Without a caller frame the access unit is still decoded (the
    // stream must go on) and its pictures dropped.
    bool decode(uint8_t* data, int length, VideoFrame*& frame) override;

    static bool registerDecoder();
    static bool testAvailability();

    // Decoding threads of the contexts opened from now on; 0 lets the
    // library choose (one per processor).
    static std::atomic<int> s_threadCount;

private:
    AVFrame* spareFrame();
    AVFrame* m_spare = nullptr;
};

} // namespace zul
