// The loopback channel between the client and the USB helper "vhproxy":
// one TCP connection to 127.0.0.1:7679 per exchange, carrying one request
// frame and one reply frame. A frame is a signed 32-bit length in the
// machine's byte order followed by that many bytes of compact JSON.
//
// Every exchange is bounded: the connect, each socket operation and the
// whole reply have time limits, so a helper that accepts and then stalls
// costs its caller at most those limits. The client talks only to a helper
// of its own user: the listener on the port must belong to the client's
// user id.
#pragma once

#include <Poco/Net/StreamSocket.h>

#include <cstdint>
#include <string>

namespace zul {

constexpr const char* kVHChannelHost = "127.0.0.1";
constexpr uint16_t kVHChannelPort = 7679;
// The largest frame either side accepts.
constexpr int32_t kVHMaxFrameLength = 0x2000000;

// Time limits of the channel, in milliseconds. Process-wide; tests shorten
// them.
struct VHChannelLimits {
    int connectMs = 25;
    // Send and receive time-out of each socket operation.
    int socketMs = 2000;
    // The whole reply must have arrived this long after the request left.
    int replyMs = 2000;
};
VHChannelLimits vhChannelLimits();
void setVHChannelLimits(const VHChannelLimits& limits);

// Where the owner check reads the kernel's TCP table; tests point it
// elsewhere. Empty restores /proc/net/tcp.
void setVHListenerTableForTesting(const std::string& path);

// Whether the listeners of the channel's port in a /proc/net/tcp text
// (127.0.0.1 and 0.0.0.0) all belong to uid; why receives the reason when
// not (no listener, a listener of another user naming its uid, a table
// that cannot be read).
bool vhListenerOwnedBy(const std::string& table, unsigned int uid, std::string& why);

// One frame out on a connected socket. False after an error line, with the
// socket shut down and closed.
bool _VHSendMessage(const std::string& text, Poco::Net::StreamSocket& socket);
// One frame in. The length is read until its four bytes are in; a length
// below 0 or above kVHMaxFrameLength is refused before anything is
// allocated. timeoutMs bounds the whole frame (negative: the channel's
// reply limit). On failure an error line, the socket shut down and closed,
// and "". A frame of length 0 is "" as well.
std::string _VHReceiveMessage(Poco::Net::StreamSocket& socket, int timeoutMs = -1);

// The helper's end of one conversation: an accepted connection, or a socket
// waiting to take one.
struct VHCommContext {
    Poco::Net::StreamSocket socket;
};

class VHWComm {
public:
    VHWComm() = delete;

    // Client side: one exchange. reply receives the reply, or "" when the
    // exchange failed. False when the helper cannot be reached, is not the
    // user's own, sends no reply, an empty one or one that is not a JSON
    // object, or the limits expire. Keeps no state, so threads may call it
    // at the same time.
    static bool sendRequest(const std::string& request, std::string& reply, bool logErrors);
    // Any thread, returns at once: every exchange in progress fails now, and
    // every later one fails at once until allowRequests(). For the client's
    // quit, which must not wait for a helper that stalls.
    static void abortRequests();
    static void allowRequests();

    // Helper side. initServer creates the process's listening socket, bound
    // to 127.0.0.1:7679 with address reuse but without port reuse, so a
    // second helper cannot share the port; closeServer releases it.
    static bool initServer();
    static void closeServer();
    static VHCommContext* createCommContext();
    static void destroyCommContext(VHCommContext*& context);
    // 1 a connection was accepted into the context, 0 the time ran out, -1
    // an error (or no listening socket). Signals do not end the wait.
    static int waitForClient(int timeoutMs, VHCommContext* context);
    static std::string getMessage(VHCommContext* context);
    static bool sendReplyMessage(const std::string& text, VHCommContext* context);
};

} // namespace zul
