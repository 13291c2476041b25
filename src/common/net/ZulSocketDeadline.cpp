/*
 * Runs a clock thread that waits for the deadline or a stop request, and at the deadline marks the
 * work fired and aborts its sockets.
 */
#include "common/net/ZulSocketDeadline.h"

namespace zul {

ZulSocketDeadline::ZulSocketDeadline(Clock::time_point deadline)
    : m_deadline(deadline), m_thread([this] { run(); }) {}

ZulSocketDeadline::~ZulSocketDeadline() {
    halt();
}

void ZulSocketDeadline::fire() {
    m_firedFlag.store(true);
    m_aborter.abort();
}

bool ZulSocketDeadline::stop() {
    halt();
    if (!fired() && Clock::now() >= m_deadline) {
        fire();
    }
    return fired();
}

void ZulSocketDeadline::halt() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void ZulSocketDeadline::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate keeps spurious wakeups from firing early; true means halt() asked the thread
    // to end.
    if (m_changed.wait_until(lock, m_deadline, [this] { return m_stop; })) {
        return;
    }
    fire();
}

} // namespace zul
