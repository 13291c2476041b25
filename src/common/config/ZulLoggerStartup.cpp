// The logger's start-up: its settings, the log file and the level changes.
#include "common/config/ConfigValues.h"
#include "common/config/ZulBaseRunConfig.h"
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/system/ZulFileAccess.h"

#include <Poco/AutoPtr.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/Exception.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/PatternFormatter.h>
#include <Poco/SplitterChannel.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <mutex>

namespace zul {

namespace {

const std::list<std::string> kLogLevels = {"trace", "debug",    "information", "notice", "warning",
                                           "error", "critical", "fatal",       "none"};

const char* const kDefaultPattern = "%Y-%m-%d %H:%M:%S.%i:%q%q:(%I):%t";

// Opens the file at path without following a link and makes it private;
// creates it with mode 0600 when it is missing. Throws when it cannot.
void makePrivateLogFile(const std::string& path) {
    std::string modeText;
    int fd = zulOpenFd(path, OPEN_APPEND, modeText, true, false, false);
    if (fd < 0) {
        int err = errno;
        throw Poco::OpenFileException(path, std::strerror(err));
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) {
        fchmod(fd, 0600);
    }
    close(fd);
}

// A file channel whose files are private to the user: the file is made (or
// made private) before the channel opens it, and the fresh file a rotation
// leaves behind is made private at once. The log directories the client
// creates are 0700, so nobody else can reach a file in the moment between
// its creation by the rotation and the chmod.
class PrivateFileChannel : public Poco::FileChannel {
public:
    void open() override {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (!m_prepared) {
            // A failed open logs an error, which comes back here through the
            // program logger: refuse that line instead of recursing.
            if (m_preparing) {
                throw Poco::OpenFileException(getProperty(PROP_PATH));
            }
            m_preparing = true;
            try {
                makePrivateLogFile(getProperty(PROP_PATH));
            } catch (...) {
                m_preparing = false;
                throw;
            }
            m_preparing = false;
            m_prepared = true;
        }
        Poco::FileChannel::open();
    }

    void close() override {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        Poco::FileChannel::close();
        m_prepared = false;
    }

    void log(const Poco::Message& msg) override {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        Poco::UInt64 before = size();
        Poco::FileChannel::log(msg);
        if (size() < before) {
            try {
                m_preparing = true;
                makePrivateLogFile(getProperty(PROP_PATH));
                m_preparing = false;
            } catch (const Poco::Exception&) {
                m_preparing = false;
                // The line is written; the next rotation tries again.
            }
        }
    }

protected:
    ~PrivateFileChannel() override = default;

private:
    // open() is called again from inside log(): the mutex is recursive.
    std::recursive_mutex m_mutex;
    bool m_prepared = false;
    bool m_preparing = false;
};

// The output; built and changed on the start-up thread only.
std::string s_logFilePath;
Poco::AutoPtr<PrivateFileChannel> s_fileChannel;
Poco::AutoPtr<Poco::FormattingChannel> s_fileOutput;
Poco::AutoPtr<Poco::ConsoleChannel> s_consoleChannel;
Poco::AutoPtr<Poco::SplitterChannel> s_splitterChannel;

// Stores the handle on the program logger; a handle stored before is kept
// alive (another thread may still hold it) and never freed.
void storeProgramLogger() {
    ZulLogger::m_zulPocoLogger.store(new PocoLogger(&Poco::Logger::get("ZUL")), std::memory_order_release);
}

// Gives the program logger the level the setting holds.
void applyLevelSetting() {
    PocoLogger* logger = ZulLogger::m_zulPocoLogger.load(std::memory_order_acquire);
    if (logger == nullptr || logger->logger == nullptr) {
        return;
    }
    try {
        logger->logger->setLevel(ZulLogger::m_logLevel.value());
    } catch (const Poco::Exception& e) {
        // Cannot happen for the accepted names; the level stays.
        ZulLogger::error("Can't set the log level '" + ZulLogger::m_logLevel.value() +
                         "': " + e.displayText());
    }
}

bool takesPathUnchanged(const std::string& text) {
    return !text.empty() &&
           (text[0] == '.' || text[0] == '/' || text[0] == '\\' || text.find(':') != std::string::npos);
}

} // namespace

ConfigStringValue ZulLogger::m_logLevel("Client.LogLevel", "information", kLogLevels, 2, ZUL_COMP_OTHER);
ConfigStringValue ZulLogger::m_logFormat("Client.LogFormat", kDefaultPattern, {}, 6, ZUL_COMP_OTHER);
ConfigShellStringValue ZulLogger::m_applLogFile("Client.LogFile", "orvale-client.log", 2, ZUL_COMP_OTHER);
ConfigIntValue ZulLogger::m_maxLogFileSize("Client.LogFileSize", 32368, 16384, 33554432, 2, ZUL_COMP_OTHER);
ConfigIntValue ZulLogger::m_maxLogFileCount("Client.LogFileNumber", 4, 1, 32, 6, ZUL_COMP_OTHER);

bool ZulLogger::processConfiguration(std::string logFile) {
    ensureRegistered(m_logLevel, 1, &ZulLogger::reinitializeLogLevel);
    ensureRegistered(m_logFormat, 2);
    ensureRegistered(m_maxLogFileSize, 2);
    ensureRegistered(m_maxLogFileCount, 2);
    ensureRegistered(m_applLogFile, 2);
    if (!logFile.empty()) {
        m_applLogFile.setAndValidate(logFile);
    }
    // A name that starts with ".", "/" or "\\" or holds a ":" is a path of
    // its own (a relative one counts from the working directory); any other
    // name lies in the log directory. The test looks at the name both as the
    // user wrote it (after the references are replaced: "./x.log") and as a
    // cleaned path ("~/x.log" is absolute). The ":" rule comes from systems
    // where it marks a drive; it is kept so that existing files mean the
    // same everywhere.
    std::string written = ZulBaseRunConfig::expandEnvironmentString(m_applLogFile.configValue());
    std::string cleaned = m_applLogFile.value();
    if (takesPathUnchanged(written) || takesPathUnchanged(cleaned)) {
        s_logFilePath = cleaned;
    } else {
        s_logFilePath = ZulBaseRunConfig::logPath() + cleaned;
    }
    return true;
}

bool ZulLogger::initInstance(std::string startMessage, bool logFileRequired, std::string logFile) {
    processConfiguration(logFile);

    if (!ZulBaseRunConfig::runInServiceMode() && !ZulBaseRunConfig::startedByService() &&
        !getDisableStdOut()) {
        // Never taken in this client (it is never started by a service).
        // Standard error is pointed at /dev/null rather than closed, so that
        // no file or socket opened later can become descriptor 2.
        s_consoleChannel = new Poco::ConsoleChannel(std::cout);
        int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devNull >= 0) {
            dup2(devNull, STDERR_FILENO);
            ::close(devNull);
        }
    }

    if (s_fileChannel) {
        s_fileChannel->close();
    }
    s_fileChannel = new PrivateFileChannel;
    s_fileChannel->setProperty(Poco::FileChannel::PROP_PATH, s_logFilePath);
    s_fileChannel->setProperty(Poco::FileChannel::PROP_ROTATION,
                               std::to_string(m_maxLogFileSize.get()) + " K");
    s_fileChannel->setProperty(Poco::FileChannel::PROP_ARCHIVE, "timestamp");
    s_fileChannel->setProperty(Poco::FileChannel::PROP_PURGECOUNT, std::to_string(m_maxLogFileCount.get()));

    Poco::AutoPtr<Poco::PatternFormatter> formatter(new Poco::PatternFormatter(m_logFormat.value()));
    formatter->setProperty("times", "local");
    s_fileOutput = new Poco::FormattingChannel(formatter, s_fileChannel);

    Poco::Channel::Ptr output;
    if (s_consoleChannel) {
        s_splitterChannel = new Poco::SplitterChannel;
        s_splitterChannel->addChannel(s_fileOutput);
        Poco::AutoPtr<Poco::PatternFormatter> consoleFormatter(new Poco::PatternFormatter("%q%q: %t"));
        consoleFormatter->setProperty("times", "local");
        Poco::AutoPtr<Poco::FormattingChannel> console(
            new Poco::FormattingChannel(consoleFormatter, s_consoleChannel));
        s_splitterChannel->addChannel(console);
        output = s_splitterChannel;
    } else {
        output = s_fileOutput;
    }

    std::string level = m_logLevel.value();
    Poco::Logger& root = Poco::Logger::root();
    root.setChannel(output);
    Poco::Logger& program = Poco::Logger::get("ZUL");
    program.setChannel(output);
    try {
        root.setLevel(level);
        program.setLevel(level);
    } catch (const Poco::Exception&) {
        // The setting accepts only names the library knows.
    }
    storeProgramLogger();

    bool started = start(startMessage, logFileRequired);
    bool result = started || !logFileRequired;
    if (result) {
        ZulBaseRunConfig::logSettings();
    }
    return result;
}

bool ZulLogger::start(std::string message, bool logFileRequired) {
    std::string reason;
    try {
        // Opened here, whatever the level: a level above information would
        // otherwise leave a missing file unnoticed until the first warning.
        if (s_fileChannel) {
            s_fileChannel->open();
        }
    } catch (const Poco::Exception& e) {
        reason = e.displayText();
    } catch (const std::exception& e) {
        reason = e.what();
    }
    if (reason.empty()) {
        information(message);
        return true;
    }
    // No later line tries the file again.
    if (s_splitterChannel) {
        s_splitterChannel->removeChannel(s_fileOutput);
    } else {
        Poco::Logger::root().setChannel(nullptr);
        Poco::Logger::get("ZUL").setChannel(nullptr);
    }
    std::string line = "Can't write to the log file at '" + s_logFilePath + "'.";
    std::cerr << line << "  " << reason << std::endl;
    if (logFileRequired) {
        error(line + "  Please close any applications that are currently using the log file and try again.");
    } else {
        debug(line);
    }
    return false;
}

bool ZulLogger::initConsoleInstance(std::string startMessage) {
    ensureRegistered(m_logLevel, 1, &ZulLogger::reinitializeLogLevel);
    s_consoleChannel = new Poco::ConsoleChannel;
    try {
        Poco::Logger::root().setLevel(m_logLevel.value());
        Poco::Logger::get("ZUL").setLevel(m_logLevel.value());
    } catch (const Poco::Exception&) {
        // The setting accepts only names the library knows.
    }
    storeProgramLogger();
    return start(startMessage, true);
}

bool ZulLogger::stop(std::string message) {
    information(message);
    try {
        if (s_fileChannel) {
            s_fileChannel->close();
        }
    } catch (const Poco::Exception& e) {
        // The file channel is what failed: the console is all that is left.
        std::cerr << "Can't close the log file: " << e.displayText() << std::endl;
    }
    return true;
}

bool ZulLogger::reinitializeLogLevel(const std::string&, const std::string& value, bool&, bool&) {
    m_logLevel.setString(value);
    applyLevelSetting();
    return true;
}

void ZulLogger::setLogLevel(std::string level, bool quiet) {
    ensureRegistered(m_logLevel, 1, &ZulLogger::reinitializeLogLevel);
    if (quiet) {
        m_logLevel.setQuiet(level);
    } else {
        m_logLevel.setString(level);
    }
    // The setting's value, not the argument: a refused name ("DEBUG") must
    // not put the logger at a level the setting does not show.
    applyLevelSetting();
}

std::string ZulLogger::getLogLevel() {
    return m_logLevel.value();
}

void ZulLogger::setLogFile(std::string name) {
    ensureRegistered(m_applLogFile, 2);
    m_applLogFile.setString(name);
}

std::string ZulLogger::getLogFilePath() {
    return s_logFilePath;
}

} // namespace zul
