// The page scripts that fill and submit a form field by id or by name, and
// the escaping they use. The one implementation behind the web view's page
// scripting and the broker sign-in (QtCore only, so that the sign-in's
// scripts can be tested without a web engine).
#pragma once

#include <string>

// Every ' and \ preceded by a backslash; nothing else changes. For ids and
// names, which are the client's own settings.
std::string formScriptEscapeName(const std::string& text);
// The inside of a single-quoted JavaScript string literal that reads back
// as exactly text: ', \, line feed, carriage return, U+2028, U+2029 and the
// other control characters escaped. Any value arrives unchanged.
std::string formScriptEscapeValue(const std::string& text);

// "if the element exists: set its value, then focus the next one (when
// given)"; by id or by name (the first element of that name).
std::string formValueScript(bool byName, const std::string& element, const std::string& value,
                            const std::string& focus);
// "if the element exists: click it".
std::string formSubmitScript(bool byName, const std::string& element);
