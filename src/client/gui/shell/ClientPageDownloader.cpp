#include "client/gui/shell/ClientPageDownloader.h"

#include "client/gui/shell/ClientSession.h"
#include "common/config/ZulSSLSupport.h"
#include "common/core/ZulLogger.h"
#include "common/net/ZulSocketDeadline.h"
#include "common/net/ZulWatchedSession.h"

#include <Poco/Exception.h>
#include <Poco/InflatingStream.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Path.h>

#include <QUrl>

#include <algorithm>
#include <istream>
#include <memory>
#include <mutex>

using zul::ZulLogger;

namespace {

using Clock = std::chrono::steady_clock;

const char* const kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/104.0.0.0 Safari/537.36";
const char* const kAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
                            "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.9";
const char* const kAcceptLanguage = "de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7,no;q=0.6,nb;q=0.5,nn;q=0.4";
constexpr int kMaxRedirects = 3;
constexpr size_t kReadBlock = 8192;

// The downloads' TLS contexts: one checks chain and host name, the other is
// for while certificate errors are being ignored (the handler then accepts
// a bad chain, and this context does not check the name either). Made by
// the first https download and kept to the end of the process: a context
// freed during exit could outlive the TLS library. Downloads run on the main
// thread and on the connect dialog's check thread, hence the lock.
std::mutex s_contextMutex; // guards both pointers
Poco::Net::Context::Ptr* s_checkingContext = nullptr;
Poco::Net::Context::Ptr* s_ignoringContext = nullptr;

struct Download {
    DownloadLimits limits;
    Clock::time_point deadline;
    // Ends the download at its time limit, however the peer behaves (a
    // peer that trickles a byte a second never lets a receive time-out
    // fire), or when the canceller fires it. The sessions are watched by
    // its aborter from before they connect.
    zul::ZulSocketDeadline* watchdog;
    int redirects = 0;
};

enum class HopResult { Failed, Done, Redirect };

std::string textForm(const QUrl& url) {
    return url.toString().toStdString();
}

long long remainingMs(const Download& download) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(download.deadline - Clock::now()).count();
}

// Reads the body (inflated when it is gzip) into text, refusing one above
// the limit.
void readBody(std::istream& raw, const Poco::Net::HTTPResponse& response, const Download& download,
              std::string& text) {
    // Stream errors must not read as the end of a shorter body.
    raw.exceptions(std::ios::badbit);
    std::unique_ptr<Poco::InflatingInputStream> inflater;
    std::istream* in = &raw;
    if (response.get("Content-Encoding", "") == "gzip") {
        inflater.reset(new Poco::InflatingInputStream(raw, Poco::InflatingStreamBuf::STREAM_GZIP));
        inflater->exceptions(std::ios::badbit);
        in = inflater.get();
    }
    char block[kReadBlock];
    while (*in) {
        in->read(block, sizeof block);
        size_t count = static_cast<size_t>(in->gcount());
        if (text.size() + count > download.limits.maxBody) {
            throw Poco::DataException("page larger than " + std::to_string(download.limits.maxBody) +
                                      " bytes");
        }
        text.append(block, count);
    }
}

// The caller has given the download up.
bool cancelled(const Download& download) {
    return download.limits.canceller != nullptr && download.limits.canceller->cancelled();
}

// One request of a download; on a redirect, next receives the address to
// fetch instead.
HopResult hop(const std::string& address, std::string& body, Download& download, std::string& next,
              std::string& landed) {
    QUrl url;
    QString error;
    if (!setValidatedURL(QString::fromStdString(address), url, error)) {
        ZulLogger::error("Can't validate URL " + loggableURLString(address));
        return HopResult::Failed;
    }
    const std::string shown = loggableURLString(url);
    const bool secure = url.scheme() == "https";
    if (secure && !initSSLSession()) {
        return HopResult::Failed;
    }

    // The path as the address writes it: escapes such as %3F stay escapes,
    // only what a request target may not hold is encoded.
    std::string target = url.path(QUrl::FullyEncoded).toStdString();
    for (size_t pos = target.find_first_of("[]"); pos != std::string::npos;
         pos = target.find_first_of("[]", pos)) {
        target.replace(pos, 1, target[pos] == '[' ? "%5B" : "%5D");
    }
    const QString query = url.query(QUrl::FullyEncoded);
    if (!query.isEmpty()) {
        target += "?" + query.toStdString();
    }
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("User-Agent", kUserAgent);
    request.set("Accept", kAccept);
    request.set("Accept-Language", kAcceptLanguage);
    request.set("Connection", "keep-alive");

    ZUL_DEBUG("Retrieving page with URL '" + shown + "'");

    // The name lookup and the TLS name check need the ASCII form of an
    // international host name.
    const std::string host = url.host(QUrl::EncodeUnicode).toStdString();
    const Poco::UInt16 port = static_cast<Poco::UInt16>(url.port());
    std::string reason;
    try {
        long long left = remainingMs(download);
        if (left <= 0 || download.watchdog->fired()) {
            throw Poco::TimeoutException("time limit reached");
        }
        Poco::Timespan step(std::min<long long>(left, download.limits.stepTimeout.count()) * 1000);

        // Connecting, the handshake and sending are bounded by the step
        // time-outs, and each ends at once when the watchdog fires.
        std::unique_ptr<Poco::Net::HTTPClientSession> session(
            zul::newWatchedSession(host, port, secure, secure ? downloadContext() : Poco::Net::Context::Ptr(),
                                   download.watchdog->aborter()));
        session->setTimeout(step, step, step);
        session->setKeepAlive(false);
        session->sendRequest(request).flush();
        Poco::Net::HTTPResponse response;
        std::istream& in = session->receiveResponse(response);
        const int status = static_cast<int>(response.getStatus());
        const std::string size = std::to_string(response.getContentLength64());
        ZUL_DEBUG("Received response, URL '" + shown + "', response status " + std::to_string(status) +
                  ", size " + size);

        bool readIt = (status >= 200 && status <= 299) || status == 403 || status == 500;
        if (status >= 301 && status <= 399) {
            const std::string location = response.get("Location", "");
            if (location.empty() || download.redirects >= kMaxRedirects) {
                // Not followed: the redirect's own body is the result.
                readIt = true;
            } else {
                ++download.redirects;
                // Resolved against the current address as RFC 3986 says, so
                // "/signin.html", "signin.html" and "?x=1" keep their meaning.
                QUrl resolved = url.resolved(QUrl(QString::fromStdString(location), QUrl::TolerantMode));
                next = resolved.toString(QUrl::FullyEncoded).toStdString();
                ZUL_DEBUG("Redirect to '" + loggableURLString(resolved) + "'");
                return HopResult::Redirect;
            }
        }
        if (!readIt) {
            ZulLogger::error("Error fetching URL '" + shown + "', response status " + std::to_string(status) +
                             ", size " + size);
            return HopResult::Failed;
        }
        std::string text;
        readBody(in, response, download, text);
        if (download.watchdog->fired()) {
            throw Poco::TimeoutException("time limit reached");
        }
        body += text;
        landed = textForm(url);
        return HopResult::Done;
    } catch (const Poco::Exception& e) {
        reason = e.displayText();
    } catch (const std::exception& e) {
        reason = e.what();
    }
    if (cancelled(download)) {
        reason = "cancelled";
    } else if (download.watchdog->fired()) {
        reason =
            "Timeout: no complete answer within " + std::to_string(download.limits.total.count()) + " ms";
    }
    ZulLogger::error("Error connecting to '" + shown + "': " + reason);
    return HopResult::Failed;
}

} // namespace

bool urlDownload(std::string url, std::string& body) {
    return urlDownload(std::move(url), body, DownloadLimits());
}

bool urlDownload(std::string url, std::string& body, const DownloadLimits& limits) {
    std::string finalUrl;
    return urlDownload(std::move(url), body, limits, finalUrl);
}

bool urlDownload(std::string url, std::string& body, const DownloadLimits& limits, std::string& finalUrl) {
    Download download;
    download.limits = limits;
    download.deadline = Clock::now() + limits.total;
    zul::ZulSocketDeadline watchdog(download.deadline);
    download.watchdog = &watchdog;
    // Detached before the watchdog goes (declared after it).
    struct Attachment {
        DownloadCanceller* canceller;
        ~Attachment() {
            if (canceller != nullptr) {
                canceller->detach();
            }
        }
    } attachment{limits.canceller};
    if (limits.canceller != nullptr) {
        limits.canceller->attach([&watchdog] { watchdog.fire(); });
    }
    std::string address = std::move(url);
    while (true) {
        std::string next;
        switch (hop(address, body, download, next, finalUrl)) {
        case HopResult::Failed:
            return false;
        case HopResult::Done:
            return true;
        case HopResult::Redirect:
            address = std::move(next);
            break;
        }
    }
}

bool urlAccessible(std::string url, std::string& body) {
    return urlDownload(std::move(url), body);
}

bool urlAccessible(std::string url, std::string& body, const DownloadLimits& limits) {
    return urlDownload(std::move(url), body, limits);
}

bool urlAccessible(std::string url, std::string& body, const DownloadLimits& limits, std::string& finalUrl) {
    return urlDownload(std::move(url), body, limits, finalUrl);
}

// ---- DownloadCanceller -------------------------------------------------------------

void DownloadCanceller::cancel() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cancelled = true;
    if (m_abort) {
        m_abort();
    }
}

bool DownloadCanceller::cancelled() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cancelled;
}

void DownloadCanceller::attach(std::function<void()> abort) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_abort = std::move(abort);
    // Cancelled before this download began: it ends at once.
    if (m_cancelled) {
        m_abort();
    }
}

void DownloadCanceller::detach() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_abort = nullptr;
}

bool initSSLSession() {
    std::lock_guard<std::mutex> lock(s_contextMutex);
    if (s_checkingContext != nullptr && s_ignoringContext != nullptr) {
        return true;
    }
    try {
        // The process's one certificate handler answers for these
        // connections as for every other.
        zul::certificateHandler();
        Poco::Net::Context::Ptr checking = zul::newClientContext(false);
        Poco::Net::Context::Ptr ignoring = zul::newClientContext(true);
        checking->enableSessionCache(true);
        ignoring->enableSessionCache(true);
        s_checkingContext = new Poco::Net::Context::Ptr(checking);
        s_ignoringContext = new Poco::Net::Context::Ptr(ignoring);
    } catch (const Poco::Exception& e) {
        ZulLogger::error("Can't set up TLS for page downloads: " + e.displayText());
        return false;
    } catch (const std::exception& e) {
        ZulLogger::error(std::string("Can't set up TLS for page downloads: ") + e.what());
        return false;
    }
    ZUL_DEBUG("SSL context initialized.");
    return true;
}

Poco::Net::Context::Ptr downloadContext() {
    std::lock_guard<std::mutex> lock(s_contextMutex);
    if (s_checkingContext == nullptr || s_ignoringContext == nullptr) {
        return nullptr;
    }
    return zul::ignoringCertificateErrors() ? *s_ignoringContext : *s_checkingContext;
}

bool pathNamesPage(const std::string& path, const std::string& page) {
    try {
        Poco::Path parsed(path, Poco::Path::PATH_UNIX);
        return parsed.parent().toString(Poco::Path::PATH_UNIX) + page == path;
    } catch (const Poco::Exception&) {
        // A path the parser refuses names no page.
        return false;
    }
}
