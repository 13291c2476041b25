// The TLS settings under "openSSL.client." and "openSSL.server.", their set-up
// in the configuration the TLS library reads, and the program's handler of
// client-side certificate errors.
#pragma once

#include "common/config/ConfigTextValues.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/InvalidCertificateHandler.h>

#include <string>
#include <vector>

namespace zul {

class ZulBaseConfig;

// Accepts a certificate that failed verification only while the user's
// setting Client.IgnoreCertificateError is on; otherwise the handshake
// fails. Never asks anybody.
class CommonUtilsInvalidCertificateHandler : public Poco::Net::InvalidCertificateHandler {
public:
    CommonUtilsInvalidCertificateHandler();
    ~CommonUtilsInvalidCertificateHandler() override;
    void onInvalidCertificate(const void* sender, Poco::Net::VerificationErrorArgs& error) override;
};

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
