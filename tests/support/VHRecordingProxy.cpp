/*
 * Records what the code under test sends through the VHProxyLink interface. Both overrides append
 * a Sent entry under m_mutex and wake every waiter. The readers copy the list under the same lock
 * and filter the copy, while waitFor checks its condition on the live list, with the lock held,
 * each time it wakes.
 */
#include "support/VHRecordingProxy.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

namespace zultest {

// Parses the text on every call. Text that is not a JSON object, or whose type cannot be read as
// an int, gives -1, just like a missing member.
int VHRecordingProxy::Sent::type() const {
    try {
        Poco::JSON::Parser parser;
        Poco::Dynamic::Var value = parser.parse(json);
        Poco::JSON::Object::Ptr object = value.extract<Poco::JSON::Object::Ptr>();
        return object->has("type") ? object->getValue<int>("type") : -1;
    } catch (...) {
        return -1;
    }
}

// Always reports success, so the sender never takes its failure path.
bool VHRecordingProxy::sendControlMsg(const std::string& json, const std::string& label, bool log) {
    add(Sent{Sent::SERVER, json, label, log});
    return true;
}

void VHRecordingProxy::updateWebClient(const std::string& json, bool log) {
    add(Sent{Sent::PAGE, json, std::string(), log});
}

// Notifying after the lock is released lets a woken waiter take the mutex at once.
void VHRecordingProxy::add(Sent sent) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sent.push_back(std::move(sent));
    }
    m_cond.notify_all();
}

std::vector<VHRecordingProxy::Sent> VHRecordingProxy::all() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sent;
}

std::vector<VHRecordingProxy::Sent> VHRecordingProxy::toServer() {
    std::vector<Sent> out;
    for (const Sent& sent : all()) {
        if (sent.to == Sent::SERVER) {
            out.push_back(sent);
        }
    }
    return out;
}

std::vector<VHRecordingProxy::Sent> VHRecordingProxy::toPage() {
    std::vector<Sent> out;
    for (const Sent& sent : all()) {
        if (sent.to == Sent::PAGE) {
            out.push_back(sent);
        }
    }
    return out;
}

size_t VHRecordingProxy::count(Sent::To to, int type) {
    size_t n = 0;
    for (const Sent& sent : all()) {
        if (sent.to == to && sent.type() == type) {
            ++n;
        }
    }
    return n;
}

bool VHRecordingProxy::waitFor(const std::function<bool(const std::vector<Sent>&)>& condition,
                               std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition runs with m_mutex held, so it must not call all, count or other members that
    // lock the same non-recursive mutex.
    return m_cond.wait_for(lock, timeout, [&] { return condition(m_sent); });
}

bool VHRecordingProxy::waitForCount(Sent::To to, int type, size_t n, std::chrono::milliseconds timeout) {
    return waitFor(
        [to, type, n](const std::vector<Sent>& sent) {
            size_t found = 0;
            for (const Sent& s : sent) {
                if (s.to == to && s.type() == type) {
                    ++found;
                }
            }
            return found >= n;
        },
        timeout);
}

void VHRecordingProxy::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sent.clear();
}

} // namespace zultest
