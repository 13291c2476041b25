// The process-wide logging facade. Every subsystem writes its diagnostic
// lines through the static level calls and asks the guards before it builds
// a costly text. Nothing is written until the program logger is stored.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace Poco {
class Logger;
}

namespace zul {

class ConfigStringValue;
class ConfigShellStringValue;
class ConfigIntValue;

// A handle on a Poco logger; Poco's registry owns the logger itself.
struct PocoLogger {
    explicit PocoLogger(Poco::Logger* l = nullptr) : logger(l) {}
    Poco::Logger* logger;
};

// Priorities as Poco numbers them.
enum ZulLogPriority : int {
    ZUL_PRIO_NONE = 0,
    ZUL_PRIO_FATAL = 1,
    ZUL_PRIO_CRITICAL = 2,
    ZUL_PRIO_ERROR = 3,
    ZUL_PRIO_WARNING = 4,
    ZUL_PRIO_NOTICE = 5,
    ZUL_PRIO_INFORMATION = 6,
    ZUL_PRIO_DEBUG = 7,
    ZUL_PRIO_TRACE = 8
};

class ZulLogger {
public:
    // The program logger ("ZUL"); null until the logger's start-up stores it.
    static std::atomic<PocoLogger*> m_zulPocoLogger;

    // Component selection masks (see ZulCompToken). Rewritten at run time by
    // the settings' change callbacks while every thread reads them.
    static std::atomic<uint64_t> m_featureDebug;
    static std::atomic<uint64_t> m_featureTrace;

    // Level calls. They never throw: a full disk must not end a thread.
    static void trace(std::string text) noexcept;
    static void debug(std::string text) noexcept;
    static void information(std::string text) noexcept;
    static void notice(std::string text) noexcept;
    static void warning(std::string text) noexcept;
    static void error(std::string text) noexcept;
    static void critical(std::string text) noexcept;
    static void fatal(std::string text) noexcept;

    // The guard to ask before building a costly debug text: does the
    // program logger write debug lines? (ZUL_DEBUG asks it for one line.)
    static bool debugEnabled() noexcept { return debugOn(m_zulPocoLogger.load(std::memory_order_acquire)); }
    // The same for trace lines (ZUL_TRACE).
    static bool traceEnabled() noexcept { return traceOn(m_zulPocoLogger.load(std::memory_order_acquire)); }

    // Guards: does the given logger's level admit the level? False for null.
    static bool traceOn(PocoLogger* logger) noexcept;
    static bool debugOn(PocoLogger* logger) noexcept;
    static bool informationOn(PocoLogger* logger) noexcept;
    static bool noticeOn(PocoLogger* logger) noexcept;
    static bool warningOn(PocoLogger* logger) noexcept;
    static bool errorOn(PocoLogger* logger) noexcept;
    static bool criticalOn(PocoLogger* logger) noexcept;

    // Writes through the given logger; nothing for null.
    static void traceL(PocoLogger* logger, std::string text) noexcept;
    static void debugL(PocoLogger* logger, std::string text) noexcept;
    static void noticeL(PocoLogger* logger, std::string text) noexcept;
    static void informationL(PocoLogger* logger, std::string text) noexcept;
    static void warningL(PocoLogger* logger, std::string text) noexcept;
    static void errorL(PocoLogger* logger, std::string text) noexcept;
    static void criticalL(PocoLogger* logger, std::string text) noexcept;

    // A debug line; with force it is written even when the level is coarser.
    static void debugFL(std::string text, bool force) noexcept;

    // Folding of repeated debug texts.
    static void debugCompressed(std::string text) noexcept;
    static void flushRepeated() noexcept;

    // Component-tagged lines. A debug line tagged with mask is promoted to
    // information level when any of its components is selected in either
    // mask, prefixed by the names the debug mask selects; a trace line only
    // by the trace mask, prefixed by the names the trace mask selects.
    static bool debugTaggedOn(uint64_t mask) noexcept;
    static bool traceTaggedOn(uint64_t mask) noexcept;
    static void debugTagged(uint64_t mask, const std::string& text) noexcept;
    static void traceTagged(uint64_t mask, const std::string& text) noexcept;
    // The same rule for a line of any level but trace: promoted to
    // information level behind the names when a component is selected,
    // otherwise written at its own priority (a ZulLogPriority).
    static void logTagged(int priority, uint64_t mask, const std::string& text) noexcept;

    // ---- Start-up and settings -------------------------------------------
    // The five settings that shape the log file (level, line pattern, file
    // name, size in KiB, archive count); registered by the start-up.
    static ConfigStringValue m_logLevel;
    static ConfigStringValue m_logFormat;
    static ConfigShellStringValue m_applLogFile;
    static ConfigIntValue m_maxLogFileSize;
    static ConfigIntValue m_maxLogFileCount;

    // Registers the settings, builds the size-rotated log file (mode 0600)
    // and writes startMessage as its first line. A file that cannot be
    // opened is reported on standard error and the program runs on without
    // it: the result is false then only when logFileRequired is set. A
    // non-empty logFile replaces Client.LogFile. Runs on the start-up thread
    // before other threads log; it holds no logger lock while it registers.
    static bool initInstance(std::string startMessage, bool logFileRequired, std::string logFile);
    // Writes the first line; false (after taking the file out of the output)
    // when the file cannot be opened.
    static bool start(std::string message, bool logFileRequired);
    // A console output that initInstance later adds beside the file.
    static bool initConsoleInstance(std::string startMessage);
    static bool stop(std::string message);
    // Registers the settings, applies logFile and computes the file path.
    static bool processConfiguration(std::string logFile);
    // The change callback of Client.LogLevel.
    static bool reinitializeLogLevel(const std::string& key, const std::string& value, bool& first,
                                     bool& second);
    // Sets Client.LogLevel (quiet: without its change line) and gives the
    // program logger the setting's value; a refused name changes nothing.
    // Never throws.
    static void setLogLevel(std::string level, bool quiet);
    static std::string getLogLevel();
    // Sets Client.LogFile; an open log stays where it is.
    static void setLogFile(std::string name);
    // The log file's path as the start-up computed it.
    static std::string getLogFilePath();

    static void setForceBootLogFile() noexcept;
    static bool getForceBootLogFile() noexcept;
    static void setDisableStdOut() noexcept;
    static bool getDisableStdOut() noexcept;

private:
    static void write(PocoLogger* logger, int priority, const std::string& text) noexcept;
    static void writeLevel(int priority, std::string&& text) noexcept;
    static bool levelOn(PocoLogger* logger, int priority) noexcept;
};

// A new handle on the Poco logger of that name; the caller owns the handle.
PocoLogger* getPocoLogger(std::string name);
// Sets that logger's level by name; Poco's InvalidArgumentException for an
// unknown name.
void setLogLevel(PocoLogger* logger, std::string level);

} // namespace zul

// Writes one debug line through the program logger; the text expression is
// evaluated only when debug lines are written.
#define ZUL_DEBUG(text)                                                                                      \
    do {                                                                                                     \
        if (::zul::ZulLogger::debugEnabled()) {                                                              \
            ::zul::ZulLogger::debug(text);                                                                   \
        }                                                                                                    \
    } while (false)

// Writes one trace line through the program logger; the text expression is
// evaluated only when trace lines are written.
#define ZUL_TRACE(text)                                                                                      \
    do {                                                                                                     \
        if (::zul::ZulLogger::traceEnabled()) {                                                              \
            ::zul::ZulLogger::trace(text);                                                                   \
        }                                                                                                    \
    } while (false)

// Writes one debug line tagged with the components in mask (a ZulCompToken
// bit set), by debugTagged's rule: at information level behind the selected
// components' names when one of them is selected, else at debug level. The
// text expression is evaluated only when the line is written.
#define ZUL_DEBUG_TAGGED(mask, text)                                                                         \
    do {                                                                                                     \
        const uint64_t zulTaggedMask_ = (mask);                                                              \
        if (::zul::ZulLogger::debugTaggedOn(zulTaggedMask_)) {                                               \
            ::zul::ZulLogger::debugTagged(zulTaggedMask_, text);                                             \
        }                                                                                                    \
    } while (false)
