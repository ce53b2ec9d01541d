#include "keltan/thread/condition_variable.h"

#include <cerrno>

#include "keltan/common/alog.h"

namespace keltan {

namespace {

constexpr uint64_t RELOCK_RETRY_US = 1000;

int lock_spinlock(void* lock) {
    spinlock_lock(lock);
    return 0;
}

// The sleep releases the lock only once the waiter is queued and off the
// CPU, so a notifier that takes the lock afterwards always finds it.
int wait_releasing(thread_list* q, void* lock, int (*relock)(void*), void (*unlock)(void*), Timeout timeout) {
    if (!lock) {
        LOG_ERROR_RETURN(EINVAL, -1, "there must be a lock");
    }
    const int r = thread_usleep_defer(timeout, q, unlock, lock);
    const int e = errno;
    while (relock(lock) != 0) {
        LOG_ERROR("failed to get mutex lock, `", NamedValue("ret", r), ' ', ERRNO(), ", try again");
        thread_usleep(RELOCK_RETRY_US);
    }
    if (r == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    errno = e;
    return e == -1 ? 0 : -1;
}

}  // namespace

int condition_variable::wait(mutex* lock, Timeout timeout) {
    return wait_releasing(this, lock, &mutex_lock, &mutex_unlock, timeout);
}

int condition_variable::wait(spinlock* lock, Timeout timeout) {
    return condition_wait(this, lock, timeout);
}

int condition_wait(thread_list* q, spinlock* lock, Timeout timeout) {
    return wait_releasing(q, lock, &lock_spinlock, &spinlock_unlock, timeout);
}

}  // namespace keltan
