/*
 * Implements the frame types and the shared pool of decoded frames. DecodedVideoFrame owns up to
 * three plane buffers sized from its format and dimensions, and copy turns any VideoFrame into its
 * compact layout. VideoFrameView only borrows plane pointers, which lets a library picture go
 * through that copy. DecodedFrameAllocator hands out frames from one free list guarded by
 * s_freeListDecodedFramesMutex: it reuses a frame of the same colour format, grows its buffers,
 * and takes returned frames back into the list instead of deleting them. deleteVideoFrame sends
 * any frame back to the allocator that made it.
 */
#include "common/video/VideoFrame.h"

#include "common/core/ZulUtils.h"
#include "common/video/VideoLog.h"

#include <new>

#include <sys/mman.h>

namespace zul {

// The free list is linked through VideoFrame::next and is read or changed only while
// s_freeListDecodedFramesMutex is held.
DecodedFrameAllocator s_decodedFrameAllocator;
VideoFrame* s_freeListDecodedFrames = nullptr;
ZulMutex s_freeListDecodedFramesMutex;

namespace {

// Plane buffers start on a cache line: the colour converter writes a large
// picture with streaming stores, which need aligned rows. A buffer of a
// megabyte or more is made of whole huge pages and asks the kernel for
// huge pages: the first picture of a stream touches all of it at once, and
// faulting it in 4 KiB at a time costs more than decoding that picture; the
// decoder and the converter also run through it with fewer TLB misses.
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kHugePlaneMinimum = size_t{1} << 20;

// The alignment is computed again from the byte count when a buffer is freed. Callers must
// therefore pass the same count they allocated with, or the aligned delete would not match the
// aligned new.
std::align_val_t planeAlignment(size_t bytes) {
    return std::align_val_t{bytes >= kHugePlaneMinimum ? kHugePage : 64};
}

uint8_t* allocPlaneBuffer(size_t bytes) {
    if (bytes < kHugePlaneMinimum) {
        return static_cast<uint8_t*>(::operator new[](bytes, planeAlignment(bytes), std::nothrow));
    }
    // The request is rounded up to whole 2 MiB pages. For example, 3,000,000 bytes becomes
    // 4,194,304.
    const size_t whole = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    auto* buffer = static_cast<uint8_t*>(::operator new[](whole, planeAlignment(bytes), std::nothrow));
#ifdef MADV_HUGEPAGE
    if (buffer != nullptr) {
        // Only advice: without huge pages the buffer works as it is.
        madvise(buffer, whole, MADV_HUGEPAGE);
    }
#endif
    return buffer;
}

// The alignment comes from bytes, as in allocPlaneBuffer. The rounded-up size does not matter here
// because no size is passed to delete.
void freePlaneBuffer(uint8_t* buffer, size_t bytes) {
    if (buffer != nullptr) {
        ::operator delete[](buffer, planeAlignment(bytes));
    }
}

bool sizeAllowed(int width, int height) {
    return width >= 0 && height >= 0 && width <= ZUL_MAX_PICTURE_DIMENSION &&
           height <= ZUL_MAX_PICTURE_DIMENSION;
}

std::string sizeText(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// Stored-row distance of a subsampled chroma plane of a frame that is not in
// the pooled layout: a stored row that serves two picture rows is one
// chroma row; a plane described over the full height (one picture row per
// stored row) holds one chroma row in two stored rows.
int describedChromaStride(int lineSize, int linesPerRow) {
    if (lineSize <= 0 || linesPerRow <= 0) {
        return 0;
    }
    // For example, a line size of 960 described with 2 rows per stored row gives 960, and the same
    // plane described with 1 row per stored row gives 1920.
    return linesPerRow >= 2 ? lineSize : 2 * lineSize;
}

// Copies rows of rowBytes bytes; false when the source rows are shorter than
// that or the source plane is missing.
bool copyRows(uint8_t* dest, int destSize, const uint8_t* src, int srcStride, int rowBytes, int rows) {
    // Copying zero rows or zero-byte rows counts as success, even when the planes are null.
    if (rows <= 0 || rowBytes <= 0) {
        return true;
    }
    // The product is formed in long long so that a large row length times a row count cannot
    // overflow int before it is compared with destSize.
    if (src == nullptr || dest == nullptr || srcStride < rowBytes ||
        static_cast<long long>(rowBytes) * rows > destSize) {
        return false;
    }
    // When rows have no padding, the source is one block and a single copy is enough.
    if (srcStride == rowBytes) {
        return memcpy_s(dest, destSize, src, static_cast<size_t>(rowBytes) * rows) != nullptr;
    }
    for (int r = 0; r < rows; ++r) {
        // A null result from memcpy_s is treated as failure. Each row's size was already checked
        // against destSize as part of the total.
        if (memcpy_s(dest, rowBytes, src, rowBytes) == nullptr) {
            return false;
        }
        dest += rowBytes;
        src += srcStride;
    }
    return true;
}

} // namespace

int chromaRowStride(VideoFrame* frame) {
    if (frame == nullptr) {
        return 0;
    }
    const ZulColorFormat format = frame->colorScheme();
    if (format != ZUL_CF_YUV420P && format != ZUL_CF_NV12) {
        return 0;
    }
    // A compact frame's chroma rows are exactly one chroma width long, doubled for NV12, whose
    // single chroma plane holds interleaved pairs.
    if (frame->planesCompact()) {
        const int cw = chromaWidth420(frame->width());
        return format == ZUL_CF_NV12 ? 2 * cw : cw;
    }
    return describedChromaStride(frame->lineSize1(), frame->linesPerRow1());
}

// ---------------------------------------------------------------- VideoFrame

bool VideoFrame::planesCompact() {
    const int w = width();
    switch (colorScheme()) {
    case ZUL_CF_RGB24:
        return lineSize0() == 3 * w && lineSize1() == 0 && lineSize2() == 0;
    case ZUL_CF_GBRP:
        return lineSize0() == w && lineSize1() == w && lineSize2() == w;
    case ZUL_CF_YUV420P:
        // The values compared are the line sizes setLineSizes writes for the pooled layout, not
        // chroma byte strides; chromaRowStride and copyPlanar work out the real chroma row
        // distance themselves.
        return lineSize0() == w && lineSize1() == w / 4 && lineSize2() == w / 4;
    case ZUL_CF_NV12:
        return lineSize0() == w && lineSize1() == w / 2 && lineSize2() == 0;
    default:
        return false;
    }
}

void VideoFrame::logFrame() {
    const bool dump = decoderLogOn(VideoLogLevel::Debug);
    const int w = width();
    const int h = height();
    if (dump) {
        decoderLog(VideoLogLevel::Debug, "Frame size " + sizeText(w, h) + ", colorformat " +
                                             colorFormatToString(colorScheme(), false) + ", @ " +
                                             ADDRTOSTD(this));
    }
    // An empty frame is reported whether or not the dump is wanted.
    if (w == 0) {
        decoderLog(VideoLogLevel::Critical, "Frame not properly initialized");
        return;
    }
    if (!dump) {
        return;
    }
    // This loop divides by w, which is why the zero-width case has already returned above.
    for (int p = 0; p < 3; ++p) {
        const int ls = p == 0 ? lineSize0() : (p == 1 ? lineSize1() : lineSize2());
        const uint8_t* plane = planes()[p];
        const long long size = static_cast<long long>(h) * ls;
        decoderLog(VideoLogLevel::Debug,
                   "Frame linesize " + std::to_string(p) + " " + std::to_string(ls) + ", " +
                       std::to_string(ls * 8 / w) + " bits per pixel, @ " + ADDRTOSTD(plane) + " -> " +
                       ADDRTOSTD(static_cast<const void*>(plane + size)) + ", size " + std::to_string(size));
    }
}

void VideoFrame::deleteVideoFrame(VideoFrame*& frame) {
    if (frame == nullptr) {
        return;
    }
    // The frame goes back to whichever allocator made it. The caller's pointer ends up null on
    // both paths.
    VideoFrameAllocator* owner = frame->allocator;
    if (owner == nullptr) {
        ZulLogger::critical("Frame " + ADDRTOSTD(frame) + " without allocator, not returned");
        frame = nullptr;
        return;
    }
    owner->freeFrame(frame);
    frame = nullptr;
}

// --------------------------------------------------------- DecodedVideoFrame

DecodedVideoFrame::DecodedVideoFrame(VideoFrameAllocator* owner, ZulColorFormat format)
    : PlaneTableFrame(format) {
    // Recording the owner lets deleteVideoFrame return this frame to this allocator.
    allocator = owner;
}

// Each buffer is freed with the size recorded when it was allocated, so the aligned delete matches
// the aligned new.
DecodedVideoFrame::~DecodedVideoFrame() {
    for (int p = 0; p < 3; ++p) {
        freePlaneBuffer(m_plane[p], static_cast<size_t>(m_bufferSize[p]));
        m_plane[p] = nullptr;
    }
}

void DecodedVideoFrame::setLineSizes() {
    const int w = m_width;
    switch (m_colorScheme) {
    case ZUL_CF_YUV420P:
        m_lineSize[0] = w;
        m_lineSize[1] = w / 4;
        m_lineSize[2] = w / 4;
        break;
    case ZUL_CF_YUV444P:
    case ZUL_CF_GBRP:
        m_lineSize[0] = m_lineSize[1] = m_lineSize[2] = w;
        break;
    case ZUL_CF_NV12:
        m_lineSize[0] = w;
        m_lineSize[1] = w / 2;
        m_lineSize[2] = 0;
        break;
    case ZUL_CF_RGB24:
        m_lineSize[0] = 3 * w;
        m_lineSize[1] = m_lineSize[2] = 0;
        break;
    case ZUL_CF_RGBA:
    case ZUL_CF_PACKED_RGB10:
        m_lineSize[0] = 4 * w;
        m_lineSize[1] = m_lineSize[2] = 0;
        break;
    // Other formats keep whatever line sizes they had before.
    default:
        break;
    }
}

// For formats other than YUV420P and NV12, each plane is line size × height, so a plane whose line
// size is 0 needs no buffer.
void DecodedVideoFrame::planeSizes(int& size0, int& size1, int& size2) {
    const int w = m_width;
    const int h = m_height;
    // The chroma planes of the subsampled formats hold whole rounded-up
    // chroma rows, so widths with w mod 4 = 2 (1366) and odd sizes fit.
    const int chroma = chromaWidth420(w) * chromaHeight420(h);
    switch (m_colorScheme) {
    case ZUL_CF_YUV420P:
        size0 = w * h;
        size1 = size2 = chroma;
        break;
    case ZUL_CF_NV12:
        size0 = w * h;
        size1 = 2 * chroma;
        size2 = 0;
        break;
    default:
        size0 = m_lineSize[0] * h;
        size1 = m_lineSize[1] * h;
        size2 = m_lineSize[2] * h;
        break;
    }
}

// Buffers only grow: a buffer already large enough is kept, so a smaller picture reuses the larger
// one.
bool DecodedVideoFrame::growPlane(int plane, int size) {
    if (size < 0) {
        return false;
    }
    if (m_plane[plane] != nullptr && m_bufferSize[plane] >= size) {
        return true;
    }
    // Contents need not survive growth, so no copy of the old buffer.
    uint8_t* buffer = allocPlaneBuffer(static_cast<size_t>(size) + 32);
    // Each buffer gets 32 bytes beyond the requested size, and the recorded size includes them.
    // For example, a request of 100 allocates 132 and records 132, so a later request of 132
    // reuses that buffer.
    if (buffer == nullptr) {
        ZulLogger::error("Can't allocate frame buffer of " + std::to_string(size + 32) + " bytes");
        return false;
    }
    // The old buffer is freed only after the new one exists, so a failed allocation leaves the
    // frame's previous buffer in place.
    freePlaneBuffer(m_plane[plane], static_cast<size_t>(m_bufferSize[plane]));
    m_plane[plane] = buffer;
    m_bufferSize[plane] = size + 32;
    return true;
}

bool DecodedVideoFrame::allocFrameBuffers(int size0, int size1, int size2) {
    bool ok = growPlane(0, size0);
    // Each growPlane call runs even after an earlier one failed, because the call comes before &&
    // ok. Planes of size 0 are left as they are.
    if (size1 != 0) {
        ok = growPlane(1, size1) && ok;
    }
    if (size2 != 0) {
        ok = growPlane(2, size2) && ok;
    }
    return ok;
}

bool DecodedVideoFrame::allocPlanes() {
    int size0 = 0;
    int size1 = 0;
    int size2 = 0;
    planeSizes(size0, size1, size2);
    return allocFrameBuffers(size0, size1, size2);
}

bool DecodedVideoFrame::setFormatAndSize(ZulColorFormat format, int width, int height) {
    m_colorScheme = format;
    m_width = width;
    m_height = height;
    setLineSizes();
    return allocPlanes();
}

// Only the dimensions are cleared; the format and the buffers stay, ready to be reused.
void DecodedVideoFrame::makeEmpty() {
    m_width = 0;
    m_height = 0;
    setLineSizes();
}

bool DecodedVideoFrame::copy(VideoFrame* source) {
    if (source == nullptr) {
        return false;
    }
    // The frame takes on the source's format and size before anything is checked. Any refusal
    // below then empties it, so a stale picture is never left looking valid.
    m_colorScheme = source->colorScheme();
    m_width = source->width();
    m_height = source->height();
    if (!sizeAllowed(m_width, m_height)) {
        ZulLogger::error("Picture size " + sizeText(m_width, m_height) + " refused in copy");
        makeEmpty();
        return false;
    }
    setLineSizes();
    bool ok = false;
    switch (m_colorScheme) {
    case ZUL_CF_RGB24:
    case ZUL_CF_RGBA:
    case ZUL_CF_PACKED_RGB10:
        ok = copyPacked(source);
        break;
    case ZUL_CF_YUV420P:
    case ZUL_CF_YUV444P:
    case ZUL_CF_GBRP:
        ok = copyPlanar(source);
        break;
    case ZUL_CF_NV12:
        ok = copyNV(source);
        break;
    default:
        decoderLog(VideoLogLevel::Critical,
                   "Unsupported colorscheme in copy " + std::to_string(m_colorScheme));
        // An empty frame draws nothing, where stale buffers would draw an
        // older picture or garbage.
        makeEmpty();
        return false;
    }
    if (!ok) {
        ZulLogger::error("Copy of a " + sizeText(m_width, m_height) + " " +
                         colorFormatToString(m_colorScheme, false) + " frame failed");
        makeEmpty();
    }
    return ok;
}

bool DecodedVideoFrame::copyPacked(VideoFrame* source) {
    // The row length comes from this frame's own line size (3 or 4 bytes per pixel), while the
    // source may have longer, padded rows.
    const int rowBytes = m_lineSize[0];
    if (!growPlane(0, rowBytes * m_height)) {
        return false;
    }
    return copyRows(m_plane[0], m_bufferSize[0], source->data0(), source->lineSize0(), rowBytes, m_height);
}

bool DecodedVideoFrame::copyPlanar(VideoFrame* source) {
    if (!allocPlanes()) {
        return false;
    }
    const bool subsampled = m_colorScheme == ZUL_CF_YUV420P;
    const bool compactSource = source->planesCompact();
    const int lineSizes[3] = {source->lineSize0(), source->lineSize1(), source->lineSize2()};
    const int linesPerRow[3] = {source->linesPerRow0(), source->linesPerRow1(), source->linesPerRow2()};
    for (int p = 0; p < 3; ++p) {
        int rowBytes = m_width;
        int rows = m_height;
        int stride = lineSizes[p];
        // A YUV420P chroma plane copies chromaWidth420 bytes per row over chromaHeight420 rows. A
        // compact source is read with rows exactly that long; any other source uses the stride
        // derived from its description.
        if (subsampled && p > 0) {
            rowBytes = chromaWidth420(m_width);
            rows = chromaHeight420(m_height);
            stride = compactSource ? rowBytes : describedChromaStride(lineSizes[p], linesPerRow[p]);
        }
        if (!copyRows(m_plane[p], m_bufferSize[p], source->planes()[p], stride, rowBytes, rows)) {
            return false;
        }
    }
    return true;
}

bool DecodedVideoFrame::copyNV(VideoFrame* source) {
    if (!allocPlanes()) {
        return false;
    }
    if (!copyRows(m_plane[0], m_bufferSize[0], source->data0(), source->lineSize0(), m_width, m_height)) {
        return false;
    }
    // NV12 chroma rows hold U and V interleaved, so a chroma row is twice the chroma width.
    const int rowBytes = 2 * chromaWidth420(m_width);
    const int stride = source->planesCompact()
                           ? rowBytes
                           : describedChromaStride(source->lineSize1(), source->linesPerRow1());
    return copyRows(m_plane[1], m_bufferSize[1], source->data1(), stride, rowBytes,
                    chromaHeight420(m_height));
}

// ------------------------------------------------------------ VideoFrameView

VideoFrameView::VideoFrameView(ZulColorFormat format, int w, int h, uint8_t* const planePointers[3],
                               const int lineSizes[3], const int linesPerRow[3])
    : PlaneTableFrame(format) {
    // The plane pointers are borrowed, not owned: their buffers must outlive the view, and nothing
    // here frees them.
    m_width = w;
    m_height = h;
    for (int p = 0; p < 3; ++p) {
        m_plane[p] = planePointers[p];
        m_lineSize[p] = lineSizes[p];
        m_linesPerRow[p] = linesPerRow[p];
    }
}

// ----------------------------------------------------- DecodedFrameAllocator

VideoFrame* DecodedFrameAllocator::allocFrame(ZulColorFormat format) {
    // The new frame has no plane buffers yet; setFormatAndSize provides them.
    DecodedVideoFrame* frame = new (std::nothrow) DecodedVideoFrame(this, format);
    if (frame == nullptr) {
        ZulLogger::error("Can't allocate a video frame");
    }
    return frame;
}

// A size of zero passes this check; only negative values and sizes above ZUL_MAX_PICTURE_DIMENSION
// are refused.
VideoFrame* DecodedFrameAllocator::allocFrame(ZulColorFormat format, int width, int height) {
    if (!sizeAllowed(width, height)) {
        ZulLogger::error("Picture size " + sizeText(width, height) + " refused, at most " +
                         sizeText(ZUL_MAX_PICTURE_DIMENSION, ZUL_MAX_PICTURE_DIMENSION));
        return nullptr;
    }
    DecodedVideoFrame* frame = nullptr;
    {
        ZulScopedLock lock(&s_freeListDecodedFramesMutex);
        // The search takes the first free frame with the same colour format, whatever its buffer
        // sizes, and unlinks it through the pointer to the link that points at it.
        VideoFrame** link = &s_freeListDecodedFrames;
        while (*link != nullptr) {
            if ((*link)->colorScheme() == format) {
                VideoFrame* found = *link;
                *link = found->next;
                // Clearing next matters because freeFrame reads a non-null next as a sign that the
                // frame is already in the list.
                found->next = nullptr;
                // Only this allocator's own frames enter the list.
                frame = static_cast<DecodedVideoFrame*>(found);
                break;
            }
            link = &(*link)->next;
        }
    }
    if (frame == nullptr) {
        frame = static_cast<DecodedVideoFrame*>(allocFrame(format));
        if (frame == nullptr) {
            return nullptr;
        }
    }
    if (!frame->setFormatAndSize(format, width, height)) {
        ZulLogger::error("Can't allocate a " + sizeText(width, height) + " " +
                         colorFormatToString(format, false) + " frame");
        // A frame whose buffers could not grow goes back to the free list rather than being
        // deleted.
        VideoFrame* back = frame;
        freeFrame(back);
        return nullptr;
    }
    return frame;
}

void DecodedFrameAllocator::freeFrame(VideoFrame*& frame) {
    if (frame == nullptr) {
        return;
    }
    // The caller's pointer is cleared before any check, so it never points at a frame the pool may
    // hand out again.
    VideoFrame* returned = frame;
    frame = nullptr;
    // Frames from another allocator, or of another type, are logged and left untouched.
    if (returned->allocator != this || dynamic_cast<DecodedVideoFrame*>(returned) == nullptr) {
        ZulLogger::critical("Frame " + ADDRTOSTD(returned) + " does not belong to the decoded-frame pool");
        return;
    }
    ZulScopedLock lock(&s_freeListDecodedFramesMutex);
    // A frame returned twice would make a cycle in the list and later be
    // handed to two holders at once.
    bool inList = returned->next != nullptr;
    // A non-null next already proves membership for every listed frame except the tail, so this
    // scan is needed to catch the tail or a repeated return.
    for (VideoFrame* f = s_freeListDecodedFrames; f != nullptr && !inList; f = f->next) {
        inList = f == returned;
    }
    if (inList) {
        ZulLogger::critical("Frame " + ADDRTOSTD(returned) + " returned to the pool twice");
        return;
    }
    // Returned frames are pushed at the head and never deleted here, so the next allocFrame call
    // finds the most recently returned frame of a format first.
    returned->next = s_freeListDecodedFrames;
    s_freeListDecodedFrames = returned;
}

// Counts by walking the whole list under the lock, so the cost grows with the number of free
// frames.
int DecodedFrameAllocator::freeFrameCount() {
    ZulScopedLock lock(&s_freeListDecodedFramesMutex);
    int count = 0;
    for (VideoFrame* f = s_freeListDecodedFrames; f != nullptr; f = f->next) {
        ++count;
    }
    return count;
}

} // namespace zul
