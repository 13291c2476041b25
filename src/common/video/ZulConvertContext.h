// Conversion of one 32-bit RGBA/BGRA picture to YUV 4:2:0, YUV 4:4:4 or
// RGB24, spread over up to 32 worker threads that each take a band of whole
// row pairs. One conversion at a time per context; nothing in the client
// calls this yet.
#pragma once

#include "common/core/ZulTaskThread.h"
#include "common/video/RGBToYUVConversion.h"
#include "common/video/ZulColorFormat.h"

#include <Poco/Condition.h>
#include <Poco/Mutex.h>

#include <cstdint>

struct SwsContext;

namespace zul {

// The conversion method.
typedef int ZulRGBConvType;
// The scaling library when it loads, else the vector converters.
constexpr ZulRGBConvType ZUL_RGB_CONV_LIBRARY_OR_VECTOR = 0;
constexpr ZulRGBConvType ZUL_RGB_CONV_VECTOR = 1;
constexpr ZulRGBConvType ZUL_RGB_CONV_INTEGER = 2;
// As 0, with a warning when the library is missing.
constexpr ZulRGBConvType ZUL_RGB_CONV_LIBRARY = 3;

constexpr ZulColorFormat ZUL_CF_BGRA = 146;

// The parameters of one conversion (the caller fills the first eleven,
// convert() the row ranges of each worker).
struct ZulConvertParam {
    uint64_t srcWidth;
    uint64_t srcHeight;
    uint64_t src; // address of the first source row
    uint64_t srcStride;
    uint64_t dstWidth;
    uint64_t unused;
    uint64_t dstY; // plane 0, or the packed destination
    uint64_t dstYStride;
    uint64_t dstU;
    uint64_t dstV;
    uint64_t dstUVStride;
    uint64_t srcRowBegin;
    uint64_t srcRowEnd;
    uint64_t dstRowBegin;
    uint64_t dstRowEnd;
};
static_assert(sizeof(ZulConvertParam) == 120, "fifteen 64-bit values");

// One worker: a converter over its band of rows.
class ZulConversionTaskThread : public ZulTaskThread {
public:
    ZulConversionTaskThread(Poco::Mutex* mutex, int* pending, Poco::Condition* condition,
                            ZulRowConverter convert, ZulColorFormat srcFormat, ZulColorFormat dstFormat);
    ~ZulConversionTaskThread() override;
    void task() override;
    // Copies a ZulConvertParam.
    void setTaskParameters(const void* parameters) override;

    ZulRowConverter m_convert;
    ZulConvertParam m_params;
    ZulColorFormat m_srcFormat;
    ZulColorFormat m_dstFormat;
};

// A worker that scales its band with the scaling library (BGRA source).
class ZulLibAVConversionTaskThread : public ZulConversionTaskThread {
public:
    ZulLibAVConversionTaskThread(Poco::Mutex* mutex, int* pending, Poco::Condition* condition,
                                 ZulColorFormat srcFormat, ZulColorFormat dstFormat);
    ~ZulLibAVConversionTaskThread() override;
    void task() override;

    SwsContext* m_swsContext = nullptr;
};

// One band through the scaling library; the context is made on the first
// call and kept. The library's first chroma plane goes to dstV, its second
// to dstU.
void ConvRGBALibAv(SwsContext*& context, const ZulConvertParam& params, ZulColorFormat dstFormat);

class ZulConvertContext {
public:
    static constexpr int kMaxTasks = 32;

    ZulConvertContext();
    ~ZulConvertContext();
    ZulConvertContext(const ZulConvertContext&) = delete;
    ZulConvertContext& operator=(const ZulConvertContext&) = delete;

    // Sets up workers for the sizes, formats and method; the same values
    // again keep the workers. False only for an invalid method (the context
    // then has no workers).
    bool initConversion(int taskCount, ZulRGBConvType method, ZulColorFormat srcFormat,
                        ZulColorFormat dstFormat, uint64_t srcWidth, uint64_t srcHeight, uint64_t dstWidth,
                        uint64_t dstHeight);
    void distributeRowsToTasks();
    // Converts one picture; returns once every worker is done.
    bool convert(ZulConvertParam* param);
    void logSetup();
    void cleanTasks();

    // Sets up and throws away contexts for task counts 2 to 8 and many
    // heights; false at the first failure.
    static bool testColorConversion(int unused, ZulRGBConvType method);

    int taskCount() const { return m_taskCount; }
    uint64_t srcRowBegin(int task) const { return m_srcRowBegin[task]; }
    uint64_t srcRowEnd(int task) const { return m_srcRowEnd[task]; }
    uint64_t dstRowBegin(int task) const { return m_dstRowBegin[task]; }
    uint64_t dstRowEnd(int task) const { return m_dstRowEnd[task]; }
    // The first worker, for tests.
    ZulConversionTaskThread* task(int index) const { return index < m_taskCount ? m_tasks[index] : nullptr; }

private:
    void deleteTasks();

    ZulConversionTaskThread** m_tasks = nullptr;
    uint64_t m_srcRowBegin[kMaxTasks] = {};
    uint64_t m_srcRowEnd[kMaxTasks] = {};
    uint64_t m_dstRowBegin[kMaxTasks] = {};
    uint64_t m_dstRowEnd[kMaxTasks] = {};
    int m_taskCount = 0;
    int m_tasksCreated = 0; // entries of m_tasks
    int m_pending = 0;      // guarded by m_mutex
    Poco::Mutex m_mutex;
    Poco::Condition m_condition;
    ZulRGBConvType m_convType = -1;
    ZulColorFormat m_srcFormat = ZUL_CF_BGRA;
    ZulColorFormat m_dstFormat = ZUL_CF_YUV420P;
    uint64_t m_srcWidth = 0;
    uint64_t m_srcHeight = 0;
    uint64_t m_dstWidth = 0;
    uint64_t m_dstHeight = 0;
};

} // namespace zul
