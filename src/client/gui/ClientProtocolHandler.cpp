/*
 * Keeps one process-wide handler for the scheme kQwkScheme. The constructor registers the scheme
 * with its flags, and inializeInstance creates the single instance. install attaches that instance
 * to a profile, so inializeInstance must come first, and requestStarted turns the outcome of
 * decideQwkRequest into failing or redirecting each job. URL checks go to isValidQwkUrl and
 * processQwkServerUrl.
 */
#include "client/gui/ClientProtocolHandler.h"

#include "client/gui/shell/ClientLinkMapping.h"
#include "common/core/ZulLogger.h"

#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>

using zul::ZulLogger;

namespace {

// Created once, before the application object; lives to the end of the
// process (the web engine may ask it until then).
ClientProtocolHandler* s_protocolHandler = nullptr;

} // namespace

ClientProtocolHandler::ClientProtocolHandler(QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), m_scheme(QByteArray(kQwkScheme)) {
    m_scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                      QWebEngineUrlScheme::ViewSourceAllowed |
                      QWebEngineUrlScheme::ContentSecurityPolicyIgnored | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(m_scheme);
}

ClientProtocolHandler::~ClientProtocolHandler() = default;

void ClientProtocolHandler::inializeInstance() {
    // Repeated calls keep the first instance.
    if (s_protocolHandler == nullptr) {
        s_protocolHandler = new ClientProtocolHandler(nullptr);
    }
}

ClientProtocolHandler* ClientProtocolHandler::instance() {
    return s_protocolHandler;
}

bool ClientProtocolHandler::install(QWebEngineProfile* profile) {
    if (s_protocolHandler == nullptr || profile == nullptr) {
        ZulLogger::error(std::string("ClientProtocolHandler not installed for '") + kQwkScheme +
                         "': no handler or no profile");
        // Without the instance or a profile, this only logs and reports failure.
        return false;
    }
    const QByteArray scheme(kQwkScheme);
    // Installing is skipped when the profile already has this handler for the scheme.
    if (profile->urlSchemeHandler(scheme) != s_protocolHandler) {
        profile->installUrlSchemeHandler(scheme, s_protocolHandler);
    }
    ZUL_TRACE(std::string("ClientProtocolHandler installed for '") + kQwkScheme + "'");
    return true;
}

void ClientProtocolHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QwkRequestDecision decision = decideQwkRequest(job->requestUrl(), job->requestMethod());
    switch (decision.outcome) {
    case QwkRequestOutcome::UrlNotFound:
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    case QwkRequestOutcome::RequestDenied:
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    case QwkRequestOutcome::Redirect:
        // Sends the job to decision.target.
        job->redirect(decision.target);
        return;
    }
}

bool ClientProtocolHandler::isValidUrl(const QUrl& url) const {
    return isValidQwkUrl(url);
}

QUrl ClientProtocolHandler::processServerUrl(const QUrl& url) {
    return processQwkServerUrl(url);
}
