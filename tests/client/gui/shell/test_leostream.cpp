// The broker pages the client recognises, the scripts it runs in them and
// the limit on automatic submits. The sign-in scripts' settings, read once
// per process, are test_leostream_sign_in.cpp's.
#include "client/gui/shell/ClientBrokerLeostream.h"
#include "client/gui/shell/ClientFormScripts.h"
#include "client/gui/shell/ClientServerRecognition.h"
#include "client/gui/shell/ClientSession.h"
#include "client/gui/shell/ClientSignInGuard.h"
#include "client/gui/shell/ShellTest.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using Leostream = shelltest::SessionTest;

struct PageCase {
    const char* name;
    const char* url;
    bool signIn;
    bool signOut;
    bool mainPage;
};

std::ostream& operator<<(std::ostream& os, const PageCase& c) {
    return os << c.name;
}

class BrokerPage : public Leostream, public testing::WithParamInterface<PageCase> {};

TEST_P(BrokerPage, IsRecognisedByItsAddress) {
    const PageCase& c = GetParam();
    ASSERT_TRUE(setBrokerURL("https://127.0.0.2/"));
    const QUrl url(c.url);
    EXPECT_EQ(isBrokerSignIn(url), c.signIn);
    EXPECT_EQ(isBrokerSignOut(url), c.signOut);
    EXPECT_EQ(isBrokerMainPage(url), c.mainPage);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokerPage,
    testing::Values(PageCase{"Root", "https://127.0.0.2/", true, false, false},
                    PageCase{"EmptyPath", "https://127.0.0.2", true, false, false},
                    PageCase{"RootOtherPort", "https://127.0.0.2:8443/?lang=en", true, false, false},
                    // The broker's answer to a failed sign-in is not signed in again.
                    PageCase{"FailedSignIn", "https://127.0.0.2/?r=1", false, false, false},
                    PageCase{"IndexPl", "https://127.0.0.2/index.pl", false, false, false},
                    PageCase{"OtherHost", "https://127.0.0.3/", false, false, false},
                    PageCase{"Logout", "https://127.0.0.2/logout.pl", false, true, false},
                    PageCase{"LogoutInsideASegment", "https://127.0.0.2/userlogout", false, true, false},
                    PageCase{"CapitalLogoutIsNot", "https://127.0.0.2/Logout.pl", false, false, false},
                    PageCase{"MainPage", "https://127.0.0.2/server.pl?x=1", false, false, true},
                    PageCase{"MainPageOtherHost", "https://127.0.0.5/server.pl", false, false, false},
                    // The server's own pages on a shared host stay the server's.
                    PageCase{"ServerSignOutOnTheHost", "https://127.0.0.2/a/signout.html", false, false,
                             false}),
    [](const testing::TestParamInfo<PageCase>& info) { return std::string(info.param.name); });

TEST_F(Leostream, NoBrokerNoBrokerPages) {
    for (const char* url :
         {"https://127.0.0.2/", "https://127.0.0.2/logout.pl", "https://127.0.0.2/server.pl"}) {
        EXPECT_FALSE(isBrokerSignIn(QUrl(url)));
        EXPECT_FALSE(isBrokerSignOut(QUrl(url)));
        EXPECT_FALSE(isBrokerMainPage(QUrl(url)));
    }
}

struct ValueCase {
    const char* name;
    const char* value;
    const char* escaped;
};

std::ostream& operator<<(std::ostream& os, const ValueCase& c) {
    return os << c.name;
}

class ScriptValue : public testing::TestWithParam<ValueCase> {};

// A value never ends the literal it is written into.
TEST_P(ScriptValue, IsEscapedForASingleQuotedLiteral) {
    EXPECT_EQ(formScriptEscapeValue(GetParam().value), GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptValue,
    testing::Values(ValueCase{"Plain", "bob", "bob"}, ValueCase{"Empty", "", ""},
                    ValueCase{"Quote", "it's", "it\\'s"}, ValueCase{"Backslash", "a\\b", "a\\\\b"},
                    ValueCase{"LineBreaks", "a\nb\rc", "a\\nb\\rc"},
                    ValueCase{"Control", "a\tb\x01", "a\\x09b\\x01"},
                    ValueCase{"LineSeparators",
                              "a\xE2\x80\xA8"
                              "b\xE2\x80\xA9",
                              "a\\u2028b\\u2029"},
                    ValueCase{"OtherUnicodeStays", "p\xC3\xA4ss\xE2\x82\xAC", "p\xC3\xA4ss\xE2\x82\xAC"},
                    ValueCase{"DoubleQuoteStays", "a\"b", "a\"b"}),
    [](const testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

TEST(FormScripts, NamesAreEscapedAndAnEmptyFocusIsLeftOut) {
    EXPECT_EQ(formScriptEscapeName("it's a\\b"), "it\\'s a\\\\b");
    EXPECT_EQ(formValueScript(false, "inputUsername", "bob", ""),
              "if (document.getElementById('inputUsername')) { "
              "document.getElementById('inputUsername').value = 'bob';}");
}

// One automatic submit per set of credentials until a sign-in succeeds.
TEST(AutoSignIn, SubmitsOncePerCredentialsUntilASuccess) {
    // The process's guards as the program starts with them.
    brokerAutoSignIn().succeeded();
    serverAutoSignIn().succeeded();
    AutoSignInGuard guard;
    EXPECT_TRUE(guard.allowSubmit("bob", "wrong"));
    EXPECT_FALSE(guard.allowSubmit("bob", "wrong"));
    EXPECT_FALSE(guard.allowSubmit("bob", "wrong"));
    // New credentials: one more.
    EXPECT_TRUE(guard.allowSubmit("bob", "right"));
    // Splitting the same bytes differently is another pair.
    EXPECT_TRUE(guard.allowSubmit("bo", "bwrong"));
    guard.succeeded();
    EXPECT_TRUE(guard.allowSubmit("bob", "wrong"));
    // The process's two guards are independent.
    EXPECT_TRUE(brokerAutoSignIn().allowSubmit("u", "p"));
    EXPECT_TRUE(serverAutoSignIn().allowSubmit("u", "p"));
    EXPECT_FALSE(brokerAutoSignIn().allowSubmit("u", "p"));
}

} // namespace
