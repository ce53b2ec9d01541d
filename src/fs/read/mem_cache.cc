/*
 * Shares one block store among all open handles of a file. The first get() creates the store,
 * try_expand_blocks() feeds it buffers from the read pool, and release() gives buffers back,
 * taking the store apart with the last handle. The handles share one range lock, and each records
 * the blocks of its latest successful read so that eviction spares them.
 */
#include "src/fs/read/mem_cache.h"

#include <algorithm>

#include "src/common/zelfs_log.h"

namespace ZelFileSystem {

BlockCacheHandle::BlockCacheHandle(BlockCacheStore* store, keltan::RangeLock* range_lock)
    : CacheHandle(store, range_lock) {}

// Reaches into the store, so a handle must be deleted while its store is alive.
BlockCacheHandle::~BlockCacheHandle() {
    static_cast<BlockCacheStore*>(store)->retention().remove_range(this);
}

void BlockCacheHandle::on_read_success(uint64_t offset, uint64_t count) {
    // A count of 0 would make count - 1 wrap around.
    if (count == 0) return;
    auto* s = static_cast<BlockCacheStore*>(store);
    // The clamp keeps the sum from overflowing. With 4096-byte blocks, offset 5000 and count 8192
    // give last byte 13191, hence blocks 1 to 3.
    const uint64_t last_byte = offset + std::min(count - 1, UINT64_MAX - offset);
    s->retention().update_range(this, offset / s->block_size(), last_byte / s->block_size());
}

BlockCache::BlockCache(std::shared_ptr<FixedBlockMemoryPool> block_pool) : block_pool_(std::move(block_pool)) {}

// Every handle must have gone through release() by now.
BlockCache::~BlockCache() {
    RELEASE_ASSERT(ref_cnt_ == 0);
    RELEASE_ASSERT(cache_store_ == nullptr);
}

uint64_t BlockCache::block_size() const {
    return block_pool_->block_size();
}

CacheHandle* BlockCache::get(std::string_view, std::string_view, uint64_t) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!cache_store_) cache_store_ = new BlockCacheStore(block_pool_->block_size());
    ++ref_cnt_;
    return new BlockCacheHandle(cache_store_, &range_lock_);
}

uint64_t BlockCache::capacity() {
    std::lock_guard<std::mutex> guard(mutex_);
    return cache_store_ ? cache_store_->total_blocks() : 0;
}

// Returns the number of buffers really added. The mutex is held from the count to the add, so two
// callers cannot both use the same room below max_total. A handle must be open, since the store is
// asserted.
uint64_t BlockCache::try_expand_blocks(uint64_t count, uint64_t max_total, bool force) {
    RELEASE_ASSERT(block_pool_ != nullptr);
    std::lock_guard<std::mutex> guard(mutex_);
    RELEASE_ASSERT(cache_store_ != nullptr);
    const uint64_t total = cache_store_->total_blocks();
    // Also keeps the subtraction below from wrapping. With 6 blocks, a limit of 8 and a count of
    // 4, 2 are requested.
    if (total >= max_total) return 0;
    const std::vector<void*> buffers = block_pool_->try_allocate(std::min(count, max_total - total), force);
    cache_store_->add_free_buffers(buffers);
    return buffers.size();
}

void BlockCache::release(CacheHandle* handle, uint64_t count) {
    RELEASE_ASSERT(block_pool_ != nullptr);
    // Done before the count drops: this handle's reference still keeps the store alive for its
    // destructor.
    delete handle;  // takes its retention range out
    std::vector<void*> buffers;
    std::vector<BlockInfo*> records;
    BlockCacheStore* last_store = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        RELEASE_ASSERT(ref_cnt_ > 0);
        RELEASE_ASSERT(cache_store_ != nullptr);
        if (--ref_cnt_ == 0) {
            // Once detached, the store is out of reach of get(), which would make a new one, so it
            // can be drained without the mutex.
            std::swap(last_store, cache_store_);
        } else {
            // One block stays for the remaining readers.
            const uint64_t total = cache_store_->total_blocks();
            // With 5 blocks and a count of 10, 4 go; an empty store is handled apart because total
            // - 1 would wrap.
            const uint64_t k = total == 0 ? 0 : std::min(count, total - 1);
            if (k > 0) cache_store_->shrink(k, buffers, records);
        }
    }
    if (last_store) {
        last_store->drain(buffers, records);
        delete last_store;
    }
    for (BlockInfo* record : records) delete record;
    if (!buffers.empty()) block_pool_->deallocate(buffers);
}

}  // namespace ZelFileSystem
