/*
 * Decides what an address or a page is: a server page carries kServerPageMarker, and a broker
 * answers a probe to its is_alive action. It also decides which URLs on the broker's host are
 * broker pages rather than the server's own sign-in, sign-out and main pages. Downloads go through
 * urlAccessible, which appends to the caller's text. The broker sign-in, sign-out and main-page
 * tests pass straight to the Leostream functions.
 */
#include "client/gui/shell/ClientServerRecognition.h"

#include "client/gui/shell/ClientBrokerLeostream.h"
#include "client/gui/shell/ClientSession.h"
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"

#include <algorithm>

using zul::ZulLogger;

const char* const kBrokerProbePath = "/index.pl?action=is_alive";
const char* const kBrokerOkayToken = "CB_IS_OKAY";
const char* const kServerPageSignIn = "signin.html";
const char* const kServerPageSignOut = "signout.html";
const char* const kServerPageMain = "orvale.html";

bool isServerURL(const std::string& url, std::string& page) {
    // A non-empty page is searched as given, with no request; only an empty one is downloaded
    // first.
    if (page.empty() && !urlAccessible(url, page)) {
        return false;
    }
    return page.find(kServerPageMarker) != std::string::npos;
}

bool isServerURL(const QString& page) {
    return page.contains(QLatin1String(kServerPageMarker), Qt::CaseSensitive);
}

bool isBrokerURL(const std::string& url, std::string& page) {
    DownloadLimits limits;
    // Only the total limit is shortened; the step time-out and the body limit keep their defaults.
    limits.total = std::chrono::milliseconds(kBrokerProbeLimitMs);
    return isBrokerURL(url, page, limits);
}

bool isBrokerURL(const std::string& url, std::string& page, const DownloadLimits& limits) {
    QUrl validated;
    QString error;
    if (!setValidatedURL(QString::fromStdString(url), validated, error)) {
        ZulLogger::error("Can't validate url " + loggableURLString(url) + ", error " + error.toStdString());
        return false;
    }
    // Scheme and host only: the probe goes to the scheme's default port.
    // Built as a URL so that an IPv6 host keeps its brackets.
    QUrl probe;
    probe.setScheme(validated.scheme());
    probe.setHost(validated.host(QUrl::FullyDecoded));
    const std::string probeAddress = probe.toString().toStdString() + kBrokerProbePath;

    // Only the probe's answer counts: the caller's text may already hold a
    // page that merely mentions the broker product.
    const size_t answerStart = page.size();
    if (!urlAccessible(probeAddress, page, limits)) {
        ZulLogger::debugTagged(zul::ZUL_COMP_NET, "Can't access potential broker url: " + probeAddress);
        return false;
    }
    const std::string answer = page.substr(answerStart);
    if (answer.find(kBrokerOkayToken) != std::string::npos) {
        return true;
    }
    // Without the okay token, an answer naming the product (capitalised or lower-case) still
    // counts as a broker, with a warning.
    if (answer.find("Leostream") != std::string::npos || answer.find("leostream") != std::string::npos) {
        ZulLogger::logTagged(zul::ZUL_PRIO_WARNING, zul::ZUL_COMP_NET,
                             "Broker is not operational, still allowing connection");
        return true;
    }
    return false;
}

// Page text alone never identifies a broker.
bool isBrokerURL(const QString&) {
    return false;
}

bool pathNamesPage(const QUrl& url, const std::string& page) {
    // Decoded first, so "/a/%73ignin.html" names "signin.html".
    return pathNamesPage(url.path(QUrl::FullyDecoded).toStdString(), page);
}

bool isBrokerHost(const QUrl& url) {
    if (!brokerServiceEnabled()) {
        return false;
    }
    // Only the hosts are compared: scheme and port may differ from the broker address.
    if (url.host(QUrl::FullyDecoded) != getBrokerURL().host(QUrl::FullyDecoded)) {
        return false;
    }
    // On the broker host, "/x/signin.html" is the server's page and returns false, while
    // "/x/signin.html/" names no page and stays a broker URL.
    for (const char* page : {kServerPageSignIn, kServerPageSignOut, kServerPageMain}) {
        if (pathNamesPage(url, page)) {
            return false;
        }
    }
    return true;
}

bool isBrokerSignIn(const QUrl& url) {
    return isBrokerSignInLeostream(url);
}

bool isBrokerSignOut(const QUrl& url) {
    return isBrokerSignOutLeostream(url);
}

bool isBrokerMainPage(const QUrl& url) {
    return isBrokerMainPageLeostream(url);
}
