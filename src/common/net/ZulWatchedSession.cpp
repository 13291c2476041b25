#include "common/net/ZulWatchedSession.h"

#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/StreamSocket.h>

namespace zul {

namespace {

class WatchedSession : public Poco::Net::HTTPClientSession {
public:
    WatchedSession(const std::string& host, Poco::UInt16 port, ZulSocketAborter& aborter)
        : HTTPClientSession(host, port), m_aborter(aborter) {}

protected:
    void connect(const Poco::Net::SocketAddress& address) override {
        Poco::Net::StreamSocket plain(address.family());
        m_watch.watch(m_aborter, plain);
        // The library's own connect on the watched descriptor: it bounds the
        // connect by the session's connection time-out and gives the socket
        // the session's send and receive time-outs.
        socket() = plain;
        try {
            HTTPSession::connect(address);
        } catch (...) {
            // Left unconnected, so that a later request connects anew.
            plain.close();
            throw;
        }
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
        Poco::Net::StreamSocket plain(address.family());
        m_watch.watch(m_aborter, plain);
        // As for a plain session: the library's connect with the session's
        // time-outs, on the watched descriptor.
        socket() = plain;
        try {
            HTTPSession::connect(address);
            // The handshake checks the chain and the host name as the
            // session's own connect would.
            socket() = Poco::Net::SecureStreamSocket::attach(plain, getHost(), m_context);
        } catch (...) {
            // Left unconnected, never connected in the clear: a later
            // request connects anew instead of talking plain HTTP.
            plain.close();
            throw;
        }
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
