// The sender thread over real loopback WebSockets: the suite's scriptable
// peer for what the server receives, and the stand-in workstation server
// for a server that stops reading. The owner is a recording proxy.
#include "client/NativeClient/NativeClientEvents.h"
#include "client/NativeClient/NativeClientSender.h"
#include "client/NativeClient/NativeClientServerConnection.h"
#include "client/NativeClient/SocketThreadTestSupport.h"
#include "support/ProcessHelpers.h"
#include "support/standin/StandInServer.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using zul::NativeClientDataFrameEvent;
using zul::NativeClientSenderThread;
using zultest::RecordedEvent;
using zultest::WsFrame;

namespace {

constexpr int kCritical = 2;
constexpr int kError = 3;
// kCritical and kError are passed to lines() as the level to filter by; kSocketFailed is compared
// with the type of a recorded owner event.
constexpr int kSocketFailed = 5;

class SenderThread : public zultest::SenderTest {};

TEST_F(SenderThread, SendsInQueueOrderAndLogsOnlyWhatItMayShow) {
    // Before a socket is attached, the sender already has its session name and reports its peer as
    // unconnected.
    sender.reset(new NativeClientSenderThread(&owner));
    EXPECT_EQ(sender->getThreadName(), "Session 1 (Send)");
    EXPECT_EQ(sender->peerAddress(), "unconnected");
    // Attaching the socket takes the peer address from it and logs the 5 s send timeout set on it.
    ASSERT_TRUE(sender->addCtrlSocket(socket.get()));
    EXPECT_EQ(sender->peerAddress(), peer.address());
    EXPECT_TRUE(capture->channel().contains("Session 1 (Send): Added message socket to " + peer.address()));
    EXPECT_TRUE(capture->channel().contains(socket->getName() + ": Setting send timeout 5s, 0us"));
    ASSERT_TRUE(sender->startThread(-1));

    // A false third argument to queue keeps the payload out of the log: the key event below never
    // appears in it, so only two of the three sends log success.
    queue(R"({"session":0,"type":14})", "Start VS");
    queue(R"({"code":"KeyS","key":"s","type":2})", "Key", false);
    // These are 16 bytes with a NUL after the 11-character JSON; the frame carries only the part
    // before the NUL, and the tail is dropped.
    queue(std::string("{\"type\":16}\0tail", 16), "Stats");
    for (const char* expected :
         {R"({"session":0,"type":14})", R"({"code":"KeyS","key":"s","type":2})", R"({"type":16})"}) {
        WsFrame frame;
        ASSERT_TRUE(server->readFrame(frame));
        EXPECT_EQ(frame.opcode, WsFrame::TEXT);
        EXPECT_TRUE(frame.fin);
        EXPECT_EQ(frame.payload, expected);
    }
    // The success lines can trail the frames the server has already read, so the test waits for
    // both of them before comparing.
    ASSERT_TRUE(zultest::waitUntil([&] { return lines("successfully").size() == 2; }));
    EXPECT_EQ(lines("successfully"),
              (std::vector<std::string>{
                  R"(Session 1 (Send): Send "{"session":0,"type":14}"; "Start VS" successfully)",
                  R"(Session 1 (Send): Send "{"type":16}"; "Stats" successfully)"}));
    EXPECT_FALSE(capture->channel().contains("KeyS"));
    EXPECT_TRUE(owner.events().empty());
    EXPECT_TRUE(sender->isRunningState());
}

TEST_F(SenderThread, StoppingAnIdleSenderIsNoFailure) {
    startSender();
    // Stopping a sender whose queue is empty joins the thread without reporting anything to the
    // owner and without a critical line.
    sender->stopThread();
    EXPECT_EQ(sender->getState(), zul::ZUL_THREAD_JOINED);
    EXPECT_TRUE(capture->channel().contains("Session 1 (Send): Received termination request"));
    EXPECT_TRUE(owner.events().empty());
    EXPECT_TRUE(lines("", kCritical).empty());
}

TEST_F(SenderThread, AnEmptyWakeUpWhileRunningIsLoggedAndIgnored) {
    startSender();
    // A null event is logged as empty and skipped; the screen-closed event is not handled by the
    // sender and yields one error line that names its source file and ends in its value.
    ASSERT_TRUE(sender->addEvent(nullptr));
    ASSERT_TRUE(sender->addEvent(new zul::NativeClientScreenClosedEvent(2)));
    // The message queued after both still goes out, which shows the sender survived them.
    queue(R"({"type":1})", "After");
    WsFrame frame;
    ASSERT_TRUE(server->readFrame(frame));
    EXPECT_EQ(frame.payload, R"({"type":1})");
    EXPECT_TRUE(capture->channel().contains("Session 1 (Send): Got empty event"));
    std::vector<std::string> unhandled = lines("Received unhandled event in ", kError);
    ASSERT_EQ(unhandled.size(), 1u);
    // rfind at position 0 tests for a prefix, so the line number inside the text is left
    // unchecked.
    EXPECT_EQ(unhandled[0].rfind(
                  "Received unhandled event in src/client/NativeClient/NativeClientSender at line ", 0),
              0u);
    EXPECT_EQ(unhandled[0].substr(unhandled[0].size() - 10), ", value 10");
    EXPECT_TRUE(sender->isRunningState());
    // A second socket is refused once the thread runs.
    EXPECT_FALSE(sender->addCtrlSocket(socket.get()));
}

struct FailureCase {
    const char* name;
    // Breaks the connection before the first message; the owner may stop.
    void (*breakIt)(zul::ZulWebSocket& socket, zultest::WsPeerConnection& server,
                    zultest::RecordingProxy& owner);
    const char* prefix; // of the failure text; "" when nothing is reported
    const char* suffix;
    // Whether the sender logs an Exited line after the failure.
    bool exitedLine;
};

std::ostream& operator<<(std::ostream& os, const FailureCase& c) {
    return os << c.name;
}

class SenderFailures : public SenderThread, public ::testing::WithParamInterface<FailureCase> {};

// One failed send ends the sender; messages queued behind it stay unsent.
TEST_P(SenderFailures, EndTheSenderWithTheirEvent) {
    const FailureCase& c = GetParam();
    // The break comes before the thread starts, so the very first send fails.
    c.breakIt(*socket, *server, owner);
    startSender();
    queue(R"({"type":1})", "First");
    queue(R"({"type":2})", "Second");
    ASSERT_TRUE(ended());
    // One message is left: First was taken and failed, and Second was never sent.
    EXPECT_EQ(sender->queueSize(), 1u);

    std::vector<RecordedEvent> events = owner.events();
    std::vector<std::string> critical = lines("Session 1 (Send): ", kCritical);
    // An empty prefix marks the case where the owner is stopping; the failure is then neither
    // reported to the owner nor logged as critical.
    if (c.prefix[0] == '\0') {
        EXPECT_TRUE(events.empty());
        EXPECT_TRUE(critical.empty());
        return;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, kSocketFailed);
    EXPECT_EQ(events[0].screen, -1);
    // The message ends in " (connection)", which is 13 characters; text is everything before it
    // and must also form the one critical log line.
    const std::string text = events[0].message.substr(0, events[0].message.size() - 13);
    EXPECT_EQ(events[0].message.substr(text.size()), " (connection)");
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
    // An empty suffix compares an empty tail with itself, so in that case only the prefix counts.
    EXPECT_EQ(text.substr(text.size() - std::string(c.suffix).size()), c.suffix) << text;
    EXPECT_EQ(critical, (std::vector<std::string>{"Session 1 (Send): " + text}));
    EXPECT_EQ(capture->channel().contains("Session 1 (Send): Exited"), c.exitedLine);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SenderFailures,
    ::testing::Values(FailureCase{"SocketShutDown",
                                  [](zul::ZulWebSocket& socket, zultest::WsPeerConnection&,
                                     zultest::RecordingProxy&) { socket.shutdown(); },
                                  "Failed to send \"First\"", "", true},
                      FailureCase{"PeerReset",
                                  [](zul::ZulWebSocket&, zultest::WsPeerConnection& server,
                                     zultest::RecordingProxy&) {
                                      server.resetTcp();
                                      server.flush();
                                  },
                                  "Caught \"", "\" on messaging socket", true},
                      FailureCase{"PeerResetWhileTheOwnerStops",
                                  [](zul::ZulWebSocket&, zultest::WsPeerConnection& server,
                                     zultest::RecordingProxy& owner) {
                                      owner.prepareStopThread();
                                      server.resetTcp();
                                      server.flush();
                                  },
                                  "", "", false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A server that reads a trickle kept each blocking write of a message going
// for as long as it took a little now and then; the message's deadline now
// ends the send and, with it, the connection.
TEST_F(SenderThread, AServerThatReadsATrickleCostsOneSendDeadline) {
    // A 500 ms deadline for each message's send.
    startSender(500);
    // 8 KiB every 20 ms is about 400 KiB/s, so the 32 MiB message below would need some 80 s, far
    // beyond the deadline.
    server->readTrickle(8 * 1024, 20ms);
    queue("{\"type\":0}", "First");
    WsFrame first;
    // The small first message still gets through, which shows the trickle flows before the large
    // send starts.
    ASSERT_TRUE(server->readFrame(first)) << "the trickle does not reach the server";
    queue(std::string(NativeClientSenderThread::kMaxMessageLength, 'x'), "Large", false);
    // Masking 32 MiB under ThreadSanitizer on loaded cores takes seconds
    // before the deadline starts to count.
    ASSERT_TRUE(owner.waitForEvents(1, zultest::kHangGuard * 6)) << "the send outlived its deadline";
    ASSERT_TRUE(ended());
    std::vector<RecordedEvent> events = owner.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, kSocketFailed);
    EXPECT_EQ(events[0].message.rfind("Caught timeout \"", 0), 0u) << events[0].message;
    // A timed-out send shuts the socket down.
    EXPECT_TRUE(socket->isShutdown());
    // Reading again lets the server drain the connection and see its end.
    server->resumeReading();
    EXPECT_TRUE(server->waitForEnd()) << "the server's connection is still open";
}

// A server that stops reading: the control socket of the stand-in server,
// opened by the client's ticket procedure.
class SenderAndStalledServer : public SenderThread {
protected:
    void SetUp() override {
        SenderThread::SetUp();
        standIn.reset(new zultest::StandInServer);
        standIn->handToClient();
        standIn->setControlReading(false);
        zul::NativeClientServerConnection connection(standIn->publicHost());
        socket.reset(connection.connectCtrlSocket(standIn->clientId()));
        ASSERT_TRUE(socket);
    }
    // More than the loopback connection holds while nobody reads.
    void flood() {
        // 4 × 16 MiB = 64 MiB is queued, none of it logged.
        for (int i = 0; i < 4; ++i) {
            queue(std::string(16 * 1024 * 1024, 'x'), "Flood " + std::to_string(i), false);
        }
    }
    std::unique_ptr<zultest::StandInServer> standIn;
};

TEST_F(SenderAndStalledServer, EndsWithTheTimeOutFailure) {
    // With a 200 ms deadline the first blocked write times out; 60 s bounds how long the flood may
    // take to fill the connection.
    startSender(200);
    flood();
    ASSERT_TRUE(owner.waitForEvents(1, 60s));
    ASSERT_TRUE(ended());
    std::vector<RecordedEvent> events = owner.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, kSocketFailed);
    EXPECT_EQ(events[0].message.rfind("Caught timeout \"", 0), 0u) << events[0].message;
    EXPECT_NE(events[0].message.find("\" on messaging socket (connection)"), std::string::npos);
    EXPECT_EQ(lines("Session 1 (Send): Caught timeout \"", kCritical).size(), 1u);
    // Unlike the failures above that log it, the timeout path leaves no Exited line.
    EXPECT_FALSE(capture->channel().contains("Session 1 (Send): Exited"));
}

TEST_F(SenderAndStalledServer, StoppingWhileASendIsBlockedReturnsAtOnce) {
    // A 600000 ms deadline cannot expire during the test, so only the stop can end the blocked
    // send.
    startSender(600000);
    flood();
    // The first message is taken and cannot go out whole.
    ASSERT_TRUE(zultest::waitUntil([&] { return sender->queueSize() == 3; }));
    // stopThread runs on another thread, so a hang shows as a missed 20 s wait rather than a stuck
    // test.
    auto stopped = std::async(std::launch::async, [&] { sender->stopThread(); });
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(sender->getState(), zul::ZUL_THREAD_JOINED);
    EXPECT_TRUE(owner.events().empty());
    EXPECT_TRUE(lines("Session 1 (Send): ", kCritical).empty());
    // Stopping shuts the socket down, which releases the blocked write without a failure event or
    // a critical line.
    EXPECT_TRUE(socket->isShutdown());
}

} // namespace
