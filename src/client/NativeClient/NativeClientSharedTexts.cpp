/*
 * Defines storage for NativeClient's static texts and mutex; the server text starts as
 * "unconnected".
 */
#include "client/NativeClient/NativeClient.h"

namespace zul {

ZulMutex NativeClient::m_nonceMutex;
std::string NativeClient::m_serverPathPrefix;
std::string NativeClient::m_server = "unconnected";
std::string NativeClient::m_csrfToken;

} // namespace zul
