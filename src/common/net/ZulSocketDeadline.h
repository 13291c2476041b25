// One deadline for a whole piece of blocking socket work, however the peer
// behaves: a peer that trickles a byte now and then never lets a per-call
// time-out fire, so the work is bounded from outside. The work watches its
// sockets with aborter() from before they connect (newWatchedSession does
// that for HTTP sessions); at the deadline, or when fired, a thread of the
// deadline's own aborts them, which makes the connect, the TLS handshake,
// a blocked send or read fail at once, and refuses every later watch.
//
//     zul::ZulSocketDeadline deadline(std::chrono::steady_clock::now() + limit);
//     std::unique_ptr<Poco::Net::HTTPClientSession> session(
//         zul::newWatchedSession(host, port, secure, context, deadline.aborter()));
//     ... the request ...
//     if (deadline.stop()) { ... time was up: what the sockets did since is void ... }
//
// The sessions watched by aborter() must go before the deadline does.
#pragma once

#include "common/net/ZulSocketAborter.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zul {

class ZulSocketDeadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit ZulSocketDeadline(Clock::time_point deadline);
    // Stops the clock's thread; the aborter closes what it still holds.
    ~ZulSocketDeadline();
    ZulSocketDeadline(const ZulSocketDeadline&) = delete;
    ZulSocketDeadline& operator=(const ZulSocketDeadline&) = delete;

    ZulSocketAborter& aborter() { return m_aborter; }
    // Whether the time ran out or fire() was called.
    bool fired() const { return m_firedFlag.load(); }
    // Any thread, never blocks on a peer: ends the work now, as if its time
    // were up.
    void fire();
    // Stops the clock and joins its thread: from then on only fire() ends
    // the work. Returns fired(), which the clock no longer changes; a stop
    // that comes after the deadline finds it fired, also when its thread
    // had not woken yet.
    bool stop();

private:
    void run();
    // Ends and joins the clock's thread.
    void halt();

    const Clock::time_point m_deadline;

    std::mutex m_mutex; // guards m_stop; taken before the aborter's
    std::condition_variable m_changed;
    bool m_stop = false;
    std::atomic<bool> m_firedFlag{false};
    ZulSocketAborter m_aborter;
    std::thread m_thread;
};

} // namespace zul
