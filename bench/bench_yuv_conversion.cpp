// YUV420p to RGB24 and to RGBA on one thread: our fixed-point converter on
// each vector path the processor has, beside libyuv (I420ToRAW writes R, G,
// B and I420ToABGR writes R, G, B, A in memory, our byte orders),
// libswscale (bilinear and fast bilinear, the faster counts) and a memcpy
// floor that reads the input planes and writes the output picture once.
//
// The candidates take turns within each trial, so that other load on the
// machine touches them alike; every figure is frames per second of the
// thread's CPU time, the median of the trials with their range in brackets,
// and every ratio is taken within a trial. Pin the program to one core
// (taskset -c N) for steady figures.
#include "bench/BenchStats.h"
#include "common/video/YUVConversion.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#include <libyuv/convert_argb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kTrials = 11;
constexpr auto kTrialTime = std::chrono::milliseconds(60);

// Planes as a decoder's frame pool holds them: each row compact, each
// plane its own allocation.
struct Picture {
    int w, h;
    std::vector<uint8_t> y, u, v;
    Picture(int width, int height) : w(width), h(height) {
        y.resize(static_cast<size_t>(w) * h);
        u.resize(static_cast<size_t>(w / 2) * (h / 2));
        v.resize(u.size());
        // Gradients with some texture, so that the clamps are not all alike.
        for (int r = 0; r < h; ++r) {
            for (int c = 0; c < w; ++c) {
                y[static_cast<size_t>(r) * w + c] =
                    static_cast<uint8_t>((r + c + ((r * 7 + c * 13) & 31)) & 0xff);
            }
        }
        for (size_t i = 0; i < u.size(); ++i) {
            u[i] = static_cast<uint8_t>((i * 3) & 0xff);
            v[i] = static_cast<uint8_t>(255 - ((i * 5) & 0xff));
        }
    }
};

struct Scaler {
    SwsContext* ctx = nullptr;
    Scaler(const Picture& pic, AVPixelFormat dstFormat, int flags) {
        ctx = sws_getContext(pic.w, pic.h, AV_PIX_FMT_YUV420P, pic.w, pic.h, dstFormat, flags, nullptr,
                             nullptr, nullptr);
    }
    ~Scaler() { sws_freeContext(ctx); }
    void run(const Picture& pic, uint8_t* out, int bpp) {
        const uint8_t* src[4] = {pic.y.data(), pic.u.data(), pic.v.data(), nullptr};
        const int srcStride[4] = {pic.w, pic.w / 2, pic.w / 2, 0};
        uint8_t* dst[4] = {out, nullptr, nullptr, nullptr};
        const int dstStride[4] = {pic.w * bpp, 0, 0, 0};
        sws_scale(ctx, src, srcStride, 0, pic.h, dst, dstStride);
    }
};

struct Candidate {
    Candidate(std::string n, std::function<void()> r) : name(std::move(n)), run(std::move(r)) {}
    std::string name;
    std::function<void()> run;
    std::vector<double> fps; // one per trial
};

// The output: cache-line aligned, or misalign bytes past a cache line (16:
// what a plain heap allocation guarantees and no more).
struct Output {
    Output(size_t bytes, size_t misalign) : storage(bytes + 128) {
        const auto address = reinterpret_cast<uintptr_t>(storage.data());
        data = storage.data() + (64 - address % 64) % 64 + misalign;
    }
    std::vector<uint8_t> storage;
    uint8_t* data;
};

// The converting thread's own CPU time: on a core shared with other work,
// time the scheduler gives to other programs does not count (what they do
// to the caches and the memory bus still does, alike for every candidate).
double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void measure(std::vector<Candidate>& candidates) {
    for (Candidate& c : candidates) {
        for (int i = 0; i < 3; ++i) {
            c.run();
        }
    }
    const double trialSeconds = std::chrono::duration<double>(kTrialTime).count();
    for (int trial = 0; trial < kTrials; ++trial) {
        for (Candidate& c : candidates) {
            int frames = 0;
            const double start = threadSeconds();
            double elapsed = 0;
            do {
                c.run();
                ++frames;
                elapsed = threadSeconds() - start;
            } while (elapsed < trialSeconds || frames < 3);
            c.fps.push_back(frames / elapsed);
        }
    }
}

const char* pathName(zul::YuvVectorPath path) {
    switch (path) {
    case zul::YuvVectorPath::AVX512:
        return "AVX-512";
    case zul::YuvVectorPath::AVX2:
        return "AVX2";
    case zul::YuvVectorPath::SSSE3:
        return "SSSE3";
    default:
        return "scalar";
    }
}

// Which of our paths run here, best first.
std::vector<zul::YuvVectorPath> ourPaths() {
    const zul::YuvVectorPath best = zul::yuvVectorPath();
    std::vector<zul::YuvVectorPath> paths;
    for (zul::YuvVectorPath path :
         {zul::YuvVectorPath::AVX512, zul::YuvVectorPath::AVX2, zul::YuvVectorPath::SSSE3}) {
        if (zul::selectYuvVectorPath(path)) {
            paths.push_back(path);
        }
    }
    zul::selectYuvVectorPath(best);
    return paths;
}

bool runCase(const Picture& pic, int bpp, const std::vector<zul::YuvVectorPath>& paths, size_t misalign) {
    const size_t inBytes = pic.y.size() + pic.u.size() + pic.v.size();
    const size_t outBytes = static_cast<size_t>(pic.w) * pic.h * bpp;
    Output out(outBytes, misalign);
    const AVPixelFormat format = bpp == 3 ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_RGBA;
    Scaler bilinear(pic, format, SWS_BILINEAR);
    Scaler fast(pic, format, SWS_FAST_BILINEAR);
    if (bilinear.ctx == nullptr || fast.ctx == nullptr) {
        std::fprintf(stderr, "no scaler for %dx%d\n", pic.w, pic.h);
        return false;
    }

    std::vector<Candidate> candidates;
    // Each path as it runs by default, and the best one also with either
    // kind of store forced, to show what the choice of stores is worth.
    struct Variant {
        zul::YuvVectorPath path;
        size_t streamingThreshold;
        const char* what;
    };
    std::vector<Variant> variants;
    for (zul::YuvVectorPath path : paths) {
        variants.push_back({path, zul::kYuvStreamingThresholdDefault, ""});
    }
    if (!paths.empty()) {
        variants.push_back({paths.front(), SIZE_MAX, ", cached stores"});
        variants.push_back({paths.front(), 0, ", streaming stores"});
    }
    for (const Variant& variant : variants) {
        candidates.emplace_back(
            std::string("ours ") + pathName(variant.path) + variant.what, [&pic, &out, bpp, variant] {
                zul::selectYuvVectorPath(variant.path);
                zul::setYuvStreamingThreshold(variant.streamingThreshold);
                if (bpp == 3) {
                    zul::YUV420ToRGB24intr(pic.y.data(), pic.u.data(), pic.v.data(), pic.w, pic.w / 2, pic.w,
                                           pic.h, out.data);
                } else {
                    zul::YUV420ToRGBA(pic.y.data(), pic.u.data(), pic.v.data(), pic.w, pic.w / 2, pic.w,
                                      pic.h, reinterpret_cast<uint32_t*>(out.data), pic.w);
                }
                zul::setYuvStreamingThreshold(zul::kYuvStreamingThresholdDefault);
            });
    }
    const size_t firstReference = candidates.size();
    candidates.emplace_back("libyuv", [&] {
        if (bpp == 3) {
            libyuv::I420ToRAW(pic.y.data(), pic.w, pic.u.data(), pic.w / 2, pic.v.data(), pic.w / 2, out.data,
                              pic.w * 3, pic.w, pic.h);
        } else {
            libyuv::I420ToABGR(pic.y.data(), pic.w, pic.u.data(), pic.w / 2, pic.v.data(), pic.w / 2,
                               out.data, pic.w * 4, pic.w, pic.h);
        }
    });
    candidates.emplace_back("libswscale bilinear", [&] { bilinear.run(pic, out.data, bpp); });
    candidates.emplace_back("libswscale fast bilinear", [&] { fast.run(pic, out.data, bpp); });
    candidates.emplace_back("memcpy floor", [&] {
        // The same traffic: the planes read once, the
        // whole picture written once.
        uint8_t* o = out.data;
        std::memcpy(o, pic.y.data(), pic.y.size());
        std::memcpy(o + pic.y.size(), pic.u.data(), pic.u.size());
        std::memcpy(o + pic.y.size() + pic.u.size(), pic.v.data(), pic.v.size());
        std::memset(o + inBytes, 0, outBytes - inBytes);
    });
    measure(candidates);
    const zul::YuvVectorPath best = paths.empty() ? zul::YuvVectorPath::Scalar : paths.front();
    zul::selectYuvVectorPath(best);

    const Candidate& libyuv = candidates[firstReference];
    std::vector<double> swsBest;
    for (int t = 0; t < kTrials; ++t) {
        swsBest.push_back(
            std::max(candidates[firstReference + 1].fps[t], candidates[firstReference + 2].fps[t]));
    }
    const Candidate& floor = candidates[firstReference + 3];

    std::printf("%dx%d to %s, output %s (reads %.1f MB, writes %.1f MB)\n", pic.w, pic.h,
                bpp == 3 ? "RGB24" : "RGBA", misalign == 0 ? "64-byte aligned" : "16 bytes past a cache line",
                static_cast<double>(inBytes) / 1e6, static_cast<double>(outBytes) / 1e6);
    for (size_t k = 0; k < candidates.size(); ++k) {
        const Candidate& c = candidates[k];
        std::printf("  %-26s %26s fps", c.name.c_str(), benchSpreadText(benchSpread(c.fps), 1).c_str());
        if (k < firstReference) {
            std::printf("  x libyuv %s  x libswscale %s  time/floor %s",
                        benchSpreadText(benchSpread(benchRatios(c.fps, libyuv.fps)), 2).c_str(),
                        benchSpreadText(benchSpread(benchRatios(c.fps, swsBest)), 2).c_str(),
                        benchSpreadText(benchSpread(benchRatios(floor.fps, c.fps)), 2).c_str());
        } else if (k != firstReference + 3) {
            std::printf("  time/floor %s",
                        benchSpreadText(benchSpread(benchRatios(floor.fps, c.fps)), 2).c_str());
        }
        std::printf("\n");
    }
    std::fflush(stdout);
    return true;
}

} // namespace

int main() {
    const std::vector<zul::YuvVectorPath> paths = ourPaths();
    std::printf("YUV420p conversion, one thread, %d trials of %lld ms CPU time per candidate; median "
                "[min..max]\n",
                kTrials, static_cast<long long>(kTrialTime.count()));
    for (auto size : {std::pair<int, int>{1920, 1080}, {3840, 2160}}) {
        const Picture pic(size.first, size.second);
        for (int bpp : {3, 4}) {
            for (size_t misalign : {0, 16}) {
                if (!runCase(pic, bpp, paths, misalign)) {
                    return 1;
                }
            }
        }
    }
    return 0;
}
