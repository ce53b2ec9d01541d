#pragma once
// A pool of page-aligned buffers of one size. It counts the buffers that are
// out and holds back callers that do not force their request once a soft limit
// is reached; given-back buffers wait on a bounded free list for reuse, and a
// purge thread (when an interval is set) returns the idle ones to the C
// library once per interval.
//
// The pool does not track which buffers are out: a buffer given back is
// trusted to be one of its own, and buffers still out at destruction are not
// freed.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "keltan/thread/spinlock.h"

namespace ZelFileSystem {

class FixedBlockMemoryPool {
public:
    // `max_blocks` UINT64_MAX means no limit; `purge_interval_ms` 0 starts no
    // purge thread.
    FixedBlockMemoryPool(uint64_t block_size, uint64_t max_blocks, uint64_t max_free_blocks,
                         uint64_t purge_interval_ms);
    FixedBlockMemoryPool(const FixedBlockMemoryPool&) = delete;
    FixedBlockMemoryPool& operator=(const FixedBlockMemoryPool&) = delete;
    // Stops the purge thread at once and frees the idle buffers.
    ~FixedBlockMemoryPool();

    // Up to `count` buffers; fewer (maybe none) once the limit is reached,
    // unless `force` is set.
    std::vector<void*> try_allocate(uint64_t count, bool force);
    // Exactly `count` buffers, whatever the limit.
    std::vector<void*> allocate(uint64_t count);
    void deallocate(std::span<void* const> buffers);

    uint64_t block_size() const { return block_size_; }
    // Buffers out.
    uint64_t used_blocks();
    // Idle buffers waiting for reuse.
    uint64_t free_blocks();
    // Buffers out per allowed buffer (above 1.0 after forced requests); 0.0
    // when the pool has no limit.
    double get_usage_ratio();

private:
    void* expand_one();
    void purge_loop();
    // Frees as many idle buffers as the free list holds now, unlinking a few at
    // a time so that allocators wait for no more than a short hold.
    void purge_idle();

    const uint64_t block_size_;
    const uint64_t max_blocks_;
    const uint64_t max_free_blocks_;
    const uint64_t purge_interval_ms_;

    keltan::spinlock lock_;  // guards free_list_ and used_
    std::vector<void*> free_list_;
    uint64_t used_ = 0;

    std::mutex purge_mutex_;  // guards stop_
    bool stop_ = false;
    std::condition_variable purge_cond_;
    std::thread purge_thread_;
};

}  // namespace ZelFileSystem
