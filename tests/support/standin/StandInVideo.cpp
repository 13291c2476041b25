// The stand-in's streamers, one per screen socket, with the tests' handles on them.
//
// Each sends solid-colour H.264 (live or a looped recording) at the
// configured frame rate, (re)started, resynchronised, resized, paused or fed
// garbage by the test.
#include "support/standin/StandInShared.h"

#include "common/net/ZulCSCom.h"
#include "common/net/ZulMessage.h"

namespace zultest {

// Runs until the server stops, the connection is aborted, or a send throws. The test changes
// counters in the shared screen under mutex and notifies. This loop compares each counter with its
// own handled copy, so several requests made between frames fold into one.
void StandInServer::Shared::stream(Poco::Net::WebSocket& socket,
                                   const std::shared_ptr<Connection>& connection, int screenIndex) {
    socket.setSendTimeout(Poco::Timespan(60, 0));
    // Starts at zero, so a start requested before the socket connected is acted on at once.
    // Key-frame and size counters are copied instead, so earlier requests for those are ignored.
    int handledStarts = 0;
    int handledKeyFrames = 0;
    int handledSizeChanges = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        Screen& screen = screens[screenIndex];
        // Registering the connection and notifying is what lets waitForVideoConnection return.
        screen.connection = connection;
        handledKeyFrames = screen.keyFrames;
        handledSizeChanges = screen.sizeChanges;
        changed.notify_all();
    }
    const int frameRate = options.frameRate;
    // For example, 25 fps gives 40000 µs. A rate of zero or below gives a zero period, and frames
    // then go out back to back.
    const auto period = std::chrono::microseconds(frameRate > 0 ? 1000000 / frameRate : 0);
    std::unique_ptr<SolidColourEncoder> encoder;
    const std::shared_ptr<const std::vector<std::string>> recorded =
        options.recordedUnits && !options.recordedUnits->empty() ? options.recordedUnits : nullptr;
    // Stays false until the first start. Until then the thread only waits for a start, a stop or
    // an abort.
    bool streaming = false;
    Clock::time_point due = Clock::now();
    for (;;) {
        std::string reason;
        int garbage = 0;
        int frameNumber = 0;
        int width = 0;
        int height = 0;
        {
            std::unique_lock<std::mutex> lock(mutex);
            Screen& screen = screens[screenIndex];
            auto ready = [&] {
                return stopping || connection->aborted.load() ||
                       (!screen.paused &&
                        (screen.starts != handledStarts || (streaming && Clock::now() >= due)));
            };
            // While streaming unpaused, the wait ends at the due time. Otherwise it lasts until a
            // notify makes ready true.
            if (streaming && !screen.paused) {
                changed.wait_until(lock, due, ready);
            } else {
                changed.wait(lock, ready);
            }
            if (stopping || connection->aborted.load()) {
                break;
            }
            // The wait can end at due without ready holding, or with the screen paused. Both cases
            // go round again.
            if (screen.paused || !(screen.starts != handledStarts || (streaming && Clock::now() >= due))) {
                continue;
            }
            // A start consumes the pending garbage count and makes the first frame due
            // immediately.
            if (screen.starts != handledStarts) {
                handledStarts = screen.starts;
                reason = "start";
                garbage = screen.garbage;
                screen.garbage = 0;
                streaming = true;
                due = Clock::now();
            }
            // Every changed counter is consumed, but only one reason is kept per frame, in the
            // order start, resync, size.
            if (screen.keyFrames != handledKeyFrames) {
                handledKeyFrames = screen.keyFrames;
                if (reason.empty()) {
                    reason = "resync";
                }
            }
            if (screen.sizeChanges != handledSizeChanges) {
                handledSizeChanges = screen.sizeChanges;
                if (reason.empty()) {
                    reason = "size";
                }
            }
            width = screen.width;
            height = screen.height;
            if (recorded && !reason.empty()) {
                const int pass = static_cast<int>(recorded->size());
                // Rounds nextFrame up to a multiple of the recording length, so the stream resumes
                // at unit 0. With 30 units, 31 becomes 60, while 60 and 0 stay as they are.
                screen.nextFrame = (screen.nextFrame + pass - 1) / pass * pass;
            }
            frameNumber = screen.nextFrame++;
        }
        try {
            // Each garbage frame is 64 to 1463 random bytes, sent before the real frame. Its
            // record has frame number -1.
            for (int i = 0; i < garbage; ++i) {
                // nextRandom takes mutex itself, so it must not be called while mutex is held.
                std::string bytes(64 + nextRandom() % 1400, '\0');
                for (char& c : bytes) {
                    c = static_cast<char>(nextRandom() & 0xff);
                }
                // Recorded first, so that a test holding the frame finds its record.
                record(screenIndex, SentVideoFrame{-1, false, false, "", width, height, bytes.size(), {}});
                socket.sendFrame(bytes.data(), static_cast<int>(bytes.size()),
                                 Poco::Net::WebSocket::FRAME_BINARY);
            }
            bool idr = false;
            std::string unit;
            if (recorded) {
                // Units cycle endlessly, and only unit 0 is reported as IDR.
                const size_t index = static_cast<size_t>(frameNumber) % recorded->size();
                unit = (*recorded)[index];
                idr = index == 0;
            } else {
                // The encoder is rebuilt on first use and whenever the screen size differs from
                // its own.
                if (!encoder || encoder->width() != width || encoder->height() != height) {
                    encoder.reset(new SolidColourEncoder(width, height, frameRate));
                }
                // A non-empty reason asks the encoder for a key frame.
                unit = encoder->encode(colourOf(frameNumber, screenIndex), !reason.empty(), idr);
            }
            // An empty unit is neither recorded nor sent, but due still advances.
            if (!unit.empty()) {
                const bool sps =
                    beginsWithSpsPps(reinterpret_cast<const unsigned char*>(unit.data()), unit.size());
                record(screenIndex,
                       SentVideoFrame{frameNumber, idr, sps, reason, width, height, unit.size(), {}});
                socket.sendFrame(unit.data(), static_cast<int>(unit.size()),
                                 Poco::Net::WebSocket::FRAME_BINARY);
            }
        } catch (const std::exception&) {
            break;
        }
        // Advancing from the previous due rather than from now makes a late loop catch up. With a
        // 40 ms period, a 100 ms stall is followed by two immediate sends.
        due += period;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Cleared only if no newer connection for this screen has replaced this one. Clearing it wakes
    // waitForVideoClosed through the notify in record or the next change.
    if (screens[screenIndex].connection == connection) {
        screens[screenIndex].connection.reset();
    }
}

unsigned StandInServer::Shared::nextRandom() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<unsigned>(generator());
}

// Like nextRandom, this locks mutex itself, so it is only called with the lock released. The
// notify wakes waitForSentFrames.
void StandInServer::Shared::record(int screenIndex, SentVideoFrame frame) {
    frame.sent = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    screens[screenIndex].sent.push_back(frame);
    changed.notify_all();
}

// Each call makes the stream restart with a fresh key frame. An out-of-range screen throws
// std::out_of_range from at(), as in the other per-screen calls.
void StandInServer::startStream(int screen) {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    ++m_shared->screens.at(static_cast<size_t>(screen)).starts;
    m_shared->changed.notify_all();
}

void StandInServer::requestKeyFrame(int screen) {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    ++m_shared->screens.at(static_cast<size_t>(screen)).keyFrames;
    m_shared->changed.notify_all();
}

// There is no notify; the count waits for the next start and replaces any count not yet used.
void StandInServer::injectGarbage(int screen, int frames) {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->screens.at(static_cast<size_t>(screen)).garbage = frames;
}

void StandInServer::changeSize(int screen, int width, int height) {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    Shared::Screen& s = m_shared->screens.at(static_cast<size_t>(screen));
    s.width = width;
    s.height = height;
    ++s.sizeChanges;
    m_shared->changed.notify_all();
}

// The connection is copied out under the lock and aborted outside it. The notify then takes the
// lock, so the stream cannot miss the wake-up between checking aborted and waiting.
void StandInServer::closeVideo(int screen) {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        connection = m_shared->screens.at(static_cast<size_t>(screen)).connection;
    }
    if (connection) {
        connection->abort();
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->changed.notify_all();
    }
}

// Due is not moved on resume, so after a pause the frames missed are sent back to back until the
// stream catches up.
void StandInServer::setVideoPaused(int screen, bool paused) {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->screens.at(static_cast<size_t>(screen)).paused = paused;
    m_shared->changed.notify_all();
}

bool StandInServer::waitForVideoConnection(int screen, std::chrono::milliseconds timeout) {
    return m_shared->waitFor(
        timeout, [&] { return m_shared->screens.at(static_cast<size_t>(screen)).connection != nullptr; });
}

bool StandInServer::waitForVideoClosed(int screen, std::chrono::milliseconds timeout) {
    return m_shared->waitFor(
        timeout, [&] { return m_shared->screens.at(static_cast<size_t>(screen)).connection == nullptr; });
}

// Returns a copy, which includes garbage records.
std::vector<SentVideoFrame> StandInServer::sentFrames(int screen) const {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->screens.at(static_cast<size_t>(screen)).sent;
}

// The count includes garbage frames.
bool StandInServer::waitForSentFrames(int screen, size_t count, std::chrono::milliseconds timeout) {
    return m_shared->waitFor(
        timeout, [&] { return m_shared->screens.at(static_cast<size_t>(screen)).sent.size() >= count; });
}

// The current screen size is reported as both the client size and the server size. A frame rate of
// zero or below is reported as 30.
std::string StandInServer::videoParamsMessage(int screen) const {
    int width = 0;
    int height = 0;
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        width = m_shared->screens.at(static_cast<size_t>(screen)).width;
        height = m_shared->screens.at(static_cast<size_t>(screen)).height;
    }
    zul::ZulMessage message(static_cast<unsigned>(zul::ZulCSCom::SVR_VS_PARAM));
    message.addField(zul::ZulCSCom::ZUL_MSG_SCREEN_ID, static_cast<long long>(screen));
    message.addField(zul::ZulCSCom::ZUL_SVR_VS_PARAM_WIDTH, static_cast<long long>(width));
    message.addField(zul::ZulCSCom::ZUL_SVR_VS_PARAM_HEIGHT, static_cast<long long>(height));
    message.addField(zul::ZulCSCom::ZUL_SVR_VS_PARAM_SERVER_WIDTH, static_cast<long long>(width));
    message.addField(zul::ZulCSCom::ZUL_SVR_VS_PARAM_SERVER_HEIGHT, static_cast<long long>(height));
    message.addField(zul::ZulCSCom::ZUL_SVR_VS_PARAM_FRAMERATE,
                     static_cast<long long>(m_options.frameRate > 0 ? m_options.frameRate : 30));
    message.addField(zul::ZulCSCom::ZUL_VCONF, std::string("0,0,8"));
    return message.toString();
}
} // namespace zultest
