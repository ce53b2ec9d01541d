#pragma once
// The reader that serves a file through its data cache: reads come from the
// cache store under the file's byte-range lock; a miss refills whole read
// blocks from the store on a store vCPU, under one unit of the refill
// semaphore, and copies the caller's part on the way. It is its own
// prefetcher, and its window of read-ahead grows with the blocks it holds.
//
// A read whose bytes come from another version of the object than the one
// the reader has adopted (the file's, as the mount last learnt it) serves
// none of them and keeps them out of the cache: they are not the file's.

#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "keltan/thread/spinlock.h"
#include "src/fs/read/cache.h"
#include "src/fs/inode.h"
#include "src/fs/read/prefetch.h"
#include "src/fs/read/zel_reader.h"

namespace ZelFileSystem {

class IObjStore;

class ZelCachedReader : public ZelReader, public EnableFilePrefetching<ZelCachedReader> {
public:
    // Takes the cache and the handle it gave for this reader.
    ZelCachedReader(ZelFs* fs, std::string_view path, FileInode* inode, std::shared_ptr<ICache> cache,
                    CacheHandle* handle);
    ~ZelCachedReader() override;

    // Always kReadOutsideLock: cached reads run without the inode lock.
    ssize_t pread_rlocked(void* buf, size_t count, off_t offset) override;
    // -EOPNOTSUPP for a file with unflushed writes, -ENOENT when new
    // attributes just dropped the cache, else kPinOutsideLock.
    ssize_t pin_rlocked(off_t offset, size_t count, PinnedRange* out) override;
    int close() override;
    // Bytes, a negative errno, or kEtagMismatch when the store holds
    // another version of the object.
    ssize_t pread(void* buf, size_t count, off_t offset) override;
    // The same; a fetch that failed, or found another version, sets the
    // range's fetch_failed.
    ssize_t pin(off_t offset, size_t count, PinnedRange* out) override;
    void unpin(off_t offset, size_t count) override;
    std::string get_path() override;
    // A new path drops the cached data.
    void set_path(std::string_view path) override;
    bool refresh_version(std::string_view path) override;
    // A read found that the store holds another version of the object than
    // the adopted one: read-ahead of it would only fetch bytes to discard.
    bool adopted_version_gone() const { return adopted_version_gone_.load(std::memory_order_relaxed); }

    // The ranged GET of a refill, run on a store vCPU. *response_etag (when
    // asked for) receives the ETag the store answered with, empty if none.
    // kEtagMismatch when the object is too short for the range.
    virtual ssize_t do_verified_refill_get(IObjStore* store, const iovec* iov, int iovcnt, off_t offset,
                                           std::string* response_etag);

    int64_t get_remote_size();
    void set_remote_size(int64_t size);
    // Adopts the inode's size, mtime and ETag when any differs from the
    // reader's, and then drops the cached data; whether it did.
    bool refresh_attr_if_needed_and_drop_cache();

    // The range from the cache under the range lock, else once the chunk
    // fetching it lands, else from a refill of the `align`-aligned blocks
    // around it; copied into `buf` unless it is null (then only cached).
    // Bytes, or a negative errno or version code; -ENOSPC when the cache has
    // no room.
    ssize_t fetch_range(void* buf, size_t count, off_t offset, uint64_t align);
    // The cached read: fetch_range, and a GET straight into `buf` when the
    // cache has no room. Bytes, a negative errno or a version code.
    ssize_t do_pread(void* buf, size_t count, off_t offset, uint64_t align);
    void log_read_failure(off_t offset, size_t count, ssize_t r);
    // Refills [refill_off, refill_off + refill_size) and, with a buffer,
    // copies [offset, offset + count) into it: count, 0 when the range starts
    // at or beyond the size, -EAGAIN when another refill holds the range, a
    // negative errno, or, in the foreground, kEtagMismatch when the store
    // answers with another version. A background refill takes no semaphore
    // unit; a foreground one waits for one only as long as its request may
    // wait for others' store work, and then goes on without.
    ssize_t do_refill_range(IObjStore* store, uint64_t refill_off, uint64_t refill_size, size_t count, void* buf,
                            off_t offset, bool background);
    // Refills what is missing of the range, for read-ahead: bytes or -errno.
    ssize_t bg_try_refill_range(IObjStore* store, uint64_t offset, uint64_t count);

    // Grows the window by the read pool's use, holding one and a half
    // windows of cache blocks; called by the prefetcher under its mutex. A
    // stream through a ring holds its ring instead.
    void try_expand_prefetch_window(uint64_t max_bytes);
    // The file is larger than the memory cache can keep: a stream of it
    // would only evict its own head before anything reads it again, so it
    // reads through a ring of blocks that it recycles as it passes them,
    // rather than growing the cache with memory it never touched before.
    bool streams_through_ring(uint64_t file_size);
    // Adds cache blocks up to new_total (which may not shrink); the number
    // added. Unlimited takes blocks even beyond the read pool's limit.
    uint64_t try_realloc_cache_blocks(uint64_t new_total, bool limited);
    bool has_enough_space(uint64_t bytes);
    uint64_t get_prefetch_alignment() const;
    uint64_t total_blocks() const { return total_blocks_; }

protected:
    // The file's version as the cache store's drop names it.
    struct CachedVersion {
        std::string path;
        std::string etag;
        uint64_t size = 0;
    };
    // With lock_ held: the version the reader has adopted.
    CachedVersion adopted_version() const { return {path_, etag_, uint64_t(remote_size_)}; }
    // Called without lock_: the store's drop may wait for its locks and its
    // I/O, and a spin lock held across that wait stops the vCPU for every
    // other thread of it, the one the drop waits for included. Drops again
    // while another version was adopted meanwhile, so the cache ends on the
    // newest one whatever order concurrent drops finish in.
    void drop_cache(CachedVersion version);

    // An answer naming `response_etag` holds bytes of the version named
    // `expected_etag`.
    virtual bool is_answer_of_version(const std::string& expected_etag,
                                      const std::string& response_etag) const;
    // The refill's bytes belong to the version the cache holds.
    bool refill_matches_cached_version(const RangeBuffer& rb, const std::string& reader_etag,
                                       const std::string& response_etag) const;
    // The answer to a read of the version `expected_etag` named another one
    // (logged): noted when that is still the adopted version.
    void note_other_version(const std::string& expected_etag, const std::string& response_etag);
    // A GET of [offset, offset + count) straight into `buf`, past the cache:
    // bytes, a negative errno or kEtagMismatch.
    ssize_t read_around_cache(void* buf, size_t count, off_t offset);
    uint64_t read_block_size() const;

    // The bytes a ring keeps: the reader's own read-ahead window ahead of
    // its stream's front, and what stays behind the front.
    struct RingShape {
        uint64_t window;
        uint64_t behind;
    };
    // The kernel's read-ahead drives a ring's refills: it may have two of
    // its read-aheads in flight, whose requests come in any order, and a
    // refill rounds the front up to a whole refill unit, so that much stays
    // behind the front. Where the kernel's read-ahead falls short of the
    // chunks a stream needs in flight, the reader's own window makes up for
    // it, with half of it in flight as always.
    RingShape ring_shape() const;
    // Takes the ring's blocks and sets the window it carries; false when the
    // read pool cannot give them all, and the stream then grows its window
    // as any other.
    bool hold_ring();
    // A ring refills whole chunks (within what one refill may hold): the
    // kernel's requests of a chunk then wait for one ranged GET.
    uint64_t ring_refill_size() const;
    // What a miss refills around the read: whole refill units of a ring's
    // stream, else read blocks.
    uint64_t refill_alignment(const ReadPlace& place) const;
    // How much of the file the reader reads next, from its stream's front.
    uint64_t bytes_read_next() const;
    // The (offset, length) a miss of [offset, offset + count) refills: the
    // `align`-aligned units around it, cut at the size.
    std::pair<uint64_t, uint64_t> refill_range_of(uint64_t offset, size_t count, uint64_t align, int64_t size);

    keltan::spinlock lock_;  // guards path_, remote_size_, mtime_ and etag_; never held across a wait
    int64_t remote_size_;
    timespec mtime_;
    std::string etag_;
    std::shared_ptr<ICache> cache_;
    CacheHandle* handle_;
    uint64_t total_blocks_ = 0;
    // The ring's blocks are held.
    std::atomic<bool> ring_held_{false};
    std::atomic<bool> adopted_version_gone_{false};
};

// Chunks a stream needs in flight to keep up with the network.
inline constexpr uint64_t kRingLeadChunks = 4;

// The window ceiling for a base of `base` bytes at read-pool use `usage`:
// all of it below half use, shrinking to half of it just below 90 %, and
// four chunks from there on.
uint64_t get_dynamic_max_window(uint64_t base, double usage, uint64_t chunk_size);
// How much a window grows in one step at read-pool use `usage`.
double get_dynamic_expansion_factor(double usage);

}  // namespace ZelFileSystem
