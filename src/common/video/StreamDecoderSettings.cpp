// Decoder priorities from the settings.
#include "StreamDecoder.h"

namespace zul {

int StreamDecoder::getDecoderPriority(std::string, int builtInPriority) {
    return builtInPriority;
}

} // namespace zul
