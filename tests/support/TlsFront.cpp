/*
 * Carries bytes between TLS clients and a plain loopback server. The constructor loads the key
 * pair into one shared context, opens the listener and starts acceptLoop. For each accepted
 * socket, acceptLoop connects to the plain port and hands both descriptors and a fresh session to
 * a Link, which runs pump on its own thread. Every thread polls in kSliceMs slices and checks the
 * shared m_stop flag between them, so the destructor only sets the flag and joins. Links stay in
 * m_links under m_mutex until destruction, and each pump frees its own session and closes its own
 * sockets when it returns.
 */
#include "support/TlsFront.h"

#include "support/LoopbackTcpServices.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace zultest {

namespace {

// Longest single poll, which bounds how long any thread takes to notice m_stop after the
// destructor sets it.
constexpr int kSliceMs = 50;
// Bytes one side may have waiting for the other before the front stops
// reading the first.
constexpr size_t kWaitingLimit = 1024 * 1024;

// Keeps the existing status flags and adds O_NONBLOCK, so that no call on the plain socket stalls
// the pump loop.
void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// EINTR counts as would-block too, so an interrupted call is retried on the next pass instead of
// ending the link.
bool wouldBlock() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

} // namespace

// One accepted connection, whose session and both descriptors are released by pump when it
// returns.
struct TlsFront::Link {
    Link(SSL* session, int tls, int plain) : ssl(session), tlsFd(tls), plainFd(plain) {}

    SSL* ssl;
    int tlsFd;
    int plainFd;
    std::thread thread;

    // Each pass polls only for directions that can progress, then moves client bytes to the
    // server, passes on the client's end, moves server bytes to the client and passes on the
    // server's end. A side is read only while the buffer toward the other side holds less than
    // kWaitingLimit.
    void pump(const std::atomic<bool>& stop) {
        // The TLS library writes with write(): a client that went away must
        // be an error result, not a signal.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);

        std::string toPlain; // decrypted, for the server
        std::string toTls;   // from the server, to encrypt
        std::vector<char> buffer(64 * 1024);
        bool tlsEnded = false;   // nothing more comes from the client
        bool plainEnded = false; // nothing more comes from the server
        bool tlsReset = false;
        bool plainReset = false;
        bool plainShut = false;
        bool tlsShut = false;
        while (!stop.load()) {
            const bool readTls = !tlsEnded && toPlain.size() < kWaitingLimit;
            const bool readPlain = !plainEnded && toTls.size() < kWaitingLimit;
            pollfd fds[2] = {{tlsFd, 0, 0}, {plainFd, 0, 0}};
            if (readTls) {
                fds[0].events |= POLLIN;
            }
            if (!toTls.empty()) {
                fds[0].events |= POLLOUT;
            }
            if (readPlain) {
                fds[1].events |= POLLIN;
            }
            if (!toPlain.empty()) {
                fds[1].events |= POLLOUT;
            }
            // Records decrypted already are not seen by poll.
            ::poll(fds, 2, readTls && SSL_pending(ssl) > 0 ? 0 : kSliceMs);

            // Drains everything SSL_read yields now. WANT_READ or WANT_WRITE only ends this pass;
            // any other result marks the client ended, and a connection reset is remembered so it
            // can be passed on as a reset.
            while (readTls && toPlain.size() < kWaitingLimit) {
                int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
                if (n > 0) {
                    toPlain.append(buffer.data(), static_cast<size_t>(n));
                    continue;
                }
                int error = SSL_get_error(ssl, n);
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                    tlsEnded = true;
                    tlsReset = error == SSL_ERROR_SYSCALL && errno == ECONNRESET;
                }
                // The OpenSSL error queue is per thread and must be empty before the next TLS
                // call, or SSL_get_error could report a stale error.
                ERR_clear_error();
                break;
            }
            if (!toPlain.empty()) {
                // A hard send error leaves the loop without both shutdowns, so both sides are
                // closed through the abrupt path below.
                ssize_t n = ::send(plainFd, toPlain.data(), toPlain.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    toPlain.erase(0, static_cast<size_t>(n));
                } else if (n < 0 && !wouldBlock()) {
                    break;
                }
            }
            // The client's end reaches the server only after all decrypted bytes did. A client
            // reset stops the link instead of half-closing it.
            if (tlsEnded && toPlain.empty() && !plainShut) {
                if (tlsReset) {
                    break;
                }
                ::shutdown(plainFd, SHUT_WR);
                plainShut = true;
            }

            if (readPlain) {
                ssize_t n = ::recv(plainFd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n > 0) {
                    toTls.append(buffer.data(), static_cast<size_t>(n));
                } else if (n == 0 || !wouldBlock()) {
                    plainEnded = true;
                    plainReset = n < 0 && errno == ECONNRESET;
                }
            }
            if (!toTls.empty()) {
                // SSL_write may take only part of the buffer, because partial writes are enabled;
                // the rest stays for a later pass. WANT_READ and WANT_WRITE just wait, and other
                // errors end the link abruptly.
                int n = SSL_write(ssl, toTls.data(), static_cast<int>(toTls.size()));
                if (n > 0) {
                    toTls.erase(0, static_cast<size_t>(n));
                } else {
                    int error = SSL_get_error(ssl, n);
                    ERR_clear_error();
                    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                        break;
                    }
                }
            }
            if (plainEnded && toTls.empty() && !tlsShut) {
                if (plainReset) {
                    break;
                }
                ::shutdown(tlsFd, SHUT_WR);
                tlsShut = true;
            }
            // Both directions ended in order, which is the only case that closes normally.
            if (tlsShut && plainShut) {
                break;
            }
        }
        // Whatever ended the link abruptly ends both sides abruptly.
        bool clean = tlsShut && plainShut;
        // Freed on the pump thread, the only thread that ever used this session.
        SSL_free(ssl);
        ssl = nullptr;
        if (clean) {
            ::close(tlsFd);
            ::close(plainFd);
        } else {
            // Covers stop, any hard error and a reset from either side.
            closeWithReset(tlsFd);
            closeWithReset(plainFd);
        }
    }
};

// Loads the chain and key before listening, so a bad key pair throws with no port open and no
// thread running. SSL_CTX_free accepts a null context.
TlsFront::TlsFront(const KeyPair& keyPair, uint16_t plainPort) : m_plainPort(plainPort) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, keyPair.certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, keyPair.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(context);
        throw std::runtime_error("TLS front: can't load " + keyPair.certificate);
    }
    // Partial writes of a buffer that may grow between the tries.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    m_context = context;

    try {
        // listenOnLoopback fills m_port. If it throws, the context is freed here, because no
        // destructor runs for a constructor that throws.
        m_listenFd = listenOnLoopback(m_port);
    } catch (...) {
        SSL_CTX_free(context);
        throw;
    }
    m_acceptor = std::thread([this] { acceptLoop(); });
}

// Order matters. The flag ends the acceptor and every pump within a slice. The acceptor is joined
// before the listener closes, and all links are joined before the context their sessions came from
// is freed.
TlsFront::~TlsFront() {
    m_stop.store(true);
    m_acceptor.join();
    ::close(m_listenFd);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& link : m_links) {
        link->thread.join();
    }
    m_links.clear();
    SSL_CTX_free(static_cast<SSL_CTX*>(m_context));
}

void TlsFront::acceptLoop() {
    while (!m_stop.load()) {
        pollfd ready{m_listenFd, POLLIN, 0};
        if (::poll(&ready, 1, kSliceMs) <= 0) {
            continue;
        }
        // SOCK_NONBLOCK makes the TLS socket non-blocking from the start, so the handshake and
        // reads inside SSL_read return WANT_READ instead of blocking.
        int tls = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (tls < 0) {
            continue;
        }
        // Each client gets its own plain connection. When the server cannot be reached, the client
        // is reset at once.
        int plain = connectToLoopback(m_plainPort);
        if (plain < 0) {
            closeWithReset(tls);
            continue;
        }
        setNonBlocking(plain);
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(m_context));
        SSL_set_fd(ssl, tls);
        // The handshake runs on the first SSL_read in pump, keeping every TLS call on the link's
        // thread.
        SSL_set_accept_state(ssl);
        auto link = std::make_unique<Link>(ssl, tls, plain);
        Link* raw = link.get();
        // raw stays valid after the push, since moving the unique_ptr does not move the Link it
        // owns.
        std::lock_guard<std::mutex> lock(m_mutex);
        raw->thread = std::thread([raw, this] { raw->pump(m_stop); });
        m_links.push_back(std::move(link));
    }
}

} // namespace zultest
