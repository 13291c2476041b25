#include "client/NativeClient/SimpleWebSocketServer.h"

#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/NativeClientEvents.h"
#include "client/NativeClient/NativeClientServerConnection.h"
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/net/ZulWebSocket.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/URI.h>

#include <openssl/crypto.h>

namespace zul {

std::atomic<uint16_t> SimpleWebSocketServer::m_webBridgePort{0};

namespace {

// The decoded path of a request; a target that does not parse as a URI has
// no usable path.
std::string decodedPath(const std::string& uri) {
    try {
        return Poco::URI(uri).getPath();
    } catch (const Poco::Exception&) {
        return "";
    }
}

// The raw URI for a log line, with the nonce candidate masked: a nonce is a
// secret even when the request failed for another reason.
std::string loggableUri(const std::string& uri) {
    std::string path = decodedPath(uri);
    int depth = getServerPathPrefixDepth(path);
    if (depth < 0) {
        return uri;
    }
    BridgePath parsed = parseBridgePath(path + "/");
    size_t at = static_cast<size_t>(depth) + 3;
    if (at >= parsed.directories.size() || parsed.directories[at].empty()) {
        return uri;
    }
    const std::string& nonce = parsed.directories[at];
    // Every piece between separators that reads as the nonce goes, written
    // plainly or percent-encoded; then any other place the nonce shows.
    std::string masked;
    size_t begin = 0;
    while (begin <= uri.size()) {
        size_t end = uri.find_first_of("/?#&=;", begin);
        if (end == std::string::npos) {
            end = uri.size();
        }
        const std::string piece = uri.substr(begin, end - begin);
        std::string decoded;
        try {
            Poco::URI::decode(piece, decoded);
        } catch (const Poco::Exception&) {
            // Not valid percent-encoding: the piece is not the nonce in any form.
            decoded.clear();
        }
        masked += decoded == nonce ? std::string("********") : piece;
        if (end < uri.size()) {
            masked += uri[end];
        }
        begin = end + 1;
    }
    for (size_t pos = masked.find(nonce); pos != std::string::npos; pos = masked.find(nonce, pos + 8)) {
        masked.replace(pos, nonce.size(), "********");
    }
    return masked;
}

// Equal length, then every byte: the time taken says nothing about how much
// of a forged nonce was right.
bool sameNonce(const std::string& offered, const std::string& current) {
    if (current.empty() || offered.size() != current.size()) {
        return false;
    }
    return CRYPTO_memcmp(offered.data(), current.data(), current.size()) == 0;
}

// The socket belongs to the event, then to the native client.
void postToNativeClient(ZulWebSocket* socket, const std::string& clientId) {
    // A refused event closes the socket it carries, so the page sees its
    // connection end; the native client's queue logged the refusal.
    (void)NativeClient::getInstance()->addEvent(new NativeClientWebSocketEvent(socket, clientId));
}

} // namespace

BridgePath parseBridgePath(const std::string& path) {
    BridgePath result;
    std::vector<std::string> segments;
    size_t begin = 0;
    while (begin <= path.size()) {
        size_t end = path.find('/', begin);
        if (end == std::string::npos) {
            end = path.size();
        }
        segments.push_back(path.substr(begin, end - begin));
        begin = end + 1;
    }
    // The last piece is the file name (empty after a trailing "/").
    result.fileName = segments.back();
    segments.pop_back();
    for (const std::string& segment : segments) {
        if (segment.empty() || segment == ".") {
            continue;
        }
        if (segment == "..") {
            if (!result.directories.empty()) {
                result.directories.pop_back();
            }
            continue;
        }
        result.directories.push_back(segment);
    }
    if (result.fileName == "." || result.fileName == "..") {
        if (result.fileName == ".." && !result.directories.empty()) {
            result.directories.pop_back();
        }
        result.fileName.clear();
    }
    return result;
}

int getServerPathPrefixDepth(const std::string& path) {
    BridgePath parsed = parseBridgePath(path);
    int count = static_cast<int>(parsed.directories.size());
    for (int p = count - 3; p >= 0; --p) {
        if (parsed.directories[static_cast<size_t>(p)] == "ws") {
            return p;
        }
    }
    return -1;
}

bool isEnabledHTTPMethod(const std::string& method) {
    return method == Poco::Net::HTTPRequest::HTTP_GET || method == Poco::Net::HTTPRequest::HTTP_POST ||
           method == Poco::Net::HTTPRequest::HTTP_HEAD;
}

bool isLoopbackPeer(const Poco::Net::IPAddress& address) {
    if (address.isLoopback()) {
        return true;
    }
    if (address.family() == Poco::Net::IPAddress::IPv6 && address.isIPv4Mapped()) {
        const auto* bytes = static_cast<const unsigned char*>(address.addr());
        return bytes[12] == 127;
    }
    return false;
}

void writeJsonErrorResponse(Poco::Net::HTTPServerResponse& response, int status) {
    auto code = static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status);
    std::string body = std::string("{\"success\": false, \"error\": \"") +
                       Poco::Net::HTTPResponse::getReasonForStatus(code) + "\"}";
    response.setStatusAndReason(code);
    response.setContentType("application/json");
    response.setContentLength(static_cast<std::streamsize>(body.size()));
    // A refused peer gets no keep-alive: an idle connection would hold one
    // of the server's few worker threads.
    response.setKeepAlive(false);
    response.send() << body;
}

void setServerPathPrefix(const std::string& prefix) {
    ZulScopedLock lock(&NativeClient::m_nonceMutex);
    NativeClient::m_serverPathPrefix =
        prefix.empty() ? std::string() : "/" + prefix.substr(0, prefix.size() - 1);
}

SimpleWebSocketServer::SimpleWebSocketServer() : m_sink(postToNativeClient) {}

SimpleWebSocketServer::SimpleWebSocketServer(BridgeConnectionSink sink) : m_sink(std::move(sink)) {}

SimpleWebSocketServer::~SimpleWebSocketServer() {
    if (m_server) {
        m_server->stopAll(true);
        // The aborted connections end at once; wait for their threads.
        m_pool->joinAll();
        m_server.reset();
    }
    m_pool.reset();
    if (m_socket) {
        m_socket->close();
        m_socket.reset();
    }
}

bool SimpleWebSocketServer::start() {
    ZulLogger::debug("Starting js-bridge server");
    try {
        auto socket = std::make_unique<Poco::Net::ServerSocket>();
        socket->bind(Poco::Net::SocketAddress("127.0.0.1", 0), false);
        socket->listen(64);
        m_webBridgePort = socket->address().port();
        m_socket = std::move(socket);
        Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
        // The dispatcher's threads plus one spare, as the library's shared
        // pool would have offered.
        auto pool = std::make_unique<Poco::ThreadPool>(1, params->getMaxThreads() + 1);
        auto server = std::make_unique<Poco::Net::HTTPServer>(
            new RequestHandlerFactory(m_sink, m_sendTimeoutMs), *pool, *m_socket, params);
        server->start();
        // A server before its pool, both when replaced and when destroyed.
        m_server = std::move(server);
        m_pool = std::move(pool);
    } catch (const Poco::Exception& e) {
        ZulLogger::error("JsBridge: Can't start js-bridge server: " + e.displayText());
        m_server.reset();
        m_pool.reset();
        m_socket.reset();
        return false;
    }
    ZulLogger::debugTagged(ZUL_COMP_SMGNT | ZUL_COMP_NET,
                           "JsBridge: Started js-bridge server on local port " +
                               std::to_string(m_webBridgePort));
    return true;
}

bool SimpleWebSocketServer::shutdown() {
    ZulLogger::debug("JsBridge: Shutting down");
    if (m_server) {
        m_server->stop();
    }
    return true;
}

RequestHandlerFactory::RequestHandlerFactory(BridgeConnectionSink sink, int sendTimeoutMs)
    : m_sink(std::move(sink)), m_sendTimeoutMs(sendTimeoutMs) {}

Poco::Net::HTTPRequestHandler*
RequestHandlerFactory::createRequestHandler(const Poco::Net::HTTPServerRequest& request) {
    const std::string& method = request.getMethod();
    int status = 0;
    if (!isEnabledHTTPMethod(method)) {
        status = 405;
    } else if (!isLoopbackPeer(request.clientAddress().host())) {
        status = 403;
    } else if (getServerPathPrefixDepth(decodedPath(request.getURI())) < 0) {
        status = 400;
    }
    if (status == 0) {
        return new WebSocketRequestHandler(m_sink, m_sendTimeoutMs);
    }
    ZulLogger::warning("Blocking HTTP " + method + " request from: '" + loggableUri(request.getURI()) +
                       "', Status: " + std::to_string(status));
    return new SimpleErrorHandler(status);
}

void SimpleErrorHandler::handleRequest(Poco::Net::HTTPServerRequest&,
                                       Poco::Net::HTTPServerResponse& response) {
    writeJsonErrorResponse(response, m_status);
}

void WebSocketRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                            Poco::Net::HTTPServerResponse& response) {
    std::string path = decodedPath(request.getURI());
    std::string pathText = path + "/";
    std::string logged = loggableUri(pathText);
    BridgePath parsed = parseBridgePath(pathText);
    const std::vector<std::string>& segments = parsed.directories;
    // The same position the filter found, so that both read one client id
    // and one nonce out of the path.
    int k = getServerPathPrefixDepth(path);
    if (segments.size() <= 3 || k < 0) {
        ZulLogger::error("Received invalid WS request, URI = " + logged);
        writeJsonErrorResponse(response, 403);
        return;
    }
    std::string prefix;
    for (int i = 0; i < k; ++i) {
        prefix += segments[static_cast<size_t>(i)] + "/";
    }
    size_t at = static_cast<size_t>(k);
    std::string clientId = segments[at + 2];
    std::string nonce = at + 3 < segments.size() ? segments[at + 3] : std::string();
    // The id goes into server URLs and form fields later: refuse it before
    // the nonce is looked at, so a bad id does not use the nonce up.
    if (!isValidClientId(clientId)) {
        ZulLogger::error("Received invalid WS request (client id), URI = " + logged);
        writeJsonErrorResponse(response, 403);
        return;
    }
    bool matched = false;
    std::string storedPrefix;
    {
        ZulScopedLock lock(&NativeClient::m_nonceMutex);
        matched = sameNonce(nonce, NativeClient::m_currentNonce);
        if (matched) {
            // Used once: the next request needs the next page load's nonce.
            NativeClient::updateCurrentNonce();
            setServerPathPrefix(prefix);
            storedPrefix = NativeClient::m_serverPathPrefix;
        }
    }
    if (!matched) {
        ZulLogger::error("Received invalid WS request (nonce outdated), URI = " + logged);
        writeJsonErrorResponse(response, 403);
        return;
    }
    if (!prefix.empty()) {
        ZulLogger::debug("Received server pathPrefix: '" + storedPrefix + "'");
    }

    Poco::Net::WebSocket* socket = nullptr;
    try {
        socket = new Poco::Net::WebSocket(request, response);
    } catch (const Poco::Net::WebSocketException& e) {
        ZulLogger::warning(e.displayText());
        switch (e.code()) {
        case Poco::Net::WebSocket::WS_ERR_HANDSHAKE_UNSUPPORTED_VERSION:
            response.set("Sec-WebSocket-Version", "13");
            [[fallthrough]];
        case Poco::Net::WebSocket::WS_ERR_NO_HANDSHAKE:
        case Poco::Net::WebSocket::WS_ERR_HANDSHAKE_NO_VERSION:
        case Poco::Net::WebSocket::WS_ERR_HANDSHAKE_NO_KEY:
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
            response.setContentLength(0);
            response.send();
            break;
        default:
            break;
        }
        return;
    }
    ZulLogger::debug("Got URI " + loggableUri(request.getURI()) + ", client id " + clientId);
    try {
        socket->setNoDelay(true);
    } catch (const Poco::Exception& e) {
        ZulLogger::warning("WebSocketRequestHandler: " + e.displayText());
    }
    ZulWebSocket* wrapped = nullptr;
    try {
        // Owns the socket from here on, also when it throws.
        wrapped = new ZulWebSocket(socket, false, false, "");
        wrapped->setSendTimeout(m_sendTimeoutMs);
    } catch (const Poco::Exception& e) {
        ZulLogger::warning("WebSocketRequestHandler: " + e.displayText());
        delete wrapped;
        return;
    }
    ZulLogger::debugTagged(ZUL_COMP_SMGNT | ZUL_COMP_NET,
                           "WebSocketRequestHandler: Connected WebSocket to " +
                               ZulWebSocket::getAddressString(request.clientAddress()));
    m_sink(wrapped, clientId);
}

} // namespace zul
