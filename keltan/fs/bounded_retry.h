#pragma once
// Retrying the engine's own calls that may fail transiently.

#include <cerrno>
#include <cstdint>

#include "keltan/common/alog.h"
#include "keltan/thread/thread.h"

namespace keltan {

inline constexpr uint64_t kRetrySleepUs = 10 * 1000;

// Runs `task` until it returns at least `expected`, giving up after the eighth
// counted failure, with a back-off that doubles from 10 ms. ECANCELED ends it
// at once (the caller is being stopped); EINTR retries without counting.
template <typename Task>
long have_n_try(Task task, const char* name, long expected) {
    for (int i = 0;;) {
        long r = task();
        int e = errno;
        if (e == ECANCELED || r >= expected) return r;
        thread_usleep(Timeout(kRetrySleepUs));
        if (e == EINTR) continue;
        if (i == 7) return r;
        LOG_WARN("failed to do `() for the `-th time ` ", name, i + 1, NamedValue("ret", r), ERRNO(e));
        thread_usleep(Timeout(kRetrySleepUs << i));
        ++i;
    }
}

}  // namespace keltan
