#include "keltan/thread/rwlock.h"

#include <cerrno>

#include "keltan/common/alog.h"

namespace keltan {

namespace {

constexpr uint64_t MODE_BITS = rwlock::RLOCK | rwlock::WLOCK;

void take_mutex(mutex& m) {
    while (m.lock() != 0) {
    }
}

}  // namespace

int rwlock::lock(int mode, Timeout timeout) {
    if (mode != RLOCK && mode != WLOCK) {
        LOG_ERROR_RETURN(EINVAL, -1, "mode unknow");
    }
    take_mutex(mtx);
    // Waiters carry their mode in wait_value, for unlock to choose whom to wake.
    thread* self = CURRENT;
    const uint64_t saved = self->wait_value;
    self->wait_value = (saved & ~MODE_BITS) | uint64_t(mode);
    // A writer is blocked by any holder, a reader only by a writer.
    const int64_t blocking = mode == WLOCK ? -1 : INT64_MIN;
    if (!cvar.empty() || (state & blocking)) {
        do {
            if (cvar.wait(&mtx, timeout) != 0) {
                const int e = errno;
                self->wait_value = saved;
                mtx.unlock();
                errno = e;
                return -1;
            }
        } while (state & blocking);
    }
    state += mode == RLOCK ? 1 : -1;
    self->wait_value = saved;
    mtx.unlock();
    return 0;
}

int rwlock::unlock() {
    take_mutex(mtx);
    state += state > 0 ? -1 : 1;
    if (state == 0) {
        // The oldest writer alone, or the readers up to the first writer.
        bool first = true;
        while (thread* th = lock_head(&cvar)) {
            const bool writer = th->wait_value & WLOCK;
            if (!first && writer) {
                th->lock.unlock();
                break;
            }
            prelocked_thread_interrupt(th, -1);
            th->lock.unlock();
            if (writer) break;
            first = false;
        }
    }
    mtx.unlock();
    return 0;
}

}  // namespace keltan
