#pragma once
// The per-file cache on local disk: every version of an object (path and
// ETag) has one sparse cache file in the cache directory, named by a hash of
// its source key and tagged with that key in an extended attribute, so that
// two versions never share a file and a restarted mount finds the files of
// the versions it reads again. Reads come straight from the cache file;
// refills arrive in read-pool buffers that are written into the file when
// the reader releases them. Space belongs to the full-file cache's pool.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "keltan/common/range_lock.h"
#include "keltan/fs/cache/evict_lock.h"
#include "keltan/thread/mutex.h"
#include "src/common/bg_vcpu_env.h"
#include "src/fs/read/cache.h"
#include "src/fs/read/mem_pool.h"

namespace keltan::fs {
class ICacheStore;
class ICachePool;
}  // namespace keltan::fs

namespace ZelFileSystem {

class DiskCache;

// A cache-file name that holds another source key: the name is taken.
inline constexpr int kDiskCacheKeyCollision = -808;
// A version without an ETag, which nothing tells from the next one written
// at the same path (a file still being created, or truncated): it gets no
// cache file, since a later version would read its bytes.
inline constexpr int kDiskCacheUnnamedVersion = -ENODATA;
// Names tried for one source key: its own, then one more "+" each time.
inline constexpr int kDiskCacheNameAttempts = 5;
// The hash text's first characters name a directory, the others the file.
inline constexpr size_t kDiskCacheDirNameLength = 3;
inline constexpr size_t kDiskCacheFileNameLength = 19;
// Source keys must be shorter than this.
inline constexpr size_t kXattrSourceKeyMaxLen = 2048;
inline constexpr char kSourceKeyXattr[] = "trusted.zelfs2.source_key";

// The bytes of the path, "/", then the ETag.
std::string disk_cache_source_key(std::string_view path, std::string_view etag);
// "/" + the first 3 characters of the key's hash text + "/" + the other 19.
std::string disk_cache_file_name(std::string_view source_key);

class DiskCacheStore : public ICacheStore {
public:
    explicit DiskCacheStore(DiskCache* owner);
    // Gives up the cache file.
    ~DiskCacheStore() override;

    // Names, opens and claims the cache file of the version: 0 or a negative
    // errno (-808 when five names in a row belong to other keys,
    // kDiskCacheUnnamedVersion without an ETag).
    int init(std::string_view path, std::string_view etag, uint64_t size);

    ssize_t pread(void* buf, uint64_t offset, uint64_t count) override;
    // Nothing is ever pinned: -EOPNOTSUPP.
    ssize_t pin(uint64_t offset, uint64_t count, PinnedRange* out) override;
    void unpin(uint64_t offset, uint64_t count) override;
    std::pair<uint64_t, uint64_t> query_refill_range(uint64_t offset, uint64_t count) override;
    void drop(std::string_view path, std::string_view etag, uint64_t size) override;
    // Read-pool buffers for rb.count bytes; stamps rb.key with the cache file
    // and rb.etag with the version it holds, so that a refill can tell bytes
    // of another version and a write can tell a replaced file.
    int acquire_write_buffer(RangeBuffer& rb) override;
    void release_write_buffer(RangeBuffer& rb, bool discard) override;

    // Gives up the reference on the cache file, if any.
    void release_store();
    // The current cache file's name, empty without one.
    std::string cache_key();

private:
    int open_and_validate(const std::string& name, std::string_view source_key);
    int validate_source_key(std::string_view source_key);
    // Gives the buffers of rb's vector back to the read pool.
    void return_buffers(RangeBuffer& rb);

    DiskCache* owner_;
    keltan::fs::ICacheStore* cache_store_ = nullptr;
    // Shared by reads, queries and writes; exclusive while the file is replaced.
    keltan::fs::EvictLock store_lock_;
    keltan::mutex write_mutex_;
    bool serialize_writes_;
    std::string etag_;  // of the version the cache file holds
};

class DiskCache : public ICache {
public:
    DiskCache(BGVCpuDiskCacheEnv* env, std::shared_ptr<FixedBlockMemoryPool> pool);
    ~DiskCache() override;

    uint64_t block_size() const override { return pool_->block_size(); }
    bool in_memory() const override { return false; }
    // Null when the version's cache file cannot be opened or claimed; the
    // reader then reads without a cache. An open store serves whatever
    // version the caller names.
    CacheHandle* get(std::string_view path, std::string_view etag, uint64_t size) override;
    uint64_t capacity() override { return UINT64_MAX; }
    // Refill buffers are taken per refill: nothing to add.
    uint64_t try_expand_blocks(uint64_t count, uint64_t, bool) override { return count; }
    void release(CacheHandle* handle, uint64_t count) override;

    // Runs f on a disk-cache executor with the libaio engine (its vCPU has the
    // engine set up), else on the calling thread; errno comes back with it.
    template <typename F>
    auto run_io(F&& f) {
        if (use_executors_) return env_->next_executor()->perform(std::forward<F>(f));
        return f();
    }

    BGVCpuDiskCacheEnv* env() const { return env_; }
    FixedBlockMemoryPool* pool() const { return pool_.get(); }
    bool use_executors() const { return use_executors_; }

private:
    // A runtime mutex: opening a cache file may sleep on an executor.
    keltan::mutex mutex_;
    BGVCpuDiskCacheEnv* env_;
    std::shared_ptr<FixedBlockMemoryPool> pool_;
    bool use_executors_;
    int32_t ref_cnt_ = 0;
    DiskCacheStore* cache_store_ = nullptr;
    keltan::RangeLock range_lock_;
};

}  // namespace ZelFileSystem
