// The real web view on the test pages: the User-Agent the web client reads,
// the session cookie, keys, the context menu, downloads, kiosk mode,
// titles and log lines, and the page's server check.
#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/SimpleWebSocketServer.h"
#include "common/net/ZulWebSocket.h"
#include "client/gui/ClientWebPage.h"
#include "client/gui/WebViewTestSupport.h"
#include "common/config/ClientConfig.h"
#include "common/core/ZulUtils.h"
#include "common/virtualhere/VHSupport.h"
#include "support/gui/OwnXServer.h"

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QNetworkCookie>
#include <QRegularExpression>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>

#include <cstdlib>
#include <mutex>
#include <set>

using namespace zultest;
using namespace std::chrono_literals;

namespace {

std::string reportText(const Poco::JSON::Object::Ptr& report, const std::string& member) {
    return report.isNull() ? "" : report->optValue<std::string>(member, "");
}

// ---------------------------------------------------------------- User-Agent

TEST(WebViewUserAgent, TellsTheWebClientDecoderBridgePortAndUsb) {
    setenv("ORVALE_OS_VERSION", "13.6", 1);
    struct Case {
        bool native;
        bool usb;
        const char* middle; // between the OS version and ") ZulNet"
        const char* end;
    };
    const Case cases[] = {
        {true, false, "; decoder:Native; bridgePort:4711", " NoUSB"},
        {true, true, "; decoder:Native; bridgePort:4711", " USB"},
        {false, true, "; decoder:WebGL; ", " USB"},
        {false, false, "; decoder:WebGL; ", " NoUSB"},
    };
    ViewFixture f;
    zul::SimpleWebSocketServer::m_webBridgePort = 4711;
    const std::string defaultAgent = QWebEngineProfile::defaultProfile()->httpUserAgent().toStdString();
    for (const Case& c : cases) {
        zul::g_useNativeClientDecoder.set(c.native);
        zul::g_bVirtualHereCurrentlyEnabled = c.usb;
        const std::string expected =
            std::string("OrvaleClient/14.0 (MacOS 13.6") + c.middle + ") ZulNet/4.3 " + defaultAgent + c.end;
        EXPECT_EQ(ClientWebView::composeUserAgent().toStdString(), expected);
    }

    // What the page and the server see is the text of the view constructed
    // last.
    zul::g_useNativeClientDecoder.set(true);
    zul::g_bVirtualHereCurrentlyEnabled = false;
    ASSERT_TRUE(f.open("/nobridge/orvale.html"));
    auto ua = f.report("useragent");
    ASSERT_FALSE(ua.isNull());
    const std::string text = reportText(ua, "userAgent");
    const QRegularExpression shape(R"(^OrvaleClient/14\.0 \(MacOS [^;]+; decoder:Native; )"
                                   R"(bridgePort:\d+\) ZulNet/4\.3 Mozilla/5\.0 .* (USB|NoUSB)$)");
    EXPECT_TRUE(shape.match(QString::fromStdString(text)).hasMatch()) << text;
    EXPECT_EQ(reportText(ua, "decoder"), "Native");
    EXPECT_EQ(reportText(ua, "bridgePort"), "4711");
    EXPECT_EQ(reportText(ua, "usb"), "NoUSB");
    EXPECT_TRUE(ua->getValue<bool>("zulNet"));
    bool sawHeader = false;
    for (const auto& request : f.http.requests()) {
        if (request.path() == "/nobridge/orvale.html") {
            EXPECT_EQ(request.header("User-Agent"), text);
            sawHeader = true;
        }
    }
    EXPECT_TRUE(sawHeader);
}

// ---------------------------------------------------------------- cookies

TEST(WebViewCookies, SessionCookieOnlyFromTheSessionServer) {
    ViewFixture f;
    f.pages.setCookies({"SID=from-page; Path=/"});
    zul::setCookieValue("");
    ASSERT_TRUE(f.open("/nobridge/orvale.html"));
    ASSERT_TRUE(waitFor([] { return zul::copyCookieValue() == "from-page"; })) << zul::copyCookieValue();

    QWebEngineCookieStore* store = ClientWebView::sharedProfile()->cookieStore();
    // The store reports additions in order, to the view's handler first
    // (connected before this one): once a marker is reported here, the view
    // has seen every cookie set before it.
    std::set<std::string> reported;
    QObject listener; // goes before the set, and the connection with it
    QObject::connect(
        store, &QWebEngineCookieStore::cookieAdded, &listener,
        [&reported](const QNetworkCookie& cookie) { reported.insert(cookie.name().toStdString()); });
    const std::string own = f.http.baseUrl();
    const std::string port = std::to_string(f.http.port());
    struct Case {
        const char* name;
        const char* value;
        std::string origin;
        const char* expected; // g_cookieValue afterwards
    };
    const Case cases[] = {
        {"SID", "other-host", "http://127.0.0.2:" + port, "from-page"},
        {"sid", "lower-case", own, "from-page"},
        {"httpSID", "http-session", own, "http-session"},
        {"SID", "second", own, "second"},
        {"Other", "unrelated", own, "second"},
    };
    for (const Case& c : cases) {
        QNetworkCookie cookie(c.name, c.value);
        cookie.setPath("/");
        store->setCookie(cookie, QUrl(QString::fromStdString(c.origin)));
        // A cookie for another name is a marker that the store delivered
        // everything before it.
        const std::string markerName = std::string("mark-") + c.value;
        QNetworkCookie marker(QByteArray::fromStdString(markerName), "1");
        store->setCookie(marker, QUrl(QString::fromStdString(own)));
        ASSERT_TRUE(waitFor([&] { return reported.count(markerName) > 0; })) << markerName;
        EXPECT_EQ(zul::copyCookieValue(), c.expected) << c.name << " " << c.value << " from " << c.origin;
    }
    // The value is never logged.
    EXPECT_FALSE(f.capture.channel().contains("second"));
    EXPECT_FALSE(f.capture.channel().contains("from-page"));

    // The server expires the cookie whose value is current: the native side
    // must not present it any more, once the grace for a replacement ended.
    ClientWebView::setCookieRemovalGraceMs(200);
    ASSERT_TRUE(f.load(f.pages.url("/cookie/SID/-")));
    EXPECT_TRUE(waitFor([] { return zul::copyCookieValue().empty(); })) << zul::copyCookieValue();
    ClientWebView::setCookieRemovalGraceMs(0);
}

// The store reports a cookie set again as a removal, then an addition, and
// the addition can come late. A connection opened in between must still
// find the cookie; a removal nothing replaces ends it after the grace.
TEST(WebViewCookies, ARemovalWaitsForAReplacementBeforeClearing) {
    ViewFixture f;
    f.pages.setCookies({"SID=live; Path=/"});
    zul::setCookieValue("");
    ASSERT_TRUE(f.open("/nobridge/orvale.html"));
    ASSERT_TRUE(waitFor([] { return zul::copyCookieValue() == "live"; })) << zul::copyCookieValue();
    constexpr int kGraceMs = 300;
    ClientWebView::setCookieRemovalGraceMs(kGraceMs);

    QWebEngineCookieStore* store = ClientWebView::sharedProfile()->cookieStore();
    QNetworkCookie cookie("SID", "live");
    cookie.setDomain("127.0.0.1");
    cookie.setPath("/");

    // Set again: removed, then added inside the grace.
    emit store->cookieRemoved(cookie);
    EXPECT_EQ(zul::copyCookieValue(), "live") << "cleared before the replacement could come";
    emit store->cookieAdded(cookie);
    QTest::qWait(kGraceMs * 3);
    EXPECT_EQ(zul::copyCookieValue(), "live") << "a replaced cookie was cleared";

    // Replaced by a new session's cookie: the new value stays.
    emit store->cookieRemoved(cookie);
    QNetworkCookie next("SID", "next");
    next.setDomain("127.0.0.1");
    next.setPath("/");
    emit store->cookieAdded(next);
    QTest::qWait(kGraceMs * 3);
    EXPECT_EQ(zul::copyCookieValue(), "next");

    // Removed for good: cleared once the grace is over. A later session
    // cookie is taken as before.
    emit store->cookieRemoved(next);
    EXPECT_EQ(zul::copyCookieValue(), "next");
    EXPECT_TRUE(waitFor([] { return zul::copyCookieValue().empty(); })) << zul::copyCookieValue();
    EXPECT_TRUE(f.capture.channel().contains("Session information removed"));
    emit store->cookieAdded(cookie);
    EXPECT_EQ(zul::copyCookieValue(), "live");
    ClientWebView::setCookieRemovalGraceMs(0);
}

// ---------------------------------------------------------------- keys

void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = runProgram("/usr/bin/xdotool", argv, {}, 20s);
    EXPECT_EQ(run.exitCode, 0) << run.err;
}

void focusTextInput(ViewFixture& f) {
    f.widget->activateWindow();
    f.widget->raise();
    xdotool({"windowfocus", "--sync", std::to_string(f.widget->winId())});
    f.view()->setFocus();
    ASSERT_TRUE(waitFor([&] { return f.view()->hasFocus(); }));
    f.js("document.getElementById('text').focus();");
    ASSERT_TRUE(waitFor([&] { return f.js("document.activeElement.id").toString() == "text"; }));
}

// Keys go to the window with the input focus: on a display shared with
// other tests a window of theirs may take it, so the key test runs in a
// child of this program on an X server of its own.
TEST(WebViewKeys, OnADisplayOfTheirOwn) {
    if (std::getenv("ORVALE_OWN_DISPLAY") != nullptr) {
        GTEST_SKIP() << "the parent's test";
    }
    OwnXServer display(false);
    ASSERT_TRUE(display.ok()) << display.error();
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    const std::string program(self, static_cast<size_t>(n));
    auto run = runProgram(program, {program, "--gtest_filter=OwnDisplay.*"},
                          {{"DISPLAY", display.display()}, {"ORVALE_OWN_DISPLAY", "1"}}, 150s);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

TEST(OwnDisplay, LettersTypeNormallyAndControlF11TogglesFullScreen) {
    if (std::getenv("ORVALE_OWN_DISPLAY") == nullptr) {
        GTEST_SKIP() << "runs in the child of WebViewKeys.OnADisplayOfTheirOwn";
    }
    ViewFixture f;
    ASSERT_TRUE(f.open("/nobridge/orvale.html"));
    focusTextInput(f);

    // On X11 the native codes of the Kana and Eisu keys are letters: "h"
    // and "f" must reach the page.
    xdotool({"type", "--delay", "40", "hf"});
    EXPECT_TRUE(waitFor([&] { return f.js("document.getElementById('text').value").toString() == "hf"; }))
        << f.js("document.getElementById('text').value").toString().toStdString();

    // The Kana and Eisu keys are the client's: the page never sees them.
    xdotool({"key", "Hiragana_Katakana", "Eisu_toggle", "x"});
    EXPECT_TRUE(waitFor([&] { return f.js("document.getElementById('text').value").toString() == "hfx"; }));
    const QString keys = f.js("__keys.join(',')").toString();
    EXPECT_FALSE(keys.contains("Hiragana") || keys.contains("Katakana") || keys.contains("Eisu") ||
                 keys.contains("Kana"))
        << keys.toStdString();

    // F11 alone is the page's.
    xdotool({"key", "F11"});
    auto f11 = f.report("key");
    ASSERT_FALSE(f11.isNull());
    EXPECT_EQ(reportText(f11, "key"), "F11");
    EXPECT_FALSE(f.view()->isFullScreenEnabled());

    // Ctrl+F11 is the client's: full screen, and one change event for the
    // page, which sees the new state.
    xdotool({"key", "ctrl+F11"});
    auto change = f.report("fullscreenchange");
    ASSERT_FALSE(change.isNull());
    EXPECT_TRUE(f.view()->isFullScreenEnabled());
    EXPECT_EQ(change->getValue<int>("count"), 1);
    EXPECT_TRUE(change->getValue<bool>("mozFullScreen"));
    EXPECT_EQ(f.pages.reports("key").size(), 1u);
    QTest::qWait(kQuietMs);
    EXPECT_EQ(f.pages.reports("fullscreenchange").size(), 1u);
}

// ---------------------------------------------------------------- menu, downloads

TEST(WebViewMenu, ContextMenuOffersNoBackOrForward) {
    ViewFixture f;
    ASSERT_TRUE(f.open("/nobridge/orvale.html"));
    ASSERT_TRUE(f.open("/nocanvas/orvale.html"));
    QWidget* target = f.view()->focusProxy();
    ASSERT_NE(target, nullptr);
    QTest::mouseClick(target, Qt::RightButton, Qt::NoModifier, QPoint(400, 500));
    QMenu* menu = nullptr;
    ASSERT_TRUE(waitFor([&] {
        menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        return menu != nullptr;
    }));
    const QList<QAction*> actions = menu->actions();
    EXPECT_FALSE(actions.isEmpty());
    EXPECT_FALSE(actions.contains(f.view()->page()->action(QWebEnginePage::Back)));
    EXPECT_FALSE(actions.contains(f.view()->page()->action(QWebEnginePage::Forward)));
    EXPECT_TRUE(actions.contains(f.view()->page()->action(QWebEnginePage::Reload)));
    menu->close();
}

TEST(WebViewDownloads, ADownloadLinkCreatesNoFile) {
    ViewFixture f;
    const QString dir = QString::fromStdString(f.config.dir());
    ClientWebView::sharedProfile()->setDownloadPath(dir);
    ASSERT_TRUE(f.open("/nobridge/orvale.html"));
    f.js("document.getElementById('download').click();");
    ASSERT_TRUE(waitFor([&] {
        for (const auto& r : f.http.requests()) {
            if (r.path() == "/nobridge/download.bin") {
                return true;
            }
        }
        return false;
    }));
    QTest::qWait(kQuietMs);
    EXPECT_TRUE(QDir(dir).entryList({"download*"}, QDir::Files).isEmpty());
    EXPECT_TRUE(QDir(QDir::homePath() + "/Downloads").entryList({"download.bin*"}, QDir::Files).isEmpty());
}

// ---------------------------------------------------------------- kiosk mode

TEST(WebViewKiosk, FullScreenAtOnceAndThePagesButtonHidden) {
    ViewFixture f;
    // Loaded from the configuration first, so that the value set here stays.
    (void)zul::s_kioskMode.get();
    zul::s_kioskMode.set(true);
    ASSERT_TRUE(f.open("/nobridge/orvale.html"));
    EXPECT_TRUE(f.view()->isFullScreenEnabled());
    EXPECT_TRUE(waitFor([&] { return f.js("kioskmode").toBool(); }));
    EXPECT_EQ(f.js("document.getElementById('fullscreen').style.display").toString(), "none");
    // No full-screen controls in kiosk mode.
    EXPECT_FALSE(f.view()->fullScreenControlsShown());
    EXPECT_FALSE(f.js("document.getElementById('__ncfsExitBtn') !== null").toBool());
    zul::s_kioskMode.set(false);
}

// ---------------------------------------------------------------- titles, logs

TEST(WebViewTitles, NoQueryFragmentOrUserInfoInTitlesAndLogLines) {
    ViewFixture f;
    zul::g_titleWarning = "";
    ASSERT_TRUE(f.open("/nobridge/orvale.html"));
    const std::string secretUrl = "http://bob:hunter2@127.0.0.1:" + std::to_string(f.http.port()) +
                                  "/nobridge/orvale.html?token=s3cret#fr4gment";
    ASSERT_TRUE(f.load(secretUrl));
    const std::string expected = f.http.baseUrl() + "/nobridge/orvale.html - Orvale Client " + zul::versionString();
    EXPECT_TRUE(waitFor([&] { return f.widget->windowTitle().toStdString() == expected; }))
        << f.widget->windowTitle().toStdString();
    EXPECT_EQ(f.view()->windowTitle().toStdString(), expected);
    for (const char* secret : {"hunter2", "s3cret", "fr4gment", "bob:"}) {
        EXPECT_FALSE(f.capture.channel().contains(secret)) << secret << "\n"
                                                           << ::testing::PrintToString(
                                                                  f.capture.channel().matching(secret));
        EXPECT_FALSE(f.widget->windowTitle().contains(secret)) << secret;
    }
    EXPECT_TRUE(f.capture.channel().contains("WebView_" + std::to_string(f.view()->webViewId()) +
                                             ": Attempting URL: " + f.http.baseUrl() + "/nobridge/orvale.html"));

    zul::g_titleWarning = "Check the log";
    ASSERT_TRUE(f.open("/nobridge/orvale.html"));
    EXPECT_TRUE(waitFor([&] { return f.widget->windowTitle().toStdString() == "Check the log  -  " + expected; }))
        << f.widget->windowTitle().toStdString();
    zul::g_titleWarning = "";
}

// ---------------------------------------------------------------- navigation

TEST(WebPageNavigation, ServerCheckRecordsSchemeAndPortAndLogsChanges) {
    ViewFixture f;
    zul::g_secureConnection = true;
    zul::g_serverPort = 0;
    const std::string page = "WebPage_" + std::to_string(0);
    ASSERT_TRUE(f.open("/nobridge/orvale.html"));
    const std::string prefix = "WebPage_" + std::to_string(f.view()->webViewId());
    EXPECT_FALSE(zul::g_secureConnection.load());
    EXPECT_EQ(zul::g_serverPort.load(), f.http.port());
    EXPECT_EQ(f.capture.channel().count(prefix + ": Changed to http session"), 1u) << f.capture.channel().dump();
    EXPECT_FALSE(f.capture.channel().contains("Port changed"));
    EXPECT_TRUE(f.capture.channel().contains(prefix + ": Valid navigation request to server " + f.http.baseUrl() +
                                             "/nobridge/orvale.html"));

    // The same server again: an http session that goes on, no port change.
    f.capture.channel().clear();
    ASSERT_TRUE(f.open("/nocanvas/orvale.html"));
    EXPECT_EQ(f.capture.channel().count(prefix + ": Running in http session"), 1u);
    EXPECT_FALSE(f.capture.channel().contains("Port changed"));

    // Another port on the same host: recorded and logged.
    LoopbackHttpServer second;
    WebClientPages secondPages(second);
    f.capture.channel().clear();
    ASSERT_TRUE(f.load(secondPages.url("/nobridge/orvale.html")));
    EXPECT_EQ(zul::g_serverPort.load(), second.port());
    EXPECT_EQ(f.capture.channel().count(prefix + ": Port changed from " + std::to_string(f.http.port()) + " to " +
                                        std::to_string(second.port())),
              1u)
        << f.capture.channel().dump();
    (void)page;
}

TEST(WebPageNavigation, DefaultPortsOfTheSchemes) {
    ViewFixture f;
    // Served by nobody: the decision comes before any connection.
    struct Case {
        const char* url;
        bool https;
        int port;
    };
    const Case cases[] = {{"https://127.0.0.1/orvale.html", true, 443}, {"http://127.0.0.1/orvale.html", false, 80}};
    ASSERT_TRUE(f.open("/nobridge/orvale.html"));
    for (const Case& c : cases) {
        f.view()->loadPage(QUrl(c.url));
        EXPECT_TRUE(waitFor([&] { return zul::g_serverPort.load() == c.port; })) << c.url;
        EXPECT_EQ(zul::g_secureConnection.load(), c.https) << c.url;
    }
}

TEST(WebPageNavigation, LinksAndFramesElsewhereNeverHideTheWindow) {
    ViewFixture f;
    LoopbackHttpServer other(LoopbackHttpServer::Options{"127.0.0.2"});
    WebClientPages otherPages(other);
    ASSERT_TRUE(f.open("/nobridge/orvale.html"));
    ASSERT_TRUE(f.widget->isVisible());
    const std::string prefix = "WebPage_" + std::to_string(f.view()->webViewId());
    const QUrl before = f.view()->url();

    // An iframe from another host: refused quietly, nothing requested there.
    f.js(QString::fromStdString("var i = document.createElement('iframe'); i.src = '" +
                                otherPages.url("/nobridge/orvale.html") + "'; document.body.appendChild(i);"));
    // An about:blank iframe: the page's own.
    f.js("var b = document.createElement('iframe'); b.id = 'blank'; b.src = 'about:blank';"
         " document.body.appendChild(b);");
    EXPECT_TRUE(waitFor([&] { return f.js("document.getElementById('blank').contentDocument !== null").toBool(); }));
    QTest::qWait(kQuietMs);
    EXPECT_TRUE(other.requests().empty());
    EXPECT_TRUE(f.widget->isVisible());
    EXPECT_FALSE(f.capture.channel().contains("Invalid navigation request")) << f.capture.channel().dump();

    // An external link in the main frame: refused with an error line, the
    // page stays and so does the window.
    f.js(QString::fromStdString("location.href = '" + otherPages.url("/nobridge/orvale.html?k=secret") + "';"));
    EXPECT_TRUE(f.logged(prefix + ": Invalid navigation request"));
    QTest::qWait(kQuietMs);
    EXPECT_TRUE(f.widget->isVisible());
    EXPECT_EQ(f.view()->url(), before);
    EXPECT_TRUE(other.requests().empty());
    EXPECT_FALSE(f.capture.channel().contains("secret"));
    EXPECT_EQ(f.js("document.getElementById('text') !== null").toBool(), true);
}

TEST(WebPageNavigation, AMainFrameNavigationMakesThePageOpaqueAgain) {
    ViewFixture f;
    ASSERT_TRUE(f.open("/nobridge/orvale.html"));
    f.widget->setTransparent();
    ASSERT_TRUE(f.widget->isTransparent());
    ASSERT_TRUE(f.open("/nocanvas/orvale.html"));
    EXPECT_FALSE(f.widget->isTransparent());
    EXPECT_EQ(f.view()->page()->backgroundColor(), QColor(Qt::white));
}

TEST(WebPageConsole, PageConsoleLinesAreLogged) {
    ViewFixture f;
    ASSERT_TRUE(f.open("/nobridge/orvale.html"));
    f.js("console.log('hello from the page');");
    EXPECT_TRUE(f.logged(
        "WebPage_" + std::to_string(f.view()->webViewId()) + ":JS:hello from the page"));
}

} // namespace

// ---------------------------------------------------------------- the test page's bridge

namespace {

// The bridge sockets the page opened, closed and deleted with the object.
struct BridgeSink {
    std::mutex mutex;
    std::vector<std::unique_ptr<zul::ZulWebSocket>> sockets;
    std::vector<std::string> clientIds;
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return sockets.size();
    }
};

TEST(WebClientTestPage, OpensTheBridgeOnlyWithTheCurrentNonce) {
    ViewFixture f;
    auto sink = std::make_shared<BridgeSink>();
    zul::SimpleWebSocketServer bridge([sink](zul::ZulWebSocket* socket, const std::string& clientId) {
        std::lock_guard<std::mutex> lock(sink->mutex);
        sink->sockets.emplace_back(socket);
        sink->clientIds.push_back(clientId);
    });
    ASSERT_TRUE(bridge.start());
    zul::g_useNativeClientDecoder.set(true);
    zul::NativeClient::updateCurrentNonce();
    ASSERT_TRUE(f.open("/orvale.html"));
    auto ua = f.report("useragent");
    ASSERT_FALSE(ua.isNull());
    EXPECT_EQ(reportText(ua, "bridgePort"), std::to_string(zul::SimpleWebSocketServer::m_webBridgePort.load()));

    // A nonce the bridge does not hold is refused; the page waits for the
    // next and never tries the old one again.
    f.js("gJSBridgeNonce = 'not-the-nonce';");
    auto failed = f.report("bridge");
    ASSERT_FALSE(failed.isNull());
    EXPECT_EQ(reportText(failed, "outcome"), "failed");
    EXPECT_EQ(sink->count(), 0u);

    const std::string nonce = zul::NativeClient::getCurrentNonce();
    f.js(QString::fromStdString("gJSBridgeNonce = '" + nonce + "';"));
    auto opened = f.report("bridge", 20000, f.pages.reportCount());
    ASSERT_FALSE(opened.isNull());
    EXPECT_EQ(reportText(opened, "outcome"), "open");
    EXPECT_EQ(reportText(opened, "nonce"), nonce);
    EXPECT_TRUE(waitFor([&] { return sink->count() == 1; }));
    {
        std::lock_guard<std::mutex> lock(sink->mutex);
        EXPECT_EQ(sink->clientIds, std::vector<std::string>{"c1"});
    }
    // Used once: the bridge has a new nonce now.
    EXPECT_NE(zul::NativeClient::getCurrentNonce(), nonce);
    // Without a test channel on this server the page says so and keeps
    // the bridge.
    auto channel = f.report("channel");
    ASSERT_FALSE(channel.isNull());
    EXPECT_EQ(reportText(channel, "outcome"), "failed");
    EXPECT_TRUE(f.js("__bridge.socket !== null && __bridge.socket.readyState === 1").toBool());
    bridge.shutdown();
}

} // namespace
