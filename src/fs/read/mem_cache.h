#pragma once
// The memory block cache of one file: fixed-size blocks from the read pool,
// found by block index, each guarded by a lock word that never waits, with
// the block's valid sub-range and the generation it was written in. Blocks
// are recycled inside the file's store, sparing the ranges that open readers
// are about to read.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "keltan/common/range_lock.h"
#include "keltan/thread/spinlock.h"
#include "src/fs/read/cache.h"
#include "src/fs/read/mem_pool.h"

namespace ZelFileSystem {

class BlockCacheStore;

// 0 free, n > 0 held by n readers, -1 held by one writer. Taken only under
// the block table's lock; given back without it.
struct BlockLock {
    std::atomic<int32_t> word{0};

    bool is_locked() const { return word.load(std::memory_order_relaxed) != 0; }
    // False while a writer holds it.
    bool try_read_lock();
    // False while anybody holds it.
    bool try_write_lock();
    void read_unlock() { word.fetch_sub(1, std::memory_order_release); }
    void write_unlock() { word.store(0, std::memory_order_release); }
};

struct BlockInfo {
    explicit BlockInfo(void* buffer) : buffer(buffer) {}

    void* buffer;
    BlockLock lock;
    uint32_t valid_offset = 0;
    uint32_t valid_length = 0;
    uint64_t generation = 0;  // of the store when the block was last write-locked
};

enum class BlockLockType { READ = 0, WRITE = 1 };

class BlockCacheHandle : public CacheHandle {
public:
    BlockCacheHandle(BlockCacheStore* store, keltan::RangeLock* range_lock);
    ~BlockCacheHandle() override;

    // Keeps the blocks of the range from eviction while other blocks can go.
    void on_read_success(uint64_t offset, uint64_t count) override;

    int64_t retention_index = -1;  // position of the handle's range, -1 for none
};

class BlockCacheStore : public ICacheStore {
public:
    // Buffers the store owns that hold no block.
    class BlockPool {
    public:
        void add(const std::vector<void*>& buffers);
        // The most recently added buffer, or null when there is none.
        void* take_last();
        // Moves up to n buffers, the latest first, into `out`.
        void take(uint64_t n, std::vector<void*>& out);
        uint64_t size();

    private:
        keltan::spinlock lock_;
        std::vector<void*> buffers_;
    };

    // The blocks the readers are about to read: one inclusive range of block
    // indexes per handle.
    class RetentionManager {
    public:
        struct Range {
            uint64_t start;
            uint64_t end;
            BlockCacheHandle* handle;
        };
        struct Bounds {
            uint64_t ranges;
            uint64_t lowest_start;  // UINT64_MAX without ranges
            uint64_t highest_end;   // 0 without ranges
        };
        struct Coverage {
            uint64_t end;
            bool covered;
        };

        void update_range(BlockCacheHandle* handle, uint64_t first, uint64_t last);
        void remove_range(BlockCacheHandle* handle);
        Bounds bounds();
        // The end of the run of adjacent or overlapping ranges that contains
        // block i, if any does.
        Coverage get_max_covered_end(uint64_t i);

    private:
        // Orders the ranges by start, which makes later queries cheap;
        // returns the nanoseconds it took.
        int64_t sort_ranges_lock_held();

        keltan::spinlock lock_;
        std::vector<Range> ranges_;
    };

    // The block table.
    class MetaStore {
    public:
        explicit MetaStore(BlockCacheStore* owner) : owner_(owner) {}
        ~MetaStore();

        // Takes the block of `index` for reading or writing: 0, -ENOENT
        // (absent or stale, for reading), or -EAGAIN (held). A write lock
        // makes an absent block with `make_block` or by eviction, else fails
        // with -ENOSPC.
        int get_and_lock_block(uint64_t index, BlockInfo** out, BlockLockType type);
        // Drops one read hold of a block.
        void read_unlock_block(uint64_t index);
        // Ends the write holds on [first, last]; `discard` forgets their data.
        void write_unlock_blocks(uint64_t first, uint64_t last, bool discard);
        void bump_generation();
        uint64_t size();
        // Evicts up to n unlocked blocks into `out`.
        void evict(uint64_t n, std::vector<BlockInfo*>& out);
        // Takes every block out; none may be held.
        void drain(std::vector<BlockInfo*>& out);

    private:
        // Removes one unlocked block from the table: 0 or -ENOSPC.
        int evict_one_lock_held(BlockInfo** out);
        // Removes a block from the table into *out; returns 0.
        int take_lock_held(std::map<uint64_t, BlockInfo*>::iterator it, BlockInfo** out);

        BlockCacheStore* owner_;
        std::map<uint64_t, BlockInfo*> data_;
        keltan::spinlock lock_;
        uint64_t generation_ = 1;
    };

    explicit BlockCacheStore(uint64_t block_size);
    ~BlockCacheStore() override;

    ssize_t pread(void* buf, uint64_t offset, uint64_t count) override;
    ssize_t pin(uint64_t offset, uint64_t count, PinnedRange* out) override;
    void unpin(uint64_t offset, uint64_t count) override;
    std::pair<uint64_t, uint64_t> query_refill_range(uint64_t offset, uint64_t count) override;
    void drop(std::string_view path, std::string_view etag, uint64_t size) override;
    int acquire_write_buffer(RangeBuffer& rb) override;
    void release_write_buffer(RangeBuffer& rb, bool discard) override;

    uint64_t block_size() const { return block_size_; }
    // Blocks in the table and free buffers.
    uint64_t total_blocks();
    RetentionManager& retention() { return retention_; }

    // Called by the cache under its mutex.
    void add_free_buffers(const std::vector<void*>& buffers) { free_blocks_.add(buffers); }
    // Takes up to n buffers out of the store, free ones first, then evicted
    // blocks; their records go to `records`.
    void shrink(uint64_t n, std::vector<void*>& buffers, std::vector<BlockInfo*>& records);
    // Takes every buffer out of the store; no block may be held.
    void drain(std::vector<void*>& buffers, std::vector<BlockInfo*>& records);

private:
    friend class MetaStore;

    // Wraps the latest free buffer in a new record: 0 or -ENOSPC.
    int alloc_block(BlockInfo** out);

    BlockPool free_blocks_;
    MetaStore* meta_;
    RetentionManager retention_;
    const uint64_t block_size_;
};

class BlockCache : public ICache {
public:
    explicit BlockCache(std::shared_ptr<FixedBlockMemoryPool> block_pool);
    ~BlockCache() override;

    uint64_t block_size() const override;
    bool in_memory() const override { return true; }
    // Never null; the arguments are not needed.
    CacheHandle* get(std::string_view path, std::string_view etag, uint64_t size) override;
    uint64_t capacity() override;
    uint64_t try_expand_blocks(uint64_t count, uint64_t max_total, bool force) override;
    // Gives back up to `count` blocks but keeps one while handles remain; the
    // last handle takes the store with it.
    void release(CacheHandle* handle, uint64_t count) override;

private:
    keltan::RangeLock range_lock_;
    std::mutex mutex_;  // guards cache_store_ and ref_cnt_; serialises growing and shrinking
    BlockCacheStore* cache_store_ = nullptr;
    uint64_t ref_cnt_ = 0;
    std::shared_ptr<FixedBlockMemoryPool> block_pool_;
};

}  // namespace ZelFileSystem
