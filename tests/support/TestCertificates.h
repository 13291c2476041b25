// Certificates for TLS tests, made by the openssl command at test time in a
// temporary directory: a test CA, server certificates it signs for given
// names, and a self-signed certificate nobody trusts. EC P-256 keys keep it
// quick.
#pragma once

#include "support/ProcessHelpers.h"

#include <string>
#include <vector>

namespace zultest {

struct KeyPair {
    std::string certificate; // PEM file
    std::string key;         // PEM file, unencrypted
};

class TestCertificates {
public:
    // Creates the CA; throws std::runtime_error when openssl fails. A
    // second CA in the same test gets a name of its own, so that no trust
    // store can mistake one for the other.
    explicit TestCertificates(const std::string& caName = "Orvale Test CA");

    const std::string& caFile() const { return m_ca.certificate; }
    // A server certificate signed by the CA for the DNS names and IP
    // addresses given (the first DNS name is also the common name).
    KeyPair signedFor(const std::string& name, const std::vector<std::string>& dnsNames,
                      const std::vector<std::string>& ipAddresses);
    // A self-signed server certificate with the same kind of names.
    KeyPair selfSigned(const std::string& name, const std::vector<std::string>& dnsNames,
                       const std::vector<std::string>& ipAddresses);

private:
    void run(const std::vector<std::string>& args);
    std::string altNames(const std::vector<std::string>& dnsNames,
                         const std::vector<std::string>& ipAddresses);

    TempDir m_dir;
    KeyPair m_ca;
};

// Makes home's NSS database (home/.pki/nssdb, where the web engine looks)
// trust caFile for servers. False with the reason in error when certutil
// fails.
bool trustInNssDatabase(const std::string& home, const std::string& caFile, std::string& error);

} // namespace zultest
