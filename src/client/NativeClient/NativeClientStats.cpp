#include "client/NativeClient/NativeClientStats.h"

#include "common/core/ZulUtils.h"

#include <cmath>

namespace zul {

void RunningStats::reset(int newMeanWindow, int newVarianceWindow) {
    *this = RunningStats();
    meanWindow = newMeanWindow;
    varianceWindow = newVarianceWindow;
}

void RunningStats::add(double value) {
    ++count;
    if (value > max) {
        max = value;
    }
    if (value < min) {
        min = value;
    }
    const int k = meanCount < meanWindow ? meanCount : meanWindow;
    mean = (mean * k + value) / (k + 1);
    meanCount = k + 1;
    if (varianceCount > meanWindow) {
        const int c = varianceCount >= varianceWindow ? varianceCount - 1 : varianceCount;
        const int m = c - meanWindow;
        const double d = mean - value;
        // A running mean of the squared deviations over the m samples taken
        // so far. With m = 0 (the colour statistic's windows of 0) there is
        // nothing to average: the variance stays as it is instead of
        // becoming NaN or infinite.
        if (m > 0) {
            variance = (variance * (m - 1) + d * d) / m;
        }
        varianceCount = c + 1;
    } else {
        ++varianceCount;
    }
}

double RunningStats::meanFigure() const {
    return meanCount >= meanWindow ? mean : -1;
}

double RunningStats::spreadFigure() const {
    return varianceCount > meanWindow ? std::sqrt(variance) : -1;
}

NativeClientStats::NativeClientStats() : m_intervalStart(getTickCount()) {
    m_decodeTime.reset(m_meanWindow, m_varianceWindow);
    m_colorConvTime.reset(0, 0);
    m_frameSize.reset(m_meanWindow, m_varianceWindow);
}

void NativeClientStats::reinitLocked() {
    m_decodeTime.reset(m_meanWindow, m_varianceWindow);
    m_frameSize.reset(m_meanWindow, m_varianceWindow);
    m_maxDecodeTime = 0;
    m_maxColorConvTime = 0;
    m_maxFrameSize = 0;
}

void NativeClientStats::reinit() {
    Poco::Mutex::ScopedLock lock(m_mutex);
    reinitLocked();
}

void NativeClientStats::setStatsWindows(int frameRate) {
    const int rate = frameRate < 1 ? 1 : frameRate;
    Poco::Mutex::ScopedLock lock(m_mutex);
    m_meanWindow = 2 * rate;
    m_varianceWindow = 4 * rate;
    reinitLocked();
}

void NativeClientStats::calcDecodeStats(TimeStamp decodeTime, int frameSize) {
    const uint64_t t = decodeTime.elapsed == 0 ? 1 : decodeTime.elapsed;
    Poco::Mutex::ScopedLock lock(m_mutex);
    m_decodeTime.add(static_cast<double>(t));
    m_frameSize.add(frameSize);
    if (static_cast<double>(t) > m_maxDecodeTime) {
        m_maxDecodeTime = static_cast<int>(t);
    }
    if (frameSize > m_maxFrameSize) {
        m_maxFrameSize = frameSize;
    }
}

void NativeClientStats::calcColorConvTime(TimeStamp convTime) {
    const uint64_t t = convTime.elapsed == 0 ? 1 : convTime.elapsed;
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (static_cast<double>(t) > m_maxColorConvTime) {
        m_maxColorConvTime = static_cast<int>(t);
    }
    m_colorConvTime.add(static_cast<double>(t));
}

double NativeClientStats::colorConvMeanFigure() const {
    // Windows of 0: the mean is the latest sample, and 0 before the first.
    return m_colorConvTime.meanFigure();
}

double NativeClientStats::colorConvSpreadFigure() const {
    return m_colorConvTime.spreadFigure();
}

void NativeClientStats::incrFrameNumberPerInterval(long now) {
    const uint32_t tick = static_cast<uint32_t>(now);
    Poco::Mutex::ScopedLock lock(m_mutex);
    // Ticks wrap every 2^32 ms, so they are compared by signed difference;
    // a reading taken just before the interval began counts into it.
    const int64_t sinceStart = static_cast<int32_t>(tickDiff(tick, m_intervalStart));
    if (sinceStart > 1000) {
        m_framesPerInterval = m_framesInInterval;
        const int64_t behind = sinceStart - 2000 > 0 ? sinceStart - 2000 : 0;
        const int64_t steps = 1 + (behind + 999) / 1000;
        m_intervalStart += static_cast<uint32_t>(steps * 1000);
        m_framesInInterval = 1;
    } else {
        ++m_framesInInterval;
    }
}

} // namespace zul
