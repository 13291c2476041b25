// The global settings register once however many threads ask for a cookie
// name first.
#include "common/config/ZulGlobalConfig.h"
#include "support/ConfigFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(GlobalSettingsThreads, FirstCookieRequestsFromManyThreads) {
    zultest::ScopedConfig config;
    config.loadXml("user.xml", "<Client><SessionCookieName>S2</SessionCookieName></Client>");
    std::atomic<bool> go{false};
    std::vector<std::string> names(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < names.size(); ++i) {
        // Every thread spins on the shared flag, so the first cookie requests of all eight start
        // together. Even indices ask for the session name, which comes from the file; odd ones ask
        // for the other name.
        threads.emplace_back([&, i] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            names[i] = zul::getCookieName(i % 2 == 0);
        });
    }
    go = true;
    for (auto& t : threads) {
        t.join();
    }
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(names[i], i % 2 == 0 ? "S2" : "httpSID");
    }
    // Counting registry entries named Client.SessionCookieName shows that the racing first calls
    // registered the setting only once.
    int registered = 0;
    for (zul::ConfigEntry* entry : zul::ZulBaseConfig::getConfigEntries()) {
        registered += entry->name() == "Client.SessionCookieName" ? 1 : 0;
    }
    EXPECT_EQ(registered, 1);
}
