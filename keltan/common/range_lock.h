#pragma once
// A byte-range lock: holders of disjoint ranges of one file proceed together,
// a holder of an overlapping range waits until the range in its way is gone.
// Range ends saturate at the largest offset, so a range may run to the end of
// the offset space. An empty range overlaps nothing and holds nothing.
//
// Waiting needs a keltan thread; unlocking works from any thread. Nobody may
// wait on the lock when it is destroyed.

#include <cstdint>
#include <map>

#include "keltan/thread/condition_variable.h"
#include "keltan/thread/spinlock.h"

namespace keltan {

class RangeLock {
public:
    struct Range {
        Range(uint64_t offset, uint64_t length) : offset(offset), length(length) {}
        // One past the last byte, saturated.
        uint64_t end() const { return saturated_end(offset, length); }

        uint64_t offset;
        uint64_t length;
        condition_variable waiters;  // woken when the range is taken out
    };
    // What a lock call hands back to its holder; valid until its range is
    // taken out by either unlock.
    using LockHandle = Range;

    RangeLock() = default;
    RangeLock(const RangeLock&) = delete;
    RangeLock& operator=(const RangeLock&) = delete;

    static uint64_t saturated_end(uint64_t offset, uint64_t length) {
        return length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
    }

    // Holds [offset, offset + length), waiting as long as an overlapping range
    // is held. Stores the handle (null for an empty range) when asked; returns 0.
    int lock(uint64_t offset, uint64_t length, LockHandle** handle = nullptr);
    // Holds the range when nothing overlaps it and returns 0. Otherwise waits
    // once for the overlapping range to be taken out and returns -1 with errno
    // EBUSY, holding nothing: the caller decides whether to try again.
    int lock_or_wait_once(uint64_t offset, uint64_t length, LockHandle** handle = nullptr);

    // Takes out the range of a handle (null does nothing).
    void unlock(LockHandle* handle);
    // Takes out every held range lying wholly inside [offset, offset + length).
    void unlock(uint64_t offset, uint64_t length);

    // Number of ranges held.
    size_t size();

private:
    // Ranges keyed by their end: disjoint and non-empty, so the order of ends
    // is the order of positions and the first range ending after an offset
    // is the only one that may contain it.
    using RangeMap = std::map<uint64_t, Range>;

    // A range's node, made before the spinlock is taken: holders on other
    // vCPUs would otherwise spin through the allocation.
    static RangeMap::node_type make_node(uint64_t offset, uint64_t end);
    // Inserts the range held by `node`, or returns the held range in its way.
    // Under `lock_`.
    Range* insert_or_find_conflict(RangeMap::node_type& node, LockHandle** handle);
    // Wakes the waiters of a range and takes it out of the set; the caller
    // frees it once `lock_` is released. Under `lock_`.
    RangeMap::node_type take_out(RangeMap::iterator it);
    int lock_range(uint64_t offset, uint64_t length, LockHandle** handle, bool wait_once);

    spinlock lock_;
    RangeMap ranges_;
};

}  // namespace keltan
