// Retention ranges of the memory block cache: which blocks each reader reads
// next, and how far a run of such ranges reaches.

#include <algorithm>
#include <chrono>

#include "src/common/zelfs_log.h"
#include "src/fs/read/mem_cache.h"

namespace ZelFileSystem {

using RetentionManager = BlockCacheStore::RetentionManager;

// The first call for a handle appends a range and stores its position in the handle; later calls
// overwrite that slot. The value -1 means that the handle has no range. Range and handle point at
// each other, so a move of either can be followed.
void RetentionManager::update_range(BlockCacheHandle* handle, uint64_t first, uint64_t last) {
    keltan::locker<keltan::spinlock> guard(lock_);
    if (handle->retention_index == -1) {
        handle->retention_index = static_cast<int64_t>(ranges_.size());
        ranges_.push_back({first, last, handle});
        return;
    }
    RELEASE_ASSERT(handle->retention_index >= 0 && static_cast<uint64_t>(handle->retention_index) < ranges_.size());
    ranges_[handle->retention_index] = {first, last, handle};
}

// Fills the hole with the last range, so nothing else shifts. With A, B, C and A removed, C goes
// to slot 0, its handle's index becomes 0, and the tail is popped.
void RetentionManager::remove_range(BlockCacheHandle* handle) {
    keltan::locker<keltan::spinlock> guard(lock_);  // a sort elsewhere moves the index
    if (handle->retention_index == -1) return;
    RELEASE_ASSERT(!ranges_.empty());
    RELEASE_ASSERT(handle->retention_index >= 0 && static_cast<uint64_t>(handle->retention_index) < ranges_.size());
    Range& slot = ranges_[handle->retention_index];
    slot = ranges_.back();
    slot.handle->retention_index = handle->retention_index;
    ranges_.pop_back();
    // Has to come last: if this handle owned the last slot, the index written above was its own.
    handle->retention_index = -1;
}

// Without ranges the result is count 0, start UINT64_MAX and end 0, a start above its end.
RetentionManager::Bounds RetentionManager::bounds() {
    keltan::locker<keltan::spinlock> guard(lock_);
    Bounds b{ranges_.size(), UINT64_MAX, 0};
    for (const Range& r : ranges_) {
        b.lowest_start = std::min(b.lowest_start, r.start);
        b.highest_end = std::max(b.highest_end, r.end);
    }
    return b;
}

// Ends are inclusive, so touching ranges join. For i = 5 and {11,20}, {0,10}, the first pass
// reaches 10, the second 20, and the third stops the loop. The + 1 cannot wrap, since r.end >
// c.end is tested first.
RetentionManager::Coverage RetentionManager::get_max_covered_end(uint64_t i) {
    keltan::locker<keltan::spinlock> guard(lock_);
    Coverage c{0, false};
    if (ranges_.empty()) return c;
    // The ranges are in no particular order, so a run is grown pass by pass
    // until a pass adds nothing.
    uint64_t steps = 0;
    for (bool changed = true; changed;) {
        changed = false;
        for (const Range& r : ranges_) {
            if (!c.covered) {
                if (r.start <= i && i <= r.end) {
                    c = {r.end, true};
                    changed = true;
                }
            } else if (r.end > c.end && r.start <= c.end + 1) {
                c.end = r.end;
                changed = true;
            }
        }
        steps += ranges_.size();
    }
    const uint64_t n = ranges_.size();
    // Sorted ranges need at most two passes, which stays below this threshold, so only a badly
    // ordered list is sorted.
    if (steps >= std::max<uint64_t>(256, n * n / 4)) {
        const int64_t cost_ns = sort_ranges_lock_held();
        guard.unlock();  // no output under a spin lock
        ZLOG_DEBUG("[`] Sorted retention ranges due to high scan steps (`), cost ` ns", this, steps, cost_ns);
    }
    return c;
}

// The caller must hold lock_, as the ranges and the indexes in their handles have to change
// together.
int64_t RetentionManager::sort_ranges_lock_held() {
    const auto start = std::chrono::steady_clock::now();
    std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
    for (size_t k = 0; k < ranges_.size(); ++k) ranges_[k].handle->retention_index = static_cast<int64_t>(k);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace ZelFileSystem
