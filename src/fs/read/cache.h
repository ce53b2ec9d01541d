#pragma once
// The per-file data cache as the readers see it: a cache hands out handles;
// a handle names the file's cache store and the byte-range lock that all
// readers of the file share. Refills go through range buffers.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "keltan/common/iovector.h"
#include "keltan/common/range_lock.h"
#include "src/fs/pinned_range.h"

namespace ZelFileSystem {

// The buffers of one refill of [offset, offset + count).
struct RangeBuffer {
    // Entries a refill may use: one per cache block.
    static constexpr uint16_t MAX_ENTRIES = 32;

    uint64_t offset = 0;
    uint64_t count = 0;
    IOVectorEntity<MAX_ENTRIES, 0> iov;
    // The cache file the buffers were acquired for, when the store is on disk.
    std::string key;
    // The object version that file holds: bytes of any other version must
    // not be written into it.
    std::string etag;
};

class ICacheStore {
public:
    virtual ~ICacheStore() = default;

    // `count` when every byte of the range is cached (copied into `buf` unless
    // it is null), else -ENOENT; 0 for an empty range.
    virtual ssize_t pread(void* buf, uint64_t offset, uint64_t count) = 0;
    // Points `out` at the cached range and keeps it until unpin(offset, count);
    // returns `count`, or a negative errno when the range cannot be pinned.
    virtual ssize_t pin(uint64_t offset, uint64_t count, PinnedRange* out) = 0;
    virtual void unpin(uint64_t offset, uint64_t count) = 0;
    // The block-aligned (offset, length) that covers every missing block of
    // the range; (0, 0) when nothing is missing.
    virtual std::pair<uint64_t, uint64_t> query_refill_range(uint64_t offset, uint64_t count) = 0;
    // Invalidates the cached data; the arguments name the file's new version.
    virtual void drop(std::string_view path, std::string_view etag, uint64_t size) = 0;
    // Reserves buffers for rb's range and appends them to rb.iov: 0, -EAGAIN
    // (busy: try again), or -ENOSPC (no room: read around the cache).
    virtual int acquire_write_buffer(RangeBuffer& rb) = 0;
    // Ends a refill; with `discard` its data is thrown away.
    virtual void release_write_buffer(RangeBuffer& rb, bool discard) = 0;
};

class CacheHandle {
public:
    CacheHandle(ICacheStore* store, keltan::RangeLock* range_lock) : store(store), range_lock(range_lock) {}
    CacheHandle(const CacheHandle&) = delete;
    CacheHandle& operator=(const CacheHandle&) = delete;
    virtual ~CacheHandle() = default;

    // Tells the cache which range the handle's reader reads next.
    virtual void on_read_success(uint64_t /*offset*/, uint64_t /*count*/) {}

    ICacheStore* store;             // not owned
    keltan::RangeLock* range_lock;  // owned by the cache
};

class ICache {
public:
    virtual ~ICache() = default;

    virtual uint64_t block_size() const = 0;
    // Whether the cache keeps its blocks in memory, where a stream that
    // outgrows it reads through a ring of recycled blocks; a cache on disk
    // keeps whatever is refilled.
    virtual bool in_memory() const = 0;
    // A new handle for a reader, or null when the cache cannot serve the file.
    virtual CacheHandle* get(std::string_view path, std::string_view etag, uint64_t size) = 0;
    // Blocks the cache holds.
    virtual uint64_t capacity() = 0;
    // Adds up to `count` blocks without going over `max_total`; `force`
    // ignores the block limit of the pool. Returns the blocks added.
    virtual uint64_t try_expand_blocks(uint64_t count, uint64_t max_total, bool force) = 0;
    // Destroys the handle and gives back up to `count` blocks.
    virtual void release(CacheHandle* handle, uint64_t count) = 0;
};

}  // namespace ZelFileSystem
