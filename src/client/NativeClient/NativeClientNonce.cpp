#include "client/NativeClient/NativeClient.h"

#include "common/core/ZulLogger.h"
#include "common/core/ZulUtils.h"

#include <exception>

namespace zul {

std::string NativeClient::m_currentNonce;

void NativeClient::updateCurrentNonce() {
    ZulScopedLock lock(&m_nonceMutex);
    try {
        m_currentNonce = createZulNonce();
    } catch (const std::exception& e) {
        // Without a fresh value the old one must not stay usable: an empty
        // nonce makes the bridge refuse everything until the next rotation.
        m_currentNonce.clear();
        ZulLogger::error(std::string("Can't create js-bridge nonce: ") + e.what());
    }
}

std::string NativeClient::getCurrentNonce() {
    ZulScopedLock lock(&m_nonceMutex);
    return m_currentNonce;
}

std::string NativeClient::getServerPathPrefix() {
    ZulScopedLock lock(&m_nonceMutex);
    return m_serverPathPrefix;
}

} // namespace zul
