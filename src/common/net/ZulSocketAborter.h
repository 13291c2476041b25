// Lets one thread end another thread's blocking socket work at once: the
// working thread watches each socket it is about to block on, and abort()
// on any thread shuts every watched socket down (connect, TLS handshake,
// send and receive then fail at once) and refuses every later watch, so
// work that starts after the abort fails at once too.
//
// A watch holds a duplicate of the socket's descriptor until it ends, so
// the shutdown always reaches that socket, even when the library closed its
// own descriptor meanwhile and the number was reused.
//
//     zul::ZulSocketAborter aborter;               // shared with the stopping thread
//     Poco::Net::StreamSocket socket(family);
//     zul::ZulSocketWatch watch(aborter, socket);  // throws once aborted
//     socket.connect(address, timeout);            // ends at once on abort()
#pragma once

#include <Poco/Net/Socket.h>

#include <mutex>
#include <vector>

namespace zul {

class ZulSocketAborter {
public:
    ZulSocketAborter() = default;
    // Closes the duplicates of watches that are still open.
    ~ZulSocketAborter();
    ZulSocketAborter(const ZulSocketAborter&) = delete;
    ZulSocketAborter& operator=(const ZulSocketAborter&) = delete;

    // Any thread, never blocks on a peer: shuts every watched socket down;
    // every later watch is refused until reset().
    void abort();
    // Shuts the sockets watched now down, but lets later watches through.
    void abortWatched();
    bool aborted() const;
    // Accepts watches again (after the work that was aborted has ended).
    void reset();

    // The working thread: starts watching the socket (it must have a
    // descriptor). Returns the watch's handle, or -1 when aborted already
    // (the socket is then shut down; error receives ECONNABORTED) or the
    // descriptor cannot be duplicated (error receives the errno of the
    // failed duplication, EMFILE for a full descriptor table).
    int watch(const Poco::Net::Socket& socket, int* error = nullptr);
    // Ends a watch (handle from watch(); -1 is ignored).
    void unwatch(int handle);

private:
    mutable std::mutex m_mutex; // guards both; never held while anything blocks
    bool m_aborted = false;
    std::vector<int> m_duplicates;
};

// One watch for a scope. The constructor throws Poco::Net::NetException
// when the aborter refuses the watch: "Connection aborted" after an abort,
// otherwise a text that names why the descriptor could not be duplicated
// ("Can't watch the socket for aborting: Too many open files").
class ZulSocketWatch {
public:
    ZulSocketWatch() = default;
    ZulSocketWatch(ZulSocketAborter& aborter, const Poco::Net::Socket& socket);
    ~ZulSocketWatch();
    ZulSocketWatch(const ZulSocketWatch&) = delete;
    ZulSocketWatch& operator=(const ZulSocketWatch&) = delete;

    // Watches socket with aborter, ending the previous watch first.
    void watch(ZulSocketAborter& aborter, const Poco::Net::Socket& socket);
    void release();

private:
    ZulSocketAborter* m_aborter = nullptr;
    int m_handle = -1;
};

} // namespace zul
