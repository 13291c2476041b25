// The stand-in server's set-up and teardown, its addresses and the session a test hands to the client.
//
// Each concern has a file of its own beside it (StandInShared.h lists them).
#include "support/standin/StandInShared.h"

#include "client/NativeClient/NativeClient.h"
#include "common/config/ClientConfig.h"
#include "common/core/ZulMutex.h"
#include "common/core/ZulUtils.h"

namespace zultest {

ScopedSigpipeBlock::ScopedSigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &m_previous);
}

ScopedSigpipeBlock::~ScopedSigpipeBlock() {
    // A SIGPIPE raised meanwhile waits on the thread; taken here, it cannot
    // end the process once the mask is restored.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    const timespec none{0, 0};
    while (sigtimedwait(&set, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
}

StandInServer::StandInServer() : StandInServer(Options{}) {}

StandInServer::StandInServer(const Options& options)
    : m_options(options), m_publicHost(options.publicHost.empty() ? options.host : options.publicHost),
      m_cookie(::createZulNonce()), m_csrfToken(::createZulNonce()), m_shared(std::make_shared<Shared>()) {
    LoopbackHttpServer::Options http;
    http.host = options.host;
    http.port = options.port;
    http.tls = options.tls;
    // A worker for each socket it holds, and some for the requests between.
    http.maxThreads = 16 + 2 * options.screens;
    m_http = std::make_unique<LoopbackHttpServer>(http);

    Shared& shared = *m_shared;
    shared.options = options;
    shared.scheme = m_http->secure() ? "https" : "http";
    shared.urlHost = zul::normalizeIPv6Address(m_publicHost);
    shared.cookieName = cookieName();
    shared.cookie = m_cookie;
    shared.token = m_csrfToken;
    shared.port = m_http->port();
    shared.http = m_http.get();
    shared.screens.resize(static_cast<size_t>(options.screens));
    for (auto& screen : shared.screens) {
        screen.width = options.width;
        screen.height = options.height;
    }
    std::shared_ptr<Shared> state = m_shared;
    m_http->route(
        "*", options.prefix + "/resource-ticket",
        [state](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                const RecordedRequest& recorded) { state->ticketRoute(request, response, recorded); });
    m_http->routePrefix(
        "*", options.prefix + "/ws/",
        [state](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                const RecordedRequest& recorded) { state->upgradeRoute(request, response, recorded); });
    m_http->routePrefix(
        "GET", options.prefix + "/test-channel/",
        [state](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                const RecordedRequest& recorded) { state->channelRoute(request, response, recorded); });
    shared.greeting = [this] {
        // What the server's web client relays at the start: the client id,
        // the number of screens, then each screen's session and stream.
        std::vector<std::string> messages{clientIdMessage(), R"({"type":101,"SvrPNumScrs":)" +
                                                                 std::to_string(m_options.screens) + "}"};
        for (int screen = 0; screen < m_options.screens; ++screen) {
            messages.push_back(R"({"type":12,"session":)" + std::to_string(screen) + "}");
            messages.push_back(videoParamsMessage(screen));
        }
        return messages;
    };

    // The web client's pages: each load carries a new token, which the
    // ticket endpoint then wants, and sets the live session cookie.
    WebClientPages::Options pageOptions;
    pageOptions.prefix = options.prefix;
    pageOptions.clientId = options.clientId;
    pageOptions.newToken = [state] {
        std::string next = ::createZulNonce();
        std::lock_guard<std::mutex> lock(state->mutex);
        state->token = next;
        return next;
    };
    m_pages = std::make_unique<WebClientPages>(*m_http, pageOptions);
    m_pages->setCookies({cookieName() + "=" + m_cookie + "; Path=/"});
}

std::string StandInServer::csrfToken() const {
    return m_shared->currentToken();
}

std::string StandInServer::pageUrl(const std::string& pathAndQuery) const {
    return m_shared->scheme + "://" + m_shared->urlHost + ":" + std::to_string(port()) + m_options.prefix +
           pathAndQuery;
}

StandInServer::~StandInServer() {
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->stopping = true;
        m_shared->changed.notify_all();
    }
    // Wakes every socket a handler holds and joins the handlers.
    m_http.reset();
}

std::string StandInServer::origin() const {
    return m_shared->origin();
}

void StandInServer::handToClient() const {
    zul::setCookieValue(m_cookie);
    {
        zul::ZulScopedLock lock(&zul::NativeClient::m_nonceMutex);
        zul::NativeClient::m_serverPathPrefix = m_options.prefix;
        zul::NativeClient::m_csrfToken = csrfToken();
        zul::NativeClient::m_server = m_publicHost;
    }
    zul::g_secureConnection.store(secure());
    zul::g_serverPort.store(port());
}

std::vector<std::string> StandInServer::refusals() const {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->refusals;
}

bool StandInServer::waitForRefusals(size_t count, std::chrono::milliseconds timeout) {
    return m_shared->waitFor(timeout, [&] { return m_shared->refusals.size() >= count; });
}

std::vector<std::string> StandInServer::admittedPaths() const {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->admitted;
}

bool StandInServer::waitForAdmitted(size_t count, std::chrono::milliseconds timeout) {
    return m_shared->waitFor(timeout, [&] { return m_shared->admitted.size() >= count; });
}
} // namespace zultest
