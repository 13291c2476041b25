// The largest frame a receive thread takes and the largest message the
// sender sends, over real loopback WebSockets. Apart from the thread tests:
// moving 32 MiB frames is slow under the thread checker, and these cases are
// about sizes, not about threads.
#include "client/NativeClient/NativeClientReceiveThreads.h"
#include "client/NativeClient/NativeClientSender.h"
#include "client/NativeClient/SocketThreadTestSupport.h"
#include "support/ProcessHelpers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using zul::NativeClientVideoReceiveThread;
using zultest::FakeDecoderQueue;
using zultest::RecordedEvent;
using zultest::SessionOwner;
using zultest::WsFrame;

namespace {

constexpr int kError = 3;
constexpr int kScreen = 3;
constexpr int kEndNotice = 8;
constexpr int kLargest = zul::NativeClientBaseReceiveThread::kMaxFrameLength;
static_assert(kLargest == zul::NativeClientSenderThread::kMaxMessageLength, "one frame size limit");

class ReceiveFrameLimits : public zultest::LoopbackSocketTest {};
class SenderFrameLimits : public zultest::SenderTest {};

TEST_F(ReceiveFrameLimits, LargestFrameIsHandedOverWholeAndOneByteMoreEndsTheThread) {
    SessionOwner session(kScreen);
    FakeDecoderQueue decoder;
    session.setDecoder(&decoder);
    auto thread = std::make_unique<NativeClientVideoReceiveThread>(&session);
    ASSERT_TRUE(thread->addSocket(socket.get()));
    ASSERT_TRUE(thread->startThread(-1));

    std::string largest(kLargest, '\0');
    for (size_t i = 0; i < largest.size(); i += 4093) {
        largest[i] = static_cast<char>('a' + i % 26);
    }
    server->sendBinary(largest);
    ASSERT_TRUE(zultest::waitUntil([&] { return decoder.queueSize() == 1; }, 60s));
    std::vector<std::string> frames = decoder.takeFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0] == largest) << "the frame came back changed";

    server->sendBinary(largest + "x");
    ASSERT_TRUE(session.session.waitForEvents(1, 60s));
    EXPECT_EQ(session.session.getState(), zul::ZUL_THREAD_STOPPING);
    std::vector<RecordedEvent> events = session.session.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, kEndNotice);
    EXPECT_EQ(events[0].screen, kScreen);
    EXPECT_EQ(events[0].message, "VideoReceiver failed");
    EXPECT_TRUE(decoder.takeFrames().empty());
    EXPECT_TRUE(zultest::waitUntil([&] { return !thread->isRunningState(); }));
}

// A message longer than a frame may be would reach the server cut, as
// broken JSON: it is refused, and the sender goes on.
TEST_F(SenderFrameLimits, OversizeMessageIsRefusedAndTheNextOnesGoOut) {
    startSender();
    queue(std::string(kLargest + 1, 'a'), "Too big");
    queue(std::string(kLargest, 'b'), "Largest", false);
    queue("{}", "Small", false);
    WsFrame frame;
    ASSERT_TRUE(server->readFrame(frame, 60s));
    EXPECT_EQ(frame.payload.size(), static_cast<size_t>(kLargest));
    EXPECT_EQ(frame.payload.find_first_not_of('b'), std::string::npos);
    ASSERT_TRUE(server->readFrame(frame));
    EXPECT_EQ(frame.payload, "{}");
    EXPECT_EQ(lines("Not sending", kError),
              (std::vector<std::string>{
                  "Session 1 (Send): Not sending \"Too big\", its 33554433 bytes are more than a message may "
                  "have (33554432)"}));
    EXPECT_TRUE(owner.events().empty());
    EXPECT_TRUE(sender->isRunningState());
}

} // namespace
