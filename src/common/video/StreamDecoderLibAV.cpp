/*
 * Implements the FFmpeg H.264 back-end and all library calls go through the run-time g_ entry
 * points. AvVideoFrame wraps an AVFrame, and AVFrameAllocator creates and frees these wrappers for
 * every decoder of this back-end. A decoder must have setupEncoder called before decode. decode
 * sends one access unit, takes out every picture it completes and keeps the newest. When RGB24
 * output is wanted, decode converts through a scaler that is cached per size and format. On
 * destruction the packet, context and scaler go on a process-wide release list, and a later
 * decoder destruction frees them once they have aged. registerDecoder adds this back-end's rows to
 * the registry.
 */
#include "common/video/StreamDecoderLibAV.h"

#include "common/core/ZulUtils.h"
#include "common/video/VideoLog.h"

#include <cerrno>
#include <utility>

namespace zul {

const char* const ZUL_LIBAV_DECODER_NAME = "LibAVH264";

// Shared by every LibAV decoder through newVF and deleteVF.
AVFrameAllocator s_aVFrameAllocator;
// Process-wide conversion statistics, guarded by s_libAVConvStatsMutex. Each new decoder resets
// them but keeps reportCounter.
LibAVConvStats s_libAVConvStats;
ZulMutex s_libAVConvStatsMutex;
// Head of the release list, newest entry first, guarded by s_libAVReleaseMutex. Entries are only
// freed inside a later ~StreamDecoderLibAV.
LibAVReleaseEntry* s_libAVReleaseList = nullptr;
std::mutex s_libAVReleaseMutex;
// Read by setupEncoder as each context is opened, so a change only affects contexts opened
// afterwards.
std::atomic<int> StreamDecoderLibAVH264::s_threadCount{0};

namespace {

// Both sides must lie in 1..ZUL_MAX_PICTURE_DIMENSION; for example, 0x720 or a negative width is
// unusable.
bool usableSize(int width, int height) {
    return width > 0 && height > 0 && width <= ZUL_MAX_PICTURE_DIMENSION &&
           height <= ZUL_MAX_PICTURE_DIMENSION;
}

} // namespace

// Any pixel format not listed here, including NV12 and 10-bit or 4:2:2 formats, maps to
// ZUL_CF_NONE.
ZulColorFormat avPixelFormatToColorFormat(int avFormat) {
    switch (avFormat) {
    case AV_PIX_FMT_YUV420P:
        return ZUL_CF_YUV420P;
    case AV_PIX_FMT_RGB24:
        return ZUL_CF_RGB24;
    case AV_PIX_FMT_YUV444P:
        return ZUL_CF_YUV444P;
    case AV_PIX_FMT_RGBA:
        return ZUL_CF_RGBA;
    case AV_PIX_FMT_GBRP:
        return ZUL_CF_GBRP;
    default:
        return ZUL_CF_NONE;
    }
}

// ---------------------------------------------------------------- AvVideoFrame

AvVideoFrame::AvVideoFrame(VideoFrameAllocator* owner, ZulColorFormat) {
    // avFrame is set by the allocator, not by the constructor.
    allocator = owner;
    next = nullptr;
}

AvVideoFrame::~AvVideoFrame() {
    // freeFrame clears avFrame before it deletes the wrapper, so a non-null avFrame here means the
    // frame bypassed freeFrame. The destructor only logs this.
    if (avFrame != nullptr) {
        decoderLog(VideoLogLevel::Critical, "AvVideoFrame not properly deinitialized");
    }
}

// Each accessor reads straight from the wrapped AVFrame and gives null or 0 while there is none.
uint8_t* AvVideoFrame::data0() {
    return avFrame != nullptr ? avFrame->data[0] : nullptr;
}
uint8_t* AvVideoFrame::data1() {
    return avFrame != nullptr ? avFrame->data[1] : nullptr;
}
uint8_t* AvVideoFrame::data2() {
    return avFrame != nullptr ? avFrame->data[2] : nullptr;
}
int AvVideoFrame::width() {
    return avFrame != nullptr ? avFrame->width : 0;
}
int AvVideoFrame::height() {
    return avFrame != nullptr ? avFrame->height : 0;
}
int AvVideoFrame::lineSize0() {
    return avFrame != nullptr ? avFrame->linesize[0] : 0;
}
int AvVideoFrame::lineSize1() {
    return avFrame != nullptr ? avFrame->linesize[1] : 0;
}
int AvVideoFrame::lineSize2() {
    return avFrame != nullptr ? avFrame->linesize[2] : 0;
}
ZulColorFormat AvVideoFrame::colorScheme() {
    return avFrame != nullptr ? avPixelFormatToColorFormat(avFrame->format) : ZUL_CF_NONE;
}
// In YUV420P one chroma row serves two luma rows. Every other format, including YUV444P, GBRP and
// RGB24, has one chroma row per luma row.
int AvVideoFrame::linesPerRow1() {
    return avFrame != nullptr && avFrame->format == AV_PIX_FMT_YUV420P ? 2 : 1;
}
int AvVideoFrame::linesPerRow2() {
    return linesPerRow1();
}
uint8_t** AvVideoFrame::planes() {
    return avFrame != nullptr ? avFrame->data : nullptr;
}

// ---------------------------------------------------------------- AVFrameAllocator

VideoFrame* AVFrameAllocator::allocFrame(ZulColorFormat format) {
    // A 0x0 frame; its size is set later by the decoder or by the conversion.
    return allocFrame(format, 0, 0);
}

VideoFrame* AVFrameAllocator::allocFrame(ZulColorFormat format, int width, int height) {
    // Gives null while libavutil is not loaded, which callers see as a refused frame.
    if (!libAvUtilLoaded()) {
        return nullptr;
    }
    auto* frame = new AvVideoFrame(this, format);
    frame->avFrame = g_avFrameAlloc();
    if (frame->avFrame == nullptr) {
        decoderLog(VideoLogLevel::Error, "AVFrameAllocator: Could not allocate video frame");
        delete frame;
        return nullptr;
    }
    // Only the size is recorded here. Pixel memory comes later from the decoder or from
    // g_avImageAlloc.
    frame->avFrame->width = width;
    frame->avFrame->height = height;
    return frame;
}

void AVFrameAllocator::freeFrame(VideoFrame*& frame) {
    if (frame == nullptr) {
        return;
    }
    auto* av = dynamic_cast<AvVideoFrame*>(frame);
    if (av != nullptr && av->avFrame != nullptr) {
        // A buffer from g_avImageAlloc belongs to the wrapper and is freed directly. Pictures from
        // the decoder are reference-counted and are only unreferenced.
        if (av->ownsImageBuffer) {
            g_avFreep(&av->avFrame->data[0]);
            av->ownsImageBuffer = false;
        } else {
            g_avFrameUnref(av->avFrame);
        }
        g_avFrameFree(&av->avFrame);
        av->avFrame = nullptr;
    }
    // A wrapper that is not an AvVideoFrame is still deleted. The reference parameter then clears
    // the caller's pointer.
    delete frame;
    frame = nullptr;
}

// ---------------------------------------------------------------- StreamDecoderLibAV

StreamDecoderLibAV::StreamDecoderLibAV(unsigned w, unsigned h, ZulColorFormat format,
                                       ZulVideoStreamSpec streamSpec)
    : StreamDecoder(w, h, format, streamSpec) {
    // Overwritten by the subclass constructor with ZUL_LIBAV_DECODER_NAME.
    name = "LibAv";
    setupLibAV();
    // Resets the statistics for all decoders, but keeps reportCounter so the every-50 report
    // cadence continues across decoders.
    ZulScopedLock lock(&s_libAVConvStatsMutex);
    const int reportCounter = s_libAVConvStats.reportCounter;
    s_libAVConvStats = LibAVConvStats();
    s_libAVConvStats.reportCounter = reportCounter;
}

StreamDecoderLibAV::~StreamDecoderLibAV() {
    decoderLog(VideoLogLevel::Debug, name + ": Cleaning LibAV data structures");
    // The library objects are not freed here. They are queued with the current tick, and the
    // members are cleared so that nothing else frees them.
    auto* entry = new LibAVReleaseEntry{m_packet, m_codecContext, m_swsContext, getTickCount(), nullptr};
    m_packet = nullptr;
    m_codecContext = nullptr;
    m_swsContext = nullptr;
    std::lock_guard<std::mutex> lock(s_libAVReleaseMutex);
    entry->next = s_libAVReleaseList;
    s_libAVReleaseList = entry;
    LibAVReleaseEntry* previous = entry;
    // Frees the older entries queued more than 2000 ticks before this one. For example, with this
    // entry at 10000, an entry at 7500 (difference 2500) is freed and one at 8500 is kept. The new
    // head is never freed in the same call.
    for (LibAVReleaseEntry* old = entry->next; old != nullptr;) {
        LibAVReleaseEntry* following = old->next;
        // Ticks wrap: compared by difference.
        if (tickDiff(entry->queued, old->queued) > 2000) {
            previous->next = following;
            if (old->packet != nullptr) {
                // The data belonged to a caller.
                old->packet->data = nullptr;
                old->packet->size = 0;
                g_avPacketFree(&old->packet);
            }
            if (old->codecContext != nullptr) {
                g_avcodecFreeContext(&old->codecContext);
            }
            if (old->scaler != nullptr) {
                g_swsFreeContext(old->scaler);
            }
            delete old;
        } else {
            previous = old;
        }
        old = following;
    }
}

// Uses the announced size when both sides are usable, otherwise 0x0. For example, 0x1080 gives a
// 0x0 frame.
VideoFrame* StreamDecoderLibAV::newVF(ZulColorFormat format) {
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    return s_aVFrameAllocator.allocFrame(format, usableSize(w, h) ? w : 0, usableSize(w, h) ? h : 0);
}

void StreamDecoderLibAV::deleteVF(VideoFrame*& frame) {
    s_aVFrameAllocator.freeFrame(frame);
}

bool StreamDecoderLibAV::setupLibAV() {
    if (m_packet == nullptr && libAvCodecLoaded()) {
        m_packet = g_avPacketAlloc();
    }
    return true;
}

// Maps the stream's colour format to the pixel format the codec produces. An unknown format is
// logged and falls back to YUV420P.
int StreamDecoderLibAV::avNativeOutFormat() {
    switch (spec.colorFormat) {
    case ZUL_CF_YUV420P:
        return AV_PIX_FMT_YUV420P;
    case ZUL_CF_YUV444P:
        return AV_PIX_FMT_YUV444P;
    case ZUL_CF_RGB24:
        // Lossless RGB streams decode to planar GBR; read as YUV they would
        // show wrong colours.
        return AV_PIX_FMT_GBRP;
    default:
        decoderLog(VideoLogLevel::Critical, name + ": Unsupported color format found '" +
                                                colorFormatToString(spec.colorFormat, false) + "'");
        return AV_PIX_FMT_YUV420P;
    }
}

// Reuses the cached scaler while the size and format match. A change such as 1280x720 to
// 1920x1080, or a new pixel format, rebuilds it.
bool StreamDecoderLibAV::ensureScaler(int w, int h, int format) {
    if (m_swsContext != nullptr && m_swsWidth == w && m_swsHeight == h && m_swsFormat == format) {
        return true;
    }
    if (m_swsContext != nullptr) {
        // Only the thread that converts uses the scaler, so the old one can
        // go at once.
        g_swsFreeContext(m_swsContext);
        m_swsContext = nullptr;
    }
    // Input and output sizes are equal, so the scaler only converts the pixel format to RGB24.
    m_swsContext = g_swsGetContext(w, h, static_cast<AVPixelFormat>(format), w, h, AV_PIX_FMT_RGB24,
                                   SWS_BICUBIC, nullptr, nullptr, nullptr);
    // The cached key is cleared on failure, so the next call tries again instead of matching a
    // dead scaler.
    if (m_swsContext == nullptr) {
        m_swsWidth = 0;
        m_swsHeight = 0;
        m_swsFormat = -1;
        return false;
    }
    m_swsWidth = w;
    m_swsHeight = h;
    m_swsFormat = format;
    return true;
}

// Fails only when libswscale is missing. With an unusable announced size it succeeds and leaves
// the scaler to colorConvToRGB24.
bool StreamDecoderLibAV::setupConversion() {
    if (!libAvScaleAvailable()) {
        return false;
    }
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    if (!usableSize(w, h)) {
        // Nothing to prepare from: the first frame sets the scaler up.
        return true;
    }
    return ensureScaler(w, h, avNativeOutFormat());
}

VideoFrame* StreamDecoderLibAV::colorConvToRGB24(VideoFrame* frame) {
    auto* source = dynamic_cast<AvVideoFrame*>(frame);
    if (source == nullptr || source->avFrame == nullptr) {
        decoderLog(VideoLogLevel::Error, name + ": Can't convert a frame not decoded by FFmpeg");
        return nullptr;
    }
    // The scaler is keyed to this picture's width, height and format, not to the announced stream
    // values.
    AVFrame* in = source->avFrame;
    // The picture's own geometry and format: the stream may differ from what
    // was announced, and full-range, 10-bit or 4:2:2 pictures come in their
    // own formats.
    if (!usableSize(in->width, in->height) || in->data[0] == nullptr) {
        decoderLog(VideoLogLevel::Error, name + ": Can't convert an empty or oversized frame (" +
                                             std::to_string(in->width) + "x" + std::to_string(in->height) +
                                             ")");
        return nullptr;
    }
    if (!ensureScaler(in->width, in->height, in->format)) {
        decoderLog(VideoLogLevel::Error, name + ": Can't set up a conversion of " +
                                             std::to_string(in->width) + "x" + std::to_string(in->height) +
                                             " pictures of pixel format " + std::to_string(in->format) +
                                             " to RGB24, frame dropped");
        return nullptr;
    }
    // The wrapper comes from the pool at the announced size and is then resized to the picture and
    // given its own 32-byte-aligned buffer.
    VideoFrame* out = newVF(ZUL_CF_RGB24);
    auto* rgb = dynamic_cast<AvVideoFrame*>(out);
    if (rgb == nullptr) {
        deleteVF(out);
        return nullptr;
    }
    rgb->avFrame->format = AV_PIX_FMT_RGB24;
    rgb->avFrame->width = in->width;
    rgb->avFrame->height = in->height;
    if (g_avImageAlloc(rgb->avFrame->data, rgb->avFrame->linesize, in->width, in->height, AV_PIX_FMT_RGB24,
                       32) < 0) {
        decoderLog(VideoLogLevel::Error, name + ": Can't allocate a " + std::to_string(in->width) + "x" +
                                             std::to_string(in->height) + " RGB24 picture");
        deleteVF(out);
        return nullptr;
    }
    // Makes freeFrame release this buffer with g_avFreep rather than unref.
    rgb->ownsImageBuffer = true;

    const uint32_t before = getTickCount();
    const int rows = g_swsScale(m_swsContext, in->data, in->linesize, 0, in->height, rgb->avFrame->data,
                                rgb->avFrame->linesize);
    const double d = tickDiff(getTickCount(), before);
    // A short conversion drops the whole picture, and its buffer is freed with the wrapper.
    if (rows != in->height) {
        decoderLog(VideoLogLevel::Error, name + ": Conversion to RGB24 gave " + std::to_string(rows) +
                                             " of " + std::to_string(in->height) + " rows, frame dropped");
        deleteVF(out);
        return nullptr;
    }

    bool report = false;
    std::string line;
    {
        ZulScopedLock lock(&s_libAVConvStatsMutex);
        LibAVConvStats& s = s_libAVConvStats;
        ++s.conversions;
        if (d > s.maximum) {
            s.maximum = d;
        }
        if (d < s.minimum) {
            s.minimum = d;
        }
        // Running average over at most window samples. Until the window is full it is the exact
        // mean; for example, average 4 over 2 samples plus d = 7 gives (8 + 7) / 3 = 5. After
        // that, samples stays at window + 1.
        const int n = s.samples < s.window ? s.samples : s.window;
        s.average = (s.average * n + d) / (n + 1);
        s.samples = n + 1;
        // Every 50th conversion reports and resets min/max. The line is built under the lock and
        // logged after it is released.
        if (++s.reportCounter >= 50) {
            report = true;
            // The average is reported as -1 until the window has filled.
            line = name + ": avg colorConv " + DBLTOSTDPrec(s.samples < s.window ? -1.0 : s.average, 6) +
                   ", min/max " + DBLTOSTDPrec(s.minimum, 6) + " / " + DBLTOSTDPrec(s.maximum, 6);
            // A large start value, so that the next conversion sets the minimum.
            s.minimum = 2147483647.0;
            s.maximum = 0;
            s.reportCounter = 0;
        }
    }
    if (report) {
        decoderLog(VideoLogLevel::Debug, line);
    }
    return out;
}

// Only checks that the libraries can be loaded; the H.264 subclass also needs the h264 decoder.
bool StreamDecoderLibAV::testAvailability() {
    return initLibAv();
}

bool StreamDecoderLibAV::registerDecoder() {
    return StreamDecoderLibAVH264::registerDecoder();
}

// ---------------------------------------------------------------- StreamDecoderLibAVH264

StreamDecoderLibAVH264::StreamDecoderLibAVH264(unsigned w, unsigned h, ZulColorFormat format,
                                               ZulVideoStreamSpec streamSpec)
    : StreamDecoderLibAV(w, h, format, streamSpec) {
    name = ZUL_LIBAV_DECODER_NAME;
}

StreamDecoderLibAVH264::~StreamDecoderLibAVH264() {
    // Only the spare frame is this class's own; the base destructor queues the packet, context and
    // scaler.
    if (m_spare != nullptr) {
        g_avFrameFree(&m_spare);
    }
}

// Allocated on first use and kept for the decoder's lifetime. It is null when allocation fails.
AVFrame* StreamDecoderLibAVH264::spareFrame() {
    if (m_spare == nullptr) {
        m_spare = g_avFrameAlloc();
    }
    return m_spare;
}

bool StreamDecoderLibAVH264::setupEncoder() {
    decoderLog(VideoLogLevel::Debug, name + ": In setupEncoder");
    // Once the context exists, repeated calls do nothing and succeed.
    if (m_codecContext != nullptr) {
        return true;
    }
    if (!libAvCodecLoaded()) {
        decoderLog(VideoLogLevel::Warning, name + ": Can't find decoder 'h264'");
        return false;
    }
    m_codec = g_avcodecFindDecoder_by_name("h264");
    if (m_codec == nullptr) {
        decoderLog(VideoLogLevel::Warning, name + ": Can't find decoder 'h264'");
        return false;
    }
    m_codecContext = g_avcodecAllocContext3(m_codec);
    if (m_codecContext == nullptr) {
        decoderLog(VideoLogLevel::Error, name + ": Could not allocate video codec context");
        return false;
    }
    // The library reads its threading set-up while it opens the context, so
    // everything is set before.
    m_codecContext->flags |= AV_CODEC_FLAG_LOW_DELAY;
    m_codecContext->thread_type = FF_THREAD_SLICE;
    m_codecContext->thread_count = s_threadCount.load();
    if (g_avcodecOpen2(m_codecContext, m_codec, nullptr) < 0) {
        // Freed on an open failure, so a later call starts again from a clean state.
        g_avcodecFreeContext(&m_codecContext);
        m_codecContext = nullptr;
        decoderLog(VideoLogLevel::Warning, name + ": Could not open 'h264' codec");
        return false;
    }
    return true;
}

bool StreamDecoderLibAVH264::decode(uint8_t* data, int length, VideoFrame*& frame) {
    // Rejects empty input before touching the context.
    if (length <= 0 || data == nullptr) {
        return false;
    }
    if (m_codecContext == nullptr || m_packet == nullptr) {
        // Never hand the library a missing context: it does not check.
        decoderLog(VideoLogLevel::Error, name + ": Decoder not initialized");
        return false;
    }
    auto* target = dynamic_cast<AvVideoFrame*>(frame);
    // A wrapper without an AVFrame is treated like no frame at all.
    if (target != nullptr && target->avFrame == nullptr) {
        target = nullptr;
    }
    // The context of an error line, built only when one is written: this
    // runs for every access unit.
    const int frameNumber = decodedFrames;
    auto where = [frameNumber, length](int code) {
        return std::to_string(frameNumber) + ", size " + std::to_string(length) + " got " +
               std::to_string(code);
    };

    // The packet borrows the caller's bytes only for this one send.
    m_packet->data = data;
    m_packet->size = length;
    int result = g_avcodecSendPacket(m_codecContext, m_packet);
    // The bytes stay the caller's; the library copied what it keeps.
    m_packet->data = nullptr;
    m_packet->size = 0;
    if (result < 0) {
        decoderLog(VideoLogLevel::Error,
                   "Error sending a packet to decoder while decoding frame " + where(result));
        return false;
    }

    // Every picture this packet completes must leave the library now, or
    // the next send can be refused and that access unit lost. The newest
    // picture is kept.
    int pictures = 0;
    for (;;) {
        // The first picture goes into the caller's AVFrame and later ones into the spare. Each
        // spare picture is swapped into the target, and the older picture left in the spare is
        // unreferenced. For example, two pictures leave the second in the target. Without a
        // target, every picture is received into the spare and discarded.
        AVFrame* into = (pictures == 0 && target != nullptr) ? target->avFrame : spareFrame();
        if (into == nullptr) {
            break;
        }
        result = g_avcodecReceiveFrame(m_codecContext, into);
        if (result < 0) {
            // Any negative result ends the loop, whether EAGAIN (more input needed), EOF or an
            // error.
            break;
        }
        ++decodedFrames;
        ++pictures;
        if (into == m_spare) {
            if (target != nullptr) {
                std::swap(target->avFrame, m_spare);
            }
            g_avFrameUnref(m_spare);
        }
    }
    // With no picture, false is returned whatever the reason, and frame is left with the caller.
    if (pictures == 0) {
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            decoderLog(VideoLogLevel::Error,
                       "Error receiving frame from decoder while decoding frame " + where(result));
        } else {
            decoderLog(VideoLogLevel::Error, "Error during decoding frame " + where(result));
        }
        return false;
    }
    // An error that follows at least one picture is logged, but the picture is still delivered.
    if (result != AVERROR(EAGAIN) && result != AVERROR_EOF) {
        decoderLog(VideoLogLevel::Error, "Error during decoding frame " + where(result));
    }
    // No usable target, so the caller's wrapper is freed and nulled, which gives the result true
    // with a null frame.
    if (target == nullptr) {
        // No frame of ours to hand the picture on in.
        deleteVF(frame);
        return true;
    }
    // Any other output format keeps the codec's native picture.
    if (outColorFormat != ZUL_CF_RGB24) {
        return true;
    }
    // The scaler is built here on the first picture when setupConversion could not prepare it.
    if (m_swsContext == nullptr && !setupConversion()) {
        decoderLog(VideoLogLevel::Error, "Can't setup conversion");
        return false;
    }
    // The conversion may give null. Frame then becomes null and the result is still true.
    VideoFrame* rgb = colorConvToRGB24(frame);
    deleteVF(frame);
    // A picture that cannot be converted is dropped (logged); decoding
    // itself went well.
    frame = rgb;
    return true;
}

bool StreamDecoderLibAVH264::testAvailability() {
    return initLibAv() && g_avcodecFindDecoder_by_name("h264") != nullptr;
}

bool StreamDecoderLibAVH264::registerDecoder() {
    const std::string decoderName = ZUL_LIBAV_DECODER_NAME;
    decoderLog(VideoLogLevel::Debug, "Registering " + decoderName);
    if (!testAvailability()) {
        decoderLog(VideoLogLevel::Debug, "Decoder '" + decoderName + "' not available");
        // Only so that the back-end's settings exist.
        getDecoderPriority(decoderName, -2);
        return false;
    }
    // A built-in priority of 5 is used unless the settings say otherwise, and -1 means switched
    // off.
    const int p = getDecoderPriority(decoderName, 5);
    if (p == -1) {
        return false;
    }
    // max(p, 1) - 1; for example, p = 5 gives 4 and p = 0 or 1 gives 0.
    const int last = (p > 1 ? p : 1) - 1;
    // Five native rows, four rows converted to RGB24 at priority p, and a repeated YUV444-to-RGB24
    // row at the lower priority last. For p >= 1 that repeat ranks below its twin.
    const struct {
        ZulVideoStreamSpec spec;
        ZulColorFormat out;
        bool native;
        int priority;
    } rows[] = {
        {{H264_BASELINE, ZUL_CF_YUV420P, 8}, ZUL_CF_YUV420P, true, p},
        {{H264_MAIN, ZUL_CF_YUV420P, 8}, ZUL_CF_YUV420P, true, p},
        {{H264_HIGH, ZUL_CF_YUV420P, 8}, ZUL_CF_YUV420P, true, p},
        {{H264_LOSSLESS, ZUL_CF_RGB24, 8}, ZUL_CF_GBRP, true, p},
        {{H264_HIGH_YUV444, ZUL_CF_YUV444P, 8}, ZUL_CF_YUV444P, true, p},
        {{H264_BASELINE, ZUL_CF_YUV420P, 8}, ZUL_CF_RGB24, false, p},
        {{H264_MAIN, ZUL_CF_YUV420P, 8}, ZUL_CF_RGB24, false, p},
        {{H264_HIGH, ZUL_CF_YUV420P, 8}, ZUL_CF_RGB24, false, p},
        {{H264_HIGH_YUV444, ZUL_CF_YUV444P, 8}, ZUL_CF_RGB24, false, p},
        {{H264_HIGH_YUV444, ZUL_CF_YUV444P, 8}, ZUL_CF_RGB24, false, last},
    };
    for (const auto& row : rows) {
        // Rows are appended in table order, which decides ties under the registry's
        // first-registered rule. Every row claims its own RGB24 conversion.
        g_AvailableEncoders.push_back({decoderName, row.spec, row.out, row.native, true, row.priority});
    }
    decoderLog(VideoLogLevel::Debug, "Registered " + decoderName + " successfully");
    return true;
}

// ---------------------------------------------------------------- registry seam

bool registerLibAVDecoder() {
    return StreamDecoderLibAV::registerDecoder();
}

StreamDecoder* createLibAVDecoder(unsigned w, unsigned h, ZulColorFormat format,
                                  ZulVideoStreamSpec streamSpec) {
    // Gives null when the libraries cannot be loaded. Otherwise the decoder is returned unopened,
    // and the caller must still call setupEncoder.
    if (!initLibAv()) {
        return nullptr;
    }
    return new StreamDecoderLibAVH264(w, h, format, streamSpec);
}

} // namespace zul
