/*
 * Runs a Python WebSocket script as a child process and turns the JSON lines it prints into
 * reports a test can wait for. The constructor starts the script and blocks in waitEvent until it
 * reports its port, which connect then dials on the loopback address. waitEvent scans the reports
 * parsed so far and calls readMore only when none fits. Reports stay in m_reports for the object's
 * lifetime, and each is handed out at most once.
 */
#include "support/ScriptedWebSocketPeer.h"

#include "common/system/ZulChildProcess.h"
#include "common/system/ZulCommands.h"
#include "support/TestCertificates.h"

#include <Poco/JSON/Parser.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#ifndef ORVALE_WS_SCRIPTED_PEER
#error "ORVALE_WS_SCRIPTED_PEER must name tests/support/ws_scripted_peer.py"
#endif
#ifndef ORVALE_TEST_PYTHON3
#error "ORVALE_TEST_PYTHON3 must name the system's python3"
#endif

namespace zultest {

namespace {

using Clock = std::chrono::steady_clock;

// The script may print other lines (a traceback); only objects count.
Poco::JSON::Object::Ptr parseReportLine(const std::string& line) {
    // Lines not starting with a brace are plain output. A braced line that fails to parse as an
    // object also gives null rather than throwing.
    if (line.empty() || line[0] != '{') {
        return nullptr;
    }
    try {
        Poco::JSON::Parser parser;
        return parser.parse(line).extract<Poco::JSON::Object::Ptr>();
    } catch (const Poco::Exception&) {
        return nullptr;
    }
}

} // namespace

ScriptedWebSocketPeer::ScriptedWebSocketPeer() : ScriptedWebSocketPeer(Options()) {}

ScriptedWebSocketPeer::ScriptedWebSocketPeer(const Options& options) : m_options(options) {
    // -I: the system's interpreter with its own modules only, whatever the
    // environment of the test says.
    std::vector<std::string> args = {ORVALE_TEST_PYTHON3, "-I", ORVALE_WS_SCRIPTED_PEER};
    if (options.tls != nullptr) {
        args.insert(args.end(), {"--cert", options.tls->certificate, "--key", options.tls->key});
    }
    // The argv pointers point into args, which must outlive the call; the trailing null ends the
    // list.
    std::vector<const char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    argv.push_back(nullptr);
    int pid = 0;
    if (!zul::executeCmdArgv("wsScriptedPeer", argv.data(), pid, m_fd, true)) {
        throw std::runtime_error("Can't start " ORVALE_TEST_PYTHON3 " " ORVALE_WS_SCRIPTED_PEER);
    }
    m_pid = pid;
    // The port report carries no case field, and optValue's default lets the empty case name match
    // it.
    Poco::JSON::Object::Ptr listening = waitEvent("", "listening", options.startTimeout);
    if (!listening) {
        // A throwing constructor gets no destructor call, so the child is ended and the descriptor
        // closed here; the output is copied first for the message.
        std::string output = m_output;
        int status = 0;
        zul::child::endChild(m_pid, zul::child::kTermGraceMs, status);
        ::close(m_fd);
        throw std::runtime_error("The scripted WebSocket peer did not start (is python3-websockets "
                                 "installed?); it printed:\n" +
                                 output);
    }
    m_port = static_cast<uint16_t>(listening->getValue<int>("port"));
}

ScriptedWebSocketPeer::~ScriptedWebSocketPeer() {
    int status = 0;
    zul::child::endChild(m_pid, zul::child::kTermGraceMs, status);
    ::close(m_fd);
}

std::unique_ptr<Poco::Net::WebSocket> ScriptedWebSocketPeer::connect(const std::string& target) {
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    // Over TLS only caFile is trusted: no default CAs are loaded, and the verification depth is 9.
    if (secure()) {
        Poco::Net::Context::Ptr context =
            new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", m_options.caFile,
                                   Poco::Net::Context::VERIFY_RELAXED, 9, false);
        session = std::make_unique<Poco::Net::HTTPSClientSession>("127.0.0.1", m_port, context);
    } else {
        session = std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", m_port);
    }
    session->setTimeout(Poco::Timespan(10, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target,
                                   Poco::Net::HTTPRequest::HTTP_1_1);
    Poco::Net::HTTPResponse response;
    return std::make_unique<Poco::Net::WebSocket>(*session, request, response);
}

bool ScriptedWebSocketPeer::readMore(Clock::time_point deadline) {
    for (;;) {
        // The remaining time is recomputed each round, so retries after EINTR, or after reads
        // without a newline, still stop at the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) {
            return false;
        }
        pollfd entry{m_fd, POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char buffer[4096];
        ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the script closed its output, so no further report can arrive.
        if (n <= 0) {
            return false;
        }
        // m_output keeps everything, while m_partial keeps only the unfinished tail. Reading
        // {"a":1}\n{"b adds one report and leaves {"b for the next read.
        m_output.append(buffer, static_cast<size_t>(n));
        m_partial.append(buffer, static_cast<size_t>(n));
        bool complete = false;
        for (size_t end; (end = m_partial.find('\n')) != std::string::npos;) {
            if (Poco::JSON::Object::Ptr fields = parseReportLine(m_partial.substr(0, end))) {
                m_reports.push_back({fields, false});
            }
            m_partial.erase(0, end + 1);
            complete = true;
        }
        // Any whole line, even one that is not a report, returns true so that waitEvent rescans. A
        // chunk without a newline keeps the loop reading.
        if (complete) {
            return true;
        }
    }
}

Poco::JSON::Object::Ptr ScriptedWebSocketPeer::waitEvent(const std::string& caseName,
                                                         const std::string& event,
                                                         std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    // Each call rescans from the first report, so a report passed over by an earlier wait for
    // another event is still found.
    size_t seen = 0;
    for (;;) {
        for (; seen < m_reports.size(); ++seen) {
            Report& report = m_reports[seen];
            if (!report.taken && report.fields->optValue<std::string>("case", "") == caseName &&
                report.fields->optValue<std::string>("event", "") == event) {
                report.taken = true;
                return report.fields;
            }
        }
        if (!readMore(deadline)) {
            return nullptr;
        }
    }
}

} // namespace zultest
