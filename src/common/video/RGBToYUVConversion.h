// CPU conversion of 32-bit RGBA or BGRA pictures to YUV 4:2:0, YUV 4:4:4
// or packed RGB24, over a range of rows, so that one picture can be split
// between several worker threads (ZulConvertContext.h).
//
// Byte order of the source: the YUV converters read byte 0 as red, the
// RGB24 converters read byte 0 as blue (their source is BGRA). Every row is
// placed by its stride. The 4:2:0 converters take the rows in pairs and the
// columns in pairs (2 x 2 blocks for the chroma samples); a band should
// start on an even row. Chroma row r/2 and column c/2 serve picture rows r,
// r+1 and columns c, c+1; an odd last column or row takes its chroma from
// the samples it has.
#pragma once

#include <atomic>
#include <cstdint>

namespace zul {

// The row-range converters' arguments: source width and height (unused),
// the source and its stride, the Y (or packed) destination and its stride,
// the U and V destinations and their stride, and the source rows to do
// (end exclusive). Destination rows are the source rows.
typedef void (*ZulRowConverter)(uint64_t srcWidth, uint64_t srcHeight, const uint8_t* src, uint64_t srcStride,
                                uint8_t* dstY, uint64_t dstYStride, uint8_t* dstU, uint8_t* dstV,
                                uint64_t dstUVStride, uint64_t srcRowBegin, uint64_t srcRowEnd);

// 6 fraction bits, 16 pixels of two rows per vector step (any width: the
// columns past the last full step take the same arithmetic one by one):
//   Y = (16 R >> 6) + (32 G >> 6) + (6 B >> 6) + 16
//   U = (28 B >> 6) - ((9 R >> 6) + (19 G >> 6)) + 128
//   V = (28 R >> 6) - ((24 G >> 6) + (5 B >> 6)) + 128
// with the chroma taken from the 2 x 2 block averages, all saturated.
void RGBAToYUV420pIntr(uint64_t srcWidth, uint64_t srcHeight, const uint8_t* src, uint64_t srcStride,
                       uint8_t* dstY, uint64_t dstYStride, uint8_t* dstU, uint8_t* dstV, uint64_t dstUVStride,
                       uint64_t srcRowBegin, uint64_t srcRowEnd);
// The plain per-pixel form of the same arithmetic: the reference the vector
// code must match byte for byte.
void RGBAToYUV420pIntrScalar(uint64_t srcWidth, uint64_t srcHeight, const uint8_t* src, uint64_t srcStride,
                             uint8_t* dstY, uint64_t dstYStride, uint8_t* dstU, uint8_t* dstV,
                             uint64_t dstUVStride, uint64_t srcRowBegin, uint64_t srcRowEnd);

// 15 fraction bits:
//   Y = ((8414 R + 16519 G + 3208 B + 4096) >> 15) + 16
//   U = ((14392 B - 4857 R - 9535 G + 4096) >> 15) + 128   (low 8 bits)
//   V = ((14392 R - 12052 G - 2341 B + 4096) >> 15) + 128  (low 8 bits)
// 4:2:0 from the 2 x 2 block averages, 4:4:4 from every pixel.
void RGBAToYUV420p(uint64_t srcWidth, uint64_t srcHeight, const uint8_t* src, uint64_t srcStride,
                   uint8_t* dstY, uint64_t dstYStride, uint8_t* dstU, uint8_t* dstV, uint64_t dstUVStride,
                   uint64_t srcRowBegin, uint64_t srcRowEnd);
void RGBAToYUV444(uint64_t srcWidth, uint64_t srcHeight, const uint8_t* src, uint64_t srcStride,
                  uint8_t* dstY, uint64_t dstYStride, uint8_t* dstU, uint8_t* dstV, uint64_t dstUVStride,
                  uint64_t srcRowBegin, uint64_t srcRowEnd);

// 8 fraction bits, reading the bytes as R, B, G (no caller):
//   Y = ((66 b0 + 25 b1 + 129 b2 + 128) >> 8) + 16
//   U = ((112 b1 - 38 b0 - 74 b2 + 128) >> 8) + 128, V = ((112 b0 - 18 b1 - 94 b2 + 128) >> 8) + 128
void RGBAToYUV2(uint64_t srcWidth, uint64_t srcHeight, const uint8_t* src, uint64_t srcStride, uint8_t* dstY,
                uint64_t dstYStride, uint8_t* dstU, uint8_t* dstV, uint64_t dstUVStride, uint64_t srcRowBegin,
                uint64_t srcRowEnd);

// The 15-bit converter's arithmetic with the floating-point coefficient
// table (no caller): Y = 0.299 R + 0.587 G + 0.114 B, U = -0.169 R - 0.331 G
// + 0.5 B + 128, V = 0.5 R - 0.419 G - 0.081 B + 128, clamped and truncated.
void RGBAToYUV420pDouble(uint64_t srcWidth, uint64_t srcHeight, const uint8_t* src, uint64_t srcStride,
                         uint8_t* dstY, uint64_t dstYStride, uint8_t* dstU, uint8_t* dstV,
                         uint64_t dstUVStride, uint64_t srcRowBegin, uint64_t srcRowEnd);

// Packed RGB24 from BGRA: output bytes = source bytes 2, 1, 0.
void BGRAToRGB24(uint64_t srcWidth, uint64_t srcHeight, const uint8_t* src, uint64_t srcStride, uint8_t* dstY,
                 uint64_t dstYStride, uint8_t* dstU, uint8_t* dstV, uint64_t dstUVStride,
                 uint64_t srcRowBegin, uint64_t srcRowEnd);
// One row of count pixels.
void BGRAToRGB24Simple(const uint8_t* src, uint64_t count, uint8_t* dst);

// (2^power x table[index] + 0.5) truncated, for the table 0.257, 0.504,
// 0.098, 0.148, 0.291, 0.439, 0.439, 0.368, 0.071; 0 outside 0..8.
int16_t getIntFactor(int index, int power);

// The coefficient tables. The integer one is read by no converter.
extern int g_yuv2rgbRYInt, g_yuv2rgbGYInt, g_yuv2rgbBYInt;
extern int g_yuv2rgbRUInt, g_yuv2rgbGUInt, g_yuv2rgbBUInt;
extern int g_yuv2rgbRVInt, g_yuv2rgbGVInt, g_yuv2rgbBVInt;
extern double g_yuv2rgbRYDlb, g_yuv2rgbGYDlb, g_yuv2rgbBYDlb;
extern double g_yuv2rgbRUDlb, g_yuv2rgbGUDlb, g_yuv2rgbBUDlb;
extern double g_yuv2rgbRVDlb, g_yuv2rgbGVDlb, g_yuv2rgbBVDlb;
// Fills the tables (with the same values whoever calls it first) and then
// sets s_conversionIsSetup; RGBAToYUV420pDouble calls it on first use.
void setUpConversion();
extern std::atomic<bool> s_conversionIsSetup;

} // namespace zul
