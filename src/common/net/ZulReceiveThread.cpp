/*
 * Stops a receive thread by waking the receive it may be blocked in before joining it, and binds
 * one borrowed socket.
 */
#include "common/net/ZulReceiveThread.h"

namespace zul {

void ZulReceiveThread::stopThread() {
    m_state.store(ZUL_THREAD_STOPPING);
    m_stopRequested.store(true);
    // A thread that never started has no receive to wake.
    if (m_webSocket != nullptr && m_started.load()) {
        m_webSocket->interruptReceive();
    }
    ZulThread::stopThread(true, false);
}

bool ZulReceiveThread::addSocket(ZulWebSocket* socket) {
    if (socket == nullptr || m_webSocket != nullptr) {
        return false;
    }
    m_webSocket = socket;
    return true;
}

} // namespace zul
