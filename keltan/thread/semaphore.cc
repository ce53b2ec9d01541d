#include "keltan/thread/semaphore.h"

#include <cerrno>

namespace keltan {

int semaphore::wait_interruptible(uint64_t n, Timeout timeout) {
    if (n == 0) return 0;
    thread* self = CURRENT;
    splock.lock();
    self->wait_value = n;
    int ret = 0;
    for (;;) {
        uint64_t c = count.load();
        if (n <= c) {
            if (count.compare_exchange_weak(c, c - n)) break;
            continue;
        }
        const int r = waiters.wait_defer(timeout, &spinlock_unlock, &splock);
        splock.lock();
        if (r == 0) continue;
        // Leaving the queue may let the waiters behind us be served.
        const int e = errno;
        if (!out_of_order) {
            if (const uint64_t left = count.load()) try_resume(left);
        }
        errno = e;
        ret = -1;
        break;
    }
    self->wait_value = 0;
    splock.unlock();
    return ret;
}

void semaphore::signal(uint64_t n) {
    // The woken waiter's vCPU is woken from inside the lock. Waking it after
    // the unlock spares the waiter a spin on splock, but was measured slower
    // with many callers on few executors.
    locker<spinlock> guard(splock);
    try_resume(count.fetch_add(n) + n);
}

void semaphore::try_resume(uint64_t c) {
    while (thread* th = lock_head(&waiters)) {
        const uint64_t demand = th->wait_value;
        if (demand > c) {
            th->lock.unlock();
            return;
        }
        c -= demand;
        prelocked_thread_interrupt(th, -1);
        th->lock.unlock();
    }
}

}  // namespace keltan
