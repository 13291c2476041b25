// The js-bridge: a small HTTP server on 127.0.0.1 that accepts the web
// client's WebSocket, one connection per nonce, and hands it to the native
// client. Path of a bridge request:
//   [<prefix segments>/]ws/<any>/<client id>/<nonce>
// The prefix segments become the server path prefix of the connection.
#pragma once

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zul {

class ZulWebSocket;

// Receives an accepted bridge socket (now its own) with the client id.
using BridgeConnectionSink = std::function<void(ZulWebSocket* socket, const std::string& clientId)>;

class SimpleWebSocketServer {
public:
    // Accepted sockets go to the native client's thread.
    SimpleWebSocketServer();
    // Accepted sockets go to sink.
    explicit SimpleWebSocketServer(BridgeConnectionSink sink);
    // Stops the server with its connections; sockets already handed over
    // stay with their owners.
    ~SimpleWebSocketServer();
    SimpleWebSocketServer(const SimpleWebSocketServer&) = delete;
    SimpleWebSocketServer& operator=(const SimpleWebSocketServer&) = delete;

    // Listens on 127.0.0.1 on a port the system picks and starts serving;
    // false when the socket cannot be bound.
    bool start();
    // Stops accepting; always true.
    bool shutdown();
    // Tests shorten the send deadline of the sockets accepted from then on;
    // call before start().
    void setSendTimeout(int milliseconds) { m_sendTimeoutMs = milliseconds; }

    // The bound port, 0 until started; the web view puts it in its
    // User-Agent.
    static std::atomic<uint16_t> m_webBridgePort;

    // The send deadline of every accepted bridge socket, for each whole
    // frame: a page that stops reading costs its connection after this
    // long, never a thread that waits for it. Accepted sockets have none
    // of their own.
    static constexpr int kSendTimeoutMs = 5000;

private:
    BridgeConnectionSink m_sink;
    int m_sendTimeoutMs = kSendTimeoutMs;
    std::unique_ptr<Poco::Net::ServerSocket> m_socket;
    // The server's own threads, so that going away can wait for the last
    // connection's clean-up: run on the library's shared pool, that could
    // still be under way while the process ends and the library's static
    // buffer pool is destroyed.
    std::unique_ptr<Poco::ThreadPool> m_pool;
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
};

// Decides which handler serves a bridge request: 405 for a method other
// than GET, POST and HEAD, 403 for a peer outside the loopback, 400 for a
// path without a usable "ws" segment, else the WebSocket handler.
class RequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit RequestHandlerFactory(BridgeConnectionSink sink,
                                   int sendTimeoutMs = SimpleWebSocketServer::kSendTimeoutMs);
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

private:
    BridgeConnectionSink m_sink;
    int m_sendTimeoutMs;
};

// Answers with a status and a JSON error body, then closes the connection.
class SimpleErrorHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit SimpleErrorHandler(int status) : m_status(status) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

private:
    int m_status;
};

// Checks the client id and the nonce of a request that passed the filter,
// upgrades it and hands the socket on.
class WebSocketRequestHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit WebSocketRequestHandler(BridgeConnectionSink sink,
                                     int sendTimeoutMs = SimpleWebSocketServer::kSendTimeoutMs)
        : m_sink(std::move(sink)), m_sendTimeoutMs(sendTimeoutMs) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

private:
    BridgeConnectionSink m_sink;
    int m_sendTimeoutMs;
};

// The directory segments and the file name of a path, read as a Unix path:
// empty and "." segments dropped, ".." removes the segment before it. No
// "~" or environment expansion: the text comes from the network.
struct BridgePath {
    std::vector<std::string> directories;
    std::string fileName;
};
BridgePath parseBridgePath(const std::string& path);

// Position of the "ws" segment: the largest directory position p with at
// least two further directory segments after it, or -1.
int getServerPathPrefixDepth(const std::string& path);
bool isEnabledHTTPMethod(const std::string& method);
// 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
bool isLoopbackPeer(const Poco::Net::IPAddress& address);
// {"success": false, "error": "<reason phrase>"}, then the connection closes.
void writeJsonErrorResponse(Poco::Net::HTTPServerResponse& response, int status);
// Stores "" for "", else "/" and the argument without its last character
// ("a/b/" gives "/a/b"), under the nonce lock.
void setServerPathPrefix(const std::string& prefix);

} // namespace zul
