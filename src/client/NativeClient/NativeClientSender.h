// The sender thread of one server connection ("<proxy> (Send)"): writes each
// control message queued on it (a NativeClientDataFrameEvent) as one text
// frame to the server's control socket, in queue order. Nothing reads that
// socket. One failed send ends the sender and, through the failure event it
// posts to its owner, the connection; a message is never retried. The
// sender's state says stopping before that event is posted, so the owner
// can refuse messages for an ended sender (isStopRequested()).
//
// The owner constructs it, binds the control socket (addCtrlSocket), starts
// it with startThread(-1), and ends it with stopThread(), which also
// unblocks a send stuck on a server that stopped reading. The owner closes
// and deletes the socket only after that.
#pragma once

#include "common/core/ZulEventThread.h"
#include "common/net/ZulWebSocket.h"

#include <string>

namespace zul {

class NativeClientSenderThread : public ZulEventThread {
public:
    // A longer message would be cut, and cut JSON is no message at all.
    static constexpr int kMaxMessageLength = 33554432;
    // How long one send may wait for a server that does not read.
    static constexpr int kSendTimeoutMs = 5000;

    // owner: the server proxy; it receives the failure events and its state
    // word tells whether a failure is still worth reporting. Borrowed.
    explicit NativeClientSenderThread(ZulEventThread* owner);
    ~NativeClientSenderThread() override;

    // Binds the control socket (borrowed) and gives it the send time-out;
    // false, keeping the first, when one is bound already.
    bool addCtrlSocket(ZulWebSocket* socket);
    void work() override;
    // Marks the thread stopping, shuts the control socket's connection down
    // in both directions (a send blocked on the server fails at once), wakes
    // the loop and joins it. The socket stays open for its owner.
    void stopThread();
    using ZulThread::stopThread;

    // Tests shorten the send time-out; call before addCtrlSocket.
    void setSendTimeout(int milliseconds) { m_sendTimeoutMs = milliseconds; }

    std::string peerAddress() const { return m_peerAddress; }

private:
    // Sends one message; false when the thread must end.
    bool send(const std::string& json, const std::string& label, bool log);
    // The failure line and the failure event for the owner.
    void fail(const std::string& text);
    // Whether a failure is the consequence of a stop already under way.
    bool stopUnderWay();

    ZulEventThread* const m_owner;
    // Set once by addCtrlSocket, before the thread starts.
    ZulWebSocket* m_socket = nullptr;
    std::string m_peerAddress = "unconnected";
    int m_sendTimeoutMs = kSendTimeoutMs;
    std::atomic<bool> m_stopRequested{false};
};

} // namespace zul
