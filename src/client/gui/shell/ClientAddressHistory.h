// The connect dialog's address history: the file "history" in the user's
// application-data directory, one address per line, newest first, at most
// six lines, no line twice. An address is remembered without its user
// information, query and fragment, so that no credential ever lands in the
// file; a guest's sign-in page is remembered as the ordinary sign-in page.
#pragma once

#include <QString>
#include <QStringList>

constexpr int kAddressHistoryMax = 6;

// <application-data directory>/history.
QString addressHistoryPath();
// The address without user information, query and fragment; works on text
// that does not parse as well.
QString addressWithoutSecrets(const QString& text);
// The lines of the file worth offering: non-blank, http or https (a line
// without scheme counts as https) and valid; each without user
// information, query and fragment; no duplicates. An absent or unreadable
// file gives none.
QStringList readAddressHistory(const QString& path);
// The line that remembers current (see the file comment).
QString addressHistoryEntry(const QString& current);
// Puts current at the head of the file: written to a temporary file in the
// same directory (mode 0600), flushed and renamed over the file. Creates
// the directory when needed. False, with the file unchanged, on failure.
bool saveAddressHistory(const QString& path, const QString& current);
