#pragma once
// Sleeping locks of keltan threads. They work across vCPUs: a thread of one
// OS thread may release a lock that a thread of another waits for.

#include <atomic>
#include <cstdint>

#include "keltan/thread/waitq.h"

namespace keltan {

class mutex {
public:
    explicit mutex(uint16_t yield_budget = 100) : yield_budget(yield_budget) {}
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;

    // 0 when the caller took it, -1 (errno untouched) when it is held.
    int try_lock();
    // Yields up to `yield_budget` times before it sleeps. 0 when held; -1 with
    // ETIMEDOUT or the interrupt's errno.
    int lock(Timeout timeout = {});
    // Hands the mutex straight to the oldest waiter, if any.
    void unlock();

    waitq waiters;
    std::atomic<thread*> owner{nullptr};
    uint16_t yield_budget;
    spinlock splock;  // makes the last try and the sleep atomic against unlock

protected:
    // Whether the caller may unlock; logs and sets EINVAL otherwise.
    bool held_by_caller();
    // The hand-over of unlock, without the owner checks.
    void release();

    friend void mutex_unlock(void* m);
};

// C-callable forms: lock without deadline; unlock without the owner checks
// (the deferred release of a condition-variable wait runs on another thread).
int mutex_lock(void* m);
void mutex_unlock(void* m);

class recursive_mutex : public mutex {
public:
    using mutex::mutex;

    int try_lock();
    int lock(Timeout timeout = {});
    // Releases the mutex when the owner's last hold goes.
    void unlock();

    int32_t recursion = 0;
};

}  // namespace keltan
