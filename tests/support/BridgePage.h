// The page's side of the js-bridge, as the embedded web client speaks it: a
// Poco WebSocket client on 127.0.0.1, and plain HTTP requests for the
// refusals. Every call has a time limit.
//
//     auto answer = zultest::bridgeRequest(port, "GET", "/ws/desktop/7/" + nonce, true);
//     EXPECT_EQ(answer.status, 403);
//     auto socket = zultest::openBridgeSocket(port, "/portal/ws/desktop/7/" + nonce);
#pragma once

#include <Poco/Net/WebSocket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace zultest {

struct BridgeAnswer {
    int status = 0;           // 0: no answer before the connection ended
    std::string body;         // the body as far as it came
    bool keepAlive = true;    // the answer left the connection open
    bool closedAfter = false; // the server closed the connection after the answer
};

// One request to the bridge. withHandshake adds the WebSocket upgrade headers.
BridgeAnswer bridgeRequest(uint16_t port, const std::string& method, const std::string& path,
                           bool withHandshake, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Opens the page's WebSocket; throws the library's exception when the bridge
// refuses. Receive and send time-outs are set to timeout.
std::unique_ptr<Poco::Net::WebSocket>
openBridgeSocket(uint16_t port, const std::string& path,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace zultest
