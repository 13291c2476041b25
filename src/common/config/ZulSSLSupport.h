// The TLS settings under "openSSL.client." and "openSSL.server.", their set-up
// in the configuration the TLS library reads, and the program's handler of
// client-side certificate errors.
#pragma once

#include "common/config/ConfigTextValues.h"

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

} // namespace zul
