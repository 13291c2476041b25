// The fixture of the server-connection tests: the program log captured, the
// application object with the TLS set-up's configuration, test certificates
// and the stand-in workstation server.
#pragma once

#include "common/config/ClientConfig.h"
#include "common/config/ZulSSLSupport.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"
#include "support/TestCertificates.h"
#include "support/standin/StandInServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace servertest {

using zultest::StandInServer;

constexpr int kTrace = 8;
constexpr int kCritical = 2;
constexpr int kError = 3;
constexpr int kNotice = 5;

class ServerConnection : public ::testing::Test {
protected:
    void SetUp() override { capture.reset(new zultest::ScopedLogCapture(kTrace)); }
    void TearDown() override {
        server.reset();
        capture.reset();
    }
    // The user's file: the test CA trusted, and whether certificate errors
    // are ignored; then the TLS set-up.
    void setUpTls(bool ignoreErrors) {
        certificates.reset(new zultest::TestCertificates);
        const std::string path = files.file("user.xml");
        zultest::writeFile(path, std::string("<config><Client><IgnoreCertificateError>") +
                                     (ignoreErrors ? "true" : "false") +
                                     "</IgnoreCertificateError></Client><openSSL><client><caConfig>" +
                                     certificates->caFile() + "</caConfig></client></openSSL></config>\n");
        application.application().loadConfiguration(path);
        zul::ensureRegistered(zul::s_ignoreCertificateError, 2);
        // The setting is read from the file once per process; a later case
        // in the same process gives it the value its own file holds.
        ASSERT_TRUE(zul::s_ignoreCertificateError.set(ignoreErrors));
        ASSERT_TRUE(zul::initializeSSLSupport(nullptr)) << capture->channel().dump();
    }
    void startServer(StandInServer::Options options = StandInServer::Options{}) {
        server.reset(new StandInServer(options));
        server->handToClient();
    }
    std::vector<std::string> lines(const std::string& needle, int priority = 0) {
        return capture->channel().matching(needle, priority);
    }
    std::string scheme() const { return server->secure() ? "https" : "http"; }

    zultest::ScopedSigpipeBlock sigpipe;
    zultest::TempDir files;
    // The TLS set-up and every secure session read the application's
    // configuration, as in the client.
    zultest::ScopedApplication application;
    std::unique_ptr<zultest::ScopedLogCapture> capture;
    std::unique_ptr<zultest::TestCertificates> certificates;
    zultest::KeyPair serverKeys;
    std::unique_ptr<StandInServer> server;
};

} // namespace servertest
