/*
 * Checks the mapping between component names and mask bits in both directions, and how tagged log
 * lines are promoted when the debug or trace component mask selects them. The masks are
 * process-wide statics on ZulLogger, so tests that set them do so through MaskGuard and count on
 * both starting at zero. Log output is read back through ScopedLogCapture.
 */
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

using zul::ZulCompToken;
using zul::ZulLogger;

namespace {

// Sets both masks for one scope and resets them to zero when the scope ends, not to the values
// they had before.
class MaskGuard {
public:
    MaskGuard(uint64_t debugMask, uint64_t traceMask) {
        ZulLogger::m_featureDebug = debugMask;
        ZulLogger::m_featureTrace = traceMask;
    }
    ~MaskGuard() {
        ZulLogger::m_featureDebug = 0;
        ZulLogger::m_featureTrace = 0;
    }
};

struct CodesCase {
    const char* text;
    uint64_t mask;
};

// Lets gtest show a failing case by its quoted text.
void PrintTo(const CodesCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class LookupCodes : public ::testing::TestWithParam<CodesCase> {};

TEST_P(LookupCodes, MapsNamesToBits) {
    EXPECT_EQ(ZulCompToken::lookupCodes(GetParam().text), GetParam().mask) << GetParam().text;
}

// The rows fix the parsing rules. ALL counts only as the whole, exact text, not inside a list.
// Names are case-sensitive, and spaces around commas are dropped. Empty entries, repeats and
// unknown names add nothing, and the empty text gives zero.
INSTANTIATE_TEST_SUITE_P(
    Texts, LookupCodes,
    ::testing::Values(CodesCase{"ALL", 0xFFFFFFFFFFFFFFFFULL}, CodesCase{"all", 0}, CodesCase{" ALL", 0},
                      CodesCase{"ALL,VH", 0x8}, CodesCase{"DECODER, VH", 0x48}, CodesCase{"VH,,VH", 0x8},
                      CodesCase{"decoder", 0}, CodesCase{"", 0}, CodesCase{"NET,SSL,NOPE", 0x2800000000ULL},
                      CodesCase{"KISOK", 0x80}, CodesCase{"JS , QTGUI", 0xC0000000000ULL}));

TEST(LookupNames, UsesTheSelectedMaskInTableOrder) {
    // Only the debug mask is set, so false filters 0x48 through it and leaves just VH, while true
    // uses the empty trace mask and yields the empty string.
    MaskGuard masks(0x8, 0);
    EXPECT_EQ(ZulCompToken::lookupNames(0x48, false), "VH");
    EXPECT_EQ(ZulCompToken::lookupNames(0x48, true), "");

    ZulLogger::m_featureDebug = ZulCompToken::lookupCodes("NET,SSL");
    // "SSL" stands before "NET" in the table although its bit is higher.
    EXPECT_EQ(ZulCompToken::lookupNames(~0ULL, false), "SSL,NET");
}

TEST(ConfigTokens, EmptyFirstThenEveryNameInTableOrder) {
    auto tokens = ZulCompToken::getConfigTokens();
    // The empty token comes first, then the component names in table order.
    ASSERT_EQ(tokens.size(), 18u);
    EXPECT_EQ(tokens.front(), "");
    EXPECT_EQ(*std::next(tokens.begin()), "BROKER");
    EXPECT_EQ(tokens.back(), "JS");
}

TEST(TaggedLines, DebugLinePromotedByTraceMaskHasEmptyNameList) {
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_INFORMATION);
    // Only the trace mask selects CONF, yet the debug line is still promoted to information. Its
    // prefix is empty because the names come from the debug mask, which selects nothing.
    MaskGuard masks(0, zul::ZUL_COMP_CONF);
    ZulLogger::debugTagged(zul::ZUL_COMP_CONF, "value changed");
    auto lines = capture.channel().lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_INFORMATION);
    EXPECT_EQ(lines[0].text, ":value changed");
}

TEST(TaggedLines, PromotedLinesCarrySelectedNames) {
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_INFORMATION);
    MaskGuard masks(zul::ZUL_COMP_VH | zul::ZUL_COMP_DECODER, zul::ZUL_COMP_NET);
    // The prefix lists only the tags the debug mask selects, so NET is left out although the trace
    // mask holds it.
    ZulLogger::debugTagged(zul::ZUL_COMP_VH | zul::ZUL_COMP_DECODER | zul::ZUL_COMP_NET, "d");
    ZulLogger::traceTagged(zul::ZUL_COMP_NET | zul::ZUL_COMP_VH, "t");
    // A trace line is promoted only by the trace mask.
    ZulLogger::traceTagged(zul::ZUL_COMP_VH, "not promoted");
    auto lines = capture.channel().lines();
    ASSERT_EQ(lines.size(), 2u) << capture.channel().dump();
    EXPECT_EQ(lines[0].text, "VH,DECODER:d");
    EXPECT_EQ(lines[1].text, "NET:t");
}

TEST(TaggedLines, UnselectedLinesFollowTheLevel) {
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_INFORMATION);
    MaskGuard masks(0, 0);
    ZulLogger::debugTagged(zul::ZUL_COMP_VH, "hidden debug");
    ZulLogger::traceTagged(zul::ZUL_COMP_VH, "hidden trace");
    EXPECT_TRUE(capture.channel().lines().empty());
    EXPECT_FALSE(ZulLogger::debugTaggedOn(zul::ZUL_COMP_VH));

    capture.setLevel(Poco::Message::PRIO_TRACE);
    ZulLogger::debugTagged(zul::ZUL_COMP_VH, "shown debug");
    ZulLogger::traceTagged(zul::ZUL_COMP_VH, "shown trace");
    auto lines = capture.channel().lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_DEBUG);
    EXPECT_EQ(lines[0].text, "shown debug");
    EXPECT_EQ(lines[1].priority, Poco::Message::PRIO_TRACE);
}

// Lines of other levels follow the same rule: an error tagged with a
// selected component is written as information behind its names; otherwise
// at its own level, and only when that level is on.
TEST(TaggedLines, AnyLevelIsPromotedOrKeepsItsLevel) {
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_NOTICE);
    // At notice level the promoted error, now an information line, is dropped. The unselected
    // warning keeps its level and passes. The plain information line falls below the level.
    MaskGuard masks(zul::ZUL_COMP_NET, 0);
    ZulLogger::logTagged(zul::ZUL_PRIO_ERROR, zul::ZUL_COMP_NET, "promoted");
    ZulLogger::logTagged(zul::ZUL_PRIO_WARNING, zul::ZUL_COMP_VH, "own level");
    ZulLogger::logTagged(zul::ZUL_PRIO_INFORMATION, zul::ZUL_COMP_VH, "below the level");
    auto lines = capture.channel().lines();
    ASSERT_EQ(lines.size(), 1u) << capture.channel().dump();
    EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_WARNING);
    EXPECT_EQ(lines[0].text, "own level");

    capture.setLevel(Poco::Message::PRIO_INFORMATION);
    ZulLogger::logTagged(zul::ZUL_PRIO_ERROR, zul::ZUL_COMP_NET, "promoted");
    lines = capture.channel().lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].priority, Poco::Message::PRIO_INFORMATION);
    EXPECT_EQ(lines[1].text, "NET:promoted");
}

TEST(TaggedLines, LevelCoarserThanInformationSuppressesPromotedLines) {
    zultest::ScopedLogCapture capture(Poco::Message::PRIO_WARNING);
    // Every component is selected, yet a warning level drops promoted information lines, so even
    // the guard reports off.
    MaskGuard masks(~0ULL, ~0ULL);
    EXPECT_FALSE(ZulLogger::debugTaggedOn(zul::ZUL_COMP_VH));
    ZulLogger::debugTagged(zul::ZUL_COMP_VH, "x");
    EXPECT_TRUE(capture.channel().lines().empty());
}

} // namespace
