// OpenH264 back-end decoding a 1080p stream into pooled YUV420p frames:
// frames per second and the per-frame latency (median and 99th percentile)
// of one decode call, picture copy included.
#include "bench/BenchStreams.h"
#include "common/video/StreamDecoderOpenH264.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

using Clock = std::chrono::steady_clock;

// Decodes every access unit of the stream file five times, each round with a new OpenH264 decoder,
// timing each decode call into one shared list and counting the calls that yield a picture. Frames
// per second divides that count by the wall time of all rounds, decoder set-up included. The
// latency figures come from the sorted list.
int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : ORVALE_BENCH_STREAM;
    std::vector<std::vector<uint8_t>> units = benchAccessUnits(path);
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
            // A new frame per unit, released right after its call, so only the decode call itself
            // sits inside the timed span.
            zul::VideoFrame* frame = decoder.newVF(zul::ZUL_CF_YUV420P);
            const Clock::time_point t0 = Clock::now();
            const bool ok = decoder.decode(au.data(), static_cast<int>(au.size()), frame);
            // Failed decodes are timed too, so they still count in the percentiles.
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
    // With 1000 latencies the index is 990, the 991st smallest; min keeps a lone sample at index
    // 0.
    const double p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    std::printf("OpenH264 1080p decode (%zu access units x %d rounds, %d pictures)\n", units.size(), kRounds,
                pictures);
    std::printf("frames per second: %.1f\n", pictures / seconds);
    std::printf("per-frame latency: median %.2f ms, 99th percentile %.2f ms\n", median, p99);
    return 0;
}
