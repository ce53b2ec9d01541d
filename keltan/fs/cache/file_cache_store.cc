/*
 * Serves reads, writes and evictions of one cached object from its sparse media file and tells
 * which part of a range still has to be fetched. A query trims the filled head and tail off the
 * range, using the file's extents or the map, and widens the rest to refill units. try_preadv2 and
 * do_pwritev hold evict_lock_ shared against truncation by the pool, while queries and media
 * writes also lock their byte range. A write updates the map, the LRU order and the space count,
 * and may start an eviction pass once its locks are released.
 */
#include "keltan/fs/cache/file_cache_store.h"

#include <linux/fiemap.h>

#include <climits>

#include "keltan/common/alog.h"
#include "keltan/fs/cache/fiemap_request.h"
#include "keltan/thread/clock.h"

namespace keltan::fs {

namespace {

constexpr uint32_t kMaxExtents = 1000;
constexpr size_t kAll = ~size_t(0);

int unsupported() {
    errno = ENOSYS;
    return -1;
}

// A media range held for a scope.
class MediaRange {
public:
    MediaRange(RangeLock& lock, uint64_t offset, uint64_t length) : lock_(lock) {
        lock_.lock(offset, length, &handle_);
    }
    ~MediaRange() { lock_.unlock(handle_); }

private:
    RangeLock& lock_;
    // Filled in by lock() and handed back to unlock() to name the held range.
    RangeLock::LockHandle* handle_ = nullptr;
};

void audit_media(const char* what, off_t offset, ssize_t size, uint64_t latency) {
    LOG_AUDIT("`", what, NamedValue("pathname", ""), NamedValue("offset", offset), NamedValue("size", size),
              NamedValue("latency", latency));
}

}  // namespace

// `pool` must be a FileCachePool, as the cast is unchecked. Members initialise in declaration
// order, so file_pool_ has to stay declared before use_fiemap_, which reads it.
FileCacheStore::FileCacheStore(ICachePool* pool, IFile* media, uint64_t refill_unit, FileCachePool::LruIter lru_entry)
    : file_pool_(static_cast<FileCachePool*>(pool)),
      media_file_(media),
      // 0 asks for no particular unit: missing pages are refilled as they are.
      refill_unit_(refill_unit ? refill_unit : 4096),
      lru_entry_(lru_entry),
      use_fiemap_(file_pool_->fiemapUsable()) {
    // Without hole reporting every sized file would read as filled: start empty.
    if (!use_fiemap_ && file_pool_->holesReported()) rebuildFilledRanges();
}

// The media file is closed first, so that the entry does not count as unopened while this store
// still has the file.
FileCacheStore::~FileCacheStore() {
    delete media_file_;
    file_pool_->removeOpenFile(lru_entry_);
}

int FileCacheStore::set_quota(size_t) {
    return unsupported();
}
int FileCacheStore::stat(CacheStat*) {
    return unsupported();
}
int FileCacheStore::fstat(struct stat* buf) {
    return media_file_->fstat(buf);
}

// Needs a non-zero unit, which the constructor ensures. With a unit of 65536, [4096, 8192) widens
// to offset 0, length 65536.
std::pair<off_t, size_t> FileCacheStore::refill_span(uint64_t lo, uint64_t hi) const {
    uint64_t start = lo / refill_unit_ * refill_unit_;
    uint64_t end = hi % refill_unit_ ? (hi / refill_unit_ + 1) * refill_unit_ : hi;
    return {off_t(start), end - start};
}

// {0, 0} means nothing is missing and {-1, 0} that the query failed. The range lock keeps the
// answer from being taken in the middle of a media write to the same bytes.
std::pair<off_t, size_t> FileCacheStore::queryRefillRange(off_t offset, size_t count) {
    MediaRange held(media_lock_, offset, count);
    return use_fiemap_ ? queryRefillRangeByFiemap(offset, count) : queryRefillRangeByMap(offset, count);
}

std::pair<off_t, size_t> FileCacheStore::queryRefillRangeByFiemap(off_t offset, size_t count) {
    uint64_t start = offset / 4096 * 4096;
    uint64_t end = (uint64_t(offset) + count + 4095) / 4096 * 4096;
    if (start == end) return {0, 0};
    FiemapRequest<kMaxExtents> req(start, end - start);
    int ret = media_file_->fiemap(req.map());
    if (ret != 0) {
        LOG_ERROR("media fiemap failed : ", ret, ", offset : ", start, ", size : ", end - start, ' ', ERRNO());
        return {-1, 0};
    }
    // A full extent array may be a cut-off list, and extents missing from it would look like
    // holes, so the query fails instead.
    if (req.mapped() >= kMaxExtents) {
        LOG_ERROR("read size is too big : ", end - start);
        errno = EINVAL;
        return {-1, 0};
    }
    // Extents that are unwritten or have no known location yet count as holes, because they do not
    // prove readable data.
    auto hole = [](const fiemap_extent& e) { return e.fe_flags & (FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_UNWRITTEN); };
    uint64_t lo = start, hi = end;
    int n = req.mapped();
    // Walks back from the end, pulling hi down while a filled extent reaches it; the first gap
    // below hi stops the walk. The next loop does the same upwards for lo. Filled extents between
    // two gaps stay inside the result.
    for (int i = n - 1; i >= 0; --i) {
        const fiemap_extent& e = req.extent(i);
        if (hole(e) || e.fe_logical >= hi) continue;
        if (e.fe_logical + e.fe_length < hi) break;
        hi = e.fe_logical;
    }
    for (int i = 0; i < n; ++i) {
        const fiemap_extent& e = req.extent(i);
        if (hole(e) || e.fe_logical + e.fe_length <= lo) continue;
        if (e.fe_logical > lo) break;
        lo = e.fe_logical + e.fe_length;
    }
    if (lo >= hi) return {0, 0};
    return refill_span(lo, hi);
}

// With [0, 4096) and [8192, 12288) filled, a query for [0, 12288) moves a to 4096 and c to 8192,
// leaving 4096 bytes at 4096 for a unit of 4096.
std::pair<off_t, size_t> FileCacheStore::queryRefillRangeByMap(off_t offset, size_t count) {
    locker<spinlock> lock(filled_lock_);
    int64_t a = offset, c = offset + count;
    if (a >= c) return {0, 0};
    auto it = filled_ranges_.upper_bound(a);
    if (it != filled_ranges_.begin() && std::prev(it)->second > a) {
        if (std::prev(it)->second >= c) return {0, 0};
        a = std::prev(it)->second;
    }
    it = filled_ranges_.upper_bound(c - 1);
    if (it != filled_ranges_.begin()) {
        auto last = std::prev(it);
        if (last->second > c - 1 && last->first > a) c = last->first;
    }
    return refill_span(a, c);
}

void FileCacheStore::addFilledRange(off_t offset, size_t count) {
    int64_t s = offset, e = offset + count;
    if (count == 0 || e <= s) return;
    locker<spinlock> lock(filled_lock_);
    auto it = filled_ranges_.upper_bound(s);
    // `>=` also picks up a range that ends exactly at s, which keeps the map free of touching
    // ranges: adding [4096, 8192) between [0, 4096) and [8192, 12288) leaves the single range [0,
    // 12288).
    if (it != filled_ranges_.begin() && std::prev(it)->second >= s) --it;
    while (it != filled_ranges_.end() && it->first <= e) {
        s = std::min(s, it->first);
        e = std::max(e, it->second);
        it = filled_ranges_.erase(it);
    }
    filled_ranges_[s] = e;
}

void FileCacheStore::removeFilledRange(off_t offset, size_t count) {
    // kAll cast to int64_t is -1, which would put the end before the offset and remove nothing,
    // hence the separate case.
    int64_t end = count == kAll ? INT64_MAX : offset + int64_t(count);
    if (offset == INT64_MAX || end <= offset) return;
    locker<spinlock> lock(filled_lock_);
    auto it = filled_ranges_.upper_bound(offset);
    if (it != filled_ranges_.begin() && std::prev(it)->second > offset) --it;
    while (it != filled_ranges_.end() && it->first < end) {
        auto [s, e] = *it;
        it = filled_ranges_.erase(it);
        // The parts outside the cut go back in: removing [4096, 8192) from [0, 12288) leaves [0,
        // 4096) and [8192, 12288).
        if (s < offset) filled_ranges_[s] = offset;
        if (e > end) filled_ranges_[end] = e;
    }
}

void FileCacheStore::rebuildFilledRanges() {
    {
        locker<spinlock> lock(filled_lock_);
        filled_ranges_.clear();
    }
    struct stat st;
    if (media_file_->fstat(&st) < 0) return;
    off_t pos = 0;
    while (pos < st.st_size) {
        off_t data = media_file_->lseek(pos, SEEK_DATA);
        if (data < 0) {
            // ENXIO only says that no data follows pos, the normal end for a file with a trailing
            // hole. After other errors the ranges found so far stay, and the rest counts as
            // missing.
            if (errno != ENXIO) LOG_ERROR("SEEK_DATA failed during range rebuild.", ' ', ERRNO());
            return;
        }
        off_t hole = media_file_->lseek(data, SEEK_HOLE);
        if (hole < 0) {
            LOG_ERROR("SEEK_HOLE failed during range rebuild.", ' ', ERRNO());
            return;
        }
        addFilledRange(data, hole - data);
        pos = hole;
    }
}

ICacheStore::try_preadv_result FileCacheStore::try_preadv2(const struct iovec* iov, int iovcnt, off_t offset,
                                                           int flags) {
    // Held across the whole base call, so the pool cannot truncate the file partway through it.
    SharedEvictHold held(evict_lock_);
    return ICacheStore::try_preadv2(iov, iovcnt, offset, flags);
}

ssize_t FileCacheStore::do_preadv2(const struct iovec* iov, int iovcnt, off_t offset, int) {
    file_pool_->updateLru(lru_entry_);
    uint64_t start = read_clock_us();
    ssize_t ret = media_file_->preadv(iov, iovcnt, offset);
    uint64_t latency = read_clock_us() - start;
    if (latency >= 1000) {
        // Logging may change errno, which the caller needs if the read failed.
        int saved = errno;
        audit_media("file:read", offset, ret, latency);
        errno = saved;
    }
    return ret;
}

ssize_t FileCacheStore::do_pwritev2(const struct iovec* iov, int iovcnt, off_t offset, int) {
    if (cacheIsFull()) {
        errno = ENOSPC;
        return -1;
    }
    ssize_t ret = do_pwritev(iov, iovcnt, offset);
    int saved = errno;
    // Runs after do_pwritev has dropped evict_lock_, which the pool takes exclusively to truncate
    // an open store's file, possibly this one. The write's own result and errno are returned
    // whatever the pass does.
    if ((ret < 0 && saved == ENOSPC) || cacheIsFull()) file_pool_->forceRecycle();
    errno = saved;
    return ret;
}

ssize_t FileCacheStore::do_pwritev(const struct iovec* iov, int iovcnt, off_t offset) {
    ssize_t ret;
    {
        SharedEvictHold held(evict_lock_);
        std::atomic<bool>& sized = lru_entry_->second->sized;
        // Sizing waits for the first write; if it fails, the flag stays false and the next write
        // tries again.
        if (!sized.load()) {
            int r = media_file_->ftruncate(actual_size_);
            if (r != 0) {
                LOG_ERRNO_RETURN(0, -1, "failed to truncate media file: ", NamedValue("ret", r));
            }
            sized.store(true);
        }
        size_t total = iov_total(iov, iovcnt);
        {
            MediaRange range(media_lock_, offset, total);
            uint64_t start = read_clock_us();
            ret = media_file_->pwritev(iov, iovcnt, offset);
            uint64_t latency = read_clock_us() - start;
            if (latency > 9999) {
                int saved = errno;
                audit_media("file:write", offset, ret, latency);
                errno = saved;
            }
        }
        if (ret <= 0) return ret;
        // Records only the bytes written, which may be fewer than asked. The shared hold is still
        // in place, so the pool cannot truncate the file between the write and its record.
        if (!use_fiemap_) addFilledRange(offset, ret);
        file_pool_->updateLru(lru_entry_);
        file_pool_->updateSpace(lru_entry_, media_file_);
    }
    return ret;
}

int FileCacheStore::evict(off_t offset, size_t count, int) {
    // Punching with KEEP_SIZE frees the blocks but leaves the file length alone, whereas the
    // all-ones count cuts the file off at offset.
    int ret = count == kAll ? media_file_->ftruncate(offset)
                            : media_file_->fallocate(FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, count);
    // With FIEMAP the extents themselves are the record, so there is no map to cut; after a
    // failure the map stays as it was.
    if (ret != 0 || use_fiemap_) return ret;
    removeFilledRange(offset, count);
    return 0;
}

}  // namespace keltan::fs
