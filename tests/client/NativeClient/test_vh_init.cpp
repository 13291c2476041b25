// USB forwarding's initialisation and its verdict, as loud as the user
// cares. The initialisation reads its settings once per process and loads
// the USB module once, so each case has a process of its own
// (CASE_PER_PROCESS).
#include "client/NativeClient/NativeClientVHSupport.h"
#include "common/config/ZulBaseRunConfig.h"
#include "common/virtualhere/VHSupport.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"
#include "support/VHTestSupport.h"

#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

using zul::NativeClientVHSupport;

namespace {

constexpr int kDebug = Poco::Message::PRIO_DEBUG;
constexpr int kCritical = Poco::Message::PRIO_CRITICAL;

// ---- Initialisation ----------------------------------------------------------------------

struct InitCase {
    const char* name;
    const char* enabled; // Client.VirtualHere.Enabled
    bool withModule;     // the module lies in the application directory
    bool forwardingOn;   // expected outcome
    const char* line;    // expected line, "" for none
    int level;
};

void PrintTo(const InitCase& c, std::ostream* out) {
    *out << c.name;
}

class VHInit : public ::testing::TestWithParam<InitCase> {};

TEST_P(VHInit, TellsWhyForwardingIsOffAsLoudAsTheUserCares) {
    const InitCase& c = GetParam();
    zultest::TempDir tmp;
    zultest::TempDir home;
    setenv("HOME", (home.path() + "/").c_str(), 1);
    zul::ZulBaseRunConfig::setLogPathForTesting(tmp.makeDir("logs"));
    const std::string root = tmp.makeDir("Applications");
    zultest::copyProgram(zultest::standInProgram(),
                         tmp.makeDir("Applications/KestovaServerUniversal.app/Contents/MacOS"), "vhusbdosx");
    zultest::ScopedConfig config;
    config.loadXml("vh.xml", std::string("<Client><VirtualHere><Enabled>") + c.enabled +
                                 "</Enabled><InstallRoot>" + root + "</InstallRoot></VirtualHere></Client>");
    const std::string appDir = c.withModule ? zultest::vhModuleDir("full") : tmp.makeDir("app");
    config.layered().setString("application.dir", appDir);

    zultest::ScopedLogCapture capture;
    NativeClientVHSupport::init(appDir);
    EXPECT_EQ(zul::g_bVirtualHereCurrentlyEnabled.load(), c.forwardingOn);
    if (std::string(c.line).empty()) {
        EXPECT_FALSE(capture.channel().contains("VirtualHere integration disabled"))
            << capture.channel().dump();
    } else {
        EXPECT_TRUE(capture.channel().contains(c.line, c.level)) << capture.channel().dump();
        EXPECT_EQ(capture.channel().count("VirtualHere integration disabled"), 1u);
    }
    // Nothing starts while it is off; start is harmless either way here.
    if (!c.forwardingOn) {
        NativeClientVHSupport::start();
        EXPECT_EQ(zul::g_nativeClientVHThread, nullptr);
    }
    unsetenv("HOME");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VHInit,
    ::testing::Values(
        InitCase{"SwitchedOffByTheUser", "false", true, false,
                 "VirtualHere integration disabled, err: VirtualHere integration is not enabled", kDebug},
        InitCase{"ModuleMissing", "true", false, false,
                 "VirtualHere integration disabled, err: VirtualHere USB module not found", kCritical},
        InitCase{"Available", "true", true, true, "", 0}),
    [](const ::testing::TestParamInfo<InitCase>& info) { return std::string(info.param.name); });

} // namespace
