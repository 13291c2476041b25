/*
 * Sends log lines of the video pipeline to the process logger under the DECODER component, and
 * tells whether a line of a given level would be written. Trace and Debug go to the tagged logger
 * calls. Other levels go to information level, behind the component names, when DECODER is
 * selected for debug or trace; otherwise they go to their own level. decoderLogOn makes the same
 * choice as decoderLog.
 */
#include "common/video/VideoLog.h"

namespace zul {

namespace {

// True when the DECODER bit is set in either the debug or the trace feature mask.
bool selected() {
    return ((ZulLogger::m_featureDebug.load(std::memory_order_relaxed) |
             ZulLogger::m_featureTrace.load(std::memory_order_relaxed)) &
            ZUL_COMP_DECODER) != 0;
}

} // namespace

void decoderLog(VideoLogLevel level, const std::string& text) noexcept {
    switch (level) {
    case VideoLogLevel::Trace:
        ZulLogger::traceTagged(ZUL_COMP_DECODER, text);
        return;
    case VideoLogLevel::Debug:
        ZulLogger::debugTagged(ZUL_COMP_DECODER, text);
        return;
    default:
        break;
    }
    // Building the prefixed text can throw; catching it keeps the noexcept promise and drops the
    // line.
    try {
        if (selected()) {
            ZulLogger::information(ZulCompToken::lookupNames(ZUL_COMP_DECODER, false) + ":" + text);
            return;
        }
    } catch (...) {
        return;
    }
    switch (level) {
    case VideoLogLevel::Information:
        ZulLogger::information(text);
        break;
    case VideoLogLevel::Notice:
        ZulLogger::notice(text);
        break;
    case VideoLogLevel::Warning:
        ZulLogger::warning(text);
        break;
    case VideoLogLevel::Error:
        ZulLogger::error(text);
        break;
    // Critical and any other value are logged as critical.
    default:
        ZulLogger::critical(text);
        break;
    }
}

bool decoderLogOn(VideoLogLevel level) noexcept {
    // Loaded once and passed to each level check below.
    PocoLogger* logger = ZulLogger::m_zulPocoLogger.load(std::memory_order_acquire);
    switch (level) {
    case VideoLogLevel::Trace:
        return ZulLogger::traceTaggedOn(ZUL_COMP_DECODER);
    case VideoLogLevel::Debug:
        return ZulLogger::debugTaggedOn(ZUL_COMP_DECODER);
    default:
        break;
    }
    if (selected()) {
        return ZulLogger::informationOn(logger);
    }
    switch (level) {
    case VideoLogLevel::Information:
        return ZulLogger::informationOn(logger);
    case VideoLogLevel::Notice:
        return ZulLogger::noticeOn(logger);
    case VideoLogLevel::Warning:
        return ZulLogger::warningOn(logger);
    case VideoLogLevel::Error:
        return ZulLogger::errorOn(logger);
    default:
        return ZulLogger::criticalOn(logger);
    }
}

} // namespace zul
