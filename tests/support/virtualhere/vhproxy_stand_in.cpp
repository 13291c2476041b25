// The USB helper "vhproxy" for the tests, built on the helper side of
// zul::VHWComm. Never installed, never placed beside the client program;
// tests copy it as "vhproxy" into a temporary application directory.
//
//   --runService   listen on 127.0.0.1:7679 (exit 1 when the port is
//                  taken), write the pid to $VHPROXY_STATE_DIR/vhproxy.pid
//                  and append it to $VHPROXY_STATE_DIR/started.log, then
//                  answer one request per connection from the scenario.
//                  Ends on SIGTERM, or by itself after 60 s without a
//                  request.
//   --stopService  SIGTERM to the pid in vhproxy.pid, and only to it; waits
//                  at most 2 s for it to go; exits 0.
//
// The scenario, $VHPROXY_SCENARIO, is read again for every request:
//   { "status": { reply members of the status request 328 },
//     "deviceLists": [ reply members of each list request 324; the last
//                      one repeats; an element with a member "misbehave"
//                      ({ "mode": ..., "delayMs": N } as below) misbehaves
//                      in its turn instead of answering ],
//     "bind": { members of the reply to 326 }, "release": { ... to 327 },
//     "misbehave": { "<type>" or "*": { "mode": "noReply" | "closeAfterRead"
//                    | "zeroLength" | "lengthOnly" | "negativeLength"
//                    | "hugeLength" | "notJson", "delayMs": N } } }
// Every request text is appended to $VHPROXY_STATE_DIR/requests.log.
#include "common/virtualhere/VHWComm.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr int kIdleLimitMs = 60000;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeAtomically(const std::string& path, const std::string& text) {
    std::string temporary = path + ".part";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
    }
    std::rename(temporary.c_str(), path.c_str());
}

void appendLine(const std::string& path, const std::string& line) {
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
}

Poco::JSON::Object::Ptr parseObject(const std::string& text) {
    try {
        Poco::JSON::Parser parser;
        Poco::Dynamic::Var value = parser.parse(text);
        if (value.type() == typeid(Poco::JSON::Object::Ptr)) {
            return value.extract<Poco::JSON::Object::Ptr>();
        }
    } catch (...) {
    }
    return nullptr;
}

Poco::JSON::Object::Ptr defaultScenario() {
    return parseObject(R"({"status":{"VHSvrRunning":1,"VHSvrService":1,"VHProxyVersion":"14.0.0",)"
                       R"("VHSvrName":"vhproxy-test"},)"
                       R"("deviceLists":[{"VHDevList":[],"VHErrType":0,"VHErrCode":0,"VHErrMsg":""}]})");
}

Poco::JSON::Object::Ptr member(const Poco::JSON::Object::Ptr& object, const std::string& key) {
    if (object.isNull() || !object->has(key)) {
        return nullptr;
    }
    return object->getObject(key);
}

std::string toText(const Poco::JSON::Object::Ptr& object) {
    std::ostringstream out;
    object->stringify(out);
    return out.str();
}

// The reply members the scenario gives for a request, with its type; a
// device-list element's own misbehaviour goes to listMisbehave.
std::string replyFor(const Poco::JSON::Object::Ptr& scenario, int type, int& listCount,
                     Poco::JSON::Object::Ptr& listMisbehave) {
    Poco::JSON::Object::Ptr reply;
    if (type == 328) {
        reply = member(scenario, "status");
    } else if (type == 324) {
        Poco::JSON::Array::Ptr lists =
            scenario->has("deviceLists") ? scenario->getArray("deviceLists") : nullptr;
        if (!lists.isNull() && lists->size() > 0) {
            size_t index = std::min(static_cast<size_t>(listCount), lists->size() - 1);
            reply = lists->getObject(static_cast<unsigned int>(index));
        }
        ++listCount;
    } else if (type == 326) {
        reply = member(scenario, "bind");
    } else if (type == 327) {
        reply = member(scenario, "release");
    }
    Poco::JSON::Object::Ptr out = reply.isNull() ? new Poco::JSON::Object : new Poco::JSON::Object(*reply);
    if (type == 324) {
        listMisbehave = member(out, "misbehave");
        out->remove("misbehave");
    }
    if (reply.isNull()) {
        bool known = type == 331 || type == 334;
        out->set("VHErrType", known ? 0 : 2);
        out->set("VHErrCode", known ? 0 : 3);
        out->set("VHErrMsg", known ? "" : "unknown request");
    }
    if (!out->has("type")) {
        out->set("type", type);
    }
    return toText(out);
}

bool sendRaw(Poco::Net::StreamSocket& socket, const void* data, size_t length) {
    try {
        return socket.sendBytes(data, static_cast<int>(length), MSG_NOSIGNAL) == static_cast<int>(length);
    } catch (...) {
        return false;
    }
}

void sendLength(Poco::Net::StreamSocket& socket, int32_t length) {
    sendRaw(socket, &length, sizeof(length));
}

// Holds the connection until the client goes away (or the idle limit).
void holdConnection(Poco::Net::StreamSocket& socket) {
    struct pollfd pfd = {socket.impl()->sockfd(), POLLIN, 0};
    if (poll(&pfd, 1, kIdleLimitMs) > 0) {
        char byte;
        recv(pfd.fd, &byte, 1, 0);
    }
}

void answer(zul::VHCommContext* context, const std::string& stateDir, int& listCount) {
    std::string request = zul::VHWComm::getMessage(context);
    appendLine(stateDir + "/requests.log", request);
    Poco::JSON::Object::Ptr scenario = parseObject(readWhole(env("VHPROXY_SCENARIO")));
    if (scenario.isNull()) {
        scenario = defaultScenario();
    }
    Poco::JSON::Object::Ptr parsed = parseObject(request);
    int type = -1;
    try {
        if (!parsed.isNull() && parsed->has("type")) {
            type = parsed->getValue<int>("type");
        }
    } catch (...) {
    }
    Poco::JSON::Object::Ptr how;
    std::string reply = replyFor(scenario, type, listCount, how);

    Poco::JSON::Object::Ptr misbehave = member(scenario, "misbehave");
    if (how.isNull()) {
        how = member(misbehave, std::to_string(type));
    }
    if (how.isNull()) {
        how = member(misbehave, "*");
    }
    std::string mode;
    if (!how.isNull()) {
        mode = how->optValue<std::string>("mode", "");
        int delayMs = how->optValue<int>("delayMs", 0);
        if (delayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        }
    }
    Poco::Net::StreamSocket& socket = context->socket;
    if (mode == "noReply") {
        holdConnection(socket);
    } else if (mode == "closeAfterRead") {
    } else if (mode == "zeroLength") {
        zul::VHWComm::sendReplyMessage("", context);
    } else if (mode == "lengthOnly") {
        sendLength(socket, static_cast<int32_t>(reply.size()));
    } else if (mode == "negativeLength") {
        sendLength(socket, -5);
    } else if (mode == "hugeLength") {
        sendLength(socket, 0x7FFFFFFF);
    } else if (mode == "notJson") {
        zul::VHWComm::sendReplyMessage("this is not JSON", context);
    } else {
        zul::VHWComm::sendReplyMessage(reply, context);
    }
}

int runService(const std::string& stateDir) {
    signal(SIGPIPE, SIG_IGN);
    if (!zul::VHWComm::initServer()) {
        return 1;
    }
    const std::string pid = std::to_string(getpid());
    writeAtomically(stateDir + "/vhproxy.pid", pid + "\n");
    appendLine(stateDir + "/started.log", pid);
    int listCount = 0;
    for (;;) {
        zul::VHCommContext* context = zul::VHWComm::createCommContext();
        int rc = zul::VHWComm::waitForClient(kIdleLimitMs, context);
        if (rc == 1) {
            answer(context, stateDir, listCount);
        }
        zul::VHWComm::destroyCommContext(context);
        if (rc != 1) {
            zul::VHWComm::closeServer();
            return rc == 0 ? 0 : 1;
        }
    }
}

bool gone(int pid) {
    if (kill(pid, 0) != 0) {
        return true;
    }
    // A zombie has ended; its parent has yet to collect it.
    std::string stat = readWhole("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

int stopService(const std::string& stateDir) {
    int pid = std::atoi(readWhole(stateDir + "/vhproxy.pid").c_str());
    if (pid <= 0 || kill(pid, SIGTERM) != 0) {
        return 0;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!gone(pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    std::string stateDir = env("VHPROXY_STATE_DIR");
    if (stateDir.empty()) {
        std::fprintf(stderr, "vhproxy stand-in: VHPROXY_STATE_DIR is not set\n");
        return 2;
    }
    if (mode == "--runService") {
        return runService(stateDir);
    }
    if (mode == "--stopService") {
        return stopService(stateDir);
    }
    std::fprintf(stderr, "vhproxy stand-in: unknown argument '%s'\n", mode.c_str());
    return 2;
}
