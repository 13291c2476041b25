// MD5 checksums of files, texts and buffers.
#pragma once

#include <string>

namespace zul {

// 32 lower-case hexadecimal characters of the MD5 digest of everything the
// file yields up to its end (FIFOs and /proc files included); empty when it
// cannot be opened or read.
std::string md5sumFile(std::string path);
// The digest of the text up to its first zero character.
std::string md5sumString(std::string text);
std::string md5sumBuffer(char* text);

} // namespace zul
