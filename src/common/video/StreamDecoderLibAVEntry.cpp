// Registration and creation seam of the FFmpeg decoder back-end: it
// registers nothing until that back-end is built into the library.
#include "StreamDecoder.h"

namespace zul {

const char* const ZUL_LIBAV_DECODER_NAME = "LibAVH264";

bool registerLibAVDecoder() {
    return false;
}

StreamDecoder* createLibAVDecoder(unsigned, unsigned, ZulColorFormat, ZulVideoStreamSpec) {
    return nullptr;
}

} // namespace zul
