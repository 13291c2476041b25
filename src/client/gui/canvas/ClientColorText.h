// A colour as the canvas's log lines write it.
#pragma once

#include "common/core/ZulUtils.h"

#include <QColor>

#include <string>

// The components of a colour in 0 to 1, six decimals each, joined by sep.
inline std::string colorComponentsText(const QColor& c, const char* sep) {
    return zul::DBLTOSTDPrec(c.redF(), 6) + sep + zul::DBLTOSTDPrec(c.greenF(), 6) + sep +
           zul::DBLTOSTDPrec(c.blueF(), 6) + sep + zul::DBLTOSTDPrec(c.alphaF(), 6);
}
