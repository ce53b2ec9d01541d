#pragma once
// Waits shared by the read and write paths: for a unit of one of the mount's
// semaphores, for a runtime mutex, and for a short pause on a keltan or an OS
// thread; and how long a request may wait for others' store work.

#include <time.h>

#include <cerrno>
#include <cstdint>

#include "keltan/thread/mutex.h"
#include "keltan/thread/semaphore.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/timeout.h"
#include "store/store_time_budget.h"

namespace ZelFileSystem {

// One unit of sem, waiting until `until` (as long as it takes by default);
// an interrupted wait starts again. False when the wait ended for good (shut
// down, timed out): the caller goes on without a unit and must not give one
// back.
inline bool take_semaphore_unit(keltan::semaphore* sem, keltan::Timeout until = {}) {
    while (sem->wait_interruptible(1, until) != 0) {
        if (errno == ESHUTDOWN || errno == ETIMEDOUT) return false;
    }
    return true;
}

// Until when the file-system request the calling thread serves may wait for
// others' store work; never for work of no request (read-ahead, uploads).
inline keltan::Timeout wait_for_others_deadline() {
    StoreTimeBudget* budget = StoreTimeBudget::current();
    return budget ? budget->wait_for_others_deadline() : keltan::Timeout::never();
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
