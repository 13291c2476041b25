// The TLS settings under "openSSL.client." and "openSSL.server.", their set-up
// in the configuration the TLS library reads, and the program's handler of
// client-side certificate errors.
#pragma once

#include "common/config/ConfigTextValues.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/InvalidCertificateHandler.h>
#include <Poco/SharedPtr.h>

#include <string>
#include <vector>

// The process's one handler of client-side certificate errors (the TLS
// set-up installs it; every client connection reports through it). It
// accepts a certificate that failed verification only while the user's
// setting Client.IgnoreCertificateError is on or the current session asks to
// ignore certificate errors (see zul::setSessionIgnoresCertificateErrors);
// otherwise the handshake fails. Never asks anybody. Its warning goes to the
// log once per process, whichever thread meets the first bad certificate.
class MyInvalidCertificateHandler : public Poco::Net::InvalidCertificateHandler {
public:
    MyInvalidCertificateHandler();
    ~MyInvalidCertificateHandler() override;
    void onInvalidCertificate(const void* sender, Poco::Net::VerificationErrorArgs& error) override;
};

namespace zul {

class ZulBaseConfig;

// The session's own choice to ignore certificate errors lives with the
// session record of the application shell; the shell installs this function
// so the handler can ask it from any thread. Null (the start) means no
// session choice.
using SessionIgnoresCertificateErrors = bool (*)();
void setSessionIgnoresCertificateErrors(SessionIgnoresCertificateErrors query);
// Whether certificate errors are accepted now: the user's setting or the
// session's choice. Secure sessions pass it to newClientContext.
bool ignoringCertificateErrors();

// Creates and subscribes the process's certificate handler once (with the
// TLS library's initialisation) and answers it; later calls answer the same
// handler.
Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> certificateHandler();

// The built-in TLS settings and their write levels, in the same order.
constexpr int kOpenSSLDefaultsCount = 16;
extern ConfigStringValue* const OPENSSL_CONFIG_DEFAULTS_ARRAY[kOpenSSLDefaultsCount];
extern const int OPENSSL_CONFIG_DEFAULTS_MODE_ARRAY[kOpenSSLDefaultsCount];
// Client keys that take the value of their server twin (".client." replaced
// by ".server.") when the configuration gives them none.
extern const std::vector<std::string> s_openSSLClientKeys;

// Registers the TLS settings, writes every one's value (the element for this
// system, else the built-in default) under its plain key, so that the TLS
// library never reads an element meant for another system, copies server
// values to client keys left unset, installs the program's certificate
// handler and builds the default client context from those values. Safe to
// call again and on its own (the native start-up calls it even after an
// earlier step failed). Needs the application object whose configuration
// the TLS library reads. False after a failure, which is logged.
bool initializeSSLSupport(ZulBaseConfig* config);

// A new client TLS context from the settings under "openSSL.client." as
// the set-up above wrote them (the TLS library's default client context is
// built by this same function). It always loads the system's CA store
// besides "openSSL.client.caConfig" and always verifies the peer's chain;
// the host-name check is on unless ignoreCertificateErrors, which a caller
// passes while the user has chosen to ignore certificate errors (the
// installed handler then also accepts a chain that fails). Each secure
// session takes its own context. Throws the library's exception when the
// settings make no usable context.
Poco::Net::Context::Ptr newClientContext(bool ignoreCertificateErrors);

} // namespace zul
