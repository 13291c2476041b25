/*
 * Converts rows of 32-bit RGBA or BGRA pictures into planar YUV or packed RGB24, each converter
 * covering only rows rowBegin to rowEnd so that bands of one picture can run on separate threads.
 * The 4:2:0 converters share convert420, which writes luma per pixel and hands each 2 x 2 block,
 * gathered by blockAt and scaled by averages, to a converter-specific chroma function.
 * RGBAToYUV420pIntr does full 16-column steps with SSE2 itself and passes leftover columns and an
 * odd last row to that same scalar path. The floating-point converter reads the coefficient
 * globals and first calls setUpConversion, which fills them exactly once.
 */
#include "common/video/RGBToYUVConversion.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <emmintrin.h>

namespace zul {

// Statically initialised with the same values setUpConversion writes, so a reader sees these
// numbers whether or not setup has run.
int g_yuv2rgbRYInt = 8414, g_yuv2rgbGYInt = 16519, g_yuv2rgbBYInt = 3208;
int g_yuv2rgbRUInt = -4865, g_yuv2rgbGUInt = -9528, g_yuv2rgbBUInt = 14392;
int g_yuv2rgbRVInt = 14392, g_yuv2rgbGVInt = -12061, g_yuv2rgbBVInt = -2332;
double g_yuv2rgbRYDlb = 0.299, g_yuv2rgbGYDlb = 0.587, g_yuv2rgbBYDlb = 0.114;
double g_yuv2rgbRUDlb = 0.169, g_yuv2rgbGUDlb = 0.331, g_yuv2rgbBUDlb = 0.5;
double g_yuv2rgbRVDlb = 0.5, g_yuv2rgbGVDlb = 0.419, g_yuv2rgbBVDlb = 0.081;

// Stored with release ordering as the last step inside the call_once body, after every coefficient
// has been written.
std::atomic<bool> s_conversionIsSetup{false};

namespace {

// Makes the table fill in setUpConversion run once even when several worker threads start a
// conversion together; the late callers wait until it has finished.
std::once_flag s_conversionSetup;

// Saturates to 0..255. The Intr functions rely on it; luma15 needs none, and its chroma partners
// mask to 8 bits instead.
inline uint8_t clamp8(int value) {
    return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// The samples of one 2 x 2 block (or of the part of it inside the
// picture): sums of R, G, B and how many pixels they hold.
struct Block {
    int r = 0;
    int g = 0;
    int b = 0;
    int n = 0;
};

// The block whose upper left pixel is column x of rows p0 and p1 (p1 null
// for a last odd row).
Block blockAt(const uint8_t* p0, const uint8_t* p1, uint64_t x, uint64_t width) {
    Block block;
    // A null p1 is skipped, so a block on an odd last row holds only pixels of the first row.
    for (const uint8_t* row : {p0, p1}) {
        if (row == nullptr) {
            continue;
        }
        // Stops at width, so a block starting at the last odd column holds one column: x = width -
        // 1 gives n = 2 over two rows, or n = 1 on an odd last row. Bytes 0, 1, 2 of each 4-byte
        // pixel are read as R, G, B and byte 3 is ignored.
        for (uint64_t c = x; c < x + 2 && c < width; ++c) {
            block.r += row[4 * c];
            block.g += row[4 * c + 1];
            block.b += row[4 * c + 2];
            ++block.n;
        }
    }
    return block;
}

// The block average as the converters take it: the sum of four samples
// shifted by 2; a partial block has its samples repeated up to four.
inline void averages(const Block& block, int& r, int& g, int& b) {
    // n can only be 4, 2 or 1 (two rows and two columns, minus a missing row, a missing column or
    // both), so the scale makes each sum stand for four samples. Example: a two-pixel block with
    // red 100 and 200 sums to 300, times 2 gives 600, and >> 2 gives 150.
    const int scale = block.n == 4 ? 1 : (block.n == 2 ? 2 : 4);
    r = (block.r * scale) >> 2;
    g = (block.g * scale) >> 2;
    b = (block.b * scale) >> 2;
}

inline uint8_t lumaIntr(int r, int g, int b) {
    // Each product is shifted on its own before adding, just as the vector term() does lane by
    // lane. White (255, 255, 255) gives 63 + 127 + 23 + 16 = 229, and black gives 16.
    return clamp8(((16 * r) >> 6) + ((32 * g) >> 6) + ((6 * b) >> 6) + 16);
}
inline uint8_t chromaUIntr(int r, int g, int b) {
    return clamp8(((28 * b) >> 6) - (((9 * r) >> 6) + ((19 * g) >> 6)) + 128);
}
inline uint8_t chromaVIntr(int r, int g, int b) {
    return clamp8(((28 * r) >> 6) - (((24 * g) >> 6) + ((5 * b) >> 6)) + 128);
}

inline uint8_t luma15(int r, int g, int b) {
    // Rounds with + 4096 before the shift. No clamp is needed for 8-bit inputs: white gives
    // ((28141 * 255 + 4096) >> 15) + 16 = 219 + 16 = 235, and black gives 16.
    return static_cast<uint8_t>(((8414 * r + 16519 * g + 3208 * b + 4096) >> 15) + 16);
}
inline uint8_t chromaU15(int r, int g, int b) {
    return static_cast<uint8_t>((((14392 * b - 4857 * r - 9535 * g + 4096) >> 15) + 128) & 0xff);
}
inline uint8_t chromaV15(int r, int g, int b) {
    return static_cast<uint8_t>((((14392 * r - 12052 * g - 2341 * b + 4096) >> 15) + 128) & 0xff);
}

// The 4:2:0 walk shared by the per-pixel converters: luma for every pixel,
// chroma for every block, each row placed by its stride.
template <typename Luma, typename Chroma>
void convert420(uint64_t width, const uint8_t* src, uint64_t srcStride, uint8_t* dstY, uint64_t dstYStride,
                uint8_t* dstU, uint8_t* dstV, uint64_t dstUVStride, uint64_t rowBegin, uint64_t rowEnd,
                Luma luma, Chroma chroma, uint64_t firstColumn = 0) {
    // Steps two rows at a time from rowBegin. The chroma row written is row / 2, so bands that
    // start on even rows write disjoint chroma rows.
    for (uint64_t row = rowBegin; row < rowEnd; row += 2) {
        const uint8_t* p0 = src + row * srcStride;
        // p1 is null when row is the last row of the band, that is when an odd number of rows is
        // left. Then only one luma row is written and the chroma block covers that single row.
        const uint8_t* p1 = row + 1 < rowEnd ? p0 + srcStride : nullptr;
        for (const uint8_t* p : {p0, p1}) {
            if (p == nullptr) {
                continue;
            }
            // The second row's luma goes one destination row lower, because destination rows equal
            // source rows.
            uint8_t* y = dstY + (row + (p == p1 ? 1 : 0)) * dstYStride;
            // firstColumn lets RGBAToYUV420pIntr redo only the columns past its vector steps. It
            // is a multiple of 16 there, so chroma column x / 2 still lines up with the pairs.
            for (uint64_t x = firstColumn; x < width; ++x) {
                y[x] = luma(p[4 * x], p[4 * x + 1], p[4 * x + 2]);
            }
        }
        uint8_t* u = dstU + (row / 2) * dstUVStride;
        uint8_t* v = dstV + (row / 2) * dstUVStride;
        // One U and one V sample per column pair. With an odd width, the last pair is the single
        // column width - 1.
        for (uint64_t x = firstColumn; x < width; x += 2) {
            chroma(blockAt(p0, p1, x, width), u[x / 2], v[x / 2]);
        }
    }
}

} // namespace

void setUpConversion() {
    // call_once orders these writes before the return of every setUpConversion call, so any thread
    // that has called it reads complete tables.
    std::call_once(s_conversionSetup, [] {
        g_yuv2rgbRYInt = 8414;
        g_yuv2rgbGYInt = 16519;
        g_yuv2rgbBYInt = 3208;
        g_yuv2rgbRUInt = -4865;
        g_yuv2rgbGUInt = -9528;
        g_yuv2rgbBUInt = 14392;
        g_yuv2rgbRVInt = 14392;
        g_yuv2rgbGVInt = -12061;
        g_yuv2rgbBVInt = -2332;
        g_yuv2rgbRYDlb = 0.299;
        g_yuv2rgbGYDlb = 0.587;
        g_yuv2rgbBYDlb = 0.114;
        g_yuv2rgbRUDlb = 0.169;
        g_yuv2rgbGUDlb = 0.331;
        g_yuv2rgbBUDlb = 0.5;
        g_yuv2rgbRVDlb = 0.5;
        g_yuv2rgbGVDlb = 0.419;
        g_yuv2rgbBVDlb = 0.081;
        s_conversionIsSetup.store(true, std::memory_order_release);
    });
}

// Rounds to the nearest value by adding 0.5 before the truncating cast: index 0 with power 8 gives
// 256 * 0.257 + 0.5 = 66.29, so 66. Indices outside 0..8 return 0 instead of reading the table.
int16_t getIntFactor(int index, int power) {
    static const double table[] = {0.257, 0.504, 0.098, 0.148, 0.291, 0.439, 0.439, 0.368, 0.071};
    if (index < 0 || index > 8) {
        return 0;
    }
    return static_cast<int16_t>(static_cast<double>(1 << power) * table[index] + 0.5);
}

namespace {

// The chroma samples of a block from its averages.
template <uint8_t (*U)(int, int, int), uint8_t (*V)(int, int, int)>
void chromaOf(const Block& block, uint8_t& u, uint8_t& v) {
    int r = 0;
    int g = 0;
    int b = 0;
    averages(block, r, g, b);
    u = U(r, g, b);
    v = V(r, g, b);
}

// Plain function pointers to the two chromaOf instantiations, passed to convert420 as its Chroma
// argument. RGBAToYUV420pIntr also passes chromaIntr for its leftover columns.
const auto chromaIntr = &chromaOf<chromaUIntr, chromaVIntr>;
const auto chroma15 = &chromaOf<chromaU15, chromaV15>;

} // namespace

void RGBAToYUV420pIntrScalar(uint64_t width, uint64_t, const uint8_t* src, uint64_t srcStride, uint8_t* dstY,
                             uint64_t dstYStride, uint8_t* dstU, uint8_t* dstV, uint64_t dstUVStride,
                             uint64_t rowBegin, uint64_t rowEnd) {
    // Uses the same block averaging and the same per-product shifts as the vector path, which is
    // why that path can hand it leftover rows and columns and still match.
    convert420(width, src, srcStride, dstY, dstYStride, dstU, dstV, dstUVStride, rowBegin, rowEnd, lumaIntr,
               chromaIntr);
}

void RGBAToYUV420p(uint64_t width, uint64_t, const uint8_t* src, uint64_t srcStride, uint8_t* dstY,
                   uint64_t dstYStride, uint8_t* dstU, uint8_t* dstV, uint64_t dstUVStride, uint64_t rowBegin,
                   uint64_t rowEnd) {
    convert420(width, src, srcStride, dstY, dstYStride, dstU, dstV, dstUVStride, rowBegin, rowEnd, luma15,
               chroma15);
}

void RGBAToYUV444(uint64_t width, uint64_t, const uint8_t* src, uint64_t srcStride, uint8_t* dstY,
                  uint64_t dstYStride, uint8_t* dstU, uint8_t* dstV, uint64_t dstUVStride, uint64_t rowBegin,
                  uint64_t rowEnd) {
    // 4:4:4 needs no pairing. Each source row gives one Y, one U and one V row at the same index,
    // so any band boundaries work, and each pixel's chroma comes from that pixel alone.
    for (uint64_t row = rowBegin; row < rowEnd; ++row) {
        const uint8_t* p = src + row * srcStride;
        uint8_t* y = dstY + row * dstYStride;
        uint8_t* u = dstU + row * dstUVStride;
        uint8_t* v = dstV + row * dstUVStride;
        for (uint64_t x = 0; x < width; ++x) {
            const int r = p[4 * x];
            const int g = p[4 * x + 1];
            const int b = p[4 * x + 2];
            y[x] = luma15(r, g, b);
            u[x] = chromaU15(r, g, b);
            v[x] = chromaV15(r, g, b);
        }
    }
}

void RGBAToYUV2(uint64_t width, uint64_t, const uint8_t* src, uint64_t srcStride, uint8_t* dstY,
                uint64_t dstYStride, uint8_t* dstU, uint8_t* dstV, uint64_t dstUVStride, uint64_t rowBegin,
                uint64_t rowEnd) {
    // Same walk as the other 4:2:0 converters. The lambdas name the bytes b0, b1, b2 by their
    // position in the pixel.
    convert420(
        width, src, srcStride, dstY, dstYStride, dstU, dstV, dstUVStride, rowBegin, rowEnd,
        [](int b0, int b1, int b2) {
            return static_cast<uint8_t>(((66 * b0 + 25 * b1 + 129 * b2 + 128) >> 8) + 16);
        },
        [](const Block& block, uint8_t& u, uint8_t& v) {
            int b0 = 0;
            int b1 = 0;
            int b2 = 0;
            averages(block, b0, b1, b2);
            u = static_cast<uint8_t>((((112 * b1 - 38 * b0 - 74 * b2 + 128) >> 8) + 128) & 0xff);
            v = static_cast<uint8_t>((((112 * b0 - 18 * b1 - 94 * b2 + 128) >> 8) + 128) & 0xff);
        });
}

void RGBAToYUV420pDouble(uint64_t width, uint64_t, const uint8_t* src, uint64_t srcStride, uint8_t* dstY,
                         uint64_t dstYStride, uint8_t* dstU, uint8_t* dstV, uint64_t dstUVStride,
                         uint64_t rowBegin, uint64_t rowEnd) {
    // Runs before the lambdas read the double table. The first call fills it, and later calls
    // return once that fill is done.
    setUpConversion();
    auto clampD = [](double value) {
        return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
    };
    convert420(
        width, src, srcStride, dstY, dstYStride, dstU, dstV, dstUVStride, rowBegin, rowEnd,
        [&](int r, int g, int b) {
            // There is no + 16 offset and no rounding: the clamp and then the cast truncate, so a
            // value of 128.9 is stored as 128.
            return clampD(g_yuv2rgbRYDlb * r + g_yuv2rgbGYDlb * g + g_yuv2rgbBYDlb * b);
        },
        [&](const Block& block, uint8_t& u, uint8_t& v) {
            int r = 0;
            int g = 0;
            int b = 0;
            averages(block, r, g, b);
            u = clampD(-g_yuv2rgbRUDlb * r - g_yuv2rgbGUDlb * g + g_yuv2rgbBUDlb * b + 128);
            v = clampD(g_yuv2rgbRVDlb * r - g_yuv2rgbGVDlb * g - g_yuv2rgbBVDlb * b + 128);
        });
}

void BGRAToRGB24Simple(const uint8_t* src, uint64_t count, uint8_t* dst) {
    for (uint64_t x = 0; x < count; ++x) {
        // Each output pixel takes 3 bytes, written in the order of source bytes 2, 1, 0; source
        // byte 3 is dropped.
        dst[3 * x] = src[4 * x + 2];
        dst[3 * x + 1] = src[4 * x + 1];
        dst[3 * x + 2] = src[4 * x];
    }
}

void BGRAToRGB24(uint64_t width, uint64_t, const uint8_t* src, uint64_t srcStride, uint8_t* dstY,
                 uint64_t dstYStride, uint8_t*, uint8_t*, uint64_t, uint64_t rowBegin, uint64_t rowEnd) {
    // The U, V and chroma stride arguments are ignored. Each destination row is placed by
    // dstYStride and receives 3 * width bytes.
    for (uint64_t row = rowBegin; row < rowEnd; ++row) {
        BGRAToRGB24Simple(src + row * srcStride, width, dstY + row * dstYStride);
    }
}

namespace {

// Eight pixels of one row as 16-bit R, G and B lanes.
inline void unpack8(const uint8_t* p, __m128i& r, __m128i& g, __m128i& b) {
    const __m128i mask = _mm_set1_epi32(0xff);
    // Two unaligned 16-byte loads, so p needs 32 readable bytes, that is 8 whole pixels.
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    // Masking keeps the low byte of each 32-bit pixel, and shifting by 8 or 16 first picks bytes 1
    // or 2. The signed pack cannot saturate because every value is at most 255.
    r = _mm_packs_epi32(_mm_and_si128(lo, mask), _mm_and_si128(hi, mask));
    g = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(lo, 8), mask),
                        _mm_and_si128(_mm_srli_epi32(hi, 8), mask));
    b = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(lo, 16), mask),
                        _mm_and_si128(_mm_srli_epi32(hi, 16), mask));
}

// (c * x) >> 6 in every 16-bit lane (no lane overflows: c * 255 < 32768).
inline __m128i term(__m128i x, int c) {
    // Shifting each product before summing, not the sum afterwards, keeps these lanes equal to
    // lumaIntr and the Intr chroma functions.
    return _mm_srai_epi16(_mm_mullo_epi16(x, _mm_set1_epi16(static_cast<int16_t>(c))), 6);
}

inline __m128i luma8(__m128i r, __m128i g, __m128i b) {
    return _mm_add_epi16(_mm_add_epi16(term(r, 16), term(g, 32)),
                         _mm_add_epi16(term(b, 6), _mm_set1_epi16(16)));
}

// The sums of adjacent lanes (2 x 2 blocks once both rows are added), as
// four 32-bit values packed back into the low four 16-bit lanes.
inline __m128i pairSums(__m128i x) {
    // madd with ones adds lanes 0+1, 2+3, 4+5 and 6+7 into four 32-bit sums. The pack copies them
    // into both halves, and the caller keeps only the low half.
    const __m128i sums = _mm_madd_epi16(x, _mm_set1_epi16(1));
    return _mm_packs_epi32(sums, sums);
}

} // namespace

void RGBAToYUV420pIntr(uint64_t width, uint64_t height, const uint8_t* src, uint64_t srcStride, uint8_t* dstY,
                       uint64_t dstYStride, uint8_t* dstU, uint8_t* dstV, uint64_t dstUVStride,
                       uint64_t rowBegin, uint64_t rowEnd) {
    // Only full 16-column steps are vectorised: width 100 gives 96 vector columns, and the
    // remaining 4 go to convert420.
    const uint64_t vectorWidth = width & ~static_cast<uint64_t>(15);
    uint64_t row = rowBegin;
    // Only complete row pairs are handled here; a row left over at the end of the band is done
    // after the loop.
    for (; row + 1 < rowEnd; row += 2) {
        const uint8_t* p0 = src + row * srcStride;
        const uint8_t* p1 = p0 + srcStride;
        uint8_t* y0 = dstY + row * dstYStride;
        uint8_t* y1 = y0 + dstYStride;
        uint8_t* u = dstU + (row / 2) * dstUVStride;
        uint8_t* v = dstV + (row / 2) * dstUVStride;
        // Each step reads 16 pixels of both rows as four groups of 8. It writes 16 luma bytes per
        // row plus 8 U and 8 V bytes.
        for (uint64_t x = 0; x < vectorWidth; x += 16) {
            __m128i r[4], g[4], b[4];
            unpack8(p0 + 4 * x, r[0], g[0], b[0]);
            unpack8(p0 + 4 * x + 32, r[1], g[1], b[1]);
            unpack8(p1 + 4 * x, r[2], g[2], b[2]);
            unpack8(p1 + 4 * x + 32, r[3], g[3], b[3]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x),
                             _mm_packus_epi16(luma8(r[0], g[0], b[0]), luma8(r[1], g[1], b[1])));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x),
                             _mm_packus_epi16(luma8(r[2], g[2], b[2]), luma8(r[3], g[3], b[3])));
            // Block sums of the 8 blocks, >> 2.
            const __m128i rs = _mm_srai_epi16(
                _mm_unpacklo_epi64(pairSums(_mm_add_epi16(r[0], r[2])), pairSums(_mm_add_epi16(r[1], r[3]))),
                2);
            // Adding the two rows and then the adjacent lanes gives block sums of at most 4 * 255
            // = 1020. After >> 2 these are the same 0..255 averages that averages() gives for a
            // full block, so term() cannot overflow.
            const __m128i gs = _mm_srai_epi16(
                _mm_unpacklo_epi64(pairSums(_mm_add_epi16(g[0], g[2])), pairSums(_mm_add_epi16(g[1], g[3]))),
                2);
            const __m128i bs = _mm_srai_epi16(
                _mm_unpacklo_epi64(pairSums(_mm_add_epi16(b[0], b[2])), pairSums(_mm_add_epi16(b[1], b[3]))),
                2);
            // packus saturates to 0..255 as clamp8 does, so both luma and chroma bytes match
            // RGBAToYUV420pIntrScalar.
            const __m128i offset = _mm_set1_epi16(128);
            const __m128i uv =
                _mm_add_epi16(_mm_sub_epi16(term(bs, 28), _mm_add_epi16(term(rs, 9), term(gs, 19))), offset);
            const __m128i vv =
                _mm_add_epi16(_mm_sub_epi16(term(rs, 28), _mm_add_epi16(term(gs, 24), term(bs, 5))), offset);
            // The low 8 bytes carry the 8 chroma samples for columns x to x + 15.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), _mm_packus_epi16(uv, uv));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_packus_epi16(vv, vv));
        }
        // Finishes the leftover columns of this row pair only, starting at vectorWidth. That value
        // is even, so chroma column vectorWidth / 2 continues where the vector stores stopped.
        if (vectorWidth < width) {
            convert420(width, src, srcStride, dstY, dstYStride, dstU, dstV, dstUVStride, row, row + 2,
                       lumaIntr, chromaIntr, vectorWidth);
        }
    }
    // Reached when the band holds an odd number of rows. The scalar converter gets a one-row range
    // and builds that row's chroma from single-row blocks.
    if (row < rowEnd) {
        // A last odd row.
        RGBAToYUV420pIntrScalar(width, height, src, srcStride, dstY, dstYStride, dstU, dstV, dstUVStride, row,
                                rowEnd);
    }
}

} // namespace zul
