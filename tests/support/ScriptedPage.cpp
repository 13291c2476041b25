/*
 * Plays a page on the bridge's WebSocket: one reader thread receives frames into a list guarded by
 * m_mutex, while test threads send frames and inspect or wait on that list through m_cond.
 * stopReading holds the reader between frames so that the socket's receive buffer fills, which
 * unreadBytes measures, and resumeReading lets it go on. Teardown runs close, which wakes a held
 * or blocked reader, then joins the reader before the socket is closed.
 */
#include "support/ScriptedPage.h"

#include "support/BridgePage.h"

#include <Poco/JSON/Parser.h>
#include <Poco/Net/NetException.h>

#include <sys/ioctl.h>

namespace zultest {

namespace {

// -1 when the text is not a JSON object or has no type.
int typeOf(const std::string& text, Poco::JSON::Object::Ptr* object = nullptr) {
    try {
        auto parsed = Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
        if (object != nullptr) {
            *object = parsed;
        }
        return parsed->optValue<int>("type", -1);
    } catch (const Poco::Exception&) {
        return -1;
    }
}

} // namespace

ScriptedPage::ScriptedPage(uint16_t bridgePort, const std::string& path)
    : m_socket(openBridgeSocket(bridgePort, path, std::chrono::minutes(2))) {
    m_reader = std::thread([this] { read(); });
}

ScriptedPage::~ScriptedPage() {
    close();
    // The reader uses the socket, so it is joined before the socket closes.
    if (m_reader.joinable()) {
        m_reader.join();
    }
    try {
        m_socket->close();
    } catch (const Poco::Exception&) {
    }
}

void ScriptedPage::read() {
    // One buffer is reused for every frame.
    std::vector<char> buffer(1 << 20);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // A paused reader waits here between frames, so stopReading takes effect after the
            // frame being received.
            m_cond.wait(lock, [&] { return !m_paused || m_stopping; });
            if (m_stopping) {
                break;
            }
        }
        int flags = 0;
        int length = 0;
        try {
            // A failed receive ends the reader just like a closed connection.
            length = m_socket->receiveFrame(buffer.data(), static_cast<int>(buffer.size()), flags);
        } catch (const Poco::Exception&) {
            length = 0;
        }
        int opcode = flags & Poco::Net::WebSocket::FRAME_OP_BITMASK;
        if (length <= 0 || opcode == Poco::Net::WebSocket::FRAME_OP_CLOSE) {
            break;
        }
        // Only text frames are kept; frames of any other opcode are passed over.
        if (opcode == Poco::Net::WebSocket::FRAME_OP_TEXT) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_frames.emplace_back(buffer.data(), static_cast<size_t>(length));
            m_cond.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_closed is set however the reader ended, including a stop while paused, and wakes
    // waitForClosed.
    m_closed = true;
    m_cond.notify_all();
}

bool ScriptedPage::send(const std::string& text) {
    try {
        // True only when the whole text went out in one frame.
        return m_socket->sendFrame(text.data(), static_cast<int>(text.size())) ==
               static_cast<int>(text.size());
    } catch (const Poco::Exception&) {
        return false;
    }
}

std::vector<std::string> ScriptedPage::received() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A copy, so the caller reads it without the lock.
    return m_frames;
}

Poco::JSON::Object::Ptr ScriptedPage::waitForType(int type, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    Poco::JSON::Object::Ptr found;
    // Each wake rescans every frame and returns the first of the type; found is cleared on a miss,
    // so a timeout returns null.
    m_cond.wait_for(lock, timeout, [&] {
        for (const std::string& frame : m_frames) {
            if (typeOf(frame, &found) == type) {
                return true;
            }
        }
        found = nullptr;
        return false;
    });
    return found;
}

size_t ScriptedPage::count(int type) {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const std::string& frame : m_frames) {
        // Frames that are not JSON objects count as type -1.
        n += typeOf(frame) == type ? 1 : 0;
    }
    return n;
}

bool ScriptedPage::waitForClosed(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, timeout, [&] { return m_closed; });
}

void ScriptedPage::stopReading() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // No notify is needed: the reader checks the flag before its next receive.
    m_paused = true;
}

void ScriptedPage::resumeReading() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_paused = false;
    m_cond.notify_all();
}

int ScriptedPage::unreadBytes() {
    int unread = 0;
    // FIONREAD gives the bytes the system has received but the reader has not taken; -1 when the
    // call fails.
    if (::ioctl(m_socket->impl()->sockfd(), FIONREAD, &unread) != 0) {
        return -1;
    }
    return unread;
}

void ScriptedPage::close() {
    {
        // A reader that does not read stops waiting.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only a paused reader needs m_stopping; a reader blocked in receiveFrame is woken by the
        // shutdowns below.
        if (m_paused) {
            m_stopping = true;
            m_cond.notify_all();
        }
    }
    try {
        // The closing handshake, as a browser sends it when the page goes.
        m_socket->shutdown();
    } catch (const Poco::Exception&) {
    }
    try {
        // Wakes the reader at once, whatever the native side does; the
        // descriptor itself is closed only after the reader has ended.
        static_cast<Poco::Net::StreamSocket&>(*m_socket).shutdown();
    } catch (const Poco::Exception&) {
    }
}

} // namespace zultest
