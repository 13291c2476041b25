// A named worker thread with a state word, start, stop and join, progress
// checkpoints and a process-wide list of live threads.
#pragma once

#include <Poco/Mutex.h>
#include <Poco/Runnable.h>
#include <Poco/Semaphore.h>
#include <Poco/Thread.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace zul {

// State word values; assigned, never combined.
enum ZulThreadState : int {
    ZUL_THREAD_CREATED = 0,
    ZUL_THREAD_STARTING = 1,
    ZUL_THREAD_RUNNING = 2,
    ZUL_THREAD_STOPPING = 4,
    ZUL_THREAD_FINISHED = 8,
    ZUL_THREAD_JOINED = 16
};

class ZulThread : public Poco::Runnable {
public:
    explicit ZulThread(bool waitForStart);
    // The owner (or the most-derived destructor) stops and joins the thread
    // before the derived parts are destroyed; this destructor only reports a
    // thread that still runs, and joins it as a last resort.
    ~ZulThread() override;
    ZulThread(const ZulThread&) = delete;
    ZulThread& operator=(const ZulThread&) = delete;

    void run() override;
    virtual void work() = 0;
    virtual bool startThread(int ms);
    // logUnnamed: also write the stop and join lines for an unnamed thread.
    virtual void stopThread(bool join, bool logUnnamed);
    virtual bool joinThread(int ms, bool logUnnamed);
    virtual bool stopAndJoinThread(int ms, bool logUnnamed);
    virtual void prepareStopThread();
    virtual std::string getThreadName();
    virtual std::string getLogPrefix();

    // Writes every live thread, newest first, at debug level.
    static void logThreads();
    // The names of the threads started and not joined yet, newest first
    // (unnamed ones as "(unnamed)"): what a stop left behind.
    static std::vector<std::string> startedThreads();

    bool setThreadOSPriority(int priority);
    bool setThreadMaxOSPriority();

    int getState() const { return m_state.load(); }
    // True while starting or running (no stop requested yet).
    bool isRunningState() const { return (m_state.load() & 3) != 0; }
    // True once a stop was requested, work() returned or the thread was joined.
    bool isStopRequested() const { return (m_state.load() & 0x1c) != 0; }
    // "" before run() began, "-1" while it starts, then the Poco thread number.
    std::string getThreadIdText() const;

    // Checkpoint: high 32 bits a source-file number, low 32 bits the line.
    void setCheckpoint(int32_t file, int32_t line) {
        m_checkpoint.store((static_cast<uint64_t>(static_cast<uint32_t>(file)) << 32) |
                               static_cast<uint32_t>(line),
                           std::memory_order_relaxed);
        m_checkpointCount.fetch_add(1, std::memory_order_relaxed);
    }

protected:
    // Posted once by work() when the thread is ready to serve; later calls
    // of the same start do nothing.
    void signalStarted();
    void setThreadName(const std::string& name) { m_threadName = name; }

    Poco::Thread m_thread;
    Poco::Semaphore m_startSemaphore;
    const bool m_waitForStart;
    // Set before the thread starts; read by the thread and its owner.
    std::string m_threadName;
    std::atomic<bool> m_started{false};
    std::atomic<int> m_state{ZUL_THREAD_CREATED};
    std::atomic<uint64_t> m_checkpoint;
    std::atomic<uint64_t> m_checkpointCount{0};

private:
    void checkpointParts(int32_t& line, int32_t& file) const;

    // Whether this start's signal was posted; run() posts it for a work()
    // that ended without, so an owner waiting for it is not left waiting.
    std::atomic<bool> m_startSignalled{false};

    static constexpr int kNoThreadId = -2;
    // Written by the new thread, read by the owner and the thread listing.
    std::atomic<int> m_threadId{kNoThreadId};
    ZulThread* m_next = nullptr; // guarded by s_activeThreadsMutex
};

// Guards the live-thread list.
extern Poco::Mutex s_activeThreadsMutex;

} // namespace zul
