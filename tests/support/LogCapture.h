// Captures the program logger's lines in memory so tests can look at them.
#pragma once

#include "common/core/ZulLogger.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Message.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace zultest {

struct CapturedLine {
    int priority;
    std::string text;
};

class CaptureChannel : public Poco::Channel {
public:
    void log(const Poco::Message& msg) override;

    std::vector<CapturedLine> lines();
    void clear();
    // Lines whose text contains needle (at any priority when priority is 0).
    size_t count(const std::string& needle, int priority = 0);
    // Their texts, in order.
    std::vector<std::string> matching(const std::string& needle, int priority = 0);
    bool contains(const std::string& needle, int priority = 0) { return count(needle, priority) > 0; }
    // Waits until a line containing needle arrives, or the deadline passes.
    bool waitFor(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::string dump();

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<CapturedLine> m_lines;
};

// Installs a capturing channel as the program logger ("ZUL") for the life of
// the object, at the given level, and takes it away again afterwards.
class ScopedLogCapture {
public:
    explicit ScopedLogCapture(int level = Poco::Message::PRIO_TRACE);
    ~ScopedLogCapture();
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    CaptureChannel& channel() { return *m_channel; }
    void setLevel(int level);
    int level() const;

private:
    Poco::AutoPtr<CaptureChannel> m_channel;
    zul::PocoLogger* m_previous;
    zul::PocoLogger m_handle;
};

} // namespace zultest
