/*
 * Serves file reads from a block cache, filling misses with aligned range requests to the object
 * store and growing the file's share of the cache as sequential reading goes on. A read is cut to
 * remote_size_, announced to the prefetcher, then tried against the cache in fetch_range, which
 * loops until the bytes are there or a refill gives a final answer. Foreground misses and
 * background chunks meet in do_refill_range, where the range lock keeps two of them from filling
 * the same bytes at once. lock_ guards the adopted version (path, ETag, time, size); a response of
 * another version is discarded and reported as kEtagMismatch, or as -EIO in the background.
 */
#include "src/fs/read/zel_cached_reader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "metrics/metrics_node.h"
#include "src/common/zelfs_log.h"
#include "src/fs/waits.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

namespace {

// The pause between two looks at the cache, both while a chunk task fetches the range and after a
// refill returned -EAGAIN.
constexpr uint64_t kBusyRetryUs = 100;

// Adds the remainder's unit after dividing, so a value near the top of the range does not wrap as
// value + unit - 1 would. For 10 and 4 this gives 3, and round_up gives 12.
uint64_t div_round_up(uint64_t value, uint64_t unit) { return value / unit + (value % unit != 0); }
uint64_t round_up(uint64_t value, uint64_t unit) { return div_round_up(value, unit) * unit; }

// These two results speak about the object's version, not about a failed request, so callers pass
// them on without logging a read failure.
bool is_version_code(ssize_t r) { return r == kObjectNotFound || r == kEtagMismatch; }

}  // namespace

// Between half and 90% usage the limit falls in a straight line from base to half of it; from 90%
// on, base no longer counts. With base = 256 MiB, usage 0.7 gives 256 * (1 - 0.2 / 0.4 * 0.5) =
// 192 MiB, and usage 0.9 with 4 MiB chunks gives 16 MiB.
uint64_t get_dynamic_max_window(uint64_t base, double usage, uint64_t chunk_size) {
    if (usage < 0.5) return base;
    if (usage >= 0.9) return 4 * chunk_size;
    return uint64_t(double(base) * (1 - (usage - 0.5) / 0.4 * 0.5));
}

// The fuller the pool, the smaller one growth step: a window of 16 MiB grows to 32, 24 or 20 MiB
// before it is rounded and capped.
double get_dynamic_expansion_factor(double usage) {
    if (usage < 0.5) return 2.0;
    if (usage < 0.9) return 1.5;
    return 1.25;
}

ZelCachedReader::ZelCachedReader(ZelFs* fs, std::string_view path, FileInode* inode, std::shared_ptr<ICache> cache,
                                 CacheHandle* handle)
    : ZelReader(path, inode),
      EnableFilePrefetching<ZelCachedReader>(fs),
      remote_size_(inode->size),
      mtime_(inode->mtime),
      etag_(inode->etag),
      cache_(std::move(cache)),
      handle_(handle) {
    // fetch_add returns the count without this reader, so with reserved_buffer_count = 2 the
    // readers that find 0 or 1 alive qualify. The destructor takes the count back.
    const uint64_t live = fs->live_cached_readers_.fetch_add(1);
    // The first readers hold one read block from the start, even when the
    // read pool is at its limit; later ones grow into the cache.
    if (live < fs->options().reserved_buffer_count && fs->options().min_reserved_buffer_size_per_file != 0 &&
        remote_size_ > 0) {
        try_realloc_cache_blocks(div_round_up(read_block_size(), cache_->block_size()), false);
    }
}

ZelCachedReader::~ZelCachedReader() {
    // Comes first because chunk tasks still refill through handle_ and this reader. Only then can
    // the blocks go back, exactly as many as try_realloc_cache_blocks has counted.
    wait_prefetch_done();
    cache_->release(handle_, total_blocks_);
    fs_->live_cached_readers_.fetch_sub(1);
}

uint64_t ZelCachedReader::read_block_size() const { return fs_->options().read_block_size; }
uint64_t ZelCachedReader::get_prefetch_alignment() const { return read_block_size(); }

int64_t ZelCachedReader::get_remote_size() {
    std::lock_guard lock(lock_);
    return remote_size_;
}

// Moves only the limit that reads are cut to. Cached blocks and the adopted ETag stay, which suits
// an object that has merely grown.
void ZelCachedReader::set_remote_size(int64_t size) {
    std::lock_guard lock(lock_);
    remote_size_ = size;
}

bool ZelCachedReader::refresh_attr_if_needed_and_drop_cache() {
    CachedVersion version;
    {
        std::lock_guard lock(lock_);
        if (inode_->size == remote_size_ && inode_->mtime.tv_sec == mtime_.tv_sec &&
            inode_->mtime.tv_nsec == mtime_.tv_nsec && inode_->etag == etag_) {
            return false;
        }
        // Size, time and ETag change under one hold of lock_, so that adopted_version gives a
        // matching set. The drop waits until the lock is free, since drop_cache takes it.
        remote_size_ = inode_->size;
        mtime_ = inode_->mtime;
        etag_ = inode_->etag;
        version = adopted_version();
    }
    drop_cache(std::move(version));
    return true;
}

void ZelCachedReader::drop_cache(CachedVersion version) {
    // Whether the store holds the new version is for reads to find out.
    adopted_version_gone_.store(false, std::memory_order_relaxed);
    // The store's drop runs without lock_, so another thread may adopt a newer path or ETag
    // meanwhile, and the two drops may finish in either order. Checking again afterwards, and
    // dropping once more on a difference, leaves the store with the version adopted last. A
    // different size alone does not repeat the drop.
    for (;;) {
        handle_->store->drop(version.path, version.etag, version.size);
        std::lock_guard lock(lock_);
        if (path_ == version.path && etag_ == version.etag) return;
        version = adopted_version();
    }
}

std::string ZelCachedReader::get_path() {
    std::lock_guard lock(lock_);
    return path_;
}

void ZelCachedReader::set_path(std::string_view path) {
    CachedVersion version;
    {
        std::lock_guard lock(lock_);
        // An equal path must leave early, or each call would empty the cache. A new one drops it
        // even when the ETag is unchanged.
        if (path_ == path) return;
        path_ = path;
        version = adopted_version();
    }
    drop_cache(std::move(version));
}

bool ZelCachedReader::refresh_version(std::string_view path) {
    const bool moved = IReader::refresh_version(path);
    const bool changed = refresh_attr_if_needed_and_drop_cache();
    // Both results are computed beforehand on purpose: with the second call inside the ||, a moved
    // file would skip the refresh of its attributes.
    return moved || changed;
}

ssize_t ZelCachedReader::pread_rlocked(void*, size_t, off_t) { return kReadOutsideLock; }

ssize_t ZelCachedReader::pin_rlocked(off_t, size_t, PinnedRange*) {
    if (inode_->dirty) return -EOPNOTSUPP;
    // The cache has just been emptied, so there is nothing to pin; the answer is the code that the
    // store's pin gives for a miss.
    if (refresh_attr_if_needed_and_drop_cache()) return -ENOENT;
    return kPinOutsideLock;
}

int ZelCachedReader::close() {
    wait_prefetch_done();
    return 0;
}

ssize_t ZelCachedReader::pin(off_t offset, size_t count, PinnedRange* out) {
    // From here on the read waits only for store work: its own, or that of
    // the refills and read-ahead chunks it shares blocks with.
    start_store_clock();
    const int64_t size = get_remote_size();
    if (offset >= size) return 0;
    const uint64_t n = std::min<uint64_t>(count, uint64_t(size - offset));
    const ReadPlace place = do_prefetch(size, offset, n);
    ssize_t r = handle_->store->pin(uint64_t(offset), n, out);
    if (r == -ENOENT) {
        // A miss fills the cache as a copying read would (or waits for the
        // read-ahead chunk or the read that is filling it: the kernel sends
        // its read-ahead as many requests at once) and then answers from the
        // blocks in place. A cache that cannot pin at all is left to the
        // copying read.
        const ssize_t filled = fetch_range(nullptr, n, offset, refill_alignment(place));
        if (filled > 0) {
            // The blocks can be evicted between the fill and this second pin. Then -ENOENT stands
            // with fetch_failed unset, as it does when the fill returned 0 or -ENOSPC.
            r = handle_->store->pin(uint64_t(offset), n, out);
        } else if (filled < 0 && filled != -ENOSPC) {
            // The fetch failed, or found another version: that is the read's
            // answer, not a reason to ask the store again by copying.
            if (!is_version_code(filled)) log_read_failure(offset, n, filled);
            out->fetch_failed = true;
            return filled;
        }
    }
    if (r > 0) handle_->on_read_success(uint64_t(place.front), bytes_read_next());
    return r;
}

void ZelCachedReader::unpin(off_t offset, size_t count) { handle_->store->unpin(uint64_t(offset), count); }

ssize_t ZelCachedReader::pread(void* buf, size_t count, off_t offset) {
    start_store_clock();
    const int64_t size = get_remote_size();
    // An empty read must stop here: it would count as a step of the stream, and fetch_range
    // computes the read's last byte as offset + count - 1.
    if (offset >= size || count == 0) return 0;
    const uint64_t n = std::min<uint64_t>(count, uint64_t(size - offset));
    const ReadPlace place = do_prefetch(size, offset, n);
    const ssize_t r = do_pread(buf, n, offset, refill_alignment(place));
    if (r > 0) handle_->on_read_success(uint64_t(place.front), bytes_read_next());
    return r;
}

// A null buf asks only that the range be cached, which is how pin uses it. The cache answers all
// of the range or nothing, and each pass of the loop starts by looking there again, because a
// chunk task or another read may have filled it during the pause.
ssize_t ZelCachedReader::fetch_range(void* buf, size_t count, off_t offset, uint64_t align) {
    keltan::RangeLock* range_lock = handle_->range_lock;
    ssize_t r;
    // Set at the first wait for a chunk.
    std::optional<keltan::Timeout> chunk_wait_end;
    for (;;) {
        keltan::RangeLock::LockHandle* held = nullptr;
        range_lock->lock(uint64_t(offset), count, &held);
        r = handle_->store->pread(buf, uint64_t(offset), count);
        // Released before any refill, because do_refill_range locks a range that contains this
        // one.
        range_lock->unlock(held);
        if (r > 0) {
            RELEASE_ASSERT((size_t)r == count);
            return r;
        }
        const int64_t size = get_remote_size();
        detect_eviction_on_cache_miss(size, offset);
        // The kernel's read-ahead asks for blocks that a chunk task is
        // fetching already: wait for it rather than fetch them twice, but no
        // longer than leaves this read a try of its own.
        if (is_chunk_in_flight(offset) && is_chunk_in_flight(offset + int64_t(count) - 1)) {
            // Set once and kept over all passes, so the waits together stay within one deadline. A
            // read with only one end in a chunk being fetched does not wait here at all.
            if (!chunk_wait_end) chunk_wait_end = wait_for_others_deadline();
            if (!chunk_wait_end->expired()) {
                pause_us(kBusyRetryUs);
                continue;
            }
        }
        // Worked out anew on each pass, since the file's size and the cached blocks may have
        // changed while the read paused.
        const auto [refill_off, refill_size] = refill_range_of(uint64_t(offset), count, align, size);
        r = fs_->call_store([&](IObjStore* store) {
            return do_refill_range(store, refill_off, refill_size, count, buf, offset, false);
        });
        if (r != -EAGAIN) return r;
        pause_us(kBusyRetryUs);
    }
}

ssize_t ZelCachedReader::do_pread(void* buf, size_t count, off_t offset, uint64_t align) {
    ssize_t r = fetch_range(buf, count, offset, align);
    if (is_version_code(r)) return r;
    // -ENOSPC says that the cache has no room for the refill, not that the object is unreadable,
    // so the bytes are fetched straight into buf.
    if (r == -ENOSPC) r = read_around_cache(buf, count, offset);
    if (is_version_code(r) || r >= 0) return r;
    log_read_failure(offset, count, r);
    return r;
}

void ZelCachedReader::log_read_failure(off_t offset, size_t count, ssize_t r) {
    ZLOG_ERROR("fail to read file: `, nodeid: `, offset: `, count: `, r: `", get_path(), inode_->nodeid, offset,
               count, r);
}

std::pair<uint64_t, uint64_t> ZelCachedReader::refill_range_of(uint64_t offset, size_t count, uint64_t align,
                                                               int64_t size) {
    uint64_t from = offset / align * align;
    uint64_t to = round_up(offset + count, align);
    // Without the test, a start beyond the size of a file that has shrunk would put to below from,
    // and the length would wrap. Such a range is kept as it is and do_refill_range answers it with
    // 0.
    if (int64_t(from) < size) to = std::min(to, uint64_t(size));
    const uint64_t b = cache_->block_size();
    if (align > b) {
        // Of a unit wider than a block, what is cached already is not
        // fetched again: the missing span and the read's own blocks.
        const auto [missing_off, missing_len] = handle_->store->query_refill_range(from, to - from);
        if (missing_len != 0) {
            // In MiB, with 1 MiB blocks, align = 4 and size = 7, a read of 1 at 5 starts from the
            // unit 4 to 7. If only block 6 is missing, the result is still 5 to 7: the read's own
            // block stays in because the read has just missed it.
            from = std::max(from, std::min(missing_off, offset / b * b));
            to = std::min(to, std::max(missing_off + missing_len, round_up(offset + count, b)));
        }
    }
    return {from, to - from};
}

bool ZelCachedReader::is_answer_of_version(const std::string& expected_etag,
                                           const std::string& response_etag) const {
    // Without an ETag on either side there is nothing to compare.
    return expected_etag.empty() || response_etag.empty() || response_etag == expected_etag;
}

bool ZelCachedReader::refill_matches_cached_version(const RangeBuffer& rb, const std::string& reader_etag,
                                                    const std::string& response_etag) const {
    // A disk cache names the version its file holds on the buffer.
    return is_answer_of_version(rb.etag.empty() ? reader_etag : rb.etag, response_etag);
}

void ZelCachedReader::note_other_version(const std::string& expected_etag, const std::string& response_etag) {
    ZLOG_WARN("read of ` found another version of the object: ETag ` expected, ` answered", get_path(),
              expected_etag, response_etag);
    std::lock_guard lock(lock_);
    // If another version was adopted while the request ran, the answer says nothing about that
    // one, and the flag must stay clear.
    if (etag_ == expected_etag) adopted_version_gone_.store(true, std::memory_order_relaxed);
}

ssize_t ZelCachedReader::read_around_cache(void* buf, size_t count, off_t offset) {
    std::string expected, answered;
    {
        std::lock_guard lock(lock_);
        expected = etag_;
    }
    const ssize_t r = fs_->call_store([&](IObjStore* store) {
        const iovec iov{buf, count};
        return do_verified_refill_get(store, &iov, 1, offset, &answered);
    });
    // Bytes count only if their ETag fits the one noted before the request. Of the errors only
    // kEtagMismatch goes on to be noted; others return unchanged. After a mismatch buf may already
    // hold the other version's bytes, so no byte count is returned.
    if (r >= 0 ? is_answer_of_version(expected, answered) : r != kEtagMismatch) return r;
    note_other_version(expected, answered);
    return kEtagMismatch;
}

// Returns count when the range is cached or fetched, 0 when it starts past the end of the file,
// and -EAGAIN when another holder had the range and the caller should look at the cache again. A
// foreground read takes its semaphore slot before the range lock, so waiting for a slot keeps
// nobody else off the range.
ssize_t ZelCachedReader::do_refill_range(IObjStore* store, uint64_t refill_off, uint64_t refill_size, size_t count,
                                         void* buf, off_t offset, bool background) {
    const int64_t size = get_remote_size();
    if (int64_t(refill_off) >= size) {
        ZLOG_DEBUG("refill_off(`) >= remote_size(`), skip refill", refill_off, size);
        return 0;
    }
    refill_size = std::min(refill_size, uint64_t(size) - refill_off);
    keltan::semaphore* sem = fs_->prefetch_sem();
    // Slots held by other files' stalled work must not cost a read its own
    // request: past its wait it goes on without one.
    const bool permitted = !background && take_semaphore_unit(sem, wait_for_others_deadline());
    keltan::RangeLock::LockHandle* held = nullptr;
    if (handle_->range_lock->lock_or_wait_once(refill_off, refill_size, &held) != 0) {
        // The slot goes back before the retry, since the next attempt takes one of its own.
        if (permitted) sem->signal(1);
        return -EAGAIN;
    }
    // A refill that ended between the caller's miss and this lock may have
    // brought the bytes already: they are not fetched twice.
    const uint64_t wanted_off = background ? refill_off : uint64_t(offset);
    const uint64_t wanted = background ? refill_size : count;
    if (handle_->store->pread(buf, wanted_off, wanted) == ssize_t(wanted)) {
        handle_->range_lock->unlock(held);
        if (permitted) sem->signal(1);
        return ssize_t(count);
    }
    RangeBuffer rb;
    rb.offset = refill_off;
    rb.count = refill_size;
    // A failure here, such as -ENOSPC, skips the request and goes straight to the unlock at the
    // end.
    ssize_t result = handle_->store->acquire_write_buffer(rb);
    if (result >= 0) {
        static thread_local Metric::MetricsNode node("refill_range", Metric::MetricsType::internal);
        Metric::MetricsLatencyHelper timed(&node);
        const auto t0 = std::chrono::steady_clock::now();
        std::string expected_etag;
        {
            // Read before the request is sent: an ETag adopted while it runs must not be taken for
            // the one this refill was meant to match.
            std::lock_guard lock(lock_);
            expected_etag = etag_;
        }
        std::string response_etag;
        const ssize_t r =
            do_verified_refill_get(store, rb.iov.iovec_begin(), rb.iov.iovcnt(), off_t(refill_off), &response_etag);
        if (r < 0) {
            handle_->store->release_write_buffer(rb, true);
            result = r;
            if (r == kEtagMismatch) note_other_version(expected_etag, response_etag);
            if (!is_version_code(r)) {
                ZLOG_ERROR("src file ` read failed, read : `, expectRead : `, remote_size : `, offset : `, r: `",
                           get_path(), r, refill_size, size, refill_off, r);
            } else if (background) {
                ZLOG_WARN("bg prefetch verification failed, discard refill data, path `", get_path());
                // Background callers get a plain I/O error in place of a version code; a
                // foreground read passes the code up to its caller.
                result = -EIO;
            }
        } else {
            // Bytes of another version than the cache holds are neither the
            // file's nor the cache's.
            const bool same_version = refill_matches_cached_version(rb, expected_etag, response_etag);
            result = ssize_t(count);
            if (!same_version) {
                note_other_version(rb.etag.empty() ? expected_etag : rb.etag, response_etag);
                if (background) {
                    ZLOG_WARN("bg prefetch verification failed, discard refill data, path `", get_path());
                }
                result = background ? -EIO : kEtagMismatch;
            } else if (buf) {
                RELEASE_ASSERT(offset >= static_cast<off_t>(refill_off));
                iovec slots[RangeBuffer::MAX_ENTRIES];
                iovector_view part(slots, RangeBuffer::MAX_ENTRIES);
                // Cuts the read's own bytes out of the wider refill: with refill_off at 4 MiB and
                // offset at 5 MiB, the first 1 MiB is skipped. The copy must precede
                // release_write_buffer, while the blocks still belong to this refill.
                rb.iov.view().slice(count, uint64_t(offset) - refill_off, &part);
                // Short only when the file shrank since the read was cut to it.
                result = ssize_t(part.memcpy_to(buf, count));
            }
            handle_->store->release_write_buffer(rb, !same_version);
        }
        // Covers the request, failed ones too, and the copy, but not the waits for a slot, the
        // range lock or the buffer.
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
        fs_->update_max_refill_range_lat(uint64_t(us));
    }
    handle_->range_lock->unlock(held);
    if (permitted) sem->signal(1);
    return result;
}

ssize_t ZelCachedReader::do_verified_refill_get(IObjStore* store, const iovec* iov, int iovcnt, off_t offset,
                                                std::string* response_etag) {
    const ssize_t r = store->get_object_range(get_path(), iov, iovcnt, offset, response_etag);
    // Reads stay within the size of the version the reader has adopted: an
    // object that holds less than the range asked for is another version.
    return r == -EINVAL ? kEtagMismatch : r;
}

ssize_t ZelCachedReader::bg_try_refill_range(IObjStore* store, uint64_t offset, uint64_t count) {
    const int64_t size = get_remote_size();
    if (int64_t(offset) >= size) return 0;
    count = std::min(count, uint64_t(size) - offset);
    ssize_t r;
    for (;;) {
        // Asks for the missing span only, and again after each -EAGAIN, because whoever held the
        // range may have filled part of it. A range already cached costs no request and counts as
        // done in full.
        const auto [r_off, r_len] = handle_->store->query_refill_range(offset, count);
        if (r_len == 0) return ssize_t(count);
        r = do_refill_range(store, r_off, r_len, count, nullptr, 0, true);
        if (r != -EAGAIN) break;
        pause_us(kBusyRetryUs);
    }
    if (r < 0) {
        ZLOG_WARN("[file=`] bg_try_refill_range ` failed, ret : `, count : `, offset : `", this, get_path(), r, count,
                  offset);
    }
    return r;
}

// Grows the window by one step, and the cache blocks with it. A file too large to keep gets a ring
// of fixed size instead; if the ring's blocks cannot be had, ordinary growth goes on.
void ZelCachedReader::try_expand_prefetch_window(uint64_t max_bytes) {
    if (is_prefetch_too_far_ahead()) return;
    if (streams_through_ring(uint64_t(get_remote_size())) && hold_ring()) return;
    const uint64_t b = cache_->block_size();
    const double usage = fs_->read_pool()->get_usage_ratio();
    const uint64_t chunk = prefetch_chunk_size;
    const uint64_t cap =
        round_up(get_dynamic_max_window(std::min(max_bytes, fs_->prefetch_window_cap()), usage, chunk), b);
    const uint64_t w = prefetch_window();
    if (w >= cap) return;
    uint64_t n = round_up(std::min(uint64_t(double(w) * get_dynamic_expansion_factor(usage)), cap), b);
    // A window of 0 cannot grow by a factor, so the first step sets it to four chunks, or to the
    // cap if that is less.
    if (n == 0) n = std::min(4 * chunk, cap);
    const uint64_t need = std::min(get_prefetch_buffer_size(n), max_bytes);
    const uint64_t blocks = std::max(div_round_up(need, b), total_blocks_);
    if (try_realloc_cache_blocks(blocks, true) == 0) return;
    // The window follows the blocks held, not those asked for. Growing from 16 to 32 MiB wants 48
    // MiB of cache; if the blocks reach only 36 MiB, the window becomes 24 MiB. If none were
    // added, it stays as it was.
    const uint64_t window = std::min(cap, get_prefetch_window_size(b * total_blocks_));
    prefetch_window_size.store(window);
    ZLOG_DEBUG("[file=`] ` expand prefetch_window_size: ` to `", this, get_path(), w, window);
}

bool ZelCachedReader::streams_through_ring(uint64_t file_size) {
    if (!cache_->in_memory()) return false;
    const uint64_t b = cache_->block_size();
    // The most blocks the file could keep at the widest window. With a cap of 256 MiB, 1 MiB
    // blocks and a larger pool that is 384, so a file of 385 MiB streams through the ring and one
    // of 384 MiB does not.
    const uint64_t kept = std::min(fs_->read_pool()->max_blocks(),
                                   div_round_up(get_prefetch_buffer_size(fs_->prefetch_window_cap()), b));
    return div_round_up(file_size, b) > kept;
}

uint64_t ZelCachedReader::ring_refill_size() const {
    const uint64_t b = cache_->block_size();
    const uint64_t most = std::min({prefetch_chunk_size, kMaxPrefetchPiece, RangeBuffer::MAX_ENTRIES * b});
    // Whole blocks only, and at least one: a limit of 10 MiB with 4 MiB blocks gives 8 MiB, and a
    // limit smaller than a block gives one block.
    return std::max(b, most / b * b);
}

ZelCachedReader::RingShape ZelCachedReader::ring_shape() const {
    const uint64_t span = uint64_t(read_ahead_span(fs_->kernel_read_ahead.load()));
    const uint64_t lead = kRingLeadChunks * prefetch_chunk_size;
    // When the kernel's own read-ahead spans the lead, the ring needs no window. Behind the
    // reader, twice the span and one refill are kept for requests that arrive late: a span of 2
    // MiB and refills of 4 MiB make 8 MiB.
    return {span >= lead ? 0 : 2 * lead, 2 * span + ring_refill_size()};
}

bool ZelCachedReader::hold_ring() {
    if (ring_held_.load()) return true;
    const uint64_t b = cache_->block_size();
    const RingShape ring = ring_shape();
    // The number added is not looked at, because the total decides. Blocks from a partial grant
    // stay counted in total_blocks_, so a later call asks only for the rest.
    try_realloc_cache_blocks(std::max(div_round_up(ring.window + ring.behind, b), total_blocks_), true);
    const uint64_t held = b * total_blocks_;
    if (held < ring.window + ring.behind) return false;
    prefetch_window_size.store(ring.window);
    ring_held_.store(true);
    ZLOG_DEBUG("[file=`] ` reads through a ring of ` blocks, prefetch_window_size: `", this, get_path(),
               total_blocks_, ring.window);
    return true;
}

uint64_t ZelCachedReader::refill_alignment(const ReadPlace& place) const {
    // A read outside the stream keeps to the read block even with a ring, so it does not push a
    // whole ring refill into the few blocks held.
    return place.sequential && ring_held_.load() ? ring_refill_size() : read_block_size();
}

uint64_t ZelCachedReader::bytes_read_next() const {
    const uint64_t w = prefetch_window();
    return ring_held_.load() ? w + ring_refill_size() : get_prefetch_buffer_size(w);
}

uint64_t ZelCachedReader::try_realloc_cache_blocks(uint64_t new_total_blocks, bool limited) {
    RELEASE_ASSERT(new_total_blocks >= total_blocks_);
    const uint64_t d = new_total_blocks - total_blocks_;
    if (d == 0) return 0;
    const uint64_t b = cache_->block_size();
    const uint64_t added = cache_->try_expand_blocks(d, div_round_up(uint64_t(get_remote_size()), b), !limited);
    // The cache may grant fewer blocks than asked for. Counting only those keeps the release in
    // the destructor exact.
    total_blocks_ += added;
    return added;
}

bool ZelCachedReader::has_enough_space(uint64_t bytes) {
    // Measures against the cache's whole capacity, not against what is free at the moment.
    return div_round_up(bytes, cache_->block_size()) <= cache_->capacity();
}

}  // namespace ZelFileSystem
