/*
 * Reads and writes the address history file. fileLines gives the non-blank lines.
 * readAddressHistory keeps the http and https ones, strips their secrets and drops duplicates.
 * saveAddressHistory puts the cleaned current address first, adds the stripped older lines and
 * caps the list. It then replaces the file in one step through QSaveFile.
 */
#include "client/gui/shell/ClientAddressHistory.h"

#include "common/core/ZulLogger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>
#include <QUrl>

#include <sys/stat.h>

namespace {

// Lines of the file as they stand, blank ones skipped.
QStringList fileLines(const QString& path) {
    QStringList lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return lines;
    }
    QTextStream in(&file);
    in.setCodec("UTF-8");
    while (!in.atEnd()) {
        const QString line = in.readLine();
        if (!line.trimmed().isEmpty()) {
            lines.append(line);
        }
    }
    return lines;
}

bool worthOffering(const QString& line) {
    QUrl url(line, QUrl::TolerantMode);
    if (url.isEmpty()) {
        return false;
    }
    if (url.scheme().isEmpty()) {
        url = QUrl("https://" + line, QUrl::TolerantMode);
    }
    return (url.scheme() == "https" || url.scheme() == "http") && url.isValid();
}

} // namespace

QString addressHistoryPath() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/history";
}

QString addressWithoutSecrets(const QString& text) {
    QString out = text;
    // The authority starts after "://", or at the start of a text without
    // scheme; user information ends at its last "@".
    const int schemeEnd = out.indexOf("://");
    const int start = schemeEnd < 0 ? 0 : schemeEnd + 3;
    int end = out.indexOf(QRegExp("[/?#]"), start);
    if (end < 0) {
        end = out.size();
    }
    const int at = out.lastIndexOf('@', end - 1);
    if (at >= start) {
        out.remove(start, at + 1 - start);
    }
    const int cut = out.indexOf(QRegExp("[?#]"));
    if (cut >= 0) {
        out.truncate(cut);
    }
    return out;
}

QStringList readAddressHistory(const QString& path) {
    QStringList entries;
    for (const QString& line : fileLines(path)) {
        if (!worthOffering(line)) {
            continue;
        }
        const QString entry = addressWithoutSecrets(line);
        // Duplicates are found after stripping, so lines that differ only in credentials, query or
        // fragment collapse into the first one.
        if (!entries.contains(entry)) {
            entries.append(entry);
        }
    }
    return entries;
}

QString addressHistoryEntry(const QString& current) {
    QUrl url(addressWithoutSecrets(current.trimmed()), QUrl::TolerantMode);
    // The parsed URL is stripped a second time, after the text pass, before the guest sign-in page
    // is mapped to signin.html.
    url = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
    QString path = url.path(QUrl::FullyDecoded);
    if (path.contains("guest-signin.html")) {
        path.replace("guest-signin.html", "signin.html");
        url.setPath(path, QUrl::DecodedMode);
    }
    return url.toString();
}

bool saveAddressHistory(const QString& path, const QString& current) {
    QStringList entries;
    entries.append(addressHistoryEntry(current));
    // Older lines are cleaned as well: a file written before may hold what
    // must not be kept.
    for (const QString& line : fileLines(path)) {
        entries.append(addressWithoutSecrets(line));
    }
    // removeDuplicates keeps first occurrences, so the current entry stays at the head. Trimming
    // from the tail then drops the oldest lines beyond kAddressHistoryMax.
    entries.removeDuplicates();
    while (entries.size() > kAddressHistoryMax) {
        entries.removeLast();
    }

    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        zul::ZulLogger::warning("Can't write the address history " + path.toStdString() + ": " +
                                file.errorString().toStdString());
        return false;
    }
    // Owner only, before anything is written into it.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QByteArray text;
    for (const QString& entry : entries) {
        text += entry.toUtf8() + '\n';
    }
    // QSaveFile replaces the file only on commit, so a short write or a failed commit leaves the
    // old history as it was.
    if (file.write(text) != text.size() || !file.commit()) {
        zul::ZulLogger::warning("Can't write the address history " + path.toStdString() + ": " +
                                file.errorString().toStdString());
        return false;
    }
    return true;
}
