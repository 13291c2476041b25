// The stand-in workstation server on its own: sockets opened by hand with
// its tickets (no client code in between), its H.264 stream decoded by the
// project's OpenH264 back-end, its ticket rules, and its program.
#include "common/net/ZulMessage.h"
#include "common/video/StreamDecoderOpenH264.h"
#include "common/video/VideoFrame.h"
#include "support/ProcessHelpers.h"
#include "support/standin/StandInServer.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/NetException.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Passed to posix_spawn so the program gets the test's environment.
extern char** environ;

using namespace std::chrono_literals;
using Poco::Net::WebSocket;
using zultest::SentVideoFrame;
using zultest::StandInServer;

namespace {

// The control socket path for client id c1; screen sockets follow the pattern built by screenPath.
const std::string kCtrl = "/ws/desktop/native-ctrl/c1";

// For screen 1 this gives /ws/desktop/screen/c1/1.
std::string screenPath(int screen) {
    return "/ws/desktop/screen/c1/" + std::to_string(screen);
}

// An upgrade as the client makes it (absolute target, cookie, Origin), then
// the ticket as the first frame.
std::unique_ptr<WebSocket> openSocket(StandInServer& server, const std::string& socketPath,
                                      const std::string& ticket, const std::string& method = "POST") {
    Poco::Net::HTTPClientSession session("127.0.0.1", server.port());
    session.setTimeout(Poco::Timespan(10, 0));
    Poco::Net::HTTPRequest request(method, "http://127.0.0.1" + server.prefix() + socketPath,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::NameValueCollection cookies;
    // Cookie and Origin come from the server so the upgrade passes its session check;
    // UpgradeWithoutTheSessionIsRefused shows the answer without the cookie.
    cookies.add(server.cookieName(), server.cookieValue());
    request.setCookies(cookies);
    request.set("Origin", server.origin());
    Poco::Net::HTTPResponse response;
    // The WebSocket constructor performs the handshake and throws if it is refused; the ticket is
    // sent only after that succeeds.
    auto socket = std::make_unique<WebSocket>(session, request, response);
    socket->setReceiveTimeout(Poco::Timespan(10, 0));
    socket->sendFrame(ticket.data(), static_cast<int>(ticket.size()), WebSocket::FRAME_TEXT);
    return socket;
}

// Sends text as a single text frame, as the control messages are sent.
void sendText(WebSocket& socket, const std::string& text) {
    socket.sendFrame(text.data(), static_cast<int>(text.size()), WebSocket::FRAME_TEXT);
}

// One frame as the server sent it.
struct Received {
    int opcode = 0;
    std::string payload;
};

// receiveFrame grows the zero-sized buffer to fit the frame. The opcode is masked out of flags,
// and a count of zero or less gives an empty payload.
Received receive(WebSocket& socket) {
    Poco::Buffer<char> buffer(0);
    int flags = 0;
    Received r;
    const int n = socket.receiveFrame(buffer, flags);
    r.opcode = flags & WebSocket::FRAME_OP_BITMASK;
    r.payload.assign(buffer.begin(), static_cast<size_t>(n > 0 ? n : 0));
    return r;
}

// The frame number and screen a decoded picture shows (its centre pixel),
// or -1 for a picture that is not one of the stand-in's colours.
struct Shown {
    int frameNumber = -1;
    int screen = -1;
    int width = 0;
    int height = 0;
};

// Wraps the OpenH264 stream decoder, which reports each picture's own size (64x48 or 96x64 in
// these tests) whatever size it was created with. One instance must see every unit of a stream in
// order, since later units depend on earlier ones.
class Decoder {
public:
    Decoder() : m_decoder(64, 64, zul::ZUL_CF_YUV420P, zul::ZulVideoStreamSpec()) {
        // A failed setup is reported as a test failure, not an exception.
        EXPECT_TRUE(m_decoder.setupEncoder());
    }
    // False when the unit did not decode into a picture.
    bool decode(std::string unit, Shown& shown) {
        // The frame allocated here is freed on each return path that has one.
        zul::VideoFrame* frame = m_decoder.newVF(zul::ZUL_CF_YUV420P);
        if (!m_decoder.decode(reinterpret_cast<uint8_t*>(&unit[0]), static_cast<int>(unit.size()), frame)) {
            zul::VideoFrame::deleteVideoFrame(frame);
            return false;
        }
        if (frame == nullptr) {
            return false;
        }
        shown.width = frame->width();
        shown.height = frame->height();
        // Samples the centre pixel: luma at (x, y), chroma at half resolution in both directions
        // as YUV420P stores it. For 64x48 that is luma (32, 24) and chroma (16, 12).
        const int x = shown.width / 2;
        const int y = shown.height / 2;
        // Both chroma planes are read with the one row stride from chromaRowStride.
        const int stride = zul::chromaRowStride(frame);
        zultest::PictureColour colour{frame->data0()[y * frame->lineSize0() + x],
                                      frame->data1()[(y / 2) * stride + x / 2],
                                      frame->data2()[(y / 2) * stride + x / 2]};
        // readColour maps the three samples back to a frame number and screen; when it cannot,
        // frameNumber is reset to -1 while the picture still counts as decoded.
        if (!zultest::readColour(colour, shown.frameNumber, shown.screen)) {
            shown.frameNumber = -1;
        }
        zul::VideoFrame::deleteVideoFrame(frame);
        return true;
    }

private:
    zul::StreamDecoderOpenH264 m_decoder;
};

// Small 64x48 pictures keep encoding quick; frameRate is passed through as given.
StandInServer::Options options(int screens, int frameRate) {
    StandInServer::Options o;
    o.screens = screens;
    o.width = 64;
    o.height = 48;
    o.frameRate = frameRate;
    return o;
}

TEST(StandInServer, StreamDecodesIntoPicturesThatNumberTheFramesInOrder) {
    // Two screens, with video opened for screen 1 only; the type-14 message for session 1 on the
    // control socket is what starts that screen's stream.
    StandInServer server(options(2, 0));
    auto ctrl = openSocket(server, kCtrl, server.issueTicket(kCtrl));
    auto video = openSocket(server, screenPath(1), server.issueTicket(screenPath(1)));
    // Both waits make sure the server has the video socket and the control message before the
    // first frame is read.
    ASSERT_TRUE(server.waitForVideoConnection(1));
    sendText(*ctrl, R"({"session":1,"type":14})");
    ASSERT_TRUE(server.waitForControlMessage(14, 1));

    Decoder decoder;
    // Runs twice through kFrameCodes plus five frames, so the colour code wraps: frame i must show
    // i % kFrameCodes.
    for (int i = 0; i < 2 * zultest::kFrameCodes + 5; ++i) {
        Received frame = receive(*video);
        ASSERT_EQ(frame.opcode, WebSocket::FRAME_OP_BINARY);
        ASSERT_FALSE(frame.payload.empty());
        Shown shown;
        ASSERT_TRUE(decoder.decode(frame.payload, shown)) << "frame " << i;
        EXPECT_EQ(shown.frameNumber, i % zultest::kFrameCodes) << "frame " << i;
        EXPECT_EQ(shown.screen, 1);
        EXPECT_EQ(shown.width, 64);
        EXPECT_EQ(shown.height, 48);
    }
    // The control message is recorded exactly as it was sent.
    EXPECT_EQ(server.controlMessages()[0].text, R"({"session":1,"type":14})");

    // What a test relays for this server agrees with what it streams.
    zul::ZulMessage parameters(server.videoParamsMessage(1));
    EXPECT_EQ(parameters.getIntValue("type"), 102);
    EXPECT_EQ(parameters.getIntValue("session"), 1);
    EXPECT_EQ(parameters.getIntValue("SrvVSWth"), 64);
    EXPECT_EQ(parameters.getIntValue("SrvVSHgt"), 48);
    zul::ZulMessage clientId(server.clientIdMessage());
    EXPECT_EQ(clientId.getIntValue("type"), 100);
    EXPECT_EQ(clientId.getStringValue("ClntID"), "c1");
    EXPECT_EQ(clientId.getStringValue("NetProtVer"), "4.3");
}

TEST(StandInServer, ColoursReadBackFromRgbToo) {
    for (int frame = 0; frame < zultest::kFrameCodes; ++frame) {
        for (int screen = 0; screen < zultest::kScreenCodes; ++screen) {
            const zultest::PictureColour c = zultest::colourOf(frame, screen);
            // Converts with the limited-range BT.601 YUV to RGB formulas and rounds each channel.
            // Every colour must land in 0..255 and read back to the same frame and screen through
            // the RGB path.
            const double y = 1.164 * (c.y - 16);
            const int r = static_cast<int>(std::lround(y + 1.596 * (c.v - 128)));
            const int g = static_cast<int>(std::lround(y - 0.392 * (c.u - 128) - 0.813 * (c.v - 128)));
            const int b = static_cast<int>(std::lround(y + 2.017 * (c.u - 128)));
            ASSERT_TRUE(r >= 0 && r <= 255 && g >= 0 && g <= 255 && b >= 0 && b <= 255)
                << frame << "/" << screen;
            int readFrame = -1;
            int readScreen = -1;
            ASSERT_TRUE(zultest::readRgbColour(r, g, b, readFrame, readScreen));
            EXPECT_EQ(readFrame, frame);
            EXPECT_EQ(readScreen, screen);
        }
    }
}

// Every 14 (re)starts the stream and every 30 asks for a key frame: the
// frame that answers each is an IDR that begins with SPS and PPS, and no
// other frame is one.
TEST(StandInServer, EveryStartAndResyncIsAnsweredByAnIdrWithSpsAndPps) {
    // One screen at 100 frames a second, with three garbage units queued on screen 0 ahead of the
    // stream.
    StandInServer server(options(1, 100));
    server.injectGarbage(0, 3);
    auto ctrl = openSocket(server, kCtrl, server.issueTicket(kCtrl));
    auto video = openSocket(server, screenPath(0), server.issueTicket(screenPath(0)));
    ASSERT_TRUE(server.waitForVideoConnection(0));

    std::vector<std::string> received;
    // Reads frames until the server has sent at least occurrences frames with this reason and the
    // client has read as many frames as the server had sent when last checked. The 2000-frame cap
    // turns a runaway stream into a failure instead of a hang.
    auto readUntil = [&](const std::string& reason, int occurrences) {
        auto count = [&] {
            int n = 0;
            for (const SentVideoFrame& f : server.sentFrames(0)) {
                n += f.reason == reason ? 1 : 0;
            }
            return n;
        };
        while (count() < occurrences || received.size() < server.sentFrames(0).size()) {
            Received frame = receive(*video);
            ASSERT_EQ(frame.opcode, WebSocket::FRAME_OP_BINARY);
            received.push_back(frame.payload);
            ASSERT_LT(received.size(), 2000u);
        }
    };
    sendText(*ctrl, R"({"session":0,"type":14})");
    readUntil("start", 1);
    sendText(*ctrl, R"({"session":0,"type":30})");
    readUntil("resync", 1);
    // A size change is answered with its own IDR, with reason size, without any control message.
    server.changeSize(0, 96, 64);
    readUntil("size", 1);
    sendText(*ctrl, R"({"session":0,"type":14})");
    readUntil("start", 2);
    sendText(*ctrl, R"({"session":0,"type":30})");
    readUntil("resync", 2);

    // Frames sent since the last read are not looked at.
    std::vector<SentVideoFrame> sent = server.sentFrames(0);
    ASSERT_GE(sent.size(), received.size());
    sent.resize(received.size());
    // The random frames come first, before the first IDR.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].frameNumber, -1);
    }
    EXPECT_EQ(sent[3].reason, "start");
    Decoder decoder;
    int lastFrame = -1;
    // From index 3 on, each frame must match its sent record. It has the same byte count, and it
    // is an IDR beginning with SPS and PPS exactly when it has a reason. Its picture shows its
    // number modulo kFrameCodes at the recorded width, and numbers rise by one from 0 with no gap.
    for (size_t i = 3; i < sent.size(); ++i) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(received[i].data());
        EXPECT_EQ(sent[i].bytes, received[i].size());
        EXPECT_EQ(sent[i].idr, !sent[i].reason.empty()) << i;
        EXPECT_EQ(zultest::beginsWithSpsPps(bytes, received[i].size()), !sent[i].reason.empty()) << i;
        Shown shown;
        ASSERT_TRUE(decoder.decode(received[i], shown)) << i;
        EXPECT_EQ(shown.frameNumber, sent[i].frameNumber % zultest::kFrameCodes) << i;
        EXPECT_EQ(shown.width, sent[i].width);
        EXPECT_EQ(sent[i].frameNumber, lastFrame + 1);
        lastFrame = sent[i].frameNumber;
    }
    // The last size change took effect, so the final frames are 96 wide.
    EXPECT_EQ(sent.back().width, 96);
}

TEST(StandInServer, PausedStreamResumesInOrderAndAClosedOneEnds) {
    // With startStream called directly, no control socket is needed.
    StandInServer server(options(1, 200));
    auto video = openSocket(server, screenPath(0), server.issueTicket(screenPath(0)));
    ASSERT_TRUE(server.waitForVideoConnection(0));
    server.startStream(0);
    Decoder decoder;
    Shown shown;
    ASSERT_TRUE(decoder.decode(receive(*video).payload, shown));
    EXPECT_EQ(shown.frameNumber, 0);
    // Pausing and resuming at once must not skip or repeat a frame: the next nine pictures are
    // numbered 1 to 9.
    server.setVideoPaused(0, true);
    server.setVideoPaused(0, false);
    for (int i = 1; i < 10; ++i) {
        ASSERT_TRUE(decoder.decode(receive(*video).payload, shown));
        EXPECT_EQ(shown.frameNumber, i);
    }

    server.closeVideo(0);
    bool ended = false;
    // After closeVideo, up to 1000 frames still in flight may arrive first; a non-binary frame or
    // an exception from the socket both count as the end.
    for (int i = 0; i < 1000 && !ended; ++i) {
        try {
            Received frame = receive(*video);
            ended = frame.opcode != WebSocket::FRAME_OP_BINARY;
        } catch (const Poco::Exception&) {
            ended = true;
        }
    }
    EXPECT_TRUE(ended);
}

TEST(StandInServer, ASocketIsAdmittedOnlyWithAnUnusedTicketForItsPath) {
    StandInServer::Options o = options(1, 30);
    StandInServer server(o);
    // This ticket is used once here; the cases then reuse it, present a ticket issued for another
    // path, and present one the server never issued.
    const std::string ticket = server.issueTicket(kCtrl);
    auto first = openSocket(server, kCtrl, ticket);
    ASSERT_TRUE(server.waitForAdmitted(1));

    struct Case {
        const char* name;
        std::string path;
        std::string ticket;
        const char* refusal;
    };
    // Each case pairs a path and ticket with the exact refusal reason the server records.
    const Case cases[] = {
        {"reused", kCtrl, ticket, "ticket reused"},
        {"foreign", kCtrl, server.issueTicket(screenPath(0)), "ticket issued for /ws/desktop/screen/c1/0"},
        {"unknown", kCtrl, "not-a-ticket", "unknown ticket"},
    };
    size_t refusals = 0;
    for (const Case& c : cases) {
        auto socket = openSocket(server, c.path, c.ticket);
        Received answer = receive(*socket);
        // A refusal arrives as a close frame whose payload begins with the status code in
        // big-endian order; 1008 is the WebSocket policy-violation code.
        EXPECT_EQ(answer.opcode, WebSocket::FRAME_OP_CLOSE) << c.name;
        ASSERT_GE(answer.payload.size(), 2u) << c.name;
        EXPECT_EQ((static_cast<unsigned char>(answer.payload[0]) << 8) |
                      static_cast<unsigned char>(answer.payload[1]),
                  1008)
            << c.name;
        // One refusal is added per case, so the count to wait for is pre-incremented and the
        // newest reason is at the back.
        ASSERT_TRUE(server.waitForRefusals(++refusals)) << c.name;
        EXPECT_EQ(server.refusals().back(), c.refusal);
    }
    // Only the first socket was ever admitted.
    EXPECT_EQ(server.admittedPaths(), (std::vector<std::string>{kCtrl}));
    // The library's server handshake takes a POST upgrade as well as a GET.
    auto byGet = openSocket(server, screenPath(0), server.issueTicket(screenPath(0)), "GET");
    ASSERT_TRUE(server.waitForAdmitted(2));
}

TEST(StandInServer, AnExpiredTicketIsRefused) {
    StandInServer::Options o = options(1, 30);
    // With a zero lifetime the ticket has expired by the time it is presented.
    o.ticketLifetime = 0ms;
    StandInServer server(o);
    const std::string ticket = server.issueTicket(kCtrl);
    // The handshake itself succeeds; the refusal is recorded once the ticket is checked, so the
    // test waits on the server's record.
    auto socket = openSocket(server, kCtrl, ticket);
    ASSERT_TRUE(server.waitForRefusals(1));
    EXPECT_EQ(server.refusals()[0], "ticket expired");
}

TEST(StandInServer, UpgradeWithoutTheSessionIsRefused) {
    StandInServer server(options(1, 30));
    // The same upgrade as openSocket makes, but with no session cookie.
    Poco::Net::HTTPClientSession session("127.0.0.1", server.port());
    session.setTimeout(Poco::Timespan(10, 0));
    Poco::Net::HTTPRequest request("POST", "http://127.0.0.1" + kCtrl, Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("Origin", server.origin());
    Poco::Net::HTTPResponse response;
    // Without the cookie the handshake is answered 403, which Poco raises as WebSocketException;
    // the response object still holds that status.
    EXPECT_THROW(WebSocket(session, request, response), Poco::Net::WebSocketException);
    EXPECT_EQ(response.getStatus(), Poco::Net::HTTPResponse::HTTP_FORBIDDEN);
    ASSERT_TRUE(server.waitForRefusals(1));
    EXPECT_NE(server.refusals()[0].find("cookie"), std::string::npos);
}

// ------------------------------------------------------------ the program

// How long a program whose standard input has ended is watched for not
// ending by itself.
constexpr auto kInputEndQuietPeriod = 1500ms;

// The stand-in server's program with the given standard input and its
// output in a file; killed if a case leaves it running.
class StandInProgram {
public:
    // Spawns the program with input as its standard input, its standard output truncated into a
    // file in its own temporary directory, and every descriptor from 3 up closed in the child.
    // When the spawn fails, m_pid stays -1 and started() returns false.
    StandInProgram(int input, const std::vector<std::string>& args) {
        std::vector<std::string> all = {ORVALE_STANDIN_SERVER_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv = zultest::execArray(all);
        const std::string out = m_dir.file("out");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // A glibc extension; it keeps descriptors the test holds open out of the child.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    // A program still running when the object goes out of scope is killed, so a failed assertion
    // does not leave it behind.
    ~StandInProgram() {
        if (m_pid > 0) {
            zultest::killChild(m_pid);
        }
    }
    StandInProgram(const StandInProgram&) = delete;
    StandInProgram& operator=(const StandInProgram&) = delete;

    // pid() is -1 before a successful spawn and after a successful ended().
    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    // Waits for "ready" and returns the "name value" lines before it; empty
    // when it did not come within the guard.
    std::map<std::string, std::string> report() {
        // The output file is reread whole on each poll; only the text before the first ready line
        // is parsed.
        std::string text;
        zultest::waitUntil(
            [&] {
                text = zultest::readFile(m_dir.file("out"));
                return text.find("ready\n") != std::string::npos;
            },
            zultest::kHangGuard);
        if (text.find("ready\n") == std::string::npos) {
            return {};
        }
        return zultest::parseReport(text.substr(0, text.find("ready\n")));
    }

    // Waits for the end; true with the raw status.
    bool ended(int& status, std::chrono::milliseconds timeout) {
        // After a successful reap m_pid is cleared, so the destructor leaves the reaped pid alone
        // and a second call returns false.
        if (m_pid <= 0 || !zultest::reapChild(m_pid, status, timeout)) {
            return false;
        }
        m_pid = -1;
        return true;
    }

private:
    // Holds the out file; per object, so parallel programs do not share output.
    zultest::TempDir m_dir;
    pid_t m_pid = -1;
};

// A ticket request with what the program printed: answered with a ticket.
void expectTicketFrom(std::map<std::string, std::string> values) {
    // atoi gives 0 for a missing or non-numeric port, which the assertion catches.
    const int port = std::atoi(values["port"].c_str());
    ASSERT_GT(port, 0);
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
    session.setTimeout(Poco::Timespan(10, 0));
    Poco::Net::HTTPRequest request("POST", values["prefix"] + "/resource-ticket",
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::NameValueCollection cookies;
    cookies.add("httpSID", values["cookie"]);
    request.setCookies(cookies);
    request.set("Origin", "http://127.0.0.1:" + values["port"]);
    request.setContentType("application/x-www-form-urlencoded");
    const std::string body = "uri=http%3A%2F%2F127.0.0.1" + Poco::replace(values["prefix"], "/", "%2F") +
                             "%2Fws%2Fdesktop%2Fnative-ctrl%2F" + values["client-id"] +
                             "&CSRFToken=" + values["token"];
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::string ticket;
    Poco::StreamCopier::copyToString(session.receiveResponse(response), ticket);
    EXPECT_EQ(response.getStatus(), Poco::Net::HTTPResponse::HTTP_OK);
    // The answer body is the ticket itself, expected to be the same length as the reported cookie.
    EXPECT_EQ(ticket.size(), 43u);
}

struct ProgramCase {
    const char* name;
    // Both kinds of input are at end of file on the first read.
    bool closedPipe; // standard input: a pipe closed at once, else /dev/null
    int signal;      // what ends it
};

// Lets gtest print a case by its name.
std::ostream& operator<<(std::ostream& os, const ProgramCase& c) {
    return os << c.name;
}

class StandInServerProgram : public testing::TestWithParam<ProgramCase> {};

// The program a GUI test (or a person, also in the background or from a
// script) starts: it says where it listens and which session is live, and
// serves past the end of a standard input that is no terminal, until
// SIGTERM or SIGINT ends it cleanly.
TEST_P(StandInServerProgram, ServesPastTheEndOfItsInputUntilSignalled) {
    const ProgramCase& c = GetParam();
    int input = -1;
    // With closedPipe the write end is closed right after spawning, so the program meets end of
    // input at once; otherwise /dev/null gives end of input on the first read.
    int pipeEnds[2] = {-1, -1};
    if (c.closedPipe) {
        ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
        input = pipeEnds[0];
    } else {
        input = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(input, 0);
    }
    StandInProgram program(input, {"--prefix", "/portal"});
    // The parent's copies are closed after the spawn, so only the child holds the read end or
    // /dev/null.
    close(input);
    if (pipeEnds[1] >= 0) {
        close(pipeEnds[1]);
    }
    ASSERT_TRUE(program.started());
    // The report is only written once the program is listening, so waiting for it also waits for
    // start-up.
    std::map<std::string, std::string> values = program.report();
    ASSERT_FALSE(values.empty()) << "no report";
    EXPECT_EQ(values["prefix"], "/portal");
    EXPECT_EQ(values["client-id"], "c1");
    // The cookie is expected to be the same length as the tickets.
    EXPECT_EQ(values["cookie"].size(), 43u);
    EXPECT_EQ(values["address"], "http://127.0.0.1:" + values["port"] + "/portal/orvale.html");

    int status = 0;
    // Not ending within kInputEndQuietPeriod shows it keeps serving after its input ended; the
    // ticket request then shows it still answers.
    ASSERT_FALSE(program.ended(status, kInputEndQuietPeriod)) << "ended with its input, status " << status;
    expectTicketFrom(values);

    // The signal must lead to a normal exit with status 0, not a death by the signal.
    ASSERT_EQ(kill(program.pid(), c.signal), 0);
    ASSERT_TRUE(program.ended(status, zultest::kHangGuard));
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, StandInServerProgram,
                         testing::Values(ProgramCase{"DevNullThenTerm", false, SIGTERM},
                                         ProgramCase{"DevNullThenInt", false, SIGINT},
                                         ProgramCase{"ClosedPipeThenTerm", true, SIGTERM}),
                         [](const testing::TestParamInfo<ProgramCase>& info) {
                             // The case name becomes the suffix of the test name.
                             return std::string(info.param.name);
                         });

// In a terminal, Ctrl-D ends it as Ctrl-C does.
TEST(StandInServerProgramInATerminal, EndsWithCtrlD) {
    // A pseudo terminal gives the program a terminal as standard input, unlike the pipe and
    // /dev/null cases; without one the test is skipped.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        GTEST_SKIP() << "no pseudo terminal here: " << std::strerror(errno);
    }
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // Opened without becoming the test's controlling terminal.
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    StandInProgram program(terminal, {});
    close(terminal);
    ASSERT_TRUE(program.started());
    std::map<std::string, std::string> values = program.report();
    ASSERT_FALSE(values.empty()) << "no report";
    int status = 0;
    // A line typed in the terminal does not end it.
    ASSERT_EQ(write(master, "x\n", 2), 2);
    // The typed line is read as ordinary input; the program must still be running after the quiet
    // period.
    ASSERT_FALSE(program.ended(status, kInputEndQuietPeriod)) << "ended on a line, status " << status;
    expectTicketFrom(values);

    // Byte 4 is Ctrl-D, the terminal's end-of-file character in canonical mode; on an empty line
    // it makes the program's read return end of input.
    const char ctrlD = 4;
    ASSERT_EQ(write(master, &ctrlD, 1), 1);
    ASSERT_TRUE(program.ended(status, zultest::kHangGuard));
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(master);
}

} // namespace

// The web client's pages come from the stand-in too: each load sets the
// session cookie and carries a new token, which the ticket endpoint then
// wants; the page's test channel greets as the server's web client starts
// a session and records what the page relays back.
TEST(StandInServer, ServesThePagesAndTheirTestChannel) {
    // Default options apart from the prefix and two screens.
    StandInServer::Options options;
    options.prefix = "/portal";
    options.screens = 2;
    StandInServer server(options);

    std::vector<std::string> tokens;
    // Each load must set the same session cookie and a fresh token; the pages' record keeps both
    // tokens in load order.
    for (int load = 0; load < 2; ++load) {
        Poco::Net::HTTPClientSession session("127.0.0.1", server.port());
        Poco::Net::HTTPRequest request("GET", "/portal/orvale.html", Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::string body;
        Poco::StreamCopier::copyToString(session.receiveResponse(response), body);
        ASSERT_EQ(response.getStatus(), 200);
        // The cookie is scoped to Path=/, not to the prefix.
        EXPECT_EQ(response.get("Set-Cookie", ""), "httpSID=" + server.cookieValue() + "; Path=/");
        EXPECT_NE(body.find("content=\"" + server.csrfToken() + "\""), std::string::npos);
        tokens.push_back(server.csrfToken());
    }
    EXPECT_NE(tokens[0], tokens[1]);
    // Tokens are recorded in the order the loads happened.
    EXPECT_EQ(server.pages().tokens(), tokens);

    Poco::Net::HTTPClientSession session("127.0.0.1", server.port());
    session.setTimeout(Poco::Timespan(10, 0));
    Poco::Net::HTTPRequest request("GET", "/portal/test-channel/c1", Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTTPResponse response;
    // The test channel is upgraded with a plain GET and no cookie or ticket.
    WebSocket channel(session, request, response);
    channel.setReceiveTimeout(Poco::Timespan(10, 0));
    std::vector<std::string> greeting;
    // Six frames are read before any comparison; for two screens that is two fixed frames plus a
    // pair per screen.
    for (int i = 0; i < 6; ++i) {
        Poco::Buffer<char> buffer(0);
        int flags = 0;
        const int n = channel.receiveFrame(buffer, flags);
        greeting.emplace_back(buffer.begin(), static_cast<size_t>(n));
    }
    // The client id, the number of screens, then each screen's session and
    // its stream parameters.
    EXPECT_EQ(greeting[0], server.clientIdMessage());
    EXPECT_EQ(greeting[1], "{\"type\":101,\"SvrPNumScrs\":2}");
    EXPECT_EQ(greeting[2], "{\"type\":12,\"session\":0}");
    EXPECT_EQ(greeting[3], server.videoParamsMessage(0));
    EXPECT_EQ(greeting[4], "{\"type\":12,\"session\":1}");
    EXPECT_EQ(greeting[5], server.videoParamsMessage(1));

    // What the page sends is recorded verbatim, and sendToPage goes the other way over the same
    // channel.
    const std::string features = "{\"type\":960}";
    channel.sendFrame(features.data(), static_cast<int>(features.size()), WebSocket::FRAME_TEXT);
    ASSERT_TRUE(server.waitForChannelMessages(1));
    EXPECT_EQ(server.channelMessages(), std::vector<std::string>{features});
    EXPECT_TRUE(server.sendToPage("{\"type\":101}"));
    Poco::Buffer<char> buffer(0);
    int flags = 0;
    const int n = channel.receiveFrame(buffer, flags);
    EXPECT_EQ(std::string(buffer.begin(), static_cast<size_t>(n)), "{\"type\":101}");
}
