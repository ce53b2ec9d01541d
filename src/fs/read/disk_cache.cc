/*
 * Keeps one file's data in a local cache file named by a hash of path and ETag, with the full key
 * in an extended attribute to expose hash collisions. DiskCache opens a DiskCacheStore for the
 * first handle, shares it with later ones and deletes it with the last. A refill gets pool buffers
 * from acquire_write_buffer and ends in release_write_buffer, which writes them only if the same
 * cache file is still open. Reads and writes hold store_lock_ shared; drop holds it exclusively to
 * change versions.
 */
#include "src/fs/read/disk_cache.h"

#include <fcntl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "keltan/fs/cache/cache_pool.h"
#include "keltan/fs/cache/cache_store.h"
#include "src/common/utils.h"
#include "src/common/zelfs_log.h"
#include "src/fs/read/disk_cache_env.h"
#include "src/fs/waits.h"

namespace ZelFileSystem {

namespace {

// Cache files hold a bucket's bytes: readable by the mount's user only.
constexpr mode_t kCacheFileMode = 0600;

}  // namespace

// The ETag is part of the key, so a new version gets its own file: path "/a/b" with ETag "e1"
// gives "/a/b/e1".
std::string disk_cache_source_key(std::string_view path, std::string_view etag) {
    std::string key;
    key.reserve(path.size() + 1 + etag.size());
    key.append(path).append("/").append(etag);
    return key;
}

// Splits the hash into a directory and a file name. The base64url alphabet has no "/", so the hash
// adds no further levels.
std::string disk_cache_file_name(std::string_view source_key) {
    const std::string hash = cityhash128_base64url(source_key);
    return "/" + hash.substr(0, kDiskCacheDirNameLength) + "/" + hash.substr(kDiskCacheDirNameLength);
}

DiskCacheStore::DiskCacheStore(DiskCache* owner) : owner_(owner), serialize_writes_(!owner->use_executors()) {}

DiskCacheStore::~DiskCacheStore() {
    release_store();
}

int DiskCacheStore::init(std::string_view path, std::string_view etag, uint64_t size) {
    if (etag.empty()) {
        ZLOG_DEBUG("No disk cache for ` without an ETag", path);
        return kDiskCacheUnnamedVersion;
    }
    const std::string source_key = disk_cache_source_key(path, etag);
    std::string name = disk_cache_file_name(source_key);
    // A key this long cannot be kept in the attribute: no cache for the file.
    int r = -ENAMETOOLONG;
    if (source_key.size() < kXattrSourceKeyMaxLen) {
        for (int attempt = 0; attempt < kDiskCacheNameAttempts; ++attempt) {
            // The names tried are the hash name, then the same with "+", "++" and so on. The fixed
            // order leads a later open of the same key to the file it claimed, while the earlier
            // names stay taken.
            if (attempt > 0) name += "+";
            r = open_and_validate(name, source_key);
            if (r != kDiskCacheKeyCollision) break;
        }
    }
    if (r != 0) {
        ZLOG_ERROR("Failed to init disk cache for `, key: `, ret: `", path, name, r);
        return r;
    }
    cache_store_->actual_size_ = int64_t(size);
    etag_ = etag;
    ZLOG_DEBUG("Init disk cache for `, key: `", path, name);
    return 0;
}

int DiskCacheStore::open_and_validate(const std::string& name, std::string_view source_key) {
    keltan::fs::ICachePool* pool = owner_->env()->disk_cache_env()->cached_fs()->get_pool();
    cache_store_ = owner_->run_io([pool, &name] {
        return pool->open(name, O_RDWR | O_CREAT | keltan::fs::CACHE_OPEN_NO_SOURCE, kCacheFileMode);
    });
    if (!cache_store_) {
        ZLOG_ERROR("Failed to open cache key: `", name, ' ', ERRNO(errno));
        return -EIO;
    }
    const int r = validate_source_key(source_key);
    if (r != 0) release_store();
    return r;
}

int DiskCacheStore::validate_source_key(std::string_view source_key) {
    if (source_key.size() >= kXattrSourceKeyMaxLen) return -ENAMETOOLONG;
    keltan::fs::IFileSystemXAttr* xattr = owner_->env()->disk_cache_env()->local_xattr_fs();
    const char* file = cache_store_->src_name_.c_str();
    char cached[kXattrSourceKeyMaxLen] = {};
    const ssize_t n = xattr->lgetxattr(file, kSourceKeyXattr, cached, kXattrSourceKeyMaxLen - 1);
    if (n > 0) {
        const std::string_view held(cached, size_t(n));
        if (held == source_key) return 0;
        ZLOG_WARN("Cache key collision, key: `. Expected: `, cached: `", cache_store_->src_name_, source_key, held);
        return kDiskCacheKeyCollision;
    }
    // XATTR_CREATE refuses to overwrite: if another opener has set the attribute since the read
    // above, the call fails with EEXIST and init moves on to the next name.
    if (xattr->lsetxattr(file, kSourceKeyXattr, source_key.data(), source_key.size(), XATTR_CREATE) == 0) return 0;
    if (errno == EEXIST) return kDiskCacheKeyCollision;
    ZLOG_ERROR("Failed to claim cache key, errno: `", errno);
    return -EIO;
}

// Does nothing without a store. Once other threads can reach this object, the caller must hold
// store_lock_ exclusively, since readers use the pointer under the shared lock.
void DiskCacheStore::release_store() {
    if (!cache_store_) return;
    keltan::fs::ICacheStore* store = cache_store_;
    owner_->run_io([store] { store->release(false); });
    cache_store_ = nullptr;
}

std::string DiskCacheStore::cache_key() {
    keltan::fs::SharedEvictHold hold(store_lock_);
    return cache_store_ ? cache_store_->src_name_ : std::string();
}

ssize_t DiskCacheStore::pread(void* buf, uint64_t offset, uint64_t count) {
    if (count == 0) return 0;
    // Held over the whole read, so that drop cannot release the store in the middle of it.
    keltan::fs::SharedEvictHold hold(store_lock_);
    if (!cache_store_) return -ENOENT;
    keltan::fs::ICacheStore* store = cache_store_;
    if (!buf) {
        // A presence check.
        auto [ro, rs] = owner_->run_io([=] { return store->queryRefillRange(off_t(offset), count); });
        return ro >= 0 && rs == 0 ? ssize_t(count) : -ENOENT;
    }
    const struct iovec iov = {buf, count};
    const auto r = owner_->run_io(
        [=, &iov] { return store->try_preadv2(&iov, 1, off_t(offset), keltan::fs::CACHE_IO_NO_REFILL); });
    // A range with a missing part is a miss as a whole, even if other parts are cached.
    if (r.refill_size != 0) return -ENOENT;
    return r.size;
}

ssize_t DiskCacheStore::pin(uint64_t, uint64_t, PinnedRange*) {
    return -EOPNOTSUPP;
}

void DiskCacheStore::unpin(uint64_t, uint64_t) {
    ZLOG_ERROR("unpin is not supported for disk cache");
    RELEASE_ASSERT(false);
}

std::pair<uint64_t, uint64_t> DiskCacheStore::query_refill_range(uint64_t offset, uint64_t count) {
    keltan::fs::SharedEvictHold hold(store_lock_);
    if (!cache_store_) return {offset, count};
    keltan::fs::ICacheStore* store = cache_store_;
    auto [ro, rs] = owner_->run_io([=] { return store->queryRefillRange(off_t(offset), count); });
    // A failed query names no range: refill what was asked.
    if (ro < 0) return {offset, count};
    return {uint64_t(ro), rs};
}

// The old file is evicted while its name is still known, and the new one is opened before the
// exclusive lock ends, so no reader sees a state in between. If opening fails, the object works on
// without a store: reads miss and refills get -ENOSPC.
void DiskCacheStore::drop(std::string_view path, std::string_view etag, uint64_t size) {
    store_lock_.lock(keltan::fs::EvictLock::WLOCK);
    if (cache_store_) {
        keltan::fs::ICachePool* pool = owner_->env()->disk_cache_env()->cached_fs()->get_pool();
        const std::string name = cache_store_->src_name_;
        owner_->run_io([pool, &name] { return pool->evict(name); });
        release_store();
    }
    etag_.clear();
    const int r = init(path, etag, size);
    store_lock_.unlock();
    if (r != 0) {
        if (r != kDiskCacheUnnamedVersion) ZLOG_ERROR("Failed to reopen disk cache for `, ret `", path, r);
    } else {
        ZLOG_DEBUG("Reopen disk cache for `", path);
    }
}

// Notes the file's name and lets the lock go, so a drop may come while the buffers are being
// filled; release_write_buffer compares the name before it writes.
int DiskCacheStore::acquire_write_buffer(RangeBuffer& rb) {
    {
        keltan::fs::SharedEvictHold hold(store_lock_);
        if (!cache_store_) return -ENOSPC;
        rb.key = cache_store_->src_name_;
        rb.etag = etag_;
    }
    const uint64_t block = owner_->block_size();
    // Rounds up: 10 bytes in blocks of 4 need 3 buffers, with lengths 4, 4 and 10 - 2 * 4 = 2.
    const uint64_t n = (rb.count + block - 1) / block;
    if (n == 0) return 0;
    // One entry per buffer: a refill needing more than the vector holds is refused.
    if (n > uint64_t(rb.iov.capacity() - rb.iov.end_index())) return -ENOSPC;
    std::vector<void*> buffers = owner_->pool()->allocate(n);
    if (buffers.size() < n) {
        owner_->pool()->deallocate(buffers);
        return -ENOSPC;
    }
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t len = i + 1 < n ? block : rb.count - (n - 1) * block;
        rb.iov.push_back({buffers[i], len});
    }
    return 0;
}

// The buffers go back to the pool whether they were written, discarded or out of date. A failed or
// short write is only logged; the caller is not told.
void DiskCacheStore::release_write_buffer(RangeBuffer& rb, bool discard) {
    if (!discard) {
        // Taken before store_lock_, so writers waiting their turn do not hold up a drop. Used only
        // when the environment's io_engine() is 0.
        if (serialize_writes_) lock_until_held(write_mutex_);
        {
            keltan::fs::SharedEvictHold hold(store_lock_);
            if (!cache_store_ || rb.key != cache_store_->src_name_) {
                ZLOG_DEBUG("Skip stale disk cache write, offset: `, count: `", rb.offset, rb.count);
            } else {
                keltan::fs::ICacheStore* store = cache_store_;
                const iovec* iov = rb.iov.iovec_begin();
                const int n = rb.iov.iovcnt();
                const ssize_t total = ssize_t(rb.iov.sum());
                const off_t offset = off_t(rb.offset);
                const ssize_t r = owner_->run_io([=] { return store->do_pwritev2(iov, n, offset, 0); });
                if (r != total) {
                    ZLOG_WARN("Failed to write buffer, offset: `, count: `, ret: `, errno: `", rb.offset, rb.count, r,
                              errno);
                }
            }
        }
        if (serialize_writes_) write_mutex_.unlock();
    }
    return_buffers(rb);
}

// Hands back the addresses found in the entries, so whoever fills the buffers must not advance
// iov_base, and a RangeBuffer must be released only once.
void DiskCacheStore::return_buffers(RangeBuffer& rb) {
    std::vector<void*> buffers;
    for (const iovec& e : rb.iov.view()) buffers.push_back(e.iov_base);
    owner_->pool()->deallocate(buffers);
}

DiskCache::DiskCache(BGVCpuDiskCacheEnv* env, std::shared_ptr<FixedBlockMemoryPool> pool)
    : env_(env), pool_(std::move(pool)), use_executors_(env->io_engine() != 0) {}

DiskCache::~DiskCache() {
    RELEASE_ASSERT(ref_cnt_ == 0);
    RELEASE_ASSERT(cache_store_ == nullptr);
}

// While a store is open the arguments are ignored: later handles share the version it holds, and
// changing that takes a drop.
CacheHandle* DiskCache::get(std::string_view path, std::string_view etag, uint64_t size) {
    // Held across init, so two first readers do not both open the file. A failed init leaves
    // cache_store_ null, and the next call tries again.
    lock_until_held(mutex_);
    if (!cache_store_) {
        auto* store = new DiskCacheStore(this);
        const int r = store->init(path, etag, size);
        if (r != 0) {
            mutex_.unlock();
            if (r != kDiskCacheUnnamedVersion) ZLOG_ERROR("Failed to init disk cache for `, ret: `", path, r);
            delete store;
            return nullptr;
        }
        cache_store_ = store;
    }
    ++ref_cnt_;
    auto* handle = new CacheHandle(cache_store_, &range_lock_);
    mutex_.unlock();
    return handle;
}

void DiskCache::release(CacheHandle* handle, uint64_t) {
    delete handle;
    DiskCacheStore* detached = nullptr;
    lock_until_held(mutex_);
    if (cache_store_) {
        RELEASE_ASSERT(ref_cnt_ > 0);
        // With two handles, the first release takes the count from 2 to 1; the second takes it to
        // 0 and detaches the store. The delete comes after the mutex is released, so closing the
        // file does not block a concurrent get.
        if (--ref_cnt_ == 0) std::swap(detached, cache_store_);
    }
    mutex_.unlock();
    delete detached;
}

}  // namespace ZelFileSystem
