#include "common/net/ZulWatchedSession.h"

#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/StreamSocket.h>

namespace zul {

namespace {

Poco::Net::StreamSocket connectWatched(ZulSocketAborter& aborter, ZulSocketWatch& watch,
                                       const Poco::Net::SocketAddress& address,
                                       const Poco::Timespan& timeout) {
    Poco::Net::StreamSocket socket(address.family());
    watch.watch(aborter, socket);
    socket.connect(address, timeout);
    socket.setReceiveTimeout(timeout);
    socket.setSendTimeout(timeout);
    socket.setNoDelay(true);
    return socket;
}

class WatchedSession : public Poco::Net::HTTPClientSession {
public:
    WatchedSession(const std::string& host, Poco::UInt16 port, ZulSocketAborter& aborter)
        : HTTPClientSession(host, port), m_aborter(aborter) {}

protected:
    void connect(const Poco::Net::SocketAddress& address) override {
        socket() = connectWatched(m_aborter, m_watch, address, getTimeout());
    }

private:
    ZulSocketAborter& m_aborter;
    // Released before the session closes its socket.
    ZulSocketWatch m_watch;
};

class WatchedSecureSession : public Poco::Net::HTTPSClientSession {
public:
    WatchedSecureSession(const std::string& host, Poco::UInt16 port, Poco::Net::Context::Ptr context,
                         ZulSocketAborter& aborter)
        : HTTPSClientSession(host, port, context), m_context(context), m_aborter(aborter) {}

protected:
    void connect(const Poco::Net::SocketAddress& address) override {
        Poco::Net::StreamSocket plain = connectWatched(m_aborter, m_watch, address, getTimeout());
        // The handshake checks the chain and the host name as the session's
        // own connect would.
        socket() = Poco::Net::SecureStreamSocket::attach(plain, getHost(), m_context);
    }

private:
    Poco::Net::Context::Ptr m_context;
    ZulSocketAborter& m_aborter;
    ZulSocketWatch m_watch;
};

} // namespace

Poco::Net::HTTPClientSession* newWatchedSession(const std::string& host, Poco::UInt16 port, bool secure,
                                                Poco::Net::Context::Ptr context, ZulSocketAborter& aborter) {
    if (secure) {
        return new WatchedSecureSession(host, port, context, aborter);
    }
    return new WatchedSession(host, port, aborter);
}

} // namespace zul
