/*
 * Computes MD5 digests as lower-case hexadecimal text with the library's MD5 engine: a file is
 * read in 64 KiB chunks into one engine until end of file, while texts and buffers go through one
 * helper over their bytes up to the first zero.
 */
#include "common/core/ZulChecksum.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zul {

namespace {

std::string md5OfBytes(const char* data, size_t size) {
    Poco::MD5Engine engine;
    engine.update(data, size);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

} // namespace

std::string md5sumFile(std::string path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::string();
    }
    // Read to the end rather than to a size found by seeking: pipes and
    // /proc files have no size.
    Poco::MD5Engine engine;
    char buffer[65536];
    bool failed = false;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        // A read interrupted by a signal is retried rather than treated as a failure.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means end of file; any other negative result marks a failure, so the partial digest
        // is thrown away and an empty string is returned.
        if (n <= 0) {
            failed = n < 0;
            break;
        }
        engine.update(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return failed ? std::string() : Poco::DigestEngine::digestToHex(engine.digest());
}

std::string md5sumString(std::string text) {
    // strlen stops at the first zero character, so any bytes of text after an embedded zero are
    // left out of the digest.
    return md5OfBytes(text.c_str(), std::strlen(text.c_str()));
}

std::string md5sumBuffer(char* text) {
    // A null buffer gives the digest of empty input, the same as an empty text.
    return text == nullptr ? md5OfBytes("", 0) : md5OfBytes(text, std::strlen(text));
}

} // namespace zul
