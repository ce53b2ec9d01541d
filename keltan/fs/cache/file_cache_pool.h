#pragma once
// The pool of the full-file cache: one sparse media file per cached object in
// a media directory, an index of those files with their allocated sizes and
// open counts in least-recently-used order, and the accounting that marks the
// pool full when the cache nears its capacity or the disk its free floor.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "keltan/fs/cache/cache_pool.h"
#include "keltan/fs/cache/lru.h"
#include "keltan/fs/filesystem.h"
#include "keltan/thread/mutex.h"

namespace keltan::fs {

class FileCachePool : public ICachePool {
public:
    struct LruEntry {
        uint32_t lruIndex;
        uint32_t openCount;
        int64_t size;  // allocated bytes of the media file as last measured
        // Set by the store once it has sized the media file to the object.
        std::atomic<bool> sized{false};
    };
    using FileIndex = std::map<std::string, std::unique_ptr<LruEntry>>;
    using LruIter = FileIndex::iterator;

    // Owns `mediaFs`. Capacity in GiB; `diskFloor` free bytes wanted on the
    // media (0: not checked); `refillUnit` for every store.
    FileCachePool(IFileSystem* mediaFs, uint64_t capacityGB, uint64_t periodUs, uint64_t diskFloor,
                  uint64_t refillUnit, uint64_t storeLifetimeUs);
    ~FileCachePool() override;

    int set_quota(std::string_view name, uint64_t quota) override;
    int stat(CacheStat* stat, std::string_view name) override;
    int evict(std::string_view name) override;
    int evict(uint64_t size) override;
    int rename(std::string_view oldname, std::string_view newname) override;
    ICacheStore* do_open(std::string_view name, int flags, mode_t mode) override;
    // One eviction pass.
    virtual void eviction();

    // Whether the media file system reports extents reliably (FIEMAP) and
    // whether it reports holes (SEEK_DATA and SEEK_HOLE); both probed once.
    void probeFiemap();
    bool fiemapUsable() const { return fiemapUsable_; }
    bool holesReported() const { return holesReported_; }

    // For the stores.
    void updateLru(LruIter entry);
    // Measures the media file again; the change of its allocated bytes.
    int64_t updateSpace(LruIter entry, IFile* file);
    void removeOpenFile(LruIter entry);
    bool isFull() const { return full_.load(); }
    // Runs an eviction pass at once, unless one is running.
    void forceRecycle() { timerHandler(); }

    int64_t totalUsed() const { return totalUsed_; }
    int64_t riskMark() const { return riskMark_; }
    uint64_t waterMark() const { return waterMark_; }
    IFileSystem* mediaFs() const { return mediaFs_; }

    static uint64_t calcWaterMark(uint64_t capacity, uint64_t reserved);

private:
    IFile* openMedia(std::string_view name, int flags, mode_t mode);
    bool diskSpaceLow();
    uint64_t timerHandler();
    void probeHoles();

    IFileSystem* mediaFs_;
    uint64_t capacityGB_;
    uint64_t periodUs_;
    uint64_t diskFloor_;
    uint64_t refillUnit_;
    int64_t totalUsed_ = 0;
    int64_t riskMark_;
    uint64_t waterMark_;
    uint64_t diskCheckBytes_;
    uint64_t bytesSinceCheck_ = 0;
    uint64_t lastCheckTime_ = 0;
    std::atomic<bool> evicting_{false};
    std::atomic<bool> full_{false};
    keltan::mutex mutex_;
    bool fiemapUsable_ = false;
    bool holesReported_ = false;
    LRU<LruIter, uint32_t> lru_;
    // The most recent record, readable without the mutex.
    std::atomic<uint32_t> lruFront_{0};
    FileIndex files_;
};

}  // namespace keltan::fs
