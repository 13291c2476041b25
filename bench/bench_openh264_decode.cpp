// OpenH264 back-end decoding a 1080p stream into pooled YUV420p frames:
// frames per second and the per-frame latency (median and 99th percentile)
// of one decode call, picture copy included.
#include "StreamDecoderOpenH264.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::vector<uint8_t>> accessUnits(const std::vector<uint8_t>& s) {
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
        units.emplace_back(s.begin() + static_cast<long>(cuts[k]),
                           s.begin() + static_cast<long>(cuts[k + 1]));
    }
    return units;
}

} // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : ORVALE_BENCH_STREAM;
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<uint8_t>> units = accessUnits(stream);
    if (units.empty()) {
        std::fprintf(stderr, "no access units in %s\n", path.c_str());
        return 1;
    }
    constexpr int kRounds = 5;
    std::vector<double> latencies;
    int pictures = 0;
    const Clock::time_point start = Clock::now();
    for (int round = 0; round < kRounds; ++round) {
        // A fresh decoder per round: the stream starts with its key frame.
        zul::StreamDecoderOpenH264 decoder(1920, 1080, zul::ZUL_CF_YUV420P, zul::ZulVideoStreamSpec());
        if (!decoder.setupEncoder()) {
            std::fprintf(stderr, "decoder set-up failed\n");
            return 1;
        }
        for (std::vector<uint8_t>& au : units) {
            zul::VideoFrame* frame = decoder.newVF(zul::ZUL_CF_YUV420P);
            const Clock::time_point t0 = Clock::now();
            const bool ok = decoder.decode(au.data(), static_cast<int>(au.size()), frame);
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            if (ok && frame != nullptr) {
                ++pictures;
            }
            zul::VideoFrame::deleteVideoFrame(frame);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    const double median = latencies[latencies.size() / 2];
    const double p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    std::printf("OpenH264 1080p decode (%zu access units x %d rounds, %d pictures)\n", units.size(), kRounds,
                pictures);
    std::printf("frames per second: %.1f\n", pictures / seconds);
    std::printf("per-frame latency: median %.2f ms, 99th percentile %.2f ms\n", median, p99);
    return 0;
}
