// A stand-in connection broker of the kind the client signs into, on a
// loopback address of its own at the default ports (https 443 and http 80,
// as the client's liveness probe always goes to the scheme's default port).
// Binding them needs root or a low unprivileged-port start: tests check
// canBindPort443 (support/PageServer.h) and skip with its reason otherwise.
//
//   zultest::TestCertificates certificates;
//   zultest::KeyPair pair = zultest::loopbackServersKeyPair(certificates);
//   zultest::StandInBroker broker({&pair});
//   ... the client probes https://127.0.0.2/, signs in ...
//   ASSERT_TRUE(broker.waitForSignIns(1, 10s));
//
// Pages (both ports):
//   GET /index.pl?action=is_alive  the probe: "CB_IS_OKAY", or (switchable)
//                                  a page naming the broker only, 404, 500
//   GET /  (without "r")           the sign-in page: "Leostream" in the
//                                  title, user, password and submit
//                                  elements with those names and ids
//   GET /?r=1                      the sign-in page after a failed sign-in
//   POST /index.pl                 a sign-in, recorded with its fields: 302
//                                  to /server.pl for the right credentials,
//                                  else 302 to /?r=1 or (switchable) to /
//   GET /server.pl                 the main page: links to the server's
//                                  sign-in page, to /go, to qwk links (with
//                                  credentials and "secure", without
//                                  "secure" on port 80, with
//                                  "ignoreSSLError"), to /logout.pl, and an
//                                  iframe from a foreign host
//   GET /go                        302 to the server
//   GET /logout.pl, /userlogout, /Logout.pl   sign-out pages
//
// The sign-in and main pages carry a CSRF meta element of their own
// (kBrokerCsrfToken), as a broker's pages may: the client must take the
// token only from its server's pages.
#pragma once

#include "support/LoopbackHttpServer.h"
#include "support/TestCertificates.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zultest {

// A server certificate of the CA for 127.0.0.1 to 127.0.0.5 and localhost:
// the stand-in broker, the stand-in servers behind it and a foreign host.
KeyPair loopbackServersKeyPair(TestCertificates& certificates);

// The CSRF token the broker's pages carry.
extern const char* const kBrokerCsrfToken;

class StandInBroker {
public:
    enum class ProbeAnswer { Okay, ProductNameOnly, NotFound, ServerError };
    // What a wrong password gets: the failed-sign-in page, or the plain
    // sign-in page again (a broker that would loop an automatic sign-in).
    enum class WrongPassword { RetryPage, SignInPage };

    struct Options {
        const KeyPair* tls = nullptr; // https on httpsPort when set
        std::string host = "127.0.0.2";
        unsigned short httpsPort = 443;
        unsigned short httpPort = 80; // 0: no http server
        std::string user = "demo";
        std::string password = "pw";
        // Where the main page's links and /go lead.
        std::string serverBase = "https://127.0.0.3:8443";
        std::string qwkAuthority = "127.0.0.3:8443";
        // The server page the qwk links name.
        std::string qwkPage = "/orvale.html";
        std::string frameUrl = "https://127.0.0.5:8443/plain.html";
    };

    struct SignIn {
        std::string user;
        std::string password;
        bool secure;
    };

    explicit StandInBroker(const Options& options);
    ~StandInBroker();
    StandInBroker(const StandInBroker&) = delete;
    StandInBroker& operator=(const StandInBroker&) = delete;

    void setProbeAnswer(ProbeAnswer answer);
    void setWrongPassword(WrongPassword answer);

    // "https://127.0.0.2" (no port: the default one) + path, and the same
    // over http.
    std::string httpsUrl(const std::string& pathAndQuery) const;
    std::string httpUrl(const std::string& pathAndQuery) const;
    // The main page's links, as it writes them.
    std::string qwkSecureLink() const;
    std::string qwkPort80Link() const;
    std::string qwkIgnoreSslLink() const;

    std::vector<SignIn> signIns() const;
    bool waitForSignIns(size_t count, std::chrono::milliseconds deadline) const;
    // Every request both servers saw.
    std::vector<RecordedRequest> requests() const;
    // Whether the client's debug log says its web view finished loading the
    // main page (the links): keys sent before that can land on a page
    // still being laid out, or on the one before it.
    static bool mainPageLoadedIn(const std::string& clientLog);

    LoopbackHttpServer* httpsServer() { return m_https.get(); }
    LoopbackHttpServer* httpServer() { return m_http.get(); }

private:
    void install(LoopbackHttpServer& server);
    std::string signInPage(bool failed) const;
    std::string mainPage() const;

    Options m_options;
    mutable std::mutex m_mutex; // guards everything below
    mutable std::condition_variable m_changed;
    ProbeAnswer m_probe = ProbeAnswer::Okay;
    WrongPassword m_wrongPassword = WrongPassword::RetryPage;
    std::vector<SignIn> m_signIns;

    std::unique_ptr<LoopbackHttpServer> m_https;
    std::unique_ptr<LoopbackHttpServer> m_http;
};

} // namespace zultest
