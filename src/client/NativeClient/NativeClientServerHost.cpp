#include "client/NativeClient/NativeClient.h"

#include "client/gui/shell/ClientSession.h"

namespace zul {

// Written by the GUI thread, read by the thread that creates a server
// connection; the same lock as the other texts handed between threads.
void NativeClient::setServer(const std::string& host) {
    ZulScopedLock lock(&m_nonceMutex);
    m_server = host;
}

std::string NativeClient::getServer() {
    ZulScopedLock lock(&m_nonceMutex);
    return m_server;
}

void NativeClient::connectToShell() {
    setServerHostHandler(&NativeClient::setServer);
}

} // namespace zul
