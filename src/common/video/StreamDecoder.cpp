/*
 * Chooses, builds and serves the decoder back-ends for video streams. getDecoder searches the
 * process-wide DecoderEntry list for a stream spec and a drawing surface, remembers the pick in
 * s_preselectedDecoder under s_preselectedDecoderMutex, and lets selectDecoder turn the chosen
 * name into an object. Frames are taken from and given back to s_decodedFrameAllocator. The recode
 * methods validate a decoded YUV 4:2:0 or NV12 frame through rgbFrameFor and fill a new RGB24
 * frame from that pool.
 */
#include "common/video/StreamDecoder.h"

#include "common/video/StreamDecoderOpenH264.h"
#include "common/video/VideoLog.h"
#include "common/video/YUVConversion.h"

namespace zul {

// The list getDecoder searches. It uses each row's name, spec, output format, priority, native
// flag and hasConversion flag.
std::list<DecoderEntry> g_AvailableEncoders;
std::list<ZulVideoStreamSpec> g_SupportedEncodings;
// A single remembered choice for the whole process, keyed by spec: a later getDecoder call for an
// equal spec reuses it without searching.
PreselectedDecoder s_preselectedDecoder;
ZulMutex s_preselectedDecoderMutex;

std::string describeDecoderEntry(const DecoderEntry& entry) {
    return entry.name + ", (" + (entry.native ? "native" : "converted") + " cf), out format " +
           colorFormatToString(entry.outColorFormat, false) + ", priority " + std::to_string(entry.priority) +
           " (" + entry.spec.toString(false) + ")";
}

// m_isH264 is fixed here from the spec's encoding: any encoding value below 7, plus H264_LOSSLESS.
StreamDecoder::StreamDecoder(unsigned w, unsigned h, ZulColorFormat format, ZulVideoStreamSpec streamSpec)
    : width(w), height(h), outColorFormat(format), spec(streamSpec), name("StreamDecoder"),
      m_isH264(streamSpec.encoding < 7 || streamSpec.encoding == H264_LOSSLESS) {}

StreamDecoder::~StreamDecoder() {
    decoderLog(VideoLogLevel::Trace, name + ": Getting deleted");
}

bool StreamDecoder::isH264() {
    return m_isH264;
}

VideoFrame* StreamDecoder::newVF(ZulColorFormat format) {
    // The announced size only sizes the buffers ahead of time: the back-ends
    // resize the frame for each picture. One the pool would refuse must not
    // leave the decoder without frames.
    if (width > static_cast<unsigned>(ZUL_MAX_PICTURE_DIMENSION) ||
        height > static_cast<unsigned>(ZUL_MAX_PICTURE_DIMENSION)) {
        return s_decodedFrameAllocator.allocFrame(format, 0, 0);
    }
    return s_decodedFrameAllocator.allocFrame(format, static_cast<int>(width), static_cast<int>(height));
}

void StreamDecoder::deleteVF(VideoFrame*& frame) {
    s_decodedFrameAllocator.freeFrame(frame);
}

// Tries both back-ends even when the first one registers. The result is true if at least one
// registered, and false only when neither did.
bool StreamDecoder::registerAllDecoders() {
    bool any = false;
    if (registerLibAVDecoder()) {
        decoderLog(VideoLogLevel::Debug, "StreamDecoder: Registered LibAV successfully");
        any = true;
    }
    if (StreamDecoderOpenH264::registerDecoder()) {
        decoderLog(VideoLogLevel::Debug, "StreamDecoder: Registered OpenH264 successfully");
        any = true;
    }
    return any;
}

namespace {

// One pass of the search: rows of the given kind whose spec matches and
// whose output the surface draws. The best so far is replaced only by a
// strictly higher priority, so ties keep the row registered first.
void searchPass(ZulCanvas* canvas, const ZulVideoStreamSpec& spec, bool native, const DecoderEntry*& best) {
    for (const DecoderEntry& entry : g_AvailableEncoders) {
        // A row qualifies only if its native flag matches the pass, its spec is equal, and the
        // surface draws its output format.
        if (entry.native != native || entry.spec != spec || !canvas->supports(entry.outColorFormat)) {
            continue;
        }
        decoderLog(VideoLogLevel::Debug, "Decoder candidate " + describeDecoderEntry(entry));
        if (best == nullptr || entry.priority > best->priority) {
            best = &entry;
            decoderLog(VideoLogLevel::Debug, "Decoder pre-selected " + describeDecoderEntry(entry));
        }
    }
}

} // namespace

StreamDecoder* StreamDecoder::getDecoder(ZulCanvas* canvas, ZulVideoStreamSpec spec, unsigned w, unsigned h) {
    // The cached name and format are copied out under the lock, and the lock is released before
    // selectDecoder constructs anything.
    bool cached = false;
    std::string cachedName;
    ZulColorFormat cachedFormat = ZUL_CF_NONE;
    {
        ZulScopedLock lock(&s_preselectedDecoderMutex);
        if (s_preselectedDecoder.valid && s_preselectedDecoder.spec == spec) {
            cached = true;
            cachedName = s_preselectedDecoder.name;
            cachedFormat = s_preselectedDecoder.outColorFormat;
        }
    }
    // A cached pick skips the surface check, so a null canvas still gets a decoder on this path,
    // even one whose format a given canvas does not draw.
    if (cached) {
        decoderLog(VideoLogLevel::Debug, "StreamDecoder: Using pre-selected encoder '" + cachedName + "', '" +
                                             colorFormatToString(cachedFormat, false) + "'");
        return selectDecoder(cachedName, w, h, cachedFormat, spec);
    }
    if (canvas == nullptr) {
        decoderLog(VideoLogLevel::Error, "StreamDecoder: No canvas to select a decoder for");
        return nullptr;
    }

    if (decoderLogOn(VideoLogLevel::Debug)) {
        decoderLog(VideoLogLevel::Debug, "StreamDecoder: Searching for optimal decoder, " +
                                             std::to_string(g_AvailableEncoders.size()) + " registered");
        for (const DecoderEntry& entry : g_AvailableEncoders) {
            decoderLog(VideoLogLevel::Debug, "Decoder registered " + describeDecoderEntry(entry));
        }
    }
    // The search has three tiers. Native rows come first; only when none fits are converted rows
    // the surface draws tried, and then rows with hasConversion, whatever their surface format or
    // native flag. A later row replaces the current best only with a strictly higher priority.
    const DecoderEntry* best = nullptr;
    decoderLog(VideoLogLevel::Debug, "StreamDecoder: Checking encoder native color: " + spec.toString(false));
    searchPass(canvas, spec, true, best);
    if (best == nullptr) {
        decoderLog(VideoLogLevel::Debug,
                   "StreamDecoder: Checking encoder internal software color conversion");
        searchPass(canvas, spec, false, best);
        decoderLog(VideoLogLevel::Debug, "StreamDecoder: Checking external software color conversion");
        for (const DecoderEntry& entry : g_AvailableEncoders) {
            if (!entry.hasConversion || entry.spec != spec) {
                continue;
            }
            if (best == nullptr || entry.priority > best->priority) {
                best = &entry;
                decoderLog(VideoLogLevel::Debug, "Decoder pre-selected " + describeDecoderEntry(entry));
            }
        }
    }
    // With no match, s_preselectedDecoder is left untouched, so the next call searches again.
    if (best == nullptr) {
        decoderLog(VideoLogLevel::Debug, "StreamDecoder: No registered decoder for " + spec.toString(false));
        return nullptr;
    }
    {
        // best points into a std::list element, whose address stays fixed when rows are added. Its
        // name and format are copied into the cache.
        ZulScopedLock lock(&s_preselectedDecoderMutex);
        s_preselectedDecoder.valid = true;
        s_preselectedDecoder.name = best->name;
        s_preselectedDecoder.spec = spec;
        s_preselectedDecoder.outColorFormat = best->outColorFormat;
    }
    // Every later stream of this type gets the same choice, even on
    // a surface that could draw more; a converted choice costs CPU for the
    // rest of the process, so say which one was made.
    decoderLog(VideoLogLevel::Information,
               "StreamDecoder: Selected decoder '" + best->name + "', out format '" +
                   colorFormatToString(best->outColorFormat, false) + "' for stream type '" +
                   spec.toString(false) + "'; later streams of this type use the same");
    return selectDecoder(best->name, w, h, best->outColorFormat, spec);
}

StreamDecoder* StreamDecoder::selectDecoder(std::string decoderName, unsigned w, unsigned h,
                                            ZulColorFormat format, ZulVideoStreamSpec streamSpec) {
    decoderLog(VideoLogLevel::Debug,
               "Using decoder " + decoderName + ", out format " + colorFormatToString(format, false));
    StreamDecoder* decoder = nullptr;
    // The name picks the class. A name neither branch knows, or a factory that returns null, gives
    // null after a critical log.
    if (decoderName == "OpenH264") {
        decoder = new StreamDecoderOpenH264(w, h, format, streamSpec);
    } else if (decoderName == ZUL_LIBAV_DECODER_NAME) {
        decoder = createLibAVDecoder(w, h, format, streamSpec);
    }
    if (decoder == nullptr) {
        decoderLog(VideoLogLevel::Critical, "StreamDecoder: No suitable decoder found");
    }
    return decoder;
}

VideoFrame* StreamDecoder::rgbFrameFor(VideoFrame* frame, ZulColorFormat format, int& lumaStride,
                                       int& chromaStride) {
    // This check also rejects a null frame, so the recode methods need no null check of their own.
    if (frame == nullptr || frame->colorScheme() != format) {
        decoderLog(VideoLogLevel::Error, name + ": Can't convert a frame that is not " +
                                             colorFormatToString(format, false) + " to RGB24");
        return nullptr;
    }
    // The picture's own geometry: the announced size may differ from the
    // stream, and the stream may change its size at any key frame.
    const int w = frame->width();
    const int h = frame->height();
    lumaStride = frame->lineSize0();
    chromaStride = chromaRowStride(frame);
    // NV12 interleaves U and V in one plane, so its chroma row holds two bytes per chroma column,
    // while YUV420P holds one.
    const int chromaBytes = (format == ZUL_CF_NV12 ? 2 : 1) * chromaWidth420(w);
    // data2 is required only for YUV420P, because NV12 has no third plane. Once this check passes
    // both strides are positive, so the callers' uint32_t casts keep their values.
    if (w <= 0 || h <= 0 || lumaStride < w || chromaStride < chromaBytes || frame->data0() == nullptr ||
        frame->data1() == nullptr || (format == ZUL_CF_YUV420P && frame->data2() == nullptr)) {
        decoderLog(VideoLogLevel::Error, name + ": Can't convert an incomplete " + std::to_string(w) + "x" +
                                             std::to_string(h) + " frame to RGB24");
        return nullptr;
    }
    // Each call gives a new frame of the source's width and height; the source frame is neither
    // changed nor freed here.
    return s_decodedFrameAllocator.allocFrame(ZUL_CF_RGB24, w, h);
}

VideoFrame* StreamDecoder::recodeYUV420ToRGB24(VideoFrame* frame) {
    int lumaStride = 0;
    int chromaStride = 0;
    VideoFrame* rgb = rgbFrameFor(frame, ZUL_CF_YUV420P, lumaStride, chromaStride);
    if (rgb != nullptr) {
        YUV420ToRGB24intr(frame->data0(), frame->data1(), frame->data2(), static_cast<uint32_t>(lumaStride),
                          static_cast<uint32_t>(chromaStride), rgb->width(), rgb->height(), rgb->data0());
    }
    return rgb;
}

VideoFrame* StreamDecoder::recodeNV12ToRGB24(VideoFrame* frame) {
    int lumaStride = 0;
    int chromaStride = 0;
    VideoFrame* rgb = rgbFrameFor(frame, ZUL_CF_NV12, lumaStride, chromaStride);
    if (rgb == nullptr) {
        return nullptr;
    }
    // The sizes come from the new frame, which rgbFrameFor made with the source's width and
    // height.
    const int w = rgb->width();
    const int h = rgb->height();
    const uint8_t* luma = frame->data0();
    const uint8_t* chroma = frame->data1();
    uint8_t* out = rgb->data0();
    for (int py = 0; py < h; ++py) {
        // One NV12 chroma row serves two picture rows, so py / 2 selects it: rows 4 and 5 share
        // chroma row 2.
        const uint8_t* uv = chroma + static_cast<size_t>(py / 2) * chromaStride;
        for (int px = 0; px < w; ++px) {
            // Column pair px / 2 holds U at byte 2 * (px / 2) and V just after it, so px = 5 reads
            // U at byte 4 and V at byte 5. Output rows are packed back to back, 3 * w bytes each.
            YUVToRGBPixelDouble(luma[static_cast<size_t>(py) * lumaStride + px], uv[2 * (px / 2)],
                                uv[2 * (px / 2) + 1], out + (static_cast<size_t>(py) * w + px) * 3);
        }
    }
    return rgb;
}

} // namespace zul
