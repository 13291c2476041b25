#include "client/gui/shell/ClientLinkMapping.h"

#include "client/gui/shell/ClientSession.h"
#include "common/core/ZulLogger.h"

#include <QUrlQuery>

#include <string>

using zul::ZulLogger;

const char* const kQwkScheme = "qwk";

namespace {

std::string utf8(const QString& text) {
    return text.toUtf8().toStdString();
}

// The first occurrence of the item, fully decoded: "%", "+" and "&" arrive
// as the user typed them.
std::string itemValue(const QUrlQuery& query, const char* key) {
    return utf8(query.queryItemValue(key, QUrl::FullyDecoded));
}

// A password from a link is taken only where it cannot travel in clear: the
// page that offered the link came from an https broker, and the link leads
// to an https server.
bool passwordAccepted(const QUrl& target) {
    return brokerConnectionSecure() && target.scheme() == "https";
}

void refusePassword(const char* item) {
    ZulLogger::error(std::string("Broker URL defines '") + item +
                     "' parameter, which is only accepted over https client/broker connection.");
    ZulLogger::error(std::string("Ignoring '") + item + "' parameter.");
}

} // namespace

bool isValidQwkUrl(const QUrl& url) {
    if (!url.isValid()) {
        ZulLogger::error("ProtocolHandler: Invalid URL '" + cleanedURLString(url) + "'");
        return false;
    }
    if (url.scheme() == kQwkScheme) {
        return true;
    }
    ZulLogger::error("ProtocolHandler: Unsupported scheme '" + cleanedURLString(url) + "'");
    return false;
}

QUrl processQwkServerUrl(const QUrl& link) {
    QUrl target;
    target.setHost(link.host(QUrl::FullyDecoded), QUrl::DecodedMode);
    target.setPath(link.path(QUrl::FullyDecoded), QUrl::DecodedMode);
    if (link.port() > 0) {
        target.setPort(link.port());
    }
    ZUL_TRACE("ClientProtocolHandler created URL " + utf8(target.toString()));

    const QUrlQuery query(link);
    if (query.hasQueryItem("user")) {
        setCurrentUsername(itemValue(query, "user"));
    } else if (query.hasQueryItem("username")) {
        setCurrentUsername(itemValue(query, "username"));
    }
    if (query.hasQueryItem("broker-user")) {
        setBrokerUsername(itemValue(query, "broker-user"));
    }
    if (query.hasQueryItem("secure")) {
        target.setScheme("https");
    } else {
        target.setScheme(target.port() == 80 ? "http" : "https");
    }
    if (query.hasQueryItem("password")) {
        if (passwordAccepted(target)) {
            ZUL_DEBUG("Setting user password in query");
            setCurrentPassword(itemValue(query, "password"));
        } else {
            refusePassword("password");
        }
    }
    if (query.hasQueryItem("broker-password")) {
        if (passwordAccepted(target)) {
            ZUL_DEBUG("Setting broker password");
            setBrokerPassword(itemValue(query, "broker-password"));
        } else {
            refusePassword("broker-password");
        }
    }
    // Whether certificate errors are ignored is the user's own setting: a
    // page showing a link must not switch the checks off for the web view,
    // the page downloads and the native connection.
    if (query.hasQueryItem("ignoreSSLError")) {
        ZulLogger::warning("Ignoring 'ignoreSSLError' parameter.");
    }
    if (query.hasQueryItem("global")) {
        setBrokerUsername(getSessionUser());
        setBrokerPassword(getSessionPassword());
    }
    return target;
}

QwkRequestDecision decideQwkRequest(const QUrl& url, const QByteArray& method) {
    ZUL_DEBUG(std::string("ClientProtocolHandler called for '") + kQwkScheme + "'");
    QwkRequestDecision decision;
    if (!isValidQwkUrl(url)) {
        decision.outcome = QwkRequestOutcome::UrlNotFound;
        return decision;
    }
    if (method != "GET") {
        decision.outcome = QwkRequestOutcome::RequestDenied;
        return decision;
    }
    decision.outcome = QwkRequestOutcome::Redirect;
    decision.target = processQwkServerUrl(url);
    return decision;
}
