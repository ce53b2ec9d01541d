#pragma once
// The pool of the full-file cache: one sparse media file per cached object in
// a media directory, an index of those files with their allocated sizes and
// open counts in least-recently-used order, and the accounting that marks the
// pool full when the cache nears its capacity or the disk its free floor.
// Names nobody has opened for a while move on to two cold tiers; a timer
// evicts cold names first and then hot files through their stores, and the
// start-up scan counts the files of an earlier run.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "keltan/fs/cache/cache_pool.h"
#include "keltan/fs/cache/cold_tier.h"
#include "keltan/fs/cache/lru.h"
#include "keltan/fs/filesystem.h"
#include "keltan/thread/mutex.h"

namespace keltan {
class Timer;
}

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
    using FileIndex = std::map<std::string, std::unique_ptr<LruEntry>, std::less<>>;
    using LruIter = FileIndex::iterator;
    // Made and removed again by the probe, left only when a run died in it.
    static constexpr char kFiemapProbeFile[] = "/.keltan_fiemap_probe";

    // Owns `mediaFs`. Capacity in GiB; `diskFloor` free bytes wanted on the
    // media (0: not checked); `refillUnit` for every store.
    FileCachePool(IFileSystem* mediaFs, uint64_t capacityGB, uint64_t periodUs, uint64_t diskFloor,
                  uint64_t refillUnit, uint64_t storeLifetimeUs);
    ~FileCachePool() override;

    // Probes the media, registers the files already there and starts the
    // eviction timer; 0.
    int Init();

    int set_quota(std::string_view name, uint64_t quota) override;
    int stat(CacheStat* stat, std::string_view name) override;
    int evict(std::string_view name) override;
    int evict(uint64_t size) override;
    int rename(std::string_view oldname, std::string_view newname) override;
    ICacheStore* do_open(std::string_view name, int flags, mode_t mode) override;
    // One eviction pass; the pool takes writes again after it.
    virtual void eviction();
    // Drops a hot entry's bytes from the count and, when nobody has the file
    // open, the file; false when the file is busy and its entry stays.
    virtual bool afterFtrucate(LruIter entry);
    // Registers a file found in the media directory; -1 when it cannot be
    // examined. Only regular files are the pool's.
    virtual int insertFile(std::string_view name);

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

    // What the tiers hold, for a look from outside.
    size_t hotCount();
    bool isHot(std::string_view name);
    // The allocated bytes recorded for a hot name; -1 when it is not hot.
    int64_t hotSize(std::string_view name);
    bool isInactive(std::string_view name);
    bool isIdle(std::string_view name);
    uint32_t hotLimit() const { return hotLimit_.value; }
    uint32_t inactiveLimit() const { return inactiveLimit_.value; }

protected:
    struct Limit {
        uint32_t min, max, value;
        void scale(double factor) {
            double v = double(value) * factor;
            value = v < double(min) ? min : v > double(max) ? max : uint32_t(v);
        }
    };

    Limit hotLimit_{1000, 100000, 1000};
    Limit inactiveLimit_{100000, 100000000, 100000};
    uint64_t promotions_ = 0, hotHits_ = 0, inactiveHits_ = 0, idleHits_ = 0;

private:
    IFile* openMedia(std::string_view name, int flags, mode_t mode);
    bool diskSpaceLow();
    uint64_t timerHandler();
    // The work of eviction(), which may end early.
    void evictionPass();
    void probeHoles();
    // With mutex_ held from here on.
    void promoteToHot(std::string_view name, IFile* media);
    void demoteToCold();
    void adaptThresholds();
    int64_t evictColdVictim(ColdCacheTier* tier, const std::string& name);
    void touchFront();
    // Without mutex_.
    int traverseDir(std::string_view root);
    int64_t truncateAndUnlink(const std::string& name);
    bool evictOpenedFile(const std::string& name);
    bool finalizeEvicted(const std::string& name);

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
    Timer* timer_ = nullptr;
    std::atomic<bool> evicting_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> full_{false};
    keltan::mutex mutex_;
    bool fiemapUsable_ = false;
    bool holesReported_ = false;
    LRU<LruIter, uint32_t> lru_;
    // The most recent record, readable without the mutex.
    std::atomic<uint32_t> lruFront_{0};
    FileIndex files_;
    InactiveCacheTier inactive_;
    IdleCacheTier idle_;
    ColdCacheTier* coldTiers_[2] = {&inactive_, &idle_};
};

}  // namespace keltan::fs
