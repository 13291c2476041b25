/*
 * Serves scripted broker pages over https, http or both, each from its own LoopbackHttpServer with
 * the same routes installed. Tests switch the probe answer and the wrong-password redirect at run
 * time and read back the recorded sign-ins. Those settings and the sign-in list are shared between
 * the test thread and the request handlers under m_mutex. Each recorded sign-in wakes
 * waitForSignIns through m_changed. Page markup is built from Options, so the links the main page
 * writes match the URLs the accessors return.
 */
#include "support/StandInBroker.h"

#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include <map>
#include <regex>

namespace zultest {

namespace {

using Poco::Net::HTTPResponse;

// The items of a form body or query: "+" is a blank, escapes decoded; the
// first occurrence of a name counts.
std::map<std::string, std::string> formItems(const std::string& text) {
    // For example, "user=a+b&password=p%262&user=x" gives user "a b" and password "p&2". The
    // second user is dropped because emplace never replaces an existing name. Plus signs become
    // blanks before decoding, so "%2B" still yields a plus.
    std::map<std::string, std::string> items;
    size_t start = 0;
    // The <= lets a trailing empty item be visited. Empty items, including the one that empty text
    // gives, have no name and are skipped, so empty text yields an empty map.
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string item = text.substr(start, end - start);
        for (char& c : item) {
            if (c == '+') {
                c = ' ';
            }
        }
        const size_t equals = item.find('=');
        std::string name;
        std::string value;
        // Without '=' the whole item is the name and the value stays empty.
        Poco::URI::decode(item.substr(0, equals), name);
        if (equals != std::string::npos) {
            Poco::URI::decode(item.substr(equals + 1), value);
        }
        if (!name.empty()) {
            items.emplace(name, value);
        }
        start = end + 1;
    }
    return items;
}

std::string queryOf(const std::string& target) {
    // "/?r=1" gives "r=1"; a target without '?' gives an empty query.
    const size_t mark = target.find('?');
    return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

void sendHtml(Poco::Net::HTTPServerResponse& response, const std::string& html,
              HTTPResponse::HTTPStatus status = HTTPResponse::HTTP_OK) {
    response.setStatusAndReason(status);
    response.setContentType("text/html; charset=utf-8");
    // The length is taken from the string's byte count, matching the body streamed next.
    response.setContentLength64(static_cast<Poco::Int64>(html.size()));
    response.send() << html;
}

void sendRedirect(Poco::Net::HTTPServerResponse& response, const std::string& location) {
    response.setStatusAndReason(HTTPResponse::HTTP_FOUND);
    response.set("Location", location);
    response.setContentLength(0);
    response.send();
}

} // namespace

const char* const kBrokerCsrfToken = "broker-page-csrf-token";

KeyPair loopbackServersKeyPair(TestCertificates& certificates) {
    return certificates.signedFor("localhost", {"localhost"},
                                  {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"});
}

StandInBroker::StandInBroker(const Options& options) : m_options(options) {
    // The https server must be stored in m_https before install runs, because install tells the
    // two servers apart by comparing against m_https.
    if (options.tls != nullptr) {
        LoopbackHttpServer::Options https;
        https.host = options.host;
        https.port = options.httpsPort;
        https.tls = options.tls;
        m_https.reset(new LoopbackHttpServer(https));
        install(*m_https);
    }
    // A zero httpPort leaves m_http empty; requests() then skips it and httpServer() returns null.
    if (options.httpPort != 0) {
        LoopbackHttpServer::Options http;
        http.host = options.host;
        http.port = options.httpPort;
        m_http.reset(new LoopbackHttpServer(http));
        install(*m_http);
    }
}

StandInBroker::~StandInBroker() = default;

void StandInBroker::setProbeAnswer(ProbeAnswer answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_probe = answer;
}

void StandInBroker::setWrongPassword(WrongPassword answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wrongPassword = answer;
}

std::string StandInBroker::httpsUrl(const std::string& pathAndQuery) const {
    const std::string port = m_options.httpsPort == 443 ? "" : ":" + std::to_string(m_options.httpsPort);
    return "https://" + m_options.host + port + pathAndQuery;
}

std::string StandInBroker::httpUrl(const std::string& pathAndQuery) const {
    const std::string port = m_options.httpPort == 80 ? "" : ":" + std::to_string(m_options.httpPort);
    return "http://" + m_options.host + port + pathAndQuery;
}

std::string StandInBroker::qwkSecureLink() const {
    return "qwk://" + m_options.qwkAuthority + m_options.qwkPage + "?user=demo&password=pw&secure&global";
}

std::string StandInBroker::qwkPort80Link() const {
    const std::string host = m_options.qwkAuthority.substr(0, m_options.qwkAuthority.rfind(':'));
    return "qwk://" + host + ":80" + m_options.qwkPage + "?user=demo&password=pw";
}

std::string StandInBroker::qwkIgnoreSslLink() const {
    return "qwk://" + m_options.qwkAuthority + m_options.qwkPage + "?user=demo&secure&ignoreSSLError";
}

std::vector<StandInBroker::SignIn> StandInBroker::signIns() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_signIns;
}

bool StandInBroker::waitForSignIns(size_t count, std::chrono::milliseconds deadline) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is checked first, so enough sign-ins recorded earlier return true at once.
    // Failed sign-ins count as well.
    return m_changed.wait_for(lock, deadline, [&] { return m_signIns.size() >= count; });
}

bool StandInBroker::mainPageLoadedIn(const std::string& clientLog) {
    // Matches a quoted page path ending in /server.pl that has no quote inside it.
    static const std::regex loaded("Loaded broker page '[^']*/server\\.pl'");
    return std::regex_search(clientLog, loaded);
}

std::vector<RecordedRequest> StandInBroker::requests() const {
    std::vector<RecordedRequest> all;
    // The https server's requests come first, then the http server's; the two lists are joined,
    // not merged by time.
    for (const auto* server : {m_https.get(), m_http.get()}) {
        if (server != nullptr) {
            auto some = server->requests();
            all.insert(all.end(), some.begin(), some.end());
        }
    }
    return all;
}

std::string StandInBroker::signInPage(bool failed) const {
    // Every version carries the CSRF meta element, and failed adds the error paragraph. The form's
    // onsubmit handler sets data-submitted to "yes" on the document element.
    return std::string("<!DOCTYPE html>\n<html><head><title>Leostream Connect - Sign in</title>"
                       "<meta name=\"CSRFToken\" content=\"") +
           kBrokerCsrfToken + "\"></head><body>\n" +
           (failed ? "<p class=\"error\">Invalid user name or password.</p>\n" : "") +
           "<form method=\"post\" action=\"/index.pl\" "
           "onsubmit=\"document.documentElement.dataset.submitted = 'yes'\">\n"
           "<input type=\"text\" name=\"user\" id=\"user\">\n"
           "<input name=\"password\" id=\"password\" type=\"password\">\n"
           "<input type=\"submit\" name=\"submit\" id=\"submit\" value=\"Sign in\">\n"
           "</form></body></html>\n";
}

std::string StandInBroker::mainPage() const {
    // Each qwk link comes from the same accessors that tests compare against, and the iframe
    // source is frameUrl unchanged.
    return std::string("<!DOCTYPE html>\n<html><head><title>Leostream Connect - My desktops</title>"
                       "<meta name=\"CSRFToken\" content=\"") +
           kBrokerCsrfToken + "\"></head><body>\n<a id=\"server\" href=\"" + m_options.serverBase +
           "/signin.html\">Workstation</a>\n"
           "<a id=\"go\" href=\"/go\">Workstation (redirect)</a>\n"
           "<a id=\"qwk\" href=\"" +
           qwkSecureLink() +
           "\">Workstation (link)</a>\n"
           "<a id=\"qwk80\" href=\"" +
           qwkPort80Link() +
           "\">Workstation (plain link)</a>\n"
           "<a id=\"qwkignore\" href=\"" +
           qwkIgnoreSslLink() +
           "\">Workstation (unchecked link)</a>\n"
           "<a id=\"logout\" href=\"/logout.pl\">Sign out</a>\n"
           "<iframe id=\"frame\" src=\"" +
           m_options.frameUrl +
           "\"></iframe>\n"
           "</body></html>\n";
}

void StandInBroker::install(LoopbackHttpServer& server) {
    // Computed once per server and captured by the POST handler, so each sign-in records which
    // server received it.
    const bool secure = &server == m_https.get();
    server.route("GET", "/",
                 [this](auto&, Poco::Net::HTTPServerResponse& response, const RecordedRequest& request) {
                     const auto items = formItems(queryOf(request.target));
                     // Any r parameter, whatever its value, shows the failed-sign-in version.
                     sendHtml(response, signInPage(items.count("r") > 0));
                 });
    server.route("GET", "/index.pl",
                 [this](auto&, Poco::Net::HTTPServerResponse& response, const RecordedRequest& request) {
                     const auto items = formItems(queryOf(request.target));
                     auto action = items.find("action");
                     // Requests to /index.pl without action=is_alive get the plain sign-in page.
                     if (action == items.end() || action->second != "is_alive") {
                         sendHtml(response, signInPage(false));
                         return;
                     }
                     ProbeAnswer probe;
                     {
                         std::lock_guard<std::mutex> lock(m_mutex);
                         probe = m_probe;
                     }
                     switch (probe) {
                     case ProbeAnswer::Okay:
                         sendHtml(response, "CB_IS_OKAY");
                         return;
                     case ProbeAnswer::ProductNameOnly:
                         sendHtml(response, "<html><title>Leostream Connection Broker</title></html>");
                         return;
                     case ProbeAnswer::NotFound:
                         sendHtml(response, "not here", HTTPResponse::HTTP_NOT_FOUND);
                         return;
                     case ProbeAnswer::ServerError:
                         sendHtml(response, "broken", HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
                         return;
                     }
                 });
    server.route(
        "POST", "/index.pl",
        [this, secure](auto&, Poco::Net::HTTPServerResponse& response, const RecordedRequest& request) {
            const auto items = formItems(request.body);
            SignIn signIn;
            // Missing fields are recorded as empty strings. items.at is reached only after count
            // has found the name.
            signIn.user = items.count("user") ? items.at("user") : "";
            signIn.password = items.count("password") ? items.at("password") : "";
            signIn.secure = secure;
            WrongPassword wrong;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_signIns.push_back(signIn);
                wrong = m_wrongPassword;
            }
            // Waiters are notified before the response is sent, so they see the sign-in as soon as
            // it is recorded.
            m_changed.notify_all();
            // Credentials are compared with Options exactly, case included; only a match leads to
            // the main page.
            if (signIn.user == m_options.user && signIn.password == m_options.password) {
                sendRedirect(response, "/server.pl");
            } else {
                sendRedirect(response, wrong == WrongPassword::RetryPage ? "/?r=1" : "/");
            }
        });
    server.route("GET", "/server.pl",
                 [this](auto&, Poco::Net::HTTPServerResponse& response, const RecordedRequest&) {
                     sendHtml(response, mainPage());
                 });
    server.route("GET", "/go",
                 [this](auto&, Poco::Net::HTTPServerResponse& response, const RecordedRequest&) {
                     sendRedirect(response, m_options.serverBase + "/signin.html");
                 });
    // Three spellings of the sign-out path share one handler, which shows a page linking back to
    // /.
    for (const char* path : {"/logout.pl", "/userlogout", "/Logout.pl"}) {
        server.route("GET", path, [](auto&, Poco::Net::HTTPServerResponse& response, const RecordedRequest&) {
            sendHtml(response,
                     "<!DOCTYPE html>\n<html><head><title>Leostream Connect - Signed out</title></head>"
                     "<body><a href=\"/\">Sign in again</a></body></html>\n");
        });
    }
}

} // namespace zultest
