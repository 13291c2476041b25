// The client's configuration object and settings table, and the global
// settings (cookie names, decoder library directory, component switches).
#include "common/config/ClientConfig.h"
#include "common/config/ZulGlobalConfig.h"
#include "common/core/ZulCompToken.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using zul::ClientConfigInterface;
using zul::ZulBaseConfig;

namespace {

// Priority that the capture channel records for warning lines.
constexpr int kWarning = 4;

// Each test installs the client configuration object over a fresh layered config and clears the
// shared base pointer afterwards.
class ClientSettings : public testing::Test {
protected:
    void SetUp() override { ClientConfigInterface::initInstance(config.layered()); }
    // Storing null undoes initInstance. Without it the next test's SetUp would keep this test's
    // object, because a second initInstance leaves the first object in place.
    void TearDown() override { ZulBaseConfig::m_baseConfig.store(nullptr); }
    zultest::ScopedLogCapture capture;
    zultest::ScopedConfig config{false};
};

TEST_F(ClientSettings, OneObjectWithTwoSections) {
    zul::ClientConfig* first = ClientConfigInterface::getZulBaseConfig();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ZulBaseConfig::m_baseConfig.load(), first);
    // Initialising again with another layered config keeps the first object and the config it was
    // built on.
    zultest::ScopedConfig other(false);
    ClientConfigInterface::initInstance(other.layered());
    EXPECT_EQ(ClientConfigInterface::getZulBaseConfig(), first);
    EXPECT_EQ(&first->layeredConfig(), &config.layered());
    // configTag answers the two section names by index and null past the last, so index 2 ends the
    // list.
    EXPECT_STREQ(first->configTag(0), "Client");
    EXPECT_STREQ(first->configTag(1), "openSSL");
    EXPECT_EQ(first->configTag(2), nullptr);
    EXPECT_EQ(zul::s_runOpenGLColorFormat, "0");
}

// The client's object keeps the base's answer: no entry at any index, and
// the caller's texts stay as they were.
TEST_F(ClientSettings, ConfigFileEntryAnswersFalseAtEveryIndex) {
    ZulBaseConfig* base = ClientConfigInterface::getZulBaseConfig();
    ASSERT_NE(base, nullptr);
    config.loadXml("user.xml", "<Client><openGLRenderMode>quads</openGLRenderMode></Client>");
    // The indices cover before, inside and far past the two sections. Every one must answer false
    // and leave the caller's key and value untouched.
    for (int index : {-1, 0, 1, 2, 3, 1000}) {
        std::string key = "k";
        std::string value = "v";
        EXPECT_FALSE(base->getConfigFileEntry(index, key, value)) << index;
        EXPECT_EQ(key, "k") << index;
        EXPECT_EQ(value, "v") << index;
    }
}

TEST_F(ClientSettings, RenderModeAcceptsNormalQuadsAndOff) {
    config.loadXml("user.xml", "<Client><openGLRenderMode>quads</openGLRenderMode></Client>");
    // Registering the setting reads "quads" from the loaded file.
    zul::ensureRegistered(zul::g_openGLRenderMode, 2);
    EXPECT_EQ(zul::g_openGLRenderMode.get(), "quads");
    EXPECT_TRUE(zul::g_openGLRenderMode.setString("off"));
    EXPECT_EQ(zul::g_openGLRenderMode.get(), "off");
    // "fast" is not an allowed value. setString answers false, keeps "off" and logs a warning
    // naming the value it kept.
    EXPECT_FALSE(zul::g_openGLRenderMode.setString("fast"));
    EXPECT_EQ(zul::g_openGLRenderMode.get(), "off");
    EXPECT_TRUE(capture.channel().contains(
        "Illegal value 'fast' for config setting Client.openGLRenderMode.  Keeping value 'off'", kWarning));
}

TEST_F(ClientSettings, RefusedRenderModeInAFileFallsBackToNormal) {
    // A refused value in a file is not kept either; the setting reads "normal" instead.
    config.loadXml("user.xml", "<Client><openGLRenderMode>fast</openGLRenderMode></Client>");
    zul::ensureRegistered(zul::g_openGLRenderMode, 2);
    EXPECT_EQ(zul::g_openGLRenderMode.get(), "normal");
}

TEST_F(ClientSettings, PasswordsNeverReachALogLine) {
    // Turning on config-component debug makes dumpVars log every value, which is the case where a
    // password could leak.
    zul::ZulLogger::m_featureDebug = zul::ZUL_COMP_CONF;
    config.loadXml("user.xml", "<Client><Password>from-file-pw</Password>"
                               "<Broker><Password>broker-file-pw</Password></Broker></Client>");
    zul::ensureRegistered(zul::s_password, 2);
    zul::ensureRegistered(zul::s_brokerPassword, 2);
    EXPECT_EQ(zul::s_password.get(), "from-file-pw");
    zul::s_password.setString("option-pw");
    zul::s_brokerPassword.setString("other-pw");
    // A password shows only as "set". None of the four secrets, whether from the file or from
    // setString, may appear anywhere in the capture.
    ZulBaseConfig::dumpVars();
    EXPECT_TRUE(capture.channel().contains("Configuration value 'Client.Password' => set"))
        << capture.channel().dump();
    for (const char* secret : {"from-file-pw", "broker-file-pw", "option-pw", "other-pw"}) {
        EXPECT_EQ(capture.channel().count(secret), 0u) << secret;
    }
}

TEST_F(ClientSettings, ReadableFileWithAPasswordIsReported) {
    std::string user = config.loadXml("user.xml", "<Client><Password>pw</Password></Client>");
    std::string system = config.loadXml("system.xml", "<Client><Username>u</Username></Client>");
    // Both files are marked loaded, so logConfigFiles checks each one.
    ZulBaseConfig::setConfigFileLoadedStatus(system, true);
    ZulBaseConfig::setConfigFileLoadedStatus(user, true);
    zul::ensureRegistered(zul::s_password, 2);
    // At 0644 the files can be read by group and others. Only the file holding Client.Password is
    // reported, and only once.
    chmod(user.c_str(), 0644);
    chmod(system.c_str(), 0644);
    ZulBaseConfig::logConfigFiles();
    EXPECT_EQ(capture.channel().count("holds a password"), 1u) << capture.channel().dump();
    EXPECT_TRUE(capture.channel().contains("Config file '" + user + "' holds a password (Client.Password)",
                                           kWarning));
    capture.channel().clear();
    // At 0600 only the owner can read the file, and the warning goes away.
    chmod(user.c_str(), 0600);
    ZulBaseConfig::logConfigFiles();
    EXPECT_EQ(capture.channel().count("holds a password"), 0u);
}

TEST_F(ClientSettings, CookieNamesDefault) {
    EXPECT_EQ(zul::getCookieName(true), "SID");
    EXPECT_EQ(zul::getCookieName(false), "httpSID");
    EXPECT_EQ(capture.channel().count("Cookie name changed"), 0u);
    // The LibAvDirectory setting is registered even with no file loaded, and its value is empty.
    EXPECT_NE(ZulBaseConfig::getConfigEntry("Client.LibAvDirectory"), nullptr);
    EXPECT_EQ(zul::s_libAVDirectory.value(), "");
}

TEST_F(ClientSettings, ConfiguredCookieNameIsReportedOnce) {
    config.loadXml("user.xml", "<Client><SessionCookieName>MYSID</SessionCookieName>"
                               "<LibAvDirectory>/opt/ffmpeg/lib</LibAvDirectory></Client>");
    // Raising the capture level to 7 lets debug lines in, so the counts below would catch a
    // repeated report at any level.
    capture.setLevel(7);
    EXPECT_EQ(zul::getCookieName(true), "MYSID");
    // A second request must not report the change again.
    EXPECT_EQ(zul::getCookieName(true), "MYSID");
    // Only the session cookie name (true) is configured; the other keeps its default.
    EXPECT_EQ(zul::getCookieName(false), "httpSID");
    EXPECT_EQ(capture.channel().count("Cookie name changed: MYSID"), 1u);
    EXPECT_EQ(capture.channel().count("Cookie name changed"), 1u);
    EXPECT_EQ(zul::s_libAVDirectory.value(), "/opt/ffmpeg/lib");
}

TEST_F(ClientSettings, ComponentListsBeforeAndAfterRegistration) {
    config.loadXml("user.xml",
                   "<Client><Debug><ComponentsDebug>DECODER,VH</ComponentsDebug></Debug></Client>");
    // Read at start-up, before the group registers: the list is accepted.
    EXPECT_EQ(zul::ZulCompToken::lookupCodes(zul::s_zulCompDebugTags.get()),
              zul::ZUL_COMP_DECODER | zul::ZUL_COMP_VH);
    // Registering the group restricts both lists to the component tokens. After that, "NET,AUTH"
    // is refused while the single token "NET" is taken.
    zul::registerGlobalVariables();
    EXPECT_EQ(zul::s_zulCompDebugTags.allowedValues(), zul::ZulCompToken::getConfigTokens());
    EXPECT_EQ(zul::s_zulCompTraceTags.allowedValues(), zul::ZulCompToken::getConfigTokens());
    EXPECT_FALSE(zul::s_zulCompDebugTags.setString("NET,AUTH"));
    EXPECT_TRUE(zul::s_zulCompDebugTags.setString("NET"));
}

TEST_F(ClientSettings, RunTimeUpdateOfTheTraceListSetsTheTraceMask) {
    zul::registerGlobalVariables();
    zul::ZulLogger::m_featureDebug = zul::ZUL_COMP_VH;
    std::string message;
    bool first = true;
    bool second = true;
    // Updating the trace key at run time changes only the trace list and the trace mask. The debug
    // mask set just before stays VH, the debug list stays empty, and both flags come back false.
    ASSERT_TRUE(
        ZulBaseConfig::updateConfigValue("Client.Debug.ComponentsTrace", "NET", message, first, second))
        << message;
    EXPECT_EQ(zul::s_zulCompTraceTags.value(), "NET");
    EXPECT_EQ(zul::ZulLogger::m_featureTrace.load(), zul::ZUL_COMP_NET);
    EXPECT_EQ(zul::ZulLogger::m_featureDebug.load(), zul::ZUL_COMP_VH);
    EXPECT_EQ(zul::s_zulCompDebugTags.value(), "");
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
}

TEST_F(ClientSettings, RefusedListStillReachesTheMaskThroughTheCallback) {
    zul::registerGlobalVariables();
    bool first = true;
    bool second = true;
    // Calling the callback directly with a list that setString refuses still answers true and sets
    // the debug mask to NET | AUTH. The stored list stays empty.
    EXPECT_TRUE(zul::onComponentDebugTagsChanged("Client.Debug.ComponentsDebug", "NET,AUTH", first, second));
    EXPECT_EQ(zul::s_zulCompDebugTags.value(), "");
    EXPECT_EQ(zul::ZulLogger::m_featureDebug.load(), zul::ZUL_COMP_NET | zul::ZUL_COMP_AUTH);
}

} // namespace
