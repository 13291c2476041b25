#include "client/NativeClient/NativeClientDecoder.h"

#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/NativeClientColorConvThread.h"
#include "client/NativeClient/NativeClientStats.h"
#include "common/config/ClientConfig.h"
#include "common/core/ZulLogger.h"
#include "common/core/ZulUtils.h"
#include "common/video/H264NalParse.h"

#include <malloc.h>

#include <mutex>

namespace zul {

namespace {

// Identifies this file in the thread's progress checkpoints.
constexpr int32_t kCheckpointFile = 3107;
const char* const kSourceUnit = "src/client/NativeClient/NativeClientDecoder";

// A decoder back-end allocates and zeroes its picture buffers (some 100 MB
// at 2160p) with the first picture of a stream. With the allocator's
// defaults these blocks go back to the system when the decoder ends, and the
// decoder of a restarted stream faults every page in again, which costs
// more than decoding its first picture. Blocks up to the allocator's largest
// mapping threshold are therefore taken from its heaps and kept there, for
// the next decoder thread to reuse (threads reuse the heaps of ended ones).
// The allocator knows no per-thread setting, so this holds for the process;
// the first decoder thread sets it once.
void keepDecoderMemory() {
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 512 << 20);
    });
}

} // namespace

#define DECODER_CHECKPOINT() setCheckpoint(kCheckpointFile, __LINE__)

ZulMutex NativeDecoder::s_decoderIdMutex;
int NativeDecoder::s_decoderId = 0;

NativeDecoder::NativeDecoder(NativeClientSessionInterface* session, ZulVideoStreamSpec spec, int width,
                             int height)
    : ZulEventThread(true), m_width(width), m_height(height), m_session(session), m_streamSpec(spec) {
    int id = 0;
    {
        ZulScopedLock lock(&s_decoderIdMutex);
        id = ++s_decoderId;
    }
    setThreadName("Decoder_" + std::to_string(id));
    ZUL_DEBUG(getThreadName() + ": Created decoder for stream type '" + m_streamSpec.toString(false) +
              "', session " + (m_session != nullptr ? m_session->decoderSessionName() : std::string()));
}

NativeDecoder::~NativeDecoder() {
    ZulEventThread::stopThread();
    if (m_colorConvThread != nullptr) {
        m_colorConvThread->stopThread();
        delete m_colorConvThread;
        m_colorConvThread = nullptr;
    }
    // A thread that never ran leaves its back-end to no one else.
    delete m_streamDecoder;
    m_streamDecoder = nullptr;
}

StreamDecoder* NativeDecoder::loadStreamDecoder() {
    return StreamDecoder::getDecoder(m_canvas, m_streamSpec, static_cast<unsigned>(m_width),
                                     static_cast<unsigned>(m_height));
}

void NativeDecoder::post(NativeClientBaseEvent* event) {
    ZulEventThread* target = m_session != nullptr ? m_session->decoderEventTarget() : nullptr;
    if (target == nullptr) {
        event->release();
        return;
    }
    // A refusal is logged by the target's queue; the decoder goes on either
    // way (the next loss of synchronisation is reported again).
    (void)target->addEvent(event);
}

bool NativeDecoder::initDecoder() {
    const std::string name = getThreadName();
    const int screen = m_session->decoderScreenId();
    const std::string specText = m_streamSpec.toString(false);
    DECODER_CHECKPOINT();
    ZUL_DEBUG(name + ": Initializing decoder " + std::to_string(screen) + ", stream type '" + specText + "'");
    m_canvas = NativeClient::getCanvas(screen, true);
    DECODER_CHECKPOINT();
    if (m_canvas == nullptr) {
        ZulLogger::critical(name + ": Can't retrieve canvas for session \"" + std::to_string(screen) + "\"");
        return false;
    }
    m_streamDecoder = loadStreamDecoder();
    DECODER_CHECKPOINT();
    if (m_streamDecoder == nullptr) {
        ZulLogger::critical(name + ": Can't load suitable decoder for stream type \"" + specText + "\"");
        return false;
    }
    // A back-end without a working decoder would fail (or worse) on every
    // frame: the stream cannot be shown.
    if (!m_streamDecoder->setupEncoder()) {
        ZulLogger::critical(name + ": Can't set up decoder '" + m_streamDecoder->name +
                            "' for stream type \"" + specText + "\"");
        return false;
    }
    const std::string outText = colorFormatToString(m_streamDecoder->outColorFormat, false);
    ZUL_DEBUG(name + ": Loaded decoder " + m_streamDecoder->name + "/" + outText + "/" +
              videoEncodingToString(m_streamSpec.encoding, m_streamSpec.colorFormat));
    DECODER_CHECKPOINT();
    if (m_canvas->supports(m_streamDecoder->outColorFormat)) {
        return true;
    }
    ZUL_DEBUG(name + ": Color format of '" + m_streamDecoder->name + "', '" + outText +
              "', not supported by canvas, using conversion");
    if (!m_streamDecoder->setupConversion()) {
        ZulLogger::critical(name + ": Decoder '" + m_streamDecoder->name +
                            "' can't convert it's stream type \"" + specText + "\" to supported format");
        return false;
    }
    if (s_parallelDecoding.get()) {
        m_colorConvThread = new NativeColorConvThread(this);
        m_colorConvThread->startThread(-1);
        ZUL_DEBUG(name + ": Started recode thread " + m_colorConvThread->getThreadName());
    }
    return true;
}

void NativeDecoder::work() {
    const std::string name = getThreadName();
    keepDecoderMemory();
    DECODER_CHECKPOINT();
    if (initDecoder()) {
        m_canvas->renderingActive = true;
    } else {
        ZulLogger::critical(name + ": Init of decoder failed");
        post(new NativeClientErrorEvent("Decoder init failed", false, m_session->decoderScreenId()));
        m_state.store(ZUL_THREAD_STOPPING);
    }
    DECODER_CHECKPOINT();
    signalStarted();

    BaseEvent* event = nullptr;
    bool queuedBeforeWait = false;
    uint64_t behind = 0;
    while (true) {
        DECODER_CHECKPOINT();
        if (!waitForEvent(event, &queuedBeforeWait, &behind)) {
            break;
        }
        NativeClientBaseEvent* nativeEvent = markTakenEvent(event, queuedBeforeWait, behind);
        auto* frameEvent = dynamic_cast<NativeClientVideoFrameEvent*>(event);
        if (frameEvent != nullptr) {
            DECODER_CHECKPOINT();
            processFrame(frameEvent);
        } else {
            logUnhandledEvent(kSourceUnit, __LINE__, nativeEvent);
        }
        event->release();
    }

    DECODER_CHECKPOINT();
    ZUL_DEBUG(name + ": Exit main loop");
    if (m_colorConvThread != nullptr) {
        // It uses the back-end: it goes first, with the pictures it still
        // holds.
        m_colorConvThread->stopThread();
        delete m_colorConvThread;
        m_colorConvThread = nullptr;
    }
    if (m_canvas != nullptr) {
        m_canvas->setRenderingInactive();
    }
    if (m_streamDecoder != nullptr) {
        delete m_streamDecoder;
        m_streamDecoder = nullptr;
    }
    ZUL_DEBUG(name + ": Deleted decoder");
}

bool NativeDecoder::checkSkipFrame(NativeClientStats* stats, bool& syncPoint) {
    const int frameNumber = ++stats->m_frameNumber;
    syncPoint = false;
    Poco::Mutex::ScopedLock lock(stats->m_mutex);
    if (stats->m_skipTarget == 0) {
        syncPoint = true;
        return true;
    }
    if (frameNumber < stats->m_skipTarget) {
        return false;
    }
    syncPoint = frameNumber == stats->m_skipTarget;
    if (stats->m_skipTarget < frameNumber && ZulLogger::debugEnabled()) {
        ZulLogger::debug("Missed frame event @ frame " + std::to_string(frameNumber));
    }
    stats->m_skipTarget = 0;
    return true;
}

void NativeDecoder::setSkipTarget(NativeClientStats* stats, int target) {
    Poco::Mutex::ScopedLock lock(stats->m_mutex);
    stats->m_skipTarget = target;
}

bool NativeDecoder::startsSequence(const uint8_t* data, int length, bool h264) {
    if (data == nullptr || length < 9) {
        return false;
    }
    // Parameter sets and the first slice come before anything else of a
    // picture, so the walk ends at the first slice.
    for (int i = 0; i + 3 < length; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) {
            continue;
        }
        const uint8_t header = data[i + 3];
        if (h264) {
            const int type = header & 0x1f;
            if (type == NALU_TYPE_SPS || type == NALU_TYPE_CODED_SLICE_OF_IDR_PICTURE) {
                return true;
            }
            if (type >= NALU_TYPE_CODED_SLICE_OF_NON_IDR_PICTURE &&
                type <= NALU_TYPE_CODED_SLICE_DATA_PARTITION_C) {
                return false;
            }
        } else {
            const int type = (header >> 1) & 0x3f;
            // Video parameter set, IDR slices; other slices are below 32.
            if (type == 32 || type == 19 || type == 20) {
                return true;
            }
            if (type < 32) {
                return false;
            }
        }
        i += 2;
    }
    return false;
}

void NativeDecoder::renderDirect(VideoFrame* frame) {
    m_canvas->renderVideoFrame(frame);
    if (m_decodeCount == 1) {
        m_canvas->refreshScreen();
    }
}

void NativeDecoder::logStatistics(NativeClientStats* stats) {
    std::string line;
    {
        Poco::Mutex::ScopedLock lock(stats->m_mutex);
        RunningStats& decode = stats->m_decodeTime;
        line = getThreadName() + ": Decoded frame no " + std::to_string(stats->m_frameNumber.load()) +
               ", avg decode time " + DBLTOSTDPrec(decode.meanFigure(), 2) + "ms, min/max " +
               DBLTOSTDPrec(decode.min, 1) + "/" + DBLTOSTDPrec(decode.max, 1) + "ms , queue len " +
               std::to_string(queueSize());
        decode.min = 2147483647.0;
        decode.max = 0;
    }
    ZulLogger::debug(line);
}

bool NativeDecoder::processFrame(NativeClientVideoFrameEvent* event) {
    const std::string name = getThreadName();
    uint8_t* buffer = event->takeBuffer();
    const int length = event->length();
    NativeClientStats* stats = m_session->decoderStats();
    const bool h264 = m_streamDecoder != nullptr ? m_streamDecoder->isH264() : true;

    DECODER_CHECKPOINT();
    bool syncPoint = false;
    bool decode = checkSkipFrame(stats, syncPoint);
    // Only a frame that starts a sequence can end a loss of
    // synchronisation; any other frame of a broken stream must keep
    // counting towards the next report.
    const bool newSequence = startsSequence(buffer, length, h264);
    if (!decode && newSequence) {
        decode = true;
        syncPoint = true;
        setSkipTarget(stats, 0);
    }
    if (newSequence && m_syncFailCount < 0) {
        m_syncFailCount = 0;
    }

    if (decode && m_canvas != nullptr && m_streamDecoder != nullptr) {
        ++m_decodeCount;
        const uint32_t start = getTickCount();
        uint32_t elapsed = 0;
        DECODER_CHECKPOINT();
        VideoFrame* frame = m_streamDecoder->newVF(m_streamDecoder->outColorFormat);
        // Decoded even without a frame to deliver into: the decoder's state
        // must follow the stream.
        const bool decoded = buffer != nullptr && m_streamDecoder->decode(buffer, length, frame);
        DECODER_CHECKPOINT();
        if (decoded) {
            m_syncFailCount = 0;
            if (frame != nullptr) {
                const bool offload = m_colorConvThread != nullptr;
                const bool drawable = m_canvas->supports(frame->colorScheme());
                if (offload || drawable) {
                    elapsed = tickDiff(getTickCount(), start);
                    stats->calcDecodeStats(TimeStamp{start, elapsed}, length);
                }
                if (stats->m_frameNumber % 2500 == 0 && ZulLogger::debugEnabled()) {
                    logStatistics(stats);
                }
                if (offload) {
                    // One producer per canvas: once the colour thread runs,
                    // every picture goes through it, in order.
                    m_colorConvThread->handOver(frame);
                } else if (drawable) {
                    renderDirect(frame);
                } else {
                    VideoFrame* rgb = m_streamDecoder->colorConvToRGB24(frame);
                    VideoFrame::deleteVideoFrame(frame);
                    if (rgb != nullptr) {
                        renderDirect(rgb);
                    }
                    elapsed = tickDiff(getTickCount(), start);
                    stats->calcDecodeStats(TimeStamp{start, elapsed}, length);
                }
                stats->incrFrameNumberPerInterval(static_cast<long>(start + elapsed));
            }
        } else {
            ++m_syncFailCount;
            VideoFrame::deleteVideoFrame(frame);
            if (m_syncFailCount == kSyncFailLimit) {
                post(new NativeClientDecoderOutOfSyncEvent(m_session->decoderScreenId()));
                m_syncFailCount = kSyncFailRestart;
            }
        }
    }
    if (!decode && ZulLogger::debugEnabled()) {
        int target = 0;
        {
            Poco::Mutex::ScopedLock lock(stats->m_mutex);
            target = stats->m_skipTarget;
        }
        ZulLogger::debug(name + ": Skipping frame no " + std::to_string(stats->m_frameNumber.load()) +
                         " (next=" + std::to_string(target) + "), len: " + std::to_string(length) +
                         ", backlog " + std::to_string(queueSize()));
    }
    releaseVideoFrameBuffer(buffer);
    return decode;
}

} // namespace zul
