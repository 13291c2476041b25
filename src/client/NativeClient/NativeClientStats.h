// The running figures of one screen's video stream: the frame counter, the
// frames decoded per 1000 ms interval, and running statistics of decode
// time, colour-conversion time and frame size with their maxima.
//
// Writers: the decoder thread (frame counter, skip target, decode and frame
// size statistics, interval counters), the colour-conversion thread (colour
// statistic), the session thread (setStatsWindows). m_frameNumber is atomic;
// m_mutex guards every other field, and a reader copies the figures it
// reports under it.
#pragma once

#include <Poco/Mutex.h>

#include <atomic>
#include <cstdint>

namespace zul {

// A start tick and an elapsed time, both milliseconds of getTickCount.
struct TimeStamp {
    uint64_t start = 0;
    uint64_t elapsed = 0;
};

struct RunningStats {
    double max = 0;
    double min = 2147483647.0;
    int count = 0;
    int meanCount = 0;     // samples in the mean, at most meanWindow + 1
    int varianceCount = 0; // samples counted for the variance, at most varianceWindow
    int meanWindow = 0;
    int varianceWindow = 0;
    double mean = 0;
    double variance = 0;

    void reset(int newMeanWindow, int newVarianceWindow);
    void add(double value);
    // mean once meanWindow samples are in, else -1.
    double meanFigure() const;
    // The standard deviation once more than meanWindow samples are in,
    // else -1.
    double spreadFigure() const;
};

class NativeClientStats {
public:
    NativeClientStats();

    // Restarts the decode-time and frame-size statistics with the current
    // windows and clears the three maxima.
    void reinit();
    // Windows of 2 and 4 times the frame rate; a rate of 0 or below counts
    // as 1, so that the windows stay meaningful.
    void setStatsWindows(int frameRate);
    void calcDecodeStats(TimeStamp decodeTime, int frameSize);
    void calcColorConvTime(TimeStamp convTime);
    // Counts one decoded frame at the tick now (getTickCount).
    void incrFrameNumberPerInterval(long now);

    // Figures of the colour statistic: the latest conversion time (0 before
    // the first), and 0 for the spread once there was one (-1 before).
    double colorConvMeanFigure() const;
    double colorConvSpreadFigure() const;

    std::atomic<int> m_frameNumber{0};
    int m_skipTarget = 1;
    Poco::Mutex m_mutex;
    uint32_t m_intervalStart;
    int m_framesInInterval = 0;
    int m_framesPerInterval = 0;
    int m_meanWindow = 6;
    int m_varianceWindow = 12;
    RunningStats m_decodeTime;
    RunningStats m_colorConvTime;
    RunningStats m_frameSize;
    int m_maxDecodeTime = 0;
    int m_maxColorConvTime = 0;
    int m_maxFrameSize = 0;

private:
    void reinitLocked();
};

} // namespace zul
