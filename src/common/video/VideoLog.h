// Log lines of the video pipeline, tagged with the DECODER component: when
// that component is selected for debug or trace output they are written at
// information level behind the component names, otherwise at their own level.
#pragma once

#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"

#include <string>

namespace zul {

enum class VideoLogLevel { Trace, Debug, Information, Notice, Warning, Error, Critical };

void decoderLog(VideoLogLevel level, const std::string& text) noexcept;

// Whether a line of that level would be written; callers build costly texts
// only when it is.
bool decoderLogOn(VideoLogLevel level) noexcept;

} // namespace zul
