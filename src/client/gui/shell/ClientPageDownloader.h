// The page downloader: a blocking GET of one http(s) address that presents
// itself as a desktop browser, follows at most three redirects, inflates a
// gzip body and appends the body to the caller's text. Used to find out
// what answers at an address before the web view goes there.
#pragma once

#include <Poco/Net/Context.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

// Ends a download from another thread: the connection it is waiting on is
// shut down, so the download fails at once instead of waiting out its
// time-outs. One canceller serves the downloads of one task (a page and the
// broker probe behind it); once cancelled, every later download given it
// fails at once.
class DownloadCanceller {
public:
    DownloadCanceller() = default;
    DownloadCanceller(const DownloadCanceller&) = delete;
    DownloadCanceller& operator=(const DownloadCanceller&) = delete;

    // Any thread.
    void cancel();
    bool cancelled() const;

    // The running download's way to end its connection (set while it runs).
    void attach(std::function<void()> abort);
    void detach();

private:
    mutable std::mutex m_mutex; // guards both; taken before a download's own lock
    bool m_cancelled = false;
    std::function<void()> m_abort;
};

// Bounds of one download, its redirects included. The defaults are the
// client's; tests make them small.
struct DownloadLimits {
    // Connecting, sending and each receive.
    std::chrono::milliseconds stepTimeout{12000};
    // The whole download with its redirects, however the peer trickles.
    std::chrono::milliseconds total{30000};
    // A larger body fails the download.
    size_t maxBody = 4 * 1024 * 1024;
    // When set, cancelling it ends the download.
    DownloadCanceller* canceller = nullptr;
};

// True when a body was obtained: it is appended to body. False on any
// failure, with the reason in the log; body is then as it was.
bool urlDownload(std::string url, std::string& body);
bool urlDownload(std::string url, std::string& body, const DownloadLimits& limits);
// finalUrl receives the address whose answer was read, after the
// redirects (normalised: scheme, host, explicit port, path, query); it is
// left as it was when the download fails.
bool urlDownload(std::string url, std::string& body, const DownloadLimits& limits, std::string& finalUrl);
// The name the callers use for urlDownload.
bool urlAccessible(std::string url, std::string& body);
bool urlAccessible(std::string url, std::string& body, const DownloadLimits& limits);
bool urlAccessible(std::string url, std::string& body, const DownloadLimits& limits, std::string& finalUrl);
// Makes sure the TLS contexts of the downloads exist (one that checks chain
// and host name, one for while certificate errors are being ignored, which
// skips the host-name check too); false when they cannot be made, and the
// next https download tries again.
bool initSSLSession();
// The context an https download started now uses (the one that ignores
// certificate errors while the user's setting or the session says so);
// null before initSSLSession succeeded.
Poco::Net::Context::Ptr downloadContext();
// The path's last segment is exactly page and the path is in plain form:
// "/a/signin.html" names "signin.html"; "/a//signin.html", "/signin.html/"
// and "" name nothing.
bool pathNamesPage(const std::string& path, const std::string& page);
