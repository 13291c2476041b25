// Level guards of the GUI code's log lines: a line is built only when it
// will be written.
#pragma once

#include "common/core/ZulLogger.h"
#include "common/core/ZulUtils.h"

#include <QColor>

#include <string>

inline bool guiDebugOn() {
    return zul::ZulLogger::debugEnabled();
}

inline bool guiTraceOn() {
    return zul::ZulLogger::traceOn(zul::ZulLogger::m_zulPocoLogger);
}

// The components of a colour in 0 to 1, six decimals each, joined by sep.
inline std::string colorComponentsText(const QColor& c, const char* sep) {
    return zul::DBLTOSTDPrec(c.redF(), 6) + sep + zul::DBLTOSTDPrec(c.greenF(), 6) + sep +
           zul::DBLTOSTDPrec(c.blueF(), 6) + sep + zul::DBLTOSTDPrec(c.alphaF(), 6);
}
