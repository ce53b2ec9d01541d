/*
 * Serves reads from a cache medium, fills missing ranges from a source file, and writes to the
 * medium alone. A read notes the known size, asks the medium what is missing and fetches that
 * under the range lock. The caller's part is copied from the fetched buffer, which is then stored
 * in place or on a pool thread. A refill answering -EAGAIN sends the read or prefetch round again
 * with a fresh size and range. References keep the store alive through background writes; the last
 * release deletes it or hands it to the pool.
 */
#include "keltan/fs/cache/cache_store.h"

#include <algorithm>
#include <climits>

#include "keltan/common/alog.h"
#include "keltan/fs/cache/cache_pool.h"
#include "keltan/fs/cache/page_math.h"
#include "keltan/fs/iov_copy.h"
#include "keltan/thread/clock.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/thread_pool.h"

namespace keltan::fs {

namespace {

constexpr int kNoBackground = CACHE_IO_NO_BACKGROUND | CACHE_IO_NO_BYPASS;

int unsupported() {
    errno = ENOSYS;
    return -1;
}

bool too_many(int iovcnt) {
    if (iovcnt <= ICacheStore::kMaxIov) return false;
    errno = EINVAL;
    return true;
}

const IOAlloc& allocator_of(const IOAlloc* alloc) {
    static const IOAlloc heap;
    return alloc ? *alloc : heap;
}

}  // namespace

// What a background cache write takes along: the filled buffer and the range.
struct ICacheStore::BackgroundRefill {
    BackgroundRefill(ICacheStore* store, RefillBuffer&& buf, uint64_t ro, uint64_t rs, int flags)
        : store(store), buf(std::move(buf)), ro(ro), rs(rs), flags(flags) {}
    ICacheStore* store;
    RefillBuffer buf;
    uint64_t ro, rs;
    int flags;
};

ICacheStore::~ICacheStore() {
    // After a read-write open, src_file_ and src_rw_file_ are one object and must be deleted once;
    // the file replaced then waits in retired_src_file_.
    delete retired_src_file_;
    if (src_rw_file_ != src_file_) delete src_rw_file_;
    delete src_file_;
}

ssize_t ICacheStore::prefetch(size_t count, off_t offset, int flags) {
    return do_prefetch(count, std::max<off_t>(offset, 0), flags, 32 << 20);
}

int ICacheStore::set_crc(uint32_t) {
    return unsupported();
}
int ICacheStore::get_crc(uint32_t*) {
    return unsupported();
}
int ICacheStore::fdatasync() {
    return unsupported();
}

// The two forms call each other by default, so a derived store that overrides neither would
// recurse without end. This side passes a copy, because the mutable form may change its vector.
ssize_t ICacheStore::do_preadv2(const struct iovec* iov, int iovcnt, off_t offset, int flags) {
    IovCopy copy(iov, iovcnt);
    return do_preadv2_mutable(copy.iov(), copy.iovcnt(), offset, flags);
}
ssize_t ICacheStore::do_preadv2_mutable(struct iovec* iov, int iovcnt, off_t offset, int flags) {
    return do_preadv2(iov, iovcnt, offset, flags);
}
ssize_t ICacheStore::do_pwritev2(const struct iovec* iov, int iovcnt, off_t offset, int flags) {
    IovCopy copy(iov, iovcnt);
    return do_pwritev2_mutable(copy.iov(), copy.iovcnt(), offset, flags);
}
ssize_t ICacheStore::do_pwritev2_mutable(struct iovec* iov, int iovcnt, off_t offset, int flags) {
    return do_pwritev2(iov, iovcnt, offset, flags);
}

int ICacheStore::open_src_file(IFile** slot, int flags) {
    if (!src_fs_ || (open_flags_ & CACHE_OPEN_NO_SOURCE)) return 0;
    while (src_open_lock_.lock() != 0) {
    }
    int ret = 0;
    if (!*slot) {
        *slot = src_fs_->open(src_name_.c_str(), flags, 0644);
        if (!*slot) {
            LOG_ERROR("open source ", src_name_, " failed flags ", flags, ' ', ERRNO());
            ret = -1;
        } else if (slot == &src_rw_file_) {
            // Later reads share the read-write file. The former one lives until the destructor,
            // since another thread may still be reading through it.
            retired_src_file_ = src_file_;
            src_file_ = src_rw_file_;
        }
    }
    // The unlock must not overwrite the errno of a failed open, which callers compare with ENOENT.
    int saved = errno;
    src_open_lock_.unlock();
    errno = saved;
    return ret;
}

int ICacheStore::tryget_size() {
    // A size ending inside a page is final: with 4096-byte pages, 10000 returns here, while 8192
    // may still grow and is looked up again.
    if (actual_size_ % page_size_) return 0;
    if (open_src_file(&src_file_, 0) < 0) return -1;
    struct stat st;
    if ((src_file_ ? src_file_->fstat(&st) : fstat(&st)) < 0) return -1;
    if (cached_size_ < st.st_size) set_cached_size(st.st_size, 0);
    size_lock_.lock();
    if (actual_size_ < st.st_size) actual_size_ = st.st_size;
    size_lock_.unlock();
    return 0;
}

// Works through evict and does not assign cached_size_ itself. Shrinking from 10000 to 5000 evicts
// from 5000 on. Growing from 10000 evicts from 8192 on, because the old last page holds data only
// up to 10000; growing from 8192 needs nothing.
void ICacheStore::set_cached_size(off_t size, int flags) {
    if (size == cached_size_) return;
    if (size < cached_size_) {
        evict(size, ~size_t(0), flags);
    } else if (cached_size_ % page_size_) {
        evict(round_down(cached_size_, page_size_), ~size_t(0), flags);
    }
}

ICacheStore::try_preadv_result ICacheStore::try_preadv2(const struct iovec* iov, int iovcnt, off_t offset,
                                                        int flags) {
    try_preadv_result r;
    r.iov_sum = iov_total(iov, iovcnt);
    auto [ro, rs] = queryRefillRange(offset, r.iov_sum);
    if (ro < 0 || rs != 0) {
        r.refill_size = rs;
        r.refill_offset = ro;
        return r;
    }
    ssize_t got = do_preadv2(iov, iovcnt, offset, flags);
    // A failed or short cache read becomes kShortRead with size -1. As size shares storage with
    // refill_offset, preadv2 then sees a negative offset and treats it like a failed query.
    r.refill_size = got < ssize_t(r.iov_sum) ? kShortRead : 0;
    r.size = r.refill_size ? -1 : got;
    return r;
}

void ICacheStore::audit_download(off_t offset, ssize_t size, uint64_t latency) {
    LOG_AUDIT("download", NamedValue("pathname", src_name_), NamedValue("offset", offset), NamedValue("size", size),
              NamedValue("latency", latency));
}

ssize_t ICacheStore::bypass_read(iovector_view* user, off_t offset, int flags) {
    uint64_t start = __update_now();
    ssize_t ret = src_file_->preadv2(user->iov, user->iovcnt, offset, flags);
    int saved = errno;
    audit_download(offset, ret, __update_now() - start);
    errno = saved;
    return ret;
}

ssize_t ICacheStore::preadv2(const struct iovec* iov, int iovcnt, off_t offset, int flags) {
    if (offset < 0) LOG_ERROR_RETURN(EINVAL, -1, "offset is invalid, offset : ", offset);
    if (too_many(iovcnt)) return -1;
    size_t count = iov_total(iov, iovcnt);
    if (count == 0) return 0;
    if (offset >= actual_size_ || int64_t(offset + count) > actual_size_) {
        if (tryget_size() < 0) {
            LOG_ERROR_RETURN(0, -1, "try get size failed, actual_size_ : `, offset : `, count : `", actual_size_,
                             offset, count);
        }
        if (offset >= actual_size_) return 0;
    }
    for (;;) {
        // Made anew each round, because trimming and refilling change the view.
        IovCopy copy(iov, iovcnt);
        iovector_view user(copy.iov(), copy.iovcnt());
        int64_t known = actual_size_;
        size_t n = count;
        // With 10000 bytes known, a read of 4096 at 8192 becomes 1808.
        if (int64_t(offset + count) > known) n = user.shrink_to(known - offset);
        if ((flags & CACHE_IO_NO_REFILL) || (open_flags_ & CACHE_OPEN_NO_SOURCE)) {
            auto r = try_preadv2(user.iov, user.iovcnt, offset, flags | CACHE_IO_NO_REFILL);
            return r.refill_size == 0 && r.size >= 0 ? r.size : -1;
        }
        auto r = try_preadv2(user.iov, user.iovcnt, offset, flags);
        if (r.refill_size == 0) return r.size;
        if (open_src_file(&src_file_, 0) < 0 || !src_file_) {
            LOG_ERROR_RETURN(0, -1, "cache preadv2 failed, offset : `, count : `, flags : `", offset, n, flags);
        }
        if (r.refill_offset < 0) {
            if (open_flags_ & CACHE_OPEN_CACHE_AUTHORITATIVE) {
                LOG_ERROR_RETURN(0, r.refill_offset, "cache preadv2 failed, offset : `, count : `, flags : `", offset,
                                 n, flags);
            }
            return bypass_read(&user, offset, flags);
        }
        ssize_t ret = do_refill_range(r.refill_offset, r.refill_size, n, known, &user, offset, flags);
        if (ret != -EAGAIN) return ret;
        // The file may have been truncated during the round, and known - offset must stay
        // positive.
        if (offset >= actual_size_) return 0;
    }
}

bool ICacheStore::write_in_background(RefillBuffer* buf, uint64_t ro, uint64_t rs, int flags) {
    if ((flags & kNoBackground) || !pool_ || !pool_->thread_pool()) return false;
    static const uint32_t max_refilling = pool_->max_refilling();
    if (uint32_t(pool_->refilling().load()) >= max_refilling) return false;
    pool_->refilling()++;
    // Keeps the store alive if its last file is deleted while the write still runs; async_refill
    // gives this back.
    ref_count_++;
    auto* ctx = new BackgroundRefill(this, std::move(*buf), ro, rs, flags);
    // Without a thread to be had, the same steps run here.
    if (!pool_->thread_pool()->thread_create_ex(&async_refill, ctx, false)) async_refill(ctx);
    return true;
}

ssize_t ICacheStore::do_refill_range(uint64_t ro, uint64_t rs, uint64_t count, int64_t known, iovector_view* user,
                                     int64_t offset, int flags) {
    const bool authoritative = open_flags_ & CACHE_OPEN_CACHE_AUTHORITATIVE;
    // Under load a user's read goes to the source and leaves the cache unfilled. A prefetch has no
    // reader to serve and carries on.
    if (user && !authoritative && !(flags & kNoBackground) && pool_ &&
        uint32_t(pool_->refilling().load()) >= pool_->refilling_threshold()) {
        return bypass_read(user, offset, flags);
    }
    // Clipped before locking, so that lock, buffer and unlock agree on one length: 4096 at 8192
    // becomes 1808 when 10000 bytes are known.
    if (int64_t(ro + rs) > known) rs = known - ro;
    RangeLock::LockHandle* held = nullptr;
    // Another holder may have filled the range meanwhile, so the caller queries again instead of
    // fetching it twice.
    if (range_lock_.lock_or_wait_once(ro, rs, &held) < 0) return -EAGAIN;
    // rs was clipped to the old size and may now end too early or too late.
    if (actual_size_ != known) {
        range_lock_.unlock(held);
        return -EAGAIN;
    }
    // From here on the range is given back through this, once, unless a background write takes it
    // over. A bypass_read passed as the argument runs before the unlock.
    auto unlock = [&](ssize_t ret) {
        int saved = errno;
        range_lock_.unlock(ro, rs);
        errno = saved;
        return ret;
    };
    RefillBuffer buf(allocator_of(allocator_));
    size_t got = buf.push_back_more(rs);
    if (got < rs) {
        LOG_ERROR("memory allocate failed, refill_size:", rs, ", alloc:", got);
        return unlock(user && !authoritative ? bypass_read(user, offset, flags) : -1);
    }
    uint64_t start = __update_now();
    ssize_t read = src_file_->preadv2(buf.iovec_begin(), buf.iovcnt(), ro, flags);
    int saved = errno;
    audit_download(ro, read, __update_now() - start);
    errno = saved;
    // A short read is a failure too, since the buffer's unfilled tail must not reach the cache.
    if (read < ssize_t(rs)) {
        LOG_ERROR("src file read failed, read : ", read, ", expectRead : ", rs, ", actual_size_ : ", actual_size_,
                  ", offset : ", ro, ", sum : ", buf.sum(), ' ', ERRNO());
        return unlock(-1);
    }
    // Hand the caller its bytes from the buffer, without reading them back.
    size_t copied = 0;
    if (user && !authoritative) {
        // The refill starts at or before the read. With ro 4096, rs 8192 and a read of 10000 at
        // 5000, it skips 904 bytes, copies 7288 and leaves 2712 to read from offset 12288.
        if (ro <= uint64_t(offset)) {
            IovSlice from(buf.view(), count, offset - ro);
            copied = iovector_view::memcpy_iov(user, &from.view, count);
            offset += copied;
        } else if (offset + count <= ro + read) {
            // The refill covers the read's end instead. With ro 4096, rs 8192 and a read of 10000
            // at 0, the last 5904 bytes are copied and the first 4096 stay in the view.
            size_t n = offset + count - ro;
            size_t user_sum = user->sum();
            IovSlice to(*user, n, user_sum - n);
            IovSlice from(buf.view(), n, 0);
            copied = iovector_view::memcpy_iov(&to.view, &from.view, n);
            user->extract_back(copied);
        }
    }
    // The range stays locked until the cache holds the bytes.
    if (!(copied && write_in_background(&buf, ro, rs, flags))) {
        // Writes made in place count as load too. With nothing copied, as for a prefetch or an
        // authoritative store, the cache must hold the bytes before this goes on.
        if (pool_) pool_->refilling()++;
        ssize_t w = do_pwritev2(buf.iovec_begin(), buf.iovcnt(), ro, flags);
        int werr = errno;
        if (pool_) pool_->refilling()--;
        if (w < ssize_t(rs)) {
            if (werr != ENOSPC) {
                LOG_ERROR("cache file write failed : `, error : `, actual_size_ : `, offset : `, sum : `", w,
                          ERRNO(werr), actual_size_, ro, rs);
            }
            // A user's read can still be completed below, but a prefetch exists only to fill the
            // cache, so it fails here.
            if (!user) {
                errno = werr;
                return unlock(-1);
            }
        }
        unlock(0);
    }
    if (!user || copied == count) return count;
    // The rest of the caller's read, from the cache now.
    auto r = try_preadv2(user->iov, user->iovcnt, offset, flags | CACHE_IO_NO_REFILL);
    if (r.refill_size == 0) return count;
    size_t wanted = user->sum();
    if (!authoritative) {
        start = __update_now();
        ssize_t direct = src_file_->preadv2(user->iov, user->iovcnt, offset, flags);
        saved = errno;
        audit_download(offset, direct, __update_now() - start);
        // The source must supply exactly what the copy left over: with 7288 of 10000 bytes copied,
        // any result but 2712 is an error.
        if (direct >= 0 && size_t(direct) + copied == count) return count;
        LOG_ERROR("read failed, ret:", direct, ", offset:", offset, ",sum:", wanted, ",actual_size_:", actual_size_, ' ',
                  ERRNO(saved));
        errno = saved;
        return -1;
    }
    LOG_ERROR_RETURN(0, -1, "preadv2 failed, ret:", r.size, ", offset:", offset, ",sum:", wanted,
                     ",actual_size_:", actual_size_);
}

void* ICacheStore::async_refill(void* context) {
    auto* ctx = static_cast<BackgroundRefill*>(context);
    ICacheStore* store = ctx->store;
    ssize_t w = store->do_pwritev2(ctx->buf.iovec_begin(), ctx->buf.iovcnt(), ctx->ro, ctx->flags);
    if (w < ssize_t(ctx->rs) && errno != ENOSPC) {
        LOG_ERROR("cache file write failed : `, error : `, actual_size_ : `, offset : `, sum : `", w, ERRNO(),
                  store->actual_size_, ctx->ro, ctx->rs);
    }
    store->pool_->refilling()--;
    store->range_lock_.unlock(ctx->ro, ctx->rs);
    delete ctx;
    // Comes last, because it may delete the store, and the range lock and pool pointer used above
    // go with it.
    store->release(false);
    return nullptr;
}

ssize_t ICacheStore::try_refill_range(off_t offset, size_t count) {
    if (offset >= actual_size_ || int64_t(offset + count) > actual_size_) {
        if (tryget_size() < 0) {
            LOG_ERROR_RETURN(0, -1, "try get size failed, actual_size_ : `, offset : `, count : `", actual_size_,
                             offset, count);
        }
    }
    for (;;) {
        int64_t known = actual_size_;
        if (offset >= known) return 0;
        count = std::min<uint64_t>(count, known - offset);
        auto [ro, rs] = queryRefillRange(offset, count);
        if (ro < 0) return -1;
        if (rs == 0) return count;
        if (open_src_file(&src_file_, 0) < 0 || !src_file_) {
            LOG_ERROR_RETURN(0, -1, "try refill_range failed due to null src file, offset : ", offset,
                             ", count : ", count);
        }
        // Without a user nothing is copied and the cache write runs in place, so it has finished
        // before count is returned.
        ssize_t ret = do_refill_range(ro, rs, count, known, nullptr, 0, 0);
        if (ret != -EAGAIN) return ret;
    }
}

ssize_t ICacheStore::do_prefetch(size_t count, off_t offset, int flags, size_t max_chunk) {
    // Whole pages are fetched, so the total can exceed count: 5000 bytes at 5000 cover 4096 to
    // 12288 and can return 8192.
    uint64_t start = round_down(offset, page_size_);
    uint64_t end = round_up_saturated(RangeLock::saturated_end(offset, count), page_size_);
    ssize_t total = 0;
    while (start < end) {
        size_t chunk = std::min<uint64_t>(end - start, max_chunk);
        ssize_t r = try_refill_range(start, chunk);
        if (r < 0) {
            LOG_ERRNO_RETURN(0, -1, "try_refill_range failed, ret : ", r, ", len : ", chunk, ", offset : ", start,
                             ", flags : ", flags);
        }
        total += r;
        if (size_t(r) < chunk) break;
        start += r;
    }
    return total;
}

ssize_t ICacheStore::pwritev2(const struct iovec* iov, int iovcnt, off_t offset, int flags) {
    if ((open_flags_ & (CACHE_OPEN_EXTEND_WRITES | CACHE_OPEN_CACHE_AUTHORITATIVE | CACHE_OPEN_NO_SOURCE)) ||
        (flags & (CACHE_IO_NO_REFILL | CACHE_IO_NO_BACKGROUND))) {
        return pwritev2_extend(iov, iovcnt, offset, flags);
    }
    size_t count = iov_total(iov, iovcnt);
    if (offset >= actual_size_ || int64_t(offset + count) > actual_size_) {
        if (tryget_size() < 0) {
            LOG_ERROR_RETURN(0, -1, "try get size failed, actual_size_ : `, offset : `, count : `", actual_size_,
                             offset, count);
        }
        if (offset >= actual_size_) return 0;
    }
    // Only the last page may be partial: with 10000 bytes known, 1808 at 8192 pass, while 1000 at
    // 4096 fail.
    bool reaches_end = int64_t(offset + count) >= actual_size_;
    if (offset % page_size_ || (count % page_size_ && !reaches_end)) {
        LOG_ERROR_RETURN(EINVAL, -1, "size or offset is not aligned to ", page_size_, ", size : ", count,
                         ", offset : ", offset);
    }
    if (int64_t(offset + count) <= actual_size_) return do_pwritev2(iov, iovcnt, offset, flags);
    if (too_many(iovcnt)) return -1;
    IovCopy copy(iov, iovcnt);
    iovector_view kept(copy.iov(), copy.iovcnt());
    // Data past the known end is dropped: 4096 bytes at 8192 with 10000 known lose 2288, and 1808
    // are written.
    size_t expected = offset + count - actual_size_;
    size_t removed = kept.extract_back(expected);
    if (removed != expected) {
        LOG_ERRNO_RETURN(EINVAL, -1, "extract failed, extractSize : ", removed, ", expected : ", expected);
    }
    size_t sum = count - removed;
    ssize_t ret = do_pwritev2(kept.iov, kept.iovcnt, offset, flags);
    if (ret < ssize_t(sum) && errno != ENOSPC) {
        LOG_ERROR("cache file write failed : ", ret, ", error : ", ERRNO(), ", actual_size : ", actual_size_,
                  ", offset : ", offset, ", sum : ", sum);
    }
    return ret;
}

ssize_t ICacheStore::pwritev2_extend(const struct iovec* iov, int iovcnt, off_t offset, int flags) {
    size_t size = iov_total(iov, iovcnt);
    if ((offset > actual_size_ || size % page_size_) && src_fs_ && !(open_flags_ & CACHE_OPEN_NO_SOURCE) &&
        !(flags & CACHE_IO_NO_REFILL)) {
        // ENOENT is accepted, because a file that is being created in the cache need not exist at
        // the source yet.
        if (tryget_size() < 0 && errno != ENOENT) {
            LOG_ERROR_RETURN(0, -1, "try get size failed, actual_size_ : ", actual_size_, ", offset : ", offset,
                             ", size: ", size);
        }
    }
    // The write must start on a page and may not skip over a partial last page: offset 12288
    // passes with 8192 bytes known, but not with 10000.
    while (offset % page_size_ == 0 && (offset <= actual_size_ || actual_size_ % page_size_ == 0)) {
        if (size % page_size_ && int64_t(offset + size) < actual_size_) break;
        int64_t cached = cached_size_;
        uint64_t lock_len = size;
        if (int64_t(offset + size) >= cached) {
            if (cached % page_size_) {
                // The write reaches the cache's partial last page, which could then end up inside
                // the file. That page is dropped, from 8192 for a size of 10000, and the checks
                // start over.
                evict(round_down(cached, page_size_), ~size_t(0), 0);
                continue;
            }
            if (size % page_size_) lock_len = ~uint64_t(0);
        }
        RangeLock::LockHandle* held = nullptr;
        range_lock_.lock(offset, lock_len, &held);
        // A write ending inside a page locks everything from offset on. If cached_size_ moved
        // before the lock was held, the choices above are stale and are made again.
        if (lock_len != ~uint64_t(0) || cached_size_ == cached) {
            ssize_t ret = do_pwritev2(iov, iovcnt, offset, flags);
            int saved = errno;
            if (ret < ssize_t(size) && saved != ENOSPC) {
                LOG_ERROR("cache file write failed : ", ret, ", error : ", ERRNO(saved), ", cached_size: ", cached,
                          ", offset : ", offset, ", sum : ", size);
            }
            range_lock_.unlock(held);
            errno = saved;
            return ret;
        }
        range_lock_.unlock(held);
    }
    LOG_ERROR_RETURN(EINVAL, -1, "offset or size is invalid, page size: ", page_size_, ", actual_size_ : ",
                     actual_size_, ", offset : ", offset, ", size: ", size);
}

void ICacheStore::release(bool force) {
    bool recycle = false;
    size_lock_.lock();
    // The pool is told once; a later forced release only gives back its reference.
    if (force && !released_) recycle = released_ = true;
    size_lock_.unlock();
    // The pool may wait for other holders: never under the spinlock.
    if (recycle && pool_) pool_->store_release(this, true);
    uint32_t before = ref_count_.fetch_sub(1);
    // Subtracting from 0 wrapped the count to 4294967295, so the step is undone.
    if (before == 0) {
        ref_count_++;
        LOG_ERROR("release of store '", store_key_, "' whose references are all given back; left alone");
        return;
    }
    if (before != 1) return;
    // Without a pool, or once taken out of it, the store has to delete itself.
    if (!pool_ || released_) {
        delete this;
    } else {
        pool_->store_release(this, false);
    }
}

}  // namespace keltan::fs
