#include "keltan/common/range_lock.h"

#include <cerrno>
#include <vector>

namespace keltan {

RangeLock::RangeMap::node_type RangeLock::make_node(uint64_t offset, uint64_t end) {
    RangeMap one;
    one.try_emplace(end, offset, end - offset);
    return one.extract(one.begin());
}

RangeLock::Range* RangeLock::insert_or_find_conflict(RangeMap::node_type& node, LockHandle** handle) {
    const uint64_t offset = node.mapped().offset, end = node.key();
    auto it = ranges_.upper_bound(offset);
    if (it != ranges_.end() && it->second.offset < end) return &it->second;
    Range* held = &ranges_.insert(it, std::move(node))->second;
    if (handle) *handle = held;
    return nullptr;
}

int RangeLock::lock_range(uint64_t offset, uint64_t length, LockHandle** handle, bool wait_once) {
    const uint64_t end = saturated_end(offset, length);
    if (end == offset) {
        if (handle) *handle = nullptr;
        return 0;
    }
    // Declared before the guard: a node left unused is freed after the unlock.
    RangeMap::node_type node = make_node(offset, end);
    locker<spinlock> guard(lock_);
    for (;;) {
        Range* conflict = insert_or_find_conflict(node, handle);
        if (!conflict) return 0;
        // An interrupted wait searches again like a normal wake-up.
        conflict->waiters.wait(&lock_);
        if (wait_once) {
            errno = EBUSY;
            return -1;
        }
    }
}

int RangeLock::lock(uint64_t offset, uint64_t length, LockHandle** handle) {
    return lock_range(offset, length, handle, false);
}

int RangeLock::lock_or_wait_once(uint64_t offset, uint64_t length, LockHandle** handle) {
    return lock_range(offset, length, handle, true);
}

RangeLock::RangeMap::node_type RangeLock::take_out(RangeMap::iterator it) {
    condition_variable& waiters = it->second.waiters;
    waiters.resume_all();
    // A waiter interrupted from elsewhere leaves the queue under the queue's
    // own lock; let that finish before the queue is freed.
    waiters.lock.lock();
    waiters.lock.unlock();
    return ranges_.extract(it);
}

void RangeLock::unlock(LockHandle* handle) {
    if (!handle) return;
    // Declared before the guard: freed after the unlock.
    RangeMap::node_type gone;
    locker<spinlock> guard(lock_);
    auto it = ranges_.find(handle->end());
    if (it != ranges_.end() && &it->second == handle) gone = take_out(it);
}

void RangeLock::unlock(uint64_t offset, uint64_t length) {
    const uint64_t end = saturated_end(offset, length);
    // Declared before the guard: freed after the unlock. A call usually takes
    // out one range; any further ones are rare.
    RangeMap::node_type gone;
    std::vector<RangeMap::node_type> more_gone;
    locker<spinlock> guard(lock_);
    for (auto it = ranges_.upper_bound(offset); it != ranges_.end() && it->second.offset < end;) {
        if (it->second.offset >= offset && it->first <= end) {
            auto next = std::next(it);
            RangeMap::node_type node = take_out(it);
            if (gone) {
                more_gone.push_back(std::move(node));
            } else {
                gone = std::move(node);
            }
            it = next;
        } else {
            ++it;
        }
    }
}

size_t RangeLock::size() {
    locker<spinlock> guard(lock_);
    return ranges_.size();
}

}  // namespace keltan
