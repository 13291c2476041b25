// HTTP(S) client sessions whose connection another thread can end at once.
// The library connects a session inside its first request, where no other
// thread can reach the new descriptor; these sessions make the descriptor
// themselves and watch it with the given aborter before connecting, so
// abort() ends the connect, the TLS handshake and every later wait of the
// session. Connect, send and receive use the session's connection, send
// and receive time-outs, as the library's own sessions do.
#pragma once

#include "common/net/ZulSocketAborter.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>

#include <string>

namespace zul {

// A new, not yet connected session to host:port (IPv6 without brackets),
// HTTPS with context when secure. The aborter must outlive the session.
Poco::Net::HTTPClientSession* newWatchedSession(const std::string& host, Poco::UInt16 port, bool secure,
                                                Poco::Net::Context::Ptr context, ZulSocketAborter& aborter);

} // namespace zul
