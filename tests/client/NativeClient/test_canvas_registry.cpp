// The canvas registry: canvases by screen index, lent to one reader at a
// time, with readers that wait for a registration.
#include "client/NativeClient/NativeClient.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

using zul::NativeClient;
using zul::ZulCanvas;

namespace {

class IndexCanvas : public ZulCanvas {
public:
    IndexCanvas(int index, std::atomic<int>* deleted = nullptr) : ZulCanvas(64, 64), m_deleted(deleted) {
        setScreenIdx(index);
    }
    ~IndexCanvas() override {
        if (m_deleted != nullptr) {
            ++*m_deleted;
        }
    }
    bool supports(zul::ZulColorFormat format) override { return format == zul::ZUL_CF_RGB24; }
    void clearScreen() override {}
    void refreshScreen() override {}
    void deleteObject() override {}
    void setRenderingInactive() override {}

private:
    std::atomic<int>* m_deleted;
};

bool registered(int index) {
    zul::ZulScopedLock lock(&NativeClient::m_canvasListMutex);
    return NativeClient::m_canvasList.count(index) != 0;
}

// A reader on another thread that waits for index to be registered.
std::future<ZulCanvas*> startReader(int index) {
    return std::async(std::launch::async, [index] { return NativeClient::getCanvas(index, true); });
}

// The template entry exists once the reader waits on it.
bool readerWaits(int index) {
    return zultest::waitUntil([index] { return registered(index); });
}

// Readers that must be woken wait far longer than any test needs (a minute),
// so that a slow machine never turns a wake-up into a time-out.
class CanvasRegistryWithReader : public ::testing::Test {
protected:
    void SetUp() override { NativeClient::setCanvasWaitMs(60000); }
};

TEST(CanvasRegistry, LendsARegisteredCanvasOnce) {
    zultest::ScopedLogCapture capture;
    IndexCanvas canvas(2);
    ASSERT_TRUE(NativeClient::addCanvas(&canvas));
    EXPECT_TRUE(capture.channel().contains("NativeClient: Added canvas 2"));
    EXPECT_EQ(NativeClient::getCanvas(2, true), &canvas);
    EXPECT_FALSE(registered(2));
    EXPECT_EQ(NativeClient::getCanvas(2, false), nullptr);
    EXPECT_TRUE(capture.channel().contains("NativeClient: Returned canvas 2"));
}

TEST(CanvasRegistry, RefusesNullDuplicatesAndTakenIndices) {
    zultest::ScopedLogCapture capture;
    IndexCanvas first(0);
    IndexCanvas second(0);
    EXPECT_FALSE(NativeClient::addCanvas(nullptr));
    EXPECT_TRUE(capture.channel().contains("NativeClient: Canvas is NULL", Poco::Message::PRIO_ERROR));
    ASSERT_TRUE(NativeClient::addCanvas(&first));
    EXPECT_FALSE(NativeClient::addCanvas(&first));
    EXPECT_TRUE(
        capture.channel().contains("NativeClient: Trying to add canvas 0 twice", Poco::Message::PRIO_ERROR));
    EXPECT_FALSE(NativeClient::addCanvas(&second));
    EXPECT_TRUE(
        capture.channel().contains("NativeClient: Add canvas 0 with existing id", Poco::Message::PRIO_ERROR));
    EXPECT_EQ(NativeClient::getCanvas(0, false), &first);
}

TEST_F(CanvasRegistryWithReader, WakesAWaitingReader) {
    IndexCanvas canvas(1);
    std::future<ZulCanvas*> reader = startReader(1);
    ASSERT_TRUE(readerWaits(1));
    ASSERT_TRUE(NativeClient::addCanvas(&canvas));
    ASSERT_EQ(reader.wait_for(zultest::kHangGuard), std::future_status::ready);
    EXPECT_EQ(reader.get(), &canvas);
    EXPECT_FALSE(registered(1));
}

// A reader that timed out leaves nothing behind: a later registration is
// an ordinary one, taken at once by the next reader.
TEST(CanvasRegistry, TimedOutReaderLeavesNoTemplate) {
    zultest::ScopedLogCapture capture;
    EXPECT_EQ(NativeClient::canvasWaitMs(), 10000) << "the product's wait";
    NativeClient::setCanvasWaitMs(20);
    EXPECT_EQ(NativeClient::getCanvas(3, true), nullptr);
    EXPECT_TRUE(capture.channel().contains("NativeClient: Timed out during retrieval of canvas 3",
                                           Poco::Message::PRIO_CRITICAL));
    EXPECT_FALSE(registered(3));
    EXPECT_FALSE(NativeClient::removeCanvas(3));
    IndexCanvas canvas(3);
    ASSERT_TRUE(NativeClient::addCanvas(&canvas));
    EXPECT_EQ(NativeClient::getCanvas(3, true), &canvas);
}

TEST_F(CanvasRegistryWithReader, RelabelHandsTheMainCanvasToAWaitingDecoder) {
    IndexCanvas main(-1);
    ASSERT_TRUE(NativeClient::addCanvas(&main));
    std::future<ZulCanvas*> reader = startReader(0);
    ASSERT_TRUE(readerWaits(0));
    ASSERT_TRUE(NativeClient::relabelCanvas(-1, 0));
    ASSERT_EQ(reader.wait_for(zultest::kHangGuard), std::future_status::ready);
    EXPECT_EQ(reader.get(), &main);
    EXPECT_EQ(main.screenIdx, 0);
    EXPECT_FALSE(registered(-1));
}

// A relabel onto an index that holds another canvas fails, and the canvas
// stays where it was instead of falling out of the registry.
TEST(CanvasRegistry, FailedRelabelKeepsTheCanvas) {
    zultest::ScopedLogCapture capture;
    IndexCanvas main(-1);
    IndexCanvas screen(0);
    ASSERT_TRUE(NativeClient::addCanvas(&main));
    ASSERT_TRUE(NativeClient::addCanvas(&screen));
    EXPECT_FALSE(NativeClient::relabelCanvas(-1, 0));
    EXPECT_EQ(main.screenIdx, -1);
    EXPECT_EQ(NativeClient::getCanvas(-1, false), &main);
    EXPECT_EQ(NativeClient::getCanvas(0, false), &screen);

    EXPECT_FALSE(NativeClient::relabelCanvas(7, 8));
    EXPECT_TRUE(capture.channel().contains("NativeClient: Can't find canvas to relabel 7"));
}

TEST_F(CanvasRegistryWithReader, RemovalDeletesOrHandsTheReaderNull) {
    std::atomic<int> deleted{0};
    ASSERT_TRUE(NativeClient::addCanvas(new IndexCanvas(5, &deleted)));
    EXPECT_TRUE(NativeClient::removeCanvas(5));
    EXPECT_EQ(deleted, 1);
    EXPECT_FALSE(registered(5));
    EXPECT_FALSE(NativeClient::removeCanvas(5));

    std::future<ZulCanvas*> reader = startReader(6);
    ASSERT_TRUE(readerWaits(6));
    EXPECT_TRUE(NativeClient::removeCanvas(6));
    ASSERT_EQ(reader.wait_for(zultest::kHangGuard), std::future_status::ready);
    EXPECT_EQ(reader.get(), nullptr);
    EXPECT_FALSE(registered(6));
}

} // namespace
