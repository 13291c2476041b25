// The broker's sign-in scripts and their settings, which the program
// registers and reads on its first broker sign-in and never again: each case
// runs in a process of its own (CASE_PER_PROCESS), to see that first time.
#include "client/gui/shell/ClientBrokerLeostream.h"
#include "client/gui/shell/ShellTest.h"
#include "common/config/ZulBaseConfig.h"

#include <gtest/gtest.h>

namespace {

using Leostream = shelltest::ShellTest;

// By default the fields are found by name; the exact scripts the page runs.
TEST_F(Leostream, SignInScriptsByName) {
    zultest::ScopedConfig config;
    EXPECT_FALSE(zul::ZulBaseConfig::getConfigEntry("Client.Broker.Leostream.SubmitName"));
    const auto scripts = leostreamSignInScripts("bob", "pw", true);
    ASSERT_EQ(scripts.size(), 3u);
    EXPECT_EQ(scripts[0], "if (document.getElementsByName('user').length > 0) { "
                          "document.getElementsByName('user')[0].value = 'bob';  "
                          "document.getElementsByName('password')[0].focus();}");
    EXPECT_EQ(scripts[1], "if (document.getElementsByName('password').length > 0) { "
                          "document.getElementsByName('password')[0].value = 'pw';  "
                          "document.getElementsByName('submit')[0].focus();}");
    EXPECT_EQ(scripts[2], "if (document.getElementsByName('submit').length > 0) { "
                          "document.getElementsByName('submit')[0].click(); }");
    // Registered on the first sign-in, with their values from the files.
    EXPECT_TRUE(leostreamVarsRegistered());
    for (const char* key :
         {"Client.Broker.Leostream.UserNameField", "Client.Broker.Leostream.PasswordNameField",
          "Client.Broker.Leostream.SubmitName", "Client.Broker.Leostream.UseGetByName"}) {
        EXPECT_NE(zul::ZulBaseConfig::getConfigEntry(key), nullptr) << key;
    }
    // Without submit only the two fields are filled.
    EXPECT_EQ(leostreamSignInScripts("bob", "pw", false).size(), 2u);
}

TEST_F(Leostream, SignInScriptsByIdWithConfiguredNames) {
    zultest::ScopedConfig config;
    config.loadXml("user.xml", "<Client><Broker><Leostream><UseGetByName>false</UseGetByName>"
                               "<UserNameField>login</UserNameField><SubmitName>go</SubmitName>"
                               "</Leostream></Broker></Client>");
    const auto scripts = leostreamSignInScripts("bob", "pw", true);
    ASSERT_EQ(scripts.size(), 3u);
    EXPECT_EQ(scripts[0],
              "if (document.getElementById('login')) { document.getElementById('login').value = 'bob';"
              "  document.getElementById('password').focus();}");
    EXPECT_EQ(scripts[2], "if (document.getElementById('go')) { document.getElementById('go').click(); }");
}

} // namespace
