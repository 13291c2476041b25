/* Stand-ins for the FFmpeg libraries, for the loader's tests: they export
 * the names the loader resolves, nothing works. FAKE_VERSION is what the
 * library's version function answers; FAKE_WITHOUT_FILL_ARRAYS leaves one
 * function out. */
#define STUB(name)                                                                                           \
    void name(void) {}

#ifdef FAKE_AVUTIL
STUB(av_dict_set)
STUB(av_frame_alloc)
STUB(av_malloc)
STUB(av_frame_free)
STUB(av_frame_unref)
STUB(av_image_alloc)
STUB(av_freep)
STUB(av_image_get_buffer_size)
STUB(av_log_set_callback)
STUB(av_log_set_level)
#ifndef FAKE_WITHOUT_FILL_ARRAYS
STUB(av_image_fill_arrays)
#endif
unsigned avutil_version(void) {
    return FAKE_VERSION;
}
#endif
