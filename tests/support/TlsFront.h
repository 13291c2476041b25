// A TLS front for a plain server on 127.0.0.1: it accepts TLS connections
// with a tests/support/TestCertificates key pair and carries each one's
// bytes to and from its own plain connection to the server, so that any
// plain loopback server of the tests can be reached over TLS unchanged.
//
//   zultest::TlsFront front(keyPair, plainServer.port());
//   ... clients connect to 127.0.0.1:front.port() with TLS ...
//
// One thread per connection owns both sockets and the TLS session (no TLS
// call ever runs on two threads). What it reads from the plain side in one
// go it writes in one TLS write, so bytes the server sends in one write
// travel in one TLS record when they fit (16 KiB). The ends carry over: a
// FIN on one side becomes a FIN on the other (without TLS close_notify), a
// reset becomes a reset; a side that stops reading stops the other side's
// reading once a bounded amount waits.
//
// The destructor ends every connection and thread it started.
#pragma once

#include "support/TestCertificates.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zultest {

class TlsFront {
public:
    // Listens at once on an ephemeral port; std::runtime_error when the
    // key pair cannot be loaded.
    TlsFront(const KeyPair& keyPair, uint16_t plainPort);
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    uint16_t port() const { return m_port; }

    struct Link;

private:
    void acceptLoop();

    void* m_context = nullptr; // SSL_CTX
    int m_listenFd = -1;
    uint16_t m_port = 0;
    const uint16_t m_plainPort;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Link>> m_links; // guarded by m_mutex
};

} // namespace zultest
