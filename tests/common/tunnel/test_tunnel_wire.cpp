// The tunnel frame header and the tunnel path: the bytes of known frames,
// the path and its parse, the refusals of segments that could retarget the
// upgrade request, and the check's log lines, which are errors whatever
// component switches are on.
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/tunnel/ZulTunnelPacket.h"
#include "common/tunnel/ZulTunnelURI.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Severity cut-off for errors(): a line counts when its priority number is 3 or lower, so warnings
// and anything less severe are left out.
constexpr int kError = 3;

// Builds a byte string from small integers so that expected frames can be written as numbers;
// values of 0x80 and above become negative chars, which still compare byte for byte.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// Encodes the header into a zero-filled buffer of kSize bytes and appends the payload unchanged,
// giving the frame in the order it travels: header first, then payload.
std::string encoded(zul::TunnelPacketType type, uint32_t id, const std::string& payload = "") {
    std::string out(zul::TunnelPacketHeader::kSize, '\0');
    zul::TunnelPacketHeader{static_cast<int32_t>(type), id}.encode(&out[0]);
    return out + payload;
}

// Each header holds the type and then the connection id, four bytes each, least significant byte
// first; id 258 is 0x00000102, so its bytes are 2, 1, 0, 0, followed by the payload "ab" as 0x61
// 0x62.
TEST(TunnelFrame, HeaderBytesAreLittleEndian) {
    using T = zul::TunnelPacketType;
    EXPECT_EQ(encoded(T::Open, 5), bytes({1, 0, 0, 0, 5, 0, 0, 0}));
    EXPECT_EQ(encoded(T::Close, 0), bytes({2, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(encoded(T::Data, 258, "ab"), bytes({0, 0, 0, 0, 2, 1, 0, 0, 0x61, 0x62}));
    // An id with its top bit set still comes out as four plain unsigned bytes.
    EXPECT_EQ(encoded(T::Data, 0xfffffffe), bytes({0, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff}));

    auto header = zul::TunnelPacketHeader::decode(bytes({3, 0, 0, 0, 0x04, 0x03, 0x02, 0x01}).data());
    EXPECT_EQ(header.type, 3);
    EXPECT_EQ(header.connectionId, 0x01020304u);
    // Decoding reads the type as signed, so four 0xff bytes give -1, while the id 0x80000000 keeps
    // its top bit as an unsigned value.
    header = zul::TunnelPacketHeader::decode(bytes({0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0x80}).data());
    EXPECT_EQ(header.type, -1);
    EXPECT_EQ(header.connectionId, 0x80000000u);
    // 1048584 is 1048576 plus 8, and 8 is the header size seen in the encoded frames above.
    EXPECT_EQ(zul::TunnelPacketHeader::kMaxFrame, 1048584u);
}

// Base fixture that captures the log for each test; errors() returns only the error-or-worse
// lines, in the order they were logged.
class TunnelPath : public testing::Test {
protected:
    zultest::ScopedLogCapture capture;
    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const auto& line : capture.channel().lines()) {
            if (line.priority <= kError) {
                out.push_back(line.text);
            }
        }
        return out;
    }
};

// Round trip: the path is /ws/tunnel/ followed by client id, type, tunnel id, server port and
// client port, and parsing splits it back into the same five values without logging an error.
TEST_F(TunnelPath, BuildsAndParsesThePath) {
    std::string path = zul::generateTunnelWebSocketURI("abc", 0, "VHTun-1", 17570, 17574);
    EXPECT_EQ(path, "/ws/tunnel/abc/0/VHTun-1/17570/17574");
    std::string clientId, tunnelId;
    int type = -1, serverPort = -1, clientPort = -1;
    ASSERT_TRUE(zul::parseTunnelWebSocketURI(path, clientId, type, tunnelId, serverPort, clientPort));
    EXPECT_EQ(clientId, "abc");
    EXPECT_EQ(type, 0);
    EXPECT_EQ(tunnelId, "VHTun-1");
    EXPECT_EQ(serverPort, 17570);
    EXPECT_EQ(clientPort, 17574);
    // Letters, digits, underscore and dash in the client id, type 1, and ports 1 and 65535 are all
    // accepted.
    EXPECT_EQ(zul::generateTunnelWebSocketURI("A_b-9", 1, "x", 1, 65535), "/ws/tunnel/A_b-9/1/x/1/65535");
    EXPECT_TRUE(errors().empty());
}

// One input that generateTunnelWebSocketURI must refuse; name labels the generated test, and line
// is the error text expected last.
struct RefusedSegment {
    const char* name;
    std::string clientId;
    int type;
    std::string tunnelId;
    int serverPort;
    int clientPort;
    const char* line;
};

// Lets gtest print a failing case by its name instead of dumping its fields.
std::ostream& operator<<(std::ostream& os, const RefusedSegment& c) {
    return os << c.name;
}

// Exact error texts shared by the refusal and parse cases below.
const std::string kClientIdLine = "Tunnel URL format error, clientID not properly formatted";
const std::string kTunnelIdLine = "Tunnel URL format error, tunnel id not properly formatted";

class TunnelPathRefusal : public TunnelPath, public testing::WithParamInterface<RefusedSegment> {};

// Segments from the server that would add a segment, climb a directory,
// start a query or break the request line never become a path.
TEST_P(TunnelPathRefusal, GivesAnEmptyPathAfterTheErrorLine) {
    // Only the last error line is compared, because a refused id can first log a line from the
    // character check, as the debugging test at the end of this file shows.
    const RefusedSegment& c = GetParam();
    EXPECT_EQ(zul::generateTunnelWebSocketURI(c.clientId, c.type, c.tunnelId, c.serverPort, c.clientPort),
              "");
    auto lines = errors();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.line);
}

// "VHTun-123" is refused on length alone, and so is a client id of 33 characters; types 2 and -9
// and ports 0, 65536 and -1 are refused by range. Each case is named after its name field.
INSTANTIATE_TEST_SUITE_P(
    Segments, TunnelPathRefusal,
    testing::Values(RefusedSegment{"SlashInTunnelId", "abc", 0, "a/../b", 1, 2, kTunnelIdLine.c_str()},
                    RefusedSegment{"DotsAsTunnelId", "abc", 0, "..", 1, 2, kTunnelIdLine.c_str()},
                    RefusedSegment{"QueryInTunnelId", "abc", 0, "a?b=1", 1, 2, kTunnelIdLine.c_str()},
                    RefusedSegment{"LineBreakInTunnelId", "abc", 0, "a\r\nX: y", 1, 2, kTunnelIdLine.c_str()},
                    RefusedSegment{"TunnelIdOfNine", "abc", 0, "VHTun-123", 1, 2, kTunnelIdLine.c_str()},
                    RefusedSegment{"SlashInClientId", "a/b", 0, "t", 1, 2, kClientIdLine.c_str()},
                    RefusedSegment{"LineBreakInClientId", "a\nb", 0, "t", 1, 2, kClientIdLine.c_str()},
                    RefusedSegment{"ClientIdOf33", std::string(33, 'c'), 0, "t", 1, 2, kClientIdLine.c_str()},
                    RefusedSegment{"TypeTwo", "abc", 2, "t", 1, 2,
                                   "Tunnel URL format error, tunnel type not properly formatted"},
                    RefusedSegment{"NegativeType", "abc", -9, "t", 1, 2,
                                   "Tunnel URL format error, tunnel type not properly formatted"},
                    RefusedSegment{"ServerPortZero", "abc", 0, "t", 0, 2,
                                   "Tunnel URL format error, tunnel server port not properly formatted"},
                    RefusedSegment{"ClientPortTooLarge", "abc", 0, "t", 1, 65536,
                                   "Tunnel URL format error, tunnel client port not properly formatted"},
                    RefusedSegment{"ClientPortNegative", "abc", 0, "t", 1, -1,
                                   "Tunnel URL format error, tunnel client port not properly formatted"}),
    [](const testing::TestParamInfo<RefusedSegment>& info) { return std::string(info.param.name); });

// A parse case: the output fields give what the parse must have written, so each case shows how
// far parsing got before it stopped.
struct ParseCase {
    const char* name;
    std::string uri;
    bool result;
    const char* errorLine; // nullptr: no line at all
    // What the outputs hold afterwards ("" and -1 when untouched).
    std::string clientId;
    int type;
    std::string tunnelId;
    int serverPort;
    int clientPort;
};

std::ostream& operator<<(std::ostream& os, const ParseCase& c) {
    return os << c.name;
}

class TunnelPathParse : public TunnelPath, public testing::WithParamInterface<ParseCase> {};

// Outputs start at "" and -1 so that untouched ones can be told apart from written ones.
TEST_P(TunnelPathParse, WritesWhatPassedAndReportsTheFirstFailure) {
    const ParseCase& c = GetParam();
    std::string clientId, tunnelId;
    int type = -1, serverPort = -1, clientPort = -1;
    EXPECT_EQ(zul::parseTunnelWebSocketURI(c.uri, clientId, type, tunnelId, serverPort, clientPort),
              c.result);
    EXPECT_EQ(clientId, c.clientId);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(tunnelId, c.tunnelId);
    EXPECT_EQ(serverPort, c.serverPort);
    EXPECT_EQ(clientPort, c.clientPort);
    auto lines = errors();
    if (c.errorLine == nullptr) {
        // gtest builds the message after << only when the expectation fails, so front() is read
        // only when lines is not empty.
        EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.errorLine);
    }
}

// Fields are written in order up to the first failure: in "PortOutOfRange" the client id, type and
// tunnel id are set while both ports stay -1. "NoClientPort" fails without logging anything. The
// first two segments are checked by shape: "xy" passes where "ws" is expected, but "ws!" and
// "tunnel-x" fail. Runs of slashes are tolerated and segments after the client port are ignored.
INSTANTIATE_TEST_SUITE_P(
    Paths, TunnelPathParse,
    testing::Values(
        ParseCase{"NoClientPort", "/ws/tunnel/abc/0/VHTun-1/17570", false, nullptr, "abc", 0, "VHTun-1",
                  17570, -1},
        ParseCase{"TunnelIdOfNine", "/ws/tunnel/abc/0/VHTun-1234/1/2", false, kTunnelIdLine.c_str(), "abc", 0,
                  "", -1, -1},
        ParseCase{"FirstSegmentShapeOnly", "/xy/tunnel/abc/1/t/1/2", true, nullptr, "abc", 1, "t", 1, 2},
        ParseCase{"TypeNotANumber", "/ws/tunnel/abc/zz/VHTun-1/1/2", false,
                  "Tunnel URL format error, tunnel type not properly formatted", "abc", -1, "", -1, -1},
        ParseCase{"NegativeType", "/ws/tunnel/abc/-9/VHTun-1/1/2", false,
                  "Tunnel URL format error, tunnel type not properly formatted", "abc", -1, "", -1, -1},
        ParseCase{"PortOutOfRange", "/ws/tunnel/abc/0/t/999999/2", false,
                  "Tunnel URL format error, tunnel server port not properly formatted", "abc", 0, "t", -1,
                  -1},
        ParseCase{"NegativePort", "/ws/tunnel/abc/0/t/1/-1", false,
                  "Tunnel URL format error, tunnel client port not properly formatted", "abc", 0, "t", 1, -1},
        // Without its leading "/" the path is read from its first character.
        ParseCase{"NoLeadingSlash", "ws/tunnel/abc/0/t/1/2", true, nullptr, "abc", 0, "t", 1, 2},
        ParseCase{"RunsOfSlashesAndExtraSegments", "//ws///tunnel/abc/0/t/1/2/more/x", true, nullptr, "abc",
                  0, "t", 1, 2},
        ParseCase{"BadTag", "/ws!/tunnel/abc/0/t/1/2", false,
                  "Tunnel URL format error, tag 'ws' not properly formatted", "", -1, "", -1, -1},
        ParseCase{"LongTag", "/ws/tunnel-x/abc/0/t/1/2", false,
                  "Tunnel URL format error, tag 'tunnel' not properly formatted", "", -1, "", -1, -1}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// An input to checkUserURLInput with its length limit, the expected result and the one error line
// expected, if any.
struct CheckCase {
    const char* name;
    std::string input;
    int maxLength;
    bool result;
    const char* line; // nullptr: no line
};

std::ostream& operator<<(std::ostream& os, const CheckCase& c) {
    return os << c.name;
}

class UserURLInput : public TunnelPath, public testing::WithParamInterface<CheckCase> {};

// On a refusal the check must log exactly one line, and on success none.
TEST_P(UserURLInput, AcceptsLettersDigitsUnderscoreAndDash) {
    const CheckCase& c = GetParam();
    EXPECT_EQ(zul::checkUserURLInput(c.input, c.maxLength), c.result);
    auto lines = errors();
    if (c.line == nullptr) {
        EXPECT_TRUE(lines.empty());
    } else {
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
}

// The empty string passes with a limit of 0; "abc" fails against a limit of 2. Positions count
// from 0, and the two-byte UTF-8 "é" is refused at its first byte.
INSTANTIATE_TEST_SUITE_P(
    Inputs, UserURLInput,
    testing::Values(
        CheckCase{"Accepted", "a-b_C9", 6, true, nullptr},
        CheckCase{"EmptyWithLimitZero", "", 0, true, nullptr},
        CheckCase{"TooLong", "abc", 2, false,
                  "Rejecting potentially corrupted input, input length suspicious: 3 bytes."},
        CheckCase{"Dot", "a.b", 8, false,
                  "Rejecting potentially corrupted input, input at postion 1 not an alphabetic letter."},
        CheckCase{"NonAscii", "\xc3\xa9", 8, false,
                  "Rejecting potentially corrupted input, input at postion 0 not an alphabetic letter."},
        CheckCase{"Blank", "ab c", 8, false,
                  "Rejecting potentially corrupted input, input at postion 2 not an alphabetic letter."}),
    [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// Selecting extra tunnel lines must not hide a refused path: with the log
// at warning level and VH debugging on, the lines stay errors.
TEST_F(TunnelPath, RefusalsStayErrorsWhileTunnelDebuggingIsOn) {
    // Level 4 keeps warnings and more severe lines, so the check below shows that the refusals
    // still arrive as errors while the debug switches are on.
    capture.setLevel(4);
    // The switches are process-wide and stay set until reset, so they are switched on only around
    // the call and cleared right after it.
    zul::ZulLogger::m_featureDebug.store(zul::ZUL_COMP_VH);
    zul::ZulLogger::m_featureTrace.store(zul::ZUL_COMP_VH);
    EXPECT_EQ(zul::generateTunnelWebSocketURI("abc", 0, "a.b", 1, 2), "");
    // A failing EXPECT_EQ does not end the test, so this reset still runs and later tests start
    // with the switches off.
    zul::ZulLogger::m_featureDebug.store(0);
    zul::ZulLogger::m_featureTrace.store(0);
    // Two lines in this order: the character check reports the '.' at position 1, then the tunnel
    // id refusal follows.
    EXPECT_EQ(errors(),
              (std::vector<std::string>{
                  "Rejecting potentially corrupted input, input at postion 1 not an alphabetic letter.",
                  kTunnelIdLine}));
}

} // namespace
