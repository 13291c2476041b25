// The decoded-frame pool lives as long as the process and keeps every frame
// returned to it. A case that counts the pool's frames, or looks at which
// frame comes back, starts from an empty pool with this object, whatever
// the cases before it in the same process returned, and leaves it empty.
//
// Typical use, as a member of a fixture:
//   zultest::ScopedEmptyFramePool m_pool;
#pragma once

#include "common/core/ZulMutex.h"
#include "common/video/VideoFrame.h"

namespace zultest {

class ScopedEmptyFramePool {
public:
    ScopedEmptyFramePool() { drain(); }
    ~ScopedEmptyFramePool() { drain(); }
    ScopedEmptyFramePool(const ScopedEmptyFramePool&) = delete;
    ScopedEmptyFramePool& operator=(const ScopedEmptyFramePool&) = delete;

    // Destroys the frames waiting in the pool (none is held by anyone).
    static void drain() {
        zul::VideoFrame* list = nullptr;
        {
            zul::ZulScopedLock lock(&zul::s_freeListDecodedFramesMutex);
            list = zul::s_freeListDecodedFrames;
            zul::s_freeListDecodedFrames = nullptr;
        }
        while (list != nullptr) {
            zul::VideoFrame* next = list->next;
            list->next = nullptr;
            delete list;
            list = next;
        }
    }
};

} // namespace zultest
