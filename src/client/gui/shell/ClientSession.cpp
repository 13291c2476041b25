/*
 * Holds the process's sign-in session in one record reached through record(). The credential, URL
 * and broker functions read or write its fields: session and broker credentials, the session and
 * configured server URLs, and the broker URL with its enabled and connected flags. Each setter
 * that takes a URL as text goes through validate(), which stores only on success, so a rejected
 * text leaves the previous URL in place. The ignore-certificate flag sits outside the record in an
 * atomic, and its first write installs the query the certificate handler uses.
 */
#include "client/gui/shell/ClientSession.h"

#include "client/gui/shell/ClientServerRecognition.h"
#include "common/config/ClientConfig.h"
#include "common/config/ZulSSLSupport.h"
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"

#include <QUrlQuery>

#include <algorithm>
#include <atomic>

using zul::ZulLogger;

namespace {

// Replacement text for masked credentials in every log form below, so maskAddressText,
// cleanedURLString and loggableURLString all show the same marker.
const char* const kMasked = "-----";
const char* const kInvalidURL = "Verify the address is a valid URL.";

// The session record. Main thread only, apart from the atomic flag.
struct SessionRecord {
    std::string user;
    std::string password;
    std::string brokerUser;
    std::string brokerPassword;
    QUrl serverURL;
    QUrl configuredServerURL;
    bool serverURLConfigured = false;
    QUrl brokerURL;
    bool brokerServiceEnabled = false;
    bool connectedToBroker = false;
};

// Every accessor in this file goes through here. The record is never deleted, so references handed
// out by getSessionServerURL, getConfiguredServerURL and getBrokerURL stay valid even during
// static destruction.
SessionRecord& record() {
    // Built on first use and kept to the end: the start-up fills it before
    // any Qt object exists and the GUI reads it until the last window goes.
    static SessionRecord* session = new SessionRecord;
    return *session;
}

// Kept outside the record and written only through storeIgnoreFlag, so the handler hook is in
// place before the first value lands.
std::atomic<bool> s_sessionIgnoreSSLErrors{false};

// Main thread only, like the record.
ServerHostHandler s_serverHostHandler = nullptr;

bool sessionIgnoresCertificateErrors() {
    return s_sessionIgnoreSSLErrors.load();
}

// The certificate handler asks the session through this function; it is
// installed by whoever writes the flag first, so the handler can only see
// the flag once it may be set.
void storeIgnoreFlag(bool ignore) {
    // A function-local static's initializer runs exactly once, even with concurrent first calls,
    // and on that first call it always runs before the store below.
    static const bool installed = [] {
        zul::setSessionIgnoresCertificateErrors(&sessionIgnoresCertificateErrors);
        return true;
    }();
    (void)installed;
    s_sessionIgnoreSSLErrors.store(ignore);
}

std::string textForm(const QUrl& url) {
    return url.toString().toStdString();
}

// Validation without the default scheme; allowDefaultScheme admits the one
// retry with "https://" in front.
bool validate(const QString& text, QUrl& url, QString& error, bool allowDefaultScheme) {
    // Cleared first, so the early return for an empty text leaves error empty, while every other
    // failure sets it.
    error.clear();
    QUrl parsed(text, QUrl::TolerantMode);
    if (parsed.isEmpty()) {
        return false;
    }
    if (parsed.scheme().isEmpty()) {
        if (!allowDefaultScheme) {
            error = kInvalidURL;
            return false;
        }
        ZulLogger::debugTagged(zul::ZUL_COMP_NET,
                               "Defaulting URL to 'https://', please specify protocol next time.");
        return validate("https://" + text, url, error, false);
    }
    const QString scheme = parsed.scheme();
    if (scheme != "https" && scheme != "http") {
        error = "Only https and http URLs are supported.";
        return false;
    }
    // Checked before the defaults go in: an out-of-range port makes the URL
    // invalid with no port, and the default port would make it valid again
    // (a mistyped port silently becoming 443).
    if (!parsed.isValid() || parsed.host().isEmpty() || parsed.port() == 0) {
        error = kInvalidURL;
        return false;
    }
    if (parsed.port() <= 0) {
        parsed.setPort(scheme == "https" ? 443 : 80);
    }
    if (parsed.path(QUrl::FullyDecoded).isEmpty()) {
        parsed.setPath("/");
    }
    if (!parsed.isValid()) {
        error = kInvalidURL;
        return false;
    }
    // url is written only here, so every failure leaves the caller's URL as it was.
    url = parsed;
    return true;
}

// Removes the user-information part and masks a "password" item of an
// address as it was written (which need not parse, or may have no scheme),
// so a log line still shows where it pointed.
std::string maskAddressText(std::string text) {
    size_t authority = text.find("://");
    size_t start = authority == std::string::npos ? 0 : authority + 3;
    size_t end = text.find_first_of("/?#", start);
    size_t at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
    // An "@" found before start, such as one in text ahead of "://", is not user information and
    // stays.
    if (at != std::string::npos && at >= start && (end == std::string::npos || at < end)) {
        text.erase(start, at + 1 - start);
    }
    size_t query = text.find('?');
    if (query == std::string::npos) {
        return text;
    }
    const std::string masked(kMasked);
    size_t item = query + 1;
    // Walks the query item by item. In the example, "a=1" is passed over, "password=s" becomes
    // "password=-----", and the "#" after it ends the walk, so the fragment is never touched.
    while (item <= text.size()) {
        size_t itemEnd = std::min(text.find_first_of("&#", item), text.size());
        size_t equals = text.find('=', item);
        // Only an item whose name is exactly "password" is masked; "passwords=x" or "Password=x"
        // stays as written.
        if (equals < itemEnd && text.compare(item, equals - item, "password") == 0) {
            text.replace(equals + 1, itemEnd - equals - 1, masked);
            itemEnd = equals + 1 + masked.size();
        }
        // At the last item itemEnd equals the size, so an empty trailing item, as in "x?", ends
        // the loop too.
        if (itemEnd >= text.size() || text[itemEnd] == '#') {
            break;
        }
        item = itemEnd + 1;
    }
    return text;
}

} // namespace

// ---- Credentials and the ignore flag ----------------------------------------

std::string getSessionUser() {
    return record().user;
}

void setCurrentUsername(const std::string& user) {
    record().user = user;
}

std::string getSessionPassword() {
    return record().password;
}

void setCurrentPassword(const std::string& password) {
    record().password = password;
}

std::string getBrokerUser() {
    return record().brokerUser;
}

void setBrokerUsername(const std::string& user) {
    record().brokerUser = user;
}

std::string getBrokerPassword() {
    return record().brokerPassword;
}

void setBrokerPassword(const std::string& password) {
    record().brokerPassword = password;
}

bool hasBrokerCredentials() {
    return !record().brokerUser.empty() && !record().brokerPassword.empty();
}

bool getSessionIgnoreSSLErrors() {
    return s_sessionIgnoreSSLErrors.load();
}

void setCurrentSessionIgnoreSSLErrorFlag(bool ignore) {
    storeIgnoreFlag(ignore);
}

// ---- Resets --------------------------------------------------------------------------

void resetCurrentSession() {
    resetCurrentSessionServer();
    resetCurrentSessionBroker();
}

void resetCurrentSessionServer() {
    ZulLogger::debugTagged(zul::ZUL_COMP_NET, "Resetting current session server information");
    SessionRecord& session = record();
    // Overwrites whatever credentials the session picked up with the configured ones and clears
    // only the session URL; the configured server URL and all broker state remain.
    session.user = zul::s_username.get();
    session.password = zul::s_password.get();
    storeIgnoreFlag(zul::s_ignoreCertificateError.get());
    session.serverURL = QUrl();
}

void resetCurrentSessionBroker() {
    ZulLogger::debug("Resetting current session broker information");
    SessionRecord& session = record();
    session.brokerUser = zul::s_brokerUsername.get();
    session.brokerPassword = zul::s_brokerPassword.get();
}

// ---- Server URLs -----------------------------------------------------------------

bool setConfiguredServerURL(const std::string& url, std::string& error) {
    QString validationError;
    // Validated straight into the record. On failure validate has not touched configuredServerURL,
    // and serverURLConfigured keeps its old value.
    if (!setValidatedURL(QString::fromStdString(url), record().configuredServerURL, validationError)) {
        error = validationError.toStdString();
        return false;
    }
    // Set only on success. The record is private to this file and nothing here clears the flag, so
    // once true it stays true for the process.
    record().serverURLConfigured = true;
    return true;
}

bool serverURLConfigured() {
    return record().serverURLConfigured;
}

const QUrl& getConfiguredServerURL() {
    return record().configuredServerURL;
}

bool setCurrentServerURL(const QString& url, QString& error) {
    SessionRecord& session = record();
    if (!setValidatedURL(url, session.serverURL, error)) {
        return false;
    }
    // Logged through loggableURLString, so user information and a password query item in the
    // address are not written to the log.
    ZulLogger::debugTagged(zul::ZUL_COMP_NET,
                           "Setting current server URL " + loggableURLString(session.serverURL));
    // The native side resolves the name itself, which works only for the
    // ASCII form of an international host name.
    if (s_serverHostHandler != nullptr) {
        // Example: a host "bücher.example" is handed over as "xn--bcher-kva.example".
        s_serverHostHandler(session.serverURL.host(QUrl::EncodeUnicode).toStdString());
    }
    return true;
}

void setServerHostHandler(ServerHostHandler handler) {
    s_serverHostHandler = handler;
}

bool setCurrentServerURL(const std::string& url, QString& error) {
    return setCurrentServerURL(QString::fromStdString(url), error);
}

void setCurrentServerQUrl(const QUrl& url) {
    record().serverURL = url;
}

const QUrl& getSessionServerURL() {
    return record().serverURL;
}

std::string getSessionServerURLString() {
    const QUrl& url = record().serverURL;
    return url.isEmpty() ? std::string() : textForm(url);
}

bool navigationRequestValidServer(const QUrl& url) {
    if (url.isEmpty()) {
        return false;
    }
    const QUrl& session = record().serverURL;
    const QString sessionHost = session.host(QUrl::FullyDecoded);
    bool sameHost = url.host(QUrl::FullyDecoded) == sessionHost;
    // Leaving https for http on the same host would hand the sign-in form
    // and the session cookie to an unencrypted connection.
    bool downgrade = session.scheme() == "https" && url.scheme() == "http";
    if (sameHost && !downgrade) {
        return true;
    }
    ZulLogger::debugTagged(zul::ZUL_COMP_NET, "Rejecting navigation.Url must be from sign - in host : '" +
                                                  sessionHost.toStdString() + "'");
    return false;
}

// ---- Broker ------------------------------------------------------------------------

bool setBrokerURL(const std::string& url) {
    if (url.empty()) {
        return false;
    }
    SessionRecord& session = record();
    QString error;
    if (!setValidatedURL(QString::fromStdString(url), session.brokerURL, error)) {
        ZulLogger::debugTagged(zul::ZUL_COMP_NET, "Error initializing broker URL '" + loggableURLString(url) +
                                                      "', error '" + error.toStdString() + "'");
        return false;
    }
    // Enabled only once a valid URL is stored; a failed call keeps both the previous broker URL
    // and the previous flag.
    session.brokerServiceEnabled = true;
    ZulLogger::debugTagged(zul::ZUL_COMP_NET,
                           "Initialized broker URL '" + loggableURLString(session.brokerURL) + "'");
    return true;
}

const QUrl& getBrokerURL() {
    return record().brokerURL;
}

std::string getBrokerURLString() {
    const QUrl& url = record().brokerURL;
    return url.isEmpty() ? std::string() : textForm(url);
}

bool brokerServiceEnabled() {
    return record().brokerServiceEnabled;
}

void setBrokerServiceEnabled() {
    record().brokerServiceEnabled = true;
}

void clearBrokerService() {
    SessionRecord& session = record();
    if (session.brokerServiceEnabled) {
        ZulLogger::debugTagged(zul::ZUL_COMP_NET,
                               "Clearing broker URL '" + loggableURLString(session.brokerURL) + "'");
    }
    session.brokerURL = QUrl();
    session.brokerServiceEnabled = false;
    session.connectedToBroker = false;
}

bool connectedToBrokerService() {
    return record().connectedToBroker;
}

void setConnectedToBrokerService() {
    if (!record().connectedToBroker) {
        ZulLogger::debug("Connected to broker service");
    }
    record().connectedToBroker = true;
}

void setDisconnectedFromBrokerService() {
    if (record().connectedToBroker) {
        ZulLogger::debugTagged(zul::ZUL_COMP_NET, "Disconnected from broker service");
    }
    record().connectedToBroker = false;
}

bool brokerConnectionSecure() {
    // setBrokerServiceEnabled can turn the service on with no URL stored; the empty scheme then
    // makes this false.
    return record().brokerServiceEnabled && record().brokerURL.scheme() == "https";
}

bool navigationRequestValidBroker(const QUrl& url) {
    if (url.isEmpty() || !isBrokerHost(url)) {
        return false;
    }
    ZulLogger::debugTagged(zul::ZUL_COMP_BROKER | zul::ZUL_COMP_SMGNT | zul::ZUL_COMP_QTGUI,
                           "Allowing navigation.  Url from broker server: " +
                               record().brokerURL.host(QUrl::FullyDecoded).toStdString());
    return true;
}

// ---- Validation and log texts --------------------------------------------------

bool setValidatedURL(const QString& text, QUrl& url, QString& error) {
    return validate(text, url, error, true);
}

bool setValidatedURL(const std::string& text, std::string& result) {
    QUrl url;
    QString error;
    if (!setValidatedURL(QString::fromStdString(text), url, error)) {
        result.clear();
        return false;
    }
    result = textForm(url);
    return true;
}

std::string cleanedURLString(const QUrl& url) {
    // Rebuilt from scratch: user information, the fragment and every query item except user and
    // password are dropped, and "username" is shown as "user".
    QUrl cleaned;
    cleaned.setHost(url.host(QUrl::FullyDecoded), QUrl::DecodedMode);
    cleaned.setPath(url.path(QUrl::FullyDecoded), QUrl::DecodedMode);
    if (url.port() > 0) {
        cleaned.setPort(url.port());
    }
    QUrlQuery given(url);
    QUrlQuery query;
    if (given.hasQueryItem("user") || given.hasQueryItem("username")) {
        query.addQueryItem("user", kMasked);
    }
    if (given.hasQueryItem("password")) {
        query.addQueryItem("password", kMasked);
    }
    if (given.hasQueryItem("secure")) {
        cleaned.setScheme("https");
    } else {
        cleaned.setScheme(cleaned.port() == 80 ? "http" : "https");
    }
    cleaned.setQuery(query);
    return textForm(cleaned);
}

std::string loggableURLString(const QUrl& url) {
    QUrl shown = url.adjusted(QUrl::RemoveUserInfo);
    QUrlQuery query(shown);
    if (query.hasQueryItem("password")) {
        QUrlQuery masked;
        for (const auto& item : query.queryItems(QUrl::FullyEncoded)) {
            masked.addQueryItem(item.first, item.first == "password" ? QString(kMasked) : item.second);
        }
        shown.setQuery(masked);
    }
    return textForm(shown);
}

std::string loggableURLString(const std::string& url) {
    return maskAddressText(url);
}
