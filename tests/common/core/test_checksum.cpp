/*
 * Checks the MD5 helpers against known digests and against the system's md5sum tool. String and
 * buffer digests stop at the first zero byte, and a null buffer gives the same digest as the empty
 * row. File digests read the whole content, including zero bytes, sizeless /proc files and a fifo
 * until its writer closes, and give an empty string when the path cannot be read as a file.
 */
#include "common/core/ZulChecksum.h"
#include "support/ProcessHelpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

namespace {

// The digest the "" row below expects, reused for the null-buffer and empty-file checks.
const std::string kEmptyDigest = "d41d8cd98f00b204e9800998ecf8427e";

// The digest as the system's md5sum tool computes it.
std::string toolDigest(const std::string& path) {
    std::string command = "md5sum '" + path + "'";
    FILE* p = popen(command.c_str(), "r");
    char buffer[64] = {};
    // fgets with 33 keeps at most 32 characters, the hex digest, and stops before the space and
    // file name md5sum prints after it; a failed popen or read gives "".
    std::string digest = (p != nullptr && fgets(buffer, 33, p) != nullptr) ? buffer : "";
    if (p != nullptr) {
        pclose(p);
    }
    return digest;
}

struct DigestCase {
    const char* text;
    const char* digest;
};

void PrintTo(const DigestCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class StringDigest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(StringDigest, MatchesTheKnownDigest) {
    EXPECT_EQ(zul::md5sumString(GetParam().text), GetParam().digest);
    std::string copy = GetParam().text;
    // A writable copy, since md5sumBuffer takes a char pointer; &copy[0] is valid even for the
    // empty row.
    EXPECT_EQ(zul::md5sumBuffer(&copy[0]), GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(Texts, StringDigest,
                         ::testing::Values(DigestCase{"", "d41d8cd98f00b204e9800998ecf8427e"},
                                           DigestCase{"abc", "900150983cd24fb0d6963f7d28e17f72"},
                                           DigestCase{"The quick brown fox jumps over the lazy dog",
                                                      "9e107d9d372bb6826bd81d3542a419d6"}));

TEST(Digests, StringsEndAtTheirFirstZero) {
    EXPECT_EQ(zul::md5sumString(std::string("abc\0def", 7)), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(zul::md5sumBuffer(nullptr), kEmptyDigest);
}

TEST(Digests, LongTextsAreDigestedWhole) {
    zultest::TempDir tmp;
    std::string text;
    // Each piece is 9 characters ("word N" plus three spaces), so 112 pieces give 1008, cut back
    // to 1000; the text must hold no zero byte, which would end the string digest early.
    for (int i = 0; text.size() < 1000; ++i) {
        text += "word " + std::to_string(i % 10) + "   ";
    }
    text.resize(1000);
    ASSERT_EQ(text.find('\0'), std::string::npos);
    zultest::writeFile(tmp.file("text"), text);
    EXPECT_EQ(zul::md5sumString(text), toolDigest(tmp.file("text")));
}

TEST(Digests, FilesAreReadToTheirEnd) {
    zultest::TempDir tmp;
    std::string big;
    for (int i = 0; i < 300000; ++i) {
        // i * 7 % 251 yields byte values 0..250, zero bytes included, over 300000 bytes, so a
        // reader that stopped at a zero or a short read would disagree with the tool.
        big += static_cast<char>(i * 7 % 251);
    }
    zultest::writeFile(tmp.file("big"), big);
    zultest::writeFile(tmp.file("empty"), "");
    EXPECT_EQ(zul::md5sumFile(tmp.file("big")), toolDigest(tmp.file("big")));
    EXPECT_EQ(zul::md5sumFile(tmp.file("empty")), kEmptyDigest);
    EXPECT_EQ(zul::md5sumFile(tmp.file("missing")), "");
    EXPECT_EQ(zul::md5sumFile(tmp.path()), "") << "a directory cannot be read";
    // A /proc file reports no size but has content.
    EXPECT_NE(zul::md5sumFile("/proc/self/status"), kEmptyDigest);
    EXPECT_NE(zul::md5sumFile("/proc/self/status"), "");
}

TEST(Digests, APipeIsDigestedUntilItsWriterCloses) {
    zultest::TempDir tmp;
    std::string fifo = tmp.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a fifo for writing blocks until a reader opens it, so the writer runs on its own
    // thread while md5sumFile reads; the digest ends only when fclose closes the write side.
    std::thread writer([&] {
        FILE* f = fopen(fifo.c_str(), "w");
        if (f != nullptr) {
            fputs("abc", f);
            fclose(f);
        }
    });
    EXPECT_EQ(zul::md5sumFile(fifo), "900150983cd24fb0d6963f7d28e17f72");
    writer.join();
}

} // namespace
