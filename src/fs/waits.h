#pragma once
// Waits shared by the read and write paths: for a unit of one of the mount's
// semaphores, for a runtime mutex, and for a short pause on a keltan or an OS
// thread.

#include <time.h>

#include <cerrno>
#include <cstdint>

#include "keltan/thread/mutex.h"
#include "keltan/thread/semaphore.h"
#include "keltan/thread/thread.h"

namespace ZelFileSystem {

// One unit of sem, waiting as long as it takes; an interrupted wait starts
// again. False when the wait ended for good (shut down, timed out): the
// caller goes on without a unit and must not give one back.
inline bool take_semaphore_unit(keltan::semaphore* sem) {
    while (sem->wait_interruptible(1) != 0) {
        if (errno == ESHUTDOWN || errno == ETIMEDOUT) return false;
    }
    return true;
}

// Takes m, asking again after an interrupted wait: the caller cannot go on
// without it.
inline void lock_until_held(keltan::mutex& m) {
    while (m.lock() != 0) {
    }
}

// Sleeps the calling keltan thread, or the OS thread when it runs none.
inline void pause_us(uint64_t us) {
    if (keltan::CURRENT) {
        keltan::thread_usleep(us);
        return;
    }
    const timespec step{time_t(us / 1000000), long(us % 1000000 * 1000)};
    nanosleep(&step, nullptr);
}

}  // namespace ZelFileSystem
