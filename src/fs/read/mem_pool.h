#pragma once
// A pool of page-aligned buffers of one size. It counts the buffers that are
// out and holds back callers that do not force their request once a soft limit
// is reached; given-back buffers wait on a bounded free list for reuse, and a
// purge thread (when an interval is set) returns to the C library, once per
// interval, the buffers that stayed idle for the whole interval. Buffers that
// a steady stream of reads keeps taking and giving back stay mapped, so they
// are reused hot instead of being faulted in afresh. A pool whose buffers are
// filled whole (the read blocks) maps a new buffer's pages in one call rather
// than by a page fault each, which costs several times more on a virtual
// machine.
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
    // purge thread; `map_new_blocks` maps each new buffer's pages as it is made.
    FixedBlockMemoryPool(uint64_t block_size, uint64_t max_blocks, uint64_t max_free_blocks,
                         uint64_t purge_interval_ms, bool map_new_blocks = false);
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
    // The soft limit on buffers out; UINT64_MAX for none.
    uint64_t max_blocks() const { return max_blocks_; }
    // Buffers out.
    uint64_t used_blocks();
    // Idle buffers waiting for reuse.
    uint64_t free_blocks();
    // Buffers out per allowed buffer (above 1.0 after forced requests); 0.0
    // when the pool has no limit.
    double get_usage_ratio();
    // One pass of the purge thread: frees the buffers that nobody took since
    // the previous pass, unlinking a few at a time so that allocators wait for
    // no more than a short hold. What is left idle starts its interval now.
    void purge_idle();

private:
    void* expand_one();
    void purge_loop();

    const uint64_t block_size_;
    const uint64_t max_blocks_;
    const uint64_t max_free_blocks_;
    const uint64_t purge_interval_ms_;
    const bool map_new_blocks_;

    keltan::spinlock lock_;  // guards free_list_, untouched_ and used_
    // Last in, first out: the list's bottom holds the buffers idle longest.
    std::vector<void*> free_list_;
    // The buffers at the bottom of the free list that nobody took since the
    // last purge pass: the shortest the list has been since then.
    size_t untouched_ = 0;
    uint64_t used_ = 0;

    std::mutex purge_mutex_;  // guards stop_
    bool stop_ = false;
    std::condition_variable purge_cond_;
    std::thread purge_thread_;
};

}  // namespace ZelFileSystem
