// Reading a benchmark stream and cutting it into access units at its
// access-unit delimiters.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

inline std::vector<std::vector<uint8_t>> benchAccessUnits(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<size_t> cuts;
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && (s[i + 3] & 0x1f) == 9) {
            cuts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
            i += 3;
        }
    }
    cuts.push_back(s.size());
    std::vector<std::vector<uint8_t>> units;
    for (size_t k = 0; k + 1 < cuts.size(); ++k) {
        units.emplace_back(s.begin() + static_cast<long>(cuts[k]), s.begin() + static_cast<long>(cuts[k + 1]));
    }
    return units;
}
