/*
 * Keeps an aborted flag and a list of duplicated descriptors of the watched sockets under one
 * mutex. watch() duplicates a socket's descriptor and records it, abort() and abortWatched() shut
 * every recorded duplicate down, and unwatch() or the destructor close them. ZulSocketWatch ties
 * one handle to a scope, turning a refused watch into an exception.
 */
#include "common/net/ZulSocketAborter.h"

#include "common/core/ZulLogger.h"

#include <Poco/Net/NetException.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zul {

ZulSocketAborter::~ZulSocketAborter() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int fd : m_duplicates) {
        ::close(fd);
    }
    m_duplicates.clear();
}

void ZulSocketAborter::abort() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set under the same lock that watch() takes, so a concurrent watch either is already listed
    // and is shut down here, or sees the flag and refuses.
    m_aborted = true;
    for (int fd : m_duplicates) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

void ZulSocketAborter::abortWatched() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int fd : m_duplicates) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

bool ZulSocketAborter::aborted() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_aborted;
}

void ZulSocketAborter::reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_aborted = false;
}

int ZulSocketAborter::watch(const Poco::Net::Socket& socket, int* error) {
    int ignored = 0;
    int& why = error != nullptr ? *error : ignored;
    const int fd = socket.impl()->sockfd();
    if (fd < 0) {
        why = EBADF;
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_aborted) {
        ::shutdown(fd, SHUT_RDWR);
        why = ECONNABORTED;
        return -1;
    }
    // Close-on-exec, so a child process never inherits the duplicate.
    const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        why = errno;
        ZulLogger::error(std::string("Can't watch a socket for aborting: ") + std::strerror(why));
        return -1;
    }
    m_duplicates.push_back(duplicate);
    return duplicate;
}

void ZulSocketAborter::unwatch(int handle) {
    if (handle < 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // A handle that is not listed is ignored, so a second unwatch of the same handle never closes
    // a number that has been reused.
    auto found = std::find(m_duplicates.begin(), m_duplicates.end(), handle);
    if (found != m_duplicates.end()) {
        m_duplicates.erase(found);
        ::close(handle);
    }
}

ZulSocketWatch::ZulSocketWatch(ZulSocketAborter& aborter, const Poco::Net::Socket& socket) {
    watch(aborter, socket);
}

ZulSocketWatch::~ZulSocketWatch() {
    release();
}

void ZulSocketWatch::watch(ZulSocketAborter& aborter, const Poco::Net::Socket& socket) {
    release();
    int error = 0;
    const int handle = aborter.watch(socket, &error);
    if (handle < 0) {
        // Refused after an abort, or no duplicate (a full descriptor table):
        // work that could not be ended from outside does not start.
        if (error == ECONNABORTED) {
            throw Poco::Net::NetException("Connection aborted");
        }
        throw Poco::Net::NetException("Can't watch the socket for aborting", std::strerror(error), error);
    }
    // Set only after a successful watch, so release() after a throw unwatches nothing.
    m_aborter = &aborter;
    m_handle = handle;
}

void ZulSocketWatch::release() {
    if (m_aborter != nullptr) {
        m_aborter->unwatch(m_handle);
    }
    m_aborter = nullptr;
    m_handle = -1;
}

} // namespace zul
