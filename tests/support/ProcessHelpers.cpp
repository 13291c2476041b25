/*
 * Implements the process, file and thread helpers of the tests on a POSIX system with /proc.
 * Temporary directories, file reads and writes and program copies wrap Poco::File and standard
 * streams. Every wait keeps a steady-clock deadline and recomputes the time left on each turn,
 * sleeping with poll or a 5 ms pause between checks. Child processes come from fork (runInChild)
 * or posix_spawn (runProgram); both read the child's output through pipes until end of file or the
 * deadline, then collect the child with reapChild, killing it with killChild when it has not
 * ended. Thread listings read /proc/self/task and tell threads apart by task id plus start time.
 */
#include "support/ProcessHelpers.h"

#include <Poco/File.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

#ifndef ORVALE_STAND_IN_PROGRAM
#define ORVALE_STAND_IN_PROGRAM ""
#endif

namespace zultest {

namespace {

// Lets the removal reach into directories a test made read-only.
void makeRemovable(const std::string& path) {
    struct stat st;
    // lstat does not follow a symbolic link, so a link to a directory outside the tree is neither
    // changed nor entered.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return;
    }
    // The mode is widened before listing, so that a read-only directory can be read and its
    // entries removed.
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
    // TMPDIR is used when it is set and not empty, otherwise /tmp.
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orvale-test-XXXXXX";
    // mkdtemp replaces the six X's in place, so the pattern goes into a writable, null-ended
    // buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    char resolved[PATH_MAX];
    // realpath resolves links in the base (a TMPDIR that is a link, say), which makes path()
    // canonical; when it fails, the unresolved name is kept.
    m_path = realpath(buffer.data(), resolved) != nullptr ? resolved : buffer.data();
}

TempDir::~TempDir() {
    // A destructor must not throw, so a failed removal only leaves the directory behind.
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
    // The copy gets exactly the given mode, whatever the source's mode was; the chmod result is
    // not checked.
    chmod(target.c_str(), mode);
    return target;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    // A file that cannot be opened yields an empty string.
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    // getline drops each line feed; a last line without one is still returned, and a trailing feed
    // adds no empty line, so "a\n\nb\n" gives "a", "", "b".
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
        // The time left is recomputed on each turn, so several reads together stay within the
        // timeout; a timeout of zero returns at once with complete false.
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
        // rc 0 means the deadline passed with nothing to read.
        if (rc <= 0) {
            break;
        }
        char buffer[4096];
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Only n == 0 is end of file (every writer closed its end); a read error ends the loop
        // with complete false.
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
    // fgets reads at most 255 characters, so a longer line comes back in parts over several calls.
    return fgets(buffer, sizeof(buffer), file) != nullptr ? buffer : "";
}

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
    {
        // The inner scope closes the stream, flushing the content, before the mode is set.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    // chmod sets the exact mode, regardless of the umask and of the mode an existing file already
    // had.
    chmod(path.c_str(), mode);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The condition is checked before the deadline, so it runs at least once even with a zero
        // timeout.
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // With the default 10 s timeout this makes up to about 2000 checks.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

namespace {

// Entries of a /proc directory, without "." and "..", and without the
// descriptor of the listing itself.
size_t countEntries(const char* path) {
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        return 0;
    }
    size_t count = 0;
    while (dirent* entry = readdir(dir)) {
        // Every name in these /proc directories is a number, so a leading '.' marks only "." and
        // "..".
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

} // namespace

size_t openDescriptorCount() {
    // opendir holds a descriptor on /proc/self/fd, which lists itself: with stdin, stdout and
    // stderr open the listing shows 4 entries and the result is 3.
    return countEntries("/proc/self/fd") - 1;
}

size_t threadCount() {
    // Listing opens no thread, so no correction is needed here.
    return countEntries("/proc/self/task");
}

namespace {

struct TaskEntry {
    std::string identity; // "<task id>:<start time>"
    std::string name;
};

// The threads listed in /proc/self/task; one that ends while it is read is
// left out.
std::vector<TaskEntry> listTasks() {
    std::vector<TaskEntry> tasks;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return tasks;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string tid = entry->d_name;
        std::ifstream in("/proc/self/task/" + tid + "/stat");
        std::string stat;
        // A thread that ended after readdir has no stat file left to read and is skipped.
        if (!std::getline(in, stat)) {
            continue;
        }
        // "tid (name) state ppid ...": the name may hold blanks and
        // parentheses, so the fields are counted from the last ')'. The
        // start time is field 22, the 20th after the name.
        const size_t open = stat.find('(');
        const size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) {
            continue;
        }
        std::istringstream fields(stat.substr(close + 1));
        std::string field;
        int index = 0;
        // State is the first token after the name, so when the loop ends field holds the 20th
        // token; a shorter line leaves index below 20 and is skipped.
        while (index < 20 && fields >> field) {
            ++index;
        }
        if (index < 20) {
            continue;
        }
        // The identity pairs tid with the start time, and the name is the text between the first
        // '(' and the last ')'.
        tasks.push_back({tid + ":" + field, stat.substr(open + 1, close - open - 1)});
    }
    closedir(dir);
    return tasks;
}

} // namespace

std::set<std::string> threadIdentities() {
    std::set<std::string> identities;
    for (const TaskEntry& task : listTasks()) {
        identities.insert(task.identity);
    }
    return identities;
}

std::vector<std::string> threadsNotIn(const std::set<std::string>& before) {
    std::vector<std::string> started;
    for (const TaskEntry& task : listTasks()) {
        if (before.count(task.identity) == 0) {
            // The start time is dropped from the output, giving for example "1234 (worker)".
            started.push_back(task.identity.substr(0, task.identity.find(':')) + " (" + task.name + ")");
        }
    }
    return started;
}

bool finishesWithin(const std::function<void()>& fn, std::chrono::milliseconds guard) {
    std::future<void> done = std::async(std::launch::async, fn);
    if (done.wait_for(guard) == std::future_status::ready) {
        // get rethrows an exception that fn threw.
        done.get();
        return true;
    }
    std::cerr << "Still running after the hang guard of " << guard.count() << " ms; waiting for it to end"
              << std::endl;
    // After a miss fn is still waited for to its end; its result is not fetched.
    done.wait();
    return false;
}

int openLoopbackListener(uint16_t& port) {
    // SOCK_CLOEXEC keeps the listener out of programs the test starts; the zeroed port makes the
    // system pick one, which getsockname reads back.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, 64) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Whichever step fails, a descriptor that was opened is closed before -1 is returned.
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

bool reapChild(pid_t pid, int& status, std::chrono::milliseconds timeout) {
    // WNOHANG makes each check return at once; true only once this pid was collected, with its raw
    // status. On false the child may still run and stays uncollected.
    return waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout);
}

void killChild(pid_t pid) {
    if (pid <= 0) {
        return;
    }
    // SIGKILL cannot be caught; collecting the child afterwards keeps it from staying a zombie.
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
    // The child writes its result in a loop that takes partial writes, then leaves with _exit,
    // which skips atexit handlers and static destructors of the state copied from the test
    // process.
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
    // The parent closes its write end, so end of file comes once the child's copy closes at _exit;
    // otherwise readAll would wait for the whole timeout.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return "<child failed>";
    }
    bool complete = false;
    std::string result = readAll(fds[0], timeout, &complete);
    close(fds[0]);
    int status = 0;
    // No end of file within the timeout, or a child that closed the pipe but does not end, is
    // killed and counts as failed.
    if (!complete || !reapChild(pid, status)) {
        killChild(pid);
        return "<child failed>";
    }
    // A child ended by a signal or with a nonzero status also counts as failed, even when it wrote
    // a result.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? result : "<child failed>";
}

std::vector<char*> execArray(const std::vector<std::string>& strings) {
    std::vector<char*> array;
    array.reserve(strings.size() + 1);
    for (const std::string& s : strings) {
        // Exec calls take char* but do not change the strings, so the const_cast only fits the
        // type.
        array.push_back(const_cast<char*>(s.c_str()));
    }
    array.push_back(nullptr);
    return array;
}

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& environment,
                      std::chrono::milliseconds timeout) {
    ProgramRun run;
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        // An inherited entry whose name is among the given variables is dropped and the given
        // value appended below, so each name appears once: PATH=/bin with {PATH: /x} gives only
        // PATH=/x.
        if (environment.count(entry.substr(0, entry.find('='))) == 0) {
            envText.push_back(entry);
        }
    }
    for (const auto& variable : environment) {
        envText.push_back(variable.first + "=" + variable.second);
    }
    std::vector<char*> argv = execArray(args);
    std::vector<char*> envp = execArray(envText);

    int outPipe[2];
    int errPipe[2];
    // O_CLOEXEC closes the original pipe ends in the program at exec; only the copies made on 1
    // and 2 stay, so the pipes end when the program's output closes.
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        return run;
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input from /dev/null gives a reading program end of file instead of the test's own
    // input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write ends; a descendant of the program that keeps the output open
    // holds the pipe until the deadline.
    close(outPipe[1]);
    close(errPipe[1]);
    // On a failed spawn run holds only the error text, with finished false.
    if (rc != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        run.err = "cannot start " + program;
        return run;
    }

    // Both pipes are read together, so a program that fills one of them
    // never blocks.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // A descriptor becomes -1 once its pipe ended, and the poll set is rebuilt each turn from the
    // ones still open.
    std::array<int, 2> fds = {outPipe[0], errPipe[0]};
    std::array<std::string*, 2> texts = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        struct pollfd pfds[2];
        nfds_t count = 0;
        for (int fd : fds) {
            if (fd >= 0) {
                pfds[count++] = {fd, POLLIN, 0};
            }
        }
        int ready = poll(pfds, count, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            // A closed pipe reports POLLHUP here, and the read below then returns 0.
            if (pfds[i].revents == 0) {
                continue;
            }
            // Maps the ready descriptor back to out or err.
            size_t which = pfds[i].fd == fds[0] ? 0 : 1;
            char buffer[4096];
            ssize_t n = read(pfds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                close(fds[which]);
                fds[which] = -1;
                --open;
            } else {
                texts[which]->append(buffer, static_cast<size_t>(n));
            }
        }
    }
    for (int fd : fds) {
        if (fd >= 0) {
            close(fd);
        }
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int status = 0;
    // The child is collected within what is left of the same deadline, clamped at zero; a pipe
    // still open or a child still running means the deadline passed, so it is killed, finished
    // stays false and the output read so far is kept.
    if (open > 0 || !reapChild(pid, status, std::max(left, std::chrono::milliseconds(0)))) {
        killChild(pid);
        return run;
    }
    run.finished = true;
    // A child ended by a signal reports -1.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::map<std::string, std::string> parseReport(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The first blank splits key from value, so "path a b" gives key "path" and value "a b";
        // lines without a blank are skipped and a repeated key keeps its last value.
        size_t blank = line.find(' ');
        if (blank != std::string::npos) {
            fields[line.substr(0, blank)] = line.substr(blank + 1);
        }
    }
    return fields;
}

} // namespace zultest
