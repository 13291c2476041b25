#include "client/NativeClient/NativeClient.h"

#include <mutex>

namespace zul {

namespace {

// Written by the GUI thread, read by the thread that creates a server
// connection.
std::mutex s_serverMutex;
std::string& serverHost() {
    static std::string* host = new std::string("unconnected");
    return *host;
}

} // namespace

void NativeClient::setServer(const std::string& host) {
    std::lock_guard<std::mutex> lock(s_serverMutex);
    serverHost() = host;
}

std::string NativeClient::getServer() {
    std::lock_guard<std::mutex> lock(s_serverMutex);
    return serverHost();
}

} // namespace zul
