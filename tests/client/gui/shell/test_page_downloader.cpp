// The page downloader against real loopback servers: the page server on the
// shared HTTP(S) core, raw TCP peers for answers no HTTP server gives, and
// certificates made by openssl at test time (trusted through SSL_CERT_FILE,
// which OpenSSL's default paths honour).
#include "client/gui/shell/ClientPageDownloader.h"
#include "client/gui/shell/ClientSession.h"
#include "client/gui/shell/ShellTest.h"
#include "common/config/ClientConfig.h"
#include "common/config/ZulSSLSupport.h"
#include "support/PageServer.h"
#include "support/TestCertificates.h"

#include <Poco/Net/X509Certificate.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <thread>

using zultest::CannedPage;
using zultest::PageServer;
using zultest::RawTcpServer;

namespace {

using shelltest::kError;
using shelltest::kWarning;

using Downloader = shelltest::ShellTest;

// ---- Request -------------------------------------------------------------------------

TEST_F(Downloader, RequestPresentsABrowserAndKeepsNoState) {
    PageServer server;
    server.page("/index.pl", CannedPage{200, {{"Set-Cookie", "SID=abc"}}, "ok", false});
    std::string body;
    ASSERT_TRUE(urlDownload(server.url("/index.pl?action=is_alive"), body)) << dump();
    ASSERT_TRUE(urlDownload(server.url("/index.pl?action=is_alive"), body)) << dump();
    EXPECT_EQ(body, "okok");

    auto requests = server.http().requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& request = requests[1];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/index.pl?action=is_alive");
    EXPECT_EQ(request.version, "HTTP/1.1");
    std::vector<std::string> names;
    for (const auto& header : request.headers) {
        if (header.first != "Host") {
            names.push_back(header.first);
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"User-Agent", "Accept", "Accept-Language", "Connection"}));
    EXPECT_EQ(request.header("User-Agent"),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/104.0.0.0 Safari/537.36");
    EXPECT_EQ(request.header("Accept-Language"),
              "de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7,no;q=0.6,nb;q=0.5,nn;q=0.4");
    EXPECT_EQ(request.header("Connection"), "Close");
    EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server.http().port()));
    EXPECT_FALSE(request.hasHeader("Cookie"));
    EXPECT_TRUE(logged("Retrieving page with URL '" + server.url("/index.pl?action=is_alive") + "'"));
    EXPECT_TRUE(logged("Received response, URL '" + server.url("/index.pl?action=is_alive") +
                       "', response status 200, size 2"));
}

struct TargetCase {
    const char* name;
    const char* address; // path and query behind the server's base
    const char* target;  // as the server must receive it
};

std::ostream& operator<<(std::ostream& os, const TargetCase& c) {
    return os << c.name;
}

class DownloaderTarget : public Downloader, public testing::WithParamInterface<TargetCase> {};

// The request target keeps the address's escapes: decoding and encoding
// again would turn %3F into a query and %2F into a path separator.
TEST_P(DownloaderTarget, IsSentAsTheAddressWritesIt) {
    PageServer server;
    server.http().setFallback([](auto&, Poco::Net::HTTPServerResponse& response, const auto&) {
        response.setContentLength(2);
        response.send() << "ok";
    });
    std::string body;
    ASSERT_TRUE(urlDownload(server.url(GetParam().address), body)) << dump();
    ASSERT_EQ(server.http().requests().size(), 1u);
    EXPECT_EQ(server.http().requests()[0].target, GetParam().target);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloaderTarget,
    testing::Values(TargetCase{"EscapedQuestionMark", "/a%3Fb", "/a%3Fb"},
                    TargetCase{"EscapedHashAndSlash", "/c%23d%2Fe", "/c%23d%2Fe"},
                    TargetCase{"BlankIsEncoded", "/x y", "/x%20y"},
                    TargetCase{"NonAsciiIsEncoded", "/\xC3\xA4", "/%C3%A4"},
                    TargetCase{"UnsafeCharactersAreEncoded", "/{a}|b", "/%7Ba%7D%7Cb"},
                    TargetCase{"BracketsAreEncoded", "/[a]", "/%5Ba%5D"},
                    TargetCase{"QueryKeepsItsEscapes", "/p?q=1%262&r=a", "/p?q=1%262&r=a"},
                    TargetCase{"EmptyPathBecomesSlash", "", "/"},
                    TargetCase{"FragmentIsNotSent", "/p#part", "/p"}),
    [](const testing::TestParamInfo<TargetCase>& info) { return std::string(info.param.name); });

// ---- Status codes -----------------------------------------------------------------

struct StatusCase {
    const char* name;
    int status;
    bool withLocation; // a redirect status only
    bool result;
};

std::ostream& operator<<(std::ostream& os, const StatusCase& c) {
    return os << c.name;
}

class DownloaderStatus : public Downloader, public testing::WithParamInterface<StatusCase> {};

TEST_P(DownloaderStatus, DecidesWhetherTheBodyCounts) {
    const StatusCase& c = GetParam();
    PageServer server;
    CannedPage page{c.status, {}, "answer", false};
    server.page("/p", page);
    std::string body = "before|";
    EXPECT_EQ(urlDownload(server.url("/p"), body), c.result) << dump();
    if (c.result) {
        EXPECT_EQ(body, "before|answer");
    } else {
        EXPECT_EQ(body, "before|");
        EXPECT_TRUE(logged("Error fetching URL '" + server.url("/p") + "', response status " +
                               std::to_string(c.status) + ", size 6",
                           kError))
            << dump();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloaderStatus,
    testing::Values(StatusCase{"Ok", 200, false, true}, StatusCase{"Accepted", 202, false, true},
                    StatusCase{"Forbidden", 403, false, true}, StatusCase{"ServerError", 500, false, true},
                    StatusCase{"RedirectWithoutLocation", 302, false, true},
                    StatusCase{"MultipleChoices", 300, false, false},
                    StatusCase{"Unauthorized", 401, false, false}, StatusCase{"NotFound", 404, false, false},
                    StatusCase{"Unavailable", 503, false, false}),
    [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// ---- Redirects --------------------------------------------------------------------

struct RedirectCase {
    const char* name;
    const char* from;     // path of the first request
    const char* location; // as the server sends it
    const char* target;   // the second request's target
};

std::ostream& operator<<(std::ostream& os, const RedirectCase& c) {
    return os << c.name;
}

class DownloaderRedirect : public Downloader, public testing::WithParamInterface<RedirectCase> {};

// Relative locations resolve against the current address as RFC 3986 says.
TEST_P(DownloaderRedirect, FollowsTheResolvedLocation) {
    const RedirectCase& c = GetParam();
    PageServer server;
    // Only the first request is redirected: a location that differs only
    // in its query comes back to the same path.
    std::atomic<int> served{0};
    server.http().setFallback([&](auto&, Poco::Net::HTTPServerResponse& response, const auto&) {
        if (served++ == 0) {
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_FOUND);
            response.set("Location", c.location);
            response.setContentLength(0);
            response.send();
            return;
        }
        response.setContentLength(6);
        response.send() << "landed";
    });
    std::string body;
    ASSERT_TRUE(urlDownload(server.url(c.from), body)) << dump();
    EXPECT_EQ(body, "landed");
    auto requests = server.http().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, c.target);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloaderRedirect,
    testing::Values(RedirectCase{"RootRelative", "/a/b/", "/signin.html", "/signin.html"},
                    RedirectCase{"PathRelative", "/a/b/", "signin.html", "/a/b/signin.html"},
                    RedirectCase{"QueryOnly", "/a/b/", "?x=1", "/a/b/?x=1"},
                    RedirectCase{"DotSegments", "/a/b/c", "../d", "/a/d"},
                    RedirectCase{"EscapesKept", "/a/", "s%3Fq.html", "/a/s%3Fq.html"}),
    [](const testing::TestParamInfo<RedirectCase>& info) { return std::string(info.param.name); });

TEST_F(Downloader, AbsoluteRedirectGoesToTheOtherServer) {
    PageServer first;
    PageServer second;
    second.page("/there", CannedPage{200, {}, "other", false});
    first.redirect("/", 301, second.url("/there"));
    std::string body;
    ASSERT_TRUE(urlDownload(first.url("/"), body)) << dump();
    EXPECT_EQ(body, "other");
    EXPECT_EQ(second.http().requests().size(), 1u);
    EXPECT_TRUE(logged("Redirect to '" + second.url("/there") + "'"));
}

// Three redirects per download; the fourth redirect's own body is the
// result. The budget belongs to one download, not to the process.
TEST_F(Downloader, FollowsAtMostThreeRedirectsPerDownload) {
    PageServer server;
    server.redirect("/r1", 302, "/r2");
    server.redirect("/r2", 307, "/r3");
    server.redirect("/r3", 308, "/r4");
    server.page("/r4", CannedPage{303, {{"Location", "/final"}}, "fourth", false});
    server.page("/final", CannedPage{200, {}, "final", false});
    for (int round = 0; round < 2; ++round) {
        server.http().clearRequests();
        std::string body;
        ASSERT_TRUE(urlDownload(server.url("/r1"), body)) << dump();
        EXPECT_EQ(body, "fourth");
        std::vector<std::string> targets;
        for (const auto& request : server.http().requests()) {
            targets.push_back(request.target);
        }
        EXPECT_EQ(targets, (std::vector<std::string>{"/r1", "/r2", "/r3", "/r4"}));
    }
}

TEST_F(Downloader, FailureOnARedirectTargetNamesTheTarget) {
    PageServer server;
    const std::string target = "http://127.0.0.1:" + std::to_string(zultest::refusingPort()) + "/gone";
    server.redirect("/", 302, target);
    std::string body;
    EXPECT_FALSE(urlDownload(server.url("/"), body));
    EXPECT_TRUE(logged("Error connecting to '" + target + "': ", kError)) << dump();
}

// The caller learns where the redirects ended, so that it stores the
// address the web view will really land on.
TEST_F(Downloader, ReportsTheAddressWhereTheRedirectsEnded) {
    PageServer first;
    PageServer second;
    second.redirect("/moved", 302, "/signin.html");
    second.page("/signin.html", CannedPage{200, {}, "signin", false});
    first.redirect("/", 302, second.url("/moved"));
    std::string body;
    std::string finalUrl = "untouched";
    ASSERT_TRUE(urlDownload(first.url("/"), body, DownloadLimits(), finalUrl)) << dump();
    EXPECT_EQ(body, "signin");
    EXPECT_EQ(finalUrl, second.url("/signin.html"));

    // Without redirects: the normalised address itself.
    ASSERT_TRUE(urlAccessible(second.url("/signin.html?x=1"), body, DownloadLimits(), finalUrl));
    EXPECT_EQ(finalUrl, second.url("/signin.html?x=1"));

    finalUrl = "untouched";
    EXPECT_FALSE(urlAccessible(second.url("/nothing"), body, DownloadLimits(), finalUrl));
    EXPECT_EQ(finalUrl, "untouched");
}

// A cancelled download ends at once however long its time-outs are: the
// connection it waits on is shut down.
TEST_F(Downloader, CancellingEndsAWaitingDownload) {
    RawTcpServer silent("", true);
    DownloadCanceller canceller;
    DownloadLimits limits;
    limits.stepTimeout = std::chrono::minutes(10);
    limits.total = std::chrono::minutes(10);
    limits.canceller = &canceller;
    std::thread cancel([&] {
        // Cancels once the request is in, so the download is waiting.
        for (int i = 0; i < 1000 && silent.requests().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        canceller.cancel();
    });
    std::string body = "kept";
    EXPECT_FALSE(urlDownload(silent.url("/"), body, limits));
    cancel.join();
    EXPECT_EQ(body, "kept");
    EXPECT_EQ(silent.requests().size(), 1u);
    EXPECT_TRUE(logged("Error connecting to '" + silent.url("/") + "': cancelled", kError)) << dump();

    // Once cancelled, a later download given the same canceller sends
    // nothing.
    PageServer server;
    server.page("/", CannedPage{200, {}, "page", false});
    EXPECT_FALSE(urlDownload(server.url("/"), body, limits));
    EXPECT_TRUE(server.http().requests().empty());
}

// ---- Bodies -------------------------------------------------------------------------

struct EncodingCase {
    const char* name;
    const char* contentEncoding;
    bool inflated;
};

std::ostream& operator<<(std::ostream& os, const EncodingCase& c) {
    return os << c.name;
}

class DownloaderEncoding : public Downloader, public testing::WithParamInterface<EncodingCase> {};

// Only the exact value "gzip" inflates; look-alikes pass the bytes through.
TEST_P(DownloaderEncoding, InflatesOnlyGzip) {
    const std::string text = "<html>" + std::string(20000, 'z') + "</html>";
    const std::string compressed = zultest::gzipped(text);
    PageServer server;
    server.page("/p", CannedPage{200, {{"Content-Encoding", GetParam().contentEncoding}}, compressed, false});
    std::string body;
    ASSERT_TRUE(urlDownload(server.url("/p"), body)) << dump();
    EXPECT_EQ(body, GetParam().inflated ? text : compressed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloaderEncoding,
    testing::Values(EncodingCase{"Gzip", "gzip", true}, EncodingCase{"UpperCase", "GZIP", false},
                    EncodingCase{"XGzip", "x-gzip", false}, EncodingCase{"Deflate", "deflate", false}),
    [](const testing::TestParamInfo<EncodingCase>& info) { return std::string(info.param.name); });

TEST_F(Downloader, BrokenGzipFailsTheDownload) {
    PageServer server;
    server.page("/p", CannedPage{200, {{"Content-Encoding", "gzip"}}, "this is not gzip at all", false});
    std::string body = "kept";
    EXPECT_FALSE(urlDownload(server.url("/p"), body));
    EXPECT_EQ(body, "kept");
    EXPECT_TRUE(logged("Error connecting to '" + server.url("/p") + "': ", kError)) << dump();
}

TEST_F(Downloader, ChunkedBodyIsReadToItsEnd) {
    PageServer server;
    const std::string text(50000, 'c');
    server.page("/p", CannedPage{200, {}, text, true});
    std::string body;
    ASSERT_TRUE(urlDownload(server.url("/p"), body)) << dump();
    EXPECT_EQ(body, text);
}

TEST_F(Downloader, BodyAboveTheLimitFailsTheDownload) {
    DownloadLimits limits;
    limits.maxBody = 1000;
    PageServer server;
    server.page("/fits", CannedPage{200, {}, std::string(1000, 'a'), false});
    server.page("/large", CannedPage{200, {}, std::string(1001, 'a'), false});
    // Counted after inflating: a small compressed body may hold a large page.
    server.page(
        "/bomb",
        CannedPage{200, {{"Content-Encoding", "gzip"}}, zultest::gzipped(std::string(5000, 'a')), false});
    std::string body;
    EXPECT_TRUE(urlDownload(server.url("/fits"), body, limits)) << dump();
    EXPECT_EQ(body.size(), 1000u);
    for (const char* path : {"/large", "/bomb"}) {
        EXPECT_FALSE(urlDownload(server.url(path), body, limits)) << path;
        EXPECT_EQ(body.size(), 1000u) << path;
        EXPECT_TRUE(logged("Error connecting to '" + server.url(path) + "': ", kError)) << dump();
    }
}

// ---- Broken and silent peers ----------------------------------------------------

TEST_F(Downloader, BrokenStatusLineFails) {
    RawTcpServer server("HTTX/1.1 2OO Okay\r\n\r\nbody");
    std::string body;
    EXPECT_FALSE(urlDownload(server.url("/"), body));
    EXPECT_EQ(body, "");
    EXPECT_TRUE(logged("Error connecting to '" + server.url("/") + "': ", kError)) << dump();
}

TEST_F(Downloader, RefusedConnectionFails) {
    const std::string address = "http://127.0.0.1:" + std::to_string(zultest::refusingPort()) + "/";
    std::string body;
    EXPECT_FALSE(urlDownload(address, body));
    EXPECT_TRUE(logged("Error connecting to '" + address + "': ", kError)) << dump();
}

TEST_F(Downloader, UnsupportedSchemeFailsValidation) {
    std::string body;
    EXPECT_FALSE(urlDownload("ftp://127.0.0.1/file", body));
    EXPECT_TRUE(logged("Can't validate URL ftp://127.0.0.1/file", kError)) << dump();
}

// Peers that never finish: the overall limit ends the download however
// slowly the bytes come. The limit is small here; the test's own time-out
// is the hang guard.
TEST_F(Downloader, TricklingPeersAreEndedByTheOverallLimit) {
    DownloadLimits limits;
    limits.total = std::chrono::milliseconds(1500);
    PageServer body;
    body.trickle("/slow", std::chrono::milliseconds(100));
    RawTcpServer head("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false,
                      std::chrono::milliseconds(200));
    RawTcpServer silent("", true);
    for (const std::string& address : {body.url("/slow"), head.url("/"), silent.url("/")}) {
        std::string text = "kept";
        EXPECT_FALSE(urlDownload(address, text, limits)) << address;
        EXPECT_EQ(text, "kept");
        EXPECT_TRUE(logged("Error connecting to '" + address + "': Timeout", kError)) << dump();
    }
    // One connection per download: a connection made and dropped again
    // before the request would leave the watchdog watching a descriptor
    // that is no longer the download's.
    EXPECT_EQ(head.requests().size(), 1u);
    EXPECT_EQ(silent.requests().size(), 1u);
}

// ---- TLS -----------------------------------------------------------------------------

class DownloaderTls : public Downloader {
protected:
    // One test CA for the whole process: the downloads' TLS contexts read
    // the trusted certificates once, when the first https download makes
    // them, as they do in the client.
    static void SetUpTestSuite() {
        s_certificates = new zultest::TestCertificates;
        setenv("SSL_CERT_FILE", s_certificates->caFile().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete s_certificates;
        s_certificates = nullptr;
    }
    static zultest::TestCertificates* s_certificates;
    zultest::TestCertificates* certificates = s_certificates;
};

zultest::TestCertificates* DownloaderTls::s_certificates = nullptr;

TEST_F(DownloaderTls, TrustedServerIsFetched) {
    zultest::KeyPair pair = certificates->signedFor("localhost", {"localhost"}, {"127.0.0.1"});
    PageServer server(zultest::LoopbackHttpServer::Options{"127.0.0.1", 0, &pair});
    server.page("/", CannedPage{200, {}, "secure page", false});
    std::string body;
    ASSERT_TRUE(urlDownload(server.url("/"), body)) << dump();
    EXPECT_EQ(body, "secure page");
    EXPECT_FALSE(logged("Received invalid ssl certificate notification"));
}

// Refused while neither the user's setting nor the session ignores
// certificate errors; either one lets it through. The warning comes once.
TEST_F(DownloaderTls, UntrustedServerOnlyWhileErrorsAreIgnored) {
    zultest::KeyPair pair = certificates->selfSigned("rogue", {"localhost"}, {"127.0.0.1"});
    PageServer server(zultest::LoopbackHttpServer::Options{"127.0.0.1", 0, &pair});
    server.page("/", CannedPage{200, {}, "rogue page", false});

    std::string body;
    EXPECT_FALSE(urlDownload(server.url("/"), body));
    EXPECT_TRUE(logged("Error connecting to '" + server.url("/") + "': ", kError)) << dump();

    zul::s_ignoreCertificateError.setString("true");
    EXPECT_TRUE(urlDownload(server.url("/"), body)) << dump();
    zul::s_ignoreCertificateError.setString("false");
    EXPECT_FALSE(urlDownload(server.url("/"), body));

    setCurrentSessionIgnoreSSLErrorFlag(true);
    EXPECT_TRUE(urlDownload(server.url("/"), body)) << dump();
    setCurrentSessionIgnoreSSLErrorFlag(false);
    EXPECT_FALSE(urlDownload(server.url("/"), body));

    EXPECT_EQ(body, "rogue pagerogue page");
    EXPECT_EQ(capture->channel().count("Received invalid ssl certificate notification", kWarning), 1u)
        << dump();
}

// The library leaves out the host-name check for loopback hosts, and tests
// never leave loopback; so the rule is shown on the contexts the downloads
// use and on the check the library makes after the handshake.
TEST_F(DownloaderTls, HostNameIsCheckedUnlessErrorsAreIgnored) {
    zultest::KeyPair pair = certificates->signedFor("other", {"other.orvale.test"}, {"127.0.0.1"});
    PageServer server(zultest::LoopbackHttpServer::Options{"127.0.0.1", 0, &pair});
    server.page("/", CannedPage{200, {}, "ok", false});
    std::string body;
    ASSERT_TRUE(urlDownload(server.url("/"), body)) << dump();

    Poco::Net::X509Certificate peer(pair.certificate);
    EXPECT_FALSE(Poco::Net::X509Certificate::verify(peer, "server.orvale.test"));
    ASSERT_TRUE(downloadContext());
    EXPECT_TRUE(downloadContext()->extendedCertificateVerificationEnabled());
    setCurrentSessionIgnoreSSLErrorFlag(true);
    EXPECT_FALSE(downloadContext()->extendedCertificateVerificationEnabled());
    setCurrentSessionIgnoreSSLErrorFlag(false);
    zul::s_ignoreCertificateError.setString("true");
    EXPECT_FALSE(downloadContext()->extendedCertificateVerificationEnabled());
}

// ---- Page predicate -------------------------------------------------------------

struct PathCase {
    const char* path;
    bool names;
};

std::ostream& operator<<(std::ostream& os, const PathCase& c) {
    return os << "'" << c.path << "'";
}

class PathNamesPage : public testing::TestWithParam<PathCase> {};

TEST_P(PathNamesPage, NamesThePageOnlyInPlainForm) {
    EXPECT_EQ(pathNamesPage(GetParam().path, "signin.html"), GetParam().names) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PathNamesPage,
    testing::Values(PathCase{"signin.html", true}, PathCase{"/signin.html", true},
                    PathCase{"/a/b/signin.html", true}, PathCase{"/a//signin.html", false},
                    PathCase{"/signin.html/", false}, PathCase{"/signin.htm", false},
                    PathCase{"/SIGNIN.html", false}, PathCase{"/a/./signin.html", false},
                    PathCase{"/a/../signin.html", false}, PathCase{"~/signin.html", false},
                    PathCase{"/signin.html.bak", false}, PathCase{"", false}),
    [](const testing::TestParamInfo<PathCase>& info) { return "Case" + std::to_string(info.index); });

} // namespace
