#include "common/video/YUVConversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

// A picture whose planes are separate allocations of exactly the bytes the
// picture covers (the last row not padded to the stride), so that a read
// past them is caught by the address sanitizer.
struct Picture {
    int w, h, lumaStride, chromaStride;
    std::vector<uint8_t> y, u, v;

    Picture(int width, int height, int lumaPad = 0, int chromaPad = 0)
        : w(width), h(height), lumaStride(width + lumaPad), chromaStride((width + 1) / 2 + chromaPad) {
        const int cw = (w + 1) / 2;
        const int ch = (h + 1) / 2;
        y.resize(h == 0 ? 0 : static_cast<size_t>(lumaStride) * (h - 1) + w);
        u.resize(ch == 0 ? 0 : static_cast<size_t>(chromaStride) * (ch - 1) + cw);
        v.resize(u.size());
    }
    void fill(uint8_t yv, uint8_t uv, uint8_t vv) {
        std::fill(y.begin(), y.end(), yv);
        std::fill(u.begin(), u.end(), uv);
        std::fill(v.begin(), v.end(), vv);
    }
    void randomise(unsigned seed) {
        std::mt19937 rng(seed);
        for (auto* plane : {&y, &u, &v}) {
            for (uint8_t& b : *plane) {
                b = static_cast<uint8_t>(rng());
            }
        }
    }
};

struct Sample {
    int y, u, v;
    int r, g, b;
};

void PrintTo(const Sample& s, std::ostream* os) {
    *os << "Y" << s.y << "_U" << s.u << "_V" << s.v;
}

// A 34 x 3 picture of one colour: 32 columns through the vector steps, two
// through the column tail, and an odd last row.
void checkSample(const Sample& s) {
    Picture pic(34, 3);
    pic.fill(static_cast<uint8_t>(s.y), static_cast<uint8_t>(s.u), static_cast<uint8_t>(s.v));
    std::vector<uint8_t> vec(34 * 3 * 3), ref(34 * 3 * 3);
    zul::YUV420ToRGB24intr(pic.y.data(), pic.u.data(), pic.v.data(), pic.lumaStride, pic.chromaStride, 34, 3,
                           vec.data());
    zul::YUV420ToRGB24Scalar(pic.y.data(), pic.u.data(), pic.v.data(), pic.lumaStride, pic.chromaStride, 34,
                             3, ref.data());
    std::vector<uint32_t> rgba(34 * 3);
    zul::YUV420ToRGBA(pic.y.data(), pic.u.data(), pic.v.data(), pic.lumaStride, pic.chromaStride, 34, 3,
                      rgba.data(), 34);
    for (int i = 0; i < 34 * 3; ++i) {
        ASSERT_EQ(vec[3 * i], s.r) << "pixel " << i;
        ASSERT_EQ(vec[3 * i + 1], s.g) << "pixel " << i;
        ASSERT_EQ(vec[3 * i + 2], s.b) << "pixel " << i;
        ASSERT_EQ(ref[3 * i], s.r);
        ASSERT_EQ(ref[3 * i + 1], s.g);
        ASSERT_EQ(ref[3 * i + 2], s.b);
        const uint8_t* px = reinterpret_cast<const uint8_t*>(&rgba[i]);
        ASSERT_EQ(px[0], s.r);
        ASSERT_EQ(px[1], s.g);
        ASSERT_EQ(px[2], s.b);
        ASSERT_EQ(px[3], 0);
    }
}

class ConvertSample : public ::testing::TestWithParam<Sample> {};

TEST_P(ConvertSample, EveryPathGivesTheSameBytes) {
    bool checked = false;
    for (zul::YuvVectorPath path :
         {zul::YuvVectorPath::SSSE3, zul::YuvVectorPath::AVX2, zul::YuvVectorPath::AVX512}) {
        if (zul::selectYuvVectorPath(path)) {
            SCOPED_TRACE(path == zul::YuvVectorPath::AVX512 ? "AVX512"
                         : path == zul::YuvVectorPath::AVX2 ? "AVX2"
                                                             : "SSSE3");
            checkSample(GetParam());
            checked = true;
        }
    }
    if (!checked) {
        GTEST_SKIP() << "this processor has none of the SSSE3, AVX2 and AVX-512 paths";
    }
}

INSTANTIATE_TEST_SUITE_P(Bt601, ConvertSample,
                         ::testing::Values(Sample{16, 128, 128, 0, 0, 0},
                                           Sample{235, 128, 128, 253, 253, 253},
                                           Sample{255, 128, 128, 255, 255, 255},
                                           Sample{128, 128, 128, 129, 129, 129},
                                           Sample{81, 90, 240, 253, 0, 0}, Sample{145, 54, 34, 0, 254, 0},
                                           Sample{41, 240, 110, 0, 0, 254},
                                           // The blue sum is 34069: it must clamp, not wrap to 0.
                                           Sample{255, 255, 128, 255, 226, 255},
                                           Sample{0, 255, 255, 183, 0, 237}, Sample{255, 0, 0, 72, 255, 18}));

TEST(YuvConversion, UsesTheBestVectorPathHere) {
    EXPECT_NE(zul::yuvVectorPath(), zul::YuvVectorPath::Scalar);
}

class VectorPath : public ::testing::TestWithParam<zul::YuvVectorPath> {};

// Each vector path against the scalar code on random pictures of many
// shapes, with and without row padding: identical bytes, and not one byte
// written after the picture.
TEST_P(VectorPath, MatchesScalarOnRandomPictures) {
    if (!zul::selectYuvVectorPath(GetParam())) {
        GTEST_SKIP() << "processor lacks this path";
    }
    // Around each step width (16, 32, 64), odd ones, ones of 2 mod 4, and
    // one past a block of 4096 columns.
    const int widths[] = {1, 2, 3, 7, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 96, 100, 127, 130, 1366, 4162};
    const int heights[] = {1, 2, 3, 5, 8};
    unsigned seed = 1;
    for (int w : widths) {
        for (int h : heights) {
            for (int pad : {0, 13}) {
                Picture pic(w, h, pad, pad / 2);
                pic.randomise(seed++);
                const size_t bytes = static_cast<size_t>(w) * h * 3;
                std::vector<uint8_t> vec(bytes + 16, 0xA5), ref(bytes + 16, 0xA5);
                zul::YUV420ToRGB24intr(pic.y.data(), pic.u.data(), pic.v.data(), pic.lumaStride,
                                       pic.chromaStride, w, h, vec.data());
                zul::YUV420ToRGB24Scalar(pic.y.data(), pic.u.data(), pic.v.data(), pic.lumaStride,
                                         pic.chromaStride, w, h, ref.data());
                ASSERT_EQ(vec, ref) << w << "x" << h << " pad " << pad;
                for (size_t i = bytes; i < vec.size(); ++i) {
                    ASSERT_EQ(vec[i], 0xA5) << w << "x" << h;
                }

                const uint32_t outStride = static_cast<uint32_t>(w + 3);
                std::vector<uint32_t> rgba(static_cast<size_t>(outStride) * h, 0xDEADBEEF),
                    rgbaRef(rgba.size(), 0xDEADBEEF);
                zul::YUV420ToRGBA(pic.y.data(), pic.u.data(), pic.v.data(), pic.lumaStride, pic.chromaStride,
                                  w, h, rgba.data(), outStride);
                zul::YUV420ToRGBAScalar(pic.y.data(), pic.u.data(), pic.v.data(), pic.lumaStride,
                                        pic.chromaStride, w, h, rgbaRef.data(), outStride);
                ASSERT_EQ(rgba, rgbaRef) << w << "x" << h;
                for (int r = 0; r < h; ++r) {
                    for (uint32_t c = static_cast<uint32_t>(w); c < outStride; ++c) {
                        ASSERT_EQ(rgba[r * outStride + c], 0xDEADBEEFu) << "stride padding written";
                    }
                    // The RGB24 bytes of that row equal the RGBA pixels'.
                    for (int c = 0; c < w; ++c) {
                        ASSERT_EQ(0, memcmp(&ref[(static_cast<size_t>(r) * w + c) * 3],
                                            &rgba[r * outStride + c], 3));
                    }
                }
            }
        }
    }
}

// Large pictures are written with streaming stores, which need aligned
// addresses: each row streams from its first aligned even column on, after
// ordinary stores for the columns before it. Forced on every picture, the
// bytes are the same and nothing outside the picture is written, whatever
// the output's alignment (odd addresses included, where no even column of
// a 3-byte row is aligned and ordinary stores stand in), for odd widths,
// widths that end within the first streamed step, columns left after the
// last streamed cache line (fewer than a step, or a step and more), and row
// pairs whose two rows are aligned differently (odd RGBA strides).
TEST_P(VectorPath, StreamingStoresGiveTheSameBytes) {
    if (!zul::selectYuvVectorPath(GetParam())) {
        GTEST_SKIP() << "processor lacks this path";
    }
    struct ThresholdGuard {
        ~ThresholdGuard() { zul::setYuvStreamingThreshold(zul::kYuvStreamingThresholdDefault); }
    } guard;
    zul::setYuvStreamingThreshold(0);
    unsigned seed = 500;
    for (int w : {64, 65, 97, 128, 130, 131, 200, 263, 4160, 4161, 4200}) {
        for (int h : {1, 4, 5}) {
            Picture pic(w, h, 8, 4);
            pic.randomise(seed++);
            for (size_t misalign : {0, 1, 3, 4, 8, 12, 16, 32, 48}) {
                // RGB24: rows 3 w bytes apart, aligned when w is a multiple
                // of 64.
                const size_t bytes = static_cast<size_t>(w) * h * 3;
                std::vector<uint8_t> storage(bytes + 128 + 64, 0xA5), ref(bytes, 0);
                uint8_t* out =
                    storage.data() + (64 - reinterpret_cast<uintptr_t>(storage.data()) % 64) + misalign;
                zul::YUV420ToRGB24intr(pic.y.data(), pic.u.data(), pic.v.data(), pic.lumaStride,
                                       pic.chromaStride, w, h, out);
                zul::YUV420ToRGB24Scalar(pic.y.data(), pic.u.data(), pic.v.data(), pic.lumaStride,
                                         pic.chromaStride, w, h, ref.data());
                ASSERT_EQ(0, memcmp(out, ref.data(), bytes))
                    << w << "x" << h << " misaligned by " << misalign;
                for (const uint8_t* p = storage.data(); p < storage.data() + storage.size(); ++p) {
                    if (p < out || p >= out + bytes) {
                        ASSERT_EQ(*p, 0xA5) << "written outside the picture";
                    }
                }

                if (misalign % 4 != 0) {
                    continue; // 4-byte pixels sit on 4-byte addresses
                }
                // RGBA with row padding, which must stay as it is: 16 pixels
                // (every row aligned alike) or 3 (the rows of a pair differ).
                for (uint32_t padding : {16u, 3u}) {
                    const uint32_t outStride = static_cast<uint32_t>(w) + padding;
                    std::vector<uint32_t> rgbaStorage(static_cast<size_t>(outStride) * h + 32, 0xDEADBEEF),
                        rgbaRef(static_cast<size_t>(outStride) * h, 0xDEADBEEF);
                    const size_t skip =
                        ((64 - reinterpret_cast<uintptr_t>(rgbaStorage.data()) % 64) + misalign) / 4;
                    uint32_t* rgba = rgbaStorage.data() + skip;
                    zul::YUV420ToRGBA(pic.y.data(), pic.u.data(), pic.v.data(), pic.lumaStride,
                                      pic.chromaStride, w, h, rgba, outStride);
                    zul::YUV420ToRGBAScalar(pic.y.data(), pic.u.data(), pic.v.data(), pic.lumaStride,
                                            pic.chromaStride, w, h, rgbaRef.data(), outStride);
                    ASSERT_TRUE(std::equal(rgbaRef.begin(), rgbaRef.end(), rgba))
                        << w << "x" << h << " RGBA misaligned by " << misalign << ", padding " << padding;
                    for (size_t i = 0; i < rgbaStorage.size(); ++i) {
                        if (i < skip || i >= skip + rgbaRef.size()) {
                            ASSERT_EQ(rgbaStorage[i], 0xDEADBEEFu) << "written outside the picture";
                        }
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, VectorPath,
                         ::testing::Values(zul::YuvVectorPath::SSSE3, zul::YuvVectorPath::AVX2,
                                           zul::YuvVectorPath::AVX512),
                         [](const ::testing::TestParamInfo<zul::YuvVectorPath>& info) {
                             switch (info.param) {
                             case zul::YuvVectorPath::AVX512:
                                 return std::string("AVX512");
                             case zul::YuvVectorPath::AVX2:
                                 return std::string("AVX2");
                             default:
                                 return std::string("SSSE3");
                             }
                         });

TEST(YuvConversion, BlocksShareTheirChromaExactly) {
    Picture pic(2, 2);
    pic.y = {16, 100, 180, 235};
    pic.u = {90};
    pic.v = {200};
    std::vector<uint8_t> out(12);
    zul::YUV420ToRGB24intr(pic.y.data(), pic.u.data(), pic.v.data(), 2, 1, 2, 2, out.data());
    for (int i = 0; i < 4; ++i) {
        const int luma = 74 * (pic.y[i] - 16);
        auto clamp = [](int x) { return x < 0 ? 0 : (x > 255 ? 255 : x); };
        EXPECT_EQ(out[3 * i], clamp((luma + 102 * 72) >> 6));
        EXPECT_EQ(out[3 * i + 1], clamp((luma - 25 * -38 - 52 * 72) >> 6));
        EXPECT_EQ(out[3 * i + 2], clamp((luma + 129 * -38) >> 6));
    }
}

TEST(YuvConversion, WritesExactlyThePicture) {
    Picture pic(4, 2);
    pic.fill(128, 128, 128);
    std::vector<uint8_t> out(32, 7);
    zul::YUV420ToRGB24intr(pic.y.data(), pic.u.data(), pic.v.data(), 4, 2, 4, 2, out.data());
    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(out[i], 129);
    }
    for (int i = 24; i < 32; ++i) {
        EXPECT_EQ(out[i], 7);
    }

    // Nothing at all for an empty or negative size.
    std::vector<uint8_t> untouched(32, 7);
    zul::YUV420ToRGB24intr(pic.y.data(), pic.u.data(), pic.v.data(), 4, 2, 4, 0, untouched.data());
    zul::YUV420ToRGB24intr(pic.y.data(), pic.u.data(), pic.v.data(), 4, 2, -4, 2, untouched.data());
    zul::YUV420ToRGBA(pic.y.data(), pic.u.data(), pic.v.data(), 4, 2, 4, -1,
                      reinterpret_cast<uint32_t*>(untouched.data()), 4);
    zul::YUV420ToRGB24(pic.y.data(), pic.u.data(), pic.v.data(), 4, 2, 1, 2, untouched.data());
    EXPECT_EQ(untouched, std::vector<uint8_t>(32, 7));
}

TEST(YuvConversion, RowRangeMatchesTheWholePicture) {
    Picture pic(40, 9, 8, 4);
    pic.randomise(99);
    const uint32_t strideBytes = 40 * 4;
    std::vector<uint8_t> whole(strideBytes * 9), parts(strideBytes * 9, 0);
    zul::YUV420ToRGBA(pic.y.data(), pic.u.data(), pic.v.data(), pic.lumaStride, pic.chromaStride, 40, 9,
                      reinterpret_cast<uint32_t*>(whole.data()), 40);
    for (uint64_t begin : {0, 4, 6}) {
        const uint64_t end = begin == 0 ? 4 : (begin == 4 ? 6 : 9);
        zul::YUV420ToRGBAIntr(40, 9, parts.data(), strideBytes, pic.y.data(), pic.lumaStride, pic.u.data(),
                              pic.v.data(), pic.chromaStride, begin, end);
    }
    EXPECT_EQ(parts, whole);
}

TEST(YuvConversion, FloatingPointVariantLeavesOddEdges) {
    Picture pic(3, 3);
    pic.fill(235, 128, 128);
    std::vector<uint8_t> out(27, 7);
    zul::YUV420ToRGB24(pic.y.data(), pic.u.data(), pic.v.data(), 3, 2, 3, 3, out.data());
    // White is 254 here, one step above the fixed-point result.
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            const int expected = row < 2 && col < 2 ? 254 : 7;
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(out[(row * 3 + col) * 3 + k], expected) << row << "," << col;
            }
        }
    }
}

} // namespace
