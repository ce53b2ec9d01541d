/*
 * Keeps one shared store for each key and settles how many references its opens hold in the object
 * cache. open rewrites the name into a key, lets the cache find or build the store and drops
 * surplus references; store_release later gives back the one that remains. Operations that a
 * concrete pool may leave out fail here with ENOSYS.
 */
#include "keltan/fs/cache/cache_pool.h"

#include "keltan/common/alog.h"
#include "keltan/fs/cache/cache_store.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/thread_pool.h"

namespace keltan::fs {

namespace {

constexpr uint64_t kRefillStackSize = 128 << 10;

int unsupported() {
    errno = ENOSYS;
    return -1;
}

}  // namespace

ICachePool::ICachePool(uint32_t thread_pool_size, uint32_t max_refilling, uint32_t refilling_threshold, bool flag,
                       uint64_t expiration_us)
    : stores_(new StoreCache(expiration_us, expiration_us >> 4)),
      max_refilling_(max_refilling),
      refilling_threshold_(refilling_threshold),
      flag_(flag) {
    if (thread_pool_size) {
        thread_pool_ = new ThreadPoolBase(thread_pool_size, kRefillStackSize);
        // Records the vcpu the constructor runs on, where the pool was created.
        thread_pool_vcpu_ = CURRENT->vcpu;
    }
}

ICachePool::~ICachePool() {
    stores_clear();
}

ssize_t ICachePool::list(const char*, ListType, const struct iovec*, int, const char*, uint32_t) {
    return unsupported();
}
void* ICachePool::get_underlay_object(int) {
    errno = ENOSYS;
    return nullptr;
}
int ICachePool::reset(int) {
    return unsupported();
}
int ICachePool::resize(uint64_t, int) {
    return unsupported();
}
int ICachePool::sync_pool() {
    return unsupported();
}

ICacheStore* ICachePool::open(std::string_view name, int flags, mode_t mode) {
    char buf[4096];
    std::string_view key = name;
    if (trans_func_) {
        size_t len = trans_func_(name, buf, sizeof(buf));
        if (len) key = {buf, len};
    }
    std::string k(key);
    // The lambda builds a store that the cache lacks. An open that finds an existing one leaves
    // its open_flags_ and src_name_ as the first open set them, even if another name led to the
    // same key.
    ICacheStore* store = stores_->acquire(k, [&]() -> ICacheStore* {
        ICacheStore* s = do_open(k, flags, mode);
        if (!s) {
            LOG_ERRNO_RETURN(0, nullptr, "fileCachePool_ open file failed, name : ", name);
        }
        s->store_key_ = k;
        s->src_name_ = std::string(name);
        s->pool_ = this;
        struct stat st;
        if (s->fstat(&st) == 0) {
            s->set_cached_size(st.st_size, 0);
            s->actual_size_ = st.st_size;
        }
        s->open_flags_ = flags;
        return s;
    });
    if (!store) return nullptr;
    // The cache keeps one reference per store while it has opens.
    if (store->ref_count_.fetch_add(1) > 0) stores_->release(k, false, true);
    return store;
}

int ICachePool::store_release(ICacheStore* store, bool recycle) {
    stores_->release(store->store_key_, recycle, !recycle);
    return 0;
}

void ICachePool::stores_clear() {
    ThreadPoolBase* pool = thread_pool_;
    // Cleared first so that thread_pool() yields null during shutdown. The pool goes before the
    // stores because its threads may still be writing refills into them.
    thread_pool_ = nullptr;
    delete pool;
    stores_->clear();
}

}  // namespace keltan::fs
