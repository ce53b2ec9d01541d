/*
 * Runs the callback from a loop on the timer's own thread, which sleeps one interval per turn; the
 * destructor stops that loop and joins the thread.
 */
#include "keltan/thread/timer.h"

#include <cerrno>

namespace keltan {

Timer::Timer(uint64_t default_timeout, callback cb, bool repeating)
    : cb(cb), default_timeout(default_timeout), reset_timeout(default_timeout), repeating(repeating) {
    th = thread_create(&Timer::_stub, this, DEFAULT_STACK_SIZE);
    if (!th) return;
    thread_enable_join(th);
    thread_yield_to(th);
}

Timer::~Timer() {
    if (!th) return;
    repeating = false;
    // Interrupted only in its own wait, so that a sleep inside the callback is not cut short.
    if (waiting) thread_interrupt(th, ECANCELED);
    thread_join(reinterpret_cast<join_handle*>(th));
}

void* Timer::_stub(void* timer) {
    static_cast<Timer*>(timer)->stub();
    return nullptr;
}

void Timer::stub() {
    uint64_t interval = default_timeout;
    for (;;) {
        waiting = true;
        cycle_waitq.resume_all();
        const int r = thread_usleep(Timeout(interval));
        const int e = errno;
        waiting = false;
        if (r < 0 && e == ECANCELED) return;
        if (r < 0 && e == EAGAIN) {
            interval = reset_timeout;
            continue;
        }
        // Other error numbers also lead here, before the deadline. A returned 250 makes the next
        // wait 250 us, counted from the callback's end.
        const uint64_t next = cb ? cb() : 0;
        interval = next ? next : default_timeout;
        if (!repeating) return;
    }
}

}  // namespace keltan
