#include "common/config/ZulSSLSupport.h"

#include "common/config/ClientConfig.h"
#include "common/config/ZulBaseConfig.h"
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/Utility.h>
#include <Poco/Net/VerificationErrorArgs.h>
#include <Poco/String.h>
#include <Poco/Util/Application.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace zul {

namespace {

ConfigStringValue s_clientVerificationMode("openSSL.client.verificationMode", "relaxed", {}, 6, ZUL_COMP_SSL);
ConfigStringValue s_serverVerificationMode("openSSL.server.verificationMode", "none", {}, 6, ZUL_COMP_SSL);
ConfigStringValue s_serverVerificationDepth("openSSL.server.verificationDepth", "9", {}, 6, ZUL_COMP_SSL);
ConfigStringValue s_serverLoadDefaultCAFile("openSSL.server.loadDefaultCAFile", "true", {}, 6, ZUL_COMP_SSL);
ConfigStringValue s_serverCipherList("openSSL.server.cipherList",
                                     "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH:!RC4:!aNULL:!SSLv3:!EDH:+AES256:+RSA",
                                     {}, 6, ZUL_COMP_SSL);
ConfigStringValue s_serverPreferServerCiphers("openSSL.server.preferServerCiphers", "true", {}, 6,
                                              ZUL_COMP_SSL);
ConfigPasswordValue s_serverPassphrase("openSSL.server.privateKeyPassphraseHandler.options.password", "", 1,
                                       ZUL_COMP_SSL);
ConfigPasswordValue s_serverPassphraseHandler("openSSL.server.privateKeyPassphraseHandler.name",
                                              "KeyFileHandler", 1, ZUL_COMP_SSL);
ConfigStringValue s_serverCacheSessions("openSSL.server.cacheSessions", "false", {}, 6, ZUL_COMP_SSL);
ConfigStringValue s_serverExtendedVerification("openSSL.server.extendedVerification", "false", {}, 6,
                                               ZUL_COMP_SSL);
// The library reads "requireTLSv1"; this key is kept for the files that
// name it and changes nothing.
ConfigStringValue s_serverRequireTLSv1_0("openSSL.server.requireTLSv1_0", "false", {}, 6, ZUL_COMP_SSL);
ConfigStringValue s_serverRequireTLSv1_1("openSSL.server.requireTLSv1_1", "false", {}, 6, ZUL_COMP_SSL);
ConfigStringValue s_serverRequireTLSv1_2("openSSL.server.requireTLSv1_2", "true", {}, 6, ZUL_COMP_SSL);
ConfigStringValue s_fips("openSSL.fips", "false", {}, 6, ZUL_COMP_SSL);
// Client connections check that the certificate names the host, and a
// context built before the program's handler is installed rejects a bad
// certificate instead of asking on the console.
ConfigStringValue s_clientExtendedVerification("openSSL.client.extendedVerification", "true", {}, 6,
                                               ZUL_COMP_SSL);
ConfigStringValue s_clientCertificateHandler("openSSL.client.invalidCertificateHandler.name",
                                             "RejectCertificateHandler", {}, 6, ZUL_COMP_SSL);

// Entries for keys of the client list (and their twins) that have no
// built-in entry; never registered, kept until the process ends.
std::mutex s_twinMutex;
std::map<std::string, std::unique_ptr<ConfigStringValue>>& twinEntries() {
    static auto* twins = new std::map<std::string, std::unique_ptr<ConfigStringValue>>;
    return *twins;
}

ConfigStringValue* twinEntry(const std::string& key) {
    std::lock_guard<std::mutex> lock(s_twinMutex);
    auto& twins = twinEntries();
    auto it = twins.find(key);
    if (it != twins.end()) {
        return it->second.get();
    }
    std::unique_ptr<ConfigStringValue> entry;
    if (key.find("privateKeyPassphraseHandler.options.password") != std::string::npos ||
        key.find("privateKeyPassphraseHandler.name") != std::string::npos) {
        entry.reset(new ConfigPasswordValue(key, "", 1, ZUL_COMP_SSL));
    } else {
        entry.reset(new ConfigStringValue(key, "", {}, 1, ZUL_COMP_SSL));
    }
    ConfigStringValue* raw = entry.get();
    twins.emplace(key, std::move(entry));
    return raw;
}

bool isBuiltIn(const std::string& key) {
    return std::any_of(std::begin(OPENSSL_CONFIG_DEFAULTS_ARRAY), std::end(OPENSSL_CONFIG_DEFAULTS_ARRAY),
                       [&key](ConfigStringValue* entry) { return entry->name() == key; });
}

ConfigStringValue* entryFor(const std::string& key) {
    ConfigEntry* registered = ZulBaseConfig::getConfigEntry(key);
    if (auto* text = dynamic_cast<ConfigStringValue*>(registered)) {
        return text;
    }
    return twinEntry(key);
}

// The value an entry stands for, read from the files when it has not been.
std::string resolvedValue(ConfigStringValue* entry) {
    return entry->isLoaded() ? entry->value() : entry->get();
}

// Writes the value this system should see for a key without a built-in
// entry: the element meant for it, or an empty text that hides an element
// meant only for another system.
void writeResolved(ConfigStringValue* entry) {
    if (ZulBaseConfig::hasForOS(entry->name())) {
        resolvedValue(entry);
        entry->writeToConfig();
    } else if (ZulBaseConfig::has(entry->name())) {
        entry->writeToConfig();
    }
}

void setUpSettings() {
    bool trace = ZulLogger::traceOn(ZulLogger::m_zulPocoLogger.load());
    if (trace) {
        ZulLogger::trace("SSL config settings: ");
    }
    for (int i = 0; i < kOpenSSLDefaultsCount; ++i) {
        ConfigStringValue* entry = OPENSSL_CONFIG_DEFAULTS_ARRAY[i];
        ensureRegistered(*entry, OPENSSL_CONFIG_DEFAULTS_MODE_ARRAY[i]);
        if (!ZulBaseConfig::hasForOS(entry->name()) && trace) {
            ZulLogger::trace("  Use default " + entry->name());
        }
        // Always under the plain key: the library would otherwise take the
        // first element of that name, whichever system it is meant for.
        entry->writeToConfig();
    }
    for (const std::string& clientKey : s_openSSLClientKeys) {
        std::string serverKey = clientKey;
        serverKey.replace(serverKey.find(".client."), 8, ".server.");
        ConfigStringValue* server = entryFor(serverKey);
        ConfigStringValue* client = entryFor(clientKey);
        bool serverBuiltIn = isBuiltIn(serverKey);
        bool clientBuiltIn = isBuiltIn(clientKey);
        if (!serverBuiltIn) {
            writeResolved(server);
        }
        bool serverPresent = serverBuiltIn || ZulBaseConfig::hasForOS(serverKey);
        bool clientPresent = clientBuiltIn || ZulBaseConfig::hasForOS(clientKey);
        if (serverPresent && !clientPresent) {
            client->setString(resolvedValue(server));
            client->writeToConfig();
            if (trace) {
                ZulLogger::trace("  Copy " + serverKey + " to " + clientKey);
            }
        } else if (!clientBuiltIn) {
            writeResolved(client);
        }
    }
}

std::mutex s_managerMutex;
// Guarded by s_managerMutex; kept until the process ends, because the TLS
// library may consult it on any thread to the last moment.
Poco::SharedPtr<Poco::Net::InvalidCertificateHandler>* s_handler = nullptr;

std::atomic<SessionIgnoresCertificateErrors> s_sessionIgnores{nullptr};
std::atomic_flag s_warnedInvalidCertificate = ATOMIC_FLAG_INIT;

void setUpManager() {
    // Installed with the context, so that no verification error can ever
    // reach a handler that asks on the console. The context is built now
    // from the values just written, so a setting the library refuses is
    // reported at start-up rather than at the first connection, and by the
    // same function as every session's own context.
    Poco::Net::SSLManager::instance().initializeClient(nullptr, certificateHandler(),
                                                       newClientContext(false));
}

Poco::Net::Context::VerificationMode verificationModeOf(const std::string& text) {
    // An unknown mode is refused as the library refuses it; a mode that
    // would skip the chain is never taken: the client always verifies.
    // Every other mode becomes strict. On the client side the modes differ
    // in one thing only: below strict the library skips the host-name check
    // for any name that resolves to a loopback address, so a server reached
    // through a local port forward would be taken with a certificate made
    // out to any host, where the web view refuses it.
    Poco::Net::Utility::convertVerificationMode(text);
    return Poco::Net::Context::VERIFY_STRICT;
}

Poco::Net::Context::Usage clientUsageOf(const Poco::Util::AbstractConfiguration& config) {
    const std::string prefix = "openSSL.client.";
    if (config.getBool(prefix + "requireTLSv1_3", false)) {
        return Poco::Net::Context::TLSV1_3_CLIENT_USE;
    }
    if (config.getBool(prefix + "requireTLSv1_2", false)) {
        return Poco::Net::Context::TLSV1_2_CLIENT_USE;
    }
    if (config.getBool(prefix + "requireTLSv1_1", false)) {
        return Poco::Net::Context::TLSV1_1_CLIENT_USE;
    }
    if (config.getBool(prefix + "requireTLSv1", false)) {
        return Poco::Net::Context::TLSV1_CLIENT_USE;
    }
    return Poco::Net::Context::TLS_CLIENT_USE;
}

} // namespace

ConfigStringValue* const OPENSSL_CONFIG_DEFAULTS_ARRAY[kOpenSSLDefaultsCount] = {
    &s_clientVerificationMode,     &s_serverVerificationMode,
    &s_serverVerificationDepth,    &s_serverLoadDefaultCAFile,
    &s_serverCipherList,           &s_serverPreferServerCiphers,
    &s_serverPassphrase,           &s_serverPassphraseHandler,
    &s_serverCacheSessions,        &s_serverExtendedVerification,
    &s_serverRequireTLSv1_0,       &s_serverRequireTLSv1_1,
    &s_serverRequireTLSv1_2,       &s_fips,
    &s_clientExtendedVerification, &s_clientCertificateHandler};

const int OPENSSL_CONFIG_DEFAULTS_MODE_ARRAY[kOpenSSLDefaultsCount] = {2, 2, 2, 2, 2, 2, 1, 2,
                                                                       2, 2, 2, 2, 1, 2, 2, 2};

const std::vector<std::string> s_openSSLClientKeys = {
    "openSSL.client.privateKeyFile",
    "openSSL.client.certificateFile",
    "openSSL.client.verificationMode",
    "openSSL.client.verificationDepth",
    "openSSL.client.loadDefaultCAFile",
    "openSSL.client.cipherList",
    "openSSL.client.privateKeyPassphraseHandler.name",
    "openSSL.client.privateKeyPassphraseHandler.options.password",
    "openSSL.client.invalidCertificateHandler.name",
    "openSSL.client.requireTLSv1_0",
    "openSSL.client.requireTLSv1_1",
    "openSSL.client.requireTLSv1_2"};

void setSessionIgnoresCertificateErrors(SessionIgnoresCertificateErrors query) {
    s_sessionIgnores.store(query);
}

bool ignoringCertificateErrors() {
    if (s_ignoreCertificateError.get()) {
        return true;
    }
    SessionIgnoresCertificateErrors query = s_sessionIgnores.load();
    return query != nullptr && query();
}

Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> certificateHandler() {
    std::lock_guard<std::mutex> lock(s_managerMutex);
    if (s_handler == nullptr) {
        Poco::Net::initializeSSL();
        s_handler =
            new Poco::SharedPtr<Poco::Net::InvalidCertificateHandler>(new MyInvalidCertificateHandler);
        // Installed at once: a verification error that finds the manager
        // without a handler makes it build the configured one, which may
        // ask on the console. The default context follows with the set-up.
        Poco::Net::SSLManager::instance().initializeClient(nullptr, *s_handler, nullptr);
    }
    return *s_handler;
}

Poco::Net::Context::Ptr newClientContext(bool ignoreCertificateErrors) {
    const Poco::Util::AbstractConfiguration& config = Poco::Util::Application::instance().config();
    const std::string prefix = "openSSL.client.";
    Poco::Net::Context::Params params;
    params.privateKeyFile = config.getString(prefix + "privateKeyFile", "");
    params.certificateFile = config.getString(prefix + "certificateFile", params.privateKeyFile);
    params.caLocation = config.getString(prefix + "caConfig", "");
    params.verificationMode = verificationModeOf(config.getString(prefix + "verificationMode", "relaxed"));
    params.verificationDepth = config.getInt(prefix + "verificationDepth", 9);
    params.loadDefaultCAs = true;
    params.cipherList = config.getString(prefix + "cipherList", params.cipherList);
    Poco::Net::Context::Ptr context = new Poco::Net::Context(clientUsageOf(config), params);
    context->enableExtendedCertificateVerification(!ignoreCertificateErrors);
    return context;
}

bool initializeSSLSupport(ZulBaseConfig*) {
    try {
        setUpSettings();
        setUpManager();
    } catch (const Poco::Exception& e) {
        ZulLogger::error("Error setting up SSL, " + e.displayText());
        return false;
    } catch (const std::exception& e) {
        ZulLogger::error(std::string("Error setting up SSL, ") + e.what());
        return false;
    } catch (...) {
        ZulLogger::error("Error setting up SSL, unknown exception received");
        return false;
    }
    ZulLogger::information(OpenSSL_version(OPENSSL_VERSION));
    return true;
}

} // namespace zul

MyInvalidCertificateHandler::MyInvalidCertificateHandler() : Poco::Net::InvalidCertificateHandler(false) {}

MyInvalidCertificateHandler::~MyInvalidCertificateHandler() = default;

void MyInvalidCertificateHandler::onInvalidCertificate(const void*, Poco::Net::VerificationErrorArgs& error) {
    if (!zul::s_warnedInvalidCertificate.test_and_set()) {
        zul::ZulLogger::warning("Received invalid ssl certificate notification");
    }
    if (zul::ignoringCertificateErrors()) {
        error.setIgnoreError(true);
    }
}
