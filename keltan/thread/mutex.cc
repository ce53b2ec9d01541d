/*
 * Locking escalates from a compare-exchange on `owner`, through yields with a retry after each, to
 * a sleep on `waiters`. Release passes ownership on under `splock`, so a woken locker holds the
 * mutex without trying again. The recursive form adds a count that is changed while the mutex is
 * held.
 */
#include "keltan/thread/mutex.h"

#include <cerrno>

#include "keltan/common/alog.h"

namespace keltan {

int mutex::try_lock() {
    thread* expected = nullptr;
    return owner.compare_exchange_strong(expected, CURRENT) ? 0 : -1;
}

int mutex::lock(Timeout timeout) {
    if (try_lock() == 0) return 0;
    for (uint16_t i = 0; i < yield_budget; ++i) {
        if (const int e = thread_yield()) {
            errno = e;
            return -1;
        }
        if (try_lock() == 0) return 0;
    }
    splock.lock();
    // `owner` may have been cleared since the last try. Holding `splock` from here until the sleep
    // has queued us means release() cannot miss this waiter.
    if (try_lock() == 0) {
        splock.unlock();
        return 0;
    }
    // Checked after the tries, so with the default budget an expired deadline still gets up to 102
    // of them.
    if (timeout.expiry() <= now.load(std::memory_order_relaxed)) {
        splock.unlock();
        errno = ETIMEDOUT;
        return -1;
    }
    // A normal wake-up means unlock already made us the owner.
    return waiters.wait_defer(timeout, &spinlock_unlock, &splock);
}

bool mutex::held_by_caller() {
    thread* holder = owner.load();
    thread* self = CURRENT;
    if (!holder) {
        if (self) LOG_ERROR_RETURN(EINVAL, false, "the mutex was not locked");
        return false;
    }
    if (holder != self) {
        LOG_ERROR_RETURN(EINVAL, false, "the mutex was not locked by current thread");
    }
    return true;
}

void mutex::release() {
    locker<spinlock> guard(splock);
    thread* next = lock_head(&waiters);
    // Stored before the wake-up, because the waiter returns from lock() as owner; null frees the
    // mutex.
    owner.store(next);
    if (next) {
        prelocked_thread_interrupt(next, -1);
        next->lock.unlock();
    }
}

void mutex::unlock() {
    if (held_by_caller()) release();
}

int mutex_lock(void* m) {
    return static_cast<mutex*>(m)->lock();
}

void mutex_unlock(void* m) {
    static_cast<mutex*>(m)->release();
}

int recursive_mutex::try_lock() {
    if (owner.load() != CURRENT && mutex::try_lock() != 0) return -1;
    ++recursion;
    return 0;
}

int recursive_mutex::lock(Timeout timeout) {
    if (owner.load() != CURRENT && mutex::lock(timeout) != 0) return -1;
    ++recursion;
    return 0;
}

void recursive_mutex::unlock() {
    if (!held_by_caller()) return;
    // Two locks count 2: the first unlock leaves 1 and keeps the mutex, the second releases it.
    if (--recursion <= 0) {
        recursion = 0;
        release();
    }
}

}  // namespace keltan
