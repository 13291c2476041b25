/*
 * Loads the FFmpeg libraries avutil, avcodec and swscale at run time with dlopen and fills global
 * function pointers with dlsym. initLibAv takes a mutex and loads the three libraries in that
 * order, stopping at the first one that fails. For each library, searchLibrary tries candidate
 * paths one after another. The first path that opens is handed to its loadStep, which reopens
 * lib.path, resolves every symbol into a local list and checks the major version. Only then does
 * it write the pointers and set the library's loaded flag with release order, so any reader that
 * sees the flag with acquire also sees the pointers.
 */
#include "common/video/LibAVLoader.h"

#include "common/config/ZulGlobalConfig.h"
#include "common/system/ZulFileAccess.h"
#include "common/video/VideoLog.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <vector>

namespace zul {

// AV_STRINGIFY turns the major version from the headers this file is built with into text, so the
// versioned name matches those headers.
const char* const ZUL_AVUTIL_LIB = "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);
const char* const ZUL_AVCODEC_LIB = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
const char* const ZUL_SWSCALE_LIB = "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR);
const char* const ZUL_AVUTIL_LIB_UNVERSIONED = "libavutil.so";
const char* const ZUL_AVCODEC_LIB_UNVERSIONED = "libavcodec.so";
const char* const ZUL_SWSCALE_LIB_UNVERSIONED = "libswscale.so";

// Each path holds the candidate being tried and, once a load succeeds, the loaded one. Log lines
// read it.
std::string s_avutilLibPath;
std::string s_avcodecLibPath;
std::string s_swscaleLibPath;

// The mutex and done flag of initLibAv's double-checked start-up.
ZulMutex s_libAvInitMutex;
std::atomic<bool> s_libAvInitDone{false};

// Every pointer stays null until its library's load has passed the symbol and version checks.
decltype(&av_dict_set) g_av_dict_set = nullptr;
decltype(&av_frame_alloc) g_avFrameAlloc = nullptr;
decltype(&av_malloc) g_avMalloc = nullptr;
decltype(&av_frame_free) g_avFrameFree = nullptr;
decltype(&av_frame_unref) g_avFrameUnref = nullptr;
decltype(&av_image_alloc) g_avImageAlloc = nullptr;
decltype(&av_freep) g_avFreep = nullptr;
decltype(&av_image_get_buffer_size) g_avImageGetBufferSize = nullptr;
decltype(&av_log_set_callback) g_avLogSetCallback = nullptr;
decltype(&av_log_set_level) g_avLogSetLevel = nullptr;
decltype(&av_image_fill_arrays) g_avImageFillArrays = nullptr;
decltype(&avutil_version) g_avutilVersion = nullptr;

AvInitPacketFn g_avInitPacket = nullptr;
decltype(&av_packet_alloc) g_avPacketAlloc = nullptr;
decltype(&av_packet_free) g_avPacketFree = nullptr;
decltype(&avcodec_send_packet) g_avcodecSendPacket = nullptr;
decltype(&avcodec_receive_frame) g_avcodecReceiveFrame = nullptr;
decltype(&avcodec_alloc_context3) g_avcodecAllocContext3 = nullptr;
decltype(&avcodec_open2) g_avcodecOpen2 = nullptr;
decltype(&avcodec_close) g_avcodecClose = nullptr;
decltype(&avcodec_find_decoder) g_avcodecFindDecoder = nullptr;
decltype(&avcodec_find_decoder_by_name) g_avcodecFindDecoder_by_name = nullptr;
decltype(&avcodec_free_context) g_avcodecFreeContext = nullptr;
decltype(&avcodec_version) g_avcodecVersion = nullptr;

decltype(&sws_scale) g_swsScale = nullptr;
decltype(&sws_getContext) g_swsGetContext = nullptr;
decltype(&sws_freeContext) g_swsFreeContext = nullptr;
decltype(&swscale_version) g_swscaleVersion = nullptr;

namespace {

// Per library: every function resolved and the version accepted. Set with
// release after the pointers are written.
std::atomic<bool> s_avutilLoaded{false};
std::atomic<bool> s_avcodecLoaded{false};
std::atomic<bool> s_swscaleLoaded{false};
// When this is false, the bare file names that go through the dynamic linker's own search are left
// out of the candidate list.
std::atomic<bool> s_systemSearch{true};

struct Symbol {
    const char* name;
    void** target;
};

// Stores the address of a function pointer of any type as void**, so one loop in loadSymbols can
// fill every table.
template <typename F> Symbol symbol(const char* name, F& pointer) {
    return Symbol{name, reinterpret_cast<void**>(&pointer)};
}

// path and loaded are references that bind to the file-level globals, so what a search writes is
// seen by the public query functions.
struct Library {
    const char* shortName; // "libavutil"
    const char* versioned; // file names
    const char* unversioned;
    unsigned expectedMajor; // the headers' major version
    std::string& path;
    std::atomic<bool>& loaded;
    bool logLastMiss;       // the last candidate's miss gets its own line
    const char* missPrefix; // "Can't find '" or "Can't load '"
};

// Each library record is a function-local static built on first use. loadSymbols and searchLibrary
// compare its address to tell the libraries apart.
Library& avutil() {
    static Library lib{"libavutil",
                       ZUL_AVUTIL_LIB,
                       ZUL_AVUTIL_LIB_UNVERSIONED,
                       LIBAVUTIL_VERSION_MAJOR,
                       s_avutilLibPath,
                       s_avutilLoaded,
                       true,
                       "Can't find '"};
    return lib;
}

Library& avcodec() {
    static Library lib{"libavcodec",
                       ZUL_AVCODEC_LIB,
                       ZUL_AVCODEC_LIB_UNVERSIONED,
                       LIBAVCODEC_VERSION_MAJOR,
                       s_avcodecLibPath,
                       s_avcodecLoaded,
                       false,
                       "Can't load '"};
    return lib;
}

Library& swscale() {
    static Library lib{"libswscale",
                       ZUL_SWSCALE_LIB,
                       ZUL_SWSCALE_LIB_UNVERSIONED,
                       LIBSWSCALE_VERSION_MAJOR,
                       s_swscaleLibPath,
                       s_swscaleLoaded,
                       true,
                       "Can't find '"};
    return lib;
}

// Called when no candidate opened. lib.path then names the last candidate tried.
std::string finalWarning(const Library& lib) {
    if (&lib == &avutil()) {
        return "Failed to load 'avutil' library";
    }
    return "Can't load '" + lib.path + "', no libav support";
}

// The directory setting, read on every search; empty means none. The
// start-up registers it before the decoders register.
std::string libAvDirectory() {
    return s_libAVDirectory.value();
}

// RTLD_LAZY binds functions when they are first called. RTLD_GLOBAL makes this library's symbols
// available to libraries opened later.
void* openLibrary(const std::string& path) {
    return dlopen(path.c_str(), RTLD_LAZY | RTLD_GLOBAL);
}

// Opens the library at its path and resolves its functions into the
// pointers, then checks the version. The pointers are written only when
// everything fits, so a refused library leaves nothing behind that could
// be called.
bool loadSymbols(Library& lib, const Symbol* symbols, size_t count) {
    // When the library is already loaded, it is not opened again.
    if (lib.loaded.load(std::memory_order_acquire)) {
        return true;
    }
    // errno is cleared so the value read after a failed dlopen belongs to that call. Only avutil's
    // line adds its strerror text.
    errno = 0;
    void* handle = openLibrary(lib.path);
    if (handle == nullptr) {
        const int openErrno = errno;
        const char* why = dlerror();
        std::string text = why != nullptr ? why : ("Can't load '" + lib.path + "'");
        if (&lib == &avutil()) {
            text += std::string(" '") + std::strerror(openErrno) + "'";
        }
        // A swscale that does not open is logged at debug level, the other two libraries at error
        // level.
        if (&lib == &swscale()) {
            decoderLog(VideoLogLevel::Debug, text);
        } else {
            decoderLog(VideoLogLevel::Error, text);
        }
        return false;
    }
    // Symbols are collected here first, so one missing name refuses the whole library without any
    // global pointer being written.
    std::vector<void*> resolved(count, nullptr);
    for (size_t i = 0; i < count; ++i) {
        // This clears any error text left by an earlier dl call before the next lookup.
        dlerror();
        resolved[i] = dlsym(handle, symbols[i].name);
        if (resolved[i] == nullptr) {
            decoderLog(VideoLogLevel::Error,
                       std::string("Can't find symbol '") + symbols[i].name + "' in " + lib.path);
            return false;
        }
    }
    // The last entry is the library's version function.
    auto versionOf = reinterpret_cast<unsigned (*)(void)>(resolved[count - 1]);
    const unsigned found = versionOf();
    // The version packs major << 16 | minor << 8 | micro. For example, 0x003C0310 is version
    // 60.3.16, and only its major is compared.
    if ((found >> 16) != lib.expectedMajor) {
        decoderLog(VideoLogLevel::Error, "'" + lib.path + "' is version " + std::to_string(found >> 16) +
                                             "." + std::to_string((found >> 8) & 0xff) + "." +
                                             std::to_string(found & 0xff) + ", major version " +
                                             std::to_string(lib.expectedMajor) + " needed");
        return false;
    }
    // The pointers are published only after the version check passes.
    for (size_t i = 0; i < count; ++i) {
        *symbols[i].target = resolved[i];
    }
    decoderLog(VideoLogLevel::Debug, "Loaded '" + lib.path + "'");
    // Log quieting uses g_avLogSetLevel, which was just written above, so it comes after
    // publishing.
    if (&lib == &avutil()) {
        // FFmpeg writes nothing of its own: its complaints about a damaged
        // stream would otherwise go to standard error for every access
        // unit.
        g_avLogSetLevel(AV_LOG_QUIET);
    }
    // This release store pairs with the acquire loads in the query functions and at the top of
    // loadSymbols and searchLibrary.
    lib.loaded.store(true, std::memory_order_release);
    return true;
}

// The search of one library (see initLibAvLibrary...). The caller holds
// s_libAvInitMutex.
bool searchLibrary(Library& lib, bool (*loadStep)()) {
    if (lib.loaded.load(std::memory_order_acquire)) {
        return true;
    }
    // lib.path still holds whatever an earlier search last set.
    if (&lib == &avutil() && lib.path == lib.unversioned) {
        // An earlier call opened the unversioned library and refused it.
        return false;
    }
    decoderLog(VideoLogLevel::Trace, std::string("Trying to load '") + lib.shortName + "'");

    struct Candidate {
        std::string path;
        std::string missLine; // logged when it does not open; empty for none
    };
    std::vector<Candidate> candidates;
    // A configured directory comes first. Its miss line says the search goes on with the default
    // places.
    const std::string directory = libAvDirectory();
    if (!directory.empty()) {
        const std::string path = directory + "/" + lib.versioned;
        candidates.push_back({path, lib.missPrefix + path + "', trying default"});
    }
    // The order is: the directory setting, the versioned bare name, the versioned name in the
    // application directory, the unversioned bare name, then the unversioned name in the
    // application directory. The bare names are used only when system search is on.
    const bool system = s_systemSearch.load();
    // Next to the program: from the application directory, never from the
    // working directory.
    const std::string appDir = gAppPath;
    if (system) {
        // A bare name has no slash, so dlopen searches the dynamic linker's paths. A bare-name
        // miss writes no line.
        candidates.push_back({lib.versioned, ""});
    }
    if (!appDir.empty()) {
        const std::string path = appDir + "/" + lib.versioned;
        candidates.push_back({path, lib.missPrefix + path + "'"});
    }
    if (system) {
        candidates.push_back({lib.unversioned, ""});
    }
    if (!appDir.empty()) {
        const std::string path = appDir + "/" + lib.unversioned;
        // avcodec has logLastMiss false, so its last candidate misses without a line of its own.
        candidates.push_back({path, lib.logLastMiss ? lib.missPrefix + path + "'" : std::string()});
    }

    for (const Candidate& candidate : candidates) {
        // lib.path is set before the open because loadStep opens lib.path, not the candidate.
        lib.path = candidate.path;
        if (openLibrary(candidate.path) == nullptr) {
            if (!candidate.missLine.empty()) {
                decoderLog(VideoLogLevel::Debug, candidate.missLine);
            }
            continue;
        }
        // The first candidate that opens decides the result. If its symbols or version are
        // refused, no later candidate is tried.
        if (!loadStep()) {
            decoderLog(VideoLogLevel::Warning,
                       "Can't load symbols from '" + lib.path + "', no libav support");
            return false;
        }
        return true;
    }
    decoderLog(VideoLogLevel::Warning, finalWarning(lib));
    return false;
}

} // namespace

// Each table ends with the library's version function, which loadSymbols calls for its version
// check.
bool loadLibAVLibraryAvUtil() {
    const Symbol symbols[] = {symbol("av_dict_set", g_av_dict_set),
                              symbol("av_frame_alloc", g_avFrameAlloc),
                              symbol("av_malloc", g_avMalloc),
                              symbol("av_frame_free", g_avFrameFree),
                              symbol("av_frame_unref", g_avFrameUnref),
                              symbol("av_image_alloc", g_avImageAlloc),
                              symbol("av_freep", g_avFreep),
                              symbol("av_image_get_buffer_size", g_avImageGetBufferSize),
                              symbol("av_log_set_callback", g_avLogSetCallback),
                              symbol("av_log_set_level", g_avLogSetLevel),
                              symbol("av_image_fill_arrays", g_avImageFillArrays),
                              symbol("avutil_version", g_avutilVersion)};
    return loadSymbols(avutil(), symbols, sizeof(symbols) / sizeof(symbols[0]));
}

bool loadLibAVLibraryAvCodec() {
    const Symbol symbols[] = {symbol("av_init_packet", g_avInitPacket),
                              symbol("av_packet_alloc", g_avPacketAlloc),
                              symbol("av_packet_free", g_avPacketFree),
                              symbol("avcodec_send_packet", g_avcodecSendPacket),
                              symbol("avcodec_receive_frame", g_avcodecReceiveFrame),
                              symbol("avcodec_alloc_context3", g_avcodecAllocContext3),
                              symbol("avcodec_open2", g_avcodecOpen2),
                              symbol("avcodec_close", g_avcodecClose),
                              symbol("avcodec_find_decoder", g_avcodecFindDecoder),
                              symbol("avcodec_find_decoder_by_name", g_avcodecFindDecoder_by_name),
                              symbol("avcodec_free_context", g_avcodecFreeContext),
                              symbol("avcodec_version", g_avcodecVersion)};
    return loadSymbols(avcodec(), symbols, sizeof(symbols) / sizeof(symbols[0]));
}

bool loadLibAVLibrarySwScale() {
    const Symbol symbols[] = {symbol("sws_scale", g_swsScale), symbol("sws_getContext", g_swsGetContext),
                              symbol("sws_freeContext", g_swsFreeContext),
                              symbol("swscale_version", g_swscaleVersion)};
    return loadSymbols(swscale(), symbols, sizeof(symbols) / sizeof(symbols[0]));
}

// The init functions are meant to be called with s_libAvInitMutex held, as initLibAv does.
bool initLibAvLibraryAvUtil() {
    return searchLibrary(avutil(), &loadLibAVLibraryAvUtil);
}

bool initLibAvLibraryAvCodec() {
    return searchLibrary(avcodec(), &loadLibAVLibraryAvCodec);
}

bool initLibAvLibrarySwScale() {
    return searchLibrary(swscale(), &loadLibAVLibrarySwScale);
}

// The acquire load means that a true result also makes the library's published pointers visible to
// the caller.
bool libAvUtilLoaded() {
    return s_avutilLoaded.load(std::memory_order_acquire);
}

bool libAvCodecLoaded() {
    return s_avcodecLoaded.load(std::memory_order_acquire);
}

bool libAvScaleAvailable() {
    return s_swscaleLoaded.load(std::memory_order_acquire);
}

// The first check avoids the lock once start-up has finished. The second check covers a thread
// that finished while this one waited.
bool initLibAv() {
    if (s_libAvInitDone.load(std::memory_order_acquire)) {
        return true;
    }
    ZulScopedLock lock(&s_libAvInitMutex);
    if (s_libAvInitDone.load(std::memory_order_acquire)) {
        return true;
    }
    // avutil is loaded first, so its log quieting is in place before the others load. A failure
    // leaves the done flag unset, so a later call searches again, and libraries already loaded
    // return true at once.
    if (!initLibAvLibraryAvUtil() || !initLibAvLibraryAvCodec() || !initLibAvLibrarySwScale()) {
        return false;
    }
    s_libAvInitDone.store(true, std::memory_order_release);
    return true;
}

// This affects only searches that start later. Libraries already loaded stay loaded.
void setLibAvSystemSearch(bool enabled) {
    s_systemSearch.store(enabled);
}

} // namespace zul
