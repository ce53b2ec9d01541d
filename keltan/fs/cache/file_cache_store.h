#pragma once
// The cache store of the file cache pool: the cached bytes of one object live
// in one sparse media file at the object's own offsets. Which ranges are
// filled comes from the file's extents (FIEMAP), or, where the media file
// system cannot tell them reliably, from a map the store keeps: rebuilt from
// the file's data and holes when the store is built, extended by writes and
// cut by evictions.

#include <cstdint>
#include <map>
#include <utility>

#include "keltan/common/range_lock.h"
#include "keltan/fs/cache/cache_store.h"
#include "keltan/fs/cache/evict_lock.h"
#include "keltan/fs/cache/file_cache_pool.h"
#include "keltan/thread/spinlock.h"

namespace keltan::fs {

class FileCacheStore : public ICacheStore {
public:
    // Owns `media`; counted open in `lru_entry` until destroyed.
    FileCacheStore(ICachePool* pool, IFile* media, uint64_t refill_unit, FileCachePool::LruIter lru_entry);
    ~FileCacheStore() override;

    int set_quota(size_t quota) override;
    int stat(CacheStat* stat) override;
    int evict(off_t offset, size_t count, int flags) override;
    std::pair<off_t, size_t> queryRefillRange(off_t offset, size_t count) override;
    int fstat(struct stat* buf) override;
    try_preadv_result try_preadv2(const struct iovec* iov, int iovcnt, off_t offset, int flags) override;
    ssize_t do_preadv2(const struct iovec* iov, int iovcnt, off_t offset, int flags) override;
    ssize_t do_pwritev2(const struct iovec* iov, int iovcnt, off_t offset, int flags) override;

    std::pair<off_t, size_t> queryRefillRangeByMap(off_t offset, size_t count);
    void addFilledRange(off_t offset, size_t count);
    // count all ones: to the end.
    void removeFilledRange(off_t offset, size_t count);
    void rebuildFilledRanges();
    ssize_t do_pwritev(const struct iovec* iov, int iovcnt, off_t offset);
    bool cacheIsFull() { return file_pool_->isFull(); }

    // Taken exclusively by the pool while it truncates the file of an open store.
    EvictLock evict_lock_;

private:
    std::pair<off_t, size_t> queryRefillRangeByFiemap(off_t offset, size_t count);
    // Widens [lo, hi) to whole refill units.
    std::pair<off_t, size_t> refill_span(uint64_t lo, uint64_t hi) const;

    FileCachePool* file_pool_;
    IFile* media_file_;
    uint64_t refill_unit_;
    FileCachePool::LruIter lru_entry_;
    RangeLock media_lock_;
    bool use_fiemap_;
    std::map<int64_t, int64_t> filled_ranges_;  // start -> end, disjoint and not touching
    keltan::spinlock filled_lock_;
};

}  // namespace keltan::fs
