/*
 * Exercises the file-access layer through its public functions: the command catalogue and its path
 * lookup, the check that a program lies in a permitted directory, the attribute checks that answer
 * with numeric codes, the guarded open that refuses links and special files, and saving a buffer
 * next to a temporary file. Fixtures build real files, links, FIFOs and modes inside a temporary
 * directory. Several tests change the shared globals gAppPath and the USB software root, and
 * TearDown puts them back for later tests. Log output goes to a capture that records text and
 * priority, so each message and its level is part of what a test pins down.
 */
#include "common/system/ZulFileAccess.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"

#include <Poco/Message.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <ostream>

using zultest::TempDir;

namespace {

// Priorities compared against captured lines: lookups and open refusals log at critical,
// status-call failures at error.
constexpr int kCritical = Poco::Message::PRIO_CRITICAL;
constexpr int kError = Poco::Message::PRIO_ERROR;

// Uses lstat, so a dangling link still counts as present; tests use it to see that nothing was
// created at a path, whatever a link there points to.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Keeps the permission, setuid, setgid and sticky bits (07777); a failed stat yields 0, which
// matches none of the modes expected here.
mode_t modeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// ---------------------------------------------------------------------------
// Command catalogue and lookup

TEST(CommandCatalogue, NamesEveryCommandInOrder) {
    // Index i of the enum must map to expected[i], so adding a command anywhere but the end shifts
    // every later value and breaks this table.
    const char* expected[] = {"pidof",  "tail",       "sed",    "last",    "tr",         "awk",
                              "grep",   "egrep",      "cat",    "lspci",   "ls",         "who",
                              "cut",    "pulseaudio", "pbcopy", "plutil",  "caffeinate", "sw_vers",
                              "finger", "loginctl",   "ps",     "pactl",   "xdg-open",   "modprobe",
                              "xset",   "open",       "bash",   "defaults"};
    // 28 is the catalogue size; the next test relies on 28 being the first value outside it.
    for (int i = 0; i < 28; ++i) {
        EXPECT_EQ(zul::getCommandName(static_cast<zul::ZulOSCmd>(i)), expected[i]) << i;
    }
    // An enumerator's name can differ from its command text: xdg_open maps to "xdg-open" with a
    // hyphen.
    EXPECT_EQ(zul::getCommandName(zul::ZulOSCmd::sw_vers), "sw_vers");
    EXPECT_EQ(zul::getCommandName(zul::ZulOSCmd::xdg_open), "xdg-open");
}

// Name and path lookups both refuse an out-of-range value, including a negative one produced by a
// cast, and each logs the same critical line, so every value gives a count of two.
TEST(CommandCatalogue, RefusesValuesOutsideTheCatalogue) {
    zultest::ScopedLogCapture capture;
    // 28 is one past the last index and -1 is below zero: the two edges of the range check.
    for (int value : {28, -1}) {
        auto cmd = static_cast<zul::ZulOSCmd>(value);
        EXPECT_EQ(zul::getCommandName(cmd), "");
        // The lookup checks the range before it touches its cache.
        EXPECT_EQ(zul::getCommandPath(cmd), "");
        EXPECT_EQ(capture.channel().count(
                      "Undefined request for os command, key value = " + std::to_string(value), kCritical),
                  2u);
    }
}

TEST(CommandLookup, FindsTheFirstSearchDirectoryThatHoldsTheCommand) {
    // /bin comes before /usr/bin, whatever /bin links to.
    ASSERT_EQ(access("/bin/cat", X_OK), 0);
    EXPECT_EQ(zul::getCommandPath(zul::ZulOSCmd::cat), "/bin/cat");
    // A second call after a successful one must give the same path.
    EXPECT_EQ(zul::getCommandPath(zul::ZulOSCmd::cat), "/bin/cat");
}

// A miss is not remembered: every call searches again and logs its own debug line, so two calls
// give two lines.
TEST(CommandLookup, SearchesAgainForACommandThatIsMissing) {
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    EXPECT_EQ(zul::getCommandPath(zul::ZulOSCmd::sw_vers), "");
    EXPECT_EQ(zul::getCommandPath(zul::ZulOSCmd::sw_vers), "");
    EXPECT_EQ(capture.channel().count("Can't find executable 'sw_vers'", Poco::Message::PRIO_DEBUG), 2u);
    // Above debug level the miss is not logged, so the count stays at two after the third call.
    capture.setLevel(Poco::Message::PRIO_INFORMATION);
    EXPECT_EQ(zul::getCommandPath(zul::ZulOSCmd::sw_vers), "");
    EXPECT_EQ(capture.channel().count("Can't find executable"), 2u) << "debug line only when debug is on";
}

// ---------------------------------------------------------------------------
// Permitted program locations

class PermittedLocation : public ::testing::Test {
protected:
    // Makes an app directory and a forbidden one, each holding an executable script, points
    // gAppPath at app with a trailing slash, and sets a private USB root so the real /Applications
    // never takes part.
    void SetUp() override {
        app = tmp.makeDir("app");
        forbidden = tmp.makeDir("forbidden");
        zultest::writeFile(forbidden + "/prog", "#!/bin/sh\n", 0755);
        zultest::writeFile(app + "/prog", "#!/bin/sh\n", 0755);
        zul::gAppPath = app + "/";
        usbRoot = tmp.makeDir("Applications");
        zul::setUSBSoftwareRoot(usbRoot);
    }
    // Restores both globals for later tests; an empty gAppPath leaves only system directories
    // permitted.
    void TearDown() override {
        zul::gAppPath.clear();
        zul::setUSBSoftwareRoot("/Applications");
    }

    TempDir tmp;
    std::string app;
    std::string forbidden;
    std::string usbRoot;
};

TEST_F(PermittedLocation, AcceptsSystemAndApplicationDirectories) {
    EXPECT_TRUE(zul::checkCommandPath("/usr/bin/echo"));
    EXPECT_TRUE(zul::checkCommandPath("/bin/echo"));
    EXPECT_TRUE(zul::checkCommandPath(app + "/prog"));
    // The canonical path is returned, so the "." component is gone from the result.
    EXPECT_EQ(zul::permittedCommandPath(app + "/./prog"), app + "/prog");
    EXPECT_FALSE(zul::checkCommandPath(forbidden + "/prog"));
    // A missing file fails even inside a permitted directory.
    EXPECT_FALSE(zul::checkCommandPath(app + "/missing"));
}

TEST_F(PermittedLocation, DotDotNeverWalksOutOfAPermittedDirectory) {
    // Builds "/usr/bin/../..", so appending the absolute forbidden path gives text that begins
    // with a permitted directory but resolves to the forbidden program, e.g.
    // /usr/bin/../../tmp/x/forbidden/prog ends up at /tmp/x/forbidden/prog.
    std::string up = "/usr/bin";
    for (size_t depth = 0; depth < 2; ++depth) {
        up += "/..";
    }
    EXPECT_FALSE(zul::checkCommandPath(up + forbidden + "/prog"));
    EXPECT_FALSE(zul::checkCommandPath(app + "/../forbidden/prog"));
    // gAppPath already ends in "/", so this is the same escape written from the global itself.
    EXPECT_FALSE(zul::checkCommandPath(zul::gAppPath + "../forbidden/prog"));
}

// A link is judged by where it resolves: a link in app to a forbidden file fails, a path through a
// directory link into forbidden fails, and a link in app to /usr/bin/echo passes.
TEST_F(PermittedLocation, FollowsLinksToWhereTheyLead) {
    ASSERT_EQ(symlink((forbidden + "/prog").c_str(), (app + "/to-forbidden").c_str()), 0);
    ASSERT_EQ(symlink("/usr/bin/echo", (app + "/to-echo").c_str()), 0);
    ASSERT_EQ(symlink(forbidden.c_str(), (app + "/dir-link").c_str()), 0);
    EXPECT_FALSE(zul::checkCommandPath(app + "/to-forbidden"));
    EXPECT_FALSE(zul::checkCommandPath(app + "/dir-link/prog"));
    EXPECT_TRUE(zul::checkCommandPath(app + "/to-echo"));
}

// Matching must be by whole path components: "<tmp>/appx/prog" begins with the text "<tmp>/app"
// but is not inside it.
TEST_F(PermittedLocation, ASiblingWithTheSameBeginningIsNotInside) {
    std::string sibling = tmp.makeDir("appx");
    zultest::writeFile(sibling + "/prog", "#!/bin/sh\n", 0755);
    EXPECT_FALSE(zul::checkCommandPath(sibling + "/prog"));
    // Without the trailing slash a plain text prefix would take in appx, so this pins down
    // component matching for either form of gAppPath.
    zul::gAppPath = app; // even without the trailing "/"
    EXPECT_FALSE(zul::checkCommandPath(sibling + "/prog"));
    EXPECT_TRUE(zul::checkCommandPath(app + "/prog"));
}

// For each of the four bundle names, only Contents/MacOS below the configured root passes; moving
// the root elsewhere makes the same file fail, and a trailing slash on the root changes nothing.
TEST_F(PermittedLocation, AcceptsTheUSBSoftwareApplicationDirectoriesBelowItsRoot) {
    for (const char* bundle : {"VirtualHereServer.app", "VirtualHere.app", "KestovaServerUniversal.app",
                               "VirtualHereUniversal.app"}) {
        std::string dir = tmp.makeDir(std::string("Applications/") + bundle + "/Contents/MacOS");
        zultest::writeFile(dir + "/prog", "#!/bin/sh\n", 0755);
        EXPECT_TRUE(zul::checkCommandPath(dir + "/prog")) << bundle;
        zul::setUSBSoftwareRoot(forbidden);
        EXPECT_FALSE(zul::checkCommandPath(dir + "/prog")) << bundle << " under another root";
        zul::setUSBSoftwareRoot(usbRoot + "/");
        EXPECT_TRUE(zul::checkCommandPath(dir + "/prog")) << bundle;
    }
    // Any other directory of a listed bundle, here Contents/Resources, is refused.
    std::string other = tmp.makeDir("Applications/VirtualHere.app/Contents/Resources");
    zultest::writeFile(other + "/prog", "#!/bin/sh\n", 0755);
    EXPECT_FALSE(zul::checkCommandPath(other + "/prog"));
}

// Mode 0757 lets others write the program itself, so it is refused with a critical line saying
// why.
TEST_F(PermittedLocation, RefusesProgramsOthersCanReplace) {
    zultest::ScopedLogCapture capture;
    zultest::writeFile(app + "/open-file", "#!/bin/sh\n", 0757);
    EXPECT_FALSE(zul::checkCommandPath(app + "/open-file"));
    EXPECT_TRUE(capture.channel().contains("can be replaced by other users", kCritical));

    std::string openDir = tmp.makeDir("app/open");
    zultest::writeFile(openDir + "/prog", "#!/bin/sh\n", 0755);
    // A directory writable by all lets others replace the program inside it, so it fails although
    // the file is 0755.
    chmod(openDir.c_str(), 0777);
    EXPECT_FALSE(zul::checkCommandPath(openDir + "/prog"));
    chmod(openDir.c_str(), 01777); // sticky: others cannot replace our file
    EXPECT_TRUE(zul::checkCommandPath(openDir + "/prog"));
}

// With gAppPath empty, system directories pass without any warning, while every refused path
// outside them logs "Application path not set" at critical, once per call, hence two.
TEST_F(PermittedLocation, WithoutApplicationPathOnlySystemDirectoriesPass) {
    zul::gAppPath.clear();
    zultest::ScopedLogCapture capture;
    EXPECT_TRUE(zul::checkCommandPath("/usr/bin/echo"));
    EXPECT_FALSE(capture.channel().contains("Application path not set"));
    EXPECT_FALSE(zul::checkCommandPath(app + "/prog"));
    EXPECT_FALSE(zul::checkCommandPath(forbidden + "/prog"));
    EXPECT_EQ(capture.channel().count("Application path not set", kCritical), 2u);
}

// ---------------------------------------------------------------------------
// Attribute checks

class Attributes : public ::testing::Test {
protected:
    // Builds one of each kind the attribute checks must tell apart: files with various modes, an
    // empty file, a setuid file, directories without write or search permission, a link, a
    // dangling link, a link to itself and a FIFO.
    void SetUp() override {
        zultest::writeFile(path("data"), "content", 0644);
        zultest::writeFile(path("empty"), "", 0644);
        zultest::writeFile(path("exec"), "x", 0755);
        zultest::writeFile(path("noread"), "x", 0200);
        zultest::writeFile(path("readonly"), "x", 0444);
        zultest::writeFile(path("groupw"), "x", 0664);
        zultest::writeFile(path("setuid"), "x", 0755);
        // Whether this setuid file counts as setuid root depends on its owner; see
        // SetUidRootNeedsARootOwner.
        chmod(path("setuid").c_str(), 04755);
        tmp.makeDir("dir");
        tmp.makeDir("dir-ro");
        chmod(path("dir-ro").c_str(), 0555);
        tmp.makeDir("dir-noexec");
        // 0644 on a directory removes search permission, the failing case for IS_EXECUTABLE on
        // directories.
        chmod(path("dir-noexec").c_str(), 0644);
        symlink(path("data").c_str(), path("link").c_str());
        symlink(path("missing").c_str(), path("dangling").c_str());
        // A link to itself can never be followed, so status calls through it fail; the status-call
        // test expects its error line.
        symlink(path("loop").c_str(), path("loop").c_str());
        mkfifo(path("fifo").c_str(), 0600);
    }
    void TearDown() override { chmod(path("dir-noexec").c_str(), 0755); }

    std::string path(const std::string& name) const { return tmp.file(name); }

    TempDir tmp;
};

// One row: the code expected from checkFileAttributes and from checkDirAttributes for the same
// path and mode.
struct AttributeCase {
    const char* name; // below the fixture's directory; "" for the empty path
    int mode;
    int fileResult;
    int dirResult;
};

// Gives each generated case a readable name built from its path and mode.
void PrintTo(const AttributeCase& c, std::ostream* os) {
    *os << (*c.name ? c.name : "<empty>") << "_mode" << c.mode;
}

class AttributeTable : public Attributes, public ::testing::WithParamInterface<AttributeCase> {};

TEST_P(AttributeTable, AnswersOneCode) {
    const AttributeCase& c = GetParam();
    // An empty name means the empty path itself, not the fixture directory.
    std::string p = *c.name ? path(c.name) : std::string();
    auto mode = static_cast<zul::FileCheckMode>(c.mode);
    EXPECT_EQ(zul::checkFileAttributes(p, mode), c.fileResult) << "file variant";
    EXPECT_EQ(zul::checkDirAttributes(p, mode), c.dirResult) << "directory variant";
}

using zul::EXISTS;
using zul::IS_DIRECTORY;
using zul::IS_EXECUTABLE;
using zul::IS_GROUP_WRITABLE;
using zul::IS_NOT_EMPTY;
using zul::IS_READABLE;
using zul::IS_SETUID_ROOT;
using zul::IS_WRITABLE;

// 0 is a pass; both variants give 1 for a missing path or dangling link and 2048 for the empty
// path; the file variant gives 2 for a FIFO and for a directory under any mode but IS_DIRECTORY;
// the directory variant gives 128 for any existing path that is not a directory; an undefined mode
// such as 99 passes once the kind is right.
INSTANTIATE_TEST_SUITE_P(
    Modes, AttributeTable,
    ::testing::Values(
        AttributeCase{"data", EXISTS, 0, 128}, AttributeCase{"dir", EXISTS, 2, 0},
        AttributeCase{"missing", EXISTS, 1, 1}, AttributeCase{"fifo", EXISTS, 2, 128},
        AttributeCase{"data", IS_DIRECTORY, 128, 128}, AttributeCase{"dir", IS_DIRECTORY, 0, 0},
        AttributeCase{"empty", IS_NOT_EMPTY, 4, 128}, AttributeCase{"data", IS_NOT_EMPTY, 0, 128},
        AttributeCase{"dir", IS_NOT_EMPTY, 2, 128}, AttributeCase{"exec", IS_EXECUTABLE, 0, 128},
        AttributeCase{"data", IS_EXECUTABLE, 8, 128}, AttributeCase{"dir", IS_EXECUTABLE, 2, 0},
        AttributeCase{"dir-noexec", IS_EXECUTABLE, 2, 8}, AttributeCase{"noread", IS_READABLE, 16, 128},
        AttributeCase{"data", IS_READABLE, 0, 128}, AttributeCase{"readonly", IS_WRITABLE, 32, 128},
        AttributeCase{"data", IS_WRITABLE, 0, 128}, AttributeCase{"dir", IS_WRITABLE, 2, 0},
        AttributeCase{"dir-ro", IS_WRITABLE, 2, 32}, AttributeCase{"data", IS_GROUP_WRITABLE, 32, 128},
        AttributeCase{"groupw", IS_GROUP_WRITABLE, 0, 128}, AttributeCase{"exec", IS_SETUID_ROOT, 64, 128},
        AttributeCase{"dir", IS_SETUID_ROOT, 2, 64},
        // Checks follow links; a link to a regular file exists.
        AttributeCase{"link", EXISTS, 0, 128}, AttributeCase{"dangling", EXISTS, 1, 1},
        AttributeCase{"data", 99, 0, 128}, AttributeCase{"dir", 99, 2, 0},
        AttributeCase{"", EXISTS, 2048, 2048}));

// Only a root-owned file with the bit passes, so the expected code comes from the file's real
// owner: 0 when run as root, 64 otherwise.
TEST_F(Attributes, SetUidRootNeedsARootOwner) {
    struct stat st;
    ASSERT_EQ(stat(path("setuid").c_str(), &st), 0);
    EXPECT_EQ(zul::checkFileAttributes(path("setuid"), IS_SETUID_ROOT), st.st_uid == 0 ? 0 : 64);
}

// The empty path is refused with 2048 and an error line naming the variant; a plain missing file
// returns 1 silently, while other status failures, a path through a regular file or a link loop,
// return 1 and log the path.
TEST_F(Attributes, ReportsFailuresOfTheStatusCall) {
    zultest::ScopedLogCapture capture;
    EXPECT_EQ(zul::checkFileAttributes("", EXISTS), 2048);
    EXPECT_TRUE(capture.channel().contains("Empty file path in checkFileAttributes", kError));
    EXPECT_EQ(zul::checkDirAttributes("", EXISTS), 2048);
    EXPECT_TRUE(capture.channel().contains("Empty file path in checkDirAttributes", kError));

    capture.channel().clear();
    EXPECT_EQ(zul::checkFileAttributes(path("missing"), EXISTS), 1);
    EXPECT_TRUE(capture.channel().lines().empty()) << capture.channel().dump();

    EXPECT_EQ(zul::checkFileAttributes(path("data") + "/below", EXISTS), 1);
    EXPECT_TRUE(capture.channel().contains(
        "Invalid argument in checkFileAttributes, '" + path("data") + "/below'", kError));
    EXPECT_EQ(zul::checkDirAttributes(path("loop"), EXISTS), 1);
    EXPECT_TRUE(capture.channel().contains("Path name too long in checkDirAttributes, '" + path("loop") + "'",
                                           kError));
}

// The directory variant does not look at contents for IS_NOT_EMPTY; it answers 128 and logs at
// critical.
TEST_F(Attributes, DirectoryNotEmptyIsNotImplemented) {
    zultest::ScopedLogCapture capture;
    EXPECT_EQ(zul::checkDirAttributes(path("dir"), IS_NOT_EMPTY), 128);
    EXPECT_TRUE(capture.channel().contains("IS_NOT_EMPTY is not implemented for directories", kCritical));
}

// Writability is tested by a trial open for writing, and that open refuses links, so a link to a
// writable file gives 32 and a critical line, and the target's content stays the same.
TEST_F(Attributes, AWritableLinkIsNotWritableBecauseTheTrialOpenRefusesLinks) {
    zultest::ScopedLogCapture capture;
    EXPECT_EQ(zul::checkFileAttributes(path("link"), IS_WRITABLE), 32);
    EXPECT_TRUE(capture.channel().contains(
        "Found unexpected symlink at '" + path("link") + "', refusing to open file", kCritical));
    EXPECT_EQ(zultest::readFile(path("data")), "content") << "the trial open changes nothing";
}

// ---------------------------------------------------------------------------
// Guarded open

class GuardedOpen : public Attributes {
protected:
    // umask(0) makes created files get exactly the mode the open asks for, so the 0600 checks
    // below see the open's own choice; TearDown restores the mask before the base cleanup.
    void SetUp() override {
        Attributes::SetUp();
        oldMask = umask(0);
    }
    void TearDown() override {
        umask(oldMask);
        Attributes::TearDown();
    }
    mode_t oldMask = 0;
};

// The fopen-style mode text that zulOpenFd writes into its text argument for a given open mode and
// binary flag.
struct ModeTextCase {
    int mode;
    bool binary;
    const char* text;
};

void PrintTo(const ModeTextCase& c, std::ostream* os) {
    *os << "mode" << c.mode << (c.binary ? "_binary" : "_text");
}

class ModeText : public ::testing::TestWithParam<ModeTextCase> {};

// The text argument is output: valid modes overwrite it, and an undefined mode, 7 here, leaves
// "keep" in place.
TEST_P(ModeText, FollowsTheOpenMode) {
    TempDir tmp;
    zultest::writeFile(tmp.file("f"), "x", 0644);
    std::string text = "keep";
    // Pipe and link flags are both false: no FIFO is expected and links are not followed.
    int fd = zul::zulOpenFd(tmp.file("f"), static_cast<zul::FileOpenMode>(GetParam().mode), text,
                            GetParam().binary, false, false);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ModeText,
    ::testing::Values(ModeTextCase{zul::OPEN_READ, true, "rb"}, ModeTextCase{zul::OPEN_READ, false, "r"},
                      ModeTextCase{zul::OPEN_WRITE, true, "wb"}, ModeTextCase{zul::OPEN_WRITE, false, "w"},
                      ModeTextCase{zul::OPEN_APPEND, true, "ab"}, ModeTextCase{zul::OPEN_APPEND, false, "a"},
                      ModeTextCase{7, true, "keep"}));

// New files are created 0600; append keeps earlier content ("abc" then "def" gives "abcdef"), and
// write mode truncates to empty.
TEST_F(GuardedOpen, WriteCreatesPrivateFilesAndTruncatesAppendKeeps) {
    FILE* f = zul::zulOpenFile(path("new"), zul::OPEN_WRITE, true, false, false);
    ASSERT_NE(f, nullptr);
    fputs("abc", f);
    fclose(f);
    EXPECT_EQ(modeOf(path("new")), 0600u);

    f = zul::zulOpenFile(path("new"), zul::OPEN_APPEND, false, false, false);
    ASSERT_NE(f, nullptr);
    fputs("def", f);
    fclose(f);
    EXPECT_EQ(zultest::readFile(path("new")), "abcdef");

    f = zul::zulOpenFile(path("new"), zul::OPEN_WRITE, false, false, false);
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(zultest::readFile(path("new")), "");
}

// Descriptors must carry FD_CLOEXEC so programs started later do not inherit them, and must be
// left in blocking mode.
TEST_F(GuardedOpen, DescriptorsAreBlockingAndCloseOnExec) {
    std::string text;
    int fd = zul::zulOpenFd(path("data"), zul::OPEN_READ, text, true, false, false);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
}

// A path, whether a FIFO is expected, and the log line with its priority; an empty message means
// nothing may be logged.
struct RefusalCase {
    const char* name;
    bool pipe;
    const char* message; // "%s" stands for the path
    int priority;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name << (c.pipe ? "_pipe" : "");
}

class OpenRefusal : public GuardedOpen, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(OpenRefusal, RefusesAndSaysWhy) {
    const RefusalCase& c = GetParam();
    // Absolute names such as /dev/null are used as written; others are placed in the fixture
    // directory.
    std::string p = std::string(c.name).front() == '/' ? std::string(c.name) : path(c.name);
    zultest::ScopedLogCapture capture;
    std::string text;
    // A FIFO without a writer must be refused at once, not waited on.
    EXPECT_EQ(zul::zulOpenFd(p, zul::OPEN_READ, text, true, c.pipe, false), -1);
    std::string message = c.message;
    // Only the first "%s" is replaced by the actual path.
    size_t at = message.find("%s");
    if (at != std::string::npos) {
        message.replace(at, 2, p);
    }
    if (message.empty()) {
        EXPECT_TRUE(capture.channel().lines().empty()) << capture.channel().dump();
    } else {
        EXPECT_TRUE(capture.channel().contains(message, c.priority)) << capture.channel().dump();
    }
}

// Each kind has its own critical message: a directory, a FIFO when none is expected, a character
// device, a link when links are not allowed, and a regular file when a FIFO is expected; a missing
// file is logged at error with the system's text, but when a FIFO is expected it fails silently.
INSTANTIATE_TEST_SUITE_P(
    Files, OpenRefusal,
    ::testing::Values(
        RefusalCase{"dir", false, "File to open '%s' points to directory, can't open", kCritical},
        RefusalCase{"fifo", false, "File to open '%s' points to fifo/pipe, refusing to open", kCritical},
        RefusalCase{"/dev/null", false, "File to open '%s' points to character device, refusing to open",
                    kCritical},
        RefusalCase{"link", false, "Found unexpected symlink at '%s', refusing to open file", kCritical},
        RefusalCase{"data", true, "File to open '%s' is not pointing to fifo/pipe, refusing to open",
                    kCritical},
        RefusalCase{"missing", false, "Can't open file '%s', 'No such file or directory'", kError},
        RefusalCase{"missing", true, "", 0}));

// A bound Unix socket is refused as well; the length is checked first because sun_path is a
// fixed-size array.
TEST_F(GuardedOpen, RefusesSockets) {
    std::string p = path("socket");
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(p.size(), sizeof(addr.sun_path));
    std::strcpy(addr.sun_path, p.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    std::string text;
    EXPECT_EQ(zul::zulOpenFd(p, zul::OPEN_READ, text, true, false, false), -1);
    close(s);
}

// The flags lift their refusals: allowing links opens the target, and expecting a pipe opens the
// FIFO, returning even though no writer is attached.
TEST_F(GuardedOpen, OpensWhatTheFlagsAllow) {
    std::string text;
    int fd = zul::zulOpenFd(path("link"), zul::OPEN_READ, text, true, false, true);
    EXPECT_GE(fd, 0) << "a link is followed when allowed";
    close(fd);
    fd = zul::zulOpenFd(path("fifo"), zul::OPEN_READ, text, true, true, false);
    EXPECT_GE(fd, 0) << "a FIFO is what the pipe flag expects";
    close(fd);
}

// An undefined mode still yields a read-only descriptor with empty text, but zulOpenFile returns
// null for it and a critical line is logged.
TEST_F(GuardedOpen, AnUndefinedModeOpensReadOnlyButNoStream) {
    zultest::ScopedLogCapture capture;
    std::string text;
    int fd = zul::zulOpenFd(path("data"), static_cast<zul::FileOpenMode>(9), text, true, false, false);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(text, "");
    close(fd);
    EXPECT_EQ(zul::zulOpenFile(path("data"), static_cast<zul::FileOpenMode>(9), true, false, false), nullptr);
    EXPECT_TRUE(capture.channel().contains("Undefined open mode, refusing to open fd", kCritical));
}

// ---------------------------------------------------------------------------
// Saving a buffer

class SaveFile : public Attributes {
protected:
    // Passes the data with its length, so embedded zero bytes are kept; the function's explanation
    // lands in message.
    int save(const std::string& name, const std::string& data) {
        return zul::zulSaveFile(dir, name, data.data(), static_cast<uint32_t>(data.size()), message);
    }
    std::string dir = tmp.makeDir("save");
    // Starts as "stale" so a test can see that success clears it.
    std::string message = "stale";
};

// Nine bytes with a zero in the middle are written whole; the file is 0600, the message is cleared
// and no temporary file remains.
TEST_F(SaveFile, WritesANewFileWhole) {
    std::string data("with\0zero", 9);
    EXPECT_EQ(save("out.xml", data), 0);
    EXPECT_EQ(message, "");
    EXPECT_EQ(zultest::readFile(dir + "/out.xml"), data);
    EXPECT_EQ(modeOf(dir + "/out.xml"), 0600u);
    EXPECT_FALSE(exists(dir + "/out.xml.tmp"));
}

// A file already at the target: replaced when it may be written, kept when
// not; the message names it either way.
struct ExistingFileCase {
    const char* name;
    const char* content;
    mode_t mode;
    bool leftOverTemporary; // a stale out.xml.tmp lies beside it
    int result;
    const char* messageBefore; // the message is these around the file's path
    const char* messageAfter;
    const char* contentAfter;
};

std::ostream& operator<<(std::ostream& os, const ExistingFileCase& c) {
    return os << c.name;
}

class SaveFileOverExisting : public SaveFile, public ::testing::WithParamInterface<ExistingFileCase> {};

// The message is the two parts around the target path, e.g. "File <dir>/out.xml exists and can't
// be overwritten"; a stale temporary must be gone afterwards either way.
TEST_P(SaveFileOverExisting, ReplacesOrKeepsIt) {
    const ExistingFileCase& c = GetParam();
    zultest::writeFile(dir + "/out.xml", c.content, c.mode);
    if (c.leftOverTemporary) {
        zultest::writeFile(dir + "/out.xml.tmp", "left over", 0600);
    }
    EXPECT_EQ(save("out.xml", "new"), c.result);
    EXPECT_EQ(message, c.messageBefore + dir + "/out.xml" + c.messageAfter);
    EXPECT_EQ(zultest::readFile(dir + "/out.xml"), c.contentAfter);
    if (c.leftOverTemporary) {
        EXPECT_FALSE(exists(dir + "/out.xml.tmp"));
    }
}

// A 0644 file is replaced with result 0 and reported as overwritten; a 0444 file is kept and gives
// 32, the code the attribute check uses for a file that is not writable.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveFileOverExisting,
    ::testing::Values(ExistingFileCase{"ReplacesAWritableFile", "old old old", 0644, true, 0,
                                       "Overwritting file ", "", "new"},
                      ExistingFileCase{"KeepsAReadOnlyFile", "keep me", 0444, false, 32, "File ",
                                       " exists and can't be overwritten", "keep me"}),
    [](const ::testing::TestParamInfo<ExistingFileCase>& info) { return std::string(info.param.name); });

// A null buffer or a zero size is refused with 2048 before anything is created.
TEST_F(SaveFile, RefusesBadArguments) {
    EXPECT_EQ(zul::zulSaveFile(dir, "x", nullptr, 3, message), 2048);
    EXPECT_EQ(message, "File buffer is null");
    EXPECT_EQ(zul::zulSaveFile(dir, "x", "abc", 0, message), 2048);
    EXPECT_EQ(message, "File size is zero");
    EXPECT_FALSE(exists(dir + "/x"));
}

class SaveFileName : public SaveFile, public ::testing::WithParamInterface<const char*> {};

// Any name that is not one plain component is refused with 2048: parent references, a
// subdirectory, an absolute path, ".", ".." and the empty name; nothing appears outside dir or in
// sub, and the fixture's data file is unchanged.
TEST_P(SaveFileName, NeverLeavesTheCheckedDirectory) {
    tmp.makeDir("save/sub");
    EXPECT_EQ(save(GetParam(), "data"), 2048);
    EXPECT_NE(message.find("Invalid file name"), std::string::npos) << message;
    EXPECT_FALSE(exists(path("escaped")));
    EXPECT_FALSE(exists(dir + "/sub/escaped"));
    EXPECT_EQ(zultest::readFile(path("data")), "content");
}

INSTANTIATE_TEST_SUITE_P(Names, SaveFileName,
                         ::testing::Values("../escaped", "sub/escaped", ".", "..", "", "/escaped",
                                           "../data"));

// The directory is checked before the name: a missing path or a regular file gives 1024 and
// nothing is created; a read-only directory gives 256.
TEST_F(SaveFile, ChecksTheDirectoryFirst) {
    EXPECT_EQ(zul::zulSaveFile(path("nowhere"), "x", "abc", 3, message), 1024);
    EXPECT_EQ(message, "Directory " + path("nowhere") + " doesn't exists");
    EXPECT_FALSE(exists(path("nowhere")));
    EXPECT_EQ(zul::zulSaveFile(path("data"), "x", "abc", 3, message), 1024);

    EXPECT_EQ(zul::zulSaveFile(path("dir-ro"), "x", "abc", 3, message), 256);
    EXPECT_EQ(message, "Directory " + path("dir-ro") + " is not writable");
    EXPECT_FALSE(exists(path("dir-ro") + "/x"));
}

// A link at the target gives 32 and stays a link with its target unchanged; a dangling link, a
// FIFO and a directory give 4096, and the dangling link's target is never created.
TEST_F(SaveFile, NeverWritesThroughALinkOrIntoASpecialFile) {
    ASSERT_EQ(symlink(path("data").c_str(), (dir + "/link").c_str()), 0);
    EXPECT_EQ(save("link", "new"), 32);
    ASSERT_EQ(symlink(path("missing").c_str(), (dir + "/dangling").c_str()), 0);
    EXPECT_EQ(save("dangling", "new"), 4096);
    EXPECT_FALSE(exists(path("missing")));
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    EXPECT_EQ(save("fifo", "new"), 4096);
    EXPECT_EQ(message, "Can't open file to write");
    tmp.makeDir("save/subdir");
    EXPECT_EQ(save("subdir", "new"), 4096);

    EXPECT_EQ(zultest::readFile(path("data")), "content");
    struct stat st;
    EXPECT_EQ(lstat((dir + "/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(lstat((dir + "/fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(SaveFile, AFailedWriteIsAFailureAndKeepsTheOldFile) {
    // A file-size limit makes the write fail as a full disk would.
    zultest::writeFile(dir + "/out.xml", "old content", 0644);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Ignoring SIGXFSZ turns the exceeded limit into a failed write; under the default action the
    // signal would end the test process.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // 16 bytes against 100000 makes the write fail partway through.
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    zultest::ScopedLogCapture capture;
    int result = save("out.xml", std::string(100000, 'n'));
    // Limit and handler are restored right after the save, before any expectation can fail.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(result, 4096);
    EXPECT_EQ(message, "Can't write file");
    EXPECT_TRUE(capture.channel().contains("Can't write file '" + dir + "/out.xml'", kError));
    EXPECT_EQ(zultest::readFile(dir + "/out.xml"), "old content");
    EXPECT_FALSE(exists(dir + "/out.xml.tmp"));
}

} // namespace
