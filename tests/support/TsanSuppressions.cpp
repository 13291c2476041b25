// ThreadSanitizer's suppressions for every test of the thread-sanitizer
// build (compiled into each test program, so they hold however the test is
// started).
//
// OpenSSL comes from the system, built without the sanitizer: its reference
// counts and its own caches are ordered by atomic instructions the
// sanitizer cannot see, so an object that one thread frees after another
// thread used it looks unordered although it is not (seen between two
// threads of a TLS test server). Only reports with a frame inside OpenSSL
// are suppressed.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:libssl.so\n"
           "race:libcrypto.so\n";
}
#endif
