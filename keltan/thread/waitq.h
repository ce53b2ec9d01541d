#pragma once
// Wait queues: keltan threads sleep in one until a waker resumes them, oldest
// first. Waking works from any OS thread, also one without a vCPU.

#include "keltan/thread/thread.h"

namespace keltan {

// The oldest waiter of q with its lock held, or null when q is empty.
thread* lock_head(thread_list* q);
// Wakes the oldest waiter of q with `error_number` (-1 = a normal wake-up);
// returns it, or null when nobody waits.
thread* resume_one(thread_list* q, int error_number = -1);

struct waitq : thread_list {
    // Sleeps in the queue: 0 when resumed normally; -1 with ETIMEDOUT when the
    // deadline passed, or with the interrupt's errno.
    int wait(Timeout timeout = {});
    // As wait; action(arg) runs once the caller has left the CPU.
    int wait_defer(Timeout timeout, void (*action)(void*), void* arg);
    thread* resume_one(int error_number = -1) { return keltan::resume_one(this, error_number); }
    // Wakes waiters until the queue is empty; returns how many.
    int resume_all(int error_number = -1);
};

}  // namespace keltan
