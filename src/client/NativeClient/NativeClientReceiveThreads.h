// The threads that read a WebSocket with a blocking receive and turn each
// frame into an event for their owner: the bridge receive thread
// ("<proxy> (WebClCtrl)") posts the page's control messages to the server
// proxy, the video receive thread ("<session> (Video-Revr)") hands each
// video frame, uncopied, to its screen session's decoder.
//
// The owner creates the thread, binds the socket (addSocket), starts it
// with startThread(-1), and ends it with stopThread() (which wakes a
// blocked receive and joins) before it closes the socket and deletes the
// thread. Whatever ends the loop, the owner gets the end notice (a
// screen-session-finished event); an end the owner did not ask for first
// sets the owner's state word to stopping.
#pragma once

#include "client/NativeClient/NativeClientEvents.h"
#include "common/config/ConfigNumericValues.h"
#include "common/core/ZulMutex.h"
#include "common/net/ZulReceiveThread.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace zul {

// What a receive thread uses of the thread that owns its socket (the server
// proxy, a screen session).
class NativeClientReceiveOwner {
public:
    virtual ~NativeClientReceiveOwner() = default;
    // The owner's thread name; the receive thread's name begins with it.
    virtual std::string receiveOwnerName() = 0;
    // The socket is gone: the owner's state word becomes stopping (an
    // atomic store), so that its loop ends after the event at hand or at
    // its next wake-up.
    virtual void receiveOwnerStopping() = 0;
    // Posts an event to the owner's queue, which takes the event's
    // reference also when it refuses the event.
    virtual bool receiveOwnerPost(NativeClientBaseEvent* event) = 0;
};

// What the video receive thread uses of its screen session besides.
class NativeClientVideoReceiveOwner : public NativeClientReceiveOwner {
public:
    virtual int receiveScreenId() = 0;
    // Guards the session's decoder pointer; held while a frame is handed
    // over, so the session cannot replace or delete the decoder meanwhile.
    virtual ZulMutex* receiveDecoderMutex() = 0;
    // The session's decoder thread (read under receiveDecoderMutex); null
    // while it has none.
    virtual ZulEventThread* receiveDecoder() = 0;
    // Where the decoder reports a lost synchronisation: the session's
    // proxy, which asks the server for a key frame. Null drops the request.
    virtual ZulEventThread* receiveResyncTarget() = 0;
};

class NativeClientBaseReceiveThread : public ZulReceiveThread {
public:
    // The largest payload; the receive buffer has one byte more for the NUL
    // written behind every frame.
    static constexpr int kMaxFrameLength = 33554432;
    // Every so many frames a debug line counts them.
    static constexpr uint32_t kFrameLogInterval = 120;

    ~NativeClientBaseReceiveThread() override;

    // Binds the socket to read (once, before startThread); false with an
    // error line for null or when a socket is bound already (which stays).
    bool addSocket(ZulWebSocket* socket) override;
    // The receive loop.
    void work() override;

    // One data frame, NUL-terminated at buffer[length]. A variant that keeps
    // the block points buffer at a fresh one. Always 0.
    virtual int handleFrame(uint8_t*& buffer, int length) = 0;
    // The socket is gone: sets the owner's state word to stopping.
    virtual void sendControlingThreadShutdown() = 0;
    // Posts the end notice to the owner.
    virtual void sendThreadIsShutdown() = 0;

    // "unconnected" until a socket is bound, then its peer "host:port".
    std::string peerAddress() const { return m_peerAddress; }
    // Data frames received so far, the first included.
    uint32_t frameCount() const { return m_frameCount.load(); }

protected:
    // video selects the time-out settings: Client.Video.* or
    // Client.Control.*.
    explicit NativeClientBaseReceiveThread(bool video);

    // The blocks the loop receives into (kMaxFrameLength + 1 bytes).
    static uint8_t* newReceiveBuffer();
    static void freeReceiveBuffer(uint8_t* buffer);

    // Set once by addSocket, before the thread starts.
    std::string m_peerAddress = "unconnected";
    // Not registered with the configuration registry: each thread reads its
    // own pair from the loaded files (or takes the default) when it needs
    // the value.
    std::unique_ptr<ConfigIntValue> m_initialTimeout;
    std::unique_ptr<ConfigIntValue> m_timeout;
    std::atomic<uint32_t> m_frameCount{0};

private:
    // The loop ended without a stop request: tell the owner.
    void ownerLostSocket();
};

// Reads the page's bridge socket and posts each frame, parsed into a
// control message, to the server proxy. A frame that is not a JSON object
// is logged (by its length; the text may carry typed keys) and skipped.
class NativeClientCtrlReceiveThread : public NativeClientBaseReceiveThread {
public:
    // The proxy passes " (WebClCtrl)" as nameSuffix.
    NativeClientCtrlReceiveThread(NativeClientReceiveOwner* proxy, const std::string& nameSuffix);
    ~NativeClientCtrlReceiveThread() override;

    int handleFrame(uint8_t*& buffer, int length) override;
    void sendControlingThreadShutdown() override;
    void sendThreadIsShutdown() override;

private:
    NativeClientReceiveOwner* const m_proxy;
};

// Reads a screen's video socket and hands each frame's block to the
// session's decoder. When the decoder's queue is full the frame is dropped;
// the first drop of a burst asks the server for a key frame (an out-of-sync
// event for the screen to the session's proxy), because the decoder cannot
// tell that frames are missing and would show a damaged picture until the
// server happens to send one.
class NativeClientVideoReceiveThread : public NativeClientBaseReceiveThread {
public:
    explicit NativeClientVideoReceiveThread(NativeClientVideoReceiveOwner* session);
    ~NativeClientVideoReceiveThread() override;

    int handleFrame(uint8_t*& buffer, int length) override;
    void sendControlingThreadShutdown() override;
    void sendThreadIsShutdown() override;

    // Frames refused by the decoder's full queue so far.
    uint64_t droppedFrames() const { return m_droppedFrames.load(); }

private:
    void frameDropped();

    NativeClientVideoReceiveOwner* const m_session;
    std::atomic<uint64_t> m_droppedFrames{0};
    // A drop happened since the decoder last took a frame (receive thread
    // only).
    bool m_dropping = false;
};

} // namespace zul
