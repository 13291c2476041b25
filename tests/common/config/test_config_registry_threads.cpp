// Registration and first reads from several threads at once: owners register
// on proxy and GUI threads while other threads read settings.
#include "common/config/ConfigValues.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using zul::ConfigIntValue;
using zul::ConfigStringValue;
using zul::ZulBaseConfig;

namespace {

// Thirty-two settings are split over eight threads: thread t takes indices t, t+8, t+16 and t+24,
// so each setting is registered by exactly one thread.
constexpr int kThreads = 8;

// Starts every thread, lets them all begin together and joins them.
template <typename Fn> void runTogether(int count, Fn fn) {
    // ready counts the threads that have started. go is raised only once ready reaches count, so
    // every fn call starts at about the same moment and they overlap.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        // i is captured by value because the loop variable changes after each emplace. Everything
        // else is captured by reference, which is why every thread is joined before this function
        // returns.
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (!go.load()) {
                std::this_thread::yield();
            }
            fn(i);
        });
    }
    // Spins until every thread has announced itself, so no thread runs fn before the last one has
    // started.
    while (ready.load() < count) {
        std::this_thread::yield();
    }
    go.store(true);
    for (std::thread& t : threads) {
        t.join();
    }
}

} // namespace

// Each thread registers its own settings while reading the registry between steps. A registry size
// of 32 shows no registration was lost or doubled. Each value must come from the file, not from
// the constructor: S3 reads 3 * 10 = 30.
TEST(ConfigRegistryThreads, ConcurrentRegistrationsAllLand) {
    zultest::ScopedConfig config;
    std::string body = "<Client>";
    for (int i = 0; i < kThreads * 4; ++i) {
        body += "<S" + std::to_string(i) + ">" + std::to_string(i * 10) + "</S" + std::to_string(i) + ">";
    }
    config.loadXml("system.xml", body + "</Client>");
    std::vector<std::unique_ptr<ConfigIntValue>> entries;
    for (int i = 0; i < kThreads * 4; ++i) {
        entries.emplace_back(new ConfigIntValue("Client.S" + std::to_string(i), -1, -42, -42, 1, 0));
    }
    runTogether(kThreads, [&](int t) {
        for (int i = t; i < kThreads * 4; i += kThreads) {
            zul::ensureRegistered(*entries[static_cast<size_t>(i)]);
            // Readers walk the registry while others append to it.
            ZulBaseConfig::getConfigEntries();
            ZulBaseConfig::getConfigEntry("Client.S0");
        }
    });
    // Lookup by name must return the very object that was registered, not a copy.
    std::vector<zul::ConfigEntry*> registered = ZulBaseConfig::getConfigEntries();
    EXPECT_EQ(registered.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(ZulBaseConfig::getConfigEntry(entries[i]->name()), entries[i].get());
        EXPECT_EQ(entries[i]->get(), static_cast<int>(i) * 10);
    }
}

// Eight threads register one object at the same time. The registry must hold it once, and the file
// value 30 must be loaded once, which the single "=> '30'" log line shows.
TEST(ConfigRegistryThreads, SameEntryRegisteredFromManyThreadsOnce) {
    zultest::ScopedLogCapture capture;
    zultest::ScopedConfig config;
    config.loadXml("system.xml", "<Client><Debug><ReportInterval>30</ReportInterval></Debug></Client>");
    ConfigIntValue entry("Client.Debug.ReportInterval", 10, -42, -42, 1, 0);
    runTogether(kThreads, [&](int) { zul::ensureRegistered(entry); });
    EXPECT_EQ(ZulBaseConfig::getConfigEntries().size(), 1u);
    EXPECT_EQ(entry.get(), 30);
    EXPECT_EQ(capture.channel().count("value 'Client.Debug.ReportInterval' => '30'"), 1u);
}

// No explicit registration here: the first get() from any thread triggers loading. Eight threads
// each read 100 times, and every read must already see the file value. One log line per setting
// shows each was loaded once.
TEST(ConfigRegistryThreads, FirstReadFromManyThreadsLoadsOnce) {
    zultest::ScopedLogCapture capture;
    zultest::ScopedConfig config;
    config.loadXml("system.xml", "<Client><Count>42</Count><Name>from-file</Name></Client>");
    ConfigIntValue count("Client.Count", 1, -42, -42, 1, 0);
    ConfigStringValue name("Client.Name", "builtin", {}, 1, 0);
    std::atomic<int> wrong{0};
    runTogether(kThreads, [&](int) {
        for (int i = 0; i < 100; ++i) {
            if (count.get() != 42 || name.get() != "from-file") {
                wrong.fetch_add(1);
            }
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(capture.channel().count("value 'Client.Count' => '42'"), 1u);
    EXPECT_EQ(capture.channel().count("value 'Client.Name' => 'from-file'"), 1u);
}

// Thread 0 sets the values on the objects, thread 1 changes Client.Count through the registry by
// name, and threads 2 to 7 read. A read that caught a value halfway through a change would match
// neither allowed value, so wrong stays 0 only if every read is whole.
TEST(ConfigRegistryThreads, ReadersSeeWholeValuesWhileAWriterChangesThem) {
    zultest::ScopedConfig config;
    ConfigIntValue count("Client.Count", 1, -42, -42, 1, 0);
    ConfigStringValue name("Client.Name", "aaaaaaaaaaaaaaaa", {}, 1, 0);
    zul::ConfigBoolValue flag("Client.Flag", false, 1, 0);
    zul::ensureRegistered(count);
    zul::ensureRegistered(name);
    zul::ensureRegistered(flag);
    std::atomic<int> wrong{0};
    runTogether(kThreads, [&](int t) {
        for (int i = 0; i < 300; ++i) {
            if (t == 0) {
                count.set(i % 2 == 0 ? 1 : 2);
                name.setString(i % 2 == 0 ? "aaaaaaaaaaaaaaaa" : "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
                // Forced-off is switched on every third pass (i = 0, 3, 6, ...), out of step with
                // the two-pass cycle of the other writes.
                flag.setForcedOff(i % 3 == 0);
                flag.set(i % 2 == 0);
            } else if (t == 1) {
                std::string error;
                bool a = false;
                bool b = false;
                // The contents of error, a and b afterwards are not checked here.
                ZulBaseConfig::updateConfigValue("Client.Count", i % 2 == 0 ? "1" : "2", error, a, b);
            } else {
                int c = count.get();
                std::string n = name.get();
                // The flag's result is not checked. The call is there only to read it while thread
                // 0 changes it.
                flag.get();
                if ((c != 1 && c != 2) ||
                    (n != "aaaaaaaaaaaaaaaa" && n != "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb")) {
                    wrong.fetch_add(1);
                }
            }
        }
    });
    EXPECT_EQ(wrong.load(), 0);
}
