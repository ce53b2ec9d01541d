#pragma once

#include <atomic>
#include <cstdint>

#include "keltan/thread/waitq.h"

namespace keltan {

// A counting semaphore that serves waiters strictly in arrival order: a
// waiter whose demand does not fit holds back every later one. A newcomer
// whose demand fits the count takes it at once.
class semaphore {
public:
    explicit semaphore(uint64_t count = 0) : count(count) {}
    semaphore(const semaphore&) = delete;
    semaphore& operator=(const semaphore&) = delete;

    // Takes n units: 0, or -1 with ETIMEDOUT or the interrupt's errno.
    int wait_interruptible(uint64_t n, Timeout timeout = {});
    // Adds n units and wakes the waiters whose demand fits.
    void signal(uint64_t n);
    // Wakes waiters from the oldest on while their demands fit in `count`.
    void try_resume(uint64_t count);

    waitq waiters;  // each waiter's demand is in its wait_value
    std::atomic<uint64_t> count;
    bool out_of_order = false;
    spinlock splock;
};

}  // namespace keltan
