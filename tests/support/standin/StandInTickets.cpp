// The stand-in's ticket endpoint and the ticket check of a socket's first frame, with the tests' handles.
#include "support/standin/StandInShared.h"

#include "common/core/ZulUtils.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTMLForm.h>

#include <sstream>

namespace zultest {

using standin::answerEmpty;
using standin::kTicketFrameWaitSeconds;

std::string StandInServer::Shared::issueTicket(const std::string& socketPath,
                                               const std::string& clientAddress) {
    std::string ticket = ::createZulNonce();
    std::lock_guard<std::mutex> lock(mutex);
    tickets[ticket] =
        Ticket{options.prefix + socketPath, clientAddress, Clock::now() + options.ticketLifetime, false};
    ++issued;
    changed.notify_all();
    return ticket;
}

// Checks run in order (method, form content type, cookie and Origin, then the form) and the first
// failure is the reason recorded; every failure gets the empty 403 whatever the ticket mode, so
// the modes below only shape replies to requests that passed.
void StandInServer::Shared::ticketRoute(Poco::Net::HTTPServerRequest& request,
                                        Poco::Net::HTTPServerResponse& response,
                                        const RecordedRequest& recorded) {
    std::string reason;
    std::string socketPath;
    if (recorded.method != "POST") {
        reason = "ticket request method " + recorded.method;
    } else if (recorded.header("Content-Type") != "application/x-www-form-urlencoded") {
        reason = "ticket request content type '" + recorded.header("Content-Type") + "'";
    } else {
        reason = checkSession(request, recorded);
    }
    if (reason.empty()) {
        Poco::Net::HTMLForm form;
        std::istringstream body(recorded.body);
        form.read(body);
        std::vector<std::string> names;
        for (const auto& field : form) {
            names.push_back(field.first);
        }
        // Comparing the whole name list requires exactly these two fields in this order, so a
        // reordered, missing, extra or repeated field is refused.
        if (names != std::vector<std::string>{"uri", "CSRFToken"}) {
            reason = "ticket request fields are not uri, CSRFToken";
        } else if (form.get("CSRFToken") != currentToken()) {
            reason = "ticket request CSRF token is not the page's";
        } else {
            // socketPathOf gives the path below the prefix, and issueTicket adds the prefix back,
            // so the stored path matches the absolute path an upgrade is checked against.
            socketPath = socketPathOf(form.get("uri"));
            if (socketPath.empty()) {
                reason = "ticket request uri '" + form.get("uri") + "' names no socket of this server";
            }
        }
    }
    if (!reason.empty()) {
        refuse(reason);
        answerEmpty(response, Poco::Net::HTTPResponse::HTTP_FORBIDDEN);
        return;
    }

    // The mode is read once under the lock, so a change made while this request waits does not
    // alter its reply; a held request that is released keeps Held and falls through to a normal
    // issue with Content-Length.
    TicketMode now;
    {
        std::unique_lock<std::mutex> lock(mutex);
        now = mode;
        if (now == TicketMode::Held) {
            ++heldSoFar;
            if (!holdUnanswered(lock, request, held, releases)) {
                return;
            }
        }
    }
    // Trickled, Forbidden, EmptyBody and Oversize replies issue no ticket, so ticketsIssued does
    // not move.
    if (now == TicketMode::Trickled) {
        trickle(request, response,
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 65536\r\n\r\n");
        return;
    }
    if (now == TicketMode::Forbidden) {
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_FORBIDDEN);
        response.setContentLength(9);
        response.send() << "Forbidden";
        return;
    }
    if (now == TicketMode::EmptyBody) {
        response.setContentLength(0);
        response.send();
        return;
    }
    if (now == TicketMode::Oversize) {
        // 65,537 bytes is one more than the 65,536 the trickled head announces.
        const std::string body(65537, 't');
        response.setContentLength(static_cast<std::streamsize>(body.size()));
        response.send() << body;
        return;
    }
    const std::string ticket = issueTicket(socketPath, recorded.clientAddress);
    response.setContentType("text/plain");
    if (now == TicketMode::Chunked) {
        response.setChunkedTransferEncoding(true);
    } else if (now == TicketMode::ShortBody) {
        // The connection ends after the ticket, one byte short.
        response.setKeepAlive(false);
        // With a ticket of 32 bytes the header announces 33, and closing after the body leaves the
        // client one byte short.
        response.setContentLength(static_cast<std::streamsize>(ticket.size() + 1));
    } else {
        response.setContentLength(static_cast<std::streamsize>(ticket.size()));
    }
    response.send() << ticket;
}

// Why the first frame does not admit the socket at path; "" when it
// does (the ticket is then used up).
std::string StandInServer::Shared::checkTicketFrame(Poco::Net::WebSocket& socket, const std::string& path,
                                                    const std::string& clientAddress) {
    char buffer[1024];
    int flags = 0;
    int n = 0;
    try {
        // A time-out, a close or a broken connection while waiting throws, and becomes the refusal
        // reason.
        socket.setReceiveTimeout(Poco::Timespan(kTicketFrameWaitSeconds, 0));
        n = socket.receiveFrame(buffer, sizeof buffer, flags);
    } catch (const Poco::Exception& e) {
        return "no ticket frame: " + e.displayText();
    }
    if ((flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) != Poco::Net::WebSocket::FRAME_OP_TEXT) {
        return "first frame is not text";
    }
    // A non-positive count gives an empty text rather than a negative length.
    const std::string text(buffer, static_cast<size_t>(n > 0 ? n : 0));
    std::lock_guard<std::mutex> lock(mutex);
    auto it = tickets.find(text);
    if (it == tickets.end()) {
        return "unknown ticket";
    }
    if (it->second.used) {
        return "ticket reused";
    }
    // Checks run from unknown to address, and used is set only after all pass, so a frame refused
    // here leaves its ticket usable for a later try; expiry is strict, so a frame at exactly the
    // expiry time still passes.
    if (it->second.path != path) {
        return "ticket issued for " + it->second.path;
    }
    if (Clock::now() > it->second.expires) {
        return "ticket expired";
    }
    // Tickets from the public issueTicket carry an empty address and so skip this same-connection
    // check.
    if (!it->second.clientAddress.empty() && it->second.clientAddress == clientAddress) {
        return "upgrade on the ticket request's connection";
    }
    it->second.used = true;
    return "";
}

void StandInServer::setTicketMode(TicketMode mode) {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->mode = mode;
}

// Bumping releases wakes every held request, since each waits for that count to move; resetting
// the mode keeps later requests from being held.
void StandInServer::releaseHeldReplies() {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->mode = TicketMode::Issue;
    ++m_shared->releases;
    m_shared->changed.notify_all();
}

bool StandInServer::waitForHeldReply(std::chrono::milliseconds timeout) {
    // heldSoFar only grows, so this stays true after the held request is released or its client
    // leaves.
    return m_shared->waitFor(timeout, [&] { return m_shared->heldSoFar > 0; });
}

int StandInServer::ticketsIssued() const {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->issued;
}

std::vector<std::string> StandInServer::issuedTickets() const {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    std::vector<std::string> all;
    // The map orders tickets by their text, not by issue time, and used tickets stay in it.
    for (const auto& ticket : m_shared->tickets) {
        all.push_back(ticket.first);
    }
    return all;
}

std::string StandInServer::issueTicket(const std::string& socketPath) {
    // No client address, so the upgrade may come on any connection.
    return m_shared->issueTicket(socketPath, "");
}
} // namespace zultest
