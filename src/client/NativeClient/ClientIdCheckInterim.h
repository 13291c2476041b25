// Interim home of the client-id check until the server connection lands;
// the connection owns the one copy of it.
#pragma once

#include <string>

namespace zul {

// 1 to 32 ASCII letters, digits, "_" or "-"; otherwise an error line.
bool isValidClientId(const std::string& clientId);

} // namespace zul
