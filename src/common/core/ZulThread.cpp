/*
 * Implements ZulThread's lifecycle over a Poco::Thread. A state value changes through atomic
 * stores and compare-exchanges, and a one-post semaphore lets startThread wait until work()
 * reports it is ready. Joins log the thread's last checkpoint while they wait. Every instance sits
 * in a process-wide singly linked list, newest first, guarded by s_activeThreadsMutex, for the
 * diagnostic listings. The expected order is startThread, then stopThread or stopAndJoinThread,
 * then destruction; destroying a started thread still joins it but logs an error.
 */
#include "common/core/ZulThread.h"

#include "common/core/ZulLogger.h"

#include <Poco/Exception.h>

#include <sched.h>
#include <stdexcept>

namespace zul {

// Outside the anonymous namespace; guards the list head and every m_next link.
Poco::Mutex s_activeThreadsMutex;

namespace {
ZulThread* s_activeThreads = nullptr; // guarded by s_activeThreadsMutex

constexpr uint64_t kInitialCheckpoint = 0x00000000FFFFFFFFULL; // line -1, file 0
} // namespace

ZulThread::ZulThread(bool waitForStart)
    : m_startSemaphore(0, 1), m_waitForStart(waitForStart), m_checkpoint(kInitialCheckpoint) {
    // Pushes this thread at the head; construction and destruction both lock, so the list is
    // changed by one thread at a time.
    Poco::Mutex::ScopedLock lock(s_activeThreadsMutex);
    m_next = s_activeThreads;
    s_activeThreads = this;
}

ZulThread::~ZulThread() {
    if (m_started.load()) {
        // The derived parts are gone already; whatever work() still does is
        // a fault of the owner. Joining is the least harm left.
        ZulLogger::error(getLogPrefix() + "Thread (" + getThreadIdText() +
                         ") destroyed while not joined; stop and join it first");
        // Sets stopping so a work() loop that checks the state can end before the join.
        m_state.store(ZUL_THREAD_STOPPING);
        try {
            m_thread.join();
        } catch (const Poco::Exception& e) {
            ZulLogger::error(getLogPrefix() + "Thread could not be joined: " + e.displayText());
        } catch (...) {
            ZulLogger::error(getLogPrefix() + "Thread could not be joined");
        }
        m_started.store(false);
    }
    Poco::Mutex::ScopedLock lock(s_activeThreadsMutex);
    // Unlinks this node: either the head moves on, or the predecessor's link skips this node.
    if (s_activeThreads == this) {
        s_activeThreads = m_next;
    } else {
        for (ZulThread* t = s_activeThreads; t != nullptr; t = t->m_next) {
            if (t->m_next == this) {
                t->m_next = m_next;
                break;
            }
        }
    }
    m_next = nullptr;
}

std::string ZulThread::getThreadIdText() const {
    int id = m_threadId.load(std::memory_order_acquire);
    return id == kNoThreadId ? std::string() : std::to_string(id);
}

void ZulThread::checkpointParts(int32_t& line, int32_t& file) const {
    uint64_t cp = m_checkpoint.load(std::memory_order_relaxed);
    line = static_cast<int32_t>(static_cast<uint32_t>(cp & 0xFFFFFFFFULL));
    file = static_cast<int32_t>(static_cast<uint32_t>(cp >> 32));
}

void ZulThread::run() {
    // A stop requested before the thread got here must survive.
    int expected = ZUL_THREAD_STARTING;
    // Only STARTING becomes RUNNING, so a stop stored before this point stays.
    m_state.compare_exchange_strong(expected, ZUL_THREAD_RUNNING);
    // -1 stands until the Poco id is known; a thread Poco did not start keeps -1.
    m_threadId.store(-1, std::memory_order_release);
    Poco::Thread* current = Poco::Thread::current();
    if (current != nullptr) {
        m_threadId.store(current->id(), std::memory_order_release);
    }
    try {
        work();
    } catch (const std::exception& e) {
        ZulLogger::critical(getLogPrefix() + "Thread ended by an exception: " + e.what());
    } catch (...) {
        ZulLogger::critical(getLogPrefix() + "Thread ended by an unknown exception");
    }
    // Finished is stored before the start signal, so an owner woken by that signal after an early
    // end already sees the final state.
    m_state.store(ZUL_THREAD_FINISHED);
    // A work() that threw or returned before it posted the start signal must
    // not leave its owner waiting for it (without a limit, when asked so).
    if (m_waitForStart) {
        signalStarted();
    }
    if (!getThreadName().empty()) {
        // Unnamed threads log nothing when they end.
        ZUL_TRACE(getLogPrefix() + "Thread terminated");
    }
}

bool ZulThread::startThread(int ms) {
    // A second start is refused until joinThread clears m_started.
    if (m_started.load()) {
        ZulLogger::error(getLogPrefix() + "Thread (" + getThreadIdText() + ") already started");
        return false;
    }
    // State and flags are set before the Poco thread exists, so run() finds STARTING and an
    // unposted start signal.
    m_state.store(ZUL_THREAD_STARTING);
    m_started.store(true);
    m_startSignalled.store(false);
    try {
        m_thread.start(*this);
    } catch (const Poco::Exception& e) {
        ZulLogger::error(getLogPrefix() + "Can't start thread: " + e.displayText());
        // On failure the object returns to its created state and can be started again.
        m_state.store(ZUL_THREAD_CREATED);
        m_started.store(false);
        return false;
    }
    if (!m_waitForStart) {
        return true;
    }
    // A time below 1 waits without limit; otherwise tryWait returns false at the deadline while
    // the thread keeps running and stays started.
    if (ms < 1) {
        m_startSemaphore.wait();
        return true;
    }
    return m_startSemaphore.tryWait(ms);
}

void ZulThread::signalStarted() {
    // The exchange lets exactly one of work() and run() post, so the semaphore never gets a second
    // post.
    if (m_startSignalled.exchange(true)) {
        return;
    }
    try {
        m_startSemaphore.set();
    } catch (const Poco::Exception&) {
        // Already signalled: the semaphore holds at most one post.
    }
}

void ZulThread::stopThread(bool join, bool logUnnamed) {
    int state = m_state.load();
    // The two low bits select the states that may still be moved to stopping; any other state goes
    // straight to the optional join.
    if ((state & 3) != 0) {
        if ((logUnnamed || !getThreadName().empty()) && ZulLogger::debugEnabled()) {
            ZulLogger::debug(getLogPrefix() + "Stopping and joining thread (" + getThreadIdText() + ")");
        }
        // Only a starting or running thread becomes stopping; a thread that
        // finished meanwhile keeps its state.
        while ((state & 3) != 0 && !m_state.compare_exchange_weak(state, ZUL_THREAD_STOPPING)) {
        }
    }
    if (join) {
        joinThread(-1, logUnnamed);
    }
}

bool ZulThread::joinThread(int ms, bool logUnnamed) {
    // A join after a completed join returns at once.
    if (m_state.load() == ZUL_THREAD_JOINED) {
        return true;
    }
    // A thread that was never started is marked joined without a join.
    if (m_started.load()) {
        std::string prefix = getLogPrefix();
        int32_t line = 0;
        int32_t file = 0;
        checkpointParts(line, file);
        std::string where = std::to_string(line) + "/" + std::to_string(file);
        if (ms >= 0) {
            ZUL_DEBUG(prefix + "Waiting to join thread (" + getThreadIdText() + ") currently at " + where);
            // On timeout the thread stays started and keeps its state, so the caller can call
            // joinThread again.
            if (!m_thread.tryJoin(ms)) {
                if (ZulLogger::debugEnabled()) {
                    checkpointParts(line, file);
                    ZulLogger::debug(prefix + "Thread (" + getThreadIdText() + ") not joined, currently at " +
                                     std::to_string(line) + "/" + std::to_string(file));
                }
                return false;
            }
        } else if (!m_thread.tryJoin(20)) {
            if (ZulLogger::debugEnabled()) {
                checkpointParts(line, file);
                // A line below 1 means no checkpoint was recorded, as with the initial -1.
                if (line < 1) {
                    ZulLogger::debug(prefix + "Joining thread (" + getThreadIdText() + ")");
                } else {
                    ZulLogger::debug(prefix + "Joining thread (" + getThreadIdText() + ") currently at " +
                                     std::to_string(line) + "/" + std::to_string(file));
                }
            }
            m_thread.join();
        }
        if ((logUnnamed || !getThreadName().empty()) && ZulLogger::debugEnabled()) {
            ZulLogger::debug(prefix + "Thread (" + getThreadIdText() + ") joined");
        }
    }
    // Reached after a join, or for a thread that was never started.
    m_started.store(false);
    m_state.store(ZUL_THREAD_JOINED);
    return true;
}

bool ZulThread::stopAndJoinThread(int ms, bool logUnnamed) {
    // Stops without joining, so the join can carry its own time limit.
    stopThread(false, logUnnamed);
    return joinThread(ms, logUnnamed);
}

void ZulThread::prepareStopThread() {
    // Stores stopping whatever the current state is, without the log line or the join.
    m_state.store(ZUL_THREAD_STOPPING);
}

std::string ZulThread::getThreadName() {
    return m_threadName;
}

std::string ZulThread::getLogPrefix() {
    std::string name = getThreadName();
    return name.empty() ? std::string() : name + ": ";
}

void ZulThread::logThreads() {
    Poco::Mutex::ScopedLock lock(s_activeThreadsMutex);
    for (ZulThread* t = s_activeThreads; t != nullptr; t = t->m_next) {
        // The debug check sits inside the loop, so a level change midway stops the listing; the
        // lock is held for the whole walk.
        if (!ZulLogger::debugEnabled()) {
            continue;
        }
        int32_t line = 0;
        int32_t file = 0;
        t->checkpointParts(line, file);
        std::string count = std::to_string(t->m_checkpointCount.load(std::memory_order_relaxed));
        // A file of 0 is printed without the file part.
        if (file != 0) {
            ZulLogger::debug("Thread (" + t->getThreadIdText() + ") at " + std::to_string(line) + "/" +
                             std::to_string(file) + ", cp count " + count);
        } else {
            ZulLogger::debug("Thread (" + t->getThreadIdText() + ") at " + std::to_string(line) +
                             ", cp count " + count);
        }
    }
}

std::vector<std::string> ZulThread::startedThreads() {
    std::vector<std::string> names;
    Poco::Mutex::ScopedLock lock(s_activeThreadsMutex);
    for (ZulThread* t = s_activeThreads; t != nullptr; t = t->m_next) {
        // Lists only started threads, and unnamed ones appear as "(unnamed)".
        if (t->m_started.load()) {
            names.push_back(t->m_threadName.empty() ? std::string("(unnamed)") : t->m_threadName);
        }
    }
    return names;
}

bool ZulThread::setThreadOSPriority(int priority) {
    std::string prefix = getLogPrefix();
    // Up to 50 attempts run back to back with no pause; each failure is logged at debug level, and
    // the result is false after the last.
    for (int attempt = 1; attempt <= 50; ++attempt) {
        try {
            m_thread.setOSPriority(priority, SCHED_OTHER);
            ZUL_DEBUG(prefix + "Set thread priority to " + std::to_string(priority));
            return true;
        } catch (const std::runtime_error& e) {
            ZUL_DEBUG(prefix + "Can't set thread priority.  Runtime Error: " + e.what() + ".  Attempt " +
                      std::to_string(attempt));
        } catch (const std::exception& e) {
            ZUL_DEBUG(prefix + "Can't set thread priority.  Exception: " + e.what() + ".  Attempt " +
                      std::to_string(attempt));
        } catch (...) {
            ZUL_DEBUG(prefix + "Can't set thread priority.  Unexpected error.  Attempt " +
                      std::to_string(attempt));
        }
    }
    return false;
}

bool ZulThread::setThreadMaxOSPriority() {
    // Uses the highest priority Poco reports for SCHED_OTHER, the policy that setThreadOSPriority
    // sets.
    return setThreadOSPriority(Poco::Thread::getMaxOSPriority(SCHED_OTHER));
}

} // namespace zul
