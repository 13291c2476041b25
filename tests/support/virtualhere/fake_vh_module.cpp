// A USB module library for the tests, exporting the module interface of
// common/virtualhere/VHModuleApi.h. Built once per variant; a variant leaves
// one export out (FAKE_VH_NO_<NAME>). Never installed, never placed beside
// the client program.
//
// Environment, read at each call:
//   FAKE_VH_VERSION       the version text (default "14.0.0")
//   FAKE_VH_RECORD        a file every call is appended to, one line each:
//                         the export's name and its arguments, tab-separated
//   FAKE_VH_INIT_RESULT   result of vhsInit and vhcInit (default 1)
//   FAKE_VH_START_RESULT  result of vhsStart and vhcStart (default 1)
//   FAKE_VH_STOP_RESULT   result of vhsStop and vhcStop (default 1)
//   FAKE_VH_SCRIPT        vhcExec's answers, one line each:
//                         <command prefix> TAB <result> TAB <reply text>
//                         ("\n" in the reply text stands for a line feed);
//                         the first line whose prefix starts the command
//                         answers. A nonzero result with a reply text hands
//                         out a malloc'ed copy, otherwise no reply.
//                         Without a matching line "GET CLIENT STATE" answers
//                         a small state document and other commands fail.
#include "common/virtualhere/VHModuleApi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

int envResult(const char* name) {
    return std::atoi(env(name, "1").c_str());
}

void record(const std::string& line) {
    std::string path = env("FAKE_VH_RECORD", "");
    if (path.empty()) {
        return;
    }
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
}

std::string text(const char* value) {
    return value != nullptr ? value : "(null)";
}

#ifndef FAKE_VH_NO_VHCEXEC
char* copyOut(const std::string& reply) {
    char* copy = static_cast<char*>(std::malloc(reply.size() + 1));
    if (copy != nullptr) {
        std::memcpy(copy, reply.c_str(), reply.size() + 1);
    }
    return copy;
}

std::string unescape(const std::string& value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += value[i];
        }
    }
    return out;
}

const char* const kDefaultClientState =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<state>\n"
    "  <server>\n"
    "    <connection hostname=\"fake-vh-host\" ip=\"127.0.0.1\" port=\"17570\" />\n"
    "    <device address=\"fakevh.11\" idVendor=\"4660\" idProduct=\"22136\" vendor=\"Fake\" product=\"Key\" "
    "state=\"1\" />\n"
    "  </server>\n"
    "</state>\n";
#endif

} // namespace

extern "C" {

#ifndef FAKE_VH_NO_VERSION
const char* vhLibraryVersion() {
    static std::string version;
    version = env("FAKE_VH_VERSION", "14.0.0");
    record("vhLibraryVersion");
    return version.c_str();
}
#endif

#ifndef FAKE_VH_NO_LOGGER
void zulLibLoggerInit(VHLogCallback trace, VHLogCallback debug, VHLogCallback information,
                      VHLogCallback notice, VHLogCallback warning, VHLogCallback error,
                      VHLogCallback critical, VHLogCallback fatal) {
    record("zulLibLoggerInit");
    trace("fakevh: trace");
    debug("fakevh: debug");
    information("fakevh: information");
    notice("fakevh: notice");
    warning("fakevh: warning");
    error("fakevh: error");
    critical("fakevh: critical");
    fatal("fakevh: fatal");
}
#endif

#ifndef FAKE_VH_NO_VHSINIT
int vhsInit(const char* programPath, const char* configPath, const char* logPath) {
    record("vhsInit\t" + text(programPath) + "\t" + text(configPath) + "\t" + text(logPath));
    return envResult("FAKE_VH_INIT_RESULT");
}
#endif

int vhcInit(const char* programPath, const char* configPath, const char* logPath) {
    record("vhcInit\t" + text(programPath) + "\t" + text(configPath) + "\t" + text(logPath));
    return envResult("FAKE_VH_INIT_RESULT");
}

int vhsStart() {
    record("vhsStart");
    return envResult("FAKE_VH_START_RESULT");
}

int vhsStop() {
    record("vhsStop");
    return envResult("FAKE_VH_STOP_RESULT");
}

int vhcStart() {
    record("vhcStart");
    return envResult("FAKE_VH_START_RESULT");
}

int vhcStop() {
    record("vhcStop");
    return envResult("FAKE_VH_STOP_RESULT");
}

#ifndef FAKE_VH_NO_VHCEXEC
int vhcExec(const char* command, char** reply, bool flag) {
    std::string cmd = text(command);
    record("vhcExec\t" + cmd + "\t" + (flag ? "true" : "false"));
    if (reply != nullptr) {
        *reply = nullptr;
    }
    std::ifstream script(env("FAKE_VH_SCRIPT", ""));
    std::string line;
    while (script && std::getline(script, line)) {
        size_t tab1 = line.find('\t');
        size_t tab2 = tab1 == std::string::npos ? std::string::npos : line.find('\t', tab1 + 1);
        if (tab1 == std::string::npos) {
            continue;
        }
        std::string prefix = line.substr(0, tab1);
        if (cmd.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        int result = std::atoi(
            line.substr(tab1 + 1, tab2 == std::string::npos ? std::string::npos : tab2 - tab1 - 1).c_str());
        if (result != 0 && tab2 != std::string::npos && reply != nullptr) {
            *reply = copyOut(unescape(line.substr(tab2 + 1)));
        }
        return result;
    }
    if (cmd.compare(0, 16, "GET CLIENT STATE") == 0) {
        if (reply != nullptr) {
            *reply = copyOut(kDefaultClientState);
        }
        return 1;
    }
    return 0;
}
#endif

} // extern "C"
