// The ring buffer of the newest values with their averages.
#include "common/video/ValueContainer.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

TEST(ValueContainer, KeepsTheNewestValues) {
    zul::ValueContainer<int> values(3);
    for (int v : {1, 2, 3, 4}) {
        values.add(v);
    }
    // get(i) counts back from the newest; get(3) on a capacity of 3 wraps round to the newest
    // again.
    EXPECT_EQ(values.get(0), 4);
    EXPECT_EQ(values.get(1), 3);
    EXPECT_EQ(values.get(2), 2);
    EXPECT_EQ(values.get(3), 4);
    // -1 takes every held value: (4 + 3 + 2) / 3 = 3.
    const std::pair<double, double> all = values.average(-1, false);
    EXPECT_DOUBLE_EQ(all.first, 3);
    EXPECT_DOUBLE_EQ(all.second, 3);
    // Only the newest two: (4 + 3) / 2 = 3.5.
    const std::pair<double, double> newest = values.average(2, false);
    EXPECT_DOUBLE_EQ(newest.first, 3.5);
}

TEST(ValueContainer, ReportsMissingValues) {
    zul::ValueContainer<int> empty(4);
    try {
        empty.get(0);
        FAIL() << "no exception";
    } catch (const zul::ValueContainerException& e) {
        EXPECT_STREQ(e.what(), "Not enough entries present to retrieve value @ 0");
    }
    try {
        empty.average(-1, false);
        FAIL() << "no exception";
    } catch (const zul::ValueContainerException& e) {
        EXPECT_STREQ(e.what(), "Not enough entries present");
    }
    zul::ValueContainer<double> negative(4);
    negative.add(5);
    negative.add(-1);
    negative.add(-2);
    try {
        // The newest two are -2 and -1, so no positive value is left to average.
        negative.average(2, true);
        FAIL() << "no exception";
    } catch (const zul::ValueContainerException& e) {
        EXPECT_STREQ(e.what(), "Not enough positive values in interval");
    }
    // Over all three values only 5 is positive: the average is 5 and the second member is 1.
    const std::pair<double, double> positive = negative.average(-1, true);
    EXPECT_DOUBLE_EQ(positive.first, 5);
    EXPECT_DOUBLE_EQ(positive.second, 1);
}

// Large int samples do not overflow the sum.
TEST(ValueContainer, AveragesLargeIntegers) {
    zul::ValueContainer<int> values(4);
    for (int i = 0; i < 4; ++i) {
        values.add(2000000000);
    }
    // The sum 4 * 2000000000 exceeds the int range, yet the mean comes out exact.
    EXPECT_DOUBLE_EQ(values.average(-1, false).first, 2000000000.0);
}

} // namespace
