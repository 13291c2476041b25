// What the decoder thread of a stream uses of the screen session that owns
// it, and nothing else. The screen session implements it.
#pragma once

#include <string>

namespace zul {

class NativeClientStats;
class ZulEventThread;

class NativeClientSessionInterface {
public:
    virtual ~NativeClientSessionInterface() = default;

    // The screen the stream shows (the session's screenId); set before the
    // decoder exists and not changed afterwards.
    virtual int decoderScreenId() = 0;
    // The session's statistics record; it outlives the decoder.
    virtual NativeClientStats* decoderStats() = 0;
    // Where the decoder posts its error and out-of-sync events: the
    // session's proxy. Null drops them.
    virtual ZulEventThread* decoderEventTarget() = 0;
    // The session's thread name, for the decoder's log lines.
    virtual std::string decoderSessionName() = 0;
};

} // namespace zul
