// Starts the stand-in workstation server and prints what a client needs to
// reach it, one "name value" line each: port, cookie (the live session
// cookie's value, sent under "SID" over https and "httpSID" over http),
// token (the CSRF token), prefix, client-id, address (the main page's URL,
// what the client is started with) and, with --tls, ca (the test CA's
// certificate file). Then "ready". It runs until SIGINT or SIGTERM, and
// in a terminal also until Ctrl-D; the end of any other standard input
// (/dev/null, a closed pipe: a start in the background or from a script)
// does not end it.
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

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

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
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<zultest::TestCertificates> certificates;
    zultest::KeyPair pair;
    if (tls) {
        certificates.reset(new zultest::TestCertificates);
        pair = certificates->signedFor("standin", {"localhost"}, {"127.0.0.1", "::1"});
        options.tls = &pair;
    }
    // The signals that end the server are taken from a descriptor, so that
    // the wait below sees them whichever thread they were sent to. Blocked
    // after the certificates' openssl runs (it would inherit the mask) and
    // before the server's threads start (they inherit it too).
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
        std::perror("pthread_sigmask");
        return 1;
    }
    const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signals < 0) {
        std::perror("signalfd");
        return 1;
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

    // Standard input counts only in a terminal, where its end is Ctrl-D.
    // Started there in the background ("&"), a read is refused (EIO, as
    // SIGTTIN is ignored) instead of stopping the server, and the terminal
    // is left to the shell from then on.
    std::signal(SIGTTIN, SIG_IGN);
    bool watchTerminal = isatty(STDIN_FILENO) == 1;
    pollfd waits[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        if (::poll(waits, watchTerminal ? 2 : 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::perror("poll");
            break;
        }
        if (waits[0].revents != 0) {
            break; // SIGINT or SIGTERM
        }
        if (watchTerminal && waits[1].revents != 0) {
            char line[256];
            const ssize_t n = ::read(STDIN_FILENO, line, sizeof line);
            if (n == 0) {
                break; // Ctrl-D
            }
            if (n < 0 && errno != EINTR && errno != EAGAIN) {
                watchTerminal = false;
            }
        }
    }
    ::close(signals);
    return 0;
}
