#pragma once
// The wall clock as inode attribute times see it: the precise real-time
// clock, so that a second read here never lags one read a moment earlier.

#include <time.h>

namespace ZelFileSystem {

inline time_t wall_clock_second() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

inline double wall_clock_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace ZelFileSystem
