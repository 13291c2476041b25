// The message the native start-up leaves for the connect dialog: why the
// configured address could not be used. Stored before any window exists;
// the next dialog that is built shows it once.
#pragma once

#include <QString>

#include <string>

// Replaces the message with the UTF-8 text.
void setInitialErrorMessage(const std::string& text);
// The message, emptied by the call.
QString takeInitialErrorMessage();
