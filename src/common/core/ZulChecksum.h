// MD5 checksums of files, texts and buffers, and a probe that tells whether
// something already accepts connections on a TCP port.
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

// True when nothing accepts a TCP connection on host:port within 250 ms.
// A connection that is accepted means the port is used, whatever speaks
// there; it is then logged (critical with logCritical, else error). A
// secure probe speaks TLS through a context of its own and leaves the
// process-wide TLS set-up alone.
bool testPortAvailable(unsigned short port, std::string host, bool secure, bool logCritical);

} // namespace zul
