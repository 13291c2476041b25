// Starts the stand-in workstation server and prints what a client needs to
// reach it, one "name value" line each: port, cookie (the live session
// cookie's value, sent under "SID" over https and "httpSID" over http),
// token (the CSRF token), prefix, client-id, address (the main page's URL,
// what the client is started with) and, with --tls, ca (the test CA's
// certificate file). Then "ready". It runs until its standard input
// ends (so it never outlives the test that started it) or it is signalled.
//
//   orvale-standin-server [--tls] [--host ADDRESS] [--port PORT] [--prefix PATH]
//                         [--client-id ID] [--screens N] [--size WxH] [--rate FPS]
//
// It serves the test pages of the server's web client as well
// (<prefix>/orvale.html, <prefix>/signin.html).
//
// Streams start when the client sends {"session":n,"type":14} on its
// control socket, as the real server's do.
#include "support/TestCertificates.h"
#include "support/standin/StandInServer.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

volatile std::sig_atomic_t g_signalled = 0;

void onSignal(int) {
    g_signalled = 1;
}

int usage() {
    std::fprintf(
        stderr,
        "usage: orvale-standin-server [--tls] [--host ADDRESS] [--port PORT] [--prefix PATH] [--client-id ID]"
        " [--screens N] [--size WxH] [--rate FPS]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    zultest::StandInServer::Options options;
    bool tls = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--tls") {
            tls = true;
        } else if (arg == "--host" && hasValue) {
            options.host = argv[++i];
        } else if (arg == "--port" && hasValue) {
            options.port = static_cast<unsigned short>(std::atoi(argv[++i]));
        } else if (arg == "--prefix" && hasValue) {
            options.prefix = argv[++i];
        } else if (arg == "--client-id" && hasValue) {
            options.clientId = argv[++i];
        } else if (arg == "--screens" && hasValue) {
            options.screens = std::atoi(argv[++i]);
        } else if (arg == "--size" && hasValue) {
            if (std::sscanf(argv[++i], "%dx%d", &options.width, &options.height) != 2) {
                return usage();
            }
        } else if (arg == "--rate" && hasValue) {
            options.frameRate = std::atoi(argv[++i]);
        } else {
            return usage();
        }
    }
    if (options.screens < 1 || options.screens > 9) {
        return usage();
    }
    // Without SA_RESTART, so that a signal ends the wait on standard input.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<zultest::TestCertificates> certificates;
    zultest::KeyPair pair;
    if (tls) {
        certificates.reset(new zultest::TestCertificates);
        pair = certificates->signedFor("standin", {"localhost"}, {"127.0.0.1", "::1"});
        options.tls = &pair;
    }
    zultest::StandInServer server(options);
    std::printf("port %u\ncookie %s\ntoken %s\nprefix %s\nclient-id %s\naddress %s\n", server.port(),
                server.cookieValue().c_str(), server.csrfToken().c_str(), server.prefix().c_str(),
                server.clientId().c_str(), server.pageUrl("/orvale.html").c_str());
    if (tls) {
        std::printf("ca %s\n", certificates->caFile().c_str());
    }
    std::printf("ready\n");
    std::fflush(stdout);

    char byte;
    while (!g_signalled) {
        const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) {
            break;
        }
    }
    return 0;
}
