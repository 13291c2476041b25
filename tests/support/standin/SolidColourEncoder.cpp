/*
 * Maps a frame number and a screen index to one solid YUV colour and back, both from YUV and from
 * an RGB pixel, and H.264-codes pictures of that colour with OpenH264. colourOf and readColour
 * share the level tables below: frame codes 0..31 are split over 8 luma levels times 4 U levels,
 * and the screen code over 4 V levels. SolidColourEncoder fills one I420 buffer per call and hands
 * it to an encoder set up once in the constructor; each encode call advances the timestamp.
 * beginsWithSpsPps checks the start of a coded unit.
 */
#include "support/standin/SolidColourEncoder.h"

#include <wels/codec_api.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace zultest {

namespace {

// Luma levels 60, 77, …, 179 and chroma levels 104, 120, 136, 152: 17 and 16 apart.
constexpr int kLumaLevels = 8;
constexpr int kLumaBase = 60;
constexpr int kLumaStep = 17;
constexpr int kChromaLevels = 4;
constexpr int kChromaBase = 104;
constexpr int kChromaStep = 16;

// The level index of value, or -1 when it is not within half a step of one.
int levelOf(double value, int base, int step, int levels) {
    // The nearest level is found, then rejected unless it lies strictly within half a step. For
    // example, luma 147 gives (147-60)/17 ≈ 5.1, level 5, off by 2 < 8.5: accepted. A value
    // exactly half a step away is refused.
    const int index = static_cast<int>(std::lround((value - base) / step));
    if (index < 0 || index >= levels || std::fabs(value - (base + index * step)) >= step / 2.0) {
        return -1;
    }
    return index;
}

} // namespace

PictureColour colourOf(int frameNumber, int screen) {
    // Brings negative inputs into range as well: frame -1 gives ((-1 % 32) + 32) % 32 = 31.
    const int code = ((frameNumber % kFrameCodes) + kFrameCodes) % kFrameCodes;
    const int screenCode = ((screen % kScreenCodes) + kScreenCodes) % kScreenCodes;
    // Frame 13 on screen 2 gives y = 60 + (13 % 8) * 17 = 145, u = 104 + (13 / 8) * 16 = 120 and v
    // = 104 + 2 * 16 = 136.
    return PictureColour{kLumaBase + (code % kLumaLevels) * kLumaStep,
                         kChromaBase + (code / kLumaLevels) * kChromaStep,
                         kChromaBase + screenCode * kChromaStep};
}

bool readColour(const PictureColour& colour, int& frameNumber, int& screen) {
    const int y = levelOf(colour.y, kLumaBase, kLumaStep, kLumaLevels);
    const int u = levelOf(colour.u, kChromaBase, kChromaStep, kChromaLevels);
    const int v = levelOf(colour.v, kChromaBase, kChromaStep, kChromaLevels);
    if (y < 0 || u < 0 || v < 0) {
        return false;
    }
    // The inverse of colourOf: luma holds the low 3 bits and U the high 2, so 5 + 1 * 8 = 13.
    frameNumber = y + u * kLumaLevels;
    screen = v;
    return true;
}

bool readRgbColour(int r, int g, int b, int& frameNumber, int& screen) {
    // BT.601 limited-range RGB to YCbCr, kept in floating point so that levelOf can measure the
    // distance to a level.
    const double y = 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0;
    const double u = 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255.0;
    const double v = 128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255.0;
    const int yi = levelOf(y, kLumaBase, kLumaStep, kLumaLevels);
    const int ui = levelOf(u, kChromaBase, kChromaStep, kChromaLevels);
    const int vi = levelOf(v, kChromaBase, kChromaStep, kChromaLevels);
    if (yi < 0 || ui < 0 || vi < 0) {
        return false;
    }
    frameNumber = yi + ui * kLumaLevels;
    screen = vi;
    return true;
}

bool beginsWithSpsPps(const unsigned char* data, size_t length) {
    // Requires a 4-byte start code followed by an SPS (NAL type 7).
    if (length < 5 || data[0] != 0 || data[1] != 0 || data[2] != 0 || data[3] != 1 || (data[4] & 0x1f) != 7) {
        return false;
    }
    // The NAL types in order, each after its 00 00 01 start code.
    for (size_t i = 3; i + 1 < length; ++i) {
        if (data[i - 2] == 0 && data[i - 1] == 0 && data[i] == 1) {
            const int type = data[i + 1] & 0x1f;
            // A PPS (8) found before any slice (1, or 5 for IDR) is accepted. A slice found first,
            // or reaching the end, is refused.
            if (type == 8) {
                return true;
            }
            if (type == 1 || type == 5) {
                return false;
            }
        }
    }
    return false;
}

// m_picture is owned by a unique_ptr, so it is freed if the checks or the set-up below throw.
SolidColourEncoder::SolidColourEncoder(int width, int height, int frameRate)
    : m_width(width), m_height(height),
      m_picture(new unsigned char[static_cast<size_t>(width) * height * 3 / 2 + 2]) {
    if (width < 16 || height < 16 || width % 2 != 0 || height % 2 != 0) {
        throw std::runtime_error("SolidColourEncoder: unusable picture size");
    }
    if (WelsCreateSVCEncoder(&m_encoder) != 0 || m_encoder == nullptr) {
        throw std::runtime_error("SolidColourEncoder: no encoder");
    }
    SEncParamExt params;
    m_encoder->GetDefaultParams(&params);
    params.iUsageType = CAMERA_VIDEO_REAL_TIME;
    params.iPicWidth = width;
    params.iPicHeight = height;
    // A frame rate of 0 or less falls back to 30.
    params.fMaxFrameRate = static_cast<float>(frameRate > 0 ? frameRate : 30);
    params.iTargetBitrate = 4000000;
    // A fixed quantiser and no skipped pictures: every picture comes out,
    // and its level reads back.
    params.iRCMode = RC_OFF_MODE;
    params.bEnableFrameSkip = false;
    // Key frames only when asked for: every picture differs from the last
    // one as a whole, which the scene detection would take for a cut.
    params.bEnableSceneChangeDetect = false;
    params.bEnableBackgroundDetection = false;
    params.bEnableAdaptiveQuant = false;
    params.bEnableLongTermReference = false;
    params.uiIntraPeriod = 0;
    params.iMultipleThreadIdc = 1;
    params.iEntropyCodingModeFlag = 0;
    // CONSTANT_ID keeps the SPS and PPS ids the same for every IDR.
    params.eSpsPpsIdStrategy = CONSTANT_ID;
    params.iSpatialLayerNum = 1;
    params.iTemporalLayerNum = 1;
    SSpatialLayerConfig& layer = params.sSpatialLayers[0];
    layer.iVideoWidth = width;
    layer.iVideoHeight = height;
    layer.fFrameRate = params.fMaxFrameRate;
    layer.iSpatialBitrate = params.iTargetBitrate;
    layer.iMaxSpatialBitrate = params.iTargetBitrate;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.iDLayerQp = 20;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    // The destructor does not run when the constructor throws, so the encoder is destroyed here
    // before the throw.
    if (m_encoder->InitializeExt(&params) != 0) {
        WelsDestroySVCEncoder(m_encoder);
        throw std::runtime_error("SolidColourEncoder: encoder refused the parameters");
    }
    int format = videoFormatI420;
    // Matches the I420 plane layout that encode writes.
    m_encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
}

SolidColourEncoder::~SolidColourEncoder() {
    m_encoder->Uninitialize();
    WelsDestroySVCEncoder(m_encoder);
}

std::string SolidColourEncoder::encode(const PictureColour& colour, bool forceIdr, bool& idr) {
    const size_t luma = static_cast<size_t>(m_width) * m_height;
    const size_t chroma = luma / 4;
    // Three planes follow each other: w*h bytes of luma, then w*h/4 each for U and V. At 640x480
    // that is 307200, 76800 and 76800 bytes.
    std::memset(m_picture.get(), colour.y, luma);
    std::memset(m_picture.get() + luma, colour.u, chroma);
    std::memset(m_picture.get() + luma + chroma, colour.v, chroma);

    SSourcePicture picture;
    std::memset(&picture, 0, sizeof picture);
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = m_width;
    picture.iPicHeight = m_height;
    picture.iStride[0] = m_width;
    picture.iStride[1] = m_width / 2;
    picture.iStride[2] = m_width / 2;
    picture.pData[0] = m_picture.get();
    picture.pData[1] = m_picture.get() + luma;
    picture.pData[2] = m_picture.get() + luma + chroma;
    picture.uiTimeStamp = m_timestamp;
    // Steps by 33 per picture, which is about 30 fps if the stamps are in milliseconds.
    m_timestamp += 33;

    // The first picture is already an IDR, so the encoder is not asked to force one for it.
    if (forceIdr && !m_first) {
        m_encoder->ForceIntraFrame(true);
    }
    m_first = false;
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof info);
    if (m_encoder->EncodeFrame(&picture, &info) != cmResultSuccess) {
        throw std::runtime_error("SolidColourEncoder: encoding failed");
    }
    idr = info.eFrameType == videoFrameTypeIDR;
    std::string unit;
    // Each layer's NAL units lie back to back in pBsBuf, so the sum of their lengths gives the
    // bytes to copy. With no layers the unit comes back empty.
    for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        int bytes = 0;
        for (int n = 0; n < layer.iNalCount; ++n) {
            bytes += layer.pNalLengthInByte[n];
        }
        unit.append(reinterpret_cast<const char*>(layer.pBsBuf), static_cast<size_t>(bytes));
    }
    return unit;
}

} // namespace zultest
