// Test pictures and the comparison of two YUV 4:2:0 pictures plane by
// plane, for checking conversions by eye and by number.
#pragma once

#include <cstdint>
#include <string>

namespace zul {

// The largest difference found in a plane and the mean absolute difference.
struct YUVCompare {
    int lhsValue = 0;
    int rhsValue = 0;
    int max = 0;
    int x = 0; // in luma columns and rows
    int y = 0;
    double average = 0;
};

// The results of the last YUVImage::compare, by plane (Y, U, V).
extern YUVCompare g_yuvCompare[3];

// 32-bit pixels, rows 4 x width bytes apart. The buffer is not owned.
struct RGBImage {
    uint8_t* data = nullptr;
    int width = 0;
    int height = 0;

    // Four colours of three bytes: every 2 x 2 block gets colours 1 and 2
    // in its upper row, 3 and 4 in its lower one; with the fourth value -1
    // the whole picture gets colour 1. The fourth byte of a pixel is 0.
    void setTestPattern(int r1, int g1, int b1, int r2, int g2, int b2, int r3, int g3, int b3, int r4,
                        int g4, int b4);
};

// One buffer: the Y plane (width x height), then U and V ((width / 2) x
// (height / 2) each, rows width / 2 apart). Owns its buffer.
struct YUVImage {
    uint8_t* data = nullptr;
    uint64_t width = 0;
    uint64_t height = 0;

    YUVImage() = default;
    ~YUVImage();
    YUVImage(const YUVImage&) = delete;
    YUVImage& operator=(const YUVImage&) = delete;

    // Compares the three planes into g_yuvCompare, prints the results (and
    // the RGB pixels where the largest differences are, when rgb is given)
    // to standard output and returns the mean of the three averages.
    double compare(YUVImage& other, RGBImage* rgb, const char* name);
};

// A new image with the planes filled with y, u and v; the plane pointers
// are returned too.
YUVImage* createYUVImage(uint64_t width, uint64_t height, uint8_t y, uint8_t u, uint8_t v, uint8_t** Y,
                         uint8_t** U, uint8_t** V);

// A width x height picture of 4-byte pixels from malloc (release it with
// free); every row is the same grey ramp, pixel j of value j / 2.
uint8_t* createRGBImagePattern(int width, int height, int unused);

// The mean absolute difference of one plane (0 Y, 1 U, 2 V) over the area
// both images have; the largest difference goes into compare. -1 when the
// images have no such area.
double YUVComparePlane(YUVImage& lhs, YUVImage& rhs, int plane, YUVCompare& compare,
                       const char* unused = nullptr);

// One row of a plane from column from to column to (to below from counts
// from from): the samples, or the differences between two images.
void dumpYUVPlane(YUVImage& image, int plane, int row, int from, int to);
void dumpYUVPlaneDiff(YUVImage& image, YUVImage& other, int plane, int row, int from, int to);

} // namespace zul
