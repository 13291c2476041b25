/*
 * Creates throwaway X.509 material with the openssl command inside a temporary directory. The
 * constructor makes a CA, signedFor issues server certificates from it, and selfSigned makes
 * standalone ones. Every openssl call goes through run, which appends the tool's output to one log
 * and throws on a start failure, a timeout or a nonzero exit, so a returned KeyPair only follows
 * successful runs. trustInNssDatabase adds a CA file to an NSS database under a given home with
 * certutil.
 */
#include "support/TestCertificates.h"

#include "support/ProcessHelpers.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>

extern char** environ;

namespace zultest {

namespace {

// Each request gets a fresh unencrypted (-nodes) EC key on curve P-256.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                          "-nodes"};

} // namespace

TestCertificates::TestCertificates(const std::string& caName) {
    m_ca = {m_dir.file("ca.pem"), m_dir.file("ca.key")};
    std::vector<std::string> args = {"openssl", "req", "-x509"};
    args.insert(args.end(), kNewKey.begin(), kNewKey.end());
    // The CA is marked critical CA:TRUE and may sign certificates and CRLs. It, and everything
    // signed below it, lasts two days.
    args.insert(args.end(), {"-keyout", m_ca.key, "-out", m_ca.certificate, "-days", "2", "-subj",
                             "/CN=" + caName, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                             "keyUsage=critical,keyCertSign,cRLSign"});
    run(args);
}

std::string TestCertificates::altNames(const std::vector<std::string>& dnsNames,
                                       const std::vector<std::string>& ipAddresses) {
    std::string names;
    for (const std::string& n : dnsNames) {
        names += (names.empty() ? "DNS:" : ",DNS:") + n;
    }
    for (const std::string& ip : ipAddresses) {
        names += (names.empty() ? "IP:" : ",IP:") + ip;
    }
    return names;
}

KeyPair TestCertificates::signedFor(const std::string& name, const std::vector<std::string>& dnsNames,
                                    const std::vector<std::string>& ipAddresses) {
    // Files are named after name, so a second call with the same name overwrites the earlier pair.
    // dnsNames must not be empty: its first entry becomes the common name, and at(0) throws
    // otherwise.
    KeyPair pair{m_dir.file(name + ".pem"), m_dir.file(name + ".key")};
    std::string csr = m_dir.file(name + ".csr");
    std::string ext = m_dir.file(name + ".ext");
    writeFile(ext,
              "subjectAltName=" + altNames(dnsNames, ipAddresses) +
                  "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
    std::vector<std::string> req = {"openssl", "req"};
    req.insert(req.end(), kNewKey.begin(), kNewKey.end());
    req.insert(req.end(), {"-keyout", pair.key, "-out", csr, "-subj", "/CN=" + dnsNames.at(0)});
    run(req);
    // -CAcreateserial creates the CA's serial file when it is missing.
    run({"openssl", "x509", "-req", "-in", csr, "-CA", m_ca.certificate, "-CAkey", m_ca.key,
         "-CAcreateserial", "-out", pair.certificate, "-days", "2", "-extfile", ext});
    return pair;
}

KeyPair TestCertificates::selfSigned(const std::string& name, const std::vector<std::string>& dnsNames,
                                     const std::vector<std::string>& ipAddresses) {
    KeyPair pair{m_dir.file(name + ".pem"), m_dir.file(name + ".key")};
    std::vector<std::string> args = {"openssl", "req", "-x509"};
    args.insert(args.end(), kNewKey.begin(), kNewKey.end());
    args.insert(args.end(),
                {"-keyout", pair.key, "-out", pair.certificate, "-days", "2", "-subj",
                 "/CN=" + dnsNames.at(0), "-addext", "subjectAltName=" + altNames(dnsNames, ipAddresses)});
    run(args);
    return pair;
}

void TestCertificates::run(const std::vector<std::string>& args) {
    std::vector<char*> argv = execArray(args);
    std::string log = m_dir.file("openssl.log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdout is appended to openssl.log and stderr is duplicated onto it, and stdin reads
    // /dev/null so openssl cannot wait for input. The log grows across calls, so a failure message
    // also shows earlier runs.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("cannot start openssl");
    }
    int status = 0;
    // A run that takes more than 30 seconds is killed before this throws.
    if (!reapChild(pid, status, std::chrono::seconds(30))) {
        killChild(pid);
        throw std::runtime_error("openssl did not finish in time");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("openssl failed: " + readFile(log));
    }
}

bool trustInNssDatabase(const std::string& home, const std::string& caFile, std::string& error) {
    // The database lives in home's .pki/nssdb, and the sql: prefix selects NSS's SQLite format.
    const std::string dir = home + "/.pki/nssdb";
    try {
        Poco::File(dir).createDirectories();
    } catch (const Poco::Exception& e) {
        error = "cannot make " + dir + ": " + e.displayText();
        return false;
    }
    const std::string db = "sql:" + dir;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"/usr/bin/certutil", "-N", "--empty-password", "-d", db},
          std::vector<std::string>{"/usr/bin/certutil", "-A", "-n", "orvale-test-ca", "-t", "C,,", "-i",
                                   caFile, "-d", db}}) {
        // certutil runs with HOME set to home. -N first creates the database with an empty
        // password, then -A adds the CA as trusted for TLS servers ("C,,").
        const ProgramRun run = runProgram(args[0], args, {{"HOME", home}}, std::chrono::seconds(30));
        if (!run.finished || run.exitCode != 0) {
            error = "certutil failed: " + run.out + run.err;
            return false;
        }
    }
    return true;
}

} // namespace zultest
