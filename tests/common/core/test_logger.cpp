/*
 * Exercises ZulLogger's static calls against a capture channel: level guards, the lazy ZUL_DEBUG
 * macro, forced and explicit-logger lines, folding of repeated debug texts, the boot log flag, a
 * throwing channel and concurrent use. Output goes through the static m_zulPocoLogger handle,
 * which holds a logger while a ScopedLogCapture is alive; while it is null, each call writes
 * nothing. The first test and the boot flag test expect process state that no other test has
 * touched.
 */
#include "common/core/ZulLogger.h"
#include "support/LogCapture.h"

#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using zul::ZulLogger;

namespace {

TEST(Logger, WritesNothingBeforeStartUp) {
    // Needs the program logger still unset; with a null handle the guards report off and the calls
    // return without writing.
    ASSERT_EQ(ZulLogger::m_zulPocoLogger.load(), nullptr);
    EXPECT_FALSE(ZulLogger::debugOn(ZulLogger::m_zulPocoLogger));
    EXPECT_FALSE(ZulLogger::criticalOn(nullptr));
    ZulLogger::information("nobody hears this");
    ZulLogger::debugFL("nor this", true);
    ZulLogger::debugCompressed("folded");
    ZulLogger::flushRepeated();
}

TEST(Logger, LevelsAndGuardsFollowTheLoggerLevel) {
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_WARNING);
    auto* handle = ZulLogger::m_zulPocoLogger.load();
    EXPECT_TRUE(ZulLogger::warningOn(handle));
    EXPECT_FALSE(ZulLogger::noticeOn(handle));
    ZulLogger::notice("n");
    ZulLogger::warning("w");
    ZulLogger::error("e");
    ZulLogger::fatal("f");
    auto lines = capture.channel().lines();
    // Notice falls below the warning level, leaving warning, error and fatal.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "w");
    EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_WARNING);
    EXPECT_EQ(lines[2].priority, Poco::Message::PRIO_FATAL);
}

// The one-line debug guard builds its text only when the line is written,
// and follows level changes at once.
TEST(Logger, DebugLineTextIsBuiltOnlyWhenDebugIsOn) {
    int built = 0;
    auto text = [&built] {
        ++built;
        return std::string("costly");
    };
    // With no program logger the macro never evaluates its argument.
    ZUL_DEBUG(text()); // no program logger yet
    EXPECT_FALSE(ZulLogger::debugEnabled());
    EXPECT_EQ(built, 0);

    zultest::ScopedLogCapture capture(Poco::Message::PRIO_INFORMATION);
    ZUL_DEBUG(text());
    EXPECT_FALSE(ZulLogger::debugEnabled());
    EXPECT_EQ(built, 0);
    EXPECT_TRUE(capture.channel().lines().empty()) << capture.channel().dump();

    // The next guard check already sees the new level, and only now is the text built, once.
    capture.setLevel(Poco::Message::PRIO_DEBUG);
    EXPECT_TRUE(ZulLogger::debugEnabled());
    ZUL_DEBUG(text());
    EXPECT_EQ(built, 1);
    ASSERT_EQ(capture.channel().lines().size(), 1u);
    EXPECT_EQ(capture.channel().lines()[0].text, "costly");
    EXPECT_EQ(capture.channel().lines()[0].priority, Poco::Message::PRIO_DEBUG);
}

TEST(Logger, LevelNoneWritesNotEvenFatalLines) {
    // A level of zero admits no priority, fatal included.
    zultest::ScopedLogCapture capture(0);
    ZulLogger::fatal("f");
    ZulLogger::error("e");
    EXPECT_TRUE(capture.channel().lines().empty());
    // A forced debug line is the one exception: it goes straight to the channel.
    ZulLogger::debugFL("forced", true);
    ASSERT_EQ(capture.channel().lines().size(), 1u);
}

TEST(Logger, LoggerExplicitCallsUseTheGivenLogger) {
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_INFORMATION);
    // The test owns this handle and deletes it at the end. Setting its level moves the capture's
    // level, so it reaches the same logger the capture watches.
    zul::PocoLogger* other = zul::getPocoLogger("ZUL");
    ZulLogger::debugL(other, "hidden");
    ZulLogger::informationL(other, "shown");
    ZulLogger::informationL(nullptr, "nowhere");
    // Debug is below information and a null logger drops its line, leaving only one.
    EXPECT_EQ(capture.channel().lines().size(), 1u);
    EXPECT_THROW(zul::setLogLevel(other, "verbose"), Poco::InvalidArgumentException);
    zul::setLogLevel(other, "debug");
    EXPECT_EQ(capture.level(), Poco::Message::PRIO_DEBUG);
    delete other;
}

TEST(Logger, ForcedDebugLineLeavesTheLevelAlone) {
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_INFORMATION);
    ZulLogger::debugFL("not forced", false);
    ZulLogger::debugFL("forced", true);
    EXPECT_EQ(capture.level(), Poco::Message::PRIO_INFORMATION);
    auto lines = capture.channel().lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "forced");
    EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_DEBUG);
}

TEST(Logger, RepeatedDebugTextsAreFolded) {
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    ZulLogger::debugCompressed("A");
    ZulLogger::debugCompressed("A");
    ZulLogger::debugCompressed("A");
    EXPECT_TRUE(capture.channel().lines().empty());
    // This line first writes the three pending A texts as one debug line with their count, then
    // writes itself.
    ZulLogger::information("B");
    ZulLogger::debugCompressed("C");
    ZulLogger::debugCompressed("D"); // writes C without a suffix, keeps D pending
    auto lines = capture.channel().lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "A (last message repeated 3 times)");
    EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_DEBUG);
    EXPECT_EQ(lines[1].text, "B");
    EXPECT_EQ(lines[2].text, "C");
    // D stays pending until flushed.
    ZulLogger::flushRepeated();
    EXPECT_EQ(capture.channel().lines().back().text, "D");
}

// The flag is set once for the process and never cleared; it is its own
// flag, not the standard-output switch beside it.
TEST(Logger, ForceBootLogFileIsSetAndReadBack) {
    // Holds only if nothing earlier in this process has set the flag.
    ASSERT_FALSE(ZulLogger::getForceBootLogFile());
    const bool stdOutDisabled = ZulLogger::getDisableStdOut();
    ZulLogger::setForceBootLogFile();
    EXPECT_TRUE(ZulLogger::getForceBootLogFile());
    ZulLogger::setForceBootLogFile();
    EXPECT_TRUE(ZulLogger::getForceBootLogFile());
    EXPECT_EQ(ZulLogger::getDisableStdOut(), stdOutDisabled);
}

// Throws on every write, so each call below meets a failing channel.
class ThrowingChannel : public Poco::Channel {
public:
    void log(const Poco::Message&) override { throw Poco::WriteFileException("disk full"); }
};

TEST(Logger, FailingChannelDoesNotThrowOutOfLevelCalls) {
    Poco::Logger& logger = Poco::Logger::get("ZUL");
    logger.setChannel(new ThrowingChannel);
    logger.setLevel(Poco::Message::PRIO_TRACE);
    // A stack handle installed as the program logger; the static must be cleared before the handle
    // leaves scope.
    zul::PocoLogger handle(&logger);
    ZulLogger::m_zulPocoLogger = &handle;
    EXPECT_NO_THROW(ZulLogger::error("lost"));
    EXPECT_NO_THROW(ZulLogger::debugFL("lost", true));
    EXPECT_NO_THROW(ZulLogger::informationL(&handle, "lost"));
    ZulLogger::debugCompressed("x");
    EXPECT_NO_THROW(ZulLogger::flushRepeated());
    ZulLogger::m_zulPocoLogger = nullptr;
    // Detaches the throwing channel from the shared named logger so later tests don't hit it.
    logger.setChannel(nullptr);
}

// Several threads folding, flushing and logging at once must neither lose
// nor corrupt lines (and run clean under ThreadSanitizer).
TEST(Logger, ConcurrentFoldingKeepsEveryOccurrence) {
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kRounds; ++i) {
                ZulLogger::debugCompressed("same");
                // Every 50th round an information line flushes the pending fold, so the repeats
                // end up split over several lines.
                if (i % 50 == 0) {
                    ZulLogger::information("thread " + std::to_string(t));
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    ZulLogger::flushRepeated();
    // Every occurrence of "same" is accounted for exactly once.
    long total = 0;
    for (const auto& line : capture.channel().lines()) {
        if (line.text.rfind("same", 0) != 0) {
            continue;
        }
        auto pos = line.text.find("repeated ");
        // A folded line adds the count after "repeated " (9 characters; stol stops at the space
        // before "times"), and a plain line adds 1. For example, "same (last message repeated 3
        // times)" adds 3.
        total += pos == std::string::npos ? 1 : std::stol(line.text.substr(pos + 9));
    }
    EXPECT_EQ(total, kThreads * kRounds);
}

} // namespace
