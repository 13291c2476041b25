/*
 * Collects the program logger's messages in memory for tests. ScopedLogCapture points the "ZUL"
 * Poco logger at a CaptureChannel and swaps the process-wide logger handle for its own. The
 * channel stores each message's priority and text under a mutex and wakes the waiters whenever one
 * arrives.
 */
#include "support/LogCapture.h"

#include <Poco/Logger.h>

namespace zultest {

void CaptureChannel::log(const Poco::Message& msg) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back({static_cast<int>(msg.getPriority()), msg.getText()});
    }
    // Notified after the lock is released, so a woken waitFor can take the mutex at once.
    m_cond.notify_all();
}

std::vector<CapturedLine> CaptureChannel::lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

void CaptureChannel::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

size_t CaptureChannel::count(const std::string& needle, int priority) {
    return matching(needle, priority).size();
}

std::vector<std::string> CaptureChannel::matching(const std::string& needle, int priority) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> texts;
    for (const auto& l : m_lines) {
        if (l.text.find(needle) != std::string::npos && (priority == 0 || l.priority == priority)) {
            texts.push_back(l.text);
        }
    }
    return texts;
}

bool CaptureChannel::waitFor(const std::string& needle, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate scans every stored line, including those logged before the call, so it returns
    // at once when a match is already there; clear() first makes it wait for a new line.
    return m_cond.wait_for(lock, timeout, [&] {
        for (const auto& l : m_lines) {
            if (l.text.find(needle) != std::string::npos) {
                return true;
            }
        }
        return false;
    });
}

std::string CaptureChannel::dump() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string out;
    for (const auto& l : m_lines) {
        out += std::to_string(l.priority) + " " + l.text + "\n";
    }
    return out;
}

ScopedLogCapture::ScopedLogCapture(int level) : m_channel(new CaptureChannel) {
    Poco::Logger& logger = Poco::Logger::get("ZUL");
    logger.setChannel(m_channel);
    logger.setLevel(level);
    m_handle.logger = &logger;
    // The previous handle is kept for the destructor to put back.
    m_previous = zul::ZulLogger::m_zulPocoLogger.exchange(&m_handle);
}

ScopedLogCapture::~ScopedLogCapture() {
    // The global pointer is set back before the channel is detached, so it no longer points at
    // m_handle, which ends with this object.
    zul::ZulLogger::m_zulPocoLogger.store(m_previous);
    Poco::Logger& logger = Poco::Logger::get("ZUL");
    logger.setChannel(nullptr);
}

void ScopedLogCapture::setLevel(int level) {
    m_handle.logger->setLevel(level);
}

int ScopedLogCapture::level() const {
    return m_handle.logger->getLevel();
}

} // namespace zultest
