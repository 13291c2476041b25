// A diagnostic walk over the start of an H.264 byte stream (NAL units
// behind 00 00 01 or 00 00 00 01 start codes): one debug line per unit,
// walking on past parameter sets and SEI messages.
#pragma once

#include <cstdint>

namespace zul {

constexpr uint8_t NALU_TYPE_UNSPECIFIED = 0;
constexpr uint8_t NALU_TYPE_CODED_SLICE_OF_NON_IDR_PICTURE = 1;
constexpr uint8_t NALU_TYPE_CODED_SLICE_DATA_PARTITION_A = 2;
constexpr uint8_t NALU_TYPE_CODED_SLICE_DATA_PARTITION_B = 3;
constexpr uint8_t NALU_TYPE_CODED_SLICE_DATA_PARTITION_C = 4;
constexpr uint8_t NALU_TYPE_CODED_SLICE_OF_IDR_PICTURE = 5;
constexpr uint8_t NALU_TYPE_SEI = 6;
constexpr uint8_t NALU_TYPE_SPS = 7;
constexpr uint8_t NALU_TYPE_PPS = 8;
constexpr uint8_t NALU_TYPE_ACCESS_UNIT_DELIMITER = 9;
constexpr uint8_t NALU_TYPE_END_OF_SEQUENCE = 10;
constexpr uint8_t NALU_TYPE_END_OF_STREAM = 11;
constexpr uint8_t NALU_TYPE_FILLER_DATA = 12;
constexpr uint8_t NALU_TYPE_SPS_EXTENSION = 13;
constexpr uint8_t NALU_TYPE_PREFIX = 14;
constexpr uint8_t NALU_TYPE_SUBSET_SPS = 15;
constexpr uint8_t NALU_TYPE_CODED_SLICE_OF_AUXILIARY_PICTURE = 19;
constexpr uint8_t NALU_TYPE_CODED_SLICE_IN_SCALABLE_EXTENSION = 20;

extern const char* const NALU_TYPE_UNSPECIFIED_CHAR;
extern const char* const NALU_TYPE_CODED_SLICE_OF_NON_IDR_PICTURE_CHAR;
extern const char* const NALU_TYPE_CODED_SLICE_DATA_PARTITION_A_CHAR;
extern const char* const NALU_TYPE_CODED_SLICE_DATA_PARTITION_B_CHAR;
extern const char* const NALU_TYPE_CODED_SLICE_DATA_PARTITION_C_CHAR;
extern const char* const NALU_TYPE_CODED_SLICE_OF_IDR_PICTURE_CHAR;
extern const char* const NALU_TYPE_SEI_CHAR;
extern const char* const NALU_TYPE_SPS_CHAR;
extern const char* const NALU_TYPE_PPS_CHAR;
extern const char* const NALU_TYPE_ACCESS_UNIT_DELIMITER_CHAR;
extern const char* const NALU_TYPE_END_OF_SEQUENCE_CHAR;
extern const char* const NALU_TYPE_END_OF_STREAM_CHAR;
extern const char* const NALU_TYPE_FILLER_DATA_CHAR;
extern const char* const NALU_TYPE_SPS_EXTENSION_CHAR;
extern const char* const NALU_TYPE_PREFIX_CHAR;
extern const char* const NALU_TYPE_SUBSET_SPS_CHAR;
extern const char* const NALU_TYPE_CODED_SLICE_OF_AUXILIARY_PICTURE_CHAR;
// Known by name, but not in the lookup table: type 20 counts as unknown.
extern const char* const NALU_TYPE_CODED_SLICE_IN_SCALABLE_EXTENSION_CHAR;

// Names by type for the types 0 to 19 (null for 16 to 18).
extern const char* const g_naluTypeNames[20];

// -1 when a buffer (the first or one further on) is shorter than 8 bytes,
// -2 when no start code is found at its beginning, 0 otherwise. Lines go out
// at debug level only. A unit of type 1 logs nothing unless verbose.
int h264NalParse(const uint8_t* data, int length, bool verbose);

} // namespace zul
