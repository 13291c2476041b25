// What a link in the product's own scheme ("qwk") means when the web view is
// asked to open it: the http(s) address of the server it names, and the
// sign-in data it carries, stored in the session record. The scheme
// handler of the web view is a thin shell around these functions.
//
// A link inside the web view reads differently from one on the command
// line: here "secure" selects https by its mere presence, without it port
// 80 gives http and every other port https, and values are taken fully
// decoded ("+" stays "+"). Passwords are accepted only from a page of an
// https broker and only for an https target; a link never switches
// certificate checks off.
#pragma once

#include <QByteArray>
#include <QUrl>

extern const char* const kQwkScheme; // "qwk"

// A valid URL of the scheme "qwk"; otherwise false with an error line (the
// link in its cleaned form).
bool isValidQwkUrl(const QUrl& url);

// The server address of a link: scheme, host, port (when the link has one)
// and path; never its query, user information or fragment. Stores the
// link's credentials in the session record as described above.
QUrl processQwkServerUrl(const QUrl& link);

enum class QwkRequestOutcome {
    Redirect,     // to target
    UrlNotFound,  // not a valid qwk link; nothing stored
    RequestDenied // not a GET; nothing stored
};

struct QwkRequestDecision {
    QwkRequestOutcome outcome = QwkRequestOutcome::UrlNotFound;
    QUrl target;
};

// The answer to one request of the web engine for a qwk URL.
QwkRequestDecision decideQwkRequest(const QUrl& url, const QByteArray& method);
