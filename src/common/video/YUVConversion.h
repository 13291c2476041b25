// CPU conversion of YUV 4:2:0 pictures (BT.601, limited range) to packed
// RGB24 and 32-bit RGBA. Stateless free functions on buffers the caller
// owns; they run on several decoder and colour threads at once.
//
// Chroma row r serves picture rows 2r and 2r+1 and chroma column c serves
// columns 2c and 2c+1, without interpolation. Nothing outside the picture's
// rows of the output is written and nothing outside the planes' picture
// samples is read; a width or height of 0 or below writes nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zul {

// Fixed point with 6 fraction bits:
//   Y' = 74 (Y - 16)
//   R = (Y' + 102 (V - 128)) >> 6
//   G = (Y' - 25 (U - 128) - 52 (V - 128)) >> 6
//   B = (Y' + 129 (U - 128)) >> 6,  each clamped to 0..255.
// Output rows are 3 x width bytes, back to back.
void YUV420ToRGB24intr(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t lumaStride,
                       uint32_t chromaStride, int32_t width, int32_t height, uint8_t* out);

// The same arithmetic into 4-byte pixels R, G, B, 0 (in memory order);
// outStride counts pixels.
void YUV420ToRGBA(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t lumaStride,
                  uint32_t chromaStride, int32_t width, int32_t height, uint32_t* out, uint32_t outStride);

// Rows firstRow up to endRow (exclusive) of a picture width pixels wide,
// into 4-byte pixels as YUV420ToRGBA; outStride counts bytes. height is not
// needed.
void YUV420ToRGBAIntr(uint64_t width, uint64_t height, uint8_t* out, uint32_t outStride, const uint8_t* y,
                      uint64_t lumaStride, const uint8_t* u, const uint8_t* v, uint64_t chromaStride,
                      uint64_t firstRow, uint64_t endRow);

// Floating-point variant per 2 x 2 block (coefficients 1.164, 1.596, 0.813,
// 0.391, 2.018); an odd last row or column stays unwritten.
void YUV420ToRGB24(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t lumaStride,
                   uint32_t chromaStride, int32_t width, int32_t height, uint8_t* out);

// One pixel of the floating-point arithmetic (also used for NV12 pictures).
void YUVToRGBPixelDouble(int y, int u, int v, uint8_t* rgb);

// Plain pixel-by-pixel forms of the fixed-point conversions: the reference
// the vector code must match byte for byte, and the path on processors
// without the vector instructions.
void YUV420ToRGB24Scalar(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t lumaStride,
                         uint32_t chromaStride, int32_t width, int32_t height, uint8_t* out);
void YUV420ToRGBAScalar(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t lumaStride,
                        uint32_t chromaStride, int32_t width, int32_t height, uint32_t* out,
                        uint32_t outStride);

// The instruction set of the fixed-point converters: the best the processor
// has, chosen at start. Another can be chosen (for comparisons); false when
// the processor lacks it.
// (AVX512 takes the F and BW subsets.)
enum class YuvVectorPath { Scalar, SSSE3, AVX2, AVX512 };
YuvVectorPath yuvVectorPath();
bool selectYuvVectorPath(YuvVectorPath path);

// Output pictures of more bytes than this are written with streaming stores
// that bypass the caches (when their rows are aligned for them): such a
// picture would not stay in the caches anyway, and ordinary stores would
// first read every output line from memory. Returns the previous threshold;
// tests and benchmarks force either kind of store with it.
constexpr size_t kYuvStreamingThresholdDefault = 16u << 20;
size_t setYuvStreamingThreshold(size_t bytes);

} // namespace zul
