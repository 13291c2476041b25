// Session statistics.
#include "client/NativeClient/NativeClientStats.h"

#include <gtest/gtest.h>

#include <cmath>

using zul::NativeClientStats;
using zul::TimeStamp;

namespace {

TimeStamp ms(uint64_t elapsed) {
    return TimeStamp{0, elapsed};
}

TEST(SessionStats, FreshRecordReportsNothingYet) {
    NativeClientStats stats;
    EXPECT_EQ(stats.m_frameNumber, 0);
    EXPECT_EQ(stats.m_skipTarget, 1);
    EXPECT_EQ(stats.m_decodeTime.meanFigure(), -1);
    EXPECT_EQ(stats.m_decodeTime.spreadFigure(), -1);
    EXPECT_EQ(stats.colorConvMeanFigure(), 0);
    EXPECT_EQ(stats.colorConvSpreadFigure(), -1);
    EXPECT_EQ(stats.m_frameSize.meanFigure(), -1);
    EXPECT_EQ(stats.m_frameSize.spreadFigure(), -1);
    EXPECT_EQ(stats.m_maxDecodeTime, 0);
    EXPECT_EQ(stats.m_maxColorConvTime, 0);
    EXPECT_EQ(stats.m_maxFrameSize, 0);
    EXPECT_EQ(stats.m_framesPerInterval, 0);
}

// Windows 6 and 12: the mean from the 6th sample, the spread from the 7th
// (as 0), changing from the 8th; a decode time of 0 counts as 1.
TEST(SessionStats, WindowsDecideWhenFiguresAppear) {
    NativeClientStats stats;
    for (int i = 1; i <= 5; ++i) {
        stats.calcDecodeStats(ms(10), 1000);
    }
    EXPECT_EQ(stats.m_decodeTime.meanFigure(), -1);
    stats.calcDecodeStats(ms(10), 1000);
    EXPECT_DOUBLE_EQ(stats.m_decodeTime.meanFigure(), 10);
    EXPECT_EQ(stats.m_decodeTime.spreadFigure(), -1);
    stats.calcDecodeStats(ms(10), 1000);
    EXPECT_EQ(stats.m_decodeTime.spreadFigure(), 0);
    stats.calcDecodeStats(ms(0), 3000);
    EXPECT_GT(stats.m_decodeTime.spreadFigure(), 0);
    EXPECT_EQ(stats.m_decodeTime.min, 1);
    EXPECT_EQ(stats.m_maxFrameSize, 3000);
    EXPECT_EQ(stats.m_maxDecodeTime, 10);

    // Equal samples give no spread, however many there are.
    NativeClientStats steady;
    for (int i = 0; i < 100; ++i) {
        steady.calcDecodeStats(ms(7), 500);
    }
    EXPECT_DOUBLE_EQ(steady.m_decodeTime.meanFigure(), 7);
    EXPECT_EQ(steady.m_decodeTime.spreadFigure(), 0);
    EXPECT_EQ(steady.m_decodeTime.varianceCount, 12);
    EXPECT_EQ(steady.m_decodeTime.meanCount, 7);
}

// The colour statistic (windows 0) is always its latest sample with no
// spread, never NaN or infinite.
TEST(SessionStats, ColourStatisticStaysFinite) {
    NativeClientStats stats;
    for (uint64_t t : {5u, 9u, 0u, 40u}) {
        stats.calcColorConvTime(ms(t));
        EXPECT_TRUE(std::isfinite(stats.m_colorConvTime.variance));
        EXPECT_TRUE(std::isfinite(stats.m_colorConvTime.mean));
    }
    EXPECT_EQ(stats.colorConvMeanFigure(), 40);
    EXPECT_EQ(stats.colorConvSpreadFigure(), 0);
    EXPECT_EQ(stats.m_maxColorConvTime, 40);
}

struct Rate {
    int frameRate;
    int meanWindow;
    int varianceWindow;
};

class StatsWindows : public ::testing::TestWithParam<Rate> {};

// New windows restart the decode and size statistics and the maxima, not
// the colour statistic; a rate of 0 or below counts as 1.
TEST_P(StatsWindows, RestartTheStatistics) {
    NativeClientStats stats;
    for (int i = 0; i < 20; ++i) {
        stats.calcDecodeStats(ms(3 + i % 4), 100 * i);
        stats.calcColorConvTime(ms(2));
    }
    stats.m_frameNumber = 20;
    stats.setStatsWindows(GetParam().frameRate);
    EXPECT_EQ(stats.m_meanWindow, GetParam().meanWindow);
    EXPECT_EQ(stats.m_varianceWindow, GetParam().varianceWindow);
    EXPECT_EQ(stats.m_decodeTime.meanWindow, GetParam().meanWindow);
    EXPECT_EQ(stats.m_decodeTime.meanFigure(), -1);
    EXPECT_EQ(stats.m_frameSize.meanFigure(), -1);
    EXPECT_EQ(stats.m_maxDecodeTime, 0);
    EXPECT_EQ(stats.m_maxFrameSize, 0);
    EXPECT_EQ(stats.m_maxColorConvTime, 0);
    EXPECT_EQ(stats.colorConvMeanFigure(), 2);
    EXPECT_EQ(stats.m_frameNumber, 20);
    for (int i = 0; i < 3 * GetParam().varianceWindow; ++i) {
        stats.calcDecodeStats(ms(1 + i % 5), 10);
        EXPECT_TRUE(std::isfinite(stats.m_decodeTime.spreadFigure()));
        EXPECT_GE(stats.m_decodeTime.variance, 0);
    }
}

void PrintTo(const Rate& r, std::ostream* os) {
    *os << "rate_" << r.frameRate;
}

INSTANTIATE_TEST_SUITE_P(Rates, StatsWindows,
                         ::testing::Values(Rate{30, 60, 120}, Rate{1, 2, 4}, Rate{0, 2, 4}, Rate{-5, 2, 4}));

// Frames at +100, +900 and +1001: the third starts the next interval; a
// frame at +5500 moves the start to +5000. Also across a wrap of the tick.
TEST(SessionStats, CountsFramesPerInterval) {
    for (uint32_t start : {1000000u, 0xFFFFFF00u}) {
        NativeClientStats stats;
        stats.m_intervalStart = start;
        stats.incrFrameNumberPerInterval(static_cast<long>(static_cast<uint32_t>(start + 100)));
        stats.incrFrameNumberPerInterval(static_cast<long>(static_cast<uint32_t>(start + 900)));
        stats.incrFrameNumberPerInterval(static_cast<long>(static_cast<uint32_t>(start + 1001)));
        EXPECT_EQ(stats.m_framesPerInterval, 2);
        EXPECT_EQ(stats.m_framesInInterval, 1);
        EXPECT_EQ(stats.m_intervalStart, static_cast<uint32_t>(start + 1000));
        stats.incrFrameNumberPerInterval(static_cast<long>(static_cast<uint32_t>(start + 5500)));
        EXPECT_EQ(stats.m_framesPerInterval, 1);
        EXPECT_EQ(stats.m_intervalStart, static_cast<uint32_t>(start + 5000));
        EXPECT_EQ(stats.m_framesInInterval, 1);
    }
}

} // namespace
