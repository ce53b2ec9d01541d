#include "keltan/thread/waitq.h"

#include <cerrno>

namespace keltan {

thread* lock_head(thread_list* q) {
    // The queue's lock keeps the head in the queue, and so alive, while its
    // own lock is tried; a waker must take the thread's lock first, so a busy
    // thread lock means letting go of the queue and trying again.
    for (;;) {
        // New waiters come in under a lock their waker also holds (the
        // mutex's splock, a condition's user lock), so an empty queue read
        // without the queue's lock stays empty for this waker.
        if (q->empty()) return nullptr;
        q->lock.lock();
        thread* head = q->head;
        if (!head) {
            q->lock.unlock();
            return nullptr;
        }
        const bool locked = head->lock.try_lock();
        q->lock.unlock();
        if (locked) return head;
        spin_pause();
    }
}

thread* resume_one(thread_list* q, int error_number) {
    thread* th = lock_head(q);
    if (th) {
        prelocked_thread_interrupt(th, error_number);
        th->lock.unlock();
    }
    return th;
}

namespace {
int result_of_wait(int r) {
    if (r == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    return errno == -1 ? 0 : -1;
}
}  // namespace

int waitq::wait(Timeout timeout) {
    return result_of_wait(thread_usleep(timeout, this));
}

int waitq::wait_defer(Timeout timeout, void (*action)(void*), void* arg) {
    return result_of_wait(thread_usleep_defer(timeout, this, action, arg));
}

int waitq::resume_all(int error_number) {
    int n = 0;
    while (resume_one(error_number)) ++n;
    return n;
}

}  // namespace keltan
