#pragma once

#include "keltan/thread/mutex.h"
#include "keltan/thread/waitq.h"

namespace keltan {

// Waiters are notified with resume_one() / resume_all().
struct condition_variable : waitq {
    // Releases the lock once the caller sleeps and takes it again before
    // returning: 0 when notified; -1 with ETIMEDOUT, the interrupt's errno, or
    // EINVAL without a lock.
    int wait(mutex* lock, Timeout timeout = {});
    int wait(spinlock* lock, Timeout timeout = {});
};

// The same wait on any wait queue; a thread's join queue is one.
int condition_wait(thread_list* q, spinlock* lock, Timeout timeout = {});

}  // namespace keltan
