/*
 * Hands out aligned buffers and takes them back, reusing the most recently returned first.
 * Allocation settles its count under the spin lock, pops idle buffers there and creates the others
 * after unlocking. Each pop may lower a low-water mark, and the purge pass frees that many buffers
 * from the opposite end of the list. The mutex and condition variable serve only to stop the purge
 * thread.
 */
#include "src/fs/read/mem_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "keltan/thread/signal.h"
#include "src/common/zelfs_log.h"

namespace ZelFileSystem {

namespace {
constexpr size_t BUFFER_ALIGNMENT = 4096;
// Pointers unlinked from the free list per lock hold while purging.
constexpr size_t PURGE_BATCH = 32;
}  // namespace

FixedBlockMemoryPool::FixedBlockMemoryPool(uint64_t block_size, uint64_t max_blocks, uint64_t max_free_blocks,
                                           uint64_t purge_interval_ms, bool map_new_blocks)
    : block_size_(block_size),
      max_blocks_(max_blocks),
      max_free_blocks_(max_free_blocks),
      purge_interval_ms_(purge_interval_ms),
      map_new_blocks_(map_new_blocks) {
    // The list never grows past this size, so a push under the spin lock does not have to
    // reallocate.
    free_list_.reserve(max_free_blocks_);
    if (purge_interval_ms_ != 0) purge_thread_ = std::thread([this] { purge_loop(); });
}

// The flag is set under the mutex so that the thread cannot miss it between its test and its
// sleep. The join comes before the frees, because a running pass uses the list too.
FixedBlockMemoryPool::~FixedBlockMemoryPool() {
    if (purge_thread_.joinable()) {
        {
            std::lock_guard<std::mutex> guard(purge_mutex_);
            stop_ = true;
            purge_cond_.notify_all();
        }
        purge_thread_.join();
    }
    for (void* buffer : free_list_) free(buffer);
}

void* FixedBlockMemoryPool::expand_one() {
    void* buffer = nullptr;
    int r = posix_memalign(&buffer, BUFFER_ALIGNMENT, block_size_);
    RELEASE_ASSERT(r == 0);
    // Best effort: a buffer left unmapped is faulted in as it is written.
    if (map_new_blocks_) madvise(buffer, block_size_, MADV_POPULATE_WRITE);
    return buffer;
}

// Buffers still to be made are counted in used_ at once, so parallel callers cannot pass the limit
// together. With a limit of 10, 8 out and count 5, an unforced call gets 2.
std::vector<void*> FixedBlockMemoryPool::try_allocate(uint64_t count, bool force) {
    const uint64_t limit = force ? UINT64_MAX : max_blocks_;
    std::vector<void*> out;
    out.reserve(count);
    uint64_t fresh = 0;
    {
        keltan::locker<keltan::spinlock> guard(lock_);
        for (uint64_t i = 0; i < count && used_ < limit; ++i) {
            ++used_;
            if (free_list_.empty()) {
                ++fresh;
                continue;
            }
            out.push_back(free_list_.back());
            free_list_.pop_back();
            untouched_ = std::min(untouched_, free_list_.size());
        }
    }
    // New buffers are made outside the lock: mapping one takes a while.
    for (; fresh > 0; --fresh) out.push_back(expand_one());
    return out;
}

std::vector<void*> FixedBlockMemoryPool::allocate(uint64_t count) {
    return try_allocate(count, true);
}

// Give each buffer back once: used_ is unsigned and drops by the full number, whether a buffer is
// kept or freed.
void FixedBlockMemoryPool::deallocate(std::span<void* const> buffers) {
    size_t kept = 0;
    {
        keltan::locker<keltan::spinlock> guard(lock_);
        for (; kept < buffers.size() && free_list_.size() < max_free_blocks_; ++kept) {
            free_list_.push_back(buffers[kept]);
        }
        used_ -= buffers.size();
    }
    for (size_t i = kept; i < buffers.size(); ++i) free(buffers[i]);
}

uint64_t FixedBlockMemoryPool::used_blocks() {
    keltan::locker<keltan::spinlock> guard(lock_);
    return used_;
}

uint64_t FixedBlockMemoryPool::free_blocks() {
    keltan::locker<keltan::spinlock> guard(lock_);
    return free_list_.size();
}

double FixedBlockMemoryPool::get_usage_ratio() {
    // Also keeps a limit of 0 from becoming a division by zero.
    if (max_blocks_ == 0 || max_blocks_ == UINT64_MAX) return 0.0;
    return static_cast<double>(used_blocks()) / static_cast<double>(max_blocks_);
}

void FixedBlockMemoryPool::purge_loop() {
    block_all_signal();
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(purge_mutex_);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(purge_interval_ms_);
            // True only when stopping; a timeout falls through to a pass, which runs without the
            // mutex.
            if (purge_cond_.wait_until(guard, deadline, [this] { return stop_; })) return;
        }
        purge_idle();
    }
}

// With 100 idle and a mark of 70, rounds of 32, 32 and 6 are freed and the mark becomes 30. A mark
// of 0 frees nothing and just starts afresh.
void FixedBlockMemoryPool::purge_idle() {
    std::vector<void*> scratch;
    scratch.reserve(PURGE_BATCH);
    for (bool last = false; !last;) {
        {
            keltan::locker<keltan::spinlock> guard(lock_);
            const size_t n = std::min(PURGE_BATCH, untouched_);
            scratch.assign(free_list_.begin(), free_list_.begin() + ptrdiff_t(n));
            free_list_.erase(free_list_.begin(), free_list_.begin() + ptrdiff_t(n));
            untouched_ -= n;
            last = untouched_ == 0;
            if (last) untouched_ = free_list_.size();
        }
        for (void* buffer : scratch) free(buffer);
    }
}

}  // namespace ZelFileSystem
