#include "keltan/common/object_cache.h"

#include <cerrno>

#include "keltan/thread/clock.h"
#include "keltan/thread/condition_variable.h"

namespace {

uint64_t clock_now() {
    return keltan::now.load(std::memory_order_relaxed);
}

}  // namespace

ObjectCacheBase::Item* ObjectCacheBase::hold(const Item& key) {
    keltan::locker<keltan::spinlock> guard(lock_);
    for (;;) {
        auto* item = static_cast<Item*>(find_locked(key));
        if (!item) item = static_cast<Item*>(insert_copy_locked(key));
        if (!item->being_removed()) {
            item->unlink();  // a held item does not age
            ++item->refcnt;
            return item;
        }
        // The removal wakes us once the item is gone; then a fresh one is built.
        keltan::condition_wait(&removals_, &lock_);
    }
}

ObjectCacheBase::Item* ObjectCacheBase::ref_acquire(const Item& key, Delegate<void, void*> ctor,
                                                    uint64_t failure_cooldown) {
    expire();
    Item* item = hold(key);
    if (build(item, ctor, failure_cooldown)) return item;
    const int err = errno;
    ref_release(item, false, true);
    errno = err;
    return nullptr;
}

bool ObjectCacheBase::build(Item* item, Delegate<void, void*> ctor, uint64_t failure_cooldown) {
    if (item->ctor_lock.lock() != 0) return false;
    const uint64_t t = clock_now();
    const uint64_t cooled_down_since = t > failure_cooldown ? t - failure_cooldown : 0;
    if (!item->obj && item->failed_at <= cooled_down_since) {
        if (ctor) ctor(item);
        if (!item->obj) item->failed_at = clock_now();
    }
    const bool built = item->obj != nullptr;
    const int err = errno;
    item->ctor_lock.unlock();
    errno = err;
    return built;
}

void* ObjectCacheBase::ref_release(Item* item, bool recycle, bool destroy) {
    keltan::semaphore last_gone;
    bool removes = false;
    bool waits = false;
    {
        keltan::locker<keltan::spinlock> guard(lock_);
        const bool claims_removal = recycle && !item->being_removed();
        if (claims_removal) item->releaser = &last_gone;
        if (--item->refcnt > 0) {
            waits = claims_removal;
        } else if (claims_removal) {
            removes = true;
        } else if (item->releaser) {
            // Under the lock, so that the releaser cannot leave (and take its
            // semaphore along) before the signal is done.
            item->releaser->signal(1);
        } else if (item->removal_handed_over) {
            removes = true;
            destroy = !item->keep_object_on_removal;
        } else {
            item->failed_at = 0;
            refresh_locked(item);
        }
    }
    if (waits) removes = wait_last_holder(item, &last_gone, destroy);
    void* obj = removes ? remove(item, destroy) : nullptr;
    expire();
    return obj;
}

bool ObjectCacheBase::wait_last_holder(Item* item, keltan::semaphore* last_gone, bool destroy) {
    while (last_gone->wait_interruptible(1) != 0) {
        if (errno != EPERM) continue;  // only the thread's shutdown ends the wait
        keltan::locker<keltan::spinlock> guard(lock_);
        if (item->refcnt == 0) return true;  // the last holder left meanwhile
        // Others still use the item: it must stay until the last of them
        // releases it, and that release removes it now.
        item->releaser = nullptr;
        item->removal_handed_over = true;
        item->keep_object_on_removal = !destroy;
        return false;
    }
    return true;
}

void* ObjectCacheBase::remove(Item* item, bool destroy) {
    {
        keltan::locker<keltan::spinlock> guard(lock_);
        erase_locked(item);
    }
    void* obj = nullptr;
    if (!destroy) std::swap(obj, item->obj);
    delete item;
    removals_.resume_all();
    return obj;
}

void* ObjectCacheBase::release(const Item& key, bool recycle, bool destroy) {
    Item* item = static_cast<Item*>(find(key));
    return item ? ref_release(item, recycle, destroy) : nullptr;
}
