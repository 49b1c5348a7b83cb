// Included first in every translation unit of the `tsan` build.
//
// GCC 12's libstdc++ locks std::timed_mutex with pthread_mutex_clocklock, which its
// ThreadSanitizer does not intercept: such a lock is invisible to it and every access it guards
// is reported as a race. Without this macro the library falls back to pthread_mutex_timedlock,
// which the sanitizer sees.
#ifdef __cplusplus
#include <bits/c++config.h>
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#endif
