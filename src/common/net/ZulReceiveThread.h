// The base of the threads that block in a WebSocket's receive: the control
// and video receive threads of the client. The derived work() loops until
// m_stopRequested is set or its socket reports the connection over.
#pragma once

#include "common/core/ZulMutex.h"
#include "common/core/ZulThread.h"
#include "common/net/ZulWebSocket.h"

#include <atomic>

namespace zul {

class ZulReceiveThread : public ZulThread {
public:
    ZulReceiveThread() : ZulThread(false) {}

    // Asks the loop to stop, wakes a receive blocked on the socket (so the
    // join does not wait out the receive time-out), then joins without a
    // limit. The socket stays open for its owner, who closes it afterwards;
    // only its receiving side is shut down.
    virtual void stopThread();
    using ZulThread::stopThread;
    // Binds the socket the thread receives from (borrowed, not deleted).
    // Call once, before startThread: false, keeping the first socket, when
    // one is bound already; false for a null socket.
    virtual bool addSocket(ZulWebSocket* socket);

protected:
    // Set before the thread starts; not owned.
    ZulWebSocket* m_webSocket = nullptr;
    std::atomic<bool> m_stopRequested{false};
    // Guards the socket for the derived classes.
    ZulMutex m_socketMutex;
};

} // namespace zul
