// The stand-ins of the USB-sharing software never reach the product: the
// install step puts neither the test module nor the test helper into the
// install tree, and neither lies beside the client program in the build
// tree (the module's presence there would switch USB forwarding on).
#include "support/ProcessHelpers.h"

#include <Poco/File.h>
#include <Poco/Path.h>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#ifndef VH_CMAKE_COMMAND
#define VH_CMAKE_COMMAND "cmake"
#endif

namespace {

// Every file below dir whose name is one of the stand-ins'.
void findStandIns(const std::string& dir, std::vector<std::string>& found) {
    Poco::File directory(dir);
    if (!directory.exists() || !directory.isDirectory()) {
        return;
    }
    std::vector<std::string> names;
    directory.list(names);
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        if (name == "libVirtualHereServer.so" || name == "vhproxy" || name == "orvale-vhproxy-stand-in") {
            found.push_back(path);
        }
        Poco::File entry(path);
        if (entry.isDirectory() && !entry.isLink()) {
            findStandIns(path, found);
        }
    }
}

TEST(VHInstall, TheInstallTreeHoldsNoStandIn) {
    zultest::TempDir prefix;
    const std::string command = std::string("'") + VH_CMAKE_COMMAND + "' --install '" + ORVALE_BUILD_DIR +
                                "' --prefix '" + prefix.path() + "' > '" + prefix.path() +
                                "/install.log' 2>&1";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << zultest::readFile(prefix.path() + "/install.log");
    std::vector<std::string> found;
    findStandIns(prefix.path(), found);
    EXPECT_TRUE(found.empty()) << found.front();
}

TEST(VHInstall, NoStandInLiesBesideTheClientProgram) {
    std::vector<std::string> found;
    findStandIns(std::string(ORVALE_BUILD_DIR) + "/Contents", found);
    EXPECT_TRUE(found.empty()) << found.front();
}

} // namespace
