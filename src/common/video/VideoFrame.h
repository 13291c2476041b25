// Pictures of up to three planes as they travel from a decoder back-end
// through the decoder and colour-conversion threads to a drawing surface,
// the allocators they go back to, and the process-wide pool of decoded
// frames.
//
// A frame has exactly one holder at a time; every holder ends with
// VideoFrame::deleteVideoFrame, never with delete.
#pragma once

#include "common/core/ZulMutex.h"
#include "common/video/ZulColorFormat.h"

#include <cstdint>

namespace zul {

class VideoFrameAllocator;

// Pictures wider or taller than this are refused: the sizes come from the
// stream, and pooled buffers never shrink.
constexpr int ZUL_MAX_PICTURE_DIMENSION = 8192;

// Bytes in one stored row, and stored rows, of a compact 4:2:0 chroma plane.
inline int chromaWidth420(int width) {
    return (width + 1) / 2;
}
inline int chromaHeight420(int height) {
    return (height + 1) / 2;
}

class VideoFrame {
public:
    virtual ~VideoFrame() = default;

    virtual uint8_t* data0() = 0;
    virtual uint8_t* data1() = 0;
    virtual uint8_t* data2() = 0;
    virtual int width() = 0;
    virtual int height() = 0;
    virtual int lineSize0() = 0;
    virtual int lineSize1() = 0;
    virtual int lineSize2() = 0;
    virtual ZulColorFormat colorScheme() = 0;
    // How many picture rows one stored row of the plane serves.
    virtual int linesPerRow0() = 0;
    virtual int linesPerRow1() = 0;
    virtual int linesPerRow2() = 0;
    // An array whose first three entries are the plane pointers.
    virtual uint8_t** planes() = 0;

    // True when the line sizes are exactly those of the pooled layout for
    // the format, and the format is RGB24, GBRP, YUV420p or NV12.
    bool planesCompact();
    // Diagnostic dump of size, format and planes.
    void logFrame();

    // Hands the frame back to its allocator and nulls the caller's pointer;
    // nothing for null.
    static void deleteVideoFrame(VideoFrame*& frame);

    VideoFrameAllocator* allocator = nullptr;
    // Link in an allocator's free list; null while the frame is in use.
    VideoFrame* next = nullptr;
};

class VideoFrameAllocator {
public:
    virtual ~VideoFrameAllocator() = default;
    // A frame of that format without buffers, 0 x 0.
    virtual VideoFrame* allocFrame(ZulColorFormat format) = 0;
    // Takes the frame back and nulls the caller's pointer.
    virtual void freeFrame(VideoFrame*& frame) = 0;
    // A frame sized for a width x height picture (contents undefined), or
    // null when the size is refused or memory is short; callers skip a null
    // frame.
    virtual VideoFrame* allocFrame(ZulColorFormat format, int width, int height) = 0;
};

// A frame that keeps its own table of plane pointers and geometry: the base
// of the pooled frame and of views over planes someone else owns.
class PlaneTableFrame : public VideoFrame {
public:
    uint8_t* data0() override { return m_plane[0]; }
    uint8_t* data1() override { return m_plane[1]; }
    uint8_t* data2() override { return m_plane[2]; }
    int width() override { return m_width; }
    int height() override { return m_height; }
    int lineSize0() override { return m_lineSize[0]; }
    int lineSize1() override { return m_lineSize[1]; }
    int lineSize2() override { return m_lineSize[2]; }
    ZulColorFormat colorScheme() override { return m_colorScheme; }
    int linesPerRow0() override { return m_linesPerRow[0]; }
    int linesPerRow1() override { return m_linesPerRow[1]; }
    int linesPerRow2() override { return m_linesPerRow[2]; }
    uint8_t** planes() override { return m_plane; }

protected:
    explicit PlaneTableFrame(ZulColorFormat format) : m_colorScheme(format) {}

    uint8_t* m_plane[3] = {nullptr, nullptr, nullptr};
    int m_lineSize[3] = {0, 0, 0};
    int m_linesPerRow[3] = {1, 1, 1};
    int m_width = 0;
    int m_height = 0;
    ZulColorFormat m_colorScheme;
};

// The frame with its own heap buffers. Layout by format (w = width):
//   YUV420p  line sizes w, w/4, w/4: chroma is stored compact, (w+1)/2 bytes
//            per row and (h+1)/2 rows, and described over the full height;
//   YUV444p, GBRP  w, w, w;   NV12  w, w/2, 0 (U,V rows of 2*((w+1)/2) bytes);
//   RGB24  3w;   RGBA and packed 10-bit RGB  4w.
// Buffers start on a 64-byte boundary (buffers of 1 MiB and more are whole
// huge pages, asked for as such), carry 32 bytes of slack and never shrink.
class DecodedVideoFrame : public PlaneTableFrame {
public:
    DecodedVideoFrame(VideoFrameAllocator* owner, ZulColorFormat format);
    ~DecodedVideoFrame() override;
    DecodedVideoFrame(const DecodedVideoFrame&) = delete;
    DecodedVideoFrame& operator=(const DecodedVideoFrame&) = delete;

    virtual uint8_t** planeRef1() { return &m_plane[1]; }
    virtual uint8_t** planeRef2() { return &m_plane[2]; }
    virtual int bufferSize0() { return m_bufferSize[0]; }
    virtual int bufferSize1() { return m_bufferSize[1]; }
    virtual int bufferSize2() { return m_bufferSize[2]; }
    virtual int* bufferSizeRef0() { return &m_bufferSize[0]; }
    virtual int* bufferSizeRef1() { return &m_bufferSize[1]; }
    virtual int* bufferSizeRef2() { return &m_bufferSize[2]; }
    // The setters change the field alone: line sizes and buffers follow only
    // with setLineSizes and allocFrameBuffers (setFormatAndSize does all).
    virtual void setWidth(int width) { m_width = width; }
    virtual void setHeight(int height) { m_height = height; }
    virtual int* widthRef() { return &m_width; }
    virtual int* heightRef() { return &m_height; }
    virtual void setColorScheme(ZulColorFormat format) { m_colorScheme = format; }

    // Line sizes from the width and the format (any other format keeps
    // them).
    void setLineSizes();
    // Bytes each plane needs for the current format and size (0 for a plane
    // the format does not use).
    void planeSizes(int& size0, int& size1, int& size2);
    // Grows the buffers to at least the given sizes (plane 0 always, planes
    // 1 and 2 only for a non-zero size). False, and the buffer left as it
    // was, when memory is short.
    bool allocFrameBuffers(int size0, int size1, int size2);
    // Takes the format and size, with their line sizes, and grows the
    // buffers to fit them. False when memory is short.
    bool setFormatAndSize(ZulColorFormat format, int width, int height);
    // Makes this frame a compact deep copy of any frame. False, and the
    // frame left empty (0 x 0), for a format that cannot be copied, a source
    // whose rows are shorter than the picture, or short memory.
    bool copy(VideoFrame* source);

private:
    bool copyPacked(VideoFrame* source);
    bool copyPlanar(VideoFrame* source);
    bool copyNV(VideoFrame* source);
    bool growPlane(int plane, int size);
    bool allocPlanes();
    void makeEmpty();

    int m_bufferSize[3] = {0, 0, 0};
};

// A frame over planes that someone else owns (a decoder library's output
// buffers), for copying them into a pooled frame. It has no allocator:
// it lives on the stack of the code that made it and is never handed on.
class VideoFrameView : public PlaneTableFrame {
public:
    VideoFrameView(ZulColorFormat format, int width, int height, uint8_t* const planePointers[3],
                   const int lineSizes[3], const int linesPerRow[3]);
};

// The pool of decoded frames: a last-in first-out free list of frames that
// are reused by format and never destroyed while the process runs.
class DecodedFrameAllocator : public VideoFrameAllocator {
public:
    VideoFrame* allocFrame(ZulColorFormat format) override;
    void freeFrame(VideoFrame*& frame) override;
    VideoFrame* allocFrame(ZulColorFormat format, int width, int height) override;

    // Frames waiting in the free list (diagnostics and tests).
    static int freeFrameCount();
};

extern DecodedFrameAllocator s_decodedFrameAllocator;
// Head of the pool, linked through each frame's next.
extern VideoFrame* s_freeListDecodedFrames;
// Guards s_freeListDecodedFrames, held only for the list operation.
extern ZulMutex s_freeListDecodedFramesMutex;

// Physical distance in bytes between two stored chroma rows of a 4:2:0 or
// NV12 frame: the compact row for a pooled frame, the line size times the
// rows one line size describes otherwise. 0 when the frame says nothing
// usable.
int chromaRowStride(VideoFrame* frame);

} // namespace zul
