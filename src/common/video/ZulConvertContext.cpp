/*
 * Converts a 32-bit RGB frame into RGB24, YUV444p or YUV420p by cutting it into horizontal bands,
 * one per worker thread. initConversion rebuilds the workers only when sizes, band count, formats
 * or method change. It chooses either a plain row function or a worker that drives swscale, and
 * then computes the band bounds. convert gives every worker a copy of the caller's parameters with
 * its own band, starts them all, and waits on the shared counter and condition until each has
 * reported done. initConversion must come before convert; deleteTasks, which the destructor also
 * runs, stops and joins the workers.
 */
#include "common/video/ZulConvertContext.h"

#include "common/core/ZulLogger.h"
#include "common/core/ZulUtils.h"
#include "common/video/LibAVLoader.h"

#include <atomic>
#include <cstring>
#include <sstream>

namespace zul {

namespace {

// One flag for the three lines that say which converter family is used.
std::atomic<bool> s_methodAnnounced{false};

// True only for the first caller in the process, across all contexts. The integer, library and
// library-missing messages share this flag, so at most one of them is ever logged.
bool announceOnce() {
    return !s_methodAnnounced.exchange(true);
}

// Meant for non-negative values: 262.5 becomes 263, 179.66 becomes 180.
uint64_t roundHalfUp(double value) {
    return static_cast<uint64_t>(value + 0.5);
}

// Any destination other than RGB24 and YUV444p, unknown formats included, gets the YUV420p row
// function.
ZulRowConverter withoutLibrary(ZulColorFormat dstFormat) {
    if (dstFormat == ZUL_CF_RGB24) {
        return &BGRAToRGB24;
    }
    if (dstFormat == ZUL_CF_YUV444P) {
        return &RGBAToYUV444;
    }
    return &RGBAToYUV420pIntr;
}

} // namespace

// ---------------------------------------------------------------- workers

ZulConversionTaskThread::ZulConversionTaskThread(Poco::Mutex* mutex, int* pending, Poco::Condition* condition,
                                                 ZulRowConverter convert, ZulColorFormat srcFormat,
                                                 ZulColorFormat dstFormat)
    : ZulTaskThread(mutex, pending, condition, true), m_convert(convert), m_params(), m_srcFormat(srcFormat),
      m_dstFormat(dstFormat) {}

ZulConversionTaskThread::~ZulConversionTaskThread() {
    ZulTaskThread::stopThread();
}

// Runs the row function over the band set by setTaskParameters. A worker built without a row
// function, as the library worker is, does nothing here.
void ZulConversionTaskThread::task() {
    const ZulConvertParam& p = m_params;
    if (m_convert == nullptr) {
        return;
    }
    m_convert(p.srcWidth, p.srcHeight, reinterpret_cast<const uint8_t*>(p.src), p.srcStride,
              reinterpret_cast<uint8_t*>(p.dstY), p.dstYStride, reinterpret_cast<uint8_t*>(p.dstU),
              reinterpret_cast<uint8_t*>(p.dstV), p.dstUVStride, p.srcRowBegin, p.srcRowEnd);
}

// Copies the parameters by value, so convert can pass a per-band local that goes out of scope
// right away.
void ZulConversionTaskThread::setTaskParameters(const void* parameters) {
    Poco::Mutex::ScopedLock lock(m_taskMutex);
    memcpy_s(&m_params, sizeof(m_params), parameters, sizeof(ZulConvertParam));
}

ZulLibAVConversionTaskThread::ZulLibAVConversionTaskThread(Poco::Mutex* mutex, int* pending,
                                                           Poco::Condition* condition,
                                                           ZulColorFormat srcFormat, ZulColorFormat dstFormat)
    : ZulConversionTaskThread(mutex, pending, condition, nullptr, srcFormat, dstFormat) {}

// The thread is stopped first so that no running task still uses the swscale context when it is
// freed.
ZulLibAVConversionTaskThread::~ZulLibAVConversionTaskThread() {
    ZulTaskThread::stopThread();
    if (m_swsContext != nullptr) {
        g_swsFreeContext(m_swsContext);
        m_swsContext = nullptr;
    }
}

// The first task creates the context and later frames reuse it. Its sizes are those of this
// worker's band; they stay valid because initConversion replaces all workers whenever any size
// changes.
void ZulLibAVConversionTaskThread::task() {
    ConvRGBALibAv(m_swsContext, m_params, m_dstFormat);
}

// The source is read as BGRA. A destination format with no mapping is logged and nothing is
// written.
void ConvRGBALibAv(SwsContext*& context, const ZulConvertParam& p, ZulColorFormat dstFormat) {
    AVPixelFormat format = AV_PIX_FMT_NONE;
    switch (dstFormat) {
    case ZUL_CF_YUV420P:
        format = AV_PIX_FMT_YUV420P;
        break;
    case ZUL_CF_RGB24:
        format = AV_PIX_FMT_RGB24;
        break;
    case ZUL_CF_YUV444P:
        format = AV_PIX_FMT_YUV444P;
        break;
    default:
        ZulLogger::error("Undefined output format found: " + std::to_string(dstFormat));
        return;
    }
    // The context is sized for one band, not the whole picture: the band's source rows are scaled
    // into its destination rows on their own.
    const uint64_t rows = p.srcRowEnd - p.srcRowBegin;
    const uint64_t dstRows = p.dstRowEnd - p.dstRowBegin;
    if (context == nullptr) {
        context = g_swsGetContext(static_cast<int>(p.srcWidth), static_cast<int>(rows), AV_PIX_FMT_BGRA,
                                  static_cast<int>(p.dstWidth), static_cast<int>(dstRows), format,
                                  SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        if (context == nullptr) {
            ZulLogger::error("Can't create conversion context: " + std::to_string(rows) + " rows, " +
                             std::to_string(p.srcWidth) + " src width, " + std::to_string(p.dstWidth) +
                             " dst width");
            return;
        }
    }
    // Rows are placed by the strides given (a padded buffer works too).
    const uint8_t* source = reinterpret_cast<const uint8_t*>(p.src) + p.srcRowBegin * p.srcStride;
    const int sourceStride = static_cast<int>(p.srcStride);
    uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
    int strides[4] = {0, 0, 0, 0};
    auto* y = reinterpret_cast<uint8_t*>(p.dstY);
    auto* u = reinterpret_cast<uint8_t*>(p.dstU);
    auto* v = reinterpret_cast<uint8_t*>(p.dstV);
    // For YUV420p the chroma planes start at half the band's first destination row; for example
    // row 360 maps to chroma row 180. This needs the even band starts that distributeRowsToTasks
    // produces.
    if (format == AV_PIX_FMT_YUV420P) {
        planes[0] = y + p.dstRowBegin * p.dstYStride;
        planes[1] = v + (p.dstRowBegin / 2) * p.dstUVStride;
        planes[2] = u + (p.dstRowBegin / 2) * p.dstUVStride;
        strides[0] = static_cast<int>(p.dstYStride);
        strides[1] = strides[2] = static_cast<int>(p.dstUVStride);
    } else if (format == AV_PIX_FMT_YUV444P) {
        planes[0] = y + p.dstRowBegin * p.dstYStride;
        planes[1] = v + p.dstRowBegin * p.dstUVStride;
        planes[2] = u + p.dstRowBegin * p.dstUVStride;
        strides[0] = static_cast<int>(p.dstYStride);
        strides[1] = strides[2] = static_cast<int>(p.dstUVStride);
    } else {
        planes[0] = y + p.dstRowBegin * p.dstYStride;
        strides[0] = static_cast<int>(p.dstYStride);
    }
    // The source pointer and the planes already point at the band, so the slice starts at row 0 of
    // the context.
    g_swsScale(context, &source, &sourceStride, 0, static_cast<int>(rows), planes, strides);
}

// ---------------------------------------------------------------- context

ZulConvertContext::ZulConvertContext() = default;

ZulConvertContext::~ZulConvertContext() {
    deleteTasks();
}

void ZulConvertContext::deleteTasks() {
    if (m_tasks == nullptr) {
        m_taskCount = 0;
        return;
    }
    // Every worker of the previous set is told first, then each is joined.
    for (int i = 0; i < m_tasksCreated; ++i) {
        // Slots are checked for null because the array is zero-initialised and filled one worker
        // at a time.
        if (m_tasks[i] != nullptr) {
            m_tasks[i]->prepareStopThread();
        }
    }
    for (int i = 0; i < m_tasksCreated; ++i) {
        if (m_tasks[i] != nullptr) {
            m_tasks[i]->stopThread();
            delete m_tasks[i];
        }
    }
    delete[] m_tasks;
    m_tasks = nullptr;
    m_tasksCreated = 0;
    m_taskCount = 0;
}

void ZulConvertContext::cleanTasks() {
    deleteTasks();
}

// Returns true at once when nothing changed, keeping the running workers and bands. Otherwise the
// old workers are deleted first, so an out-of-range method returns false with no workers and
// m_taskCount 0; convert then starts nothing and returns true.
bool ZulConvertContext::initConversion(int taskCount, ZulRGBConvType method, ZulColorFormat srcFormat,
                                       ZulColorFormat dstFormat, uint64_t srcWidth, uint64_t srcHeight,
                                       uint64_t dstWidth, uint64_t dstHeight) {
    bool changed = false;
    if (srcWidth != m_srcWidth || srcHeight != m_srcHeight || dstWidth != m_dstWidth ||
        dstHeight != m_dstHeight) {
        m_srcWidth = srcWidth;
        m_srcHeight = srcHeight;
        m_dstWidth = dstWidth;
        m_dstHeight = dstHeight;
        changed = true;
    }
    if (taskCount > kMaxTasks) {
        ZulLogger::warning("Only " + std::to_string(kMaxTasks) + " are currently supported.");
        taskCount = kMaxTasks;
    }
    if (taskCount < 1) {
        // No band at all would convert nothing (and divide by zero).
        taskCount = 1;
    }
    // A null task array means no workers exist yet, so the first call always builds them.
    if (taskCount != m_taskCount || m_tasks == nullptr) {
        changed = true;
    }
    if (srcFormat != m_srcFormat || dstFormat != m_dstFormat || method != m_convType) {
        m_srcFormat = srcFormat;
        m_dstFormat = dstFormat;
        m_convType = method;
        changed = true;
    }
    if (!changed) {
        return true;
    }
    deleteTasks();
    if (method < 0 || method > ZUL_RGB_CONV_LIBRARY) {
        ZulLogger::error("No valid function specified");
        return false;
    }
    m_taskCount = taskCount;
    // The trailing () zero-initialises every slot, which deleteTasks relies on if it runs before
    // all slots are filled.
    m_tasks = new ZulConversionTaskThread*[static_cast<size_t>(taskCount)]();

    ZulRowConverter convert = nullptr;
    bool useLibrary = false;
    if (method == ZUL_RGB_CONV_VECTOR) {
        convert = withoutLibrary(dstFormat);
        if (convert == &RGBAToYUV420pIntr && ZulLogger::debugEnabled()) {
            ZulLogger::debug("Using intrinsics for color conversion");
        }
    } else if (method == ZUL_RGB_CONV_INTEGER) {
        if (announceOnce()) {
            ZulLogger::notice("Using integer calculation for color conversion");
        }
        convert = dstFormat == ZUL_CF_RGB24 ? &BGRAToRGB24
                                            : (dstFormat == ZUL_CF_YUV444P ? &RGBAToYUV444 : &RGBAToYUV420p);
    } else {
        bool found = false;
        {
            ZulScopedLock lock(&s_libAvInitMutex);
            found = initLibAvLibrarySwScale();
        }
        if (found) {
            if (announceOnce() && ZulLogger::debugEnabled()) {
                ZulLogger::debug("Using library for color conversion");
            }
            useLibrary = libAvScaleAvailable();
        } else if (announceOnce()) {
            const std::string line = "Can't use library for color conversion (swscale not loaded)";
            if (method == ZUL_RGB_CONV_LIBRARY) {
                ZulLogger::warning(line);
            } else if (ZulLogger::debugEnabled()) {
                ZulLogger::debug(line);
            }
        }
        convert = withoutLibrary(dstFormat);
    }

    for (int i = 0; i < m_taskCount; ++i) {
        if (useLibrary) {
            m_tasks[i] =
                new ZulLibAVConversionTaskThread(&m_mutex, &m_pending, &m_condition, srcFormat, dstFormat);
        } else {
            m_tasks[i] = new ZulConversionTaskThread(&m_mutex, &m_pending, &m_condition, convert, srcFormat,
                                                     dstFormat);
        }
        // The count rises before the thread starts, so deleteTasks covers every allocated worker.
        ++m_tasksCreated;
        // Returns once the worker waits for its first task, so that no
        // start of a task can come before it.
        m_tasks[i]->startThread();
    }
    distributeRowsToTasks();
    return true;
}

// Cuts the source rows into n bands with even inner bounds and maps each bound, in proportion, to
// an even destination row; the last band takes every row left. For 1050 source rows, 720
// destination rows and 4 bands: chunk is 262 and ideal is 262.5. The source bounds are 262, 524
// and 788, giving bands of 262, 262, 264 and 262 rows. The destination bounds are 180, 360 (the
// odd 359 moved up) and 540.
void ZulConvertContext::distributeRowsToTasks() {
    const int n = m_taskCount;
    if (n < 1) {
        return;
    }
    const uint64_t h = m_srcHeight;
    const uint64_t d = m_dstHeight;
    uint64_t chunk = h / static_cast<uint64_t>(n);
    // An even chunk keeps every inner source bound even, since each band adds either chunk or
    // chunk + 2 rows.
    if (chunk % 2 != 0) {
        chunk -= 1;
    }
    const double ideal = static_cast<double>(h) / n;
    uint64_t srcEnd = 0;
    uint64_t dstEnd = 0;
    for (int i = 0; i + 1 < n; ++i) {
        const uint64_t begin = srcEnd;
        const uint64_t dstBegin = dstEnd;
        const uint64_t candidate = begin + chunk;
        // Two extra rows are taken only while the new end stays at or below the rounded ideal
        // bound, which spreads the remainder over the earlier bands. In the example 788 <= 788
        // takes them, while 526 > 525 does not.
        const uint64_t end = candidate + 2 <= roundHalfUp(ideal * (i + 1)) ? candidate + 2 : candidate;
        // With zero source rows the division is skipped and every destination bound becomes 0.
        uint64_t destination = h == 0 ? 0 : roundHalfUp(static_cast<double>(end) * d / h);
        if (destination % 2 != 0) {
            // Destination bounds are kept even because a YUV420p chroma row covers two destination
            // rows.
            destination = ideal > static_cast<double>(end) ? destination - 1 : destination + 1;
        }
        m_srcRowBegin[i] = begin;
        m_srcRowEnd[i] = end;
        m_dstRowBegin[i] = dstBegin;
        m_dstRowEnd[i] = destination;
        srcEnd = end;
        dstEnd = destination;
    }
    m_srcRowBegin[n - 1] = srcEnd;
    m_srcRowEnd[n - 1] = h;
    m_dstRowBegin[n - 1] = dstEnd;
    m_dstRowEnd[n - 1] = d;
}

// Always returns true, after every worker has reported done; the wait has no upper bound. With no
// workers it returns at once.
bool ZulConvertContext::convert(ZulConvertParam* param) {
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        m_pending = m_taskCount;
    }
    // The workers are started without m_mutex held: each one holds its own
    // task mutex while it takes m_mutex to count itself done, so holding
    // m_mutex here while taking a worker's task mutex would invert that
    // order. The count set above makes sure no worker finishes unseen.
    for (int i = 0; i < m_taskCount; ++i) {
        // Each worker gets the caller's buffers and strides, with only the four band bounds
        // replaced.
        ZulConvertParam band = *param;
        band.srcRowBegin = m_srcRowBegin[i];
        band.srcRowEnd = m_srcRowEnd[i];
        band.dstRowBegin = m_dstRowBegin[i];
        band.dstRowEnd = m_dstRowEnd[i];
        m_tasks[i]->setTaskParameters(&band);
        m_tasks[i]->startTask();
    }
    Poco::Mutex::ScopedLock lock(m_mutex);
    // The count decides, not the signal alone: a signal between two slices
    // is not lost.
    while (m_pending > 0) {
        // Every 480 ms that passes without all workers done logs how many have answered, when
        // debug logging is on.
        if (!m_condition.tryWait(m_mutex, 480) && m_pending > 0 && ZulLogger::debugEnabled()) {
            ZulLogger::debug(std::to_string(m_taskCount - m_pending) + " responded of " +
                             std::to_string(m_taskCount) + " tasks total");
        }
    }
    return true;
}

void ZulConvertContext::logSetup() {
    if (!ZulLogger::traceOn(ZulLogger::m_zulPocoLogger)) {
        return;
    }
    ZulLogger::trace("Task " + std::to_string(m_srcHeight) + " => " + std::to_string(m_dstHeight) + ", " +
                     std::to_string(m_taskCount) + " thds");
    for (int i = 0; i < m_taskCount; ++i) {
        const uint64_t srcRows = m_srcRowEnd[i] - m_srcRowBegin[i];
        const uint64_t dstRows = m_dstRowEnd[i] - m_dstRowBegin[i];
        std::ostringstream ratio;
        // The classic locale keeps the decimal point a '.' whatever the global locale is. A band
        // with no destination rows shows a ratio of 0.
        ratio.imbue(std::locale::classic());
        ratio << (dstRows == 0 ? 0.0 : static_cast<double>(srcRows) / static_cast<double>(dstRows));
        ZulLogger::trace("Task " + std::to_string(i));
        ZulLogger::trace("   Start " + std::to_string(m_srcRowBegin[i]) + " => " +
                         std::to_string(m_dstRowBegin[i]));
        ZulLogger::trace("   End   " + std::to_string(m_srcRowEnd[i]) + " => " +
                         std::to_string(m_dstRowEnd[i]));
        ZulLogger::trace("         " + std::to_string(srcRows) + " => " + std::to_string(dstRows) + "  " +
                         ratio.str());
    }
}

// Builds a context for every worker count from 2 to 8 and every pair of the six heights, at width
// 1000, converting BGRA to YUV420p. It returns false at the first failed setup; the bands are
// recomputed but their values are not checked. Each context is destroyed, joining its workers, at
// the end of its iteration, and the first argument is unused.
bool ZulConvertContext::testColorConversion(int, ZulRGBConvType method) {
    initLibAv();
    static const uint64_t heights[] = {720, 768, 1024, 1050, 2160, 4320};
    for (int count = 2; count <= 8; ++count) {
        for (uint64_t srcHeight : heights) {
            for (uint64_t dstHeight : heights) {
                ZulConvertContext context;
                if (!context.initConversion(count, method, ZUL_CF_BGRA, ZUL_CF_YUV420P, 1000, srcHeight, 1000,
                                            dstHeight)) {
                    ZUL_DEBUG("Init failed");
                    return false;
                }
                context.distributeRowsToTasks();
            }
        }
    }
    return true;
}

} // namespace zul
