// Eviction of the file cache pool: cold names are dropped straight from the
// media directory under the pool's mutex; hot files are emptied through their
// stores, with the mutex released, since that takes a store's evict lock.

#include <fcntl.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <memory>

#include "keltan/common/alog.h"
#include "keltan/fs/cache/file_cache_pool.h"
#include "keltan/fs/cache/file_cache_store.h"
#include "keltan/thread/thread.h"

namespace keltan::fs {

namespace {

using Lock = locker<keltan::mutex>;

}  // namespace

uint64_t FileCachePool::timerHandler() {
    if (!evicting_.exchange(true)) {
        eviction();
        evicting_.store(false);
    }
    return 0;
}

void FileCachePool::eviction() {
    evictionPass();
    // Every pass ends with writes taken again, also one that left early (no
    // statvfs, usage under the water mark, nothing to evict): a write refused
    // while full starts no pass, so a mark left behind would stay for good.
    full_.store(false);
}

void FileCachePool::evictionPass() {
    struct statvfs vfs;
    int ret = mediaFs_->statvfs("/", &vfs);
    if (ret < 0) {
        LOG_ERROR("statvfs failed, ret : `, error code : `", ret, ERRNO());
        return;
    }
    uint64_t avail = uint64_t(vfs.f_bavail) * vfs.f_frsize;
    uint64_t diskNeed = 0;
    if (avail < diskFloor_) {
        diskNeed = diskFloor_ - avail;
    } else if (uint64_t(vfs.f_blocks) * vfs.f_frsize <= waterMark_) {
        return;  // usage can never pass the water mark here
    }
    Lock lock(mutex_);
    uint64_t overWater = totalUsed_ >= 0 && uint64_t(totalUsed_) >= waterMark_ ? totalUsed_ - waterMark_ : 0;
    int64_t toEvict = std::min<int64_t>(int64_t(std::max(diskNeed, overWater)), totalUsed_);
    if (toEvict <= 0) return;
    full_.store(true);
    for (ColdCacheTier* tier : {coldTiers_[1], coldTiers_[0]}) {
        while (toEvict > 0 && !tier->empty() && !stopping_.load()) {
            int64_t r = evictColdVictim(tier, tier->victim());
            if (r >= 0) toEvict -= r;
        }
    }
    if (!lru_.empty() && !stopping_.load()) {
        LOG_AUDIT("eviction[actualEvict=`][evictByCache=`][evictByDisk=`][totalUsed_=`]", toEvict, overWater, diskNeed,
                  totalUsed_);
    }
    lock.unlock();
    uint32_t skips = 0;
    while (toEvict > 0 && !stopping_.load()) {
        lock.lock();
        if (lru_.empty() || totalUsed_ <= 0) break;
        uint32_t last = lru_.back();
        LruIter it = lru_.key(last);
        LruEntry& e = *it->second;
        if (e.openCount == 0) {
            // No longer a victim; the record goes when the entry does.
            lru_.detach(last);
            touchFront();
            if (e.size == 0) {
                afterFtrucate(it);
                lock.unlock();
                continue;
            }
        } else {
            lru_.access(last);
            touchFront();
            if (e.size == 0) {
                if (++skips >= lru_.size()) {
                    LOG_ERROR(
                        "eviction: all ` LRU entries have size=0 with openCount>0, \" \"cannot make progress. "
                        "actualEvict=`, totalUsed=`",
                        lru_.size(), toEvict, totalUsed_);
                    break;
                }
                lock.unlock();
                continue;
            }
        }
        std::string name = it->first;
        int64_t size = e.size;
        lock.unlock();
        evictOpenedFile(name);
        toEvict -= size;
        keltan::thread_yield();
        skips = 0;
    }
}

int64_t FileCachePool::evictColdVictim(ColdCacheTier* tier, const std::string& name) {
    int64_t r = truncateAndUnlink(name);
    tier->remove(name);
    if (r >= 0) totalUsed_ = std::max<int64_t>(0, totalUsed_ - r);
    return r;
}

int64_t FileCachePool::truncateAndUnlink(const std::string& name) {
    const char* path = name.c_str();
    auto unlink = [&] {
        if (mediaFs_->unlink(path) < 0) LOG_ERROR("unlink failed, name : `", name, ' ', ERRNO());
    };
    struct stat st;
    bool found = mediaFs_->lstat(path, &st) == 0;
    // Only regular files are the pool's: a link put in the cache directory
    // must never have its target truncated.
    if (found && !S_ISREG(st.st_mode)) return 0;
    if (!found || st.st_blocks == 0) {
        unlink();
        return 0;
    }
    int64_t size = int64_t(st.st_blocks) * 512;
    std::unique_ptr<IFile> file(mediaFs_->open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK));
    if (file && file->fstat(&st) == 0 && !S_ISREG(st.st_mode)) {
        file.reset();
        errno = EINVAL;  // replaced since the lstat
    }
    if (!file || file->ftruncate(0) < 0) LOG_ERRNO_RETURN(0, -1, "truncate(0) failed, name : `", name);
    file.reset();
    unlink();
    return size;
}

bool FileCachePool::evictOpenedFile(const std::string& name) {
    ICacheStore* store = open(name, O_RDWR, 0600);
    if (store) {
        auto* file_store = static_cast<FileCacheStore*>(store);
        file_store->evict_lock_.lock(EvictLock::WLOCK);
        int ret = file_store->evict(0, ~size_t(0), 0);
        if (ret != 0) LOG_ERROR("truncate(0) failed, name: `, ret: `, error code: `", name, ret, ERRNO());
        file_store->evict_lock_.unlock();
        store->release(false);
    }
    return finalizeEvicted(name);
}

bool FileCachePool::finalizeEvicted(const std::string& name) {
    Lock lock(mutex_);
    auto it = files_.find(name);
    if (it == files_.end()) return true;
    it->second->sized.store(false);
    return afterFtrucate(it);
}

bool FileCachePool::afterFtrucate(LruIter entry) {
    LruEntry& e = *entry->second;
    totalUsed_ = std::max<int64_t>(0, totalUsed_ - e.size);
    e.size = 0;
    if (e.openCount != 0) return true;
    int ret = mediaFs_->unlink(entry->first.c_str());
    if (ret < 0) {
        int err = errno;
        LOG_ERROR("unlink failed, name : `, ret : `, error code : `", entry->first, ret, ERRNO(err));
        if (err == EBUSY) return false;
    }
    lru_.remove(e.lruIndex);
    files_.erase(entry);
    touchFront();
    return true;
}

int FileCachePool::evict(std::string_view name) {
    Lock lock(mutex_);
    for (ColdCacheTier* tier : coldTiers_) {
        if (tier->contains(name)) return evictColdVictim(tier, std::string(name)) < 0 ? -1 : 0;
    }
    auto it = files_.find(name);
    if (it == files_.end()) {
        LOG_ERROR("Evict no such file , name: `", name);
        return 0;
    }
    if (it->second->openCount == 0) {
        lru_.detach(it->second->lruIndex);
        touchFront();
    }
    lock.unlock();
    return evictOpenedFile(std::string(name)) ? 0 : -1;
}

}  // namespace keltan::fs
