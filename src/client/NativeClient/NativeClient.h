// The process-wide native client: its event thread "NativeClient" with the
// current server proxy (one at a time), the start-up, the connection texts
// (server host, path prefix, CSRF token, js-bridge nonce) and the canvas
// registry, the drawing surfaces by remote-screen index, lent to one reader
// at a time. Everything but the thread is static.
//
// Registry indices: -1 the main window's canvas, 0 and up remote screens,
// -42 where the main window's canvas is parked while the server reports
// several screens. The registry gives no index a special meaning.
#pragma once

#include "client/NativeClient/NativeClientServerParams.h"
#include "common/core/ZulEventThread.h"
#include "common/core/ZulMutex.h"
#include "common/video/ZulCanvas.h"

#include <Poco/Semaphore.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace zul {

// One registry entry; all fields are guarded by
// NativeClient::m_canvasListMutex.
struct ZulCanvasListEntry {
    ZulCanvasListEntry(ZulCanvas* canvas, int id);
    ~ZulCanvasListEntry();
    ZulCanvasListEntry(const ZulCanvasListEntry&) = delete;
    ZulCanvasListEntry& operator=(const ZulCanvasListEntry&) = delete;

    ZulCanvas* canvas; // not owned; null in a template a reader waits on
    int id;
    Poco::Semaphore* semaphore; // signalled once there is a canvas or a deletion mark
    bool waiting;               // a reader waits on semaphore
    bool markedForDeletion;     // removeCanvas came while a reader waited
};

class NativeClientProxyInterface;

class NativeClient : public ZulEventThread {
public:
    // ---- The native client thread ---------------------------------------
    // The singleton, built on first use (also from two threads at once) and
    // never destroyed while the process runs. Its thread "NativeClient" is
    // started by the program entry with startThread(-1), which does not
    // wait; events posted before wait in the queue.
    static NativeClient* getInstance();
    // Stops the thread on quit: what the current proxy waits for on the
    // server is aborted first, then the exit request, stop and join; the
    // current proxy is shut down on the way. USB polling stops last (its
    // exchange with the helper is aborted first as well).
    static void stopNativeClient();
    // Sends one key message to the server through the current proxy; false
    // (and nothing sent) without one. Never waits for a proxy's teardown.
    static bool sendKeyEvent(const std::string& code, const std::string& key, bool keyUp, bool shift,
                             bool control, bool alt, bool meta);
    // A warning for the page through the current proxy; always true.
    static bool sendClientInfo(int code, const std::string& message, int displayTime);

    // Builds the proxy for a new bridge connection from the server host.
    using ProxyFactory = NativeClientProxyInterface* (*)(const std::string& host);
    // Replaces how proxies are built (tests); null restores the server proxy.
    static void setProxyFactory(ProxyFactory factory);

    // Guards m_serverProxy (recursive). Lock order: taken before a proxy's
    // own locks; nothing joins a thread while it is held, so the GUI's key
    // events never wait for a teardown.
    static ZulMutex m_serverProxyMutex;

    ~NativeClient() override;

    void work() override;
    // Takes the current proxy out under m_serverProxyMutex and deletes it
    // after releasing the lock; returns its thread name ("" without one).
    std::string shutdownServerProxy();

    // How long getCanvas waits for a registration unless set otherwise.
    static constexpr long kCanvasWaitMs = 10000;
    // The wait getCanvas uses from now on (at least 1 ms); kCanvasWaitMs
    // until set. Tests set it short to see a reader give up.
    static void setCanvasWaitMs(long ms);
    static long canvasWaitMs();

    // Registers the canvas under its screen index. False (and the canvas
    // still the caller's) for null, for a canvas registered already, or when
    // the index holds another canvas.
    static bool addCanvas(ZulCanvas* canvas);
    // The same with m_canvasListMutex held by the caller.
    static bool addCanvasLocked(ZulCanvas* canvas);
    // Moves the canvas of index from to index to. When to holds another
    // canvas the move fails and the canvas stays under from.
    static bool relabelCanvas(int from, int to);
    // Unregisters and deletes the canvas of an index; with a reader waiting
    // on it, the reader gets null instead.
    static bool removeCanvas(int index);
    // Takes the canvas of an index out of the registry. With
    // waitForRegistration, a missing index is waited for up to
    // canvasWaitMs(); without, it gives null at once.
    static ZulCanvas* getCanvas(int index, bool waitForRegistration);

    // A screen window was closed by the user: the native side ends that
    // screen's session. Returns at once; safe on the GUI thread.
    static void setScreenClosed(int screen);

    // Lock order: a session's decoder mutex before this one; never held
    // while a reader waits.
    static ZulMutex m_canvasListMutex;
    // Entries owned by the map. Never destroyed: entries left at exit stay.
    static std::map<int, ZulCanvasListEntry*>& m_canvasList;

    // ---- js-bridge nonce -------------------------------------------------
    // The page's key to the js-bridge: empty until the first rotation (the
    // bridge refuses every request meanwhile), then 43 URL-safe characters.
    // Guarded by m_nonceMutex; a matching request replaces it at once, so
    // each value opens one connection.
    static std::string m_currentNonce;
    // Replaces the nonce with a fresh one; callers may hold m_nonceMutex.
    static void updateCurrentNonce();
    // A copy taken under m_nonceMutex, for the page's injection.
    static std::string getCurrentNonce();
    // A copy of m_serverPathPrefix taken under m_nonceMutex.
    static std::string getServerPathPrefix();

    // ---- Server parameters, errors, features -----------------------------
    // The current connection's server parameters; written by the proxy
    // thread, back to their initial values for every new proxy.
    static ServerParams m_serverParams;
    // Error bits for the page's warnings: 1 the USB module's version does not
    // match, 2 a server of another minor protocol version turned USB off.
    // Process-wide; a bit set during one connection is warned about at the
    // next.
    static std::atomic<uint32_t> m_errorCode;
    // Replaces the code (it does not add bits).
    static void setError(uint32_t code);
    static bool hasError();
    static bool hasError(uint32_t mask);
    static uint32_t getError();
    // The features message (960) offered to the page.
    static std::string getNativeClientCapabilities();

    // ---- Start-up -------------------------------------------------------
    // The native side's start-up, once, on the main thread before any Qt
    // object exists: command line, configuration files, settings, help and
    // version answers, the logger, the application directory, USB
    // forwarding, the decoders, configuration writing, TLS and the probe of
    // a configured address. Ends the process itself for help, version, a
    // written configuration and unusable options. False when the log file,
    // the change of directory or (with native decoding on) the decoders
    // failed; the program then runs without native decoding.
    static bool initializeInstance(const std::string& banner, const std::string& applicationName,
                                   const std::string& applicationDirectory, int argc, char** argv);
    // Only the command line's own answers, for a start that goes no further
    // (running as root is refused next): help and the version texts end the
    // process with 0, a refused command line ends it as in initializeInstance.
    // Reads no file, writes none and starts nothing; returns otherwise, with
    // the option values at their start values again.
    static void answerCommandLine(int argc, char** argv);
    // The application's layered configuration as the start-up loaded it;
    // null before.
    static Poco::Util::LayeredConfiguration* config();
    // The server host the next server connection uses (the GUI sets it once
    // the server address is settled).
    static void setServer(const std::string& host);
    static std::string getServer();
    // Makes the application shell hand each server host it settles to
    // setServer. The shell lies below the native client and cannot name it,
    // so the program entry calls this before anything else.
    static void connectToShell();

    // ---- Texts the server connection reads -------------------------------
    // Guards m_serverPathPrefix, m_server and m_csrfToken: writers store and
    // readers copy them under it. Recursive. Lock order: nothing else is
    // locked while it is held, and it is never held while a thread is
    // joined (a proxy that asks for a ticket must never wait for a join).
    static ZulMutex m_nonceMutex;
    // Empty, or "/" and the path segments the page's bridge path had before
    // "ws", without a trailing "/" ("/a/b"). Written by the js-bridge.
    static std::string m_serverPathPrefix;
    // The server host given to every new proxy; "unconnected" until the GUI
    // settles the server address.
    static std::string m_server;
    // The page's CSRF token, empty at first; written by the GUI after each
    // page load, sent with every ticket request. The process has one native
    // client and never destroys it, so the texts live as long as the class.
    static std::string m_csrfToken;

private:
    NativeClient();
    // The current proxy, owned; guarded by m_serverProxyMutex.
    NativeClientProxyInterface* m_serverProxy = nullptr;
    // Set by stopNativeClient under m_serverProxyMutex: a proxy made after it
    // is aborted before it connects.
    bool m_stopRequested = false;
    static std::atomic<NativeClient*> m_instance;

    // The prefix of the registry's log lines: the native client's thread
    // name.
    static std::string registryName();
};

// Reloads the session record from the configuration (resetCurrentSession).
void initializeCurrentSession();

} // namespace zul
