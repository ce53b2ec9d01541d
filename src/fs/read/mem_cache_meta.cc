// The block table of the memory block cache: lookup, lock words,
// generations and the eviction order.

#include <cerrno>

#include "src/common/zelfs_log.h"
#include "src/fs/read/mem_cache.h"

namespace ZelFileSystem {

using MetaStore = BlockCacheStore::MetaStore;

// Retries only when another thread changed the word or the weak exchange failed spuriously; a
// failed exchange reloads v, so a writer that got in is noticed. Acquire pairs with the release in
// write_unlock(), making the writer's data visible.
bool BlockLock::try_read_lock() {
    int32_t v = word.load(std::memory_order_relaxed);
    do {
        if (v < 0) return false;
    } while (!word.compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed));
    return true;
}

// The strong form is used because there is no loop: a spurious failure would report a free block
// as held.
bool BlockLock::try_write_lock() {
    int32_t free = 0;
    return word.compare_exchange_strong(free, -1, std::memory_order_acquire, std::memory_order_relaxed);
}

// Frees the records only, not the buffers they point to; after drain() the table is empty and
// nothing is left to do.
MetaStore::~MetaStore() {
    for (auto& it : data_) delete it.second;
}

int MetaStore::get_and_lock_block(uint64_t index, BlockInfo** out, BlockLockType type) {
    keltan::locker<keltan::spinlock> guard(lock_);
    auto it = data_.find(index);
    if (it != data_.end()) {
        BlockInfo* block = *out = it->second;
        if (type == BlockLockType::READ) {
            // A block from before the last bump counts as absent. One stamped 1 while generation_
            // is 2 gives -ENOENT until a writer takes it and stamps it 2.
            if (block->generation < generation_) return -ENOENT;
            return block->lock.try_read_lock() ? 0 : -EAGAIN;
        }
        if (!block->lock.try_write_lock()) return -EAGAIN;
        block->generation = generation_;
        return 0;
    }
    if (type == BlockLockType::READ) return -ENOENT;
    // A free buffer is preferred, so that cached data is evicted only when the store has none
    // left.
    if (owner_->alloc_block(out) != 0 && evict_one_lock_held(out) != 0) return -ENOSPC;
    BlockInfo* block = *out;
    // Cannot fail: the record is new or was evicted unlocked, and locks are taken only under the
    // table lock held here.
    if (!block->lock.try_write_lock()) {
        ZLOG_ERROR("block lock failed");
        RELEASE_ASSERT(false);
    }
    block->generation = generation_;
    data_.emplace(index, block);
    return 0;
}

// The block must still be in the table; eviction passes over locked blocks, so a read hold keeps
// it there.
void MetaStore::read_unlock_block(uint64_t index) {
    keltan::locker<keltan::spinlock> guard(lock_);
    auto it = data_.find(index);
    RELEASE_ASSERT(it != data_.end());
    RELEASE_ASSERT(it->second->lock.is_locked());
    it->second->lock.read_unlock();
}

// Both ends are included, and every index between them must be present and locked.
void MetaStore::write_unlock_blocks(uint64_t first, uint64_t last, bool discard) {
    keltan::locker<keltan::spinlock> guard(lock_);
    for (uint64_t index = first; index <= last; ++index) {
        auto it = data_.find(index);
        RELEASE_ASSERT(it != data_.end());
        RELEASE_ASSERT(it->second->lock.is_locked());
        // Cleared before the unlock, so that no reader can lock the block and find the discarded
        // range still valid.
        if (discard) it->second->valid_length = 0;
        it->second->lock.write_unlock();
    }
}

// Makes all present blocks stale at once without visiting them; they keep their buffers until
// rewritten or evicted. A block being written during the bump ends up stale too, as it was stamped
// when locked.
void MetaStore::bump_generation() {
    keltan::locker<keltan::spinlock> guard(lock_);
    ++generation_;
}

uint64_t MetaStore::size() {
    keltan::locker<keltan::spinlock> guard(lock_);
    return data_.size();
}

void MetaStore::evict(uint64_t n, std::vector<BlockInfo*>& out) {
    keltan::locker<keltan::spinlock> guard(lock_);
    // Stops early when every remaining block is locked, so fewer than n may come out.
    for (BlockInfo* block; n > 0 && evict_one_lock_held(&block) == 0; --n) out.push_back(block);
}

void MetaStore::drain(std::vector<BlockInfo*>& out) {
    keltan::locker<keltan::spinlock> guard(lock_);
    for (auto& it : data_) {
        RELEASE_ASSERT(!it.second->lock.is_locked());
        out.push_back(it.second);
    }
    // The records now belong to the caller; left in the table, they would be deleted a second time
    // by the destructor.
    data_.clear();
}

int MetaStore::take_lock_held(std::map<uint64_t, BlockInfo*>::iterator it, BlockInfo** out) {
    *out = it->second;
    // Erasing invalidates the iterator, so the record is read out first.
    data_.erase(it);
    return 0;
}

// Blocks before every reader's range go first, then those after every range
// (highest first), then those in gaps between ranges, and a block inside a
// reader's range only as a last resort.
int MetaStore::evict_one_lock_held(BlockInfo** out) {
    RetentionManager& retention = owner_->retention();
    // Without ranges both limits are 0: the first pass is skipped, the second covers every block
    // above 0, and block 0 is left for the third.
    const RetentionManager::Bounds b = retention.bounds();
    const uint64_t lo = b.ranges ? b.lowest_start : 0;
    const uint64_t hi = b.highest_end;
    if (b.ranges) {
        auto it = data_.begin();
        for (; it != data_.end() && it->first < lo; ++it) {
            if (!it->second->lock.is_locked()) return take_lock_held(it, out);
        }
        // Every block lies below the ranges and is locked, or the table is empty.
        if (it == data_.end()) return -ENOSPC;
    }
    for (auto it = data_.rbegin(); it != data_.rend() && it->first > hi; ++it) {
        // A reverse iterator's base() is one element further on, so prev() gives the element it
        // refers to, in the form erase needs.
        if (!it->second->lock.is_locked()) return take_lock_held(std::prev(it.base()), out);
    }
    // The middle: [lo, hi], or block 0 alone without ranges.
    auto last_resort = data_.end();
    for (auto it = data_.lower_bound(lo); it != data_.end() && it->first <= hi;) {
        if (it->second->lock.is_locked()) {
            ++it;
            continue;
        }
        // With ranges [4,6] and [10,12] and unlocked blocks 5, 8 and 11, block 5 is covered up to
        // 6 and kept as last resort, the search jumps to 8, and 8 is taken as it lies in a gap.
        // Without 8, block 5 would go.
        const RetentionManager::Coverage c = retention.get_max_covered_end(it->first);
        if (!c.covered) return take_lock_held(it, out);
        if (last_resort == data_.end()) last_resort = it;
        it = data_.upper_bound(c.end);
    }
    if (last_resort == data_.end()) return -ENOSPC;
    // Still unlocked, since nobody can lock a block while the table lock is held.
    return take_lock_held(last_resort, out);
}

}  // namespace ZelFileSystem
