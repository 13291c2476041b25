// The H.264 test streams made at build time, for tests that link the video
// library: their files, their access units, the reference decoder's MD5
// sums, the MD5 of a picture in the reference decoder's form, and a stream
// fed through a decoder back-end unit by unit.
#pragma once

#include "common/video/StreamDecoder.h"
#include "common/video/VideoFrame.h"
#include "support/H264Stream.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zultest {

inline std::string generatedFile(const std::string& name) {
    return std::string(ORVALE_TEST_GENERATED_DIR) + "/" + name;
}

// The stream <name>.h264 cut into access units.
inline std::vector<std::vector<uint8_t>> generatedAccessUnits(const std::string& name) {
    const std::vector<uint8_t> stream = readBinaryFile(generatedFile(name + ".h264"));
    EXPECT_FALSE(stream.empty()) << name;
    return splitAccessUnits(stream);
}

// The sums of a framemd5 file, by its whole name.
inline std::vector<std::string> generatedFrameMd5(const std::string& file) {
    std::vector<std::string> sums = readFrameMd5(generatedFile(file));
    EXPECT_FALSE(sums.empty()) << file;
    return sums;
}

// The MD5 of a picture as the reference decoder writes it: the planes one
// after the other, rows without padding. YUV420p, YUV444p, GBRP and RGB24.
inline std::string pictureMd5(zul::VideoFrame* f) {
    Md5 md5;
    const int w = f->width();
    const int h = f->height();
    switch (f->colorScheme()) {
    case zul::ZUL_CF_YUV420P: {
        const int stride = zul::chromaRowStride(f);
        md5.updateRows(f->data0(), f->lineSize0(), w, h);
        md5.updateRows(f->data1(), stride, (w + 1) / 2, (h + 1) / 2);
        md5.updateRows(f->data2(), stride, (w + 1) / 2, (h + 1) / 2);
        break;
    }
    case zul::ZUL_CF_YUV444P:
    case zul::ZUL_CF_GBRP:
        md5.updateRows(f->data0(), f->lineSize0(), w, h);
        md5.updateRows(f->data1(), f->lineSize1(), w, h);
        md5.updateRows(f->data2(), f->lineSize2(), w, h);
        break;
    case zul::ZUL_CF_RGB24:
        md5.updateRows(f->data0(), f->lineSize0(), 3 * w, h);
        break;
    default:
        return "unhashable format " + std::to_string(f->colorScheme());
    }
    return md5.hex();
}

// What one access unit gave a decoder back-end.
enum class DecodeKind { Failed, NoPicture, Picture };

struct DecodeOutcome {
    DecodeKind kind = DecodeKind::Failed;
    int width = 0;
    int height = 0;
};

// Feeds each access unit to decoder, in order, in a frame of its output
// format, and records what came of it. A picture's size is recorded here;
// inspect(frame, outcome) records what else the test needs before the
// frame goes back. Outcome is DecodeOutcome or a test's extension of it.
template <class Outcome, class Inspect>
std::vector<Outcome> decodeAll(zul::StreamDecoder& decoder, const std::vector<std::vector<uint8_t>>& aus,
                               Inspect inspect) {
    std::vector<Outcome> out;
    for (const std::vector<uint8_t>& au : aus) {
        std::vector<uint8_t> data(au);
        zul::VideoFrame* frame = decoder.newVF(decoder.outColorFormat);
        Outcome o;
        if (!decoder.decode(data.data(), static_cast<int>(data.size()), frame)) {
            EXPECT_NE(frame, nullptr) << "a failed decode leaves the frame with the caller";
            zul::VideoFrame::deleteVideoFrame(frame);
        } else if (frame == nullptr) {
            o.kind = DecodeKind::NoPicture;
        } else {
            o.kind = DecodeKind::Picture;
            o.width = frame->width();
            o.height = frame->height();
            inspect(frame, o);
            zul::VideoFrame::deleteVideoFrame(frame);
        }
        out.push_back(std::move(o));
    }
    return out;
}

} // namespace zultest
