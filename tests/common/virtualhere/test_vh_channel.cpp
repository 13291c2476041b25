// The helper channel byte by byte, against a scripted peer on the helper's
// port: the request frame, replies that arrive in pieces, and every way a
// reply can be broken or missing, each of which fails the exchange within
// its limits and never throws. Also the owner check of the listener and the
// helper side's wait.
#include "common/virtualhere/VHWComm.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"
#include "support/VHTestSupport.h"

#include <Poco/Message.h>

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using zul::VHWComm;
using zultest::VHSocketScript;

namespace {

// Log priority that the failure lines are expected at; the not-connected test checks that the same
// line can come at debug priority instead.
constexpr int kError = Poco::Message::PRIO_ERROR;

// A well-formed reply that the scripted peer sends as a frame; a successful exchange must hand
// back exactly these bytes.
const std::string kReply = R"({"VHErrCode":0,"type":328})";

// Builds the frame's 4-byte length prefix by copying the int32 in host byte order. For example,
// `{"type":328}` is 12 characters, so its frame is lengthBytes(12) followed by the text.
std::string lengthBytes(int32_t length) {
    std::string bytes(4, '\0');
    std::memcpy(&bytes[0], &length, 4);
    return bytes;
}

// Fixture for single exchanges with the scripted peer, so each test runs under channel limits that
// it sets itself.
class VHChannel : public ::testing::Test {
protected:
    void SetUp() override {
        // A busy machine's time for every answer that comes; the cases
        // about a peer that does not answer set short limits themselves.
        zul::setVHChannelLimits(zultest::generousVHLimits());
    }
    // Short limits: a failure by time-out is about what happens, not when.
    static void shortLimits() { zul::setVHChannelLimits(zultest::vhLimitsOf(300)); }

    // One exchange against the script; answers sendRequest's result.
    bool exchange(std::vector<VHSocketScript::Step> steps, std::string& reply,
                  std::string* received = nullptr, const std::string& request = R"({"type":328})") {
        // The script is built before sendRequest, so the peer is ready when the request connects.
        // It lives until the exchange returns, and that covers the peer's pauses and holds.
        VHSocketScript script(std::move(steps));
        EXPECT_TRUE(script.listening());
        bool ok = false;
        // With true as the third argument, failures are logged at error priority, which the
        // broken-reply table checks. EXPECT_NO_THROW makes every failure show up as a false return
        // instead of an exception.
        EXPECT_NO_THROW(ok = VHWComm::sendRequest(request, reply, true));
        if (received != nullptr) {
            *received = script.received();
        }
        return ok;
    }
};

// An empty request still sends a frame: a zero length prefix with no text after it. The second
// exchange uses the default request and checks the prefix against its 12 characters.
TEST_F(VHChannel, AnEmptyRequestIsFourZeroBytes) {
    std::string reply;
    std::string received;
    EXPECT_TRUE(exchange({VHSocketScript::sendFrame(kReply)}, reply, &received, ""));
    EXPECT_EQ(received, std::string(4, '\0'));
    EXPECT_EQ(reply, kReply);

    EXPECT_TRUE(exchange({VHSocketScript::sendFrame(kReply)}, reply, &received));
    EXPECT_EQ(received, lengthBytes(12) + R"({"type":328})") << "a request is its length and its text";
}

// The split points are chosen to test the reassembly. At 2 bytes the split falls inside the 4-byte
// length. At 9 bytes the length is whole and only 5 bytes of the text have come. The 100 ms pause
// keeps the two writes from arriving as one read.
TEST_F(VHChannel, RepliesThatArriveInPiecesAreWhole) {
    const std::string frame = lengthBytes(static_cast<int32_t>(kReply.size())) + kReply;
    std::string reply;
    EXPECT_TRUE(exchange({VHSocketScript::send(frame.substr(0, 2)), VHSocketScript::pause(100),
                          VHSocketScript::send(frame.substr(2))},
                         reply));
    EXPECT_EQ(reply, kReply) << "a length split over two writes";
    EXPECT_TRUE(exchange({VHSocketScript::send(frame.substr(0, 9)), VHSocketScript::pause(100),
                          VHSocketScript::send(frame.substr(9))},
                         reply));
    EXPECT_EQ(reply, kReply) << "a stall inside the text";
}

// One way a reply can fail. An empty line skips the log check, as ZeroLength does, because that
// case logs nothing to assert on.
struct BrokenReply {
    const char* name;
    std::vector<VHSocketScript::Step> steps;
    std::string line;      // the error line that says why
    bool timesOut = false; // fails by the channel's time limit
};

void PrintTo(const BrokenReply& c, std::ostream* os) {
    *os << c.name;
}

// This fixture inherits VHChannel::SetUp, so each case starts with generous limits unless it times
// out.
class VHChannelBroken : public VHChannel, public ::testing::WithParamInterface<BrokenReply> {};

// The reply starts out non-empty so the test can prove that a failed exchange clears it.
TEST_P(VHChannelBroken, FailsTheExchangeWithAnEmptyReply) {
    const BrokenReply& c = GetParam();
    if (c.timesOut) {
        shortLimits();
    }
    zultest::ScopedLogCapture capture;
    std::string reply = "stale";
    EXPECT_FALSE(exchange(c.steps, reply));
    EXPECT_EQ(reply, "");
    if (!c.line.empty()) {
        EXPECT_TRUE(capture.channel().contains(c.line, kError)) << capture.channel().dump();
    }
}

// close() ends the connection, while hold() keeps it open and silent, so the hold cases fail only
// when the 300 ms limit from shortLimits runs out. Lengths above 33554432 (0x2000000) are refused
// before any text is read, and so are negative ones. The next test shows that 33554432 itself is
// accepted.
std::vector<BrokenReply> brokenReplies() {
    using S = VHSocketScript;
    return {
        {"ZeroLength", {S::sendLength(0)}, ""},
        {"ClosedWithoutReply", {S::close()}, "Can't read message size, only 0 bytes read"},
        {"ShortLength",
         {S::send(std::string("\x05\x00", 2)), S::close()},
         "Can't read message size, only 2 bytes read"},
        {"LengthThenEnd", {S::sendLength(40), S::close()}, "Received only 0 bytes of message, should be 40"},
        {"TextCutShort",
         {S::sendLength(40), S::send("{\"a\""), S::close()},
         "Received only 4 bytes of message, should be 40"},
        {"NegativeLength", {S::sendLength(-5), S::hold()}, "Refusing message size -5"},
        {"HugeLength", {S::sendLength(0x7FFFFFFF), S::hold()}, "Refusing message size 2147483647"},
        {"JustTooLong", {S::sendLength(0x2000001), S::hold()}, "Refusing message size 33554433"},
        {"NotJson", {S::sendFrame("this is not JSON")}, "is not a JSON object"},
        {"JsonArray", {S::sendFrame("[1,2]")}, "is not a JSON object"},
        {"NeverAnswers", {S::hold()}, "No message size within 300 ms, only 0 bytes read", true},
        {"StallsInsideTheText",
         {S::sendLength(40), S::send("{"), S::hold()},
         "Received only 1 bytes of message within 300 ms, should be 40", true},
    };
}

INSTANTIATE_TEST_SUITE_P(Table, VHChannelBroken, ::testing::ValuesIn(brokenReplies()),
                         [](const ::testing::TestParamInfo<BrokenReply>& info) { return info.param.name; });

// The length limit is inclusive. 33554432 passes the size check, so the failure comes from the
// peer closing before any text arrives. The log line is "Received only 0 bytes", not "Refusing".
TEST_F(VHChannel, TheLargestLengthIsNotRefused) {
    zultest::ScopedLogCapture capture;
    std::string reply;
    EXPECT_FALSE(exchange({VHSocketScript::sendLength(0x2000000), VHSocketScript::close()}, reply));
    EXPECT_TRUE(capture.channel().contains("Received only 0 bytes of message, should be 33554432", kError))
        << capture.channel().dump();
    EXPECT_TRUE(capture.channel().contains("Failed to receive message '", kError));
}

// Restores the default limits, whose wait for the length is 2000 ms according to the logged line,
// so this case takes about two seconds.
TEST_F(VHChannel, ASilentPeerFailsTheExchangeAtTheDefaultLimit) {
    zul::setVHChannelLimits(zul::VHChannelLimits());
    zultest::ScopedLogCapture capture;
    std::string reply;
    EXPECT_FALSE(exchange({VHSocketScript::hold()}, reply));
    EXPECT_TRUE(capture.channel().contains("No message size within 2000 ms", kError))
        << capture.channel().dump();
}

// The same connect failure is logged once at debug priority when errors are not wanted. It is
// logged once at error priority when they are. Both calls clear the stale reply.
TEST_F(VHChannel, NoListenerIsAQuietFailureUnlessErrorsAreWanted) {
    zultest::VHPortGuard guard;
    const std::string line = "Can't connect locally to server (127.0.0.1:7679) vhproxy not started ?";
    zultest::ScopedLogCapture capture;
    std::string reply = "stale";
    EXPECT_FALSE(VHWComm::sendRequest("{}", reply, false));
    EXPECT_EQ(reply, "");
    EXPECT_EQ(capture.channel().count(line, kError), 0u);
    EXPECT_EQ(capture.channel().count(line, Poco::Message::PRIO_DEBUG), 1u);
    EXPECT_FALSE(VHWComm::sendRequest("{}", reply, true));
    EXPECT_EQ(capture.channel().count(line, kError), 1u);
}

// One row in the socket table's format: local address, a zeroed remote address, the state, then
// the uid in the column after the timer fields.
std::string tableRow(const char* local, const char* state, unsigned uid) {
    return std::string("   0: ") + local + " 00000000:0000 " + state +
           " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) +
           "        0 4711 1 0 100 0 0 10 0\n";
}

// A foreign owner anywhere on the port spoils the match, even next to a listener of our own. This
// holds for the channel address and for the any-address. Rows in another state are not counted. An
// empty table counts as unreadable.
TEST(VHListenerOwner, OnlyListenersOfTheUserOnTheChannelAddressCount) {
    const std::string heading =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
    struct Case {
        const char* name;
        std::string rows;
        bool ours;
        std::string why;
    };
    const Case cases[] = {
        {"Ours", tableRow("0100007F:1DFF", "0A", 1000), true, ""},
        {"OursOnAnyAddress", tableRow("00000000:1DFF", "0A", 1000), true, ""},
        {"Foreign", tableRow("0100007F:1DFF", "0A", 1001), false,
         "its listener belongs to uid 1001, not to uid 1000"},
        {"ForeignOnAnyAddress", tableRow("0100007F:1DFF", "0A", 1000) + tableRow("00000000:1DFF", "0A", 0),
         false, "its listener belongs to uid 0, not to uid 1000"},
        {"OtherAddressOnly", tableRow("0200007F:1DFF", "0A", 1001), false,
         "no listener found in the socket table"},
        {"OtherPortOnly", tableRow("0100007F:1E00", "0A", 1001), false,
         "no listener found in the socket table"},
        {"ForeignConnectionIgnored",
         tableRow("0100007F:1DFF", "0A", 1000) + tableRow("0100007F:1DFF", "01", 1001), true, ""},
        {"Unreadable", "", false, "the socket table can't be read"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(zul::vhListenerOwnedBy(heading + c.rows, 1000, why), c.ours) << c.name;
        EXPECT_EQ(why, c.why) << c.name;
    }
}

// The socket table is pointed at a file whose listener belongs to another uid, and then at a file
// that does not exist. In both cases the owner check refuses before any request byte is sent, so
// the peer receives nothing.
TEST_F(VHChannel, AListenerOfAnotherUserIsNotTalkedTo) {
    zultest::TempDir tmp;
    const std::string foreign = tmp.file("tcp");
    zultest::writeFile(foreign, "  sl  local_address rem_address   st\n" +
                                    tableRow("0100007F:1DFF", "0A", getuid() + 1));
    struct Case {
        std::string table;
        std::string why;
    };
    const Case cases[] = {
        {foreign, "its listener belongs to uid " + std::to_string(getuid() + 1)},
        {tmp.file("missing"), "can't read the socket table " + tmp.file("missing")},
    };
    for (const Case& c : cases) {
        // Set before the exchange, because the owner check runs when the request connects.
        zul::setVHListenerTableForTesting(c.table);
        zultest::ScopedLogCapture capture;
        std::string reply;
        std::string received;
        EXPECT_FALSE(exchange({VHSocketScript::sendFrame(kReply)}, reply, &received));
        EXPECT_EQ(reply, "");
        EXPECT_EQ(received, "") << "no request reaches a listener that is not ours";
        EXPECT_TRUE(
            capture.channel().contains("vhProxySupport: Not talking to 127.0.0.1:7679, " + c.why, kError))
            << capture.channel().dump();
    }
    zul::setVHListenerTableForTesting("");
}

// waitForClient returns -1 before initServer has made a listening socket, and 0 when a zero wait
// finds nothing pending. destroyCommContext takes the pointer by reference and nulls it. The test
// expects the second call with that null pointer to return normally.
TEST_F(VHChannel, TheHelperSideWaitsOnlyAsLongAsAsked) {
    zultest::VHPortGuard guard;
    zul::VHCommContext* context = VHWComm::createCommContext();
    EXPECT_EQ(VHWComm::waitForClient(0, context), -1) << "no listening socket yet";
    ASSERT_TRUE(VHWComm::initServer());
    EXPECT_EQ(VHWComm::waitForClient(0, context), 0) << "nothing pending";
    VHWComm::closeServer();
    VHWComm::destroyCommContext(context);
    EXPECT_EQ(context, nullptr);
    VHWComm::destroyCommContext(context);
}

} // namespace
