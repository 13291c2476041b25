// A small program the process tests start in place of real tools. Its first
// argument picks what it does:
//   exit N            end with status N
//   echo WORDS...     print the words and a line feed
//   stderr TEXT       print TEXT on standard error and "out" on standard output
//   hang              print "ready", then wait to be ended
//   ignore-term       ignore SIGTERM, print "ready", then wait to be ended
//   report [FILE]     describe its process state (to FILE when given)
//   trickle MS        print one byte every MS milliseconds
//   flood N           print N bytes
//   cat               copy standard input to standard output
// With ORVALE_STAND_IN_RECORD=FILE in its environment it first writes its
// arguments and HOME to FILE, whatever the mode.
// Every mode that waits gives up after a minute, so a test that fails never
// leaves one behind for long.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

void writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n <= 0) {
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

[[noreturn]] void waitForever() {
    alarm(60);
    for (;;) {
        pause();
    }
}

std::string statusField(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, name.size() + 1, name + ":") == 0) {
            std::string value = line.substr(name.size() + 1);
            size_t start = value.find_first_not_of(" \t");
            return start == std::string::npos ? std::string() : value.substr(start);
        }
    }
    return std::string();
}

std::string report() {
    std::ostringstream out;
    out << "pid " << getpid() << "\n";
    out << "ppid " << getppid() << "\n";
    out << "sid " << getsid(0) << "\n";
    out << "uid " << getuid() << "\n";
    out << "euid " << geteuid() << "\n";
    out << "gid " << getgid() << "\n";
    gid_t groups[256];
    int count = getgroups(256, groups);
    out << "groups ";
    for (int i = 0; i < count; ++i) {
        out << (i ? "," : "") << groups[i];
    }
    out << "\n";
    out << "SigBlk " << statusField("SigBlk") << "\n";
    out << "SigIgn " << statusField("SigIgn") << "\n";
    DIR* dir = opendir("/proc/self/fd");
    int own = dir != nullptr ? dirfd(dir) : -1;
    std::string fds;
    while (dir != nullptr) {
        struct dirent* entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        if (entry->d_name[0] == '.' || atoi(entry->d_name) == own) {
            continue;
        }
        fds += (fds.empty() ? "" : ",") + std::string(entry->d_name);
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    out << "fds " << fds << "\n";
    char target[4096];
    ssize_t n = readlink("/proc/self/fd/2", target, sizeof(target) - 1);
    out << "fd2 " << (n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("closed")) << "\n";
    return out.str();
}

} // namespace

int main(int argc, char** argv) {
    // Started by the program under test in place of itself: the arguments
    // and HOME it was given, to the file the test named.
    if (const char* record = getenv("ORVALE_STAND_IN_RECORD")) {
        std::ostringstream out;
        out << "argc " << argc << "\n";
        for (int i = 1; i < argc; ++i) {
            out << "arg" << i << " " << argv[i] << "\n";
        }
        const char* home = getenv("HOME");
        out << "HOME " << (home != nullptr ? home : "<unset>") << "\n";
        std::string temporary = std::string(record) + ".part";
        std::ofstream file(temporary);
        file << out.str();
        file.close();
        rename(temporary.c_str(), record);
    }
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "exit" && argc > 2) {
        return atoi(argv[2]);
    }
    if (mode == "echo") {
        std::string text;
        for (int i = 2; i < argc; ++i) {
            text += (i > 2 ? " " : "") + std::string(argv[i]);
        }
        writeAll(1, text + "\n");
        return 0;
    }
    if (mode == "stderr" && argc > 2) {
        writeAll(2, std::string(argv[2]) + "\n");
        writeAll(1, "out\n");
        return 0;
    }
    if (mode == "hang") {
        writeAll(1, "ready\n");
        waitForever();
    }
    if (mode == "ignore-term") {
        signal(SIGTERM, SIG_IGN);
        writeAll(1, "ready\n");
        waitForever();
    }
    if (mode == "report") {
        std::string text = report();
        if (argc > 2) {
            // Complete or absent: readers poll for the file.
            std::string temporary = std::string(argv[2]) + ".part";
            std::ofstream file(temporary);
            file << text;
            file.close();
            return rename(temporary.c_str(), argv[2]) == 0 ? 0 : 1;
        }
        writeAll(1, text);
        return 0;
    }
    if (mode == "trickle" && argc > 2) {
        alarm(60);
        for (;;) {
            writeAll(1, "x");
            usleep(static_cast<useconds_t>(atoi(argv[2])) * 1000);
        }
    }
    if (mode == "flood" && argc > 2) {
        long left = atol(argv[2]);
        std::string chunk(4096, 'a');
        while (left > 0) {
            size_t n = left < 4096 ? static_cast<size_t>(left) : chunk.size();
            writeAll(1, chunk.substr(0, n));
            left -= static_cast<long>(n);
        }
        return 0;
    }
    if (mode == "cat") {
        char buffer[4096];
        ssize_t n;
        while ((n = read(0, buffer, sizeof(buffer))) > 0) {
            writeAll(1, std::string(buffer, static_cast<size_t>(n)));
        }
        return 0;
    }
    writeAll(2, "stand-in: unknown mode '" + mode + "'\n");
    return 2;
}
