/*
 * Drives the linked OpenH264 decoder. setupEncoder creates and initializes one ISVCDecoder and
 * sends its trace messages to the decoder log. decode then gives it one access unit per call
 * through DecodeFrameNoDelay and writes a finished picture into the caller's pooled frame, either
 * converted to RGB24 or RGBA or copied as compact YUV420p. decode refuses to run until
 * setupEncoder has succeeded. decodedFrames counts the pictures the library hands out, and whether
 * a reported error ends decoding depends on that count. registerDecoder only adds registry rows
 * and needs no decoder instance.
 */
#include "common/video/StreamDecoderOpenH264.h"

#include "common/video/VideoLog.h"
#include "common/video/YUVConversion.h"

#include <wels/codec_api.h>

#include <cstring>

namespace zul {

const char* const s_oh264LibPath = "./openh264.dll";

namespace {

// The library's own messages go to our log as DECODER debug lines instead
// of its default output on standard error; a damaged stream makes it
// complain on every access unit.
void openH264Trace(void* /*context*/, int /*level*/, const char* message) {
    if (message == nullptr) {
        return;
    }
    std::string text(message);
    // Trailing CR and LF characters are cut so that each library message stays one log line; a
    // message made only of line breaks is logged as empty text.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    decoderLog(VideoLogLevel::Debug, "OpenH264: library: " + text);
}

} // namespace

StreamDecoderOpenH264::StreamDecoderOpenH264(unsigned w, unsigned h, ZulColorFormat format,
                                             ZulVideoStreamSpec streamSpec)
    : StreamDecoder(w, h, format, streamSpec) {
    name = "OpenH264";
}

// Uninitialize runs before WelsDestroyDecoder, and the pointer is cleared so the object is never
// released twice.
StreamDecoderOpenH264::~StreamDecoderOpenH264() {
    decoderLog(VideoLogLevel::Trace, decoderName() + ": Cleaning data structures");
    if (m_decoder != nullptr) {
        m_decoder->Uninitialize();
        WelsDestroyDecoder(m_decoder);
        m_decoder = nullptr;
    }
}

std::string StreamDecoderOpenH264::decoderName() {
    return "OpenH264";
}

bool StreamDecoderOpenH264::loadOpenH264Library() {
    return true;
}

bool StreamDecoderOpenH264::setupEncoder() {
    // A second call keeps the decoder it already has, so setup can be repeated safely.
    if (m_decoder != nullptr) {
        return true;
    }
    SDecodingParam param;
    // Zeroing the whole struct leaves every field not set below at 0.
    std::memset(&param, 0, sizeof(param));
    param.pFileNameRestructed = nullptr;
    param.uiCpuLoad = 0;
    param.uiTargetDqLayer = 0xFF;
    param.eEcActiveIdc = ERROR_CON_SLICE_COPY;
    param.bParseOnly = false;
    param.sVideoProperty.size = sizeof(param.sVideoProperty);
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_SVC;

    ISVCDecoder* decoder = nullptr;
    if (WelsCreateDecoder(&decoder) != 0 || decoder == nullptr) {
        decoderLog(VideoLogLevel::Critical, decoderName() + ": Create Decoder failed.");
        return false;
    }
    int traceLevel = WELS_LOG_WARNING;
    WelsTraceCallback callback = &openH264Trace;
    void* context = this;
    // SetOption takes the address of each value (the callback pointer, the context pointer, the
    // level), not the value itself. The context passed is this object, although openH264Trace
    // ignores it.
    decoder->SetOption(DECODER_OPTION_TRACE_CALLBACK, reinterpret_cast<void*>(&callback));
    decoder->SetOption(DECODER_OPTION_TRACE_CALLBACK_CONTEXT, &context);
    decoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &traceLevel);
    if (decoder->Initialize(&param) != 0) {
        decoderLog(VideoLogLevel::Critical, decoderName() + ": Decoder initialization failed.");
        // On failure the new decoder is destroyed and m_decoder stays null, so decode keeps
        // refusing and a later setupEncoder call tries again.
        WelsDestroyDecoder(decoder);
        return false;
    }
    m_decoder = decoder;
    decoderLog(VideoLogLevel::Debug, decoderName() + ": Decoder initialization done.");
    return true;
}

bool StreamDecoderOpenH264::setupConversion() {
    return true;
}

VideoFrame* StreamDecoderOpenH264::colorConvToRGB24(VideoFrame* frame) {
    return recodeYUV420ToRGB24(frame);
}

bool StreamDecoderOpenH264::decode(uint8_t* data, int length, VideoFrame*& frame) {
    if (m_decoder == nullptr) {
        ZulLogger::critical(decoderName() + ": Decoder not initialized");
        return false;
    }
    if (data == nullptr || length <= 0) {
        decoderLog(VideoLogLevel::Debug, decoderName() + ": Empty access unit");
        return false;
    }
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info;
    std::memset(&info, 0, sizeof(info));
    // planes receives pointers into the library's own picture buffers; info says whether they hold
    // a finished picture.
    const DECODING_STATE state = m_decoder->DecodeFrameNoDelay(data, length, planes, &info);

    // A buffer status of 1 marks a finished picture in planes; any other value means this access
    // unit produced nothing to show.
    if (info.iBufferStatus != 1) {
        // Nothing to show. The library holds pictures back (Main and High
        // streams come out one access unit late) and parameter sets alone
        // make no picture; neither is a failure. A reported error before the
        // first picture is one: such a stream never gets going.
        if (decodedFrames > 0 && decoderLogOn(VideoLogLevel::Debug)) {
            decoderLog(VideoLogLevel::Debug, "Buffer status: " + std::to_string(info.iBufferStatus));
            decoderLog(VideoLogLevel::Debug, "Decode returned: " + std::to_string(static_cast<int>(state)));
        }
        // dsFramePending alone is not an error. For example, a state of exactly dsFramePending
        // gives error false, so the caller's frame is released and true returned.
        const bool error = (state & ~dsFramePending) != 0;
        if (error && decodedFrames == 0) {
            return false;
        }
        // The caller gets a null frame back, which means no picture this time rather than a
        // failure.
        VideoFrame::deleteVideoFrame(frame);
        return true;
    }

    // The count rises before the size and plane checks, so after one refused picture, errors with
    // no picture no longer return false.
    ++decodedFrames;
    const int w = info.UsrData.sSystemBuffer.iWidth;
    const int h = info.UsrData.sSystemBuffer.iHeight;
    const int lumaStride = info.UsrData.sSystemBuffer.iStride[0];
    const int chromaStride = info.UsrData.sSystemBuffer.iStride[1];
    if (w <= 0 || h <= 0 || w > ZUL_MAX_PICTURE_DIMENSION || h > ZUL_MAX_PICTURE_DIMENSION) {
        decoderLog(VideoLogLevel::Error, decoderName() + ": Picture size " + std::to_string(w) + "x" +
                                             std::to_string(h) + " refused");
        return false;
    }
    // Each luma row must hold at least w bytes and each chroma row at least chromaWidth420(w)
    // bytes before anything is read from the planes.
    if (planes[0] == nullptr || planes[1] == nullptr || planes[2] == nullptr || lumaStride < w ||
        chromaStride < chromaWidth420(w)) {
        decoderLog(VideoLogLevel::Error, decoderName() + ": Incomplete picture from the library");
        return false;
    }
    // Only a DecodedVideoFrame can be resized and written. A null frame, or a frame of another
    // kind, has its picture dropped while decoding still counts as a success.
    DecodedVideoFrame* target = dynamic_cast<DecodedVideoFrame*>(frame);
    if (target == nullptr) {
        // No frame could be had for this picture (or not one of the pool):
        // the decoder state has moved on, there is just nothing to draw.
        decoderLog(VideoLogLevel::Error, decoderName() + ": No frame for a " + std::to_string(w) + "x" +
                                             std::to_string(h) + " picture");
        VideoFrame::deleteVideoFrame(frame);
        return true;
    }

    if (outColorFormat == ZUL_CF_RGB24 || outColorFormat == ZUL_CF_RGBA) {
        // setFormatAndSize grows the frame's buffers for this picture. If it cannot, the frame is
        // released and only this picture is lost.
        if (!target->setFormatAndSize(outColorFormat, w, h)) {
            VideoFrame::deleteVideoFrame(frame);
            return true;
        }
        if (outColorFormat == ZUL_CF_RGB24) {
            YUV420ToRGB24intr(planes[0], planes[1], planes[2], static_cast<uint32_t>(lumaStride),
                              static_cast<uint32_t>(chromaStride), w, h, target->data0());
        } else {
            // The RGBA row stride is passed in pixels: setLineSizes gives RGBA a line size of 4 *
            // w bytes, so lineSize0() / 4 is w.
            YUV420ToRGBA(planes[0], planes[1], planes[2], static_cast<uint32_t>(lumaStride),
                         static_cast<uint32_t>(chromaStride), w, h,
                         reinterpret_cast<uint32_t*>(target->data0()),
                         static_cast<uint32_t>(target->lineSize0() / 4));
        }
        return true;
    }

    // YUV420p: compact rows, whatever the library's strides.
    const int lineSizes[3] = {lumaStride, chromaStride, chromaStride};
    // Each stored chroma row serves two picture rows. copyPlanar therefore reads the library's
    // chroma stride as the distance between chroma rows and packs those rows tightly into the
    // target.
    const int linesPerRow[3] = {1, 2, 2};
    VideoFrameView picture(ZUL_CF_YUV420P, w, h, planes, lineSizes, linesPerRow);
    // If the copy fails, the target has already been emptied, and it is released so the caller
    // does not draw it.
    if (!target->copy(&picture)) {
        VideoFrame::deleteVideoFrame(frame);
    }
    return true;
}

bool StreamDecoderOpenH264::registerDecoder() {
    decoderLog(VideoLogLevel::Debug, "Registering OpenH264");
    // The built-in priority is 3. A result of -1 means the settings switched this back-end off,
    // and nothing is registered.
    const int priority = getDecoderPriority("OpenH264", 3);
    if (priority == -1) {
        return false;
    }
    const ZulVideoEncoding encodings[3] = {H264_BASELINE, H264_MAIN, H264_HIGH};
    // Six rows are added, all native (YUV420p output) rows first and then the RGB24 rows, each
    // covering baseline, main and high streams.
    for (bool native : {true, false}) {
        for (ZulVideoEncoding encoding : encodings) {
            g_AvailableEncoders.push_back({"OpenH264", ZulVideoStreamSpec(encoding, ZUL_CF_YUV420P, 8),
                                           native ? ZUL_CF_YUV420P : ZUL_CF_RGB24, native, true, priority});
        }
    }
    return true;
}

} // namespace zul
