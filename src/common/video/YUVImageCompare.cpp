/*
 * Builds test pictures: planar YUV 4:2:0 pictures filled with constant samples, and RGB patterns
 * in 4-byte pixels. It also compares and dumps YUV pictures sample by sample. A YUVImage keeps its
 * three planes in one buffer: luma first, then U, then V. Chroma samples are read through luma
 * coordinates halved, so callers give the same row and column for every plane. YUVComparePlane
 * measures one plane's mean and largest absolute difference, and YUVImage::compare runs it on all
 * three planes into g_yuvCompare and prints the results with the RGB pixels around each worst
 * position.
 */
#include "common/video/YUVImageCompare.h"

#include "common/core/ZulUtils.h"
#include "common/video/ValueContainer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zul {

// One entry per plane (y, u, v), written by YUVImage::compare. The figures of the last comparison
// stay readable here after it returns.
YUVCompare g_yuvCompare[3];

namespace {

uint64_t chromaOffset(const YUVImage& image, int plane) {
    const uint64_t lumaSize = image.width * image.height;
    return plane == 1 ? lumaSize : lumaSize * 5 / 4;
}

// The sample of a plane at luma row and column.
int sampleAt(const YUVImage& image, int plane, uint64_t row, uint64_t column) {
    if (plane == 0) {
        return image.data[row * image.width + column];
    }
    // Both coordinates are halved. For example, luma (row 5, column 7) of an 8-pixel-wide picture
    // reads chroma index 2 * 4 + 3 = 11 of the plane.
    return image.data[chromaOffset(image, plane) + (row / 2) * (image.width / 2) + column / 2];
}

void print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
}

// Right-aligns values below 1000 to four characters, so 7 gives "   7" and 255 gives " 255".
std::string padded(int value) {
    return (value < 10 ? "   " : (value < 100 ? "  " : " ")) + std::to_string(value);
}

std::string pixelText(RGBImage* rgb, int x, int y) {
    if (rgb == nullptr || rgb->data == nullptr || x < 0 || y < 0 || x >= rgb->width || y >= rgb->height) {
        return "<none>";
    }
    const uint8_t* p = rgb->data + (static_cast<size_t>(y) * rgb->width + x) * 4;
    std::string text;
    for (int i = 0; i < 3; ++i) {
        text += (p[i] < 10 ? "  " : (p[i] < 100 ? " " : "")) + std::to_string(p[i]);
    }
    return text + "<" + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + ">";
}

std::string pixelLine(RGBImage* rgb, int x, int y) {
    return "  Pixels [" + std::to_string(x) + "," + std::to_string(y) + "] = " + pixelText(rgb, x, y);
}

// For chroma, any row whose half is a chroma row counts. In a 5-row picture, rows 0 to 3 pass and
// row 4 fails, since there are only 2 chroma rows.
bool validPlane(const YUVImage& image, int plane, int row) {
    if (image.data == nullptr || plane < 0 || plane > 2 || row < 0) {
        return false;
    }
    return plane == 0 ? static_cast<uint64_t>(row) < image.height
                      : static_cast<uint64_t>(row / 2) < image.height / 2;
}

bool validColumn(const YUVImage& image, int plane, int column) {
    return plane == 0 ? static_cast<uint64_t>(column) < image.width
                      : static_cast<uint64_t>(column / 2) < image.width / 2;
}

} // namespace

YUVImage::~YUVImage() {
    delete[] data;
}

YUVImage* createYUVImage(uint64_t width, uint64_t height, uint8_t y, uint8_t u, uint8_t v, uint8_t** Y,
                         uint8_t** U, uint8_t** V) {
    auto* image = new YUVImage;
    image->width = width;
    image->height = height;
    const uint64_t lumaSize = width * height;
    const uint64_t chromaSize = (width / 2) * (height / 2);
    // Holds the three planes back to back, plus one spare byte. The optional Y, U and V outputs
    // point into this buffer, which the image's destructor frees.
    image->data = new uint8_t[lumaSize + 2 * chromaSize + 1];
    std::memset(image->data, y, lumaSize);
    std::memset(image->data + lumaSize, u, chromaSize);
    std::memset(image->data + lumaSize + chromaSize, v, chromaSize);
    if (Y != nullptr) {
        *Y = image->data;
    }
    if (U != nullptr) {
        *U = image->data + lumaSize;
    }
    if (V != nullptr) {
        *V = image->data + lumaSize + chromaSize;
    }
    return image;
}

// The third argument is ignored. The buffer comes from malloc, so the caller releases it with
// free. Columns 2j and 2j+1 get grey level j, and the level wraps to 0 at column 512 because of
// the mask.
uint8_t* createRGBImagePattern(int width, int height, int) {
    if (width <= 0 || height <= 0) {
        return nullptr;
    }
    auto* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(width) * height * 4));
    if (data == nullptr) {
        return nullptr;
    }
    for (int row = 0; row < height; ++row) {
        uint8_t* p = data + static_cast<size_t>(row) * width * 4;
        for (int j = 0; j < width; ++j) {
            const auto grey = static_cast<uint8_t>((j / 2) & 0xff);
            p[4 * j] = grey;
            p[4 * j + 1] = grey;
            p[4 * j + 2] = grey;
            p[4 * j + 3] = 0;
        }
    }
    return data;
}

void RGBImage::setTestPattern(int r1, int g1, int b1, int r2, int g2, int b2, int r3, int g3, int b3, int r4,
                              int g4, int b4) {
    if (data == nullptr) {
        return;
    }
    const int colours[4][3] = {{r1, g1, b1}, {r2, g2, b2}, {r3, g3, b3}, {r4, g4, b4}};
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            // An r2 of -1 paints the whole picture in the first colour. Otherwise rows alternate
            // between colour pairs 1/2 and 3/4, and columns alternate within the pair, tiling a 2
            // x 2 block. Values are truncated to bytes, so 256 becomes 0.
            const int* c = r2 == -1 ? colours[0] : colours[(row % 2) * 2 + column % 2];
            uint8_t* p = data + (static_cast<size_t>(row) * width + column) * 4;
            p[0] = static_cast<uint8_t>(c[0]);
            p[1] = static_cast<uint8_t>(c[1]);
            p[2] = static_cast<uint8_t>(c[2]);
            p[3] = 0;
        }
    }
}

// The results are reset first, so a failed call leaves nothing from the previous comparison. A
// return of -1 marks a null picture or a plane number outside 0..2.
double YUVComparePlane(YUVImage& lhs, YUVImage& rhs, int plane, YUVCompare& compare, const char*) {
    compare = YUVCompare();
    // Only where both images have samples: reading one at the other's
    // positions would run past its buffer.
    const uint64_t width = lhs.width < rhs.width ? lhs.width : rhs.width;
    const uint64_t height = lhs.height < rhs.height ? lhs.height : rhs.height;
    // Chroma is walked in luma coordinates with step 2, and the limits are rounded down to even so
    // that each chroma sample is visited once. For a 5 x 3 overlap, plane 1 visits only row 0, at
    // columns 0 and 2, which are chroma samples 0 and 1.
    const uint64_t step = plane == 0 ? 1 : 2;
    const uint64_t rowLimit = plane == 0 ? height : 2 * (height / 2);
    const uint64_t columnLimit = plane == 0 ? width : 2 * (width / 2);
    if (lhs.data == nullptr || rhs.data == nullptr || plane < 0 || plane > 2) {
        compare.average = -1;
        return -1;
    }
    try {
        ValueContainer<double> rowAverages(static_cast<int>(rowLimit / step));
        for (uint64_t row = 0; row < rowLimit; row += step) {
            ValueContainer<int> differences(static_cast<int>(columnLimit / step));
            for (uint64_t column = 0; column < columnLimit; column += step) {
                const int l = sampleAt(lhs, plane, row, column);
                const int r = sampleAt(rhs, plane, row, column);
                const int difference = l > r ? l - r : r - l;
                // The comparison is strict, so ties keep the first position in row order, and x
                // and y are luma coordinates.
                if (difference > compare.max) {
                    compare.max = difference;
                    compare.lhsValue = l;
                    compare.rhsValue = r;
                    compare.x = static_cast<int>(column);
                    compare.y = static_cast<int>(row);
                }
                differences.add(difference);
            }
            // Each row's mean difference is stored, and the plane's figure is the mean of these
            // row figures.
            rowAverages.add(differences.average(-1, false).first);
        }
        compare.average = rowAverages.average(-1, false).first;
    } catch (const ValueContainerException&) {
        // No column or no row to compare.
        compare.average = -1;
    }
    return compare.average;
}

double YUVImage::compare(YUVImage& other, RGBImage* rgb, const char* name) {
    static const char* const labels[3] = {"y", "u", "v"};
    double sum = 0;
    // A plane that failed adds -1 to the sum, which lowers the overall figure.
    for (int plane = 0; plane < 3; ++plane) {
        sum += YUVComparePlane(*this, other, plane, g_yuvCompare[plane]);
    }
    if (name != nullptr) {
        print(std::string("YUV Comparison '") + name + "'\n");
    }
    for (int plane = 0; plane < 3; ++plane) {
        const YUVCompare& c = g_yuvCompare[plane];
        // The numbers printed after "plane 0" and "plane 1" are this image's and the other image's
        // samples at the worst position.
        print(std::string("  Got ") + labels[plane] + ": " + DBLTOSTDPrec(c.average, 3) +
              ", max = " + std::to_string(c.max) + " @ [" + std::to_string(c.x) + "," + std::to_string(c.y) +
              "]; plane 0: " + std::to_string(c.lhsValue) + ", plane 1: " + std::to_string(c.rhsValue) +
              "\n");
    }
    print("Context y:\n");
    print(pixelLine(rgb, g_yuvCompare[0].x, g_yuvCompare[0].y) + "\n");
    // Chroma worst positions are even luma coordinates, so the two printed rows of two pixels are
    // exactly the 2 x 2 block that chroma sample covers.
    for (int plane = 1; plane < 3; ++plane) {
        print(std::string("Context ") + labels[plane] + ":\n");
        const int x = g_yuvCompare[plane].x;
        const int y = g_yuvCompare[plane].y;
        for (int row = y; row < y + 2; ++row) {
            print(pixelLine(rgb, x, row) + "  [" + std::to_string(x + 1) + "," + std::to_string(row) +
                  "] = " + pixelText(rgb, x + 1, row) + "\n");
        }
    }
    const double overall = sum / 3;
    print("Overall " + DBLTOSTDPrec(overall, 3) + "\n");
    std::fflush(stdout);
    return overall;
}

void dumpYUVPlane(YUVImage& image, int plane, int row, int from, int to) {
    // Passing the same image twice turns off differences, so the raw samples are printed.
    dumpYUVPlaneDiff(image, image, plane, row, from, to);
}

void dumpYUVPlaneDiff(YUVImage& image, YUVImage& other, int plane, int row, int from, int to) {
    // A to below from is taken as a count past from. For example, from 10 and to 4 print columns
    // 10 to 14, inclusive.
    if (to < from) {
        to += from;
    }
    std::string line = "[" + std::to_string(from) + ":" + std::to_string(row) + "] - [" + std::to_string(to) +
                       ":" + std::to_string(row) + "]: ";
    const bool difference = &image != &other;
    // An invalid plane, an invalid row or a negative from prints only the header. The loop also
    // stops at the first column that is missing from either image. For chroma, step 2 prints
    // columns 10, 12 and 14, which are chroma samples 5, 6 and 7.
    if (validPlane(image, plane, row) && validPlane(other, plane, row) && from >= 0) {
        const int step = plane == 0 ? 1 : 2;
        for (int column = from; column <= to; column += step) {
            if (!validColumn(image, plane, column) || !validColumn(other, plane, column)) {
                break;
            }
            const int a = sampleAt(image, plane, static_cast<uint64_t>(row), static_cast<uint64_t>(column));
            const int b = sampleAt(other, plane, static_cast<uint64_t>(row), static_cast<uint64_t>(column));
            line += padded(difference ? (a > b ? a - b : b - a) : a);
        }
    }
    print(line + "\n");
}

} // namespace zul
