#pragma once
// A hash set of keyed items, each of which expires a fixed lifespan after it
// was last refreshed. Items are kept on a list in the order of their last
// refresh, which is also the order of their expiry, so a sweep only looks at
// the head of the list. A runtime timer sweeps periodically; refreshes sweep
// too, so that expired items also go between ticks.
//
// The container's timer runs on a thread of the vCPU that built the
// container, which must also destroy it. Items are deleted outside the lock,
// so their destructors may block.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>

#include "keltan/common/object.h"
#include "keltan/common/ring_link.h"
#include "keltan/thread/spinlock.h"
#include "keltan/thread/timer.h"

class ExpireContainerBase : public Object {
public:
    // One entry; its place on the expiry list is the RingLink.
    class Item : public RingLink {
    public:
        Item() = default;
        virtual ~Item() = default;

        virtual size_t key_hash() const = 0;
        virtual bool key_equal(const Item* other) const = 0;
        // A new heap item with the same key, to be stored in place of a key
        // that was only looked up.
        virtual Item* construct() const = 0;

        uint64_t expiry = 0;  // microseconds of keltan::now
    };

    template <typename Base, typename K>
    class KeyedItem;

    // Items live `lifespan` microseconds after their last refresh; the sweep
    // runs every `timer_cycle` microseconds, at least every millisecond.
    ExpireContainerBase(uint64_t lifespan, uint64_t timer_cycle);
    // Deletes every item, then stops the sweep and joins its thread.
    ~ExpireContainerBase() override;
    ExpireContainerBase(const ExpireContainerBase&) = delete;
    ExpireContainerBase& operator=(const ExpireContainerBase&) = delete;

    // Adds `item` unless its key is present: the stored item, and whether it
    // is `item` (which the container then owns; otherwise the caller keeps it).
    std::pair<Item*, bool> insert(Item* item);
    Item* find(const Item& key);
    // Restarts the lifespan of `key`'s item; false when it is absent and not
    // to be inserted.
    bool keep_alive(const Item& key, bool insert_if_missing);
    // Deletes the items whose lifespan has passed; returns 0 so that the
    // timer keeps its period.
    uint64_t expire();
    // Deletes every item.
    void clear();

protected:
    // The helpers below run with lock_ held.
    Item* find_locked(const Item& key);
    void erase_locked(Item* item) { set_.erase(item); }
    // Inserts a heap copy of `key` and returns it.
    Item* insert_copy_locked(const Item& key);
    // Moves `item` to the tail of the expiry list with a new lifespan.
    void refresh_locked(Item* item);

    keltan::spinlock lock_;

private:
    struct KeyHash {
        size_t operator()(const Item* item) const { return item->key_hash(); }
    };
    struct KeyEqual {
        bool operator()(const Item* a, const Item* b) const { return a->key_equal(b); }
    };

    RingLink expiry_list_;  // oldest refresh first
    const uint64_t lifespan_;
    std::unordered_set<Item*, KeyHash, KeyEqual> set_;
    // Last, so that it is built after and stopped before everything it sweeps.
    keltan::Timer timer_;
};

// An item with a key of type K; Base is ExpireContainerBase::Item or a class
// derived from it.
template <typename Base, typename K>
class ExpireContainerBase::KeyedItem : public Base {
public:
    explicit KeyedItem(const K& key) : key_(key) {}

    size_t key_hash() const override { return std::hash<K>()(key_); }
    bool key_equal(const Item* other) const override {
        return key_ == static_cast<const KeyedItem*>(other)->key_;
    }
    Item* construct() const override { return new KeyedItem(key_); }

    const K& key() const { return key_; }

private:
    K key_;
};
