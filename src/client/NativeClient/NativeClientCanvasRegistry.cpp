// The canvas registry of the native client.
#include "client/NativeClient/NativeClient.h"

#include "common/core/ZulLogger.h"

#include <algorithm>
#include <atomic>

namespace zul {

ZulMutex NativeClient::m_canvasListMutex;
std::map<int, ZulCanvasListEntry*>& NativeClient::m_canvasList = *new std::map<int, ZulCanvasListEntry*>;

namespace {
std::atomic<long> s_canvasWaitMs{NativeClient::kCanvasWaitMs};
} // namespace

void NativeClient::setCanvasWaitMs(long ms) {
    s_canvasWaitMs.store(std::max(ms, 1L));
}

long NativeClient::canvasWaitMs() {
    return s_canvasWaitMs.load();
}

ZulCanvasListEntry::ZulCanvasListEntry(ZulCanvas* c, int index)
    : canvas(c), id(index), semaphore(new Poco::Semaphore(0, 1)), waiting(false), markedForDeletion(false) {
    ZUL_TRACE("ZulCanvasListEntry created " + std::to_string(id));
}

ZulCanvasListEntry::~ZulCanvasListEntry() {
    delete semaphore;
    ZUL_TRACE("ZulCanvasListEntry deleted " + std::to_string(id));
}

namespace {

void signal(ZulCanvasListEntry* entry) {
    try {
        entry->semaphore->set();
    } catch (const Poco::Exception&) {
        // Signalled already: it stays signalled.
    }
}

} // namespace

std::string NativeClient::registryName() {
    return "NativeClient";
}

bool NativeClient::addCanvas(ZulCanvas* canvas) {
    ZulScopedLock lock(&m_canvasListMutex);
    return addCanvasLocked(canvas);
}

bool NativeClient::addCanvasLocked(ZulCanvas* canvas) {
    const std::string name = registryName();
    if (canvas == nullptr) {
        ZulLogger::error(name + ": Canvas is NULL");
        return false;
    }
    const int index = canvas->screenIdx.load();
    ZUL_DEBUG(name + ": Adding canvas " + std::to_string(index));
    auto found = m_canvasList.find(index);
    if (found != m_canvasList.end()) {
        ZulCanvasListEntry* entry = found->second;
        if (entry == nullptr) {
            ZulLogger::error(name + ": Canvas map is corrupted.");
            return false;
        }
        if (entry->canvas == nullptr) {
            entry->canvas = canvas;
            signal(entry);
            return true;
        }
        if (entry->canvas == canvas) {
            ZulLogger::error(name + ": Trying to add canvas " + std::to_string(index) + " twice");
        } else {
            ZulLogger::error(name + ": Add canvas " + std::to_string(index) + " with existing id");
        }
        return false;
    }
    auto* entry = new ZulCanvasListEntry(canvas, index);
    m_canvasList[index] = entry;
    ZUL_DEBUG(name + ": Added canvas " + std::to_string(index));
    // A later reader returns at once.
    signal(entry);
    return true;
}

bool NativeClient::relabelCanvas(int from, int to) {
    const std::string name = registryName();
    ZUL_DEBUG(name + ": Request to relabel canvas " + std::to_string(from) + " to " + std::to_string(to));
    ZulScopedLock lock(&m_canvasListMutex);
    auto found = m_canvasList.find(from);
    if (found == m_canvasList.end()) {
        ZUL_DEBUG(name + ": Can't find canvas to relabel " + std::to_string(from));
        return false;
    }
    ZulCanvasListEntry* entry = found->second;
    if (entry == nullptr) {
        ZulLogger::error(name + ": Relabel canvas, map is corrupted.");
        return false;
    }
    if (entry->canvas == nullptr) {
        ZulLogger::error(name + ": Relabel canvas, map is corrupted (no canvas present).");
        return false;
    }
    if (entry->waiting) {
        // A reader holds this entry; deleting it would pull it from under
        // the reader, who takes the canvas anyway.
        ZulLogger::error(name + ": Relabel canvas " + std::to_string(from) + ", a reader is waiting for it");
        return false;
    }
    ZulCanvas* canvas = entry->canvas;
    m_canvasList.erase(found);
    delete entry;
    canvas->setScreenIdx(to);
    ZUL_DEBUG(name + ": Adding canvas again ...");
    if (addCanvasLocked(canvas)) {
        return true;
    }
    // The target holds another canvas. Leaving this one in no entry would
    // lose the main window's canvas, and a later relabel could move another
    // screen's canvas into its place: it goes back where it was.
    canvas->setScreenIdx(from);
    if (!addCanvasLocked(canvas)) {
        ZulLogger::critical(name + ": Canvas " + std::to_string(from) + " lost during relabel");
    }
    return false;
}

bool NativeClient::removeCanvas(int index) {
    const std::string name = registryName();
    ZUL_DEBUG(name + ": Request to remove canvas " + std::to_string(index));
    ZulScopedLock lock(&m_canvasListMutex);
    auto found = m_canvasList.find(index);
    if (found == m_canvasList.end()) {
        return false;
    }
    ZulCanvasListEntry* entry = found->second;
    if (entry != nullptr && entry->waiting) {
        ZUL_DEBUG(name + ": Marking canvas for deletion " + std::to_string(index));
        entry->markedForDeletion = true;
        signal(entry);
        return true;
    }
    m_canvasList.erase(found);
    if (entry != nullptr) {
        delete entry->canvas;
        delete entry;
    }
    ZUL_DEBUG(name + ": Deleted canvas " + std::to_string(index));
    return true;
}

ZulCanvas* NativeClient::getCanvas(int index, bool waitForRegistration) {
    const std::string name = registryName();
    ZUL_DEBUG(name + ": Request to retrieve canvas " + std::to_string(index));
    ZulCanvasListEntry* entry = nullptr;
    {
        ZulScopedLock lock(&m_canvasListMutex);
        auto found = m_canvasList.find(index);
        if (found == m_canvasList.end()) {
            if (!waitForRegistration) {
                return nullptr;
            }
            entry = new ZulCanvasListEntry(nullptr, index);
            m_canvasList[index] = entry;
            ZUL_DEBUG(name + ": Added canvas template for " + std::to_string(index));
        } else {
            entry = found->second;
            if (entry == nullptr) {
                ZulLogger::error(name + ": Canvas map is corrupted.");
                return nullptr;
            }
        }
        entry->waiting = true;
    }
    // Only this reader removes or deletes an entry it waits on, so the
    // pointer stays valid without the lock.
    const bool signalled = entry->semaphore->tryWait(canvasWaitMs());

    ZulScopedLock lock(&m_canvasListMutex);
    auto found = m_canvasList.find(index);
    if (found == m_canvasList.end() || found->second != entry) {
        // Someone else removed the entry: what it held is gone with it.
        ZulLogger::critical(name + ": Can't remove canvas list entry  " + std::to_string(index));
        return nullptr;
    }
    if (!signalled) {
        ZulLogger::critical(name + ": Timed out during retrieval of canvas " + std::to_string(index));
        if (entry->canvas == nullptr && !entry->markedForDeletion) {
            // Nobody waits on the template any more; a canvas registered
            // later gets a fresh entry and the next reader takes it at once.
            m_canvasList.erase(found);
            delete entry;
            return nullptr;
        }
        // Registered (or marked) between the time-out and the lock: taken
        // like a signalled entry.
    }
    ZulCanvas* canvas = entry->canvas;
    if (entry->markedForDeletion) {
        // The removal asked for the canvas to be deleted; the reader gets
        // null.
        delete canvas;
        canvas = nullptr;
    }
    m_canvasList.erase(found);
    delete entry;
    ZUL_DEBUG(name + ": Removed canvas list entry " + std::to_string(index));
    ZUL_DEBUG(name + ": Returned canvas " + std::to_string(index));
    return canvas;
}

} // namespace zul
