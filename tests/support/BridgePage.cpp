#include "support/BridgePage.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/StreamCopier.h>
#include <Poco/Timespan.h>

#include <sstream>

namespace zultest {

namespace {

// Poco::Timespan counts microseconds, so 250 ms becomes 250000.
Poco::Timespan span(std::chrono::milliseconds timeout) {
    return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(timeout.count()) * 1000);
}

} // namespace

BridgeAnswer bridgeRequest(uint16_t port, const std::string& method, const std::string& path,
                           bool withHandshake, std::chrono::milliseconds timeout) {
    BridgeAnswer answer;
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setTimeout(span(timeout));
    Poco::Net::HTTPRequest request(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
    // Asking to keep the connection open makes a closing answer the server's own choice.
    request.setKeepAlive(true);
    if (withHandshake) {
        request.set("Connection", "Upgrade");
        request.set("Upgrade", "websocket");
        request.set("Sec-WebSocket-Version", "13");
        request.set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    }
    try {
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& in = session.receiveResponse(response);
        answer.status = static_cast<int>(response.getStatus());
        answer.keepAlive = response.getKeepAlive();
        // A 101 answer switches the connection to WebSocket frames, so there is no HTTP body to
        // copy.
        if (answer.status != 101) {
            std::ostringstream body;
            Poco::StreamCopier::copyStream(in, body);
            answer.body = body.str();
        }
        // Whether the server ends the connection: a read gives the end of
        // the stream (0) instead of waiting out the time-out.
        if (!answer.keepAlive && answer.status != 101) {
            char byte;
            answer.closedAfter = session.socket().receiveBytes(&byte, 1) == 0;
        }
    } catch (const Poco::Exception&) {
        // No (complete) answer: status stays 0 or what was read.
    }
    return answer;
}

std::unique_ptr<Poco::Net::WebSocket> openBridgeSocket(uint16_t port, const std::string& path,
                                                       std::chrono::milliseconds timeout) {
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setTimeout(span(timeout));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTTPResponse response;
    auto socket = std::make_unique<Poco::Net::WebSocket>(session, request, response);
    socket->setReceiveTimeout(span(timeout));
    socket->setSendTimeout(span(timeout));
    return socket;
}

} // namespace zultest
