// The web view's handler of links in the product's own scheme ("qwk"): a
// link to a workstation server, offered by a broker page or any other page,
// becomes the server's http(s) address, its sign-in data goes into the
// session record, and the web view is redirected to the address (where the
// navigation rules decide as for any other address).
//
// One handler serves the whole process. The scheme must be registered
// before the application object exists (inializeInstance); whoever owns a
// web profile installs the handler on it (install).
#pragma once

#include <QUrl>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>

class QWebEngineProfile;
class QWebEngineUrlRequestJob;

class ClientProtocolHandler : public QWebEngineUrlSchemeHandler {
public:
    explicit ClientProtocolHandler(QObject* parent = nullptr);
    ~ClientProtocolHandler() override;

    // Creates the process's handler (and registers the scheme) unless it
    // exists. Before the Qt application object is created.
    static void inializeInstance();
    // The process's handler, or null before inializeInstance.
    static ClientProtocolHandler* instance();
    // Installs the process's handler on the profile for "qwk" (once per
    // profile). False when there is no handler or no profile.
    static bool install(QWebEngineProfile* profile);

    void requestStarted(QWebEngineUrlRequestJob* job) override;
    bool isValidUrl(const QUrl& url) const;
    QUrl processServerUrl(const QUrl& url);

private:
    QWebEngineUrlScheme m_scheme;
};
