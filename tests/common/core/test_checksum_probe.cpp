#include "common/core/ZulChecksum.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"

#include <Poco/Message.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#ifndef ORVALE_PROBE_CERT_DIR
// Default certificate directory, joined by string-literal concatenation onto the generated-files
// directory the build defines; the build may define it directly instead.
#define ORVALE_PROBE_CERT_DIR ORVALE_TEST_GENERATED_DIR "/probe"
#endif

namespace {

// Expected for the empty row, the null buffer and the empty file.
const std::string kEmptyDigest = "d41d8cd98f00b204e9800998ecf8427e";

// The digest as the system's md5sum tool computes it.
std::string toolDigest(const std::string& path) {
    std::string command = "md5sum '" + path + "'";
    FILE* p = popen(command.c_str(), "r");
    char buffer[64] = {};
    // 33 keeps the 32 hex characters of md5sum's output and stops before the file name.
    std::string digest = (p != nullptr && fgets(buffer, 33, p) != nullptr) ? buffer : "";
    if (p != nullptr) {
        pclose(p);
    }
    return digest;
}

// ---------------------------------------------------------------------------
// Checksums

struct DigestCase {
    const char* text;
    const char* digest;
};

void PrintTo(const DigestCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class StringDigest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(StringDigest, MatchesTheKnownDigest) {
    EXPECT_EQ(zul::md5sumString(GetParam().text), GetParam().digest);
    std::string copy = GetParam().text;
    EXPECT_EQ(zul::md5sumBuffer(&copy[0]), GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(Texts, StringDigest,
                         ::testing::Values(DigestCase{"", "d41d8cd98f00b204e9800998ecf8427e"},
                                           DigestCase{"abc", "900150983cd24fb0d6963f7d28e17f72"},
                                           DigestCase{"The quick brown fox jumps over the lazy dog",
                                                      "9e107d9d372bb6826bd81d3542a419d6"}));

TEST(Digests, StringsEndAtTheirFirstZero) {
    EXPECT_EQ(zul::md5sumString(std::string("abc\0def", 7)), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(zul::md5sumBuffer(nullptr), kEmptyDigest);
}

TEST(Digests, LongTextsAreDigestedWhole) {
    zultest::TempDir tmp;
    std::string text;
    // Nine-character pieces reach 1008 characters, cut back to 1000, with no zero byte to end the
    // string digest early.
    for (int i = 0; text.size() < 1000; ++i) {
        text += "word " + std::to_string(i % 10) + "   ";
    }
    text.resize(1000);
    ASSERT_EQ(text.find('\0'), std::string::npos);
    zultest::writeFile(tmp.file("text"), text);
    EXPECT_EQ(zul::md5sumString(text), toolDigest(tmp.file("text")));
}

TEST(Digests, FilesAreReadToTheirEnd) {
    zultest::TempDir tmp;
    std::string big;
    for (int i = 0; i < 300000; ++i) {
        // Byte values 0..250 repeat across 300000 bytes, zero bytes included, so the file reader
        // must not stop at a zero.
        big += static_cast<char>(i * 7 % 251);
    }
    zultest::writeFile(tmp.file("big"), big);
    zultest::writeFile(tmp.file("empty"), "");
    EXPECT_EQ(zul::md5sumFile(tmp.file("big")), toolDigest(tmp.file("big")));
    EXPECT_EQ(zul::md5sumFile(tmp.file("empty")), kEmptyDigest);
    EXPECT_EQ(zul::md5sumFile(tmp.file("missing")), "");
    EXPECT_EQ(zul::md5sumFile(tmp.path()), "") << "a directory cannot be read";
    // A /proc file reports no size but has content.
    EXPECT_NE(zul::md5sumFile("/proc/self/status"), kEmptyDigest);
    EXPECT_NE(zul::md5sumFile("/proc/self/status"), "");
}

TEST(Digests, APipeIsDigestedUntilItsWriterCloses) {
    zultest::TempDir tmp;
    std::string fifo = tmp.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The writer's open blocks until md5sumFile opens the fifo for reading, hence the thread.
    std::thread writer([&] {
        FILE* f = fopen(fifo.c_str(), "w");
        if (f != nullptr) {
            fputs("abc", f);
            fclose(f);
        }
    });
    EXPECT_EQ(zul::md5sumFile(fifo), "900150983cd24fb0d6963f7d28e17f72");
    writer.join();
}

// ---------------------------------------------------------------------------
// Port probe

class RecordingHandler : public Poco::Net::HTTPRequestHandler {
public:
    // Holds references into the factory, so every handler writes the same target under the same
    // mutex.
    explicit RecordingHandler(std::string& target, std::mutex& mutex) : m_target(target), m_mutex(mutex) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        {
            // Requests are handled on the server's threads while the test polls seen(), so both
            // sides lock.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_target = request.getURI();
        }
        response.send() << "ok";
    }

private:
    std::string& m_target;
    std::mutex& m_mutex;
};

class RecordingFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    // A new handler per request, deleted by the server; the last recorded URI wins.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new RecordingHandler(target, mutex);
    }
    std::string seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return target;
    }
    std::mutex mutex;
    std::string target;
};

// A real HTTP or HTTPS server on 127.0.0.1 at an ephemeral port.
class LoopbackServer {
public:
    // Port 0 asks the kernel for a free port. The secure branch uses fixed key and certificate
    // files and requests no client certificate; the plain ServerSocket member keeps the secure
    // implementation, so one member serves both kinds.
    explicit LoopbackServer(bool secure) : m_factory(new RecordingFactory) {
        // The Ptr takes ownership of the factory, while m_factory stays usable as a raw pointer
        // for as long as the server lives.
        Poco::Net::HTTPRequestHandlerFactory::Ptr factory(m_factory);
        Poco::Net::SocketAddress address("127.0.0.1", 0);
        if (secure) {
            Poco::Net::Context::Ptr context = new Poco::Net::Context(
                Poco::Net::Context::TLS_SERVER_USE, ORVALE_PROBE_CERT_DIR "/key.pem",
                ORVALE_PROBE_CERT_DIR "/cert.pem", "", Poco::Net::Context::VERIFY_NONE);
            m_socket = Poco::Net::SecureServerSocket(address, 16, context);
        } else {
            m_socket = Poco::Net::ServerSocket(address, 16);
        }
        m_server =
            std::make_unique<Poco::Net::HTTPServer>(factory, m_socket, new Poco::Net::HTTPServerParams);
        m_server->start();
    }
    // stopAll(true) aborts open connections too.
    ~LoopbackServer() { m_server->stopAll(true); }

    unsigned short port() const { return m_socket.address().port(); }
    std::string seen() { return m_factory->seen(); }

private:
    RecordingFactory* m_factory; // owned by the server
    Poco::Net::ServerSocket m_socket;
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
};

// Binds an ephemeral port, reads its number and closes the socket, leaving a port with no
// listener.
unsigned short freePort() {
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    unsigned short port = socket.address().port();
    socket.close();
    return port;
}

// The exact text the probe logs for a taken port.
std::string usedLine(unsigned short port) {
    return "Port '" + std::to_string(port) + "' already used by other application.";
}

TEST(PortProbe, AFreePortIsFreeAndQuiet) {
    unsigned short port = freePort();
    zultest::ScopedLogCapture capture;
    // Both the plain and the secure variant report free and log nothing.
    EXPECT_TRUE(zul::testPortAvailable(port, "127.0.0.1", false, false));
    EXPECT_TRUE(zul::testPortAvailable(port, "127.0.0.1", true, true));
    EXPECT_TRUE(capture.channel().lines().empty()) << capture.channel().dump();
}

TEST(PortProbe, AnHttpServerUsesThePort) {
    LoopbackServer server(false);
    zultest::ScopedLogCapture capture;
    EXPECT_FALSE(zul::testPortAvailable(server.port(), "127.0.0.1", false, false));
    EXPECT_TRUE(capture.channel().contains(usedLine(server.port()), Poco::Message::PRIO_ERROR));
    // The probe's GET carries this URI without a leading slash; waitUntil allows for the handler
    // finishing on the server thread after the probe has returned.
    EXPECT_TRUE(zultest::waitUntil([&] { return server.seen() == "test-if-port-is-available.html"; }))
        << server.seen();

    // Cleared so the next check sees only the second probe's line; true as fourth argument raises
    // that line from error to critical.
    capture.channel().clear();
    EXPECT_FALSE(zul::testPortAvailable(server.port(), "127.0.0.1", false, true));
    EXPECT_TRUE(capture.channel().contains(usedLine(server.port()), Poco::Message::PRIO_CRITICAL));
    // Whatever the protocol, a listener that accepts means the port is taken.
    EXPECT_FALSE(zul::testPortAvailable(server.port(), "127.0.0.1", true, false));
}

TEST(PortProbe, AnHttpsServerUsesThePortEvenWhenItsCertificateDoesNotVerify) {
    LoopbackServer server(true);
    zultest::ScopedLogCapture capture;
    // The probe does not trust this server's certificate, yet the port still counts as taken.
    EXPECT_FALSE(zul::testPortAvailable(server.port(), "127.0.0.1", true, false));
    EXPECT_TRUE(capture.channel().contains(usedLine(server.port()), Poco::Message::PRIO_ERROR));
    EXPECT_FALSE(zul::testPortAvailable(server.port(), "127.0.0.1", false, false));
}

TEST(PortProbe, ASilentListenerUsesThePortAndTheProbeDoesNotWaitLong) {
    // Listening, never accepting, never answering: the kernel completes the
    // connection, the handshake never comes.
    Poco::Net::ServerSocket silent(Poco::Net::SocketAddress("127.0.0.1", 0), 16);
    unsigned short port = silent.address().port();
    // Both protocols must give up within 3 seconds instead of waiting on a reply that never comes.
    for (bool secure : {false, true}) {
        auto begin = std::chrono::steady_clock::now();
        EXPECT_FALSE(zul::testPortAvailable(port, "127.0.0.1", secure, false)) << secure;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3)) << secure;
    }
}

TEST(PortProbe, ASecureProbeLeavesTheProcessWideTlsSetUpAlone) {
    LoopbackServer server(true);
    Poco::Net::SSLManager& manager = Poco::Net::SSLManager::instance();
    // Starting with no verification-error delegate makes an empty list afterwards show that the
    // probe added none.
    ASSERT_TRUE(manager.ClientVerificationError.empty());
    EXPECT_FALSE(zul::testPortAvailable(server.port(), "127.0.0.1", true, false));
    EXPECT_TRUE(manager.ClientVerificationError.empty()) << "no certificate handler was installed";
}

} // namespace
