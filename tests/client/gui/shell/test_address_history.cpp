// The connect dialog's address history file: what is offered from it, what
// is written into it, and how.
#include "client/gui/shell/ClientAddressHistory.h"
#include "client/gui/shell/ShellTest.h"
#include "support/ProcessHelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace {

class History : public shelltest::ShellTest {
protected:
    QString path() const { return QString::fromStdString(dir.path() + "/app/history"); }
    void write(const std::string& text) {
        ::mkdir((dir.path() + "/app").c_str(), 0700);
        std::ofstream(path().toStdString()) << text;
    }
    std::string read() {
        std::ifstream in(path().toStdString());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    zultest::TempDir dir;
};

TEST_F(History, ReadingOffersValidAddressesOnce) {
    write("https://one.example:8443/\n"
          "\n"
          "   \n"
          "bare.example\n"
          "ftp://files.example/\n"
          "https://one.example:8443/\n"
          "http://two.example/x\n");
    EXPECT_EQ(readAddressHistory(path()),
              (QStringList{"https://one.example:8443/", "bare.example", "http://two.example/x"}));
}

// A file written by an older version may hold credentials: they are never
// offered (nor, through the offer, logged or shown).
TEST_F(History, ReadingDropsCredentialsQueryAndFragment) {
    write("https://bob:secret@host.example/signin.html?password=secret#x\n"
          "bob@bare.example/a\n"
          "https://host.example/signin.html\n");
    EXPECT_EQ(readAddressHistory(path()),
              (QStringList{"https://host.example/signin.html", "bare.example/a"}));
}

TEST_F(History, AbsentFileOffersNothing) {
    EXPECT_TRUE(readAddressHistory(path()).isEmpty());
}

struct EntryCase {
    const char* name;
    const char* current;
    const char* entry;
};

std::ostream& operator<<(std::ostream& os, const EntryCase& c) {
    return os << c.name;
}

class HistoryEntry : public testing::TestWithParam<EntryCase> {};

TEST_P(HistoryEntry, RemembersTheAddressWithoutSecrets) {
    EXPECT_EQ(addressHistoryEntry(GetParam().current).toStdString(), GetParam().entry);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryEntry,
    testing::Values(
        EntryCase{"Plain", "https://host.example:8443/", "https://host.example:8443/"},
        EntryCase{"GuestSignInWithQuery", "https://host.example/a/guest-signin.html?user=guest&x=1",
                  "https://host.example/a/signin.html"},
        EntryCase{"UserInfoAndFragment", "https://bob:pw@host.example/x#frag", "https://host.example/x"},
        EntryCase{"BlanksAround", "  https://host.example/  ", "https://host.example/"},
        EntryCase{"BareHostWithUserInfo", "bob:pw@host.example", "host.example"}),
    [](const testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

TEST_F(History, SavingPutsTheAddressFirstAndKeepsSix) {
    write("https://a/\nhttps://b/\n\nhttps://c/\nhttps://d/\nhttps://e/\nhttps://f/\n");
    ASSERT_TRUE(saveAddressHistory(path(), "https://new/"));
    EXPECT_EQ(read(), "https://new/\nhttps://a/\nhttps://b/\nhttps://c/\nhttps://d/\nhttps://e/\n");
    // An address already there moves to the top; no line twice.
    ASSERT_TRUE(saveAddressHistory(path(), "https://c/"));
    EXPECT_EQ(read(), "https://c/\nhttps://new/\nhttps://a/\nhttps://b/\nhttps://d/\nhttps://e/\n");
}

// Written to a temporary file and renamed: owner-only, nothing else left in
// the directory, and old lines with credentials cleaned on the way.
TEST_F(History, SavingWritesAPrivateFileWithoutCredentials) {
    write("https://bob:oldsecret@old.example/?password=oldsecret\n");
    ::chmod(path().toStdString().c_str(), 0644);
    ASSERT_TRUE(
        saveAddressHistory(path(), "https://alice:secret@host.example/guest-signin.html?password=secret"));
    EXPECT_EQ(read(), "https://host.example/signin.html\nhttps://old.example/\n");
    struct stat info {};
    ASSERT_EQ(::stat(path().toStdString().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(QFileInfo(path()).dir().entryList(QDir::Files | QDir::Hidden), QStringList{"history"});
}

TEST_F(History, SavingCreatesTheDirectory) {
    ASSERT_TRUE(saveAddressHistory(path(), "https://host.example/"));
    EXPECT_EQ(read(), "https://host.example/\n");
    struct stat info {};
    ASSERT_EQ(::stat(path().toStdString().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A directory that cannot hold the file: false, and nothing half-written.
TEST_F(History, AFailedSaveSaysSo) {
    std::ofstream(dir.path() + "/app") << "a file where the directory belongs";
    EXPECT_FALSE(saveAddressHistory(path(), "https://new/"));
    EXPECT_FALSE(QFile::exists(path()));
}

TEST_F(History, WithoutSecretsTable) {
    EXPECT_EQ(addressWithoutSecrets("https://u:p@h/x?password=p#f"), "https://h/x");
    EXPECT_EQ(addressWithoutSecrets("h:8443/x?q"), "h:8443/x");
    EXPECT_EQ(addressWithoutSecrets("https://h/a@b"), "https://h/a@b");
    EXPECT_EQ(addressWithoutSecrets("u@h"), "h");
}

} // namespace
