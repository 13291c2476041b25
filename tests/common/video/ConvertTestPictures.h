// The pictures and destination planes of the colour-conversion tests.
#pragma once

#include "common/video/ZulConvertContext.h"

#include <cstdint>
#include <random>
#include <vector>

namespace zultest {

// A picture of random 32-bit pixels with padded rows.
struct Picture {
    // The stride is 4 bytes per pixel plus padding; every byte, padding included, is pseudo-random
    // from a generator seeded with w * 131 + h, so a given size always yields the same picture.
    Picture(uint64_t w, uint64_t h, uint64_t padding = 0) : width(w), height(h), stride(4 * w + padding) {
        std::mt19937 random(static_cast<unsigned>(w * 131 + h));
        pixels.resize(stride * h);
        for (uint8_t& b : pixels) {
            b = static_cast<uint8_t>(random());
        }
    }
    uint64_t width;
    uint64_t height;
    uint64_t stride;
    std::vector<uint8_t> pixels;
};

// The destination planes of a conversion, each with its own stride.
struct Planes {
    // RGB24 fills only y, at 3 bytes per pixel; YUV444P keeps full-size chroma, and any other
    // format halves both chroma dimensions rounding up (1366 x 770 gives 683 x 385). Every byte
    // starts as 0xAA so that bytes a converter never wrote stand out.
    Planes(uint64_t w, uint64_t h, zul::ZulColorFormat format, uint64_t padding = 0) {
        if (format == zul::ZUL_CF_RGB24) {
            yStride = 3 * w + padding;
            y.assign(yStride * h, 0xAA);
            return;
        }
        const bool full = format == zul::ZUL_CF_YUV444P;
        yStride = w + padding;
        uvStride = (full ? w : (w + 1) / 2) + padding;
        const uint64_t uvRows = full ? h : (h + 1) / 2;
        y.assign(yStride * h, 0xAA);
        u.assign(uvStride * uvRows, 0xAA);
        v.assign(uvStride * uvRows, 0xAA);
    }
    // The parameters hold raw addresses of this object's planes and of the picture, so both must
    // outlive any use of the result; the destination width equals the source width.
    zul::ZulConvertParam param(const Picture& p) {
        zul::ZulConvertParam param{};
        param.srcWidth = p.width;
        param.srcHeight = p.height;
        param.src = reinterpret_cast<uint64_t>(p.pixels.data());
        param.srcStride = p.stride;
        param.dstWidth = p.width;
        param.dstY = reinterpret_cast<uint64_t>(y.data());
        param.dstYStride = yStride;
        param.dstU = reinterpret_cast<uint64_t>(u.data());
        param.dstV = reinterpret_cast<uint64_t>(v.data());
        param.dstUVStride = uvStride;
        return param;
    }
    // Converts rows 0 up to the height in one call, giving the one-piece reference that split
    // conversions are compared against.
    void convertWhole(zul::ZulRowConverter convert, const Picture& p) {
        convert(p.width, p.height, p.pixels.data(), p.stride, y.data(), yStride, u.data(), v.data(), uvStride,
                0, p.height);
    }
    // Compares plane bytes only, padding included; strides are not compared.
    bool operator==(const Planes& o) const { return y == o.y && u == o.u && v == o.v; }
    std::vector<uint8_t> y, u, v;
    uint64_t yStride = 0;
    uint64_t uvStride = 0;
};

} // namespace zultest
