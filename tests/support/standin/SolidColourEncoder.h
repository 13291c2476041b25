// Pictures that say which frame and screen they are: every picture is one
// solid colour whose luma and chroma levels encode the frame number (modulo
// kFrameCodes) and the screen index (modulo kScreenCodes). The levels are
// far enough apart to read back exactly after H.264 coding, and they stay
// inside the range that converts to RGB without clipping, so a canvas's RGB
// pixel reads back as well.
//
// SolidColourEncoder codes such pictures with OpenH264's encoder as
// Constrained Baseline ("0,0,8"): one access unit per picture, Annex B, an
// IDR beginning with SPS and PPS whenever one is asked for.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

class ISVCEncoder;

namespace zultest {

constexpr int kFrameCodes = 32;
constexpr int kScreenCodes = 4;

struct PictureColour {
    int y;
    int u;
    int v;
};

// The colour of frame frameNumber of screen screen.
PictureColour colourOf(int frameNumber, int screen);
// Reads a colour back: false when a level is not within half a step of a
// code. frameNumber comes back modulo kFrameCodes.
bool readColour(const PictureColour& colour, int& frameNumber, int& screen);
// The same for an RGB pixel (BT.601, limited range).
bool readRgbColour(int r, int g, int b, int& frameNumber, int& screen);

// Whether an access unit begins as an IDR sent to a decoder that has to
// (re)start must: 00 00 00 01 and an SPS, then a PPS before the first slice.
bool beginsWithSpsPps(const unsigned char* data, size_t length);

class SolidColourEncoder {
public:
    // Throws std::runtime_error when the encoder cannot be set up.
    SolidColourEncoder(int width, int height, int frameRate);
    ~SolidColourEncoder();
    SolidColourEncoder(const SolidColourEncoder&) = delete;
    SolidColourEncoder& operator=(const SolidColourEncoder&) = delete;

    int width() const { return m_width; }
    int height() const { return m_height; }

    // One access unit; an IDR (with SPS and PPS first) for the first picture
    // and whenever forceIdr is set. idr tells which it was.
    std::string encode(const PictureColour& colour, bool forceIdr, bool& idr);

private:
    int m_width;
    int m_height;
    ISVCEncoder* m_encoder = nullptr;
    std::unique_ptr<unsigned char[]> m_picture;
    long long m_timestamp = 0;
    bool m_first = true;
};

} // namespace zultest
