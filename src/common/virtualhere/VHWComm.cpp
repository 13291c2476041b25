/*
 * Implements both ends of the loopback frame channel. _VHSendMessage and _VHReceiveMessage do the
 * framing for both sides. sendRequest opens one client connection per exchange, checks the port's
 * listener owner against the kernel TCP table, sends one frame and accepts only a JSON-object
 * reply. The helper side keeps one listening socket under s_vhServerMutex and serves it with
 * createCommContext, waitForClient, getMessage, sendReplyMessage and destroyCommContext, after
 * initServer has run. Shared state is the atomic time limits, the table path under its own mutex,
 * the listening socket, and the aborter that watches client sockets.
 */
#include "common/virtualhere/VHWComm.h"

#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/core/ZulMutex.h"
#include "common/net/ZulSocketAborter.h"
#include "platform/TcpTable.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocketImpl.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>

namespace zul {

namespace {

using Clock = std::chrono::steady_clock;

// The body of a frame is allocated and read in steps of at most this size: a frame of
// kVHMaxFrameLength (0x2000000) takes 512 steps.
constexpr size_t kReceiveChunk = 64 * 1024;

// The three limits start from the struct's defaults and are separate atomics, so vhChannelLimits
// reads them one by one, not as one unit.
std::atomic<int> s_connectMs{VHChannelLimits().connectMs};
std::atomic<int> s_socketMs{VHChannelLimits().socketMs};
std::atomic<int> s_replyMs{VHChannelLimits().replyMs};

// Guards s_listenerTable.
ZulMutex s_vhTableMutex;
std::string s_listenerTable; // guarded by s_vhTableMutex; "" is /proc/net/tcp

// The helper's listening socket. Created by initServer, not when the
// program starts, so a process that never serves holds no descriptor.
ZulMutex s_vhServerMutex;
std::unique_ptr<Poco::Net::ServerSocket> s_listenSocket; // guarded by s_vhServerMutex

// What errorText says for a connection the peer ended in order.
constexpr int kPeerClosed = -1;

// kPeerClosed is -1, which no errno value takes, so an orderly close gets its own text and every
// other code goes through strerror.
std::string errorText(int err) {
    return err == kPeerClosed ? std::string("connection closed by peer") : std::string(std::strerror(err));
}

// Clamped at 0 once the deadline has passed. readExactly reads 0 as a time-out, and poll with 0
// returns at once.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Poco::Timespan counts microseconds. The value is widened before the multiplication, so 2000 ms
// becomes 2,000,000 without int overflow.
Poco::Timespan milliseconds(int ms) {
    return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(ms) * 1000);
}

// Shutdown comes before close, so the peer sees an orderly end. Both steps swallow their
// exceptions, so error paths may call this on a socket that never connected or is already closed.
void closeSocket(Poco::Net::StreamSocket& socket) {
    try {
        socket.shutdown();
    } catch (...) {
        // Not connected any more: the close below is all that is left.
    }
    try {
        socket.close();
    } catch (...) {
        // The descriptor is released either way.
    }
}

// What a read of the frame came to.
enum ReadResult { READ_OK, READ_CLOSED, READ_TIMEOUT, READ_FAILED };

// Reads exactly length bytes before the deadline; got counts what arrived.
ReadResult readExactly(Poco::Net::StreamSocket& socket, char* buffer, size_t length, size_t& got,
                       Clock::time_point deadline, int& err) {
    // got is reset here, so a caller's count covers only this call.
    got = 0;
    // At least 1 ms, because a zero SO_RCVTIMEO means no time-out at all and a receive could then
    // block past the deadline.
    const int socketMs = std::max(1, s_socketMs.load());
    while (got < length) {
        int left = remainingMs(deadline);
        if (left <= 0) {
            err = ETIMEDOUT;
            return READ_TIMEOUT;
        }
        try {
            // Each receive waits for the smaller of the time left and the socket limit. With 500
            // ms left and a 2000 ms limit, it waits 500.
            socket.setReceiveTimeout(milliseconds(std::min(left, socketMs)));
            int n = socket.receiveBytes(buffer + got, static_cast<int>(length - got));
            // receiveBytes gives 0 at an orderly close by the peer.
            if (n <= 0) {
                err = kPeerClosed;
                return READ_CLOSED;
            }
            got += static_cast<size_t>(n);
        } catch (const Poco::TimeoutException&) {
            // A quiet socket: go on until the whole frame's deadline.
            continue;
        } catch (const Poco::Exception& e) {
            // A Poco exception may carry code 0; EIO stands in, so errorText has a real code.
            err = e.code() != 0 ? e.code() : EIO;
            return READ_FAILED;
        }
    }
    return READ_OK;
}

// Loops because a send may take only part of the data. MSG_NOSIGNAL makes a write to a closed peer
// fail instead of raising SIGPIPE. Exceptions pass to the caller, and sent tells how far it got.
bool sendAll(Poco::Net::StreamSocket& socket, const char* data, size_t length, size_t& sent) {
    sent = 0;
    while (sent < length) {
        int n = socket.sendBytes(data + sent, static_cast<int>(length - sent), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// The path is copied under the lock, so a concurrent setVHListenerTableForTesting can't change it
// while it is read.
std::string listenerTablePath() {
    ZulScopedLock lock(&s_vhTableMutex);
    return s_listenerTable.empty() ? std::string("/proc/net/tcp") : s_listenerTable;
}

// Reads the whole table into memory. A file that can't be opened or read fails with a reason.
// Otherwise the process's real uid decides.
bool listenerIsOurs(std::string& why) {
    const std::string path = listenerTablePath();
    std::ifstream file(path);
    std::ostringstream content;
    if (file) {
        content << file.rdbuf();
    }
    if (!file || file.bad()) {
        why = "can't read the socket table " + path;
        return false;
    }
    return vhListenerOwnedBy(content.str(), getuid(), why);
}

// Any parse error, and any top-level array or scalar, gives false.
bool isJsonObject(const std::string& text) {
    try {
        Poco::JSON::Parser parser;
        Poco::Dynamic::Var value = parser.parse(text);
        return value.type() == typeid(Poco::JSON::Object::Ptr);
    } catch (...) {
        return false;
    }
}

} // namespace

VHChannelLimits vhChannelLimits() {
    VHChannelLimits limits;
    limits.connectMs = s_connectMs.load();
    limits.socketMs = s_socketMs.load();
    limits.replyMs = s_replyMs.load();
    return limits;
}

void setVHChannelLimits(const VHChannelLimits& limits) {
    s_connectMs.store(limits.connectMs);
    s_socketMs.store(limits.socketMs);
    s_replyMs.store(limits.replyMs);
}

void setVHListenerTableForTesting(const std::string& path) {
    ZulScopedLock lock(&s_vhTableMutex);
    s_listenerTable = path;
}

bool vhListenerOwnedBy(const std::string& table, unsigned int uid, std::string& why) {
    std::vector<platform::TcpListener> listeners;
    if (!platform::parseTcpListeners(table, listeners)) {
        why = "the socket table can't be read";
        return false;
    }
    bool found = false;
    for (const platform::TcpListener& l : listeners) {
        if (l.port != kVHChannelPort || !(platform::isLoopback(l) || platform::isAnyAddress(l))) {
            continue;
        }
        if (l.uid != uid) {
            why = "its listener belongs to uid " + std::to_string(l.uid) + ", not to uid " +
                  std::to_string(uid);
            return false;
        }
        found = true;
    }
    if (!found) {
        why = "no listener found in the socket table";
    }
    return found;
}

bool _VHSendMessage(const std::string& text, Poco::Net::StreamSocket& socket) {
    // The size is checked before any byte leaves, yet the socket is closed all the same.
    if (text.size() > static_cast<size_t>(kVHMaxFrameLength)) {
        ZulLogger::error("Can't send frame to server, " + std::to_string(text.size()) +
                         " bytes exceed the limit of " + std::to_string(kVHMaxFrameLength));
        closeSocket(socket);
        return false;
    }
    // The length is copied in host byte order; the reader copies it back the same way, and both
    // ends run on one machine.
    const int32_t length = static_cast<int32_t>(text.size());
    char header[4];
    std::memcpy(header, &length, sizeof(header));
    size_t sent = 0;
    try {
        if (!sendAll(socket, header, sizeof(header), sent)) {
            ZulLogger::error("Can't send frame to server");
            closeSocket(socket);
            return false;
        }
        // A zero length sends the header alone, which the receiver returns as "".
        if (length == 0) {
            return true;
        }
        if (!sendAll(socket, text.data(), text.size(), sent)) {
            ZulLogger::error("Can't send full frame to server, only " + std::to_string(sent) + " of " +
                             std::to_string(length) + " bytes sent");
            closeSocket(socket);
            return false;
        }
    } catch (const Poco::Exception& e) {
        ZulLogger::error("Can't send frame to server, " + std::to_string(sent) +
                         " bytes sent: " + e.displayText());
        closeSocket(socket);
        return false;
    }
    return true;
}

std::string _VHReceiveMessage(Poco::Net::StreamSocket& socket, int timeoutMs) {
    // A negative timeout takes the reply limit current at the call. The one deadline bounds the
    // header and the body together.
    const int limitMs = timeoutMs < 0 ? s_replyMs.load() : timeoutMs;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    int err = 0;
    // Every failure logs the reason and the error text, closes the socket and returns "". Callers
    // can't tell it from a zero-length frame except by the closed socket.
    auto fail = [&](const std::string& reason) {
        ZulLogger::error(reason);
        ZulLogger::error("Failed to receive message '" + errorText(err) + "'");
        closeSocket(socket);
        return std::string();
    };

    char header[4];
    size_t got = 0;
    ReadResult result = readExactly(socket, header, sizeof(header), got, deadline, err);
    if (result == READ_TIMEOUT) {
        return fail("No message size within " + std::to_string(limitMs) + " ms, only " + std::to_string(got) +
                    " bytes read");
    }
    if (result != READ_OK) {
        return fail("Can't read message size, only " + std::to_string(got) + " bytes read");
    }
    int32_t length = 0;
    std::memcpy(&length, header, sizeof(length));
    // The range is checked before any allocation. EPROTO makes the logged error text a protocol
    // error.
    if (length < 0 || length > kVHMaxFrameLength) {
        err = EPROTO;
        return fail("Refusing message size " + std::to_string(length) + ", allowed are 0 to " +
                    std::to_string(kVHMaxFrameLength) + " bytes");
    }
    if (length == 0) {
        return std::string();
    }
    // The text grows as it arrives: a peer that announces a large frame
    // and sends little costs little.
    std::string text;
    size_t received = 0;
    while (received < static_cast<size_t>(length)) {
        // For length 100000 the chunks are 65536, then 34464.
        const size_t chunk = std::min(static_cast<size_t>(length) - received, kReceiveChunk);
        try {
            // The text grows just before each read, so a peer that announces much and sends little
            // costs at most one chunk beyond what it sent.
            text.resize(received + chunk);
        } catch (const std::bad_alloc&) {
            err = ENOMEM;
            return fail("Can't allocate buffer of " + std::to_string(length) + " bytes");
        }
        result = readExactly(socket, &text[received], chunk, got, deadline, err);
        // got is added before the result is checked, so the failure lines report every byte that
        // arrived.
        received += got;
        if (result == READ_TIMEOUT) {
            return fail("Received only " + std::to_string(received) + " bytes of message within " +
                        std::to_string(limitMs) + " ms, should be " + std::to_string(length));
        }
        if (result != READ_OK) {
            return fail("Received only " + std::to_string(received) + " bytes of message, should be " +
                        std::to_string(length) + ", err '" + errorText(err) + "'");
        }
    }
    // Everything from the first NUL byte on is dropped: "{}\0xyz" comes back as "{}".
    size_t zero = text.find('\0');
    if (zero != std::string::npos) {
        text.resize(zero);
    }
    return text;
}

namespace {
// The client side's exchanges in progress, for abortRequests().
ZulSocketAborter s_requestAborter;
} // namespace

void VHWComm::abortRequests() {
    s_requestAborter.abort();
}

void VHWComm::allowRequests() {
    s_requestAborter.reset();
}

bool VHWComm::sendRequest(const std::string& request, std::string& reply, bool logErrors) {
    // Cleared first, so every failure leaves reply empty.
    reply.clear();
    // One snapshot of the limits serves the whole exchange, even if they change meanwhile.
    const VHChannelLimits limits = vhChannelLimits();
    // The descriptor exists before the connect, so that an abort reaches
    // every step of the exchange; the watch ends after the socket's close.
    Poco::Net::StreamSocket socket;
    ZulSocketWatch watch;
    try {
        // The descriptor is opened before the watch and the connect, so an abort also ends a
        // connect in progress.
        socket = Poco::Net::StreamSocket(Poco::Net::SocketAddress::IPv4);
        watch.watch(s_requestAborter, socket);
        socket.connect(Poco::Net::SocketAddress(kVHChannelHost, kVHChannelPort),
                       milliseconds(limits.connectMs));
    } catch (const Poco::Exception&) {
        const std::string text = "Can't connect locally to server (127.0.0.1:7679) vhproxy not started ?";
        if (logErrors) {
            ZulLogger::error(text);
        } else {
            ZulLogger::debugTagged(ZUL_COMP_VH, text);
        }
        closeSocket(socket);
        return false;
    }
    // Only a helper of our own user may feed us device lists and names.
    std::string why;
    // The owner check runs after the connect and before anything is sent, so no request reaches a
    // listener of another user.
    if (!listenerIsOurs(why)) {
        ZulLogger::error("vhProxySupport: Not talking to 127.0.0.1:7679, " + why);
        closeSocket(socket);
        return false;
    }
    try {
        // Clamped to 1 ms for the same reason as in readExactly.
        socket.setSendTimeout(milliseconds(std::max(1, limits.socketMs)));
        socket.setReceiveTimeout(milliseconds(std::max(1, limits.socketMs)));
    } catch (const Poco::Exception& e) {
        ZulLogger::error("vhProxySupport: Can't set the channel's time-outs: " + e.displayText());
        closeSocket(socket);
        return false;
    }
    // _VHSendMessage has already logged and closed the socket on failure.
    if (!_VHSendMessage(request, socket)) {
        return false;
    }
    std::string text = _VHReceiveMessage(socket, limits.replyMs);
    // An empty reply fails as well, whether it is a zero-length frame or a receive error. Closing
    // again does no harm, since closeSocket swallows errors.
    if (text.empty()) {
        closeSocket(socket);
        return false;
    }
    if (!isJsonObject(text)) {
        ZulLogger::error("vhProxySupport: Reply of " + std::to_string(text.size()) +
                         " bytes from vhproxy is not a JSON object");
        closeSocket(socket);
        return false;
    }
    closeSocket(socket);
    // reply is filled only after every check has passed.
    reply.swap(text);
    return true;
}

bool VHWComm::initServer() {
    // A second call under the lock finds the socket and returns true without binding again.
    ZulScopedLock lock(&s_vhServerMutex);
    if (s_listenSocket) {
        return true;
    }
    std::unique_ptr<Poco::Net::ServerSocket> socket(new Poco::Net::ServerSocket);
    try {
        // Address reuse lets a restarted helper bind at once; no port reuse,
        // so nobody can bind the port beside a running helper.
        socket->bind(Poco::Net::SocketAddress(kVHChannelHost, kVHChannelPort), true, false);
        socket->listen(12);
    } catch (const Poco::Exception& e) {
        // Falls back to errno when the exception carries no code.
        int err = e.code() != 0 ? e.code() : errno;
        try {
            socket->close();
        } catch (...) {
            // The descriptor is released either way; the bind failure is what is reported.
        }
        ZulLogger::fatal("VHInitServer: Bind of socket failed '" + e.displayText() + "' + '" +
                         errorText(err) + "'");
        return false;
    }
    // Non-blocking, so that a connection that vanishes between the wait and
    // the accept cannot block the helper.
    int fd = socket->impl()->sockfd();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Published only after bind and listen succeeded, so a non-null s_listenSocket always listens.
    s_listenSocket = std::move(socket);
    ZulLogger::debug("VHInitServer: Listen socket created at port 7679");
    return true;
}

void VHWComm::closeServer() {
    // It takes the same mutex that waitForClient takes before each poll and accept, so after this
    // returns, waitForClient returns -1 once it next takes the mutex.
    ZulScopedLock lock(&s_vhServerMutex);
    if (s_listenSocket) {
        try {
            s_listenSocket->close();
        } catch (...) {
            // The descriptor is released either way.
        }
        s_listenSocket.reset();
    }
}

VHCommContext* VHWComm::createCommContext() {
    return new VHCommContext;
}

// The caller's pointer is set to null, so a second destroy deletes nullptr, which does nothing.
void VHWComm::destroyCommContext(VHCommContext*& context) {
    delete context;
    context = nullptr;
}

int VHWComm::waitForClient(int timeoutMs, VHCommContext* context) {
    if (context == nullptr) {
        return -1;
    }
    // A negative timeout counts as 0: one poll that returns at once.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    for (;;) {
        int fd;
        {
            // The descriptor is read under the lock, but the lock is released for the poll, so
            // closeServer never waits for a long poll.
            ZulScopedLock lock(&s_vhServerMutex);
            if (!s_listenSocket) {
                return -1;
            }
            fd = s_listenSocket->impl()->sockfd();
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        int rc = poll(&pfd, 1, remainingMs(deadline));
        // An interrupted poll is retried with the time left, which is why signals do not end the
        // wait.
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        // POLLERR or POLLNVAL, for example a listening descriptor already closed, end the wait
        // with -1.
        if (rc < 0 || (rc > 0 && (pfd.revents & (POLLERR | POLLNVAL)) != 0)) {
            return -1;
        }
        if (rc == 0) {
            return 0;
        }
        int client;
        {
            // The socket is checked again under the lock, since closeServer may have run during
            // the poll.
            ZulScopedLock lock(&s_vhServerMutex);
            if (!s_listenSocket) {
                return -1;
            }
            // The listening socket is non-blocking, so a connection that vanished before this
            // accept gives EAGAIN instead of a block.
            client = accept4(s_listenSocket->impl()->sockfd(), nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (client >= 0) {
            // The accepted descriptor replaces the context's socket. A later wait on the same
            // context replaces it again.
            context->socket = Poco::Net::StreamSocket(new Poco::Net::StreamSocketImpl(client));
            return 1;
        }
        // These errors are passing ones: the loop polls again with the time left.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
            return -1;
        }
        if (remainingMs(deadline) == 0) {
            return 0;
        }
    }
}

std::string VHWComm::getMessage(VHCommContext* context) {
    // The message is bounded by the channel's reply limit, since no timeout is passed.
    return context == nullptr ? std::string() : _VHReceiveMessage(context->socket);
}

bool VHWComm::sendReplyMessage(const std::string& text, VHCommContext* context) {
    // A null context fails with no log line.
    return context != nullptr && _VHSendMessage(text, context->socket);
}

} // namespace zul
