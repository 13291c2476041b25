#include "common/video/YUVConversion.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <numeric>
#include <type_traits>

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

// Converts the leading columns of one row pair (or of one row when y1 is
// null) sharing the chroma row, and returns how many it wrote: the caller
// converts the rest pixel by pixel.
typedef int (*RowKernel)(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, int width,
                         uint8_t* out0, uint8_t* out1);

#ifdef ZUL_YUV_X86

// Multipliers hidden from the optimiser: it would otherwise turn each
// multiplication by a constant into a chain of shifts and adds, several
// instructions where one multiply does.
__attribute__((always_inline)) inline __m128i multiplier128(short factor) {
    __m128i m = _mm_set1_epi16(factor);
    asm("" : "+x"(m));
    return m;
}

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

__attribute__((always_inline)) inline VecChroma vecChroma(const uint8_t* u, const uint8_t* v) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i c128 = _mm_set1_epi16(128);
    const __m128i lumaOffset = _mm_set1_epi16(74 * 16);
    const __m128i du =
        _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u)), zero), c128);
    const __m128i dv =
        _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v)), zero), c128);
    const __m128i red = _mm_sub_epi16(_mm_mullo_epi16(dv, multiplier128(102)), lumaOffset);
    const __m128i green = _mm_add_epi16(
        _mm_add_epi16(_mm_mullo_epi16(du, multiplier128(25)), _mm_mullo_epi16(dv, multiplier128(52))),
        lumaOffset);
    const __m128i blue = _mm_sub_epi16(_mm_mullo_epi16(du, multiplier128(129)), lumaOffset);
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

__attribute__((always_inline)) inline void vecRow(const uint8_t* y, const VecChroma& c, __m128i& r,
                                                  __m128i& g, __m128i& b) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i c74 = multiplier128(74);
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

// Streaming stores go around the caches: a picture much larger than the
// caches would otherwise first read every output line it is about to
// overwrite and push the input planes out. They need aligned addresses.
template <bool STREAM> __attribute__((always_inline)) inline void put128(uint8_t* out, __m128i v) {
    if (STREAM) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(out), v);
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    }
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

template <bool STREAM>
__attribute__((target("ssse3"), always_inline)) inline void storeRgb24(uint8_t* out, __m128i r, __m128i g,
                                                                       __m128i b) {
    for (int o = 0; o < 3; ++o) {
        const __m128i mr = _mm_load_si128(reinterpret_cast<const __m128i*>(kRgb24Shuffles.mask[o][0]));
        const __m128i mg = _mm_load_si128(reinterpret_cast<const __m128i*>(kRgb24Shuffles.mask[o][1]));
        const __m128i mb = _mm_load_si128(reinterpret_cast<const __m128i*>(kRgb24Shuffles.mask[o][2]));
        put128<STREAM>(out + 16 * o,
                       _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, mr), _mm_shuffle_epi8(g, mg)),
                                    _mm_shuffle_epi8(b, mb)));
    }
}

template <bool STREAM>
__attribute__((always_inline)) inline void storeRgba(uint8_t* out, __m128i r, __m128i g, __m128i b) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i rgLo = _mm_unpacklo_epi8(r, g);
    const __m128i rgHi = _mm_unpackhi_epi8(r, g);
    const __m128i b0Lo = _mm_unpacklo_epi8(b, zero);
    const __m128i b0Hi = _mm_unpackhi_epi8(b, zero);
    put128<STREAM>(out, _mm_unpacklo_epi16(rgLo, b0Lo));
    put128<STREAM>(out + 16, _mm_unpackhi_epi16(rgLo, b0Lo));
    put128<STREAM>(out + 32, _mm_unpacklo_epi16(rgHi, b0Hi));
    put128<STREAM>(out + 48, _mm_unpackhi_epi16(rgHi, b0Hi));
}

// The row kernels of one instruction set, for the block driver below:
// kStep columns per step; Chroma, the chroma terms of one step; chroma()
// computes them for a run of steps, run() converts a run of steps of one
// row with them, narrow() takes a row narrower than one step.
#define ZUL_SSSE3 __attribute__((target("ssse3")))

struct Ssse3 {
    static constexpr int kStep = 16;
    typedef void Narrower; // the instruction set with shorter steps
    typedef VecChroma Chroma;

    template <int BPP>
    ZUL_SSSE3 static void chroma(const uint8_t* u, const uint8_t* v, int steps, Chroma* out) {
        for (int s = 0; s < steps; ++s) {
            out[s] = vecChroma(u + 8 * s, v + 8 * s);
        }
    }

    template <int BPP, bool STREAM>
    ZUL_SSSE3 static void run(const uint8_t* y, const Chroma* chroma, int steps, uint8_t* out) {
        for (int s = 0; s < steps; ++s) {
            __m128i r, g, b;
            vecRow(y + 16 * s, chroma[s], r, g, b);
            if (BPP == 3) {
                storeRgb24<STREAM>(out + 48 * s, r, g, b);
            } else {
                storeRgba<STREAM>(out + 64 * s, r, g, b);
            }
        }
    }

    template <int BPP>
    static int narrow(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, int, uint8_t*,
                      uint8_t*) {
        return 0;
    }
};

// Columns go in blocks: the chroma terms of a block are computed once into
// a scratch area that stays in the first-level cache, then the block of the
// first row is converted, then that of the second. The output is thus
// written in long runs instead of two rows taking turns every few pixels,
// which the memory system serves markedly faster once a picture spills out
// of the caches.
//
// A width that is not a multiple of the step ends with one more step that
// overlaps the one before it: it starts on an even column, so it keeps the
// chroma pairing and rewrites the overlapped bytes with the values they
// already have, and it reads nothing beyond the row. Only an odd last
// column is left over. The overlapping step uses ordinary stores: its
// output is not aligned.
constexpr int kBlockColumns = 4096;

// Columns [start, end) of one or two rows, a whole number of steps, a block
// of chroma at a time (both rows share it).
template <typename Isa, int BPP, bool STREAM>
inline void blocks(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, int start, int end,
                   uint8_t* out0, uint8_t* out1) {
    constexpr int kStep = Isa::kStep;
    typename Isa::Chroma chroma[kBlockColumns / kStep];
    for (int x = start; x < end; x += kBlockColumns) {
        const int steps = (end - x < kBlockColumns ? end - x : kBlockColumns) / kStep;
        Isa::template chroma<BPP>(u + x / 2, v + x / 2, steps, chroma);
        Isa::template run<BPP, STREAM>(y0 + x, chroma, steps, out0 + BPP * x);
        if (y1 != nullptr) {
            Isa::template run<BPP, STREAM>(y1 + x, chroma, steps, out1 + BPP * x);
        }
    }
}

// Columns start..width of one row pair (or one row when y1 is null), start
// even; steps from start on are stored with STREAM stores, which then need
// out0 + BPP * start and out1 + BPP * start aligned. Returns the columns
// written up to (all but an odd last one).
template <typename Isa, int BPP, bool STREAM>
int rowsFrom(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, int width, int start,
             uint8_t* out0, uint8_t* out1) {
    constexpr int kStep = Isa::kStep;
    const int full = start + (width - start) - (width - start) % kStep;
    blocks<Isa, BPP, STREAM>(y0, y1, u, v, start, full, out0, out1);
    if (full == width) {
        return width;
    }
    typename Isa::Chroma chroma[1];
    const int x = (width - kStep) & ~1;
    Isa::template chroma<BPP>(u + x / 2, v + x / 2, 1, chroma);
    Isa::template run<BPP, false>(y0 + x, chroma, 1, out0 + BPP * x);
    if (y1 != nullptr) {
        Isa::template run<BPP, false>(y1 + x, chroma, 1, out1 + BPP * x);
    }
    return x + kStep;
}

// Streamed output starts and ends on cache lines whatever the width of the
// stores: a line written partly by streaming and partly by ordinary stores
// costs a round trip to memory, so a 32-byte aligned start is not enough.
constexpr size_t kStreamLine = 64;

// The first even column whose output pixel starts on an ALIGN-byte
// boundary, or -1 when none does (an odd address for 3-byte pixels, one of
// 4 modulo 8 for 4-byte pixels: the aligned columns are then all odd, and a
// step must start on an even column to keep the chroma pairing).
template <int BPP, size_t ALIGN> int alignedColumn(const uint8_t* out) {
    const size_t misalign = reinterpret_cast<uintptr_t>(out) % ALIGN;
    for (size_t x = 0; x < ALIGN; x += 2) {
        if ((misalign + BPP * x) % ALIGN == 0) {
            return static_cast<int>(x);
        }
    }
    return -1;
}

// Columns from to to (from even) of rows width columns wide with ordinary
// stores, going forward only: whole steps of this instruction set, then the
// rest out of one more step converted aside and copied (a step that starts
// on from, or else one that ends at the row's end), then what is left (an
// odd last column, or everything in a row narrower than a step) with
// narrower steps and single pixels. Unlike rowsFrom it never writes over
// what is already written, so it can border on streamed output without
// touching its cache lines (a line written both ways costs a round trip to
// memory).
template <typename Isa, int BPP>
void forwardOnly(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, int from, int to,
                 int width, uint8_t* out0, uint8_t* out1) {
    int x = from;
    if constexpr (!std::is_void<Isa>::value) {
        constexpr int kStep = Isa::kStep;
        typename Isa::Chroma chroma[1];
        for (; x + kStep <= to; x += kStep) {
            Isa::template chroma<BPP>(u + x / 2, v + x / 2, 1, chroma);
            Isa::template run<BPP, false>(y0 + x, chroma, 1, out0 + BPP * x);
            if (y1 != nullptr) {
                Isa::template run<BPP, false>(y1 + x, chroma, 1, out1 + BPP * x);
            }
        }
        if (to - x >= 2 && width >= kStep) {
            // Both starts are even, which keeps the chroma pairing.
            const int s = x + kStep <= width ? x : (width - kStep) & ~1;
            const int stop = s + kStep < to ? s + kStep : to;
            const size_t skip = static_cast<size_t>(BPP) * (x - s);
            const size_t bytes = static_cast<size_t>(BPP) * (stop - x);
            alignas(64) uint8_t aside[BPP * kStep];
            Isa::template chroma<BPP>(u + s / 2, v + s / 2, 1, chroma);
            Isa::template run<BPP, false>(y0 + s, chroma, 1, aside);
            std::memcpy(out0 + BPP * x, aside + skip, bytes);
            if (y1 != nullptr) {
                Isa::template run<BPP, false>(y1 + s, chroma, 1, aside);
                std::memcpy(out1 + BPP * x, aside + skip, bytes);
            }
            x = stop;
        }
        forwardOnly<typename Isa::Narrower, BPP>(y0, y1, u, v, x, to, width, out0, out1);
    } else {
        (void)width;
        scalarRow<BPP>(y0, u, v, x, to, out0);
        if (y1 != nullptr) {
            scalarRow<BPP>(y1, u, v, x, to, out1);
        }
    }
}

// Asks for the cache lines of bytes from to to (to excluded) ahead of
// ordinary stores into them. A picture that is streamed does not stay in
// the caches, so each row's first and last lines would otherwise be read
// from memory while the stores into them wait.
inline void prefetchForStores(const uint8_t* from, const uint8_t* to) {
    const auto first = reinterpret_cast<uintptr_t>(from) & ~uintptr_t{kStreamLine - 1};
    for (uintptr_t line = first; line < reinterpret_cast<uintptr_t>(to); line += kStreamLine) {
        __builtin_prefetch(reinterpret_cast<const void*>(line), 1, 3);
    }
}

// Streaming stores on the aligned part of a row: the columns before the
// first aligned one and those after the last whole streamed step take
// ordinary stores, apart from the streamed lines. Those columns come last,
// after their lines were asked for before the streamed part.
template <typename Isa, int BPP>
int rowsStreamed(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, int width,
                 int start, uint8_t* out0, uint8_t* out1) {
    constexpr int kStep = Isa::kStep;
    // The streamed part ends on a cache line as well, so that the ordinary
    // stores after it start on a line of their own: with 96-byte steps
    // (RGB24 on AVX2) or 48-byte ones (RGB24 on SSSE3) only every second or
    // fourth step ends on one.
    constexpr int kLineSteps = static_cast<int>(kStreamLine / std::gcd(kStreamLine, size_t{BPP} * kStep));
    constexpr int kGrain = kStep * kLineSteps;
    if (start < 0 || width - start < kGrain) {
        return rowsFrom<Isa, BPP, false>(y0, y1, u, v, width, 0, out0, out1);
    }
    const int end = start + (width - start) / kGrain * kGrain;
    for (uint8_t* out : {out0, out1}) {
        if (out != nullptr) {
            prefetchForStores(out, out + BPP * start);
            prefetchForStores(out + BPP * end, out + BPP * width);
        }
    }
    blocks<Isa, BPP, true>(y0, y1, u, v, start, end, out0, out1);
    forwardOnly<Isa, BPP>(y0, y1, u, v, 0, start, width, out0, out1);
    forwardOnly<Isa, BPP>(y0, y1, u, v, end, width, width, out0, out1);
    return width;
}

template <typename Isa, int BPP, bool STREAM>
int rowsBlocked(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, int width,
                uint8_t* out0, uint8_t* out1) {
    constexpr int kStep = Isa::kStep;
    if (width < kStep) {
        return Isa::template narrow<BPP>(y0, y1, u, v, width, out0, out1);
    }
    if (!STREAM) {
        return rowsFrom<Isa, BPP, false>(y0, y1, u, v, width, 0, out0, out1);
    }
    // Both rows of a pair share the chroma terms only when their aligned
    // parts start on the same column; otherwise each row goes alone.
    const int start0 = alignedColumn<BPP, kStreamLine>(out0);
    const int start1 = y1 != nullptr ? alignedColumn<BPP, kStreamLine>(out1) : start0;
    if (start0 == start1) {
        return rowsStreamed<Isa, BPP>(y0, y1, u, v, width, start0, out0, out1);
    }
    // Each row alone, each finished here, as they may stop at different
    // columns.
    const int done0 = rowsStreamed<Isa, BPP>(y0, nullptr, u, v, width, start0, out0, nullptr);
    scalarRow<BPP>(y0, u, v, done0, width, out0);
    const int done1 = rowsStreamed<Isa, BPP>(y1, nullptr, u, v, width, start1, out1, nullptr);
    scalarRow<BPP>(y1, u, v, done1, width, out1);
    return width;
}

// The same arithmetic on 32 columns at a time with 256-bit registers, the
// even and the odd columns apart: a multiply-add of the luma bytes with the
// byte pairs (74, 0) and (0, 74) gives 74 Y of the even and of the odd
// columns in 16-bit lanes (74 x 255 is far from its saturation), and since
// columns 2c and 2c + 1 both take chroma sample c, the chroma terms of 16
// samples line up with either half without being doubled.
//
// Column order within a step: for RGB24, lane 0 holds columns 0-15 and
// lane 1 columns 16-31, as the RGB24 packing (16 pixels per lane) needs.
// For RGBA, lane 0 holds columns 0-3, 8-11, 16-19 and 24-27 and lane 1 the
// others, which makes the unpacks to 4-byte pixels come out in store order.
#define ZUL_AVX2 __attribute__((target("avx2")))
#define ZUL_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

ZUL_AVX2_INLINE __m256i multiplier256(short factor) {
    __m256i m = _mm256_set1_epi16(factor);
    asm("" : "+x"(m));
    return m;
}

// The chroma terms of 16 chroma samples (32 columns).
struct VecChroma32 {
    __m256i red;
    __m256i green;
    __m256i blue;
};

template <int BPP> ZUL_AVX2_INLINE VecChroma32 vecChroma32(const uint8_t* u, const uint8_t* v) {
    __m128i u8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u));
    __m128i v8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
    if (BPP == 4) {
        const __m128i order = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
        u8 = _mm_shuffle_epi8(u8, order);
        v8 = _mm_shuffle_epi8(v8, order);
    }
    const __m256i c128 = _mm256_set1_epi16(128);
    const __m256i lumaOffset = _mm256_set1_epi16(74 * 16);
    const __m256i du = _mm256_sub_epi16(_mm256_cvtepu8_epi16(u8), c128);
    const __m256i dv = _mm256_sub_epi16(_mm256_cvtepu8_epi16(v8), c128);
    VecChroma32 c;
    c.red = _mm256_sub_epi16(_mm256_mullo_epi16(dv, multiplier256(102)), lumaOffset);
    c.green = _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(du, multiplier256(25)),
                                                _mm256_mullo_epi16(dv, multiplier256(52))),
                               lumaOffset);
    c.blue = _mm256_sub_epi16(_mm256_mullo_epi16(du, multiplier256(129)), lumaOffset);
    return c;
}

// R, G and B bytes of 32 columns of one row; within each lane the 8 even
// columns come first, then the 8 odd ones.
template <int BPP>
ZUL_AVX2_INLINE void vecRow32(const uint8_t* y, const VecChroma32& c, __m256i& r, __m256i& g, __m256i& b) {
    __m256i luma = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y));
    if (BPP == 4) {
        luma = _mm256_permutevar8x32_epi32(luma, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
    }
    const __m256i even = _mm256_maddubs_epi16(luma, _mm256_set1_epi16(74));
    const __m256i odd = _mm256_maddubs_epi16(luma, _mm256_set1_epi16(74 << 8));
    r = _mm256_packus_epi16(_mm256_srai_epi16(_mm256_adds_epi16(even, c.red), 6),
                            _mm256_srai_epi16(_mm256_adds_epi16(odd, c.red), 6));
    g = _mm256_packus_epi16(_mm256_srai_epi16(_mm256_subs_epi16(even, c.green), 6),
                            _mm256_srai_epi16(_mm256_subs_epi16(odd, c.green), 6));
    b = _mm256_packus_epi16(_mm256_srai_epi16(_mm256_adds_epi16(even, c.blue), 6),
                            _mm256_srai_epi16(_mm256_adds_epi16(odd, c.blue), 6));
}

template <bool STREAM> ZUL_AVX2_INLINE void put256(uint8_t* out, __m256i v) {
    if (STREAM) {
        _mm256_stream_si256(reinterpret_cast<__m256i*>(out), v);
    } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
    }
}

// RGB24 packing of 16 pixels per lane in three shuffles and six blends.
// Since 3 and 16 have no common factor, one shuffle of the R bytes can put
// R of pixel i on byte 3i mod 16, which is where it lies in whichever of the
// three 16-byte output blocks holds it; the same holds for G on 3i + 1 and
// B on 3i + 2. The shuffles also undo the even/odd order. Output block k
// then takes byte p from R, G or B by (16k + p) mod 3.
struct Rgb24Blend {
    alignas(32) signed char spread[3][32];    // per component
    alignas(32) signed char takeGreen[3][32]; // per output block
    alignas(32) signed char takeBlue[3][32];
};

constexpr Rgb24Blend makeRgb24Blend() {
    Rgb24Blend s{};
    for (int lane = 0; lane < 2; ++lane) {
        for (int p = 0; p < 16; ++p) {
            for (int k = 0; k < 3; ++k) {
                // The pixel i with 3i + k = p (mod 16); 11 is 3's inverse.
                const int pixel = (11 * (p - k + 16)) % 16;
                s.spread[k][16 * lane + p] =
                    static_cast<signed char>(pixel % 2 == 0 ? pixel / 2 : 8 + pixel / 2);
                const int component = (16 * k + p) % 3;
                s.takeGreen[k][16 * lane + p] = static_cast<signed char>(component == 1 ? -128 : 0);
                s.takeBlue[k][16 * lane + p] = static_cast<signed char>(component == 2 ? -128 : 0);
            }
        }
    }
    return s;
}

constexpr Rgb24Blend kRgb24Blend = makeRgb24Blend();

ZUL_AVX2_INLINE __m256i blendMask(const signed char* mask) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(mask));
}

template <bool STREAM> ZUL_AVX2_INLINE void storeRgb24x32(uint8_t* out, __m256i r, __m256i g, __m256i b) {
    const __m256i rs = _mm256_shuffle_epi8(r, blendMask(kRgb24Blend.spread[0]));
    const __m256i gs = _mm256_shuffle_epi8(g, blendMask(kRgb24Blend.spread[1]));
    const __m256i bs = _mm256_shuffle_epi8(b, blendMask(kRgb24Blend.spread[2]));
    __m256i block[3];
    for (int k = 0; k < 3; ++k) {
        block[k] = _mm256_blendv_epi8(_mm256_blendv_epi8(rs, gs, blendMask(kRgb24Blend.takeGreen[k])), bs,
                                      blendMask(kRgb24Blend.takeBlue[k]));
    }
    // Lane 0 of the blocks holds pixels 0-15 (bytes 0-47), lane 1 pixels
    // 16-31 (bytes 48-95).
    put256<STREAM>(out, _mm256_permute2x128_si256(block[0], block[1], 0x20));
    put256<STREAM>(out + 32, _mm256_permute2x128_si256(block[2], block[0], 0x30));
    put256<STREAM>(out + 64, _mm256_permute2x128_si256(block[1], block[2], 0x31));
}

template <bool STREAM> ZUL_AVX2_INLINE void storeRgbax32(uint8_t* out, __m256i r, __m256i g, __m256i b) {
    // Lane 0 of r, g, b: columns 0, 2, 8, 10, 16, 18, 24, 26, then 1, 3, 9,
    // 11, 17, 19, 25, 27; lane 1 the same plus 4.
    const __m256i zero = _mm256_setzero_si256();
    const __m256i rgEven = _mm256_unpacklo_epi8(r, g);
    const __m256i rgOdd = _mm256_unpackhi_epi8(r, g);
    const __m256i b0Even = _mm256_unpacklo_epi8(b, zero);
    const __m256i b0Odd = _mm256_unpackhi_epi8(b, zero);
    const __m256i even0 = _mm256_unpacklo_epi16(rgEven, b0Even); // 0, 2, 8, 10 | 4, 6, 12, 14
    const __m256i even1 = _mm256_unpackhi_epi16(rgEven, b0Even); // 16, 18, 24, 26 | 20, 22, 28, 30
    const __m256i odd0 = _mm256_unpacklo_epi16(rgOdd, b0Odd);
    const __m256i odd1 = _mm256_unpackhi_epi16(rgOdd, b0Odd);
    put256<STREAM>(out, _mm256_unpacklo_epi32(even0, odd0));      // 0-3 | 4-7
    put256<STREAM>(out + 32, _mm256_unpackhi_epi32(even0, odd0)); // 8-11 | 12-15
    put256<STREAM>(out + 64, _mm256_unpacklo_epi32(even1, odd1));
    put256<STREAM>(out + 96, _mm256_unpackhi_epi32(even1, odd1));
}

struct Avx2 {
    static constexpr int kStep = 32;
    typedef Ssse3 Narrower;
    typedef VecChroma32 Chroma;

    template <int BPP>
    ZUL_AVX2 static void chroma(const uint8_t* u, const uint8_t* v, int steps, Chroma* out) {
        for (int s = 0; s < steps; ++s) {
            out[s] = vecChroma32<BPP>(u + 16 * s, v + 16 * s);
        }
    }

    template <int BPP, bool STREAM>
    ZUL_AVX2 static void run(const uint8_t* y, const Chroma* chroma, int steps, uint8_t* out) {
        for (int s = 0; s < steps; ++s) {
            __m256i r, g, b;
            vecRow32<BPP>(y + 32 * s, chroma[s], r, g, b);
            if (BPP == 3) {
                storeRgb24x32<STREAM>(out + 96 * s, r, g, b);
            } else {
                storeRgbax32<STREAM>(out + 128 * s, r, g, b);
            }
        }
    }

    template <int BPP>
    static int narrow(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, int width,
                      uint8_t* out0, uint8_t* out1) {
        return rowsBlocked<Ssse3, BPP, false>(y0, y1, u, v, width, out0, out1);
    }
};

// The AVX2 scheme on 64 columns at a time with 512-bit registers: four
// 128-bit lanes of 16 columns each. For RGBA, lane j holds columns 4j to
// 4j + 3 of each run of 16 (so the unpacks give pixels in store order
// again); for RGB24 it holds columns 16j to 16j + 15.
//
// GCC 12's own 512-bit intrinsics start from a deliberately undefined
// register and trip its "may be used uninitialized" warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define ZUL_AVX512 __attribute__((target("avx512f,avx512bw")))
#define ZUL_AVX512_INLINE __attribute__((target("avx512f,avx512bw"), always_inline)) inline

ZUL_AVX512_INLINE __m512i multiplier512(short factor) {
    __m512i m = _mm512_set1_epi16(factor);
    asm("" : "+v"(m));
    return m;
}

ZUL_AVX512_INLINE __m512i rgbaOrder512(__m512i v) {
    return _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15),
                                    v);
}

struct VecChroma64 {
    __m512i red;
    __m512i green;
    __m512i blue;
};

template <int BPP> ZUL_AVX512_INLINE VecChroma64 vecChroma64(const uint8_t* u, const uint8_t* v) {
    const __m512i c128 = _mm512_set1_epi16(128);
    const __m512i lumaOffset = _mm512_set1_epi16(74 * 16);
    __m512i du =
        _mm512_sub_epi16(_mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(u))), c128);
    __m512i dv =
        _mm512_sub_epi16(_mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v))), c128);
    if (BPP == 4) {
        // 32-bit element k holds samples 2k and 2k + 1, those of columns 4k
        // to 4k + 3: they move as the luma does.
        du = rgbaOrder512(du);
        dv = rgbaOrder512(dv);
    }
    VecChroma64 c;
    c.red = _mm512_sub_epi16(_mm512_mullo_epi16(dv, multiplier512(102)), lumaOffset);
    c.green = _mm512_add_epi16(_mm512_add_epi16(_mm512_mullo_epi16(du, multiplier512(25)),
                                                _mm512_mullo_epi16(dv, multiplier512(52))),
                               lumaOffset);
    c.blue = _mm512_sub_epi16(_mm512_mullo_epi16(du, multiplier512(129)), lumaOffset);
    return c;
}

template <int BPP>
ZUL_AVX512_INLINE void vecRow64(const uint8_t* y, const VecChroma64& c, __m512i& r, __m512i& g, __m512i& b) {
    __m512i luma = _mm512_loadu_si512(y);
    if (BPP == 4) {
        luma = rgbaOrder512(luma);
    }
    const __m512i even = _mm512_maddubs_epi16(luma, _mm512_set1_epi16(74));
    const __m512i odd = _mm512_maddubs_epi16(luma, _mm512_set1_epi16(74 << 8));
    r = _mm512_packus_epi16(_mm512_srai_epi16(_mm512_adds_epi16(even, c.red), 6),
                            _mm512_srai_epi16(_mm512_adds_epi16(odd, c.red), 6));
    g = _mm512_packus_epi16(_mm512_srai_epi16(_mm512_subs_epi16(even, c.green), 6),
                            _mm512_srai_epi16(_mm512_subs_epi16(odd, c.green), 6));
    b = _mm512_packus_epi16(_mm512_srai_epi16(_mm512_adds_epi16(even, c.blue), 6),
                            _mm512_srai_epi16(_mm512_adds_epi16(odd, c.blue), 6));
}

template <bool STREAM> ZUL_AVX512_INLINE void put512(uint8_t* out, __m512i v) {
    if (STREAM) {
        _mm512_stream_si512(reinterpret_cast<__m512i*>(out), v);
    } else {
        _mm512_storeu_si512(out, v);
    }
}

// Byte masks of the RGB24 blends (the same 16-byte pattern in each lane).
constexpr uint64_t rgb24TakeMask(int block, int component) {
    uint64_t mask = 0;
    for (int p = 0; p < 64; ++p) {
        if ((16 * block + p % 16) % 3 == component) {
            mask |= uint64_t{1} << p;
        }
    }
    return mask;
}

ZUL_AVX512_INLINE __m512i spread(const signed char* mask) {
    return _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(mask)));
}

template <bool STREAM> ZUL_AVX512_INLINE void storeRgb24x64(uint8_t* out, __m512i r, __m512i g, __m512i b) {
    const __m512i rs = _mm512_shuffle_epi8(r, spread(kRgb24Blend.spread[0]));
    const __m512i gs = _mm512_shuffle_epi8(g, spread(kRgb24Blend.spread[1]));
    const __m512i bs = _mm512_shuffle_epi8(b, spread(kRgb24Blend.spread[2]));
    const __m512i block0 =
        _mm512_mask_blend_epi8(rgb24TakeMask(0, 2), _mm512_mask_blend_epi8(rgb24TakeMask(0, 1), rs, gs), bs);
    const __m512i block1 =
        _mm512_mask_blend_epi8(rgb24TakeMask(1, 2), _mm512_mask_blend_epi8(rgb24TakeMask(1, 1), rs, gs), bs);
    const __m512i block2 =
        _mm512_mask_blend_epi8(rgb24TakeMask(2, 2), _mm512_mask_blend_epi8(rgb24TakeMask(2, 1), rs, gs), bs);
    // Lane j of block k is bytes 48j + 16k to 48j + 16k + 15 of the output:
    // each 64-byte store takes lanes from all three blocks (in 64-bit
    // elements: two from one block, one more into the lane left open).
    const __mmask8 lane2 = 0x30;
    put512<STREAM>(out,
                   _mm512_mask_permutexvar_epi64(
                       _mm512_permutex2var_epi64(block0, _mm512_setr_epi64(0, 1, 8, 9, 0, 0, 2, 3), block1),
                       lane2, _mm512_setr_epi64(0, 0, 0, 0, 0, 1, 0, 0), block2));
    put512<STREAM>(out + 64,
                   _mm512_mask_permutexvar_epi64(
                       _mm512_permutex2var_epi64(block1, _mm512_setr_epi64(2, 3, 10, 11, 0, 0, 4, 5), block2),
                       lane2, _mm512_setr_epi64(0, 0, 0, 0, 4, 5, 0, 0), block0));
    put512<STREAM>(out + 128,
                   _mm512_mask_permutexvar_epi64(
                       _mm512_permutex2var_epi64(block2, _mm512_setr_epi64(4, 5, 14, 15, 0, 0, 6, 7), block0),
                       lane2, _mm512_setr_epi64(0, 0, 0, 0, 6, 7, 0, 0), block1));
}

template <bool STREAM> ZUL_AVX512_INLINE void storeRgbax64(uint8_t* out, __m512i r, __m512i g, __m512i b) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i rgEven = _mm512_unpacklo_epi8(r, g);
    const __m512i rgOdd = _mm512_unpackhi_epi8(r, g);
    const __m512i b0Even = _mm512_unpacklo_epi8(b, zero);
    const __m512i b0Odd = _mm512_unpackhi_epi8(b, zero);
    const __m512i even0 = _mm512_unpacklo_epi16(rgEven, b0Even);
    const __m512i even1 = _mm512_unpackhi_epi16(rgEven, b0Even);
    const __m512i odd0 = _mm512_unpacklo_epi16(rgOdd, b0Odd);
    const __m512i odd1 = _mm512_unpackhi_epi16(rgOdd, b0Odd);
    put512<STREAM>(out, _mm512_unpacklo_epi32(even0, odd0));
    put512<STREAM>(out + 64, _mm512_unpackhi_epi32(even0, odd0));
    put512<STREAM>(out + 128, _mm512_unpacklo_epi32(even1, odd1));
    put512<STREAM>(out + 192, _mm512_unpackhi_epi32(even1, odd1));
}

struct Avx512 {
    static constexpr int kStep = 64;
    typedef Avx2 Narrower;
    typedef VecChroma64 Chroma;

    template <int BPP>
    ZUL_AVX512 static void chroma(const uint8_t* u, const uint8_t* v, int steps, Chroma* out) {
        for (int s = 0; s < steps; ++s) {
            out[s] = vecChroma64<BPP>(u + 32 * s, v + 32 * s);
        }
    }

    template <int BPP, bool STREAM>
    ZUL_AVX512 static void run(const uint8_t* y, const Chroma* chroma, int steps, uint8_t* out) {
        for (int s = 0; s < steps; ++s) {
            __m512i r, g, b;
            vecRow64<BPP>(y + 64 * s, chroma[s], r, g, b);
            if (BPP == 3) {
                storeRgb24x64<STREAM>(out + 192 * s, r, g, b);
            } else {
                storeRgbax64<STREAM>(out + 256 * s, r, g, b);
            }
        }
    }

    template <int BPP>
    static int narrow(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, int width,
                      uint8_t* out0, uint8_t* out1) {
        return rowsBlocked<Avx2, BPP, false>(y0, y1, u, v, width, out0, out1);
    }
};

#pragma GCC diagnostic pop

#endif // ZUL_YUV_X86

// The kernels of one vector path, for ordinary and for streaming stores.
struct Kernels {
    RowKernel rgb24[2] = {nullptr, nullptr};
    RowKernel rgba[2] = {nullptr, nullptr};
    bool streams = false;
};

Kernels kernelsFor(YuvVectorPath path) {
    Kernels k;
#ifdef ZUL_YUV_X86
    __builtin_cpu_init();
    if (path == YuvVectorPath::SSSE3 && __builtin_cpu_supports("ssse3")) {
        k.rgb24[0] = rowsBlocked<Ssse3, 3, false>;
        k.rgb24[1] = rowsBlocked<Ssse3, 3, true>;
        k.rgba[0] = rowsBlocked<Ssse3, 4, false>;
        k.rgba[1] = rowsBlocked<Ssse3, 4, true>;
        k.streams = true;
    } else if (path == YuvVectorPath::AVX2 && __builtin_cpu_supports("avx2")) {
        k.rgb24[0] = rowsBlocked<Avx2, 3, false>;
        k.rgb24[1] = rowsBlocked<Avx2, 3, true>;
        k.rgba[0] = rowsBlocked<Avx2, 4, false>;
        k.rgba[1] = rowsBlocked<Avx2, 4, true>;
        k.streams = true;
    } else if (path == YuvVectorPath::AVX512 && __builtin_cpu_supports("avx512f") &&
               __builtin_cpu_supports("avx512bw")) {
        k.rgb24[0] = rowsBlocked<Avx512, 3, false>;
        k.rgb24[1] = rowsBlocked<Avx512, 3, true>;
        k.rgba[0] = rowsBlocked<Avx512, 4, false>;
        k.rgba[1] = rowsBlocked<Avx512, 4, true>;
        k.streams = true;
    }
#else
    (void)path;
#endif
    return k;
}

YuvVectorPath bestPath() {
    for (YuvVectorPath path : {YuvVectorPath::AVX512, YuvVectorPath::AVX2, YuvVectorPath::SSSE3}) {
        if (kernelsFor(path).rgb24[0] != nullptr) {
            return path;
        }
    }
    return YuvVectorPath::Scalar;
}

const Kernels* kernelTable(YuvVectorPath path) {
    static const Kernels scalar;
    static const Kernels ssse3 = kernelsFor(YuvVectorPath::SSSE3);
    static const Kernels avx2 = kernelsFor(YuvVectorPath::AVX2);
    static const Kernels avx512 = kernelsFor(YuvVectorPath::AVX512);
    switch (path) {
    case YuvVectorPath::SSSE3:
        return &ssse3;
    case YuvVectorPath::AVX2:
        return &avx2;
    case YuvVectorPath::AVX512:
        return &avx512;
    default:
        return &scalar;
    }
}

// The path in use and its kernels; read by every converting thread.
std::atomic<YuvVectorPath> s_path{bestPath()};
std::atomic<const Kernels*> s_kernels{kernelTable(s_path.load())};
std::atomic<size_t> s_streamingThreshold{kYuvStreamingThresholdDefault};

// Streaming stores pay off only for a picture larger than the caches hold
// comfortably. Each row finds its own aligned part for them (see
// rowsBlocked), so the output needs no particular alignment.
bool useStreaming(const Kernels& k, size_t outStride, size_t rows) {
    return k.streams && outStride * rows > s_streamingThreshold.load(std::memory_order_relaxed);
}

// Rows rowBegin..rowEnd (exclusive): pairs of rows share a chroma row; a
// row without its partner (an odd first or last row) goes alone.
template <int BPP>
void convertRows(RowKernel kernel, bool stream, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                 size_t lumaStride, size_t chromaStride, int width, size_t rowBegin, size_t rowEnd,
                 uint8_t* out, size_t outStride) {
    size_t r = rowBegin;
    while (r < rowEnd) {
        const bool pair = r % 2 == 0 && r + 1 < rowEnd;
        const uint8_t* y0 = y + r * lumaStride;
        const uint8_t* y1 = pair ? y0 + lumaStride : nullptr;
        const uint8_t* uRow = u + (r / 2) * chromaStride;
        const uint8_t* vRow = v + (r / 2) * chromaStride;
        uint8_t* o0 = out + r * outStride;
        uint8_t* o1 = o0 + outStride;
        const int done = kernel != nullptr ? kernel(y0, y1, uRow, vRow, width, o0, o1) : 0;
        scalarRow<BPP>(y0, uRow, vRow, done, width, o0);
        if (pair) {
            scalarRow<BPP>(y1, uRow, vRow, done, width, o1);
        }
        r += pair ? 2 : 1;
    }
#ifdef ZUL_YUV_X86
    if (stream) {
        // Streamed lines must reach memory before the picture is handed to
        // another thread.
        _mm_sfence();
    }
#else
    (void)stream;
#endif
}

template <int BPP>
void convert(const uint8_t* y, const uint8_t* u, const uint8_t* v, size_t lumaStride, size_t chromaStride,
             int width, size_t rowBegin, size_t rowEnd, uint8_t* out, size_t outStride) {
    const Kernels& k = *s_kernels.load(std::memory_order_relaxed);
    const bool stream = useStreaming(k, outStride, rowEnd - rowBegin);
    RowKernel kernel = BPP == 3 ? k.rgb24[stream ? 1 : 0] : k.rgba[stream ? 1 : 0];
    convertRows<BPP>(kernel, stream, y, u, v, lumaStride, chromaStride, width, rowBegin, rowEnd, out,
                     outStride);
}

} // namespace

void YUV420ToRGB24intr(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t lumaStride,
                       uint32_t chromaStride, int32_t width, int32_t height, uint8_t* out) {
    if (width <= 0 || height <= 0) {
        return;
    }
    convert<3>(y, u, v, lumaStride, chromaStride, width, 0, static_cast<size_t>(height), out,
               static_cast<size_t>(width) * 3);
}

void YUV420ToRGBA(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t lumaStride,
                  uint32_t chromaStride, int32_t width, int32_t height, uint32_t* out, uint32_t outStride) {
    if (width <= 0 || height <= 0) {
        return;
    }
    convert<4>(y, u, v, lumaStride, chromaStride, width, 0, static_cast<size_t>(height),
               reinterpret_cast<uint8_t*>(out), static_cast<size_t>(outStride) * 4);
}

void YUV420ToRGBAIntr(uint64_t width, uint64_t /*height*/, uint8_t* out, uint32_t outStride, const uint8_t* y,
                      uint64_t lumaStride, const uint8_t* u, const uint8_t* v, uint64_t chromaStride,
                      uint64_t firstRow, uint64_t endRow) {
    if (width == 0 || width > 0x7fffffff || firstRow >= endRow) {
        return;
    }
    convert<4>(y, u, v, lumaStride, chromaStride, static_cast<int>(width), firstRow, endRow, out, outStride);
}

void YUV420ToRGB24Scalar(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t lumaStride,
                         uint32_t chromaStride, int32_t width, int32_t height, uint8_t* out) {
    if (width <= 0 || height <= 0) {
        return;
    }
    convertRows<3>(nullptr, false, y, u, v, lumaStride, chromaStride, width, 0, static_cast<size_t>(height),
                   out, static_cast<size_t>(width) * 3);
}

void YUV420ToRGBAScalar(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t lumaStride,
                        uint32_t chromaStride, int32_t width, int32_t height, uint32_t* out,
                        uint32_t outStride) {
    if (width <= 0 || height <= 0) {
        return;
    }
    convertRows<4>(nullptr, false, y, u, v, lumaStride, chromaStride, width, 0, static_cast<size_t>(height),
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
    const Kernels* k = kernelTable(path);
    if (path != YuvVectorPath::Scalar && k->rgb24[0] == nullptr) {
        return false;
    }
    s_kernels.store(k);
    s_path.store(path);
    return true;
}

size_t setYuvStreamingThreshold(size_t bytes) {
    return s_streamingThreshold.exchange(bytes);
}

} // namespace zul
