// Is an address a workstation server, a connection broker, or neither? A
// page is the server's own when its HTML carries the server page marker; an
// address belongs to a broker when the broker's liveness probe on its host
// answers.
#pragma once

#include "client/gui/shell/ClientPageDownloader.h"
#include "client/gui/shell/ClientPageMarker.h"

#include <QString>
#include <QUrl>

#include <string>

// Appended to scheme and host of an address for the broker probe.
extern const char* const kBrokerProbePath; // "/index.pl?action=is_alive"
extern const char* const kBrokerOkayToken; // "CB_IS_OKAY"
// The server's own pages, which stay the server's on a host it shares with
// a broker.
extern const char* const kServerPageSignIn;  // "signin.html"
extern const char* const kServerPageSignOut; // "signout.html"
extern const char* const kServerPageMain;    // "orvale.html"

// The whole broker probe (connect, request, answer, redirects) ends within
// this time, so a silent or trickling host cannot hold the start-up.
constexpr long kBrokerProbeLimitMs = 12000;

// page holds the marker. With an empty page, the address is fetched into it
// first (urlAccessible); a failed fetch answers false.
bool isServerURL(const std::string& url, std::string& page);
bool isServerURL(const QString& page);
// Probes the address's host for a connection broker: true for an answer
// holding the okay token, or one naming the broker product (a broker that is
// not operational is still used). Only the probe's own answer is searched;
// page receives it behind what it held. The probe goes to the default port
// of the address's scheme, whatever port the address names.
bool isBrokerURL(const std::string& url, std::string& page);
bool isBrokerURL(const std::string& url, std::string& page, const DownloadLimits& limits);
// Always false: a page alone does not tell a broker.
bool isBrokerURL(const QString& page);
// The last segment of url's path is exactly page (see the string form).
bool pathNamesPage(const QUrl& url, const std::string& page);
// url lies on the enabled broker's host and is not one of the server's own
// pages.
bool isBrokerHost(const QUrl& url);

// The broker's sign-in page, sign-out page and main page; the client knows
// one broker kind, whose rules these forward to.
bool isBrokerSignIn(const QUrl& url);
bool isBrokerSignOut(const QUrl& url);
bool isBrokerMainPage(const QUrl& url);
