// The bridge and video receive threads over real loopback WebSockets (the
// suite's scriptable peer on the server end), with owners that record the
// events they are posted and their state word, and a decoder queue that can
// be made full.
#include "client/NativeClient/NativeClientReceiveThreads.h"
#include "client/NativeClient/SocketThreadTestSupport.h"
#include "common/core/ZulThread.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/LoopbackWebSocketPeer.h"
#include "support/ProcessHelpers.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using zul::NativeClientCtrlReceiveThread;
using zul::NativeClientVideoReceiveThread;
using zultest::FakeDecoderQueue;
using zultest::ProxyOwner;
using zultest::RecordedEvent;
using zultest::SessionOwner;
using zultest::WsFrame;

namespace {

// kError and kDebug are Poco log priorities (PRIO_ERROR, PRIO_DEBUG) passed to contains() to match
// a line's level; kEndNotice and kOutOfSync are event types recorded by the owners.
constexpr int kError = 3;
constexpr int kDebug = 7;
constexpr int kScreen = 3;
constexpr int kEndNotice = 8;
constexpr int kOutOfSync = 2;

// The fixture supplies the client socket, its loopback peer, the log capture and the helpers used
// below.
class ReceiveThreads : public zultest::LoopbackSocketTest {};

// Keeps, in order, the text of recorded events of type 3; end notices and other events are left
// out.
std::vector<std::string> messagesOf(const std::vector<RecordedEvent>& events) {
    std::vector<std::string> messages;
    for (const auto& e : events) {
        if (e.type == 3) {
            messages.push_back(e.message);
        }
    }
    return messages;
}

TEST_F(ReceiveThreads, ControlFramesBecomeMessagesAndABadFrameIsSkipped) {
    ProxyOwner owner;
    auto thread = std::make_unique<NativeClientCtrlReceiveThread>(&owner, " (WebClCtrl)");
    // The control thread's name is "Session 1" plus the suffix given.
    EXPECT_EQ(thread->getThreadName(), "Session 1 (WebClCtrl)");
    ASSERT_TRUE(thread->addSocket(socket.get()));
    ASSERT_TRUE(thread->startThread(-1));

    server->sendText(R"({"type":100,"ClntID":"c1"})");
    // The length includes the NUL and the second object, yet only the first object is relayed, so
    // text after a NUL is ignored.
    server->sendText(std::string("{\"type\":5}\0{\"type\":6}", 21));
    // Skipped frames are logged only by their size (22 and 5 bytes), never their content, so typed
    // text stays out of the log.
    server->sendText("typed secret, not JSON");
    server->sendText("[1,2]");
    server->sendText(R"({"type":7})");
    ASSERT_TRUE(owner.proxy.waitForEvents(3));
    ASSERT_TRUE(roundTrip());

    // Relayed messages are re-serialised with sorted keys, so ClntID comes before type.
    EXPECT_EQ(messagesOf(owner.proxy.events()),
              (std::vector<std::string>{R"({"ClntID":"c1","type":100})", R"({"type":5})", R"({"type":7})"}));
    EXPECT_TRUE(capture->channel().contains(
        "Session 1 (WebClCtrl): Skipped a control frame of 22 bytes that is not a JSON object", kError));
    EXPECT_TRUE(capture->channel().contains(
        "Session 1 (WebClCtrl): Skipped a control frame of 5 bytes that is not a JSON object", kError));
    EXPECT_FALSE(capture->channel().contains("typed secret"));
    EXPECT_EQ(owner.proxy.getState(), zul::ZUL_THREAD_RUNNING);
    EXPECT_TRUE(thread->isRunningState());
    // All five data frames are counted, including the two that were skipped.
    EXPECT_EQ(thread->frameCount(), 5u);
}

TEST_F(ReceiveThreads, EveryDataFrameCountsAndEvery120thIsLogged) {
    ProxyOwner owner;
    auto thread = std::make_unique<NativeClientCtrlReceiveThread>(&owner, " (WebClCtrl)");
    ASSERT_TRUE(thread->addSocket(socket.get()));
    ASSERT_TRUE(thread->startThread(-1));
    // Only text frames count; if the ping and pong were counted, the logged numbers would shift
    // off 120 and 240.
    for (int i = 0; i < 250; ++i) {
        server->sendText(R"({"type":1})");
        if (i == 0) {
            // PINGs and PONGs are not data frames.
            server->sendPing();
            server->sendPong();
        }
    }
    ASSERT_TRUE(owner.proxy.waitForEvents(250));
    EXPECT_EQ(lines("; Received frame @ no "),
              (std::vector<std::string>{"Session 1 (WebClCtrl); Received frame @ no 120",
                                        "Session 1 (WebClCtrl); Received frame @ no 240"}));
}

struct TimeoutCase {
    const char* name;
    bool video;
    // Only with configured set; otherwise each thread uses its defaults: control 4 s then 3 s,
    // video 6 s then 2 s.
    bool configured; // 150 ms until the first frame, 250 ms from then on
    const char* initial;
    const char* regular;
};

std::ostream& operator<<(std::ostream& os, const TimeoutCase& c) {
    return os << c.name;
}

class ReceiveTimeouts : public ReceiveThreads, public ::testing::WithParamInterface<TimeoutCase> {};

// The initial time-out holds until the first frame; the first frame, and no
// later one, switches to the regular time-out. A time-out only bounds how
// long a stop request waits: the thread says so and keeps waiting.
TEST_P(ReceiveTimeouts, InitialUntilTheFirstFrameThenRegular) {
    const TimeoutCase& c = GetParam();
    if (c.configured) {
        setReceiveTimeouts(150, 250);
    }
    ProxyOwner proxy;
    SessionOwner session(kScreen);
    std::unique_ptr<zul::NativeClientBaseReceiveThread> thread;
    if (c.video) {
        thread.reset(new NativeClientVideoReceiveThread(&session));
    } else {
        thread.reset(new NativeClientCtrlReceiveThread(&proxy, " (WebClCtrl)"));
    }
    const std::string name = thread->getThreadName();
    const std::string setLine = socket->getName() + ": Setting receive timeout ";
    ASSERT_TRUE(thread->addSocket(socket.get()));
    ASSERT_TRUE(thread->startThread(-1));
    // Waits for the initial setting before counting time-outs, so they are measured from the
    // thread's start.
    ASSERT_TRUE(capture->channel().waitFor(setLine));
    if (c.configured) {
        // With no frame sent, the 150 ms time-out fires at least twice, and the thread stays
        // running after each one.
        ASSERT_TRUE(zultest::waitUntil([&] { return lines(name + ": Timeout").size() >= 2; }));
        EXPECT_TRUE(thread->isRunningState());
    }
    for (int i = 0; i < 3; ++i) {
        server->sendText(R"({"type":1})");
    }
    ASSERT_TRUE(roundTrip());
    // Exactly two settings: the first frame switches to the regular time-out, and frames two and
    // three set nothing again.
    EXPECT_EQ(lines(setLine), (std::vector<std::string>{setLine + c.initial, setLine + c.regular}));
    EXPECT_EQ(thread->frameCount(), 3u);
    // Neither owner is told to stop by a time-out.
    EXPECT_EQ(proxy.proxy.getState(), zul::ZUL_THREAD_RUNNING);
    EXPECT_EQ(session.session.getState(), zul::ZUL_THREAD_RUNNING);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiveTimeouts,
    ::testing::Values(TimeoutCase{"ControlConfigured", false, true, "0s, 150000us", "0s, 250000us"},
                      TimeoutCase{"VideoConfigured", true, true, "0s, 150000us", "0s, 250000us"},
                      TimeoutCase{"ControlDefaults", false, false, "4s, 0us", "3s, 0us"},
                      TimeoutCase{"VideoDefaults", true, false, "6s, 0us", "2s, 0us"}),
    [](const ::testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.name); });

TEST_F(ReceiveThreads, PingIsAnsweredAndTheLoopGoesOn) {
    ProxyOwner owner;
    auto thread = std::make_unique<NativeClientCtrlReceiveThread>(&owner, " (WebClCtrl)");
    ASSERT_TRUE(thread->addSocket(socket.get()));
    ASSERT_TRUE(thread->startThread(-1));
    // The pong must carry the ping's payload, and the ping is not counted as a data frame.
    server->sendPing("p1");
    WsFrame pong;
    ASSERT_TRUE(server->readFrame(pong));
    EXPECT_EQ(pong.opcode, WsFrame::PONG);
    EXPECT_EQ(pong.payload, "p1");
    server->sendText(R"({"type":2})");
    ASSERT_TRUE(owner.proxy.waitForEvents(1));
    EXPECT_EQ(messagesOf(owner.proxy.events()), (std::vector<std::string>{R"({"type":2})"}));
    EXPECT_EQ(thread->frameCount(), 1u);
}

struct EndCase {
    const char* name;
    bool video;
    void (*end)(zultest::WsPeerConnection&);
    const char* line; // written when the thread ends
    int level;
};

std::ostream& operator<<(std::ostream& os, const EndCase& c) {
    return os << c.name;
}

class ReceiveEnds : public ReceiveThreads, public ::testing::WithParamInterface<EndCase> {};

// However the connection ends, the owner learns of it twice: its state word
// becomes stopping, and it gets the end notice.
TEST_P(ReceiveEnds, OwnerStopsAndGetsTheEndNotice) {
    const EndCase& c = GetParam();
    ProxyOwner proxy;
    SessionOwner session(kScreen);
    std::unique_ptr<zul::NativeClientBaseReceiveThread> thread;
    zultest::RecordingProxy& owner = c.video ? session.session : proxy.proxy;
    if (c.video) {
        thread.reset(new NativeClientVideoReceiveThread(&session));
    } else {
        thread.reset(new NativeClientCtrlReceiveThread(&proxy, " (WebClCtrl)"));
    }
    ASSERT_TRUE(thread->addSocket(socket.get()));
    ASSERT_TRUE(thread->startThread(-1));
    server->sendText(R"({"type":1})");
    // One data frame goes first, so the end comes to a thread that is already reading.
    c.end(*server);

    ASSERT_TRUE(zultest::waitUntil([&] { return owner.count(kEndNotice) == 1; }));
    EXPECT_EQ(owner.getState(), zul::ZUL_THREAD_STOPPING);
    EXPECT_TRUE(zultest::waitUntil([&] { return !thread->isRunningState(); }));
    std::vector<RecordedEvent> events = owner.events();
    const RecordedEvent& notice = events.back();
    EXPECT_EQ(notice.screen, c.video ? kScreen : -1);
    EXPECT_EQ(notice.message, c.video ? "VideoReceiver failed" : "");
    const std::string line = thread->getThreadName() + c.line;
    EXPECT_TRUE(capture->channel().contains(line, c.level)) << capture->channel().dump();
    // A stop after the connection has ended posts no second notice.
    thread->stopThread();
    EXPECT_EQ(owner.count(kEndNotice), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiveEnds,
    ::testing::Values(EndCase{"CloseFrame", false, [](zultest::WsPeerConnection& p) { p.sendClose(1000); },
                              ": Control connection closed, (wSocket_", kDebug},
                      EndCase{"EmptyFrame", false, [](zultest::WsPeerConnection& p) { p.sendText(""); },
                              ": Control connection closed, (wSocket_", kDebug},
                      EndCase{"EndOfStream", false, [](zultest::WsPeerConnection& p) { p.closeTcp(); },
                              ": Control connection closed, (wSocket_", kDebug},
                      EndCase{"VideoCloseFrame", true,
                              [](zultest::WsPeerConnection& p) { p.sendClose(1001); },
                              ": Control connection closed, (wSocket_", kDebug},
                      EndCase{"ResetIsALibraryException", false,
                              [](zultest::WsPeerConnection& p) { p.resetTcp(); },
                              ": caught: exception on socket '", kError}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// With a receive time-out far beyond the test's deadline, a stop still
// returns at once; the owner asked for it, so it is not told to stop, but
// it still gets the end notice.
TEST_F(ReceiveThreads, StopWhileBlockedReturnsAtOnceWithTheEndNotice) {
    // In milliseconds; 600000 is logged as "600s, 0us".
    setReceiveTimeouts(600000, 600000);
    SessionOwner session(kScreen);
    auto thread = std::make_unique<NativeClientVideoReceiveThread>(&session);
    ASSERT_TRUE(thread->addSocket(socket.get()));
    ASSERT_TRUE(thread->startThread(-1));
    ASSERT_TRUE(capture->channel().waitFor("Setting receive timeout 600s, 0us"));
    // Run on its own thread, so a stop that blocks fails after 20 s instead of hanging the suite.
    auto stopped = std::async(std::launch::async, [&] { thread->stopThread(); });
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    std::vector<RecordedEvent> events = session.session.events();
    // The end notice is the only event, and the state stays running because the owner asked for
    // the stop itself. No close or exception line is written either.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, kEndNotice);
    EXPECT_EQ(session.session.getState(), zul::ZUL_THREAD_RUNNING);
    EXPECT_FALSE(capture->channel().contains("Control connection closed"));
    EXPECT_FALSE(capture->channel().contains("caught"));
}

// The decoder cannot tell that frames are missing, so a full queue must ask
// the server for a key frame: once per burst of drops, never blocking.
TEST_F(ReceiveThreads, DropsAskForOneKeyFramePerBurst) {
    SessionOwner session(kScreen);
    FakeDecoderQueue decoder;
    // With room for two frames, f1 and f2 are queued and f3 to f5 dropped: three "queue full"
    // lines but one key-frame request, sent to the proxy with screen 3.
    decoder.setLimit(2);
    session.setDecoder(&decoder);
    auto thread = std::make_unique<NativeClientVideoReceiveThread>(&session);
    ASSERT_TRUE(thread->addSocket(socket.get()));
    ASSERT_TRUE(thread->startThread(-1));

    for (const char* frame : {"f1", "f2", "f3", "f4", "f5"}) {
        server->sendBinary(frame);
    }
    ASSERT_TRUE(roundTrip());
    EXPECT_EQ(thread->droppedFrames(), 3u);
    EXPECT_EQ(decoder.takeFrames(), (std::vector<std::string>{"f1", "f2"}));
    std::vector<RecordedEvent> requests = session.proxy.events();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].type, kOutOfSync);
    EXPECT_EQ(requests[0].screen, kScreen);
    EXPECT_EQ(lines("Decoder queue full").size(), 3u);
    EXPECT_EQ(lines("asking for a key frame for screen 3").size(), 1u);

    // A frame gets through: the next drop starts a new burst.
    server->sendBinary("f6");
    ASSERT_TRUE(roundTrip());
    decoder.setLimit(1);
    server->sendBinary("f7");
    server->sendBinary("f8");
    ASSERT_TRUE(roundTrip());
    EXPECT_EQ(thread->droppedFrames(), 5u);
    EXPECT_EQ(decoder.takeFrames(), (std::vector<std::string>{"f6"}));
    EXPECT_EQ(session.proxy.count(kOutOfSync), 2u);
    EXPECT_EQ(session.session.getState(), zul::ZUL_THREAD_RUNNING);
    // Drops never post anything to the session itself.
    EXPECT_TRUE(session.session.events().empty());
}

TEST_F(ReceiveThreads, FramesWithoutADecoderAreDropped) {
    SessionOwner session(kScreen);
    FakeDecoderQueue decoder;
    auto thread = std::make_unique<NativeClientVideoReceiveThread>(&session);
    ASSERT_TRUE(thread->addSocket(socket.get()));
    ASSERT_TRUE(thread->startThread(-1));
    // With no decoder set, frames are discarded silently: they do not count as drops and ask for
    // no key frame.
    for (const char* frame : {"a", "b", "c"}) {
        server->sendBinary(frame);
    }
    ASSERT_TRUE(roundTrip());
    session.setDecoder(&decoder);
    server->sendBinary("d");
    ASSERT_TRUE(roundTrip());
    EXPECT_EQ(decoder.takeFrames(), (std::vector<std::string>{"d"}));
    EXPECT_EQ(thread->droppedFrames(), 0u);
    EXPECT_TRUE(session.proxy.events().empty());
}

TEST_F(ReceiveThreads, OneSocketPerThread) {
    ProxyOwner owner;
    auto thread = std::make_unique<NativeClientCtrlReceiveThread>(&owner, " (WebClCtrl)");
    // "unconnected" stands in until a socket is added.
    EXPECT_EQ(thread->peerAddress(), "unconnected");
    EXPECT_FALSE(thread->addSocket(nullptr));
    EXPECT_TRUE(capture->channel().contains("Session 1 (WebClCtrl): Socket not defined", kError));
    ASSERT_TRUE(thread->addSocket(socket.get()));
    EXPECT_EQ(thread->peerAddress(), peer.address());
    EXPECT_TRUE(capture->channel().contains("Session 1 (WebClCtrl): Added socket to " + peer.address() +
                                            " (" + socket->getName() + ")"));

    auto other = peer.connectPair("/other");
    ASSERT_TRUE(other.server);
    zul::ZulWebSocket second(other.client.release(), true, false, "c2");
    // A thread takes only one socket; the refusal names the socket it already holds.
    EXPECT_FALSE(thread->addSocket(&second));
    EXPECT_TRUE(capture->channel().contains(
        "Session 1 (WebClCtrl): Socket already there, (" + socket->getName() + ")", kError));

    ASSERT_TRUE(thread->startThread(-1));
    // Only the first socket is read: the frame sent on the refused socket never reaches the owner.
    other.server->sendText(R"({"type":9})");
    server->sendText(R"({"type":1})");
    ASSERT_TRUE(owner.proxy.waitForEvents(1));
    ASSERT_TRUE(roundTrip());
    EXPECT_EQ(messagesOf(owner.proxy.events()), (std::vector<std::string>{R"({"type":1})"}));
    thread.reset();
    // The refused socket was never handed to the thread, so the test closes it itself once the
    // thread is gone.
    second.close(true);
}

} // namespace
