/*
 * Decides whether a client id may be used, logging an error with only the id's length (never its
 * text) when it is refused.
 */
#include "client/NativeClient/ClientIdCheckInterim.h"

#include "common/core/ZulLogger.h"

namespace zul {

bool isValidClientId(const std::string& clientId) {
    bool ok = !clientId.empty() && clientId.size() <= 32;
    for (char c : clientId) {
        // Once one character fails, ok stays false for the rest of the loop; an empty id has
        // already failed the size test.
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-');
    }
    if (!ok) {
        ZulLogger::error("Refusing a client id of " + std::to_string(clientId.size()) +
                         " bytes: 1 to 32 letters, digits, \"_\" or \"-\" expected");
    }
    return ok;
}

} // namespace zul
