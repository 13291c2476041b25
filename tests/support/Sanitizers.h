// Which sanitizer the test program was built with, for the few cases whose
// amount of work (not what they check) is scaled down where the sanitizer
// makes every instruction many times dearer.
#pragma once

namespace zultest {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

} // namespace zultest
