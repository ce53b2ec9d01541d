/*
 * Blocks and wakes one waiter through the primitive chosen at construction, so both methods must
 * branch on in_keltan_ alike. A resume() that comes before suspend() is not lost: the semaphore or
 * the promise keeps it.
 */
#include "keltan/thread/awaiter.h"

#include <cerrno>
#include <chrono>

namespace keltan {

int Awaiter<AutoContext>::suspend(Timeout deadline) {
    if (in_keltan_) {
        for (;;) {
            if (sem_.wait_interruptible(1, deadline) == 0) return 0;
            if (errno == ETIMEDOUT || errno == ESHUTDOWN) return -1;
        }
    }
    if (int64_t(deadline.expiry()) < 0) {
        future_.wait();
        return 0;
    }
    // The runtime clock is refreshed by vCPUs only; this thread may not be one.
    const uint64_t t = __update_now();
    // With expiry 100 and t 150 the unsigned difference would wrap to a huge wait, so a passed
    // deadline gives 0.
    const uint64_t left = deadline.expiry() > t ? deadline.expiry() - t : 0;
    if (future_.wait_until(std::chrono::system_clock::now() + std::chrono::microseconds(left)) ==
        std::future_status::timeout) {
        errno = ETIMEDOUT;
        return -1;
    }
    return 0;
}

void Awaiter<AutoContext>::resume() {
    if (in_keltan_) {
        sem_.signal(1);
    } else {
        promise_->set_value();
    }
}

}  // namespace keltan
