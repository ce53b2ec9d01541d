#pragma once
// A cache of reference-counted objects keyed by K: the first acquirer of a key
// builds its object, later ones share it. An item ages (and finally expires
// with its object) only while nobody holds it. A holder may recycle an item:
// its release then waits for the other holders, removes the item, and the
// next acquirer builds a fresh object. A failed build is not retried for a
// cool-down by the acquirers that waited for it.
//
// The cache must outlive every acquired item. Its sweep runs on a thread of
// the vCPU that built it, which must also destroy it.

#include <cstdint>
#include <utility>

#include "keltan/common/expire_container.h"
#include "keltan/thread/mutex.h"
#include "keltan/thread/semaphore.h"
#include "keltan/thread/waitq.h"

class ObjectCacheBase : public ExpireContainerBase {
public:
    class Item : public ExpireContainerBase::Item {
    public:
        // Whether acquirers must wait for the item to be removed.
        bool being_removed() const { return releaser || removal_handed_over; }

        // The object and the failure time change under ctor_lock while held.
        void* obj = nullptr;
        keltan::mutex ctor_lock;  // concurrent acquirers wait for one build
        uint64_t failed_at = 0;   // of the last failed build, 0 when none
        // The rest is guarded by the cache's lock.
        int refcnt = 0;
        // The recycling release that waits for the last reference, or null.
        keltan::semaphore* releaser = nullptr;
        // A recycling release that its thread's shutdown cut short leaves the
        // removal to the last holder, with the object kept or deleted.
        bool removal_handed_over = false;
        bool keep_object_on_removal = false;
    };

    template <typename K, typename VPtr>
    class PtrItem;
    template <typename Cache>
    class Borrow;

    using ExpireContainerBase::ExpireContainerBase;

    // Holds `key`'s item, building its object with `ctor` (which stores it in
    // the item it is given) when it has none and its last failed build is at
    // least `failure_cooldown` microseconds old. Null when it has no object
    // afterwards, with errno as the build left it.
    Item* ref_acquire(const Item& key, Delegate<void, void*> ctor, uint64_t failure_cooldown);
    // Drops a hold. With `recycle`, waits until the other holders are gone and
    // removes the item; its object is deleted with it, or with `destroy`
    // false taken out and returned. When the thread's shutdown cuts that wait
    // short, the last holder's release removes the item instead (leaving an
    // object not to be destroyed to this caller, who holds it already), and
    // this returns null with errno EPERM.
    void* ref_release(Item* item, bool recycle, bool destroy);
    // ref_release of `key`'s item; null when it is absent.
    void* release(const Item& key, bool recycle, bool destroy);

private:
    // Finds or inserts `key`'s item and counts a hold on it, once no removal
    // of it is pending.
    Item* hold(const Item& key);
    // Whether the held `item` has an object, building it when it has none
    // and the cool-down allows.
    bool build(Item* item, Delegate<void, void*> ctor, uint64_t failure_cooldown);
    // Waits on `last_gone` for the other holders of `item`; false when the
    // wait was cut short by the thread's shutdown and the removal was handed
    // over to the last holder.
    bool wait_last_holder(Item* item, keltan::semaphore* last_gone, bool destroy);
    // Takes an item that nobody holds out of the cache and deletes it; returns
    // its object when it is not to be destroyed.
    void* remove(Item* item, bool destroy);

    keltan::waitq removals_;  // acquirers waiting for an item to be removed
};

// An item holding a V*, deleted with the item when still present.
template <typename K, typename V>
class ObjectCacheBase::PtrItem<K, V*> : public ExpireContainerBase::KeyedItem<ObjectCacheBase::Item, K> {
public:
    using ExpireContainerBase::KeyedItem<ObjectCacheBase::Item, K>::KeyedItem;
    ~PtrItem() override { delete value(); }

    ExpireContainerBase::Item* construct() const override { return new PtrItem(this->key()); }
    V* value() const { return static_cast<V*>(this->obj); }
};

// Holds one acquired item until it goes out of scope; empty when the acquire
// failed. The drop releases with the recycle flag, destroying the object
// unless the keep flag says that the holder takes it over.
template <typename Cache>
class ObjectCacheBase::Borrow {
public:
    using Item = typename Cache::Item;

    Borrow(Cache* cache, Item* item) : cache_(cache), item_(item) {}
    Borrow(Borrow&& other) noexcept
        : cache_(other.cache_),
          item_(std::exchange(other.item_, nullptr)),
          recycle_(other.recycle_),
          keep_(other.keep_) {}
    Borrow& operator=(Borrow&&) = delete;
    ~Borrow() {
        if (item_) cache_->ref_release(item_, recycle_, !keep_);
    }

    auto* get() const { return item_ ? item_->value() : nullptr; }
    auto* operator->() const { return get(); }
    auto& operator*() const { return *get(); }
    explicit operator bool() const { return item_ != nullptr; }

    void recycle(bool flag = true) { recycle_ = flag; }
    void keep(bool flag = true) { keep_ = flag; }

private:
    Cache* cache_;
    Item* item_;
    bool recycle_ = false;
    bool keep_ = false;
};

template <typename K, typename VPtr>
class ObjectCache;

// The cache typed for keys K and objects V, which it deletes.
template <typename K, typename V>
class ObjectCache<K, V*> : public ObjectCacheBase {
public:
    using Item = PtrItem<K, V*>;
    using Borrow = ObjectCacheBase::Borrow<ObjectCache>;

    using ObjectCacheBase::ObjectCacheBase;

    // `key`'s object, built by ctor() (a V*, null on failure) as ref_acquire
    // says; every non-null result needs a release.
    template <typename Ctor>
    V* acquire(const K& key, Ctor&& ctor, uint64_t failure_cooldown = 0) {
        Item* item = acquire_item(key, ctor, failure_cooldown);
        return item ? item->value() : nullptr;
    }
    V* release(const K& key, bool recycle = false, bool destroy = true) {
        return static_cast<V*>(ObjectCacheBase::release(Item(key), recycle, destroy));
    }
    // acquire() with the release tied to the holder's scope.
    template <typename Ctor>
    Borrow borrow(const K& key, Ctor&& ctor, uint64_t failure_cooldown = 0) {
        return Borrow(this, acquire_item(key, ctor, failure_cooldown));
    }

private:
    template <typename Ctor>
    Item* acquire_item(const K& key, Ctor& ctor, uint64_t failure_cooldown) {
        auto initialize = [&ctor](void* item) { static_cast<ObjectCacheBase::Item*>(item)->obj = ctor(); };
        return static_cast<Item*>(
            ref_acquire(Item(key), TempDelegate<void, void*>(initialize), failure_cooldown));
    }
};
