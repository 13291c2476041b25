#include "common/tunnel/ZulTunnelURI.h"

#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"

namespace zul {

namespace {

void tunnelError(const std::string& text) {
    if (ZulLogger::debugTaggedOn(ZUL_COMP_VH)) {
        ZulLogger::debugTagged(ZUL_COMP_VH, text);
    } else {
        ZulLogger::error(text);
    }
}

bool isUrlSafe(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool checkNumber(int value, int minimum, int maximum, const char* what) {
    if (value < minimum || value > maximum) {
        tunnelError(std::string("Tunnel URL format error, ") + what + " not properly formatted");
        return false;
    }
    return true;
}

} // namespace

bool checkUserURLInput(const std::string& input, int maxLength) {
    if (static_cast<long long>(input.size()) > maxLength) {
        tunnelError("Rejecting potentially corrupted input, input length suspicious: " +
                    std::to_string(input.size()) + " bytes.");
        return false;
    }
    for (size_t i = 0; i < input.size(); ++i) {
        if (!isUrlSafe(input[i])) {
            tunnelError("Rejecting potentially corrupted input, input at postion " + std::to_string(i) +
                        " not an alphabetic letter.");
            return false;
        }
    }
    return true;
}

std::string generateTunnelWebSocketURI(const std::string& clientId, int tunnelType,
                                       const std::string& tunnelId, int serverPort, int clientPort) {
    if (!checkUserURLInput(clientId, 32) || !checkUserURLInput(tunnelId, 8) ||
        !checkNumber(tunnelType, 0, 1, "tunnel type") ||
        !checkNumber(serverPort, 1, 65535, "tunnel server port") ||
        !checkNumber(clientPort, 1, 65535, "tunnel client port")) {
        return "";
    }
    return "/ws/tunnel/" + clientId + "/" + std::to_string(tunnelType) + "/" + tunnelId + "/" +
           std::to_string(serverPort) + "/" + std::to_string(clientPort);
}

void tunnelInitializeConfig() {}

} // namespace zul
