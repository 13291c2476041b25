// The first read of a shell string fills its cache; readers on several
// threads at once must neither race nor see a half-built text.
#include "common/config/ConfigValues.h"
#include "support/ConfigFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

TEST(ConfigPathsThreads, FirstReadsFromManyThreadsAgree) {
    setenv("ORVT_DIR", "/data/dir", 1);
    zultest::ScopedConfig config;
    for (int round = 0; round < 20; ++round) {
        zul::ConfigShellStringValue file("Client.LogFile", "${ORVT_DIR}/x" + std::to_string(round) + ".log",
                                         2, 0);
        std::vector<std::string> seen(8);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < seen.size(); ++i) {
            threads.emplace_back([&file, &seen, i] { seen[i] = file.value(); });
        }
        file.setString("${ORVT_DIR}/y.log");
        for (auto& t : threads) {
            t.join();
        }
        for (const std::string& s : seen) {
            EXPECT_TRUE(s == "/data/dir/x" + std::to_string(round) + ".log" || s == "/data/dir/y.log") << s;
        }
        EXPECT_EQ(file.value(), "/data/dir/y.log");
    }
}
