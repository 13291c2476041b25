// Exchanges on the helper channel from several threads at once, against the
// helper side of the channel serving in a thread of its own: every request
// gets its own reply. Runs under ThreadSanitizer too.
#include "common/virtualhere/VHWComm.h"
#include "support/VHTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using zul::VHWComm;

namespace {

TEST(VHChannelThreads, ParallelExchangesEachGetTheirOwnReply) {
    zultest::VHPortGuard guard;
    ASSERT_TRUE(VHWComm::initServer());
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::thread server([&] {
        while (!stop.load()) {
            zul::VHCommContext* context = VHWComm::createCommContext();
            if (VHWComm::waitForClient(100, context) == 1) {
                // The reply echoes the request, so a client sees whether it
                // got its own.
                std::string request = VHWComm::getMessage(context);
                if (VHWComm::sendReplyMessage(R"({"echo":)" + request + "}", context)) {
                    served.fetch_add(1);
                }
            }
            VHWComm::destroyCommContext(context);
        }
    });

    constexpr int kThreads = 4;
    constexpr int kRequests = 20;
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([t, &good] {
            for (int i = 0; i < kRequests; ++i) {
                const std::string request =
                    R"({"thread":)" + std::to_string(t) + R"(,"n":)" + std::to_string(i) + R"(,"type":324})";
                std::string reply;
                if (VHWComm::sendRequest(request, reply, true) && reply == R"({"echo":)" + request + "}") {
                    good.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& c : clients) {
        c.join();
    }
    stop.store(true);
    server.join();
    VHWComm::closeServer();
    EXPECT_EQ(good.load(), kThreads * kRequests);
    EXPECT_EQ(served.load(), kThreads * kRequests);
}

} // namespace
