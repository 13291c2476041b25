/*
 * Walks the NAL units at the start of one H.264 buffer for diagnostics. Each round finds a start
 * code, masks the unit type from the following byte and logs the type's name from g_naluTypeNames.
 * SEI, SPS and PPS units move the walk on to the next start code. Any other type ends it. The
 * verbose flag applies only to the first unit.
 */
#include "common/video/H264NalParse.h"

#include "common/core/ZulLogger.h"
#include "common/core/ZulUtils.h"

#include <string>

namespace zul {

// These names are shared by the lookup table below and by the debug lines.
const char* const NALU_TYPE_UNSPECIFIED_CHAR = "NALU_TYPE_UNSPECIFIED";
const char* const NALU_TYPE_CODED_SLICE_OF_NON_IDR_PICTURE_CHAR = "NALU_TYPE_CODED_SLICE_OF_NON_IDR_PICTURE";
const char* const NALU_TYPE_CODED_SLICE_DATA_PARTITION_A_CHAR = "NALU_TYPE_CODED_SLICE_DATA_PARTITION_A";
const char* const NALU_TYPE_CODED_SLICE_DATA_PARTITION_B_CHAR = "NALU_TYPE_CODED_SLICE_DATA_PARTITION_B";
const char* const NALU_TYPE_CODED_SLICE_DATA_PARTITION_C_CHAR = "NALU_TYPE_CODED_SLICE_DATA_PARTITION_C";
const char* const NALU_TYPE_CODED_SLICE_OF_IDR_PICTURE_CHAR = "NALU_TYPE_CODED_SLICE_OF_IDR_PICTURE";
const char* const NALU_TYPE_SEI_CHAR = "NALU_TYPE_SEI";
const char* const NALU_TYPE_SPS_CHAR = "NALU_TYPE_SPS";
const char* const NALU_TYPE_PPS_CHAR = "NALU_TYPE_PPS";
const char* const NALU_TYPE_ACCESS_UNIT_DELIMITER_CHAR = "NALU_TYPE_ACCESS_UNIT_DELIMITER";
const char* const NALU_TYPE_END_OF_SEQUENCE_CHAR = "NALU_TYPE_END_OF_SEQUENCE";
const char* const NALU_TYPE_END_OF_STREAM_CHAR = "NALU_TYPE_END_OF_STREAM";
const char* const NALU_TYPE_FILLER_DATA_CHAR = "NALU_TYPE_FILLER_DATA";
const char* const NALU_TYPE_SPS_EXTENSION_CHAR = "NALU_TYPE_SPS_EXTENSION";
const char* const NALU_TYPE_PREFIX_CHAR = "NALU_TYPE_PREFIX";
const char* const NALU_TYPE_SUBSET_SPS_CHAR = "NALU_TYPE_SUBSET_SPS";
const char* const NALU_TYPE_CODED_SLICE_OF_AUXILIARY_PICTURE_CHAR =
    "NALU_TYPE_CODED_SLICE_OF_AUXILIARY_PICTURE";
const char* const NALU_TYPE_CODED_SLICE_IN_SCALABLE_EXTENSION_CHAR =
    "NALU_TYPE_CODED_SLICE_IN_SCALABLE_EXTENSION";

// The table is indexed directly by the 5-bit unit type. A null entry, like any index of 20 or
// more, is reported as unknown.
const char* const g_naluTypeNames[20] = {NALU_TYPE_UNSPECIFIED_CHAR,
                                         NALU_TYPE_CODED_SLICE_OF_NON_IDR_PICTURE_CHAR,
                                         NALU_TYPE_CODED_SLICE_DATA_PARTITION_A_CHAR,
                                         NALU_TYPE_CODED_SLICE_DATA_PARTITION_B_CHAR,
                                         NALU_TYPE_CODED_SLICE_DATA_PARTITION_C_CHAR,
                                         NALU_TYPE_CODED_SLICE_OF_IDR_PICTURE_CHAR,
                                         NALU_TYPE_SEI_CHAR,
                                         NALU_TYPE_SPS_CHAR,
                                         NALU_TYPE_PPS_CHAR,
                                         NALU_TYPE_ACCESS_UNIT_DELIMITER_CHAR,
                                         NALU_TYPE_END_OF_SEQUENCE_CHAR,
                                         NALU_TYPE_END_OF_STREAM_CHAR,
                                         NALU_TYPE_FILLER_DATA_CHAR,
                                         NALU_TYPE_SPS_EXTENSION_CHAR,
                                         NALU_TYPE_PREFIX_CHAR,
                                         NALU_TYPE_SUBSET_SPS_CHAR,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         NALU_TYPE_CODED_SLICE_OF_AUXILIARY_PICTURE_CHAR};

int h264NalParse(const uint8_t* data, int length, bool verbose) {
    // One unit per round: the buffers are server data, and a frame of many
    // small SEI units must not cost a stack frame each.
    for (;;) {
        // This check runs on every round, so a remainder shorter than 8 bytes gives -1 even after
        // earlier units were logged.
        if (data == nullptr || length < 8) {
            ZUL_DEBUG("Can't sync NALU, stream to short");
            return -1;
        }
        // Every leading zero byte is counted, so both the three-byte and the four-byte start code
        // end with zeros pointing at the 01.
        int zeros = 0;
        while (zeros < length && data[zeros] == 0) {
            ++zeros;
        }
        // The sync byte must exist and must not be the last byte; with fewer
        // than two zeros in front of it, it must be 1.
        if (zeros >= length - 1 || (zeros < 2 && data[zeros] != 1)) {
            // This is reached when the buffer is only zeros, when the sync byte is the last byte,
            // or when one zero or none is followed by something other than 1.
            ZUL_DEBUG("Can't sync NALU, sync byte not found");
            return -2;
        }
        // Example: for 00 00 00 01 67, zeros is 3, so header is 4 and the type is 0x67 & 0x1f = 7,
        // which is SPS.
        const int header = zeros + 1;
        const int type = data[header] & 0x1f;
        // After the mask the type is 0 to 31. Types 16 to 18 and 20 to 31 get the unknown line and
        // are then named as unspecified.
        const char* typeName = type < 20 ? g_naluTypeNames[type] : nullptr;
        if (typeName == nullptr) {
            ZUL_DEBUG("Unknown NAL type in stream: '" + HEXTOSTD(static_cast<unsigned>(type)) + "/" +
                      std::to_string(type) + "'");
            typeName = NALU_TYPE_UNSPECIFIED_CHAR;
        }
        // Type 1 returns before its line is written. Because verbose is cleared after the first
        // round, only a type 1 unit at the very start can be logged.
        if (type == NALU_TYPE_CODED_SLICE_OF_NON_IDR_PICTURE && !verbose) {
            return 0;
        }
        // The length logged is what remains of the buffer from this start code onwards, not the
        // size of the unit.
        ZUL_DEBUG(std::string(typeName) + ", len " + std::to_string(length));
        // Only SEI, SPS and PPS carry the walk on. Every other type stops after its line and
        // returns 0.
        if (type != NALU_TYPE_SEI && type != NALU_TYPE_SPS && type != NALU_TYPE_PPS) {
            return 0;
        }
        // When fewer than four bytes follow the header byte, there is no room for another start
        // code.
        if (header >= length - 4) {
            return 0;
        }
        // The next start code (00 00 01 or 00 00 00 01) that begins at least
        // four bytes before the end.
        int next = -1;
        // The search starts after the header byte. The bound i <= length - 4 keeps data[i + 3]
        // inside the buffer.
        for (int i = header + 1; i <= length - 4; ++i) {
            if (data[i] == 0 && data[i + 1] == 0 &&
                (data[i + 2] == 1 || (data[i + 2] == 0 && data[i + 3] == 1))) {
                next = i;
                break;
            }
        }
        if (next < 0) {
            return 0;
        }
        // data now points at the zeros of the next start code, so the next round counts them
        // again. With next = 12 and length = 40, 28 bytes remain.
        data += next;
        length -= next;
        // Units after the first never log type 1.
        verbose = false;
    }
}

} // namespace zul
