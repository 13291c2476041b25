// Run-time loading of the FFmpeg libraries (libavutil, libavcodec,
// libswscale). They are never linked: the client opens them by file name
// and resolves the functions it uses into process-wide pointers. Without
// them the FFmpeg decoder back-end does not register and the library path
// of the parallel conversion is unavailable; everything else works.
//
// The headers are used for the types only. The code reads and writes
// fields of AVFrame and AVCodecContext directly, so a library of another
// major version (another layout) is refused after opening.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "common/core/ZulMutex.h"

#include <atomic>
#include <string>

namespace zul {

// The file names searched, versioned and unversioned.
extern const char* const ZUL_AVUTIL_LIB;  // "libavutil.so.57"
extern const char* const ZUL_AVCODEC_LIB; // "libavcodec.so.59"
extern const char* const ZUL_SWSCALE_LIB; // "libswscale.so.6"
extern const char* const ZUL_AVUTIL_LIB_UNVERSIONED;
extern const char* const ZUL_AVCODEC_LIB_UNVERSIONED;
extern const char* const ZUL_SWSCALE_LIB_UNVERSIONED;

// During a search the candidate being tried, afterwards the path that was
// opened. Guarded by s_libAvInitMutex.
extern std::string s_avutilLibPath;
extern std::string s_avcodecLibPath;
extern std::string s_swscaleLibPath;

// Serialises every library search and symbol step.
extern ZulMutex s_libAvInitMutex;
// Set (release) once all three libraries are loaded; whoever sees it set
// (acquire) sees every pointer below.
extern std::atomic<bool> s_libAvInitDone;

// The function pointers, null until their library is loaded.
extern decltype(&av_dict_set) g_av_dict_set;
extern decltype(&av_frame_alloc) g_avFrameAlloc;
extern decltype(&av_malloc) g_avMalloc;
extern decltype(&av_frame_free) g_avFrameFree;
extern decltype(&av_frame_unref) g_avFrameUnref;
extern decltype(&av_image_alloc) g_avImageAlloc;
extern decltype(&av_freep) g_avFreep;
extern decltype(&av_image_get_buffer_size) g_avImageGetBufferSize;
extern decltype(&av_log_set_callback) g_avLogSetCallback;
extern decltype(&av_log_set_level) g_avLogSetLevel;
extern decltype(&av_image_fill_arrays) g_avImageFillArrays;
extern decltype(&avutil_version) g_avutilVersion;

// Deprecated in the headers, but still exported and resolved.
typedef void (*AvInitPacketFn)(AVPacket*);
extern AvInitPacketFn g_avInitPacket;
extern decltype(&av_packet_alloc) g_avPacketAlloc;
extern decltype(&av_packet_free) g_avPacketFree;
extern decltype(&avcodec_send_packet) g_avcodecSendPacket;
extern decltype(&avcodec_receive_frame) g_avcodecReceiveFrame;
extern decltype(&avcodec_alloc_context3) g_avcodecAllocContext3;
extern decltype(&avcodec_open2) g_avcodecOpen2;
extern decltype(&avcodec_close) g_avcodecClose;
extern decltype(&avcodec_find_decoder) g_avcodecFindDecoder;
extern decltype(&avcodec_find_decoder_by_name) g_avcodecFindDecoder_by_name;
extern decltype(&avcodec_free_context) g_avcodecFreeContext;
extern decltype(&avcodec_version) g_avcodecVersion;

extern decltype(&sws_scale) g_swsScale;
extern decltype(&sws_getContext) g_swsGetContext;
extern decltype(&sws_freeContext) g_swsFreeContext;
extern decltype(&swscale_version) g_swscaleVersion;

// Loads avutil, avcodec and swscale, once per process; true when all three
// are loaded. Any thread, any number of times. A failed call is tried again
// by the next one.
bool initLibAv();
// One library: search, open, resolve. True at once when already loaded.
// Callers other than initLibAv hold s_libAvInitMutex.
bool initLibAvLibraryAvUtil();
bool initLibAvLibraryAvCodec();
bool initLibAvLibrarySwScale();
// Open the library at its current path and resolve its functions.
bool loadLibAVLibraryAvUtil();
bool loadLibAVLibraryAvCodec();
bool loadLibAVLibrarySwScale();
// Whether all functions of the library are resolved and its version fits.
bool libAvUtilLoaded();
bool libAvCodecLoaded();
bool libAvScaleAvailable();

// Whether the bare file names are searched on the system library path
// (on by default). Tests turn it off to stand for a machine without the
// libraries.
void setLibAvSystemSearch(bool enabled);

} // namespace zul
