// Medians and spreads of repeated trials, for benchmarks that run on a
// machine shared with other work: the median is robust to a trial that
// another process disturbed, and the spread shows how much that happened.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

struct BenchSpread {
    double median = 0;
    double low = 0;
    double high = 0;
};

inline BenchSpread benchSpread(std::vector<double> values) {
    BenchSpread s;
    if (values.empty()) {
        return s;
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.low = values.front();
    s.high = values.back();
    return s;
}

// "12.34 [11.90..12.80]" with the given decimals.
inline std::string benchSpreadText(const BenchSpread& s, int decimals) {
    char text[96];
    std::snprintf(text, sizeof(text), "%.*f [%.*f..%.*f]", decimals, s.median, decimals, s.low, decimals,
                  s.high);
    return text;
}

// The element-wise quotient of two equally long series (the ratio within
// each trial, so that a slow moment of the machine touches both sides).
inline std::vector<double> benchRatios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        r.push_back(b[i] > 0 ? a[i] / b[i] : 0);
    }
    return r;
}
