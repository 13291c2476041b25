// A stand-in for the server proxy as USB forwarding sees it: it records
// every message for the server (with its label) and every message for the
// page, in the order they came, and lets a test wait for them.
#pragma once

#include "client/NativeClient/VHProxyLink.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zultest {

class VHRecordingProxy : public zul::VHProxyLink {
public:
    struct Sent {
        enum To { SERVER, PAGE } to;
        std::string json;
        std::string label; // server messages only
        bool log;
        // The member "type" of the text, -1 when it has none.
        int type() const;
    };

    bool sendControlMsg(const std::string& json, const std::string& label, bool log) override;
    void updateWebClient(const std::string& json, bool log) override;

    std::vector<Sent> all();
    std::vector<Sent> toServer();
    std::vector<Sent> toPage();
    // Messages to that side of that type.
    size_t count(Sent::To to, int type);
    // Waits until condition holds for the recorded messages.
    bool waitFor(const std::function<bool(const std::vector<Sent>&)>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits until count(to, type) reaches n.
    bool waitForCount(Sent::To to, int type, size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void clear();

private:
    void add(Sent sent);

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<Sent> m_sent; // guarded by m_mutex
};

} // namespace zultest
