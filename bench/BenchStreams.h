// Reading a benchmark stream and cutting it into access units at its
// access-unit delimiters, with the tests' own stream reader.
#pragma once

#include "support/H264Stream.h"

#include <cstdint>
#include <string>
#include <vector>

inline std::vector<std::vector<uint8_t>> benchAccessUnits(const std::string& path) {
    return zultest::splitAccessUnits(zultest::readBinaryFile(path));
}
