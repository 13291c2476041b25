// YUV420p to RGB24 and to RGBA on one thread: our fixed-point converter
// beside libswscale (bilinear and fast bilinear) in the same run. Prints
// frames per second and our speed as a multiple of libswscale's.
#include "common/video/YUVConversion.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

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

// Frames per second of each candidate: the best of several timed runs,
// the candidates taking turns, so that other load on the machine touches
// them alike and disturbs the figures as little as possible.
std::vector<double> framesPerSecond(const std::vector<std::function<void()>>& candidates) {
    std::vector<double> best(candidates.size(), 0.0);
    for (const auto& fn : candidates) {
        for (int i = 0; i < 3; ++i) {
            fn();
        }
    }
    for (int trial = 0; trial < 9; ++trial) {
        for (size_t k = 0; k < candidates.size(); ++k) {
            int frames = 0;
            const Clock::time_point start = Clock::now();
            Clock::duration elapsed{};
            do {
                candidates[k]();
                ++frames;
                elapsed = Clock::now() - start;
            } while (elapsed < std::chrono::milliseconds(100) || frames < 5);
            const double fps = frames / std::chrono::duration<double>(elapsed).count();
            best[k] = fps > best[k] ? fps : best[k];
        }
    }
    return best;
}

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

bool run();

} // namespace

int main() {
    for (zul::YuvVectorPath path : {zul::YuvVectorPath::AVX2, zul::YuvVectorPath::SSSE3}) {
        if (!zul::selectYuvVectorPath(path)) {
            continue;
        }
        std::printf("YUV420p conversion, single thread, our vector path %s\n",
                    path == zul::YuvVectorPath::AVX2 ? "AVX2" : "SSSE3");
        if (!run()) {
            return 1;
        }
    }
    return 0;
}

namespace {

bool run() {
    std::printf("%-10s %-6s %12s %16s %16s %10s %10s\n", "size", "to", "ours fps", "sws bilinear fps",
                "sws fast fps", "x bilin", "x fast");
    for (auto size : {std::pair<int, int>{1920, 1080}, {3840, 2160}}) {
        const Picture pic(size.first, size.second);
        for (int bpp : {3, 4}) {
            std::vector<uint8_t> out(static_cast<size_t>(pic.w) * pic.h * bpp + 64);
            const AVPixelFormat format = bpp == 3 ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_RGBA;
            Scaler bilinear(pic, format, SWS_BILINEAR);
            Scaler fast(pic, format, SWS_FAST_BILINEAR);
            if (bilinear.ctx == nullptr || fast.ctx == nullptr) {
                std::fprintf(stderr, "no scaler for %dx%d\n", pic.w, pic.h);
                return false;
            }
            std::function<void()> ours;
            if (bpp == 3) {
                ours = [&] {
                    zul::YUV420ToRGB24intr(pic.y.data(), pic.u.data(), pic.v.data(), pic.w, pic.w / 2, pic.w,
                                           pic.h, out.data());
                };
            } else {
                ours = [&] {
                    zul::YUV420ToRGBA(pic.y.data(), pic.u.data(), pic.v.data(), pic.w, pic.w / 2, pic.w,
                                      pic.h, reinterpret_cast<uint32_t*>(out.data()), pic.w);
                };
            }
            const std::vector<double> fps = framesPerSecond(
                {ours, [&] { bilinear.run(pic, out.data(), bpp); }, [&] { fast.run(pic, out.data(), bpp); }});
            char label[32];
            std::snprintf(label, sizeof(label), "%dx%d", pic.w, pic.h);
            std::printf("%-10s %-6s %12.1f %16.1f %16.1f %10.2f %10.2f\n", label, bpp == 3 ? "RGB24" : "RGBA",
                        fps[0], fps[1], fps[2], fps[0] / fps[1], fps[0] / fps[2]);
        }
    }
    return true;
}

} // namespace
