#pragma once
// The base of cache pools: the cache stores of a cached file system, one per
// cached file, shared by every open of that file. Stores live in an object
// cache keyed by name; an idle store lingers for a lifespan before it is
// destroyed, so that a file reopened soon finds its store again.

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "keltan/common/object.h"
#include "keltan/common/object_cache.h"

namespace keltan {
class ThreadPoolBase;
struct vcpu_base;
}  // namespace keltan

namespace keltan::fs {

class ICacheStore;
struct CacheStat;

class ICachePool : public Object {
public:
    // Rewrites a name into `buf` (of `size` bytes); the new length, or 0 to
    // keep the name.
    using TransFunc = Delegate<size_t, std::string_view, char*, size_t>;
    enum class ListType : int {};

    // Must run on a runtime thread: the store cache sweeps on a thread of it.
    // With `thread_pool_size` the stores may write refills in the background
    // on threads of a pool of that many.
    ICachePool(uint32_t thread_pool_size, uint32_t max_refilling, uint32_t refilling_threshold, bool flag,
               uint64_t expiration_us);
    ~ICachePool() override;

    virtual int set_quota(std::string_view name, uint64_t quota) = 0;
    virtual int stat(CacheStat* stat, std::string_view name) = 0;
    virtual int evict(std::string_view name) = 0;
    virtual int evict(uint64_t size) = 0;
    virtual int rename(std::string_view oldname, std::string_view newname) = 0;
    virtual ssize_t list(const char* dirname, ListType type, const struct iovec* iov, int iovcnt, const char* marker,
                         uint32_t count);
    virtual void* get_underlay_object(int i);
    virtual int reset(int);
    virtual int resize(uint64_t, int);
    virtual int sync_pool();
    // Creates the store of a name; null with errno on failure.
    virtual ICacheStore* do_open(std::string_view name, int flags, mode_t mode) = 0;

    // The store of `name`, shared with earlier opens, counted once more; null
    // (errno from do_open) when none could be made.
    ICacheStore* open(std::string_view name, int flags, mode_t mode);
    // Gives back the store cache's reference. With `recycle` the call waits for
    // the other holders, takes the store out of the cache and leaves it to the
    // caller; otherwise the store lingers until its lifespan ends. Returns 0.
    int store_release(ICacheStore* store, bool recycle);
    void set_trans_func(TransFunc fn) { trans_func_ = fn; }
    // Ends the refill threads and destroys every store.
    void stores_clear();

    // What the stores consult around their refills.
    std::atomic<int32_t>& refilling() { return refilling_; }
    uint32_t max_refilling() const { return max_refilling_; }
    uint32_t refilling_threshold() const { return refilling_threshold_; }
    ThreadPoolBase* thread_pool() const { return thread_pool_; }
    vcpu_base* thread_pool_vcpu() const { return thread_pool_vcpu_; }
    bool flag() const { return flag_; }

private:
    using StoreCache = ObjectCache<std::string, ICacheStore*>;

    std::unique_ptr<StoreCache> stores_;
    TransFunc trans_func_;
    ThreadPoolBase* thread_pool_ = nullptr;
    vcpu_base* thread_pool_vcpu_ = nullptr;
    std::atomic<int32_t> refilling_{0};
    uint32_t max_refilling_;
    uint32_t refilling_threshold_;
    bool flag_;
};

}  // namespace keltan::fs
