#include "common/net/ZulPortProbe.h"

#include "common/core/ZulLogger.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <algorithm>

namespace zul {

namespace {

// Sends the probe's request on a connection that is already established.
// Whether the peer answers, or speaks HTTP or TLS at all, changes nothing.
void sendProbeRequest(Poco::Net::StreamSocket& socket, const std::string& host, unsigned short port,
                      bool secure, const Poco::Timespan& timeout) {
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "test-if-port-is-available.html",
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.setHost(host, port);
    socket.setSendTimeout(timeout);
    socket.setReceiveTimeout(timeout);
    if (!secure) {
        Poco::Net::HTTPClientSession session(socket);
        session.setTimeout(timeout);
        session.sendRequest(request);
        return;
    }
    // A context of the probe's own, verifying like every client connection;
    // the process-wide TLS manager is never initialised from here.
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "",
                                                             Poco::Net::Context::VERIFY_RELAXED, 9, true);
    Poco::Net::SecureStreamSocket secureSocket = Poco::Net::SecureStreamSocket::attach(socket, host, context);
    // The handshake on its own, so that its failure or time-out reaches the
    // log instead of being lost in the session's header stream.
    secureSocket.completeHandshake();
    // The plain session type over the TLS socket: the HTTPS one refuses a
    // socket that is connected already.
    Poco::Net::HTTPClientSession session(secureSocket);
    session.setTimeout(timeout);
    session.sendRequest(request);
}

} // namespace

bool testPortAvailable(unsigned short port, std::string host, bool secure, bool logCritical, int timeoutMs) {
    // A limit of 0 would mean "no limit" to the socket calls.
    const Poco::Timespan timeout(static_cast<Poco::Timespan::TimeDiff>(std::max(timeoutMs, 1)) * 1000);
    Poco::Net::StreamSocket socket;
    try {
        socket.connect(Poco::Net::SocketAddress(host, port), timeout);
    } catch (...) {
        return true; // refused, unreachable or silent: nobody is serving there
    }
    try {
        sendProbeRequest(socket, host, port, secure, timeout);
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
