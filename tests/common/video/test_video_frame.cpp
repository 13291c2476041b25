/*
 * Tests the process-wide pool of decoded video frames and the frames it hands out. Covered: reuse
 * through the shared free list, line and buffer sizes per colour format, references to fields,
 * copying from strided views, refusal of bad sizes and double returns, the frame log, and
 * concurrent use. Frames come from s_decodedFrameAllocator.allocFrame and go back through
 * VideoFrame::deleteVideoFrame, which clears the caller's pointer. Each case returns every frame
 * it takes, because later checks count the free list. VideoFrameView wraps caller-owned planes,
 * with a line size and a picture-rows-per-line count for each plane; copy and planesCompact read
 * it as a source.
 */
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/video/VideoFrame.h"
#include "support/FramePool.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

using zul::DecodedVideoFrame;
using zul::s_decodedFrameAllocator;
using zul::VideoFrame;

namespace {

// The cast yields nullptr both when the pool refuses the request and when it hands out another
// frame type, so callers assert on the result.
DecodedVideoFrame* pooled(zul::ZulColorFormat format, int w, int h) {
    return dynamic_cast<DecodedVideoFrame*>(s_decodedFrameAllocator.allocFrame(format, w, h));
}

// deleteVideoFrame clears the VideoFrame* it is given, which here is only the local copy. The
// caller's DecodedVideoFrame* is therefore cleared by hand, so that it cannot be used after the
// frame is back in the pool.
void giveBack(DecodedVideoFrame*& frame) {
    VideoFrame* f = frame;
    VideoFrame::deleteVideoFrame(f);
    frame = nullptr;
}

// The pool and the logger's feature switches belong to the process: each
// case starts from an empty pool and leaves the switches as it found them,
// so that the cases hold in any order in one process.
class FrameTest : public ::testing::Test {
protected:
    // Writes back the switches read when the fixture was built; the switch_on log case replaces
    // them with the DECODER switch alone.
    void TearDown() override { zul::ZulLogger::m_featureDebug.store(m_featureDebug); }

    zultest::ScopedEmptyFramePool m_pool;
    // Read at construction, before any case body can change the global switches.
    const uint64_t m_featureDebug = zul::ZulLogger::m_featureDebug.load();
};

// The three names share one fixture; they only group the cases in the report.
class FramePool : public FrameTest {};
class FrameCopy : public FrameTest {};
class FrameLog : public FrameTest {};

TEST_F(FramePool, ReusesTheLastReturnedFrameOfTheFormat) {
    VideoFrame* a = s_decodedFrameAllocator.allocFrame(zul::ZUL_CF_YUV420P, 1920, 1080);
    VideoFrame* b = s_decodedFrameAllocator.allocFrame(zul::ZUL_CF_YUV420P, 1920, 1080);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    VideoFrame* firstFreed = a;
    VideoFrame* secondFreed = b;
    VideoFrame::deleteVideoFrame(a);
    VideoFrame::deleteVideoFrame(b);
    EXPECT_EQ(a, nullptr);
    // Returns push onto the head: the frame returned last (b) is first in the list.
    EXPECT_EQ(zul::s_freeListDecodedFrames, secondFreed);
    EXPECT_EQ(zul::DecodedFrameAllocator::freeFrameCount(), 2);

    VideoFrame* c = s_decodedFrameAllocator.allocFrame(zul::ZUL_CF_YUV420P, 1920, 1080);
    VideoFrame* d = s_decodedFrameAllocator.allocFrame(zul::ZUL_CF_YUV420P, 1920, 1080);
    // The list hands frames out last-in first-out, so the second return comes back first.
    EXPECT_EQ(c, secondFreed);
    EXPECT_EQ(d, firstFreed);
    // A frame handed out is unlinked from the free list.
    EXPECT_EQ(c->next, nullptr);
    VideoFrame::deleteVideoFrame(c);
    VideoFrame::deleteVideoFrame(d);

    VideoFrame* none = nullptr;
    // Returning a null pointer is ignored; the count stays at the two frames just given back.
    VideoFrame::deleteVideoFrame(none);
    EXPECT_EQ(zul::DecodedFrameAllocator::freeFrameCount(), 2);
}

TEST_F(FramePool, ReusesByFormatAndGrowsBuffers) {
    DecodedVideoFrame* rgb = pooled(zul::ZUL_CF_RGB24, 64, 64);
    DecodedVideoFrame* small = pooled(zul::ZUL_CF_YUV420P, 640, 480);
    ASSERT_NE(rgb, nullptr);
    ASSERT_NE(small, nullptr);
    DecodedVideoFrame* rgbSeen = rgb;
    DecodedVideoFrame* smallSeen = small;
    giveBack(small);
    giveBack(rgb); // now at the head, but of another format

    // The search passes over the RGB24 head and takes the YUV420P frame behind it, although that
    // frame was sized for 640 x 480.
    DecodedVideoFrame* big = pooled(zul::ZUL_CF_YUV420P, 1920, 1080);
    EXPECT_EQ(big, smallSeen);
    // Each buffer is the plane size plus 32 bytes of slack; 480 * 1080 equals the chroma plane 960
    // * 540.
    EXPECT_EQ(big->bufferSize0(), 1920 * 1080 + 32);
    EXPECT_EQ(big->bufferSize1(), 480 * 1080 + 32);
    EXPECT_EQ(big->bufferSize2(), 480 * 1080 + 32);
    giveBack(big);

    // Buffers never shrink.
    DecodedVideoFrame* again = pooled(zul::ZUL_CF_YUV420P, 320, 240);
    EXPECT_EQ(again, smallSeen);
    // 320 x 240 would need 76800 + 32 bytes, but the frame keeps its 1920 x 1080 luma buffer.
    EXPECT_EQ(again->bufferSize0(), 1920 * 1080 + 32);
    giveBack(again);
    // The frame returned last is at the head again, and the RGB24 frame kept its place right
    // behind it.
    EXPECT_EQ(zul::s_freeListDecodedFrames->next, rgbSeen);
}

// Expected per-plane line sizes and buffer sizes for one format and picture size.
struct Layout {
    zul::ZulColorFormat format;
    int w, h;
    int ls0, ls1, ls2;
    int buf0, buf1, buf2; // without the slack; 0 = no buffer
};

void PrintTo(const Layout& c, std::ostream* os) {
    *os << c.format << "_" << c.w << "x" << c.h;
}

class FrameLayout : public FrameTest, public ::testing::WithParamInterface<Layout> {};

TEST_P(FrameLayout, LineSizesAndBuffers) {
    const Layout& c = GetParam();
    DecodedVideoFrame* f = pooled(c.format, c.w, c.h);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->width(), c.w);
    EXPECT_EQ(f->height(), c.h);
    EXPECT_EQ(f->colorScheme(), c.format);
    EXPECT_EQ(f->lineSize0(), c.ls0);
    EXPECT_EQ(f->lineSize1(), c.ls1);
    EXPECT_EQ(f->lineSize2(), c.ls2);
    EXPECT_EQ(f->bufferSize0(), c.buf0 + 32);
    // A plane with no buffer reports size 0, not the 32 bytes of slack.
    EXPECT_EQ(f->bufferSize1(), c.buf1 == 0 ? 0 : c.buf1 + 32);
    EXPECT_EQ(f->bufferSize2(), c.buf2 == 0 ? 0 : c.buf2 + 32);
    // The second plane pointer is null exactly when the format has no second buffer.
    EXPECT_EQ(f->data1() == nullptr, c.buf1 == 0);
    EXPECT_EQ(f->planes()[0], f->data0());
    EXPECT_EQ(f->planes()[2], f->data2());
    // Every buffer starts on a cache line (the converter's streaming stores
    // need aligned rows).
    for (uint8_t* plane : {f->data0(), f->data1(), f->data2()}) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(plane) % 64, 0u);
    }
    giveBack(f);
}

// Odd dimensions round the buffers up: for 101 x 51, each chroma buffer holds 26 rows of 51 bytes
// ((101 + 1) / 2 by (51 + 1) / 2), while the line size recorded is 101 / 4 = 25.
INSTANTIATE_TEST_SUITE_P(
    Formats, FrameLayout,
    ::testing::Values(Layout{0, 1920, 1080, 1920, 480, 480, 1920 * 1080, 960 * 540, 960 * 540},
                      // w mod 4 = 2: the chroma line size stays w/4 but each
                      // chroma buffer holds 384 rows of 683 bytes.
                      Layout{0, 1366, 768, 1366, 341, 341, 1366 * 768, 683 * 384, 683 * 384},
                      Layout{0, 101, 51, 101, 25, 25, 101 * 51, 51 * 26, 51 * 26},
                      Layout{6, 64, 48, 64, 64, 64, 64 * 48, 64 * 48, 64 * 48},
                      Layout{30, 1366, 768, 1366, 683, 0, 1366 * 768, 1366 * 384, 0},
                      Layout{30, 101, 51, 101, 50, 0, 101 * 51, 102 * 26, 0},
                      Layout{125, 1920, 1080, 5760, 0, 0, 5760 * 1080, 0, 0},
                      Layout{147, 10, 10, 40, 0, 0, 400, 0, 0},
                      Layout{160, 30, 20, 30, 30, 30, 600, 600, 600},
                      Layout{210, 10, 10, 40, 0, 0, 400, 0, 0}));

class FrameFields : public FrameTest {};

// Each reference is the frame's own field: what is written through it is
// what the getter answers, and the reverse.
struct IntFieldRef {
    const char* name;
    // Pointer to the member function that returns the field's address; the second member is its
    // plain getter.
    int* (DecodedVideoFrame::*ref)();
    int (DecodedVideoFrame::*get)();
};

TEST_F(FrameFields, IntReferencesAliasTheirFields) {
    const IntFieldRef refs[] = {
        {"bufferSizeRef0", &DecodedVideoFrame::bufferSizeRef0, &DecodedVideoFrame::bufferSize0},
        {"bufferSizeRef1", &DecodedVideoFrame::bufferSizeRef1, &DecodedVideoFrame::bufferSize1},
        {"bufferSizeRef2", &DecodedVideoFrame::bufferSizeRef2, &DecodedVideoFrame::bufferSize2},
        {"widthRef", &DecodedVideoFrame::widthRef, &DecodedVideoFrame::width},
        {"heightRef", &DecodedVideoFrame::heightRef, &DecodedVideoFrame::height},
    };
    DecodedVideoFrame* f = pooled(zul::ZUL_CF_YUV420P, 64, 48);
    ASSERT_NE(f, nullptr);
    // Each write is undone before the next reference, so the frame goes back to the pool with its
    // true sizes.
    for (const IntFieldRef& r : refs) {
        SCOPED_TRACE(r.name);
        int* field = (f->*r.ref)();
        ASSERT_NE(field, nullptr);
        const int before = (f->*r.get)();
        EXPECT_EQ(*field, before);
        *field = before + 1000;
        EXPECT_EQ((f->*r.get)(), before + 1000);
        *field = before;
    }
    // Distinct fields, not one shared slot.
    EXPECT_NE(f->bufferSizeRef0(), f->bufferSizeRef1());
    EXPECT_NE(f->bufferSizeRef1(), f->bufferSizeRef2());
    EXPECT_NE(f->widthRef(), f->heightRef());
    giveBack(f);
}

TEST_F(FrameFields, PlaneReferencesAliasThePlanePointers) {
    DecodedVideoFrame* f = pooled(zul::ZUL_CF_YUV420P, 64, 48);
    ASSERT_NE(f, nullptr);
    uint8_t* const plane1 = f->data1();
    uint8_t* const plane2 = f->data2();
    ASSERT_NE(plane1, plane2);
    // The plane references point into the same array that planes() returns.
    EXPECT_EQ(f->planeRef1(), f->planes() + 1);
    EXPECT_EQ(f->planeRef2(), f->planes() + 2);
    // Swapping through the references swaps what the frame answers; swap
    // back so that each buffer is released as the plane it was made for.
    std::swap(*f->planeRef1(), *f->planeRef2());
    EXPECT_EQ(f->data1(), plane2);
    EXPECT_EQ(f->data2(), plane1);
    std::swap(*f->planeRef1(), *f->planeRef2());
    EXPECT_EQ(f->data1(), plane1);
    giveBack(f);
}

// The setters change their field alone; line sizes and buffers follow with
// setLineSizes and allocFrameBuffers, which then give the pooled layout.
TEST_F(FrameFields, SettersChangeTheFieldAndTheLayoutFollowsOnRequest) {
    // Allocated without a size, the frame starts empty: line size 0 and no buffer, as the checks
    // below show.
    VideoFrame* plain = s_decodedFrameAllocator.allocFrame(zul::ZUL_CF_RGB24);
    auto* f = dynamic_cast<DecodedVideoFrame*>(plain);
    ASSERT_NE(f, nullptr);
    f->setWidth(101);
    f->setHeight(51);
    f->setColorScheme(zul::ZUL_CF_YUV420P);
    EXPECT_EQ(f->width(), 101);
    EXPECT_EQ(f->height(), 51);
    EXPECT_EQ(f->colorScheme(), zul::ZUL_CF_YUV420P);
    EXPECT_EQ(f->lineSize0(), 0);
    EXPECT_EQ(f->data0(), nullptr);

    // Line sizes are computed from the width, height and format just set; planeSizes then reports
    // the buffer sizes that allocFrameBuffers allocates.
    f->setLineSizes();
    int size0 = 0;
    int size1 = 0;
    int size2 = 0;
    f->planeSizes(size0, size1, size2);
    ASSERT_TRUE(f->allocFrameBuffers(size0, size1, size2));
    // A frame built by the sized allocFrame path; the hand-built frame must match it field by
    // field.
    DecodedVideoFrame* reference = pooled(zul::ZUL_CF_YUV420P, 101, 51);
    ASSERT_NE(reference, nullptr);
    EXPECT_EQ(f->lineSize0(), reference->lineSize0());
    EXPECT_EQ(f->lineSize1(), reference->lineSize1());
    EXPECT_EQ(f->lineSize2(), reference->lineSize2());
    EXPECT_EQ(f->bufferSize0(), reference->bufferSize0());
    EXPECT_EQ(f->bufferSize1(), reference->bufferSize1());
    EXPECT_EQ(f->bufferSize2(), reference->bufferSize2());
    giveBack(reference);
    // f is only a cast of plain, so the frame is returned once, through plain.
    VideoFrame::deleteVideoFrame(plain);
}

TEST_F(FramePool, RefusesOversizedPictures) {
    zultest::ScopedLogCapture capture;
    // Width or height above 8192 is refused, and so is a negative width; each refusal logs one
    // error containing "refused", three in all.
    EXPECT_EQ(s_decodedFrameAllocator.allocFrame(zul::ZUL_CF_YUV420P, 8193, 16), nullptr);
    EXPECT_EQ(s_decodedFrameAllocator.allocFrame(zul::ZUL_CF_RGB24, 16, 8193), nullptr);
    EXPECT_EQ(s_decodedFrameAllocator.allocFrame(zul::ZUL_CF_RGB24, -2, 16), nullptr);
    EXPECT_EQ(capture.channel().count("refused", Poco::Message::PRIO_ERROR), 3u) << capture.channel().dump();
    // 8192 itself is accepted.
    DecodedVideoFrame* edge = pooled(zul::ZUL_CF_YUV420P, 8192, 2);
    ASSERT_NE(edge, nullptr);
    giveBack(edge);
}

TEST_F(FramePool, RefusesAFrameReturnedTwice) {
    zultest::ScopedLogCapture capture;
    VideoFrame* f = s_decodedFrameAllocator.allocFrame(zul::ZUL_CF_YUV420P, 16, 16);
    // Kept because the first deleteVideoFrame clears f.
    VideoFrame* copyOfPointer = f;
    VideoFrame::deleteVideoFrame(f);
    VideoFrame::deleteVideoFrame(copyOfPointer);
    EXPECT_TRUE(capture.channel().contains("returned to the pool twice", Poco::Message::PRIO_CRITICAL));
    // The second return is logged and dropped, so the frame sits in the list once.
    EXPECT_EQ(zul::DecodedFrameAllocator::freeFrameCount(), 1);
    // Two holders never get the same frame.
    VideoFrame* a = s_decodedFrameAllocator.allocFrame(zul::ZUL_CF_YUV420P, 16, 16);
    VideoFrame* b = s_decodedFrameAllocator.allocFrame(zul::ZUL_CF_YUV420P, 16, 16);
    // Had the frame been listed twice, a and b would be the same object.
    EXPECT_NE(a, b);
    VideoFrame::deleteVideoFrame(a);
    VideoFrame::deleteVideoFrame(b);
}

struct Compactness {
    zul::ZulColorFormat format;
    int w;
    int ls[3];
    bool compact;
};

void PrintTo(const Compactness& c, std::ostream* os) {
    *os << c.format << "_" << c.w << "_" << c.ls[0] << "_" << c.ls[1] << "_" << c.ls[2];
}

class PlanesCompact : public FrameTest, public ::testing::WithParamInterface<Compactness> {};

// The planes stay null, so the answer comes from the layout alone, not from pixel data.
TEST_P(PlanesCompact, Answers) {
    const Compactness& c = GetParam();
    uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    const int perRow[3] = {1, 1, 1};
    zul::VideoFrameView view(c.format, c.w, 4, planes, c.ls, perRow);
    EXPECT_EQ(view.planesCompact(), c.compact);
}

// Compactness depends on the exact line sizes each format expects: width 1920 is compact with
// 1920/480/480 but not with 1920/960/960, and format 125 at width 100 is compact at 300 but not at
// 320.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PlanesCompact,
    ::testing::Values(Compactness{0, 1920, {1920, 480, 480}, true},
                      Compactness{0, 1920, {1920, 960, 960}, false},
                      Compactness{0, 1366, {1366, 341, 341}, true},
                      Compactness{30, 1920, {1920, 960, 0}, true}, Compactness{125, 100, {300, 0, 0}, true},
                      Compactness{125, 100, {320, 0, 0}, false}, Compactness{160, 100, {100, 100, 100}, true},
                      Compactness{6, 100, {100, 100, 100}, false}, Compactness{147, 100, {400, 0, 0}, false},
                      Compactness{210, 100, {400, 0, 0}, false}));

// Planes of exactly the given sizes, each its own allocation so that a read
// past one is caught by the address sanitizer.
struct SourcePlanes {
    std::vector<uint8_t> plane[3];
    uint8_t* pointers[3] = {nullptr, nullptr, nullptr};
    // Fills stride * rows bytes. i * 31 alone would repeat every 256 bytes, so a row read from a
    // wrong offset could still match; the i / 977 term breaks that period, and the seed separates
    // the planes.
    void make(int p, int stride, int rows, int seed) {
        plane[p].resize(static_cast<size_t>(stride) * rows);
        for (size_t i = 0; i < plane[p].size(); ++i) {
            plane[p][i] = static_cast<uint8_t>((i * 31 + seed * 7 + i / 977) & 0xff);
        }
        pointers[p] = plane[p].data();
    }
};

// Copying a strided source (chroma rows serving two picture rows) must give
// compact planes with every sample in place, also when w mod 4 = 2.
struct StridedCase {
    // Picture size and source strides; the chroma stride may exceed the chroma width (1024 for
    // 960) or equal it (683 for 1366).
    int w, h, lumaStride, chromaStride;
};

class CopyYuv420 : public FrameTest, public ::testing::WithParamInterface<StridedCase> {};

TEST_P(CopyYuv420, CompactsChromaRows) {
    const StridedCase& c = GetParam();
    // Chroma dimensions round up: 1366 x 768 gives 683 x 384, and 101 x 51 gives 51 x 26.
    const int cw = (c.w + 1) / 2;
    const int ch = (c.h + 1) / 2;
    SourcePlanes src;
    src.make(0, c.lumaStride, c.h, 1);
    src.make(1, c.chromaStride, ch, 2);
    src.make(2, c.chromaStride, ch, 3);
    const int ls[3] = {c.lumaStride, c.chromaStride, c.chromaStride};
    const int perRow[3] = {1, 2, 2};
    zul::VideoFrameView view(zul::ZUL_CF_YUV420P, c.w, c.h, src.pointers, ls, perRow);
    // Every case here has a chroma line size other than w / 4, so none counts as compact, not even
    // 683-byte rows at 1366.
    EXPECT_FALSE(view.planesCompact());

    DecodedVideoFrame* f = pooled(zul::ZUL_CF_RGB24, 4, 4); // any frame: copy takes everything over
    ASSERT_TRUE(f->copy(&view));
    EXPECT_EQ(f->colorScheme(), zul::ZUL_CF_YUV420P);
    EXPECT_EQ(f->width(), c.w);
    // The recorded chroma line size is w / 4 (341 for 1366), yet the rows compared below are cw
    // bytes long and cw bytes apart.
    EXPECT_EQ(f->lineSize1(), c.w / 4);
    EXPECT_TRUE(f->planesCompact());
    for (int r = 0; r < c.h; ++r) {
        ASSERT_EQ(0, memcmp(f->data0() + r * c.w, src.pointers[0] + r * c.lumaStride, c.w))
            << "luma row " << r;
    }
    for (int p = 1; p < 3; ++p) {
        for (int r = 0; r < ch; ++r) {
            ASSERT_EQ(0, memcmp(f->planes()[p] + r * cw, src.pointers[p] + r * c.chromaStride, cw))
                << "plane " << p << " row " << r;
        }
    }

    // A second copy from the compact frame moves the same bytes.
    DecodedVideoFrame* g = pooled(zul::ZUL_CF_YUV420P, 2, 2);
    // g was sized 2 x 2; the copy resizes it to the source picture.
    ASSERT_TRUE(g->copy(f));
    EXPECT_EQ(0, memcmp(g->data0(), f->data0(), static_cast<size_t>(c.w) * c.h));
    EXPECT_EQ(0, memcmp(g->data1(), f->data1(), static_cast<size_t>(cw) * ch));
    EXPECT_EQ(0, memcmp(g->data2(), f->data2(), static_cast<size_t>(cw) * ch));
    giveBack(f);
    giveBack(g);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CopyYuv420,
                         ::testing::Values(StridedCase{1920, 1080, 1920, 1024},
                                           StridedCase{1366, 768, 1408, 704},
                                           StridedCase{1366, 768, 1366, 683}, StridedCase{101, 51, 128, 64},
                                           StridedCase{2, 2, 2, 1}));

TEST_F(FrameCopy, CopiesPackedPlanarAndNv12Sources) {
    SourcePlanes src;
    const int w = 37;
    const int h = 9;
    // RGB24 with padded rows.
    src.make(0, 3 * w + 5, h, 4);
    int ls[3] = {3 * w + 5, 0, 0};
    const int perRow[3] = {1, 1, 1};
    zul::VideoFrameView rgb(zul::ZUL_CF_RGB24, w, h, src.pointers, ls, perRow);
    DecodedVideoFrame* f = pooled(zul::ZUL_CF_RGB24, 1, 1);
    ASSERT_TRUE(f->copy(&rgb));
    EXPECT_TRUE(f->planesCompact());
    // Source rows are 3 * 37 + 5 = 116 bytes apart; the compact copy packs 111-byte rows.
    for (int r = 0; r < h; ++r) {
        ASSERT_EQ(0, memcmp(f->data0() + r * 3 * w, src.pointers[0] + r * ls[0], 3 * w));
    }

    // GBRP, three full planes.
    SourcePlanes planar;
    for (int p = 0; p < 3; ++p) {
        planar.make(p, w + 3, h, 10 + p);
    }
    int pls[3] = {w + 3, w + 3, w + 3};
    zul::VideoFrameView gbrp(zul::ZUL_CF_GBRP, w, h, planar.pointers, pls, perRow);
    ASSERT_TRUE(f->copy(&gbrp));
    EXPECT_EQ(f->colorScheme(), zul::ZUL_CF_GBRP);
    for (int p = 0; p < 3; ++p) {
        for (int r = 0; r < h; ++r) {
            ASSERT_EQ(0, memcmp(f->planes()[p] + r * w, planar.pointers[p] + r * pls[p], w));
        }
    }

    // NV12 whose U,V rows each serve two picture rows.
    SourcePlanes nv;
    nv.make(0, w, h, 20);
    // Five chroma rows ((9 + 1) / 2), each holding 19 interleaved pairs (38 bytes) in a 40-byte
    // stride.
    nv.make(1, 2 * 19 + 2, 5, 21);
    int nls[3] = {w, 40, 0};
    const int nvPerRow[3] = {1, 2, 1};
    zul::VideoFrameView nv12(zul::ZUL_CF_NV12, w, h, nv.pointers, nls, nvPerRow);
    ASSERT_TRUE(f->copy(&nv12));
    EXPECT_TRUE(f->planesCompact());
    for (int r = 0; r < 5; ++r) {
        // The compact copy stores the 38-byte rows back to back.
        ASSERT_EQ(0, memcmp(f->data1() + r * 38, nv.pointers[1] + r * 40, 38));
    }
    giveBack(f);
}

TEST_F(FrameCopy, RefusesWhatItCannotCopyAndLeavesAnEmptyFrame) {
    zultest::ScopedLogCapture capture;
    SourcePlanes src;
    src.make(0, 64, 8, 1);
    src.make(1, 64, 4, 2);
    int ls[3] = {64, 64, 0};
    const int perRow[3] = {1, 2, 1};
    DecodedVideoFrame* f = pooled(zul::ZUL_CF_YUV420P, 64, 8);

    zul::VideoFrameView nv21(zul::ZUL_CF_NV21, 64, 8, src.pointers, ls, perRow);
    // The log names the format by its number, 31.
    EXPECT_FALSE(f->copy(&nv21));
    EXPECT_TRUE(
        capture.channel().contains("Unsupported colorscheme in copy 31", Poco::Message::PRIO_CRITICAL));
    // A refused copy leaves the frame with width and height 0.
    EXPECT_EQ(f->width(), 0);
    EXPECT_EQ(f->height(), 0);

    // Rows shorter than the picture would make the copy read past them.
    int shortRows[3] = {40, 0, 0};
    zul::VideoFrameView rgb(zul::ZUL_CF_RGB24, 64, 8, src.pointers, shortRows, perRow);
    EXPECT_FALSE(f->copy(&rgb));
    EXPECT_EQ(f->width(), 0);

    // The packed 10-bit format has a defined layout and is copied.
    zul::VideoFrameView packed(zul::ZUL_CF_PACKED_RGB10, 16, 8, src.pointers, ls, perRow);
    EXPECT_TRUE(f->copy(&packed));
    // 16 pixels give a 64-byte row, copied byte for byte over all 8 rows.
    EXPECT_EQ(f->lineSize0(), 64);
    EXPECT_EQ(0, memcmp(f->data0(), src.pointers[0], 64 * 8));
    giveBack(f);
}

TEST_F(FrameLog, DumpsPlanesAndFlagsAnEmptyFrame) {
    zultest::ScopedLogCapture capture;
    VideoFrame* empty = s_decodedFrameAllocator.allocFrame(zul::ZUL_CF_YUV420P);
    // An empty frame logs its size line and a critical warning, but no per-plane lines.
    empty->logFrame();
    EXPECT_TRUE(capture.channel().contains("Frame size 0x0, colorformat YUV420p, @ 0x"));
    EXPECT_TRUE(capture.channel().contains("Frame not properly initialized", Poco::Message::PRIO_CRITICAL));
    EXPECT_EQ(capture.channel().count("Frame linesize"), 0u);
    VideoFrame::deleteVideoFrame(empty);

    capture.channel().clear();
    VideoFrame* f = s_decodedFrameAllocator.allocFrame(zul::ZUL_CF_RGB24, 10, 4);
    f->logFrame();
    // For 10 x 4 RGB24, plane 0 has 30-byte lines (3 * 10) and size 120 (30 * 4); one line is
    // logged for each of the three plane slots.
    EXPECT_TRUE(capture.channel().contains("Frame linesize 0 30, 24 bits per pixel, @ 0x"));
    EXPECT_TRUE(capture.channel().contains(", size 120"));
    EXPECT_EQ(capture.channel().count("Frame linesize"), 3u);
    VideoFrame::deleteVideoFrame(f);
}

struct EmptyFrameLog {
    const char* label;
    bool decoderSwitch;
    // Lowest priority the capture keeps.
    int level;
    std::vector<zultest::CapturedLine> expected; // the address left out of the size line
};

void PrintTo(const EmptyFrameLog& c, std::ostream* os) {
    *os << c.label;
}

class EmptyFrameLogTest : public FrameTest, public ::testing::WithParamInterface<EmptyFrameLog> {};

// An empty frame is reported at critical level (information with the
// DECODER switch) even when no dump is wanted; the size line only comes
// with the dump.
TEST_P(EmptyFrameLogTest, ReportsTheEmptyFrame) {
    const EmptyFrameLog& c = GetParam();
    zultest::ScopedLogCapture capture(c.level);
    if (c.decoderSwitch) {
        // Replaces every switch with DECODER alone; TearDown puts the previous switches back.
        zul::ZulLogger::m_featureDebug.store(zul::ZUL_COMP_DECODER);
    }
    VideoFrame* empty = s_decodedFrameAllocator.allocFrame(zul::ZUL_CF_YUV420P);
    empty->logFrame();
    VideoFrame::deleteVideoFrame(empty);
    std::vector<zultest::CapturedLine> lines = capture.channel().lines();
    for (zultest::CapturedLine& line : lines) {
        // The address differs on each run, so it is cut off; lines without it get npos from find,
        // and substr keeps them whole.
        line.text = line.text.substr(0, line.text.find(", @ 0x"));
    }
    ASSERT_EQ(lines.size(), c.expected.size()) << capture.channel().dump();
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].text, c.expected[i].text);
        EXPECT_EQ(lines[i].priority, c.expected[i].priority) << lines[i].text;
    }
}

constexpr int kCritical = Poco::Message::PRIO_CRITICAL;
constexpr int kInformation = Poco::Message::PRIO_INFORMATION;
constexpr int kDebug = Poco::Message::PRIO_DEBUG;

// With the DECODER switch both lines carry the prefix and come at information level, the warning
// included. The name generator gives each case its label.
INSTANTIATE_TEST_SUITE_P(
    Levels, EmptyFrameLogTest,
    ::testing::Values(
        EmptyFrameLog{"debug_off", false, kInformation, {{kCritical, "Frame not properly initialized"}}},
        EmptyFrameLog{
            "errors_only", false, Poco::Message::PRIO_ERROR, {{kCritical, "Frame not properly initialized"}}},
        EmptyFrameLog{
            "debug_on",
            false,
            kDebug,
            {{kDebug, "Frame size 0x0, colorformat YUV420p"}, {kCritical, "Frame not properly initialized"}}},
        EmptyFrameLog{"switch_on",
                      true,
                      kInformation,
                      {{kInformation, "DECODER:Frame size 0x0, colorformat YUV420p"},
                       {kInformation, "DECODER:Frame not properly initialized"}}}),
    [](const ::testing::TestParamInfo<EmptyFrameLog>& info) { return std::string(info.param.label); });

// Decoder and colour threads take and return frames at the same time; no
// frame may ever be held by two of them.
TEST_F(FramePool, ConcurrentHoldersNeverShareAFrame) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::atomic<bool> shared{false};
    auto worker = [&](int seed) {
        for (int i = 0; i < kRounds; ++i) {
            // Every third round asks for RGB24, so threads mix formats on one list; widths cycle
            // from 16 to 24 to make reused buffers grow.
            const zul::ZulColorFormat format = (i + seed) % 3 == 0 ? zul::ZUL_CF_RGB24 : zul::ZUL_CF_YUV420P;
            VideoFrame* f = s_decodedFrameAllocator.allocFrame(format, 16 + (i % 5) * 2, 8);
            // A failed assertion returns from the lambda only, ending that thread's rounds.
            ASSERT_NE(f, nullptr);
            // Stamp the frame; another holder would overwrite the stamp.
            const uint8_t mark = static_cast<uint8_t>(seed * 50 + i);
            f->data0()[0] = mark;
            // Yielding widens the window in which a second holder could overwrite the stamp.
            std::this_thread::yield();
            if (f->data0()[0] != mark) {
                shared = true;
            }
            VideoFrame::deleteVideoFrame(f);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(worker, t);
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_FALSE(shared);
    // Each thread holds one frame at a time, so the pool must not grow past 2 * kThreads free
    // frames.
    EXPECT_LE(zul::DecodedFrameAllocator::freeFrameCount(), 2 * kThreads);
}

} // namespace
