// The TLS settings and set-up: the keys written for the TLS library, the
// client keys that take their server twin's value, and real handshakes with
// a TLS server of the test on 127.0.0.1 using certificates made by openssl
// at test time.
#include "common/config/ClientConfig.h"
#include "common/config/ZulSSLSupport.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"
#include "support/TestCertificates.h"

#include <Poco/AutoPtr.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/X509Certificate.h>
#include <Poco/StreamCopier.h>
#include <Poco/Util/Application.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <sstream>

using zul::ZulBaseConfig;

namespace {

// Log priorities in Poco's numbering: 8 is PRIO_TRACE, the level SetUp hands to the log capture,
// and 3 is PRIO_ERROR, the level the refused-context test looks for.
constexpr int kTrace = 8;
constexpr int kError = 3;

// The client cipher list expected when nothing sets one, and what openSSL.server.cipherList keeps
// when its only element is tagged for another system.
const char* const kCipherDefault = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH:!RC4:!aNULL:!SSLv3:!EDH:+AES256:+RSA";

// The TLS library reads its settings from the application object's
// configuration, as it does in the client.
class TestApp : public Poco::Util::Application {};

// Fixture giving each test a fresh application object plus a log capture; initInstance binds the
// client configuration to this app's config, which is where plain() later reads what
// initializeSSLSupport wrote, so the app must exist before that call.
class SslSupport : public testing::Test {
protected:
    void SetUp() override {
        app = new TestApp;
        capture.reset(new zultest::ScopedLogCapture(kTrace));
        zul::ClientConfigInterface::initInstance(app->config());
    }
    void TearDown() override {
        capture.reset();
        // Clears the static base-config pointer so nothing after this test reaches the
        // configuration of this fixture's app; the next SetUp binds its own.
        ZulBaseConfig::m_baseConfig.store(nullptr);
    }
    // Wraps the body in a <config> root and loads it as a further layer of the app's
    // configuration; the .xml extension is what makes Poco's loadConfiguration parse it as XML. It
    // must run before initializeSSLSupport, which reads the loaded values.
    void loadUserFile(const std::string& body) {
        std::string path = dir.file("user.xml");
        zultest::writeFile(path, "<config>" + body + "</config>\n");
        app->loadConfiguration(path);
    }
    // Reads without variable expansion and returns "<absent>" for a missing key, so a key written
    // as "" can be told from one never written.
    std::string plain(const std::string& key) { return app->config().getRawString(key, "<absent>"); }

    // Holds user.xml for the test's lifetime.
    zultest::TempDir dir;
    Poco::AutoPtr<TestApp> app;
    std::unique_ptr<zultest::ScopedLogCapture> capture;
};

TEST_F(SslSupport, EmptyConfigurationGetsEveryBuiltInValue) {
    // With no user file loaded, every key comes either from the built-in defaults or from copying
    // a server value.
    ASSERT_TRUE(zul::initializeSSLSupport(zul::ClientConfigInterface::getZulBaseConfig()));
    // Each entry of the defaults array must appear verbatim under its own name.
    for (zul::ConfigStringValue* entry : zul::OPENSSL_CONFIG_DEFAULTS_ARRAY) {
        EXPECT_EQ(plain(entry->name()), entry->defaultValueStr()) << entry->name();
    }
    EXPECT_EQ(plain("openSSL.client.verificationMode"), "relaxed");
    EXPECT_EQ(plain("openSSL.client.verificationDepth"), "9");
    EXPECT_EQ(plain("openSSL.client.loadDefaultCAFile"), "true");
    EXPECT_EQ(plain("openSSL.client.cipherList"), kCipherDefault);
    EXPECT_EQ(plain("openSSL.client.privateKeyPassphraseHandler.name"), "KeyFileHandler");
    EXPECT_EQ(plain("openSSL.client.privateKeyPassphraseHandler.options.password"), "");
    EXPECT_EQ(plain("openSSL.client.requireTLSv1_0"), "false");
    EXPECT_EQ(plain("openSSL.client.requireTLSv1_1"), "false");
    EXPECT_EQ(plain("openSSL.client.requireTLSv1_2"), "true");
    EXPECT_EQ(plain("openSSL.client.extendedVerification"), "true");
    EXPECT_EQ(plain("openSSL.client.invalidCertificateHandler.name"), "RejectCertificateHandler");
    // No server value exists for the key and certificate files, so these client keys are never
    // created.
    EXPECT_EQ(plain("openSSL.client.privateKeyFile"), "<absent>");
    EXPECT_EQ(plain("openSSL.client.certificateFile"), "<absent>");

    // Set-up trace lines are the captured lines starting with two spaces; rfind at position 0 is a
    // starts-with test.
    std::vector<std::string> trace;
    for (const auto& line : capture->channel().lines()) {
        if (line.text.rfind("  ", 0) == 0) {
            trace.push_back(line.text);
        }
    }
    // The trace must match in order and count: one "Use default" line per defaults entry in array
    // order, then the eight copies in the order listed below; comparing whole vectors makes an
    // extra or reordered line fail.
    std::vector<std::string> expected;
    for (zul::ConfigStringValue* entry : zul::OPENSSL_CONFIG_DEFAULTS_ARRAY) {
        expected.push_back("  Use default " + entry->name());
    }
    for (const char* name :
         {"verificationDepth", "loadDefaultCAFile", "cipherList", "privateKeyPassphraseHandler.name",
          "privateKeyPassphraseHandler.options.password", "requireTLSv1_0", "requireTLSv1_1",
          "requireTLSv1_2"}) {
        expected.push_back(std::string("  Copy openSSL.server.") + name + " to openSSL.client." + name);
    }
    EXPECT_EQ(trace, expected);
    // A line naming OpenSSL 3. is logged on successful set-up; ContextTheLibraryRefusesIsReported
    // checks it is missing when the context is refused.
    EXPECT_TRUE(capture->channel().contains("OpenSSL 3."));
}

// One parameter row: name becomes the test-name suffix, userFile is the XML placed inside
// <config>, and expected is the raw value key must hold afterwards.
struct KeyCase {
    const char* name;
    const char* userFile;
    const char* key;
    const char* expected;
};

// Lets gtest print a failing row by its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& os, const KeyCase& c) {
    return os << c.name;
}

class SslSupportKeys : public SslSupport, public testing::WithParamInterface<KeyCase> {};

TEST_P(SslSupportKeys, ValueTheLibraryReads) {
    loadUserFile(GetParam().userFile);
    // Files named here do not exist, so the context itself may fail; the
    // keys are written before it is built.
    zul::initializeSSLSupport(nullptr);
    EXPECT_EQ(plain(GetParam().key), GetParam().expected);
}

// A client key without its own element copies the server's, while a client element keeps its
// value. An OS-tagged element is written under the plain key only when its system matches, which
// these rows expect of MacOS and never of Windows. A client element for another system leaves the
// key present but empty, unlike NoServerCertificateMeansNoClientCertificate, where it is absent.
INSTANTIATE_TEST_SUITE_P(
    Cases, SslSupportKeys,
    testing::Values(
        KeyCase{"ServerCipherListReachesTheClient",
                "<openSSL><server><cipherList>HIGH</cipherList></server></openSSL>",
                "openSSL.client.cipherList", "HIGH"},
        KeyCase{"ClientKeepsItsOwnCipherList",
                "<openSSL><server><cipherList>HIGH</cipherList></server>"
                "<client><cipherList>HIGH:!aNULL</cipherList></client></openSSL>",
                "openSSL.client.cipherList", "HIGH:!aNULL"},
        KeyCase{"ServerCertificateFileIsCopied",
                "<openSSL><server><certificateFile>/etc/x.pem</certificateFile></server></openSSL>",
                "openSSL.client.certificateFile", "/etc/x.pem"},
        KeyCase{"ElementForThisSystemIsWrittenUnderThePlainKey",
                "<openSSL><server><cipherList OS=\"Windows\">WIN</cipherList>"
                "<cipherList OS=\"MacOS\">MAC</cipherList></server></openSSL>",
                "openSSL.server.cipherList", "MAC"},
        KeyCase{"ElementForAnotherSystemIsNeverRead",
                "<openSSL><server><cipherList OS=\"Windows\">WIN</cipherList></server></openSSL>",
                "openSSL.server.cipherList", kCipherDefault},
        KeyCase{
            "ClientElementForAnotherSystemIsHidden",
            "<openSSL><client><certificateFile OS=\"Windows\">C:\\x.pem</certificateFile></client></openSSL>",
            "openSSL.client.certificateFile", ""},
        KeyCase{"ClientElementForThisSystemIsTaken",
                "<openSSL><client><certificateFile OS=\"Windows\">C:\\x.pem</certificateFile>"
                "<certificateFile OS=\"MacOS\">/x.pem</certificateFile></client></openSSL>",
                "openSSL.client.certificateFile", "/x.pem"}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// Without a user file no certificate file is configured on either side, so nothing is copied and
// neither key exists at all, which has() tells apart from an empty value.
TEST_F(SslSupport, NoServerCertificateMeansNoClientCertificate) {
    ASSERT_TRUE(zul::initializeSSLSupport(nullptr));
    EXPECT_FALSE(app->config().has("openSSL.server.certificateFile"));
    EXPECT_FALSE(app->config().has("openSSL.client.certificateFile"));
}

// "paranoid" is not a mode the library accepts, so building the context fails: set-up returns
// false, logs at error priority and writes no version line; dump() shows the captured log on
// failure.
TEST_F(SslSupport, ContextTheLibraryRefusesIsReported) {
    loadUserFile("<openSSL><client><verificationMode>paranoid</verificationMode></client></openSSL>");
    EXPECT_FALSE(zul::initializeSSLSupport(nullptr));
    EXPECT_TRUE(capture->channel().contains("Error setting up SSL, ", kError)) << capture->channel().dump();
    EXPECT_FALSE(capture->channel().contains("OpenSSL 3."));
}

TEST_F(SslSupport, RunsAgainWithoutChange) {
    loadUserFile("<openSSL><server><cipherList>HIGH</cipherList></server></openSSL>");
    ASSERT_TRUE(zul::initializeSSLSupport(nullptr));
    // Entry count after the first call, compared after the second to show that no entry is
    // registered twice.
    size_t registered = ZulBaseConfig::getConfigEntries().size();
    ASSERT_TRUE(zul::initializeSSLSupport(nullptr));
    EXPECT_EQ(ZulBaseConfig::getConfigEntries().size(), registered);
    EXPECT_EQ(plain("openSSL.client.cipherList"), "HIGH");
    // The program's own handler answers certificate errors, never a console.
    auto handler = Poco::Net::SSLManager::instance().clientCertificateHandler();
    EXPECT_NE(dynamic_cast<MyInvalidCertificateHandler*>(handler.get()), nullptr);
    EXPECT_TRUE(
        Poco::Net::SSLManager::instance().defaultClientContext()->extendedCertificateVerificationEnabled());
}

// ---- Handshakes with a real server ---------------------------------------------

class OkHandler : public Poco::Net::HTTPRequestHandler {
public:
    // Content length 2 matches the two bytes of "ok".
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override {
        response.setContentLength(2);
        response.send() << "ok";
    }
};

class OkFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    // One handler per request; the server deletes it once the request is done.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new OkHandler;
    }
};

// An HTTPS server on 127.0.0.1 with the given certificate.
class TlsServer {
public:
    // Port 0 lets the kernel pick a free port, read back right after binding; the server key and
    // certificate are files, the CA location is empty, and VERIFY_NONE means no client certificate
    // is requested. The socket handle is copied into the server, which keeps it open after this
    // local goes out of scope.
    explicit TlsServer(const zultest::KeyPair& pair) {
        Poco::Net::Context::Ptr context = new Poco::Net::Context(
            Poco::Net::Context::SERVER_USE, pair.key, pair.certificate, "", Poco::Net::Context::VERIFY_NONE);
        Poco::Net::SecureServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0), 16, context);
        m_port = socket.address().port();
        Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
        // The timeout, kHangGuard's count in seconds, keeps a stalled connection from hanging the
        // test.
        params->setTimeout(Poco::Timespan(zultest::kHangGuard.count(), 0));
        m_server.reset(new Poco::Net::HTTPServer(new OkFactory, socket, params));
        m_server->start();
    }
    // stopAll(true) also aborts open connections, so destruction does not wait on clients.
    ~TlsServer() { m_server->stopAll(true); }
    unsigned short port() const { return m_port; }

private:
    // Kept because the listening socket is local to the constructor.
    unsigned short m_port = 0;
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
};

// Creates the test certificates after the base SetUp; setUp() points the client at their CA file
// and each test issues its server key pair from them.
class SslHandshake : public SslSupport {
protected:
    void SetUp() override {
        SslSupport::SetUp();
        certificates.reset(new zultest::TestCertificates);
    }
    // Loads the user file (trusting the test CA) and runs the set-up.
    void setUp(const std::string& clientExtra) {
        // clientExtra lands inside <Client>, where the ignore-errors test puts
        // IgnoreCertificateError; caConfig makes the client trust the test CA.
        loadUserFile("<Client>" + clientExtra + "</Client><openSSL><client><caConfig>" +
                     certificates->caFile() + "</caConfig></client></openSSL>");
        zul::ensureRegistered(zul::s_ignoreCertificateError, 2);
        ASSERT_TRUE(zul::initializeSSLSupport(nullptr)) << capture->channel().dump();
    }
    // GET / through the library's default client context.
    std::string fetch(unsigned short port, Poco::Net::X509Certificate* peer = nullptr) {
        // Without a context argument the session uses SSLManager's default client context that
        // set-up built; a failed handshake or verification throws Poco::Exception, which the
        // refusing tests expect.
        Poco::Net::HTTPSClientSession session("127.0.0.1", port);
        session.setTimeout(Poco::Timespan(zultest::kHangGuard.count(), 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/",
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& body = session.receiveResponse(response);
        std::string text;
        Poco::StreamCopier::copyToString(body, text);
        // The peer certificate is copied out only when the caller passes somewhere to put it.
        if (peer != nullptr) {
            *peer = session.serverCertificate();
        }
        return text;
    }
    std::unique_ptr<zultest::TestCertificates> certificates;
};

TEST_F(SslHandshake, TrustedCertificateIsAccepted) {
    setUp("");
    TlsServer server(certificates->signedFor("good", {"localhost"}, {"127.0.0.1"}));
    EXPECT_EQ(fetch(server.port()), "ok");
}

// A client cipher list configured as an empty element counts as given: it
// does not take the server's list, and the library then uses its own
// default list.
TEST_F(SslHandshake, EmptyClientCipherListStaysEmpty) {
    loadUserFile("<openSSL><client><cipherList></cipherList><caConfig>" + certificates->caFile() +
                 "</caConfig></client><server><cipherList>HIGH</cipherList></server></openSSL>");
    ASSERT_TRUE(zul::initializeSSLSupport(nullptr)) << capture->channel().dump();
    EXPECT_EQ(plain("openSSL.client.cipherList"), "");
    TlsServer server(certificates->signedFor("good", {"localhost"}, {"127.0.0.1"}));
    EXPECT_EQ(fetch(server.port()), "ok");
}

TEST_F(SslHandshake, UntrustedCertificateIsRefused) {
    setUp("");
    // Self-signed, so it does not chain to the configured CA.
    TlsServer server(certificates->selfSigned("rogue", {"localhost"}, {"127.0.0.1"}));
    EXPECT_THROW(fetch(server.port()), Poco::Exception);
}

TEST_F(SslHandshake, UntrustedCertificateIsAcceptedWhileTheUserIgnoresErrors) {
    // The user setting alone makes the same kind of rogue certificate pass.
    setUp("<IgnoreCertificateError>true</IgnoreCertificateError>");
    TlsServer server(certificates->selfSigned("rogue", {"localhost"}, {"127.0.0.1"}));
    EXPECT_EQ(fetch(server.port()), "ok");
}

// The session's own choice reaches the handler through the function the
// application shell installs; the handler's warning comes once however many
// certificates fail.
std::atomic<bool> s_sessionIgnores{false};

TEST_F(SslHandshake, UntrustedCertificateIsAcceptedWhileTheSessionIgnoresErrors) {
    setUp("");
    // The callback stays installed after this test; only the flag it reads is set back to false
    // below, so later code sees errors not ignored.
    zul::setSessionIgnoresCertificateErrors([] { return s_sessionIgnores.load(); });
    TlsServer server(certificates->selfSigned("rogue", {"localhost"}, {"127.0.0.1"}));
    EXPECT_THROW(fetch(server.port()), Poco::Exception);
    s_sessionIgnores = true;
    EXPECT_TRUE(zul::ignoringCertificateErrors());
    EXPECT_EQ(fetch(server.port()), "ok");
    s_sessionIgnores = false;
    EXPECT_THROW(fetch(server.port()), Poco::Exception);
    // Priority 4 is Poco's PRIO_WARNING; across all three fetches the warning is counted once.
    EXPECT_EQ(capture->channel().count("Received invalid ssl certificate notification", 4), 1u);
}

// A certificate made out to another host is refused, also from a server on
// a loopback address (a local port forward), for which the library would
// leave the host-name check out below strict verification.
TEST_F(SslHandshake, CertificateForAnotherHostFailsTheHostCheck) {
    setUp("");
    const zultest::KeyPair pair = certificates->signedFor("other", {"other.orvale.test"}, {});
    TlsServer server(pair);
    // Both conditions for the host check, extended verification and strict mode, are confirmed
    // before the fetch.
    EXPECT_TRUE(
        Poco::Net::SSLManager::instance().defaultClientContext()->extendedCertificateVerificationEnabled());
    EXPECT_EQ(Poco::Net::SSLManager::instance().defaultClientContext()->verificationMode(),
              Poco::Net::Context::VERIFY_STRICT);
    EXPECT_THROW(fetch(server.port()), Poco::Exception);
    // The certificate matches its own name and fails for a sibling or the parent domain, so the
    // refusal above comes from the host mismatch and not from the chain.
    Poco::Net::X509Certificate peer(pair.certificate);
    EXPECT_TRUE(Poco::Net::X509Certificate::verify(peer, "other.orvale.test"));
    EXPECT_FALSE(Poco::Net::X509Certificate::verify(peer, "server.orvale.test"));
    EXPECT_FALSE(Poco::Net::X509Certificate::verify(peer, "orvale.test"));
}

// Every secure session builds its own context with the same function as the
// default one: it trusts the configured CA besides the system's, checks
// host names unless errors are being ignored, and never skips the chain,
// whatever mode the file asks for.
TEST_F(SslHandshake, SessionContextsFollowTheSettings) {
    setUp("");
    TlsServer server(certificates->signedFor("good", {"localhost"}, {"127.0.0.1"}));
    // false asks for a checking context, true for one that ignores errors; only the ignoring one
    // turns extended verification, the host check, off.
    auto checked = zul::newClientContext(false);
    auto ignoring = zul::newClientContext(true);
    EXPECT_TRUE(checked->extendedCertificateVerificationEnabled());
    EXPECT_FALSE(ignoring->extendedCertificateVerificationEnabled());
    // Each call builds a new context object; the temporary lives until the comparison ends.
    EXPECT_NE(checked.get(), zul::newClientContext(false).get());

    // This session is given the context directly instead of using the default one.
    Poco::Net::HTTPSClientSession session("127.0.0.1", server.port(), checked);
    session.setTimeout(Poco::Timespan(zultest::kHangGuard.count(), 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::string text;
    Poco::StreamCopier::copyToString(session.receiveResponse(response), text);
    EXPECT_EQ(text, "ok");
}

// The file asks for verificationMode none, yet the built context still verifies and the rogue
// certificate is refused.
TEST_F(SslHandshake, AModeWithoutVerificationStillVerifies) {
    loadUserFile("<openSSL><client><verificationMode>none</verificationMode><caConfig>" +
                 certificates->caFile() + "</caConfig></client></openSSL>");
    zul::ensureRegistered(zul::s_ignoreCertificateError, 2);
    ASSERT_TRUE(zul::initializeSSLSupport(nullptr)) << capture->channel().dump();
    EXPECT_NE(zul::newClientContext(false)->verificationMode(), Poco::Net::Context::VERIFY_NONE);
    TlsServer server(certificates->selfSigned("rogue", {"localhost"}, {"127.0.0.1"}));
    EXPECT_THROW(fetch(server.port()), Poco::Exception);
}

} // namespace
