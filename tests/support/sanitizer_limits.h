#pragma once
// What ThreadSanitizer cannot follow, for the few tests that must leave it
// out of a ThreadSanitizer build; the other builds run them in full.

namespace zelfs::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool THREAD_SANITIZER = true;
#else
inline constexpr bool THREAD_SANITIZER = false;
#endif

// The C library starts the worker threads of POSIX aio from inside itself,
// where ThreadSanitizer never sees them start; their first allocation crashes
// the sanitizer.
inline constexpr bool POSIX_AIO_CHECKABLE = !THREAD_SANITIZER;
inline constexpr const char* POSIX_AIO_UNCHECKABLE = "POSIX aio threads are invisible to ThreadSanitizer";

// A child forked from a process with more than one thread (each keltan
// thread counts as one) is one ThreadSanitizer gives up on: it drops the
// forking thread's synchronisation but still reports accesses, so it reports
// races that cannot happen in a single-threaded child.
inline constexpr bool FORKED_CHILD_CHECKABLE = !THREAD_SANITIZER;
inline constexpr const char* FORKED_CHILD_UNCHECKABLE = "ThreadSanitizer does not follow a multi-threaded fork";

}  // namespace zelfs::testing
