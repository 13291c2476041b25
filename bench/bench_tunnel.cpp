// Port tunnel over loopback: a server-role tunnel in front of a TCP echo
// service, driven by the loopback WebSocket peer of the tests playing the
// server's end, beside a TCP client talking to the same echo service
// directly, in the same run. Once over a plain WebSocket, once over TLS.
//
// Figures: throughput in MB/s (10^6 bytes per second) of a 256 MiB stream
// each way, over 1 and over 20 connections (the best of three runs, as the
// machine is shared); round-trip time of 64-byte
// messages (median and 99th percentile, microseconds). The tunnel's figures
// include the peer's own work (its reader and writer threads), as the
// server's end is part of every tunnel's path.
//
//   bench_tunnel [MiB per stream, default 256] [round trips, default 20000]
#include "common/config/ClientConfig.h"
#include "common/config/ZulSSLSupport.h"
#include "common/net/ZulWebSocket.h"
#include "common/tunnel/ZulTunnelPacket.h"
#include "common/tunnel/ZulTunnelServerInterface.h"
#include "support/LoopbackTcpServices.h"
#include "support/LoopbackWebSocketPeer.h"
#include "support/ProcessHelpers.h"
#include "support/TestCertificates.h"

#include <Poco/Util/Application.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMiB = 1024 * 1024;
// Every stream here is cut into blocks of this size, so a tunnel Data packet carries the largest
// payload it allows. The direct clients use the same size for their blocks and receive chunks, so
// both paths write in equal pieces.
constexpr size_t kMaxPayload = zul::TunnelPacketHeader::kMaxPayload;

// One column of the printed table: the throughputs are best-of-kRuns figures, and medianUs and
// p99Us are filled by percentiles from round trips measured after a warm-up.
struct Figures {
    double throughput1 = 0;  // MB/s
    double throughput20 = 0; // MB/s
    double medianUs = 0;
    double p99Us = 0;
};

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double megabytesPerSecond(size_t bytes, Clock::duration d) {
    return static_cast<double>(bytes) / 1e6 / seconds(d);
}

constexpr int kRuns = 3;

// Calls run kRuns times and keeps the highest figure, so each throughput entry costs three
// complete streams each way.
template <typename F> double bestOf(F run) {
    double best = 0;
    for (int i = 0; i < kRuns; ++i) {
        best = std::max(best, run());
    }
    return best;
}

// Sorts the caller's vector in place and expects at least one sample. With 20000 samples the
// median is index 10000, and the 99th percentile is index min(19999, 19800) = 19800.
void percentiles(std::vector<double>& samples, Figures& out) {
    std::sort(samples.begin(), samples.end());
    out.medianUs = samples[samples.size() / 2];
    out.p99Us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// send may accept only part of the buffer, so this loops until everything is written. MSG_NOSIGNAL
// turns a vanished peer into an error return rather than SIGPIPE. On error or a zero return it
// gives false, with the rest unsent.
bool sendAllBlocking(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Direct: TCP clients on the echo service.

double directThroughput(uint16_t port, int connections, size_t total) {
    // The remainder of the division is dropped: 256 MiB over 20 connections is 13,421,772 bytes
    // each, 16 bytes short. The result counts each * connections, so only bytes actually sent are
    // counted.
    const size_t each = total / static_cast<size_t>(connections);
    std::string block = zultest::RandomBytes(1).next(kMaxPayload);
    std::vector<std::unique_ptr<zultest::TcpTestClient>> clients;
    for (int i = 0; i < connections; ++i) {
        clients.push_back(std::make_unique<zultest::TcpTestClient>(port));
    }
    std::atomic<bool> failed{false};
    // The clock starts after every connection is made, so connect time stays out of the figure.
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (auto& client : clients) {
        int fd = client->fd();
        // Each connection gets a writer thread and a reader thread. The echo's replies are drained
        // while sending, otherwise the buffers in both directions can fill and the writer stall.
        threads.emplace_back([&, fd] {
            for (size_t done = 0; done < each;) {
                // The last piece is shorter when each is not a multiple of the block size.
                size_t n = std::min(block.size(), each - done);
                if (!sendAllBlocking(fd, block.data(), n)) {
                    failed.store(true);
                    return;
                }
                done += n;
            }
        });
        threads.emplace_back([&, fd] {
            std::vector<char> chunk(kMaxPayload);
            // Counts bytes rather than matching writes, since TCP may deliver them in any split.
            for (size_t got = 0; got < each;) {
                ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
                if (n <= 0) {
                    failed.store(true);
                    return;
                }
                got += static_cast<size_t>(n);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Taken after every thread has joined, so it covers the last echoed byte read on every
    // connection.
    auto elapsed = Clock::now() - start;
    // Any failed connection ends the process instead of printing a partial figure.
    if (failed.load()) {
        std::fprintf(stderr, "direct stream failed\n");
        std::exit(1);
    }
    return megabytesPerSecond(each * static_cast<size_t>(connections), elapsed);
}

void directRoundTrips(uint16_t port, int count, Figures& out) {
    zultest::TcpTestClient client(port);
    char message[64] = {};
    char answer[64];
    std::vector<double> samples;
    // The first count / 20 trips are a warm-up and are not recorded: for 20000 trips, 1000 go
    // unmeasured, then 20000 samples are taken.
    for (int i = -count / 20; i < count; ++i) {
        auto start = Clock::now();
        sendAllBlocking(client.fd(), message, sizeof message);
        // The echo may return the 64 bytes in pieces, so this reads until all of them arrive.
        for (size_t got = 0; got < sizeof answer;) {
            ssize_t n = ::recv(client.fd(), answer + got, sizeof answer - got, 0);
            if (n <= 0) {
                std::fprintf(stderr, "direct round trip failed\n");
                std::exit(1);
            }
            got += static_cast<size_t>(n);
        }
        if (i >= 0) {
            samples.push_back(seconds(Clock::now() - start) * 1e6);
        }
    }
    percentiles(samples, out);
}

// A fresh echo service for each call: the plain and TLS sections each measure their own direct
// figures, round trips after both throughputs.
Figures direct(int roundTrips, size_t total) {
    zultest::TcpEchoService echo;
    Figures f;
    f.throughput1 = bestOf([&] { return directThroughput(echo.port(), 1, total); });
    f.throughput20 = bestOf([&] { return directThroughput(echo.port(), 20, total); });
    directRoundTrips(echo.port(), roundTrips, f);
    return f;
}

// ---------------------------------------------------------------------------
// Through the tunnel.

std::string tunnelFrame(zul::TunnelPacketType type, uint32_t id, const char* payload, size_t size) {
    // A zeroed header of kSize bytes is encoded in place, then the payload is appended. The whole
    // packet becomes one binary WebSocket frame ready for sendRaw. Open and Close pass no payload
    // and so are header only.
    std::string frame(zul::TunnelPacketHeader::kSize, '\0');
    zul::TunnelPacketHeader{static_cast<int32_t>(type), id}.encode(&frame[0]);
    frame.append(payload, size);
    return zultest::encodeWsFrame(zultest::WsFrame::BINARY, frame);
}

// The server's end is played by m_server, which writes tunnel packets as raw frames. The tunnel
// interface holds the client socket of the same loopback pair and relays each stream to the echo
// service.
class TunnelRig {
public:
    TunnelRig(const zultest::KeyPair* tls, Poco::Net::Context::Ptr context) {
        zultest::LoopbackWebSocketPeer::Options options;
        options.tls = tls;
        m_peer = std::make_unique<zultest::LoopbackWebSocketPeer>(options);
        // The path carries the same id, tunnel name and echo port that are handed to the tunnel
        // interface below.
        std::string path = "/ws/tunnel/abc/0/VHTun-1/" + std::to_string(m_echo.port()) + "/17574";
        auto pair = m_peer->connectPair(path, context);
        m_server = pair.server;
        auto* webSocket = new zul::ZulWebSocket(pair.client.release(), true, false, "tunnel");
        webSocket->setReceiveTimeout(4000);
        m_tunnel =
            std::make_unique<zul::ZulTunnelServerInterface>("abc", "VHTun-1", m_echo.port(), webSocket);
    }
    // The tunnel interface is destroyed before the server end of its socket is shut down.
    ~TunnelRig() {
        m_tunnel.reset();
        m_server->shutdownNow();
    }

    // Opens connections by sending Open packets with new ids, then waits until the echo service
    // reports that many open before the clock starts.
    double throughput(int connections, size_t total) {
        const size_t each = total / static_cast<size_t>(connections);
        std::vector<uint32_t> ids;
        for (int i = 0; i < connections; ++i) {
            ids.push_back(m_nextId++);
            m_server->sendRaw(tunnelFrame(zul::TunnelPacketType::Open, ids.back(), nullptr, 0));
        }
        check(m_echo.waitForOpen(static_cast<size_t>(connections), 30s), "open");
        std::string block = zultest::RandomBytes(2).next(kMaxPayload);
        // Full-size frames are built once per id, so the sender re-encodes only a shorter final
        // piece.
        std::vector<std::string> full;
        for (uint32_t id : ids) {
            full.push_back(tunnelFrame(zul::TunnelPacketType::Data, id, block.data(), block.size()));
        }
        auto start = Clock::now();
        // Each round sends one frame for every id, so with 20 connections all streams advance
        // together.
        std::thread sender([&] {
            for (size_t done = 0; done < each;) {
                size_t n = std::min(kMaxPayload, each - done);
                for (size_t i = 0; i < ids.size(); ++i) {
                    m_server->sendRaw(
                        n == kMaxPayload ? full[i]
                                         : tunnelFrame(zul::TunnelPacketType::Data, ids[i], block.data(), n));
                }
                done += n;
                // A bounded amount in flight, as a server would keep.
                if (!m_server->waitForQueueBelow(16 * kMiB, 60s)) {
                    return;
                }
            }
        });
        size_t got = 0;
        const size_t expected = each * ids.size();
        while (got < expected) {
            zultest::WsFrame frame;
            check(m_server->readFrame(frame, 60s), "echo");
            // Only payload bytes are counted, so the header of every returned frame is subtracted.
            // With one connection the loop ends at 268,435,456 bytes.
            got += frame.payload.size() - zul::TunnelPacketHeader::kSize;
        }
        // Measured before joining the sender, so it ends at the last echoed byte.
        auto elapsed = Clock::now() - start;
        sender.join();
        for (uint32_t id : ids) {
            m_server->sendRaw(tunnelFrame(zul::TunnelPacketType::Close, id, nullptr, 0));
        }
        // Waits until the echo service sees every connection closed, so the next run starts from
        // zero open connections.
        check(m_echo.waitForOpen(0, 30s), "close");
        return megabytesPerSecond(expected, elapsed);
    }

    // A single connection sends the same prebuilt 64-byte Data frame each time. Warm-up and
    // sampling follow directRoundTrips, and the echo may return in several frames, so this reads
    // until 64 payload bytes arrive.
    void roundTrips(int count, Figures& out) {
        uint32_t id = m_nextId++;
        m_server->sendRaw(tunnelFrame(zul::TunnelPacketType::Open, id, nullptr, 0));
        check(m_echo.waitForOpen(1, 30s), "open");
        char message[64] = {};
        const std::string frame = tunnelFrame(zul::TunnelPacketType::Data, id, message, sizeof message);
        std::vector<double> samples;
        for (int i = -count / 20; i < count; ++i) {
            auto start = Clock::now();
            m_server->sendRaw(frame);
            size_t got = 0;
            while (got < sizeof message) {
                zultest::WsFrame answer;
                check(m_server->readFrame(answer, 10s), "round trip");
                got += answer.payload.size() - zul::TunnelPacketHeader::kSize;
            }
            if (i >= 0) {
                samples.push_back(seconds(Clock::now() - start) * 1e6);
            }
        }
        percentiles(samples, out);
        m_server->sendRaw(tunnelFrame(zul::TunnelPacketType::Close, id, nullptr, 0));
        check(m_echo.waitForOpen(0, 30s), "close");
    }

private:
    // Ends the process, naming the step that timed out or failed.
    static void check(bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "tunnel %s failed\n", what);
            std::exit(1);
        }
    }

    // Members are destroyed in reverse order, so the echo service outlives the tunnel and the
    // peer.
    zultest::TcpEchoService m_echo;
    std::unique_ptr<zultest::LoopbackWebSocketPeer> m_peer;
    std::shared_ptr<zultest::WsPeerConnection> m_server;
    std::unique_ptr<zul::ZulTunnelServerInterface> m_tunnel;
    // Grows with every Open, so ids never repeat across the runs made on one rig.
    uint32_t m_nextId = 1;
};

// Both tls and context are null for the plain WebSocket run.
Figures throughTunnel(const zultest::KeyPair* tls, Poco::Net::Context::Ptr context, int roundTrips,
                      size_t total) {
    TunnelRig rig(tls, context);
    Figures f;
    f.throughput1 = bestOf([&] { return rig.throughput(1, total); });
    f.throughput20 = bestOf([&] { return rig.throughput(20, total); });
    rig.roundTrips(roundTrips, f);
    return f;
}

// The ratio is tunnel over direct: above 1 is better for throughput and worse for round trips. For
// example, 1000 MB/s direct against 500 MB/s through the tunnel prints 0.50.
void print(const char* transport, const Figures& direct, const Figures& tunnel) {
    auto row = [&](const char* what, double d, double t) {
        std::printf("%-10s %-26s %12.1f %12.1f %8.2f\n", transport, what, d, t, t / d);
    };
    row("throughput 1 conn, MB/s", direct.throughput1, tunnel.throughput1);
    row("throughput 20 conn, MB/s", direct.throughput20, tunnel.throughput20);
    row("64 B round trip p50, us", direct.medianUs, tunnel.medianUs);
    row("64 B round trip p99, us", direct.p99Us, tunnel.p99Us);
}

// The TLS set-up reads its settings from the application object.
class BenchApp : public Poco::Util::Application {};

} // namespace

int main(int argc, char** argv) {
    size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    int roundTrips = argc > 2 ? std::atoi(argv[2]) : 20000;
    // 256 MiB per stream gives 268,435,456 bytes.
    const size_t total = mib * kMiB;
    // As on the client's own threads: a peer that went away is an error
    // result, never a signal.
    sigset_t set;
    // Blocked on the main thread before any thread starts, so every thread created later inherits
    // the mask.
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    std::printf("Port tunnel over loopback: %zu MiB each way, %d round trips of 64 bytes\n", mib, roundTrips);
    std::printf("%-10s %-26s %12s %12s %8s\n", "transport", "figure", "direct", "tunnel", "ratio");

    Figures plainDirect = direct(roundTrips, total);
    Figures plainTunnel = throughTunnel(nullptr, nullptr, roundTrips, total);
    print("WebSocket", plainDirect, plainTunnel);

    zultest::TestCertificates certificates;
    zultest::KeyPair pair = certificates.signedFor("peer", {"localhost"}, {"127.0.0.1"});
    Poco::AutoPtr<BenchApp> app(new BenchApp);
    zul::ClientConfigInterface::initInstance(app->config());
    // The CA file is set before initializeSSLSupport, so the client context trusts the peer's
    // certificate, which was signed by this CA.
    app->config().setString("openSSL.client.caConfig", certificates.caFile());
    if (!zul::initializeSSLSupport(nullptr)) {
        std::fprintf(stderr, "TLS set-up failed\n");
        return 1;
    }
    // The direct path stays plain TCP, so the TLS row's direct column is the same kind of
    // measurement repeated in this section.
    Figures tlsDirect = direct(roundTrips, total);
    Figures tlsTunnel = throughTunnel(&pair, zul::newClientContext(false), roundTrips, total);
    print("TLS", tlsDirect, tlsTunnel);
    // Cleared before app is released when main returns.
    zul::ZulBaseConfig::m_baseConfig.store(nullptr);
    return 0;
}
