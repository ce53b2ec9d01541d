/*
 * Keeps keyed items in a hash set and, from their first refresh on, also in a ring ordered by
 * expiry. keep_alive moves an item to the tail of that ring with a new expiry, and expire removes
 * items from the head until it meets one that is still live. lock_ guards both structures, while
 * items are deleted after it is released.
 */
#include "keltan/common/expire_container.h"

#include <algorithm>

#include "keltan/thread/clock.h"

namespace {

constexpr uint64_t MIN_TIMER_CYCLE_US = 1000;

uint64_t saturating_add(uint64_t a, uint64_t b) {
    // Comparing with the room left avoids a wrap: a = UINT64_MAX - 5 and b = 10 give UINT64_MAX,
    // so a huge lifespan means no expiry instead of an immediate one.
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// Deletes the items linked on `dead`, a head that the caller owns.
void delete_all(RingLink* dead) {
    while (!dead->alone()) {
        auto* item = static_cast<ExpireContainerBase::Item*>(dead->next);
        item->unlink();
        delete item;
    }
}

}  // namespace

ExpireContainerBase::ExpireContainerBase(uint64_t lifespan, uint64_t timer_cycle)
    : lifespan_(lifespan),
      timer_(std::max(timer_cycle, MIN_TIMER_CYCLE_US),
             Delegate<uint64_t>::make<&ExpireContainerBase::expire>(this)) {}

ExpireContainerBase::~ExpireContainerBase() {
    clear();
}

std::pair<ExpireContainerBase::Item*, bool> ExpireContainerBase::insert(Item* item) {
    keltan::locker<keltan::spinlock> guard(lock_);
    auto [it, added] = set_.insert(item);
    return {*it, added};
}

ExpireContainerBase::Item* ExpireContainerBase::find(const Item& key) {
    keltan::locker<keltan::spinlock> guard(lock_);
    return find_locked(key);
}

ExpireContainerBase::Item* ExpireContainerBase::find_locked(const Item& key) {
    auto it = set_.find(const_cast<Item*>(&key));
    return it == set_.end() ? nullptr : *it;
}

ExpireContainerBase::Item* ExpireContainerBase::insert_copy_locked(const Item& key) {
    Item* item = key.construct();
    // The result is dropped, so the key must be absent, as keep_alive has checked under the same
    // lock.
    set_.insert(item);
    return item;
}

void ExpireContainerBase::refresh_locked(Item* item) {
    item->unlink();
    item->expiry = saturating_add(keltan::now.load(std::memory_order_relaxed), lifespan_);
    item->link_before(&expiry_list_);
}

bool ExpireContainerBase::keep_alive(const Item& key, bool insert_if_missing) {
    {
        keltan::locker<keltan::spinlock> guard(lock_);
        Item* item = find_locked(key);
        if (!item) {
            if (!insert_if_missing) return false;
            item = insert_copy_locked(key);
        }
        refresh_locked(item);
    }
    expire();
    return true;
}

uint64_t ExpireContainerBase::expire() {
    RingLink dead;
    {
        keltan::locker<keltan::spinlock> guard(lock_);
        const uint64_t t = keltan::now.load(std::memory_order_relaxed);
        while (!expiry_list_.alone()) {
            auto* item = static_cast<Item*>(expiry_list_.next);
            // An item refreshed at 5000 with a lifespan of 1000 survives a sweep at 6000 and goes
            // at 6001. Those behind it expire no earlier, so the sweep can stop.
            if (item->expiry >= t) break;
            item->unlink();
            // The erase hashes and compares the key through the item, so the item must still exist
            // here.
            set_.erase(item);
            item->link_before(&dead);
        }
    }
    delete_all(&dead);
    return 0;
}

void ExpireContainerBase::clear() {
    decltype(set_) items;
    {
        keltan::locker<keltan::spinlock> guard(lock_);
        items.swap(set_);
        // The items are deleted below; their own links are not looked at again.
        expiry_list_.prev = expiry_list_.next = &expiry_list_;
    }
    for (Item* item : items) delete item;
}
