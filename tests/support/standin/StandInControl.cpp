// The stand-in's control recorder (it only reads) and the page's test channel, with the tests' handles.
#include "support/standin/StandInShared.h"

#include "common/core/ZulUtils.h"
#include "common/net/ZulCSCom.h"
#include "common/net/ZulMessage.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>

namespace zultest {

using standin::answerEmpty;
using standin::intMember;
using standin::receiveTextFrame;

// The page's test channel: greets, then records what the page relays
// until the page or the server ends it.
void StandInServer::Shared::channelRoute(Poco::Net::HTTPServerRequest& request,
                                         Poco::Net::HTTPServerResponse& response,
                                         const RecordedRequest& recorded) {
    // The route matches by prefix, so any other path below /test-channel/ reaches this handler;
    // only the exact prefix + "/test-channel/" + clientId is accepted, and every other path gets a
    // 404.
    if (recorded.path() != options.prefix + "/test-channel/" + options.clientId) {
        answerEmpty(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
        return;
    }
    std::shared_ptr<Poco::Net::WebSocket> socket;
    try {
        // The WebSocket constructor performs the handshake. If it throws after the library has
        // already answered, a second answer cannot be sent, so the 400 goes out only while nothing
        // has been sent.
        socket = std::make_shared<Poco::Net::WebSocket>(request, response);
    } catch (const Poco::Exception&) {
        if (!response.sent()) {
            answerEmpty(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
        }
        return;
    }
    auto connection = std::make_shared<Connection>(socket->impl()->sockfd());
    // The waker lets the HTTP server's shutdown abort this connection. That ends the blocking
    // receive below, so the handler returns and can be joined.
    const int waker = http->addWaker([connection] { connection->abort(); });
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A newer channel replaces an older one, and sendChannel always writes to the latest.
        channel = socket;
        ++channelsOpened;
        changed.notify_all();
    }
    // The greeting goes out only after the channel is published, because sendChannel reads the
    // socket from the channel member.
    if (options.greetPage) {
        for (const auto& text : greeting()) {
            sendChannel(text);
        }
    }
    // A zero timespan means no receive timeout. The loop ends only on a close frame, an error or
    // an abort.
    socket->setReceiveTimeout(Poco::Timespan(0));
    Poco::Buffer<char> buffer(0);
    std::string text;
    while (receiveTextFrame(*socket, buffer, text)) {
        std::lock_guard<std::mutex> lock(mutex);
        channelFrames.push_back(text);
        changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A newer channel may already have taken the member, so it is cleared only while it still
        // holds this socket.
        if (channel == socket) {
            channel.reset();
        }
    }
    {
        // Holding the send mutex keeps the close from overlapping a sendFrame that sendChannel is
        // running at the same moment.
        std::lock_guard<std::mutex> lock(channelSendMutex);
        connection->closed();
        closeOnThisThread(*socket);
    }
    http->removeWaker(waker);
}

bool StandInServer::Shared::sendChannel(const std::string& text) {
    std::shared_ptr<Poco::Net::WebSocket> socket;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The shared_ptr copy keeps the socket alive through the send without holding the main
        // mutex. The method returns false when there is no channel or when the send throws.
        socket = channel;
    }
    if (!socket) {
        return false;
    }
    std::lock_guard<std::mutex> lock(channelSendMutex);
    try {
        socket->sendFrame(text.data(), static_cast<int>(text.size()), Poco::Net::WebSocket::FRAME_TEXT);
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

void StandInServer::Shared::recordControl(Poco::Net::WebSocket& socket,
                                          const std::shared_ptr<Connection>& connection) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        controlConnection = connection;
    }
    socket.setMaxPayloadSize(64 * 1024 * 1024);
    // Without a limit: the destructor and closeControl() end the
    // connection, which ends the receive.
    socket.setReceiveTimeout(Poco::Timespan(0));
    Poco::Buffer<char> buffer(0);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            // While controlReading is false, no frame is taken, so the client's bytes pile up in
            // the connection (see controlUnreadBytes). Setting stopping ends the loop even while
            // reading is paused.
            changed.wait(lock, [&] { return stopping || controlReading; });
            if (stopping) {
                break;
            }
        }
        ControlMessage message;
        if (!receiveTextFrame(socket, buffer, message.text)) {
            break;
        }
        message.received = std::chrono::steady_clock::now();
        // A frame that is not JSON is still recorded. Its type and session keep their initial
        // values, and intMember gives -1 for a missing or non-integer member.
        try {
            Poco::JSON::Parser parser;
            auto object = parser.parse(message.text).extract<Poco::JSON::Object::Ptr>();
            message.type = intMember(object, "type");
            message.session = intMember(object, "session");
        } catch (const Poco::Exception&) {
        }
        std::lock_guard<std::mutex> lock(mutex);
        control.push_back(message);
        // The range check drops both -1 and sessions past the configured screens. For example,
        // with two screens a message for session 2 is recorded but counted against no screen.
        if (message.session >= 0 && message.session < static_cast<int>(screens.size())) {
            if (message.type == zul::ZulCSCom::CLNT_START_VS) {
                ++screens[message.session].starts;
            } else if (message.type == zul::ZulCSCom::CLNT_RESYNC) {
                ++screens[message.session].keyFrames;
            }
        }
        changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex);
    // This clears the member only if a later control connection has not replaced it.
    if (controlConnection == connection) {
        controlConnection.reset();
    }
    // The count rises for every recorder that ends, whether by a stop, a closed peer or
    // closeControl. waitForControlEnded waits on it.
    ++controlsEnded;
    changed.notify_all();
}

std::vector<std::string> StandInServer::channelMessages() const {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->channelFrames;
}

bool StandInServer::waitForChannelMessages(size_t count, std::chrono::milliseconds timeout) {
    return m_shared->waitFor(timeout, [&] { return m_shared->channelFrames.size() >= count; });
}

bool StandInServer::waitForChannel(std::chrono::milliseconds timeout) {
    return m_shared->waitFor(timeout, [&] { return m_shared->channel != nullptr; });
}

bool StandInServer::sendToPage(const std::string& text) {
    return m_shared->sendChannel(text);
}

std::vector<ControlMessage> StandInServer::controlMessages() const {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->control;
}

// The whole record is searched, so a matching message that arrived before this call also counts.
bool StandInServer::waitForControlMessage(int type, int session, std::chrono::milliseconds timeout) {
    return m_shared->waitFor(timeout, [&] {
        for (const auto& message : m_shared->control) {
            if (message.type == type && message.session == session) {
                return true;
            }
        }
        return false;
    });
}

bool StandInServer::waitForControlMessages(size_t count, std::chrono::milliseconds timeout) {
    return m_shared->waitFor(timeout, [&] { return m_shared->control.size() >= count; });
}

void StandInServer::closeControl() {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        connection = m_shared->controlConnection;
    }
    if (connection) {
        // The abort ends the recorder's receive, and recordControl then finishes on its own
        // thread. Nothing happens when no control connection is live.
        connection->abort();
    }
}

void StandInServer::setControlReading(bool reading) {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->controlReading = reading;
    // The notification wakes the recorder's wait, so resuming reading takes effect at once.
    m_shared->changed.notify_all();
}

size_t StandInServer::controlUnreadBytes() const {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        connection = m_shared->controlConnection;
    }
    // Returns 0 when no control connection is live.
    return connection ? connection->unread() : 0;
}

bool StandInServer::waitForControlEnded(int count, std::chrono::milliseconds timeout) {
    return m_shared->waitFor(timeout, [&] { return m_shared->controlsEnded >= count; });
}

std::string StandInServer::clientIdMessage() const {
    zul::ZulMessage message(static_cast<unsigned>(zul::ZulCSCom::SVR_CLNT_ID));
    message.addField(zul::ZulCSCom::ZUL_SVR_CLNT_ID_STR, m_options.clientId);
    // The network version is sent as "major.minor"; for example, a major of 2 and a minor of 5
    // give "2.5".
    message.addField(zul::ZulCSCom::ZUL_NET_VERSION, std::to_string(zul::ZulCSCom::ZUL_NET_MAJOR) + "." +
                                                         std::to_string(zul::ZulCSCom::ZUL_NET_MINOR));
    message.addField(zul::ZulCSCom::ZUL_SVR_VERSION, zul::versionString());
    return message.toString();
}
} // namespace zultest
