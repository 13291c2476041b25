#include "support/ProcessHelpers.h"

#include <Poco/File.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef ORVALE_STAND_IN_PROGRAM
#define ORVALE_STAND_IN_PROGRAM ""
#endif

namespace zultest {

namespace {

// Lets the removal reach into directories a test made read-only.
void makeRemovable(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return;
    }
    chmod(path.c_str(), 0700);
    Poco::File dir(path);
    std::vector<std::string> names;
    dir.list(names);
    for (const std::string& name : names) {
        makeRemovable(path + "/" + name);
    }
}

} // namespace

std::string standInProgram() {
    return ORVALE_STAND_IN_PROGRAM;
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orvale-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    char resolved[PATH_MAX];
    m_path = realpath(buffer.data(), resolved) != nullptr ? resolved : buffer.data();
}

TempDir::~TempDir() {
    try {
        makeRemovable(m_path);
        Poco::File(m_path).remove(true);
    } catch (...) {
    }
}

std::string TempDir::makeDir(const std::string& relative) const {
    std::string path = file(relative);
    Poco::File(path).createDirectories();
    return path;
}

std::string copyProgram(const std::string& source, const std::string& directory, const std::string& name,
                        mode_t mode) {
    std::string target = directory + "/" + name;
    Poco::File(source).copyTo(target);
    chmod(target.c_str(), mode);
    return target;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

std::string readAll(int fd, std::chrono::milliseconds timeout, bool* complete) {
    std::string text;
    bool ended = false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        int rc = poll(&pfd, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0) {
            break;
        }
        char buffer[4096];
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ended = n == 0;
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    if (complete != nullptr) {
        *complete = ended;
    }
    return text;
}

std::string readLine(FILE* file) {
    char buffer[256];
    return fgets(buffer, sizeof(buffer), file) != nullptr ? buffer : "";
}

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    chmod(path.c_str(), mode);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int openLoopbackListener(uint16_t& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

bool reapChild(pid_t pid, int& status, std::chrono::milliseconds timeout) {
    return waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout);
}

void killChild(pid_t pid) {
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGKILL);
    int status = 0;
    reapChild(pid, status);
}

std::string runInChild(const std::function<std::string()>& fn, std::chrono::milliseconds timeout) {
    int fds[2];
    if (pipe(fds) != 0) {
        return "<child failed>";
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string result = fn();
        const char* p = result.data();
        size_t left = result.size();
        while (left > 0) {
            ssize_t n = write(fds[1], p, left);
            if (n <= 0) {
                break;
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return "<child failed>";
    }
    bool complete = false;
    std::string result = readAll(fds[0], timeout, &complete);
    close(fds[0]);
    int status = 0;
    if (!complete || !reapChild(pid, status)) {
        killChild(pid);
        return "<child failed>";
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? result : "<child failed>";
}

std::map<std::string, std::string> parseReport(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t blank = line.find(' ');
        if (blank != std::string::npos) {
            fields[line.substr(0, blank)] = line.substr(blank + 1);
        }
    }
    return fields;
}

} // namespace zultest
