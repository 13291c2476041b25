// The process's sign-in session: who signs in (session and broker
// credentials), whether this session ignores certificate errors, which
// server the web client belongs to, which address was configured at
// start-up and which connection broker hands out the servers. Free
// functions around one module-private record, with the client's one URL
// validation and the log form of addresses.
//
// Everything here runs on the main thread (first the native start-up, then
// the Qt GUI thread) and takes no lock. The one exception is the session's
// ignore-certificate-errors flag: the certificate handler reads it on
// native threads too, so it is atomic.
#pragma once

#include <QString>
#include <QUrl>

#include <string>

// ---- Credentials and the ignore flag ----------------------------------------

std::string getSessionUser();
void setCurrentUsername(const std::string& user);
std::string getSessionPassword();
void setCurrentPassword(const std::string& password);
std::string getBrokerUser();
void setBrokerUsername(const std::string& user);
std::string getBrokerPassword();
void setBrokerPassword(const std::string& password);
// Both broker fields are non-empty.
bool hasBrokerCredentials();
bool getSessionIgnoreSSLErrors();
void setCurrentSessionIgnoreSSLErrorFlag(bool ignore);

// ---- Resets from the configuration --------------------------------------------

// resetCurrentSessionServer, then resetCurrentSessionBroker.
void resetCurrentSession();
// Session credentials and the ignore flag from Client.Username,
// Client.Password and Client.IgnoreCertificateError; an empty session URL.
void resetCurrentSessionServer();
// Broker credentials from Client.Broker.Username and Client.Broker.Password;
// the broker URL and the broker flags stay.
void resetCurrentSessionBroker();

// ---- Server URLs -----------------------------------------------------------------

// Validates url into the configured server URL; false with the validation
// error in error (the configured URL unchanged).
bool setConfiguredServerURL(const std::string& url, std::string& error);
bool serverURLConfigured();
const QUrl& getConfiguredServerURL();
// Validates url into the session server URL and hands its host (in ACE
// form) to the server-host handler; false with the validation error in
// error.
bool setCurrentServerURL(const QString& url, QString& error);
bool setCurrentServerURL(const std::string& url, QString& error);
// Where setCurrentServerURL hands a settled server host: the native client,
// which lies above the shell, so the program entry installs it
// (zul::NativeClient::connectToShell). Null (the default) hands it nowhere.
using ServerHostHandler = void (*)(const std::string& host);
void setServerHostHandler(ServerHostHandler handler);

// Stores url as the session server URL as it is: no validation, no log.
void setCurrentServerQUrl(const QUrl& url);
const QUrl& getSessionServerURL();
std::string getSessionServerURLString();
// A navigation may go to url: it lies on the session server's host, and it
// keeps https while the session is https.
bool navigationRequestValidServer(const QUrl& url);

// ---- Broker ------------------------------------------------------------------------

// Validates url into the broker URL and enables the broker service; false at
// once (and silently) for an empty text.
bool setBrokerURL(const std::string& url);
const QUrl& getBrokerURL();
std::string getBrokerURLString();
bool brokerServiceEnabled();
void setBrokerServiceEnabled();
// Forgets the broker choice: no broker URL, the broker service off and not
// connected to it. For when the user picks a server after a broker, so that
// no fallback returns to the old broker.
void clearBrokerService();
bool connectedToBrokerService();
void setConnectedToBrokerService();
void setDisconnectedFromBrokerService();
// The broker service is enabled over https.
bool brokerConnectionSecure();
bool navigationRequestValidBroker(const QUrl& url);

// ---- Validation and log texts --------------------------------------------------

// The client's one URL validation: a missing scheme becomes https (once),
// only http and https pass, the host must be non-empty and the port within
// 1 to 65535; the result always carries its port and a non-empty path.
// False leaves url untouched, with the reason in error (empty for an empty
// text).
bool setValidatedURL(const QString& text, QUrl& url, QString& error);
// The same for UTF-8 text; result receives the normalised URL's text form,
// or becomes empty on failure.
bool setValidatedURL(const std::string& text, std::string& result);
// A link as a log line may show it: scheme, host, port and path, and of the
// query only "user" and "password", both as "-----".
std::string cleanedURLString(const QUrl& url);
// An http(s) address as log lines and messages show it: without its
// user-information part, the value of a query item "password" as "-----".
std::string loggableURLString(const QUrl& url);
// The same for an address as it was written, which need not parse: the
// part between "://" and the last "@" of the authority goes, and so does
// the value of a query item "password".
std::string loggableURLString(const std::string& url);
