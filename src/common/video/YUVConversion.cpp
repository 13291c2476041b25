#include "common/video/YUVConversion.h"

#include <atomic>
#include <cstddef>
#include <initializer_list>

#if defined(__x86_64__)
#include <immintrin.h>
#define ZUL_YUV_X86 1
#endif

namespace zul {

namespace {

inline uint8_t clampByte(int value) {
    return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// The chroma terms of one 2 x 2 block.
struct ChromaTerms {
    int red;   // 102 V'
    int green; // 25 U' + 52 V' (subtracted)
    int blue;  // 129 U'
};

inline ChromaTerms chromaTerms(int u, int v) {
    const int du = u - 128;
    const int dv = v - 128;
    return {102 * dv, 25 * du + 52 * dv, 129 * du};
}

inline void pixel(int luma, const ChromaTerms& c, uint8_t* out) {
    const int y = 74 * (luma - 16);
    // Sums reach -17696..34069; int arithmetic and an arithmetic shift, then
    // the clamp.
    out[0] = clampByte((y + c.red) >> 6);
    out[1] = clampByte((y - c.green) >> 6);
    out[2] = clampByte((y + c.blue) >> 6);
}

// Columns from x0 to width of one row, BPP bytes per output pixel (the
// fourth byte of a 4-byte pixel is 0).
template <int BPP>
void scalarRow(const uint8_t* yRow, const uint8_t* uRow, const uint8_t* vRow, int x0, int width,
               uint8_t* out) {
    for (int x = x0; x < width; ++x) {
        const ChromaTerms c = chromaTerms(uRow[x / 2], vRow[x / 2]);
        uint8_t* o = out + static_cast<size_t>(x) * BPP;
        pixel(yRow[x], c, o);
        if (BPP == 4) {
            o[3] = 0;
        }
    }
}

// Converts groups x 16 columns of one row pair (or one row when y1 is null)
// sharing the chroma row.
typedef void (*GroupKernel)(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
                            int groups, uint8_t* out0, uint8_t* out1);

#ifdef ZUL_YUV_X86

// The 16-bit lane arithmetic. 74 (Y - 16) is computed as 74 Y with the
// -1184 moved into the chroma terms, which gives the same sums: red and
// green stay within -10963..30640, and only the blue sum can pass 32767
// (up to 34069), so it is added with signed saturation: a saturated 32767
// still shifts to 511 and clamps to 255 in the pack, exactly as the wide sum
// would.
struct VecChroma {
    __m128i red[2];
    __m128i green[2];
    __m128i blue[2];
};

inline VecChroma vecChroma(const uint8_t* u, const uint8_t* v) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i c128 = _mm_set1_epi16(128);
    const __m128i lumaOffset = _mm_set1_epi16(74 * 16);
    const __m128i du =
        _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u)), zero), c128);
    const __m128i dv =
        _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v)), zero), c128);
    const __m128i red = _mm_sub_epi16(_mm_mullo_epi16(dv, _mm_set1_epi16(102)), lumaOffset);
    const __m128i green = _mm_add_epi16(
        _mm_add_epi16(_mm_mullo_epi16(du, _mm_set1_epi16(25)), _mm_mullo_epi16(dv, _mm_set1_epi16(52))),
        lumaOffset);
    const __m128i blue = _mm_sub_epi16(_mm_mullo_epi16(du, _mm_set1_epi16(129)), lumaOffset);
    VecChroma c;
    // Each chroma sample serves two neighbouring columns.
    c.red[0] = _mm_unpacklo_epi16(red, red);
    c.red[1] = _mm_unpackhi_epi16(red, red);
    c.green[0] = _mm_unpacklo_epi16(green, green);
    c.green[1] = _mm_unpackhi_epi16(green, green);
    c.blue[0] = _mm_unpacklo_epi16(blue, blue);
    c.blue[1] = _mm_unpackhi_epi16(blue, blue);
    return c;
}

inline void vecRow(const uint8_t* y, const VecChroma& c, __m128i& r, __m128i& g, __m128i& b) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i c74 = _mm_set1_epi16(74);
    const __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
    const __m128i yl = _mm_mullo_epi16(_mm_unpacklo_epi8(luma, zero), c74);
    const __m128i yh = _mm_mullo_epi16(_mm_unpackhi_epi8(luma, zero), c74);
    r = _mm_packus_epi16(_mm_srai_epi16(_mm_adds_epi16(yl, c.red[0]), 6),
                         _mm_srai_epi16(_mm_adds_epi16(yh, c.red[1]), 6));
    g = _mm_packus_epi16(_mm_srai_epi16(_mm_subs_epi16(yl, c.green[0]), 6),
                         _mm_srai_epi16(_mm_subs_epi16(yh, c.green[1]), 6));
    b = _mm_packus_epi16(_mm_srai_epi16(_mm_adds_epi16(yl, c.blue[0]), 6),
                         _mm_srai_epi16(_mm_adds_epi16(yh, c.blue[1]), 6));
}

// Byte shuffles that interleave 16 R, 16 G and 16 B bytes into 48 bytes of
// R, G, B triples: for output register o and component k, entry i names the
// source byte of that component that lands on byte o*16+i, or has the top
// bit set for "zero".
struct Rgb24Shuffles {
    alignas(16) signed char mask[3][3][16];
};

constexpr Rgb24Shuffles makeRgb24Shuffles() {
    Rgb24Shuffles s{};
    for (int o = 0; o < 3; ++o) {
        for (int k = 0; k < 3; ++k) {
            for (int i = 0; i < 16; ++i) {
                const int pos = o * 16 + i;
                s.mask[o][k][i] = static_cast<signed char>(pos % 3 == k ? pos / 3 : -128);
            }
        }
    }
    return s;
}

constexpr Rgb24Shuffles kRgb24Shuffles = makeRgb24Shuffles();

__attribute__((target("ssse3"))) inline void storeRgb24(uint8_t* out, __m128i r, __m128i g, __m128i b) {
    for (int o = 0; o < 3; ++o) {
        const __m128i mr = _mm_load_si128(reinterpret_cast<const __m128i*>(kRgb24Shuffles.mask[o][0]));
        const __m128i mg = _mm_load_si128(reinterpret_cast<const __m128i*>(kRgb24Shuffles.mask[o][1]));
        const __m128i mb = _mm_load_si128(reinterpret_cast<const __m128i*>(kRgb24Shuffles.mask[o][2]));
        const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, mr), _mm_shuffle_epi8(g, mg)),
                                       _mm_shuffle_epi8(b, mb));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * o), v);
    }
}

__attribute__((target("ssse3"))) void groupsRgb24Ssse3(const uint8_t* y0, const uint8_t* y1, const uint8_t* u,
                                                       const uint8_t* v, int groups, uint8_t* out0,
                                                       uint8_t* out1) {
    for (int gi = 0; gi < groups; ++gi) {
        const VecChroma c = vecChroma(u + 8 * gi, v + 8 * gi);
        __m128i r, g, b;
        vecRow(y0 + 16 * gi, c, r, g, b);
        storeRgb24(out0 + 48 * gi, r, g, b);
        if (y1 != nullptr) {
            vecRow(y1 + 16 * gi, c, r, g, b);
            storeRgb24(out1 + 48 * gi, r, g, b);
        }
    }
}

inline void storeRgba(uint8_t* out, __m128i r, __m128i g, __m128i b) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i rgLo = _mm_unpacklo_epi8(r, g);
    const __m128i rgHi = _mm_unpackhi_epi8(r, g);
    const __m128i b0Lo = _mm_unpacklo_epi8(b, zero);
    const __m128i b0Hi = _mm_unpackhi_epi8(b, zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(rgLo, b0Lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(rgLo, b0Lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_unpacklo_epi16(rgHi, b0Hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), _mm_unpackhi_epi16(rgHi, b0Hi));
}

void groupsRgbaSse2(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, int groups,
                    uint8_t* out0, uint8_t* out1) {
    for (int gi = 0; gi < groups; ++gi) {
        const VecChroma c = vecChroma(u + 8 * gi, v + 8 * gi);
        __m128i r, g, b;
        vecRow(y0 + 16 * gi, c, r, g, b);
        storeRgba(out0 + 64 * gi, r, g, b);
        if (y1 != nullptr) {
            vecRow(y1 + 16 * gi, c, r, g, b);
            storeRgba(out1 + 64 * gi, r, g, b);
        }
    }
}

// The same step with 256-bit registers: one register holds the 16 pixels
// of one row in 16-bit lanes, and after the pack each 128-bit lane holds one
// row, so the byte shuffles (which work within lanes) serve both rows at
// once.
#define ZUL_AVX2 __attribute__((target("avx2")))

struct VecChroma2 {
    __m256i red;
    __m256i green;
    __m256i blue;
};

ZUL_AVX2 inline VecChroma2 vecChroma2(const uint8_t* u, const uint8_t* v) {
    const __m128i u8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u));
    const __m128i v8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v));
    // Each chroma sample serves two neighbouring columns.
    const __m256i c128 = _mm256_set1_epi16(128);
    const __m256i du = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(u8, u8)), c128);
    const __m256i dv = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(v8, v8)), c128);
    const __m256i lumaOffset = _mm256_set1_epi16(74 * 16);
    VecChroma2 c;
    c.red = _mm256_sub_epi16(_mm256_mullo_epi16(dv, _mm256_set1_epi16(102)), lumaOffset);
    c.green = _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(du, _mm256_set1_epi16(25)),
                                                _mm256_mullo_epi16(dv, _mm256_set1_epi16(52))),
                               lumaOffset);
    c.blue = _mm256_sub_epi16(_mm256_mullo_epi16(du, _mm256_set1_epi16(129)), lumaOffset);
    return c;
}

// R, G and B of 16 pixels of one row, as 16-bit values after the shift.
ZUL_AVX2 inline void vecRow2(const uint8_t* y, const VecChroma2& c, __m256i& r, __m256i& g, __m256i& b) {
    const __m256i luma = _mm256_mullo_epi16(
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y))), _mm256_set1_epi16(74));
    r = _mm256_srai_epi16(_mm256_adds_epi16(luma, c.red), 6);
    g = _mm256_srai_epi16(_mm256_subs_epi16(luma, c.green), 6);
    b = _mm256_srai_epi16(_mm256_adds_epi16(luma, c.blue), 6);
}

// Packs two rows' 16-bit values to bytes: lane 0 row 0, lane 1 row 1 (a
// single row fills both lanes with itself).
ZUL_AVX2 inline __m256i packRows(__m256i row0, __m256i row1) {
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(row0, row1), 0xD8);
}

ZUL_AVX2 inline void storeRows(uint8_t* out0, uint8_t* out1, __m256i v, int offset) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out0 + offset), _mm256_castsi256_si128(v));
    if (out1 != nullptr) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out1 + offset), _mm256_extracti128_si256(v, 1));
    }
}

template <int BPP>
ZUL_AVX2 void groupsAvx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, int groups,
                         uint8_t* out0, uint8_t* out1) {
    for (int gi = 0; gi < groups; ++gi) {
        const VecChroma2 c = vecChroma2(u + 8 * gi, v + 8 * gi);
        __m256i r0, g0, b0, r1, g1, b1;
        vecRow2(y0 + 16 * gi, c, r0, g0, b0);
        if (y1 != nullptr) {
            vecRow2(y1 + 16 * gi, c, r1, g1, b1);
        } else {
            r1 = r0;
            g1 = g0;
            b1 = b0;
        }
        const __m256i r = packRows(r0, r1);
        const __m256i g = packRows(g0, g1);
        const __m256i b = packRows(b0, b1);
        uint8_t* o0 = out0 + BPP * 16 * gi;
        uint8_t* o1 = y1 != nullptr ? out1 + BPP * 16 * gi : nullptr;
        if (BPP == 3) {
            for (int o = 0; o < 3; ++o) {
                const __m256i mr = _mm256_broadcastsi128_si256(
                    _mm_load_si128(reinterpret_cast<const __m128i*>(kRgb24Shuffles.mask[o][0])));
                const __m256i mg = _mm256_broadcastsi128_si256(
                    _mm_load_si128(reinterpret_cast<const __m128i*>(kRgb24Shuffles.mask[o][1])));
                const __m256i mb = _mm256_broadcastsi128_si256(
                    _mm_load_si128(reinterpret_cast<const __m128i*>(kRgb24Shuffles.mask[o][2])));
                const __m256i px =
                    _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(r, mr), _mm256_shuffle_epi8(g, mg)),
                                    _mm256_shuffle_epi8(b, mb));
                storeRows(o0, o1, px, 16 * o);
            }
        } else {
            const __m256i zero = _mm256_setzero_si256();
            const __m256i rgLo = _mm256_unpacklo_epi8(r, g);
            const __m256i rgHi = _mm256_unpackhi_epi8(r, g);
            const __m256i b0Lo = _mm256_unpacklo_epi8(b, zero);
            const __m256i b0Hi = _mm256_unpackhi_epi8(b, zero);
            storeRows(o0, o1, _mm256_unpacklo_epi16(rgLo, b0Lo), 0);
            storeRows(o0, o1, _mm256_unpackhi_epi16(rgLo, b0Lo), 16);
            storeRows(o0, o1, _mm256_unpacklo_epi16(rgHi, b0Hi), 32);
            storeRows(o0, o1, _mm256_unpackhi_epi16(rgHi, b0Hi), 48);
        }
    }
}

#endif // ZUL_YUV_X86

struct Kernels {
    GroupKernel rgb24 = nullptr;
    GroupKernel rgba = nullptr;
};

Kernels kernelsFor(YuvVectorPath path) {
    Kernels k;
#ifdef ZUL_YUV_X86
    __builtin_cpu_init();
    if (path == YuvVectorPath::SSSE3 && __builtin_cpu_supports("ssse3")) {
        k.rgb24 = groupsRgb24Ssse3;
        k.rgba = groupsRgbaSse2;
    } else if (path == YuvVectorPath::AVX2 && __builtin_cpu_supports("avx2")) {
        k.rgb24 = groupsAvx2<3>;
        k.rgba = groupsAvx2<4>;
    }
#else
    (void)path;
#endif
    return k;
}

YuvVectorPath bestPath() {
    for (YuvVectorPath path : {YuvVectorPath::AVX2, YuvVectorPath::SSSE3}) {
        if (kernelsFor(path).rgb24 != nullptr) {
            return path;
        }
    }
    return YuvVectorPath::Scalar;
}

// The kernels in use; read by every converting thread.
std::atomic<YuvVectorPath> s_path{bestPath()};
std::atomic<GroupKernel> s_rgb24Kernel{kernelsFor(s_path.load()).rgb24};
std::atomic<GroupKernel> s_rgbaKernel{kernelsFor(s_path.load()).rgba};

// Rows rowBegin..rowEnd (exclusive): pairs of rows share a chroma row; a
// row without its partner (an odd first or last row) goes alone.
template <int BPP>
void convertRows(GroupKernel kernel, const uint8_t* y, const uint8_t* u, const uint8_t* v, size_t lumaStride,
                 size_t chromaStride, int width, size_t rowBegin, size_t rowEnd, uint8_t* out,
                 size_t outStride) {
    const int groups = kernel != nullptr ? width / 16 : 0;
    const int tail = groups * 16;
    size_t r = rowBegin;
    while (r < rowEnd) {
        const bool pair = r % 2 == 0 && r + 1 < rowEnd;
        const uint8_t* y0 = y + r * lumaStride;
        const uint8_t* y1 = pair ? y0 + lumaStride : nullptr;
        const uint8_t* uRow = u + (r / 2) * chromaStride;
        const uint8_t* vRow = v + (r / 2) * chromaStride;
        uint8_t* o0 = out + r * outStride;
        uint8_t* o1 = pair ? o0 + outStride : nullptr;
        if (groups > 0) {
            kernel(y0, y1, uRow, vRow, groups, o0, o1);
        }
        scalarRow<BPP>(y0, uRow, vRow, tail, width, o0);
        if (pair) {
            scalarRow<BPP>(y1, uRow, vRow, tail, width, o1);
        }
        r += pair ? 2 : 1;
    }
}

} // namespace

void YUV420ToRGB24intr(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t lumaStride,
                       uint32_t chromaStride, int32_t width, int32_t height, uint8_t* out) {
    if (width <= 0 || height <= 0) {
        return;
    }
    convertRows<3>(s_rgb24Kernel.load(std::memory_order_relaxed), y, u, v, lumaStride, chromaStride, width, 0,
                   static_cast<size_t>(height), out, static_cast<size_t>(width) * 3);
}

void YUV420ToRGBA(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t lumaStride,
                  uint32_t chromaStride, int32_t width, int32_t height, uint32_t* out, uint32_t outStride) {
    if (width <= 0 || height <= 0) {
        return;
    }
    convertRows<4>(s_rgbaKernel.load(std::memory_order_relaxed), y, u, v, lumaStride, chromaStride, width, 0,
                   static_cast<size_t>(height), reinterpret_cast<uint8_t*>(out),
                   static_cast<size_t>(outStride) * 4);
}

void YUV420ToRGBAIntr(uint64_t width, uint64_t /*height*/, uint8_t* out, uint32_t outStride, const uint8_t* y,
                      uint64_t lumaStride, const uint8_t* u, const uint8_t* v, uint64_t chromaStride,
                      uint64_t firstRow, uint64_t endRow) {
    if (width == 0 || width > 0x7fffffff || firstRow >= endRow) {
        return;
    }
    convertRows<4>(s_rgbaKernel.load(std::memory_order_relaxed), y, u, v, lumaStride, chromaStride,
                   static_cast<int>(width), firstRow, endRow, out, outStride);
}

void YUV420ToRGB24Scalar(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t lumaStride,
                         uint32_t chromaStride, int32_t width, int32_t height, uint8_t* out) {
    if (width <= 0 || height <= 0) {
        return;
    }
    convertRows<3>(nullptr, y, u, v, lumaStride, chromaStride, width, 0, static_cast<size_t>(height), out,
                   static_cast<size_t>(width) * 3);
}

void YUV420ToRGBAScalar(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t lumaStride,
                        uint32_t chromaStride, int32_t width, int32_t height, uint32_t* out,
                        uint32_t outStride) {
    if (width <= 0 || height <= 0) {
        return;
    }
    convertRows<4>(nullptr, y, u, v, lumaStride, chromaStride, width, 0, static_cast<size_t>(height),
                   reinterpret_cast<uint8_t*>(out), static_cast<size_t>(outStride) * 4);
}

void YUVToRGBPixelDouble(int y, int u, int v, uint8_t* rgb) {
    auto channel = [](double value) {
        return static_cast<uint8_t>(value < 0.0 ? 0.0 : (value > 255.0 ? 255.0 : value));
    };
    const double du = u - 128.0;
    const double dv = v - 128.0;
    const double yy = 1.164 * (y - 16.0);
    rgb[0] = channel(yy + 1.596 * dv);
    rgb[1] = channel(yy - 0.813 * dv - 0.391 * du);
    rgb[2] = channel(yy + 2.018 * du);
}

void YUV420ToRGB24(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t lumaStride,
                   uint32_t chromaStride, int32_t width, int32_t height, uint8_t* out) {
    if (width < 2 || height < 2) {
        return;
    }
    const size_t outStride = static_cast<size_t>(width) * 3;
    for (int by = 0; by < height / 2; ++by) {
        const uint8_t* uRow = u + static_cast<size_t>(by) * chromaStride;
        const uint8_t* vRow = v + static_cast<size_t>(by) * chromaStride;
        for (int bx = 0; bx < width / 2; ++bx) {
            for (int row = 0; row < 2; ++row) {
                const size_t py = static_cast<size_t>(2 * by + row);
                for (int col = 0; col < 2; ++col) {
                    const size_t px = static_cast<size_t>(2 * bx + col);
                    YUVToRGBPixelDouble(y[py * lumaStride + px], uRow[bx], vRow[bx],
                                        out + py * outStride + px * 3);
                }
            }
        }
    }
}

YuvVectorPath yuvVectorPath() {
    return s_path.load();
}

bool selectYuvVectorPath(YuvVectorPath path) {
    const Kernels k = kernelsFor(path);
    if (path != YuvVectorPath::Scalar && k.rgb24 == nullptr) {
        return false;
    }
    s_rgb24Kernel.store(k.rgb24);
    s_rgbaKernel.store(k.rgba);
    s_path.store(path);
    return true;
}

} // namespace zul
