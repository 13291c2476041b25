// Reading H.264 test streams made at build time: the stream cut into access
// units at its access-unit delimiters, the per-frame MD5 reference of the
// reference decoder, and MD5 sums of pictures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zultest {

// The whole file; empty when it cannot be read.
std::vector<uint8_t> readBinaryFile(const std::string& path);

// Cuts an Annex B stream before every access-unit delimiter (NAL type 9),
// start code included; bytes before the first delimiter form a unit of
// their own.
std::vector<std::vector<uint8_t>> splitAccessUnits(const std::vector<uint8_t>& stream);

// The MD5 column of a framemd5 file, one entry per frame.
std::vector<std::string> readFrameMd5(const std::string& path);

class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    void update(const uint8_t* data, size_t length);
    // Rows of rowBytes bytes, stride bytes apart.
    void updateRows(const uint8_t* data, int stride, int rowBytes, int rows);
    std::string hex();

private:
    struct Impl;
    Impl* m_impl;
};

} // namespace zultest
