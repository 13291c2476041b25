/*
 * Opens the native client's HTTP(S) sessions and WebSockets to the server. connectWebSocket takes
 * one snapshot of the scheme, port, cookie, path prefix and CSRF token, then runs two Steps in
 * order. The first Step POSTs for a ticket on one session through requestTicket. The second
 * upgrades a fresh session to a WebSocket and sends the ticket as its first frame. Each Step
 * registers its deadline in m_step under m_stepMutex, so abort() from another thread can fire
 * whichever Step is running. After abort(), logFailure turns failure lines into debug lines.
 */
#include "client/NativeClient/NativeClientServerConnection.h"

#include "client/NativeClient/NativeClient.h"
#include "common/config/ClientConfig.h"
#include "common/config/ZulGlobalConfig.h"
#include "common/config/ZulSSLSupport.h"
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/core/ZulUtils.h"
#include "common/net/ZulWatchedSession.h"
#include "common/tunnel/ZulTunnelURI.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/URI.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace zul {

namespace {

// Reads errno when called, so the text names whatever system error the thread last recorded.
std::string systemErrorText() {
    return std::strerror(errno);
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// The request target for a URL built from server-supplied texts: the URI
// class re-encodes anything that may not stand in a request line.
std::string targetPathOf(const std::string& url) {
    return Poco::URI(url).getPathAndQuery();
}

std::string absoluteTargetOf(const std::string& url) {
    // The upgrade request names the whole URL as its target, re-encoded by the URI class.
    return Poco::URI(url).toString();
}

// What both requests of the procedure carry of the web view's session.
void addSessionHeaders(Poco::Net::HTTPRequest& request, const std::string& cookieName,
                       const std::string& cookieValue, const std::string& origin) {
    // A single name and value pair, which setCookies writes as the request's Cookie header.
    Poco::Net::NameValueCollection cookies;
    cookies.add(cookieName, cookieValue);
    request.setCookies(cookies);
    request.set("Origin", origin);
}

} // namespace

// One step of the procedure (the ticket request, the upgrade) under one
// deadline for the whole step: a server that trickles its answer costs at
// most that much. The step's sessions are watched by the deadline's
// aborter; abort() fires the deadline while the step runs.
class NativeClientServerConnection::Step {
public:
    // The deadline counts from construction, for example now plus 20000 ms for the ticket step.
    // Registering under the mutex lets abort() reach the deadline. If abort() already happened,
    // the deadline fires at once, so the step fails without waiting.
    Step(NativeClientServerConnection& owner, int milliseconds)
        : m_owner(owner), m_milliseconds(milliseconds),
          m_deadline(ZulSocketDeadline::Clock::now() + std::chrono::milliseconds(milliseconds)) {
        std::lock_guard<std::mutex> lock(m_owner.m_stepMutex);
        m_owner.m_step = &m_deadline;
        if (m_owner.m_aborter.aborted()) {
            m_deadline.fire();
        }
    }
    // Detaching on every exit path keeps abort() from firing a deadline that no longer exists.
    ~Step() { detach(); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

    ZulSocketAborter& aborter() { return m_deadline.aborter(); }
    // Ends the step's reach from abort() and stops its clock. True when
    // the step's sockets were shut down meanwhile (its time ran out, or
    // abort() came): what they did is void.
    bool finish() {
        detach();
        return m_deadline.stop();
    }
    // finish(), true only when the step's own time ran out: a failure is
    // then reported as the time-out, whatever the shutdown made the
    // library throw.
    bool ranOutOfTime() { return finish() && !m_owner.aborted(); }
    // Why a step whose sockets were shut down failed.
    std::string endText() const {
        // Abort is checked first, so a step ended by abort() never reports a time-out.
        if (m_owner.aborted()) {
            return "Connection aborted";
        }
        // For a 20000 ms step, this gives the library's time-out text around "no complete answer
        // within 20000 ms".
        return Poco::TimeoutException("no complete answer within " + std::to_string(m_milliseconds) + " ms")
            .displayText();
    }

private:
    // Clears m_step only while it still points at this step's deadline. A pointer set by a later
    // step is left as it is.
    void detach() {
        std::lock_guard<std::mutex> lock(m_owner.m_stepMutex);
        if (m_owner.m_step == &m_deadline) {
            m_owner.m_step = nullptr;
        }
    }

    NativeClientServerConnection& m_owner;
    const int m_milliseconds;
    ZulSocketDeadline m_deadline;
};

// Shared by every connection object in the process.
std::atomic<bool> NativeClientServerConnection::s_sessionMade{false};

bool isValidClientId(const std::string& clientId) {
    // An empty id is refused before the character check. The error line gives only the id's
    // length, never its text.
    if (clientId.empty() || !checkUserURLInput(clientId, 32)) {
        ZulLogger::error("Refusing a client id of " + std::to_string(clientId.size()) +
                         " bytes: 1 to 32 letters, digits, \"_\" or \"-\" expected");
        return false;
    }
    return true;
}

NativeClientServerConnection::NativeClientServerConnection(std::string host) : m_host(std::move(host)) {}

NativeClientServerConnection::~NativeClientServerConnection() = default;

std::string NativeClientServerConnection::originOf(bool secure, const std::string& host, int port) {
    std::string origin = std::string(secure ? "https://" : "http://") + normalizeIPv6Address(host);
    if (port != (secure ? 443 : 80)) {
        origin += ":" + std::to_string(port);
    }
    return origin;
}

std::string NativeClientServerConnection::socketUrlOf(bool secure, const std::string& host,
                                                      const std::string& prefixAndPath) {
    return std::string(secure ? "https://" : "http://") + normalizeIPv6Address(host) + prefixAndPath;
}

Poco::Net::HTTPClientSession* NativeClientServerConnection::connectSession() {
    // Reads the current globals and watches the session with the object's own aborter. abort()
    // ends it, but no step deadline bounds it.
    return connectSession(g_secureConnection.load(), g_serverPort.load(), m_aborter);
}

void NativeClientServerConnection::abort() {
    // Holding the step mutex keeps a Step from registering or detaching between the abort and the
    // firing. This mutex is taken before any aborter's lock.
    std::lock_guard<std::mutex> lock(m_stepMutex);
    m_aborter.abort();
    if (m_step != nullptr) {
        m_step->fire();
    }
}

Poco::Net::HTTPClientSession* NativeClientServerConnection::connectSession(bool secure, int port,
                                                                           ZulSocketAborter& aborter) {
    const std::string where = "server '" + m_host + "' at port " + std::to_string(port);
    // Read before the attempt, so attempts that start before the first success each write the
    // connect lines.
    const bool first = !s_sessionMade.load();
    try {
        // Each secure session gets a newly made context. Sessions built from an older context keep
        // it through their own reference.
        if (secure) {
            // Each secure session verifies with a context of its own; the
            // certificate handler stays the one the TLS set-up installed.
            // Ignoring errors (the user's setting or the session's choice)
            // also turns the host-name check off.
            m_context = newClientContext(ignoringCertificateErrors());
        }
        if (first) {
            ZulLogger::debugTagged(ZUL_COMP_SMGNT,
                                   (secure ? "Connecting securely to " : "Connecting to ") + where);
        }
        // Watched, so that abort() ends whatever the session waits for.
        Poco::Net::HTTPClientSession* session =
            newWatchedSession(m_host, static_cast<Poco::UInt16>(port), secure, m_context, aborter);
        if (first) {
            ZulLogger::debugTagged(ZUL_COMP_NET, "Connected to " + where);
        }
        // Set only after the session object exists, so a failed first attempt leaves later
        // attempts logging too.
        s_sessionMade.store(true);
        return session;
    } catch (...) {
        ZulLogger::critical((secure ? "Can't connect securely to " : "Can't connect to ") + where);
    }
    return nullptr;
}

bool NativeClientServerConnection::requestTicket(Poco::Net::HTTPClientSession& session, Step& step,
                                                 const std::string& prefix, const std::string& socketUrl,
                                                 const std::string& origin, const std::string& cookieName,
                                                 const std::string& cookieValue, const std::string& csrfToken,
                                                 std::string& ticket) {
    const std::string failure = "Error retrieving authToken from server: ";
    try {
        // Passing false for secure has no effect, because targetPathOf keeps only the path of the
        // URL.
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST,
                                       targetPathOf(socketUrlOf(false, m_host, prefix + "/resource-ticket")),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        addSessionHeaders(request, cookieName, cookieValue, origin);
        Poco::Net::HTMLForm form;
        form.add("uri", socketUrl);
        form.add("CSRFToken", csrfToken);
        // Sends the form URL-encoded with a Content-Length header rather than chunked.
        form.prepareSubmit(request, Poco::Net::HTMLForm::OPT_USE_CONTENT_LENGTH);
        ZulLogger::debugTagged(ZUL_COMP_AUTH | ZUL_COMP_NET,
                               "Requesting authToken for URI '" + socketUrl + "', origin " + origin);
        // Timespan counts microseconds: 20000 ms becomes 20,000,000. This bounds each single
        // connect, send and receive, while the Step's deadline bounds the whole request.
        session.setTimeout(Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(m_ticketTimeoutMs) * 1000));
        form.write(session.sendRequest(request));
        Poco::Net::HTTPResponse response;
        std::istream& body = session.receiveResponse(response);
        const long long length = response.getContentLength64();
        // Needs status 200 and a length from 1 to 65536. A reply without a Content-Length reports
        // -1, so it is refused.
        bool accepted = response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK && length > 0 &&
                        length <= kMaxTicketLength;
        if (accepted) {
            char chunk[8192];
            ticket.clear();
            // Each read asks only for the bytes still missing. For a length of 100 where the
            // stream ends after 60, gcount is 60, the stream turns false, the loop stops and the
            // size check fails.
            while (static_cast<long long>(ticket.size()) < length && body) {
                body.read(chunk,
                          std::min<long long>(sizeof chunk, length - static_cast<long long>(ticket.size())));
                ticket.append(chunk, static_cast<size_t>(body.gcount()));
            }
            // A body cut short is not the ticket the server issued.
            accepted = static_cast<long long>(ticket.size()) == length;
        }
        // Checked before the result: once the step's sockets were shut down, even a
        // complete-looking ticket is discarded.
        if (step.finish()) {
            // The deadline shut the connection down while the reply came:
            // whatever was read of it is no answer.
            logFailure(failure + quoted(step.endText()));
            return false;
        }
        // A refusal from the server is logged as a notice, with its status and announced length.
        if (!accepted) {
            ZulLogger::notice("Received " + std::to_string(static_cast<int>(response.getStatus())) +
                              " status during authTokenRequest, response length: " + std::to_string(length));
            return false;
        }
        return true;
    } catch (const Poco::Net::NetException& e) {
        const std::string text = e.message().empty()
                                     ? failure + "'" + std::to_string(e.code()) + "'"
                                     : failure + quoted(e.message()) + " " + std::to_string(e.code());
        logFailure(step.ranOutOfTime() ? failure + quoted(step.endText()) : text);
    } catch (const Poco::Exception& e) {
        logFailure(failure + quoted(step.ranOutOfTime() ? step.endText() : e.displayText()));
    } catch (...) {
        const std::string text = failure + "'" + systemErrorText() + "'";
        logFailure(step.ranOutOfTime() ? failure + quoted(step.endText()) : text);
    }
    return false;
}

void NativeClientServerConnection::logFailure(const std::string& text) {
    // Once abort() was called, every failure line drops to debug.
    if (m_aborter.aborted()) {
        // The owner is going away; what it waited for does not matter now.
        ZulLogger::debug(text + " (aborted)");
    } else {
        ZulLogger::critical(text);
    }
}

ZulWebSocket* NativeClientServerConnection::connectWebSocket(const std::string& label,
                                                             const std::string& path) {
    // One snapshot of the session's state serves the whole procedure, so
    // the ticket, the upgrade and the URL they name always agree.
    const bool secure = g_secureConnection.load();
    const int port = g_serverPort.load();
    const std::string cookieName = getCookieName(secure);
    const std::string cookieValue = copyCookieValue();
    std::string prefix;
    std::string csrfToken;
    {
        // Copied under one lock, so the prefix and the token come from the same update.
        ZulScopedLock lock(&NativeClient::m_nonceMutex);
        prefix = NativeClient::m_serverPathPrefix;
        csrfToken = NativeClient::m_csrfToken;
    }

    // The ticket is bound to this URL, which has no port. The origin carries the port when it
    // differs from the default.
    const std::string socketUrl = socketUrlOf(secure, m_host, prefix + path);
    const std::string origin = originOf(secure, m_host, port);
    std::string ticket;
    {
        // Declared before the session it watches, so that it outlives it.
        Step ticketStep(*this, m_ticketTimeoutMs);
        std::unique_ptr<Poco::Net::HTTPClientSession> ticketSession(
            connectSession(secure, port, ticketStep.aborter()));
        if (!ticketSession) {
            ZulLogger::error("Can't establish connection to server");
            return nullptr;
        }
        ZulLogger::debugTagged(ZUL_COMP_NET, "Connecting websocket to " + socketUrl);
        if (!requestTicket(*ticketSession, ticketStep, prefix, socketUrl, origin, cookieName, cookieValue,
                           csrfToken, ticket)) {
            return nullptr;
        }
    }

    // Lives until the function returns, so its deadline covers the upgrade and the ticket frame.
    // The ticket step and its session have already ended with the block above.
    Step upgradeStep(*this, m_upgradeTimeoutMs);
    std::unique_ptr<Poco::Net::HTTPClientSession> socketSession(
        connectSession(secure, port, upgradeStep.aborter()));
    if (!socketSession) {
        ZulLogger::error("Can't establish websocket session to server");
        return nullptr;
    }
    const std::string networkFailure = "Can't establish network connection to server: ";
    std::unique_ptr<ZulWebSocket> socket;
    try {
        // Poco's WebSocket constructor sends this request and reads the response. It throws
        // WebSocketException when the server refuses the upgrade.
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, absoluteTargetOf(socketUrl),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        addSessionHeaders(request, cookieName, cookieValue, origin);
        Poco::Net::HTTPResponse response;
        socket.reset(new ZulWebSocket(new Poco::Net::WebSocket(*socketSession, request, response), true,
                                      false, label));
        // These starting time-outs bound the ticket frame's send and later reads until an owner
        // sets its own.
        socket->setReceiveTimeout(kSocketReceiveTimeoutMs);
        socket->setSendTimeout(kSocketSendTimeoutMs);
    } catch (const Poco::Net::WebSocketException& e) {
        logFailure(upgradeStep.ranOutOfTime() ? networkFailure + quoted(upgradeStep.endText())
                                              : "Can't establish web socket connection to server: " +
                                                    quoted(e.message()) + " " + std::to_string(e.code()));
        return nullptr;
    } catch (const Poco::Net::NetException& e) {
        logFailure(upgradeStep.ranOutOfTime() ? networkFailure + quoted(upgradeStep.endText())
                                              : "Can't establish socket connection to server: " +
                                                    quoted(e.message()) + " " + std::to_string(e.code()));
        return nullptr;
    } catch (const Poco::Exception& e) {
        logFailure(networkFailure +
                   quoted(upgradeStep.ranOutOfTime() ? upgradeStep.endText() : e.displayText()));
        return nullptr;
    } catch (...) {
        const std::string text = "Can't establish any connection to server: '" + systemErrorText() + "'";
        logFailure(upgradeStep.ranOutOfTime() ? networkFailure + quoted(upgradeStep.endText()) : text);
        return nullptr;
    }

    // A socket whose ticket did not go out whole is never admitted by the
    // server; handing it on would only look like success.
    int sent = -1;
    try {
        // Any exception is treated like a short send.
        sent = socket->sendFrame(ticket.data(), static_cast<int>(ticket.size()));
    } catch (...) {
        sent = -1;
    }
    // The deadline is checked before the sent count, so a shutdown during the ticket frame is
    // reported as a time-out or an abort.
    if (upgradeStep.finish()) {
        // The deadline shut the new socket's connection down.
        logFailure(networkFailure + quoted(upgradeStep.endText()));
        return nullptr;
    }
    if (sent != static_cast<int>(ticket.size())) {
        // The errno text may come from an earlier call when the send merely returned short.
        ZulLogger::error("Can't send auth message to server, '" + systemErrorText() + "'");
        return nullptr;
    }
    ZulLogger::debugTagged(ZUL_COMP_NET, "WebSocket " + socketUrl + " connected");
    // The caller takes the socket. upgradeStep detaches when the function returns.
    return socket.release();
}

ZulWebSocket* NativeClientServerConnection::connectVideoSocket(const std::string& clientId, int screen) {
    // Validated before the id is pasted into the path.
    if (!isValidClientId(clientId)) {
        return nullptr;
    }
    ZulLogger::debug("Video connection request to server (" + m_host + ") for session '" +
                     std::to_string(screen) + "'");
    // The client id doubles as the socket's label. Screen 2 of id "a1" gives
    // "/ws/desktop/screen/a1/2" below the prefix.
    return connectWebSocket(clientId, "/ws/desktop/screen/" + clientId + "/" + std::to_string(screen));
}

ZulWebSocket* NativeClientServerConnection::connectCtrlSocket(const std::string& clientId) {
    if (!isValidClientId(clientId)) {
        return nullptr;
    }
    ZulLogger::debug("Control connection request to server (" + m_host + ")");
    return connectWebSocket(clientId, "/ws/desktop/native-ctrl/" + clientId);
}

ZulWebSocket* NativeClientServerConnection::connectTunnelSocket(const std::string& clientId, int tunnelType,
                                                                const std::string& tunnelId, int serverPort,
                                                                int clientPort) {
    if (!isValidClientId(clientId)) {
        return nullptr;
    }
    const std::string path =
        generateTunnelWebSocketURI(clientId, tunnelType, tunnelId, serverPort, clientPort);
    // An empty path from the URI builder refuses the request before any connection is made.
    if (path.empty()) {
        ZulLogger::error("Refusing tunnel connection request, the tunnel's path can't be built");
        return nullptr;
    }
    ZulLogger::debug("Tunnel connection request to server");
    return connectWebSocket(clientId, path);
}

bool NativeClientServerConnection::downloadBinaryResource(const std::string& path, uint8_t*& buffer,
                                                          int& length) {
    // Reset first, so every false return leaves a null buffer and a zero length.
    buffer = nullptr;
    length = 0;
    // Watched by the object's aborter, but bounded only by the session's own time-outs.
    std::unique_ptr<Poco::Net::HTTPClientSession> session(connectSession());
    if (!session) {
        ZulLogger::critical("Session gone, can't download binary element: " + path);
        return false;
    }
    try {
        // The path is used as the request target exactly as given.
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path,
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& body = session->receiveResponse(response);
        if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
            ZulLogger::warning("Can't access " + path + ", reason " + response.getReason());
            return false;
        }
        // The size is the server's word: without one, or with one no frame
        // could need, nothing is allocated.
        const long long announced = response.getContentLength64();
        // -1 means no Content-Length. A length of 0 passes and yields an empty block with length
        // 0.
        if (announced < 0 || announced > kMaxResourceLength) {
            ZulLogger::warning("Can't access " + path + ", content length " + std::to_string(announced) +
                               " not accepted");
            return false;
        }
        // Freed automatically if the read falls short or throws; released to the caller only on
        // success.
        std::unique_ptr<uint8_t[]> block(new uint8_t[static_cast<size_t>(announced)]);
        // One read for the whole body. gcount falls short when the stream ends early.
        body.read(reinterpret_cast<char*>(block.get()), static_cast<std::streamsize>(announced));
        if (body.gcount() != announced) {
            ZulLogger::warning("Can't access " + path + ", received " + std::to_string(body.gcount()) +
                               " of " + std::to_string(announced) + " bytes");
            return false;
        }
        buffer = block.release();
        // Fits in an int because the length is at most kMaxResourceLength.
        length = static_cast<int>(announced);
        return true;
    } catch (const Poco::Exception& e) {
        ZulLogger::critical("Can't get data connection to server: " + e.displayText());
    } catch (...) {
        ZulLogger::critical("Can't get data connection to server: '" + systemErrorText() + "'");
    }
    return false;
}

} // namespace zul
