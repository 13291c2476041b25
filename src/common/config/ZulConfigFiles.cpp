// Writing the configuration file back: the element layout, which entries go
// in and in which form, the numbered backups, and the check of files that
// hold passwords.
#include "common/config/ConfigEntry.h"
#include "common/config/ZulBaseConfig.h"
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/system/ZulFileAccess.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/TextIterator.h>
#include <Poco/UTF8Encoding.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/XMLConfiguration.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zul {

namespace {

constexpr int kMaxBackups = 999;

std::string systemError(int err) {
    // The result is copied into a string at once, since a later strerror call may overwrite its
    // text.
    return std::strerror(err);
}

// XML 1.0 holds only well-formed UTF-8 without control characters other
// than tab, line feed and carriage return; anything else makes the whole
// file unloadable.
bool fitsInXml(const std::string& text) {
    Poco::UTF8Encoding utf8;
    Poco::TextIterator it(text, utf8);
    // The one-argument constructor gives the end iterator for the same string.
    Poco::TextIterator end(text);
    for (; it != end; ++it) {
        int c = *it;
        // Negative values mark byte sequences the decoder cannot read; these fail along with the
        // C0 controls and the noncharacters U+FFFE and U+FFFF.
        if (c < 0 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF) {
            return false;
        }
    }
    return true;
}

// Character data: the three markup characters as entities, and a carriage
// return as a reference so that the reader does not turn it into a line
// feed.
std::string escapeText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Working byte by byte is enough: these four ASCII characters never occur inside a UTF-8
    // multi-byte sequence, so other bytes pass through unchanged.
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '\r':
            out += "&#13;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Inside a comment "--" is not allowed: every hyphen that follows another
// one is preceded by a blank.
std::string commentSafe(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // For "a---b" the output is "a- - -b".
        if (c == '-' && !out.empty() && out.back() == '-') {
            out += ' ';
        }
        out += c;
    }
    return out;
}

std::string leafName(const ConfigEntry& entry) {
    const std::string& last = entry.lastKeyComponent();
    // Drops a bracketed selector, so "Host[@OS=x]" is written as "Host"; without "[" find gives
    // npos and the whole component is kept.
    return last.substr(0, last.find('['));
}

// Strict: a section equal to path does not count as below it.
bool isBelow(const std::string& section, const std::string& path) {
    // By whole segments: "Client.DebugX" does not lie below "Client.Debug".
    return section.size() > path.size() && section.compare(0, path.size(), path) == 0 &&
           section[path.size()] == '.';
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat rather than stat, so a dangling symbolic link also counts as a taken name.
    return lstat(path.c_str(), &st) == 0;
}

// The first "<file>.N" under which nothing exists; empty when all are taken.
std::string freeBackupName(const std::string& file) {
    // With "app.xml.1" and "app.xml.2" present, the result is "app.xml.3".
    for (int n = 1; n <= kMaxBackups; ++n) {
        std::string name = file + "." + std::to_string(n);
        if (!exists(name)) {
            return name;
        }
    }
    return std::string();
}

bool readWhole(const std::string& path, std::string& content) {
    FILE* in = zulOpenFile(path, OPEN_READ, true, false, false);
    if (in == nullptr) {
        return false;
    }
    content.clear();
    char block[512];
    size_t n = 0;
    // fread returns 0 both at end of file and on error; ferror below tells the two apart.
    while ((n = std::fread(block, 1, sizeof(block), in)) > 0) {
        content.append(block, n);
    }
    bool ok = std::ferror(in) == 0;
    std::fclose(in);
    return ok;
}

bool writeAllTo(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        // Blocks of at most 512 bytes, as the backup copy always did.
        size_t chunk = std::min<size_t>(512, data.size() - done);
        // write may take fewer bytes than asked; done moves on by what was taken, and the loop
        // sends the rest.
        ssize_t n = write(fd, data.data() + done, chunk);
        if (n < 0) {
            // An interrupted call is simply tried again.
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// ---- Entries ----------------------------------------------------------------

void ConfigEntry::writeToFile(FILE* file, bool commentOut, bool empty) {
    const std::string leaf = leafName(*this);
    // A secret is always written empty, whatever the caller asked, so its value never reaches the
    // file.
    if (isSecret()) {
        empty = true;
    }
    if (empty) {
        std::fprintf(file, commentOut ? "<!-- <%s></%s> -->\n" : "<%s></%s>\n", leaf.c_str(), leaf.c_str());
        return;
    }
    std::string text = escapeText(configValue());
    if (commentOut) {
        // Only inside a comment, where "--" is not allowed; outside one it is plain character
        // data.
        text = commentSafe(text);
    }
    std::fprintf(file, commentOut ? "<!-- <%s>%s</%s> -->\n" : "<%s>%s</%s>\n", leaf.c_str(), text.c_str(),
                 leaf.c_str());
}

bool ZulBaseConfig::isWritable(ConfigEntry* entry) {
    int level = entry->writeLevel();
    // Levels 0 and 1 are always written and level 2 only when changed from its default;
    // getWhatToWrite() returning 8 admits every entry.
    return level == 0 || level == 1 || (level == 2 && !entry->isAtDefault()) || getWhatToWrite() == 8;
}

void ZulBaseConfig::writeEntryLine(FILE* file, ConfigEntry* entry) {
    // An entry at its default is written as a comment unless its level is 0, so the key shows in
    // the file without an active element.
    bool commented = entry->isAtDefault() && entry->writeLevel() != 0;
    if (entry->isSecret()) {
        // Never the secret itself: at most an empty comment that names the
        // key.
        entry->writeToFile(file, true, true);
        return;
    }
    std::string text = escapeText(entry->configValue());
    if (commented) {
        // The comment keeps the key component as it is, selector included.
        const std::string& last = entry->lastKeyComponent();
        std::fprintf(file, "<!-- <%s>%s</%s> -->\n", last.c_str(), commentSafe(text).c_str(), last.c_str());
        return;
    }
    const std::string leaf = leafName(*entry);
    // An active element drops the selector, as writeToFile does.
    std::fprintf(file, "<%s>%s</%s>\n", leaf.c_str(), text.c_str(), leaf.c_str());
}

std::vector<std::string> ZulBaseConfig::childElementNames(const std::string& path, int depth) {
    std::vector<std::string> names;
    for (ConfigEntry* entry : getConfigEntries()) {
        // Needs at least depth + 2 components so that component [depth] names a child element and
        // not the leaf: at path "Client", depth 1, "Client.Log.Level" gives "Log".
        if (entry->keyComponentCount() <= depth + 1 || !isBelow(entry->section(), path)) {
            continue;
        }
        const std::string& name = entry->keyComponents()[static_cast<size_t>(depth)];
        // The linear search drops duplicates and keeps the order in which names were first seen.
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
        }
    }
    return names;
}

bool ZulBaseConfig::testConfigLevel(std::string path, int depth) {
    for (ConfigEntry* entry : getConfigEntries()) {
        // A level-4 entry never makes a section worth writing on its own, even when it is
        // writable.
        if (entry->section() == path && isWritable(entry) && entry->writeLevel() != 4) {
            return true;
        }
    }
    for (const std::string& name : childElementNames(path, depth)) {
        // Recurses into each child and stops at the first writable entry found anywhere below.
        if (testConfigLevel(path + "." + name, depth + 1)) {
            return true;
        }
    }
    return false;
}

// ---- The file ---------------------------------------------------------------

bool ZulBaseConfig::writeConfigFile(std::string fileName, bool backup, std::string& errorMessage) {
    if (fileName.empty()) {
        fileName = xmlConfigName();
    }
    if (fileName.find("AppData") != std::string::npos) {
        // Kept from systems where that folder holds the per-user copy: the
        // file goes to the working directory under the base name.
        std::string base;
        try {
            base = layeredConfig().getString("application.baseName");
        } catch (const Poco::Exception& e) {
            ZulLogger::warning("No application base name for the configuration file: " + e.displayText());
        }
        // If the base name lookup threw, base stays empty and the file name becomes ".xml".
        fileName = base + ".xml";
    }
    // The message is the same for every cause; the cause follows on a line
    // of its own.
    auto fail = [&errorMessage, &fileName](const std::string& detail) {
        errorMessage = "Can't open configuration file '" + fileName + "' for writing";
        ZulLogger::error(errorMessage);
        if (!detail.empty()) {
            ZulLogger::error("'" + fileName + "': " + detail);
        }
        return false;
    };
    ZulLogger::information("Writing config file '" + fileName + "'");
    // A name ending in "/" names a directory, not a file.
    if (fileName.empty() || fileName.back() == '/') {
        return fail("no file name");
    }

    try {
        // A value XML cannot hold is refused before anything is touched.
        for (ConfigEntry* entry : getConfigEntries()) {
            // Secrets are skipped because they are written empty; entries that are not written
            // need not fit.
            if (!entry->isSecret() && isWritable(entry) && !fitsInXml(entry->configValue())) {
                return fail("the value of " + entry->name() +
                            " holds control characters or is not UTF-8 text");
            }
        }

        // The whole document is built in memory and saved in one step.
        char* buffer = nullptr;
        size_t size = 0;
        // open_memstream grows the buffer itself; buffer and size are valid only after fclose, so
        // they are read after it.
        FILE* memory = open_memstream(&buffer, &size);
        if (memory == nullptr) {
            return fail(systemError(errno));
        }
        std::fputs("<config>\n", memory);
        for (int i = 0; configTag(i) != nullptr; ++i) {
            std::string tag = configTag(i);
            if (testConfigLevel(tag, 1)) {
                std::fprintf(memory, "  <%s>\n", tag.c_str());
                writeConfigFileEntries(memory, tag, 1);
                std::fprintf(memory, "  </%s>\n", tag.c_str());
            }
        }
        std::fputs("</config>\n", memory);
        bool built = std::ferror(memory) == 0;
        // fclose runs even when an earlier write failed, so the buffer is always finished and then
        // freed.
        built = std::fclose(memory) == 0 && built;
        std::string document = built && buffer != nullptr ? std::string(buffer, size) : std::string();
        std::free(buffer);
        if (!built) {
            return fail("out of memory");
        }

        std::string backupName;
        bool backedUp = false;
        // A backup is made only when asked for and only when the target already exists.
        if (backup && checkFileAttributes(fileName, EXISTS) == ZUL_FILE_OK) {
            // No existing backup is ever replaced: with all names taken the
            // previous file would be lost, so nothing is written.
            if (freeBackupName(fileName).empty()) {
                return fail("all backup names '" + fileName + ".1' to '" + fileName + "." +
                            std::to_string(kMaxBackups) + "' are taken");
            }
            // A failed backup leaves backedUp false; the new file is still written, and no backup
            // is removed afterwards.
            backedUp = backupExistingConfig(fileName, backupName);
        }

        Poco::Path target(fileName);
        std::string directory = target.parent().toString();
        // A bare file name has an empty parent; "." saves it in the working directory.
        if (directory.empty()) {
            directory = ".";
        }
        std::string saveMessage;
        int saved = zulSaveFile(directory, target.getFileName(), document.data(),
                                static_cast<uint32_t>(document.size()), saveMessage);
        if (saved != ZUL_FILE_OK) {
            return fail(saveMessage);
        }

        // A backup identical to the new file is removed, while a different one is kept; the short
        // circuit means remove runs only after a true comparison.
        if (backedUp && compareBackupConfig(fileName, backupName) && std::remove(backupName.c_str()) != 0) {
            ZulLogger::error("Can't delete backup '" + systemError(errno) + "' " + backupName);
        }
        return true;
    } catch (const Poco::Exception& e) {
        return fail(e.displayText());
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

bool ZulBaseConfig::backupExistingConfig(std::string file, std::string& backupName) {
    backupName.clear();
    if (checkFileAttributes(file, EXISTS) != ZUL_FILE_OK) {
        return false;
    }
    std::string content;
    if (!readWhole(file, content)) {
        ZulLogger::error("Can't open config '" + file + "'");
        return false;
    }
    ZulLogger::debugTagged(ZUL_COMP_CONF, "Opened config to backup: '" + file + "'");
    // Created exclusively: a name that is taken, even meanwhile, moves on to
    // the next one.
    int fd = -1;
    std::string name;
    // Exclusive creation with O_NOFOLLOW never opens an existing name or link; EEXIST moves on to
    // n + 1, and any other error stops.
    for (int n = 1; fd < 0; ++n) {
        if (n > kMaxBackups) {
            ZulLogger::error("Can't open backup file: '" + file + "." + std::to_string(kMaxBackups) + "'");
            return false;
        }
        name = file + "." + std::to_string(n);
        // Mode 0600 leaves the copy readable by its owner only.
        fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            ZulLogger::error("Can't open backup file: '" + name + "'");
            return false;
        }
    }
    ZulLogger::debugTagged(ZUL_COMP_CONF, "Opened backup location: '" + name + "'");
    // fsync comes before close, so a backup reported as made has reached the disk before the file
    // it keeps is replaced.
    bool ok = writeAllTo(fd, content) && fsync(fd) == 0;
    // close runs even when writing failed, so the descriptor is always released.
    ok = close(fd) == 0 && ok;
    if (!ok) {
        ZulLogger::error("Can't write backup file: '" + name + "', '" + systemError(errno) + "'");
        // A partial backup is deleted so that it does not keep a numbered name.
        unlink(name.c_str());
        return false;
    }
    backupName = name;
    return true;
}

bool ZulBaseConfig::compareBackupConfig(std::string file, std::string backup) {
    if (checkFileAttributes(file, EXISTS) != ZUL_FILE_OK) {
        ZulLogger::error("Can't open config '" + file + "'");
        return false;
    }
    if (checkFileAttributes(backup, EXISTS) != ZUL_FILE_OK) {
        ZulLogger::error("Can't open backup config '" + backup + "'");
        return false;
    }
    std::string a;
    std::string b;
    if (!readWhole(file, a)) {
        ZulLogger::error("Can't open config '" + file + "'");
        return false;
    }
    if (!readWhole(backup, b)) {
        ZulLogger::error("Can't open backup file: '" + backup + "'");
        return false;
    }
    // Byte-for-byte equality of the two whole files.
    return a == b;
}

void ZulBaseConfig::warnReadableSecretFiles() {
    std::vector<std::string> secretKeys;
    for (ConfigEntry* entry : getConfigEntries()) {
        if (entry->isSecret()) {
            secretKeys.push_back(entry->name());
        }
    }
    if (secretKeys.empty()) {
        return;
    }
    for (const std::string& file : getConfigFilesLoaded()) {
        struct stat st;
        // Files that stat cannot reach, or whose group and other read bits are both clear, are
        // skipped.
        if (stat(file.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) {
            continue;
        }
        try {
            Poco::AutoPtr<Poco::Util::XMLConfiguration> xml(new Poco::Util::XMLConfiguration(file));
            auto holdsSecret = [&xml](const std::string& key) {
                // Looks for the key with this system's selector and with an empty OS selector; a
                // non-empty raw value under either counts as a stored password.
                for (const std::string& readKey : {key + getOSSelector(), key + "[@OS=]"}) {
                    if (xml->has(readKey) && !xml->getRawString(readKey).empty()) {
                        return true;
                    }
                }
                return false;
            };
            for (const std::string& key : secretKeys) {
                if (holdsSecret(key)) {
                    ZulLogger::warning("Config file '" + file + "' holds a password (" + key +
                                       ") and can be read by other users");
                    // One warning per file, naming the first secret found.
                    break;
                }
            }
        } catch (const Poco::Exception& e) {
            ZulLogger::warning("Can't check config file '" + file + "': " + e.displayText());
        }
    }
}

} // namespace zul
