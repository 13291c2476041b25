/*
 * Helpers for H.264 stream tests: readBinaryFile loads a stream, splitAccessUnits cuts it into
 * pieces at its access-unit delimiters, readFrameMd5 loads the reference sums, and Md5 hashes
 * decoded pictures row by row so they can be set against those sums.
 */
#include "support/H264Stream.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace zultest {

std::vector<uint8_t> readBinaryFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::vector<uint8_t>> splitAccessUnits(const std::vector<uint8_t>& stream) {
    std::vector<size_t> cuts;
    const size_t n = stream.size();
    // Looks for the start code 00 00 01 followed by a NAL header whose low five bits give type 9;
    // the bound i + 3 < n keeps all four bytes in range.
    for (size_t i = 0; i + 3 < n; ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && (stream[i + 3] & 0x1f) == 9) {
            // Take a fourth leading zero into the unit.
            cuts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
            // Skips the rest of the found start code; the loop's ++i resumes after the NAL header
            // byte.
            i += 3;
        }
    }
    std::vector<std::vector<uint8_t>> units;
    size_t begin = 0;
    for (size_t cut : cuts) {
        // A cut at 0, as in a stream that opens with a delimiter, gives no empty unit; cuts 0 and
        // 40 in a 100-byte stream give units 0..39 and 40..99.
        if (cut > begin) {
            units.emplace_back(stream.begin() + begin, stream.begin() + cut);
        }
        begin = cut;
    }
    if (begin < n) {
        units.emplace_back(stream.begin() + begin, stream.end());
    }
    return units;
}

std::vector<std::string> readFrameMd5(const std::string& path) {
    std::vector<std::string> sums;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // The sum is the text after the last comma, leading spaces dropped; blank lines, '#' lines
        // and lines without a comma give no entry.
        const std::string::size_type comma = line.rfind(',');
        if (comma == std::string::npos) {
            continue;
        }
        std::string sum = line.substr(comma + 1);
        sum.erase(0, sum.find_first_not_of(' '));
        sums.push_back(sum);
    }
    return sums;
}

struct Md5::Impl {
    Poco::MD5Engine engine;
};

Md5::Md5() : m_impl(new Impl) {}

Md5::~Md5() {
    delete m_impl;
}

void Md5::update(const uint8_t* data, size_t length) {
    m_impl->engine.update(data, static_cast<unsigned>(length));
}

// Hashes only rowBytes of each row and leaves out the padding up to stride: stride 2048, rowBytes
// 1920 and 1080 rows feed 1920 × 1080 bytes.
void Md5::updateRows(const uint8_t* data, int stride, int rowBytes, int rows) {
    for (int r = 0; r < rows; ++r) {
        update(data + static_cast<size_t>(r) * stride, static_cast<size_t>(rowBytes));
    }
}

// Poco's digest() finishes the sum and resets the engine, so hex belongs after the last update.
std::string Md5::hex() {
    return Poco::DigestEngine::digestToHex(m_impl->engine.digest());
}

} // namespace zultest
