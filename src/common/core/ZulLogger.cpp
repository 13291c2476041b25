/*
 * Implements the logging facade on top of Poco. Each level call first flushes any folded repeat of
 * a debug text, then gives the line to the program logger's channel if that logger's level admits
 * it. The guards compare a Poco logger's level with a priority, so callers can skip building text.
 * Repeated debug texts are folded through shared state, an atomic count and a mutex-guarded
 * string, and are written with a repeat suffix when a different text arrives or a level call
 * flushes them. Tagged calls promote a line to information level, behind component names, when the
 * feature masks select any of its bits; every write swallows exceptions.
 */
#include "common/core/ZulLogger.h"

#include "common/core/ZulCompToken.h"

#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <mutex>

namespace zul {

// Null until start-up stores the program logger; until then levelOn refuses every priority, so the
// level calls write nothing.
std::atomic<PocoLogger*> ZulLogger::m_zulPocoLogger{nullptr};
// Both masks start at 0, so no tagged line is promoted until a settings callback stores a
// selection.
std::atomic<uint64_t> ZulLogger::m_featureDebug{0};
std::atomic<uint64_t> ZulLogger::m_featureTrace{0};

namespace {

// Set by setForceBootLogFile; nothing in the client reads it.
std::atomic<bool> s_forceBootLogFile{false};
// Only set and read by the accessors below; once set it stays set.
std::atomic<bool> s_disableStdOut{false};

// Folding state. The count is read by every level call, so it is atomic and
// tested first; the text is only touched under the mutex.
std::atomic<int> s_repeatCount{0};
std::mutex s_repeatMutex;
// Holds the folded text while s_repeatCount is nonzero; the count is how many times that text
// arrived in a row.
std::string s_repeatString;

} // namespace

// Poco ranks lower numbers as more severe, so a level admits every priority at or below it: with
// the level at information (6), debug (7) and trace (8) are refused while warning (4) passes.
bool ZulLogger::levelOn(PocoLogger* logger, int priority) noexcept {
    if (logger == nullptr || logger->logger == nullptr) {
        return false;
    }
    return logger->logger->getLevel() >= priority;
}

// Rechecks the level itself, so callers need not guard. It builds a Poco message carrying the
// logger's name and the priority and gives it straight to the logger's channel; a logger without a
// channel writes nothing.
void ZulLogger::write(PocoLogger* logger, int priority, const std::string& text) noexcept {
    try {
        if (!levelOn(logger, priority)) {
            return;
        }
        Poco::Channel::Ptr channel = logger->logger->getChannel();
        if (!channel) {
            return;
        }
        channel->log(
            Poco::Message(logger->logger->name(), text, static_cast<Poco::Message::Priority>(priority)));
    } catch (...) {
        // A log line that cannot be written is lost; the caller carries on.
    }
}

void ZulLogger::writeLevel(int priority, std::string&& text) noexcept {
    // The unlocked count test keeps the common case free of the mutex, and flushRepeated checks
    // again under it. Flushing first puts the folded text ahead of the new line, so the output
    // keeps arrival order.
    if (s_repeatCount.load(std::memory_order_acquire) != 0) {
        flushRepeated();
    }
    write(m_zulPocoLogger.load(std::memory_order_acquire), priority, text);
}

// The eight level calls differ only in priority; each goes through writeLevel and so flushes
// folded text first.
void ZulLogger::trace(std::string text) noexcept {
    writeLevel(ZUL_PRIO_TRACE, std::move(text));
}
void ZulLogger::debug(std::string text) noexcept {
    writeLevel(ZUL_PRIO_DEBUG, std::move(text));
}
void ZulLogger::information(std::string text) noexcept {
    writeLevel(ZUL_PRIO_INFORMATION, std::move(text));
}
void ZulLogger::notice(std::string text) noexcept {
    writeLevel(ZUL_PRIO_NOTICE, std::move(text));
}
void ZulLogger::warning(std::string text) noexcept {
    writeLevel(ZUL_PRIO_WARNING, std::move(text));
}
void ZulLogger::error(std::string text) noexcept {
    writeLevel(ZUL_PRIO_ERROR, std::move(text));
}
void ZulLogger::critical(std::string text) noexcept {
    writeLevel(ZUL_PRIO_CRITICAL, std::move(text));
}
void ZulLogger::fatal(std::string text) noexcept {
    writeLevel(ZUL_PRIO_FATAL, std::move(text));
}

bool ZulLogger::traceOn(PocoLogger* logger) noexcept {
    return levelOn(logger, ZUL_PRIO_TRACE);
}
bool ZulLogger::debugOn(PocoLogger* logger) noexcept {
    return levelOn(logger, ZUL_PRIO_DEBUG);
}
bool ZulLogger::informationOn(PocoLogger* logger) noexcept {
    return levelOn(logger, ZUL_PRIO_INFORMATION);
}
bool ZulLogger::noticeOn(PocoLogger* logger) noexcept {
    return levelOn(logger, ZUL_PRIO_NOTICE);
}
bool ZulLogger::warningOn(PocoLogger* logger) noexcept {
    return levelOn(logger, ZUL_PRIO_WARNING);
}
bool ZulLogger::errorOn(PocoLogger* logger) noexcept {
    return levelOn(logger, ZUL_PRIO_ERROR);
}
bool ZulLogger::criticalOn(PocoLogger* logger) noexcept {
    return levelOn(logger, ZUL_PRIO_CRITICAL);
}

// Unlike the level calls, these write through any logger and leave folded text pending.
void ZulLogger::traceL(PocoLogger* logger, std::string text) noexcept {
    write(logger, ZUL_PRIO_TRACE, text);
}
void ZulLogger::debugL(PocoLogger* logger, std::string text) noexcept {
    write(logger, ZUL_PRIO_DEBUG, text);
}
void ZulLogger::noticeL(PocoLogger* logger, std::string text) noexcept {
    write(logger, ZUL_PRIO_NOTICE, text);
}
void ZulLogger::informationL(PocoLogger* logger, std::string text) noexcept {
    write(logger, ZUL_PRIO_INFORMATION, text);
}
void ZulLogger::warningL(PocoLogger* logger, std::string text) noexcept {
    write(logger, ZUL_PRIO_WARNING, text);
}
void ZulLogger::errorL(PocoLogger* logger, std::string text) noexcept {
    write(logger, ZUL_PRIO_ERROR, text);
}
void ZulLogger::criticalL(PocoLogger* logger, std::string text) noexcept {
    write(logger, ZUL_PRIO_CRITICAL, text);
}

// Flushes folded text like the level calls. With the logger at information level and force set,
// the line still reaches the channel at debug priority; without force it is dropped.
void ZulLogger::debugFL(std::string text, bool force) noexcept {
    if (s_repeatCount.load(std::memory_order_acquire) != 0) {
        flushRepeated();
    }
    PocoLogger* logger = m_zulPocoLogger.load(std::memory_order_acquire);
    if (logger == nullptr || logger->logger == nullptr) {
        return;
    }
    if (debugOn(logger)) {
        write(logger, ZUL_PRIO_DEBUG, text);
        return;
    }
    if (!force) {
        return;
    }
    // Forced lines go straight to the channel: changing the shared level for
    // one line would race with other threads and with level changes.
    try {
        Poco::Channel::Ptr channel = logger->logger->getChannel();
        if (channel) {
            channel->log(Poco::Message(logger->logger->name(), text, Poco::Message::PRIO_DEBUG));
        }
    } catch (...) {
        // A log line that cannot be written is lost; the caller carries on.
    }
}

// Keeps one text pending and counts back-to-back repeats. Calls with A, A, A, B store A, raise the
// count to 3, then on B write "A (last message repeated 3 times)" and keep B pending with count 1.
// A text seen once is written without the suffix.
void ZulLogger::debugCompressed(std::string text) noexcept {
    try {
        std::string pending;
        int pendingCount = 0;
        {
            std::lock_guard<std::mutex> lock(s_repeatMutex);
            int count = s_repeatCount.load(std::memory_order_relaxed);
            if (count == 0) {
                s_repeatString = std::move(text);
                s_repeatCount.store(1, std::memory_order_release);
                return;
            }
            if (text == s_repeatString) {
                s_repeatCount.store(count + 1, std::memory_order_release);
                return;
            }
            // The swap and the new text happen in one locked step, so no thread sees a count
            // without its text. The write happens after the lock is released, so channel output
            // never runs under s_repeatMutex.
            pending.swap(s_repeatString);
            pendingCount = count;
            s_repeatString = std::move(text);
            s_repeatCount.store(1, std::memory_order_release);
        }
        if (pendingCount >= 2) {
            pending += " (last message repeated " + std::to_string(pendingCount) + " times)";
        }
        // Written at debug priority, so folded text is dropped when the level is coarser than
        // debug at the moment of the flush.
        write(m_zulPocoLogger.load(std::memory_order_acquire), ZUL_PRIO_DEBUG, pending);
    } catch (...) {
        // A log line that cannot be written is lost; the caller carries on.
    }
}

// Writes the pending text, with the repeat suffix when its count is 2 or more, and empties the
// state; nothing happens when the count is 0.
void ZulLogger::flushRepeated() noexcept {
    try {
        std::string line;
        int count = 0;
        {
            std::lock_guard<std::mutex> lock(s_repeatMutex);
            count = s_repeatCount.load(std::memory_order_relaxed);
            if (count == 0) {
                return;
            }
            line.swap(s_repeatString);
            // Resetting under the lock makes concurrent flushers see 0 and return, so each folded
            // text is written once.
            s_repeatCount.store(0, std::memory_order_release);
        }
        if (count >= 2) {
            line += " (last message repeated " + std::to_string(count) + " times)";
        }
        write(m_zulPocoLogger.load(std::memory_order_acquire), ZUL_PRIO_DEBUG, line);
    } catch (...) {
        // A log line that cannot be written is lost; the caller carries on.
    }
}

// A selected component means the line will be promoted, so the guard asks about information level;
// otherwise it is the plain debug guard.
bool ZulLogger::debugTaggedOn(uint64_t mask) noexcept {
    if (((m_featureDebug.load(std::memory_order_relaxed) | m_featureTrace.load(std::memory_order_relaxed)) &
         mask) != 0) {
        return informationOn(m_zulPocoLogger.load(std::memory_order_acquire));
    }
    return debugEnabled();
}

// Only the trace mask promotes a trace line; with it selected the information level decides, else
// the trace level does.
bool ZulLogger::traceTaggedOn(uint64_t mask) noexcept {
    if ((m_featureTrace.load(std::memory_order_relaxed) & mask) != 0) {
        return informationOn(m_zulPocoLogger.load(std::memory_order_acquire));
    }
    return traceOn(m_zulPocoLogger.load(std::memory_order_acquire));
}

void ZulLogger::debugTagged(uint64_t mask, const std::string& text) noexcept {
    logTagged(ZUL_PRIO_DEBUG, mask, text);
}

// The promoted path goes through information(), which flushes folded text before writing.
void ZulLogger::logTagged(int priority, uint64_t mask, const std::string& text) noexcept {
    try {
        if (((m_featureDebug.load(std::memory_order_relaxed) |
              m_featureTrace.load(std::memory_order_relaxed)) &
             mask) != 0) {
            // The names come from the debug mask even when only the trace
            // mask promoted the line.
            information(ZulCompToken::lookupNames(mask, false) + ":" + text);
        } else {
            // Checked here as well as in write, so a refused line neither copies text for
            // writeLevel nor flushes folded text.
            PocoLogger* logger = m_zulPocoLogger.load(std::memory_order_acquire);
            if (levelOn(logger, priority)) {
                writeLevel(priority, std::string(text));
            }
        }
    } catch (...) {
        // A log line that cannot be written is lost; the caller carries on.
    }
}

// Mirrors logTagged for trace lines: names are looked up with true, and only the trace mask
// promotes.
void ZulLogger::traceTagged(uint64_t mask, const std::string& text) noexcept {
    try {
        if ((m_featureTrace.load(std::memory_order_relaxed) & mask) != 0) {
            information(ZulCompToken::lookupNames(mask, true) + ":" + text);
        } else if (traceOn(m_zulPocoLogger.load(std::memory_order_acquire))) {
            trace(text);
        }
    } catch (...) {
        // A log line that cannot be written is lost; the caller carries on.
    }
}

void ZulLogger::setForceBootLogFile() noexcept {
    s_forceBootLogFile = true;
}
bool ZulLogger::getForceBootLogFile() noexcept {
    return s_forceBootLogFile;
}
void ZulLogger::setDisableStdOut() noexcept {
    s_disableStdOut = true;
}
bool ZulLogger::getDisableStdOut() noexcept {
    return s_disableStdOut;
}

// Poco::Logger::get returns the named logger and creates it if needed. Each call allocates a new
// handle that the caller must delete, while the logger itself stays Poco's.
PocoLogger* getPocoLogger(std::string name) {
    return new PocoLogger(&Poco::Logger::get(name));
}

// A null handle, or a handle without a logger, is ignored.
void setLogLevel(PocoLogger* logger, std::string level) {
    if (logger != nullptr && logger->logger != nullptr) {
        logger->logger->setLevel(level);
    }
}

} // namespace zul
