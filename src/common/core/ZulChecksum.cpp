#include "common/core/ZulChecksum.h"

#include "common/core/ZulLogger.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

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

const Poco::Timespan kProbeTimeout(0, 250000);

// Sends the probe's request on a connection that is already established.
// Whether the peer answers, or speaks HTTP or TLS at all, changes nothing.
void sendProbeRequest(Poco::Net::StreamSocket& socket, const std::string& host, unsigned short port,
                      bool secure) {
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "test-if-port-is-available.html",
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.setHost(host, port);
    socket.setSendTimeout(kProbeTimeout);
    socket.setReceiveTimeout(kProbeTimeout);
    if (!secure) {
        Poco::Net::HTTPClientSession session(socket);
        session.setTimeout(kProbeTimeout);
        session.sendRequest(request);
        return;
    }
    // A context of the probe's own, verifying like every client connection;
    // the process-wide TLS manager is never initialised from here.
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "",
                                                             Poco::Net::Context::VERIFY_RELAXED, 9, true);
    Poco::Net::SecureStreamSocket secureSocket = Poco::Net::SecureStreamSocket::attach(socket, host, context);
    Poco::Net::HTTPSClientSession session(secureSocket);
    session.setTimeout(kProbeTimeout);
    session.sendRequest(request);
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
        if (n < 0 && errno == EINTR) {
            continue;
        }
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
    return md5OfBytes(text.c_str(), std::strlen(text.c_str()));
}

std::string md5sumBuffer(char* text) {
    return text == nullptr ? md5OfBytes("", 0) : md5OfBytes(text, std::strlen(text));
}

bool testPortAvailable(unsigned short port, std::string host, bool secure, bool logCritical) {
    Poco::Net::StreamSocket socket;
    try {
        socket.connect(Poco::Net::SocketAddress(host, port), kProbeTimeout);
    } catch (...) {
        return true; // refused, unreachable or silent: nobody is serving there
    }
    try {
        sendProbeRequest(socket, host, port, secure);
    } catch (const Poco::Exception& e) {
        ZulLogger::debug("Port probe of " + host + ":" + std::to_string(port) + ": " + e.displayText());
    } catch (const std::exception& e) {
        ZulLogger::debug("Port probe of " + host + ":" + std::to_string(port) + ": " + e.what());
    }
    std::string text = "Port '" + std::to_string(port) + "' already used by other application.";
    if (logCritical) {
        ZulLogger::critical(text);
    } else {
        ZulLogger::error(text);
    }
    return false;
}

} // namespace zul
