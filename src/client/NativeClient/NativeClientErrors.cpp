/*
 * Holds the client's error state as one atomic code, which setError replaces whole and the readers
 * load without a lock, and builds the capabilities text from the supported encodings and the
 * VirtualHere state.
 */
#include "client/NativeClient/NativeClient.h"

#include "common/config/ClientConfig.h"
#include "common/core/ZulLogger.h"
#include "common/video/StreamDecoder.h"
#include "common/virtualhere/VHSupport.h"

namespace zul {

ServerParams NativeClient::m_serverParams;
std::atomic<uint32_t> NativeClient::m_errorCode{0};

void NativeClient::setError(uint32_t code) {
    ZulLogger::debug("Setting error to " + std::to_string(code));
    m_errorCode = code;
}

bool NativeClient::hasError() {
    return m_errorCode.load() != 0;
}

// Tests bits rather than equality: with code 6, mask 2 answers true and mask 1 false.
bool NativeClient::hasError(uint32_t mask) {
    return (m_errorCode.load() & mask) != 0;
}

uint32_t NativeClient::getError() {
    return m_errorCode.load();
}

std::string NativeClient::getNativeClientCapabilities() {
    return buildFeaturesMessage(g_SupportedEncodings, g_bVirtualHereCurrentlyEnabled.load(),
                                s_defaultEncodingSpec.value());
}

} // namespace zul
