#pragma once
// The cache store of one cached object: the object's bytes kept at their own
// offsets in a cache medium, read through from a source file system where
// missing. The base does everything that does not depend on the medium; a
// derived store says which ranges are present and reads, writes and evicts
// the medium.

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "keltan/common/iovector.h"
#include "keltan/common/object.h"
#include "keltan/common/range_lock.h"
#include "keltan/fs/filesystem.h"
#include "keltan/thread/mutex.h"
#include "keltan/thread/spinlock.h"

namespace keltan::fs {

class ICachePool;
struct CacheStat;

// Cache bits of a store's open flags, above the ordinary open flags.
enum : uint32_t {
    // pwritev2 always takes the extending write.
    CACHE_OPEN_EXTEND_WRITES = 0x01000000,
    // The cache holds the newest bytes: refilled bytes are read back from the
    // cache, and no read goes around it to the source.
    CACHE_OPEN_CACHE_AUTHORITATIVE = 0x04000000,
    // No source: reads only try the cache.
    CACHE_OPEN_NO_SOURCE = 0x08000000,
};

// Per-call flags of reads and writes.
enum : int {
    // Serve from the cache only; a miss is reported, not refilled.
    CACHE_IO_NO_REFILL = 0x4,
    // A refill neither goes around the cache under load nor writes it in the background.
    CACHE_IO_NO_BACKGROUND = 0x40,
    CACHE_IO_NO_BYPASS = 0x200,
};

class ICacheStore : public Object {
public:
    // The answer of try_preadv2.
    struct try_preadv_result {
        uint64_t iov_sum;      // bytes asked for
        uint64_t refill_size;  // 0: served from the cache; all ones: the cache read failed or came short
        union {
            int64_t refill_offset;  // when refill_size is not 0; negative: the query failed
            int64_t size;           // when refill_size is 0: bytes read
        };
    };
    static constexpr uint64_t kShortRead = ~uint64_t(0);
    // Callers' vectors are copied into room for this many.
    static constexpr int kMaxIov = 28;

    ICacheStore() = default;
    ~ICacheStore() override;

    virtual ssize_t prefetch(size_t count, off_t offset, int flags);
    virtual int set_quota(size_t quota) = 0;
    virtual int stat(CacheStat* stat) = 0;
    // count all ones: from offset to the end.
    virtual int evict(off_t offset, size_t count, int flags) = 0;
    // The range to refill for a read of count bytes at offset: size 0 when
    // everything is present, a negative offset on failure.
    virtual std::pair<off_t, size_t> queryRefillRange(off_t offset, size_t count) = 0;
    // The stat of the cache medium.
    virtual int fstat(struct stat* buf) = 0;
    virtual int set_crc(uint32_t crc);
    virtual int get_crc(uint32_t* crc);
    virtual int64_t get_handle() { return -1; }
    virtual int fdatasync();
    virtual int close() { return 0; }
    virtual try_preadv_result try_preadv2(const struct iovec* iov, int iovcnt, off_t offset, int flags);
    // The medium's reads and writes; a derived store provides one of each pair.
    virtual ssize_t do_preadv2(const struct iovec* iov, int iovcnt, off_t offset, int flags);
    virtual ssize_t do_preadv2_mutable(struct iovec* iov, int iovcnt, off_t offset, int flags);
    virtual ssize_t do_pwritev2(const struct iovec* iov, int iovcnt, off_t offset, int flags);
    virtual ssize_t do_pwritev2_mutable(struct iovec* iov, int iovcnt, off_t offset, int flags);

    // Reads through the cache: bytes read, 0 at the end, -1 with errno.
    ssize_t preadv2(const struct iovec* iov, int iovcnt, off_t offset, int flags);
    // Writes into the cache within the known size, page-aligned.
    ssize_t pwritev2(const struct iovec* iov, int iovcnt, off_t offset, int flags);
    // Writes into the cache that may reach or pass the known end.
    ssize_t pwritev2_extend(const struct iovec* iov, int iovcnt, off_t offset, int flags);
    // Makes count bytes at offset present: the bytes present now (clipped at
    // the end), 0 at or past the end, -1 on failure.
    ssize_t try_refill_range(off_t offset, size_t count);
    // Refills one range and, with `user`, completes the caller's read of count
    // bytes at offset into it; -EAGAIN asks the caller to query again.
    ssize_t do_refill_range(uint64_t refill_offset, uint64_t refill_size, uint64_t count, int64_t known_size,
                            iovector_view* user, int64_t offset, int flags);
    ssize_t do_prefetch(size_t count, off_t offset, int flags, size_t max_chunk);
    // 0 with the file in the slot (left null without a source), or -1.
    int open_src_file(IFile** slot, int flags);
    // Refreshes actual_size_ from the source (or the medium); 0 or -1.
    int tryget_size();
    void set_cached_size(off_t size, int flags);
    // Gives back one reference; `force` also takes the store out of its pool.
    void release(bool force);

    std::string src_name_;
    std::string store_key_;
    ICachePool* pool_ = nullptr;
    int64_t cached_size_ = 0;
    int64_t actual_size_ = 0;
    uint32_t open_flags_ = 0;
    std::atomic<uint32_t> ref_count_{0};
    IFile* src_file_ = nullptr;
    IFile* src_rw_file_ = nullptr;
    IFile* retired_src_file_ = nullptr;
    IFileSystem* src_fs_ = nullptr;
    uint64_t page_size_ = 4096;
    IOAlloc* allocator_ = nullptr;
    RangeLock range_lock_;
    keltan::mutex src_open_lock_;
    keltan::spinlock size_lock_;
    bool released_ = false;

private:
    // Refill buffers come from allocator_ (the heap without one).
    using RefillBuffer = IOVectorEntity<32, 4>;
    struct BackgroundRefill;
    static void* async_refill(void* context);
    // Reads `user` straight from the source, recorded as a download.
    ssize_t bypass_read(iovector_view* user, off_t offset, int flags);
    void audit_download(off_t offset, ssize_t size, uint64_t latency);
    // Hands the buffer to a background write of the pool's refill threads,
    // which unlocks the range when done; false when the write is to be made
    // in place.
    bool write_in_background(RefillBuffer* buf, uint64_t ro, uint64_t rs, int flags);
};

}  // namespace keltan::fs
